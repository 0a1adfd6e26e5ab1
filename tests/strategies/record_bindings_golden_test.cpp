// The broker records as strategy code sees them (their attributes and repr) and the decision
// stream a recorded run writes, byte for byte against tests/golden/.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/strategies/host/decision_stream.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "golden_records.hpp"
#include "tests/strategies/python_test_support.hpp"

namespace corvane::strategies {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;
using common::ojson;

// Each record adds three lines to the text: its public attribute names, its repr and its
// comparison with itself. A record with duration_seconds adds a fourth. Python's dir sorts names,
// so the order of attributes does not depend on the order in which they were bound.
TEST(RecordBindingsGolden, RecordsShowTheirAttributesAndReprs) {
    PythonHost::instance();
    py::gil_scoped_acquire gil;
    py::list records;
    for (const auto& o : golden::orders()) records.append(py::cast(o));
    for (const auto& p : golden::positions()) records.append(py::cast(p));
    for (const auto& f : golden::fills()) records.append(py::cast(f));
    for (const auto& t : golden::closed_trades()) records.append(py::cast(t));
    py::dict ns;
    ns["records"] = records;
    testing::run_python(
        "lines = []\n"
        "for r in records:\n"
        "    lines.append(repr([n for n in dir(type(r)) if not n.startswith('_')]))\n"
        "    lines.append(repr(r))\n"
        "    lines.append(repr(r == r))\n"
        "    if hasattr(r, 'duration_seconds'):\n"
        "        lines.append(repr(r.duration_seconds))\n"
        "text = '\\n'.join(lines) + '\\n'\n",
        ns);
    golden::expect_golden("python_records.txt", ns["text"].cast<std::string>());
}

TEST(DecisionStreamGolden, RecordedRunWritesItsGoldenStream) {
    // The random suffix keeps test runs going on at the same time from writing to one file.
    const fs::path path = fs::temp_directory_path() / ("corvane-golden-decisions-" + common::random_hex12());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        // The block ends the writer's life before the descriptor is closed, and the file is read
        // back after that.
        DecisionWriter writer(fd);
        // All the values here are fixed, because the result is compared byte for byte; changing
        // one means changing the golden file too.
        writer.start(ojson{{"class_name", "Ruptura"},
                           {"symbol", "EURUSD"},
                           {"timeframe", "H1"},
                           {"wants_ticks", false},
                           {"wants_finish", true}});
        const auto calls = golden::strategy_calls();
        writer.begin_callback();  // bind
        writer.end_callback(false);
        writer.begin_callback();  // init: a call raised and caught, then one that ends the callback raising
        writer.made(calls[0], true);
        writer.made(calls[1], true);
        writer.end_callback(true);
        // Enough quiet callbacks for the writer to mark its progress.
        for (int i = 0; i < 70; ++i) {
            // Nothing is recorded between begin and end, which is what makes this callback quiet.
            writer.begin_callback();
            writer.end_callback(false);
        }
        writer.begin_callback();
        // The first two calls were used in init, so starting at 2 puts each golden call in the
        // stream exactly once, these marked as not raising.
        for (std::size_t i = 2; i < calls.size(); ++i) writer.made(calls[i], false);
        writer.end_callback(false);
        EXPECT_TRUE(writer.finish(ojson{{"end", {{"ok", true}, {"trades", 3}}}, {"param_ranges", ojson::array()}}));
    }
    ::close(fd);
    const std::string bytes = common::read_file(path);
    // Removed before the comparison, so a mismatch leaves no temporary file behind.
    fs::remove(path);
    golden::expect_golden("decisions.jsonl", bytes);
}

}  // namespace
}  // namespace corvane::strategies
