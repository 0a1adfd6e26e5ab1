// Differential checks against the Python interpreter the program embeds: the files and texts
// these helpers write must be the bytes Python writes for the same values.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::common {
namespace {

namespace fs = std::filesystem;

// Used both for the existence check and in the command line, so the interpreter tested for is the
// one that runs.
constexpr const char* kPython = "/usr/bin/python3";

// Gives each test its own directory and a way to ask Python for answers. A test builds its input
// with one case per line, run() passes it to a script as sys.argv[1], and the test compares the
// printed lines with its own results by index. A script must therefore print exactly one line per
// input line.
class PythonOracle : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping here also skips the test body, and it returns before dir_ is set.
        if (!fs::exists(kPython)) GTEST_SKIP() << "no Python interpreter at " << kPython;
        dir_ = fs::temp_directory_path() / ("corvane-oracle-" + random_hex12());
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // TearDown runs after a skip too, when dir_ is still empty and there is nothing to remove.
        // The error_code overload keeps a failed removal from throwing.
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }

    // Runs the script over the input file and answers its output lines.
    std::vector<std::string> run(const std::string& script, const std::string& input) {
        write_file_atomic(dir_ / "script.py", script);
        write_file_atomic(dir_ / "input.txt", input);
        const std::string command = std::string(kPython) + " " + (dir_ / "script.py").string() + " " +
                                    (dir_ / "input.txt").string() + " > " + (dir_ / "output.txt").string();
        // A failing script is reported here but does not stop the run; the callers' check on the
        // number of lines then stops them before they index into a short answer.
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::vector<std::string> lines;
        std::istringstream out(read_file(dir_ / "output.txt"));
        for (std::string line; std::getline(out, line);) lines.push_back(line);
        return lines;
    }

    fs::path dir_;
};

// Doubles that stress both the digit choice and the halfway cases of rounding.
std::vector<double> sample_doubles() {
    // The seed is fixed so that the same values are compared on each run.
    std::mt19937_64 gen(424242);
    std::vector<double> values;
    for (int i = 0; i < 6000; ++i) {
        const double x = std::bit_cast<double>(gen());
        // Dropping infinities and NaN leaves somewhat fewer than 6000 values from this loop, so
        // callers must use the size of the result and not a constant.
        if (std::isfinite(x)) values.push_back(x);
    }
    std::uniform_int_distribution<int> cents(-2000000, 2000000);
    std::uniform_int_distribution<int> scale(-12, 20);
    for (int i = 0; i < 6000; ++i) {
        // Decimal-looking prices and halves (x.xx5, x.5) at many magnitudes.
        const double base = cents(gen) / 1000.0 + (i % 3 == 0 ? 0.0005 : 0.0);
        values.push_back(base * std::pow(10.0, scale(gen)));
    }
    // Powers of ten from 1e-30 to 1e30 cross both points where repr changes between positional and
    // exponent form.
    for (int k = -30; k <= 30; ++k) values.push_back(std::pow(10.0, k));
    return values;
}

// Each value is sent as the 16 hex digits of its bits, so the input does not rely on the decimal
// formatting being tested. Python rebuilds the double and answers with its repr and the repr of
// the rounded value.
TEST_F(PythonOracle, FloatReprAndRoundMatchPython) {
    const std::vector<double> values = sample_doubles();
    std::mt19937 gen(99);
    std::uniform_int_distribution<int> nd(-4, 12);
    std::vector<int> ndigits;
    std::string input;
    for (double v : values) {
        ndigits.push_back(nd(gen));
        char line[64];
        std::snprintf(line, sizeof(line), "%016llx %d\n",
                      static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)), ndigits.back());
        input += line;
    }
    const auto lines = run(R"PY(
import struct, sys
for line in open(sys.argv[1]):
    bits, nd = line.split()
    x = struct.unpack('<d', int(bits, 16).to_bytes(8, 'little'))[0]
    try:
        r = repr(round(x, int(nd)))
    except OverflowError:
        r = 'overflow'
    print(repr(x), r)
)PY",
                           input);
    ASSERT_EQ(lines.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        const std::string repr = py_repr(values[i]);
        std::string rounded = py_repr(py_round(values[i], ndigits[i]));
        // Python's round raises OverflowError when the result does not fit a double, and the
        // script prints "overflow" for it. The samples are all finite, so an infinity here can
        // only come from rounding.
        if (std::isinf(py_round(values[i], ndigits[i]))) rounded = "overflow";
        ASSERT_EQ(repr + " " + rounded, lines[i]) << "ndigits " << ndigits[i];
    }
}

TEST_F(PythonOracle, InstantTextsMatchPythonDatetime) {
    std::mt19937_64 gen(5);
    // The range runs from the first microsecond of year 1 to the last of year 9999, which is what
    // Python's datetime can hold; a wider one would make the script fail.
    std::uniform_int_distribution<UtcMicros> dist(-62135596800LL * kMicrosPerSecond,
                                                  253402300800LL * kMicrosPerSecond - 1);
    std::vector<UtcMicros> instants;
    std::string input;
    for (int i = 0; i < 5000; ++i) {
        UtcMicros t = dist(gen);
        // isoformat leaves out the fraction when the microseconds are zero, which a random instant
        // almost never hits, so every third one is cut to a whole second. Rounding goes down
        // before 1970 too: -1 becomes -1000000. The lower bound is itself a whole second, so the
        // result stays in range.
        if (i % 3 == 0) t = floor_div(t, kMicrosPerSecond) * kMicrosPerSecond;
        instants.push_back(t);
        input += std::to_string(t) + "\n";
    }
    const auto lines = run(R"PY(
import sys
from datetime import datetime, timedelta, timezone
epoch = datetime(1970, 1, 1, tzinfo=timezone.utc)
for line in open(sys.argv[1]):
    d = epoch + timedelta(microseconds=int(line))
    print(d.isoformat(), '|', str(d), '|', d.weekday(), '|', d.strftime('%Y%m%dT%H%M%SZ'))
)PY",
                           input);
    ASSERT_EQ(lines.size(), instants.size());
    for (std::size_t i = 0; i < instants.size(); ++i) {
        const UtcMicros t = instants[i];
        // glibc's strftime does not pad years below 1000; stamps name files written now.
        const std::string stamp =
            to_civil(t).year >= 1000 ? utc_stamp_compact(t) : lines[i].substr(lines[i].rfind(' ') + 1);
        ASSERT_EQ(iso_utc(t) + " | " + message_utc(t) + " | " + std::to_string(weekday(t)) + " | " + stamp, lines[i]);
    }
}

// Random text over blocks whose printability is known without a Unicode database.
std::string random_text(std::mt19937& gen) {
    // The first block includes control characters and newlines, and the second overlaps it to make
    // printable ASCII more frequent. No block touches the surrogates, so every code point drawn
    // has a valid UTF-8 encoding.
    static const std::pair<char32_t, char32_t> kBlocks[] = {
        {0x00, 0x7F},     {0x20, 0x7E},       {0x80, 0xFF},     {0x3B1, 0x3C9},   {0x2000, 0x206F},
        {0x4E00, 0x4E20}, {0x1F600, 0x1F64F}, {0xE000, 0xE010}, {0x3000, 0x3003},
    };
    std::uniform_int_distribution<int> len(0, 12);
    std::uniform_int_distribution<std::size_t> block(0, std::size(kBlocks) - 1);
    std::string out;
    const int n = len(gen);
    for (int i = 0; i < n; ++i) {
        const auto [lo, hi] = kBlocks[block(gen)];
        const char32_t cp = std::uniform_int_distribution<char32_t>(lo, hi)(gen);
        // Encodes by hand, with the branch setting the number of bytes. U+03B1 takes two: 0xC0 |
        // 0x0E gives CE and 0x80 | 0x31 gives B1. U+1F600 takes four: F0 9F 98 80.
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

ojson random_value(std::mt19937& gen, int depth) {
    // Kinds 5 and 6 are the array and the object. Past depth 3 only scalars can be drawn, which
    // bounds the recursion at four nested containers.
    const int kind = std::uniform_int_distribution<int>(0, depth > 3 ? 4 : 6)(gen);
    switch (kind) {
        case 0:
            return nullptr;
        case 1:
            return std::uniform_int_distribution<int>(0, 1)(gen) == 1;
        case 2:
            return std::uniform_int_distribution<long long>(-1'000'000'000'000LL, 1'000'000'000'000LL)(gen);
        case 3: {
            // The generator yields 32 bits per call, so two draws fill the 64 bits of a double.
            const double v = std::bit_cast<double>((static_cast<std::uint64_t>(gen()) << 32) | gen());
            // JSON has no notation for infinities or NaN, so those patterns are replaced.
            return std::isfinite(v) ? v : 0.5;
        }
        case 4:
            return random_text(gen);
        case 5: {
            ojson a = ojson::array();
            const int n = std::uniform_int_distribution<int>(0, 4)(gen);
            for (int i = 0; i < n; ++i) a.push_back(random_value(gen, depth + 1));
            return a;
        }
        default: {
            ojson o = ojson::object();
            const int n = std::uniform_int_distribution<int>(0, 4)(gen);
            // Keys can repeat, an empty text above all; the later value then replaces the earlier
            // one and the object ends with fewer than n members.
            for (int i = 0; i < n; ++i) o[random_text(gen)] = random_value(gen, depth + 1);
            return o;
        }
    }
}

TEST_F(PythonOracle, JsonLayoutsAndStringReprsMatchPython) {
    std::mt19937 gen(31337);
    std::vector<ojson> docs;
    std::vector<std::string> texts;
    std::string input;
    for (int i = 0; i < 400; ++i) {
        docs.push_back(random_value(gen, 0));
        texts.push_back(random_text(gen));
        // The tight layout puts each pair on one line, since newlines inside strings are escaped;
        // the script reads line by line and depends on that.
        input += dump_tight(ojson::array({docs.back(), texts.back()})) + "\n";
    }
    // One JSON string per output line, so every layout fits on one line of the answer.
    const auto lines = run(R"PY(
import json, sys
for line in open(sys.argv[1], encoding='utf-8'):
    doc, text = json.loads(line)
    print(json.dumps([
        json.dumps(doc, indent=2, ensure_ascii=False),
        json.dumps(doc, indent=2),
        json.dumps(doc, ensure_ascii=False),
        json.dumps(doc, separators=(',', ':'), ensure_ascii=False),
        repr(text),
        repr(text.strip()),
        len(text),
    ]))
)PY",
                           input);
    ASSERT_EQ(lines.size(), docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i) {
        // Each answer is an array in the order of the script's list, so the indexes below must
        // follow any change to it.
        const ojson expected = ojson::parse(lines[i]);
        EXPECT_EQ(dump_pretty(docs[i]), expected[0].get<std::string>());
        // The flag stands for Python's default ensure_ascii, where non-ASCII characters are
        // written as escapes.
        EXPECT_EQ(dump_pretty(docs[i], true), expected[1].get<std::string>());
        EXPECT_EQ(dump_compact(docs[i]), expected[2].get<std::string>());
        EXPECT_EQ(dump_tight(docs[i]), expected[3].get<std::string>());
        EXPECT_EQ(py_repr_str(texts[i]), expected[4].get<std::string>());
        // Comparing the repr of the stripped text makes leftover whitespace and control characters
        // visible in a failure.
        EXPECT_EQ(py_repr_str(strip(texts[i])), expected[5].get<std::string>());
        EXPECT_EQ(code_point_length(texts[i]), expected[6].get<std::size_t>());
    }
}

}  // namespace
}  // namespace corvane::common
