/*
 * Exercises the CSV import from the parts up to the whole: separator and layout detection, date
 * patterns, field splitting, parsing, cleaning, gap judgement, spilling to disk, the store and the
 * printed summary. Tests on the SqxTest fixture write a small CSV into a temporary folder, run
 * detection, parsing or a full import on it, then look at the report, the rows read back from the
 * store or a byte-for-byte snapshot of the store folder. Two rules run through the failure cases:
 * a refused file gives an exact Spanish message, and it leaves the store as it was.
 */
#include "corvane_backtester/data/sqx_import.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/sqx_csv.hpp"
#include "corvane_backtester/data/sqx_year_buffers.hpp"
#include "corvane_backtester/data/store.hpp"
#include "instants.hpp"
#include "process.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
namespace config = corvane::config;
namespace sqx = corvane::data::sqx;
namespace fs = std::filesystem;
using data::BarColumns;
using data::Granularity;
using data::SqxFormatError;
using data::SqxPriceLayout;

namespace {

using corvane::testing::at;

// Binary mode keeps line ends as given, so a CRLF case really holds CRLF on every platform. The
// stream is a temporary that closes at the end of its statement, so the text is on disk before the
// path is returned. Writing to the same name again replaces the former content.
fs::path write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

const config::SymbolCatalog& catalog() {
    // Built once, on first use, and alive until the program ends, which lets options() hand out a
    // plain pointer to it. BADDAY can be built here although its day text is not supported; the
    // refusal comes later, when an import needs its sessions.
    static const config::SymbolCatalog cat = [] {
        auto spec = [](const char* symbol, const char* sessions) {
            return config::SymbolSpec(symbol, common::ojson::parse(std::string("{\"sessions\": ") + sessions + "}"));
        };
        std::vector<config::SymbolSpec> specs;
        specs.push_back(spec("TEST", R"([{"day": "mon-fri", "open_utc": "00:00", "close_utc": "23:59"}])"));
        specs.push_back(spec("GOLD", R"([{"day": "mon-fri", "open_utc": "23:00", "close_utc": "22:00"},
                                          {"day": "sun", "open_utc": "23:00", "close_utc": "23:59"}])"));
        specs.push_back(spec("BADDAY", R"([{"day": "weekdays", "open_utc": "00:00", "close_utc": "23:59"}])"));
        return config::SymbolCatalog(std::move(specs));
    }();
    return cat;
}

// Every file under a folder with its bytes; empty when the folder does not exist.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            out[rel] = ss.str();
        } else {
            // Folders are recorded too, so a leftover spill folder shows up as a difference even
            // when it holds no file.
            out[rel] = "<dir>";
        }
    }
    return out;
}

// Walks the text one character at a time: the lead byte gives the length, and each byte after it
// must have the form 10xxxxxx. For example 0xC3 0xA9 has a lead byte of length 2 and one valid
// follower. A stray follower or a byte such as 0xFF gets length 0 and fails, as does a character
// cut off by the end of the text. 0xC0 and 0xC1 are refused because they could only encode ASCII
// in two bytes.
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || i + len > s.size() || (len == 2 && b < 0xC2)) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += len;
    }
    return true;
}

class SqxTest : public ::testing::Test {
protected:
    // Inputs go under "in", beside the store folder and not inside it, so they never appear in a
    // snapshot of root(). A second call with the same name overwrites the earlier file.
    fs::path file(const std::string& name, const std::string& text) {
        return write_text(tmp_.path() / "in" / name, text);
    }
    fs::path root() const { return tmp_.path() / "data"; }
    // The store root and the catalog are set for each import, so tests work on their own folder
    // and on the symbols above. No side is given by default, which suits files that carry both bid
    // and ask; a single price series needs one.
    data::SqxImportOptions options(std::optional<std::string> side = std::nullopt) const {
        data::SqxImportOptions o;
        o.price_side = std::move(side);
        o.data_root = root();
        o.catalog = &catalog();
        return o;
    }
    BarColumns stored_m1(const std::string& symbol = "TEST") const {
        // The range is wide enough for the rows dated 1960 and 1969 in the offset test as well as
        // for recent ones.
        return data::MarketDataStore(root()).read_m1(symbol, at("1900-01-01"), at("2100-01-01"));
    }
    // Hands back the message so that callers can compare it in full. When nothing is thrown it
    // records a failure and returns an empty text. Only SqxFormatError is caught; another
    // exception type leaves the helper and fails the test.
    std::string expect_format_error(const std::function<void()>& fn) {
        try {
            fn();
        } catch (const SqxFormatError& e) {
            return e.what();
        }
        ADD_FAILURE() << "no SqxFormatError";
        return {};
    }

    corvane::testing::TempDir tmp_;
};

// ---- Detection ---------------------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    std::string text;
    char delimiter;
    Granularity granularity;
    // Empty for tick files, which have one bid and one ask per row and so no choice between single
    // and dual bars.
    std::optional<SqxPriceLayout> layout;
    const char* pattern;
    // Maps a role to the header text as written in the file. Only the roles listed here are
    // compared, so a case names the ones that matter to it.
    std::map<std::string, std::string> some_roles;
};

TEST_F(SqxTest, DetectsTheThreeLayoutsAcrossDelimitersHeadersAndLineEnds) {
    // Header names are matched without regard to case, spaces, hyphens, underscores or the order
    // of side and field: "open_bid", "High-Bid" and "CloseAsk" all find their role. Where names
    // compete, "Vol" is taken before "Volume", and of two columns that normalise to the same name
    // the later one wins, so "CLOSE" replaces "close". A header with both price sets counts as
    // dual.
    const std::vector<LayoutCase> cases = {
        {"comma single",
         "Date,Time,Open,High,Low,Close,Volume\n2024.01.02,10:00,1.1,1.2,1.0,1.15,100\n",
         ',',
         Granularity::m1,
         SqxPriceLayout::single,
         "%Y.%m.%d %H:%M",
         {{"date", "Date"}, {"time", "Time"}, {"volume", "Volume"}}},
        {"semicolon dual",
         "DateTime;BidOpen;BidHigh;BidLow;BidClose;AskOpen;AskHigh;AskLow;AskClose;Volume\n"
         "2024-01-02 10:00:00;1.1;1.2;1.0;1.15;1.1002;1.2002;1.0002;1.1502;7\n",
         ';',
         Granularity::m1,
         SqxPriceLayout::dual,
         "%Y-%m-%d %H:%M:%S",
         {{"datetime", "DateTime"}, {"ask_close", "AskClose"}}},
        {"tab tick",
         "Timestamp\tBid\tAsk\tBidVolume\tAskVolume\n20240102 10:00:00.123\t1.1\t1.1002\t1\t2\n",
         '\t',
         Granularity::tick,
         std::nullopt,
         "%Y%m%d %H:%M:%S.%f",
         {{"datetime", "Timestamp"}, {"bid_volume", "BidVolume"}}},
        {"pipe, day first with dots",
         "Date|Time|Open|High|Low|Close\n02.01.2024|10:00:00|1|2|0.5|1.5\n",
         '|',
         Granularity::m1,
         SqxPriceLayout::single,
         "%d.%m.%Y %H:%M:%S",
         {{"open", "Open"}}},
        {"BOM, quotes, CRLF, spaced and reversed names",
         "\xEF\xBB\xBF\"Date Time\",\"open_bid\",\"High-Bid\",\"BID LOW\",\"bid_close\",\"Open Ask\","
         "\"ask_high\",\"ASK-LOW\",\"CloseAsk\"\r\n2024-01-02T10:00:00,1,2,0.5,1.5,1,2,0.5,1.5\r\n",
         ',',
         Granularity::m1,
         SqxPriceLayout::dual,
         "%Y-%m-%dT%H:%M:%S",
         {{"datetime", "Date Time"}, {"bid_open", "open_bid"}, {"ask_low", "ASK-LOW"}}},
        {"both Vol and Volume, repeated normalised names",
         "date,time,open,high,low,close,Volume,Vol,CLOSE\n2024.01.02,10:00,1,2,0.5,1.5,3,4,1.6\n",
         ',',
         Granularity::m1,
         SqxPriceLayout::single,
         "%Y.%m.%d %H:%M",
         {{"volume", "Vol"}, {"close", "CLOSE"}}},
        {"dual wins over single, comma decimals stay in fields",
         "Date;Time;Open;High;Low;Close;BidOpen;BidHigh;BidLow;BidClose;AskOpen;AskHigh;AskLow;AskClose\n"
         "2024.01.02;10:00;1,1;1;1;1;1;1;1;1;1;1;1;1\n",
         ';',
         Granularity::m1,
         SqxPriceLayout::dual,
         "%Y.%m.%d %H:%M",
         {{"open", "Open"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = data::detect_dialect(file("layout.csv", c.text));
        EXPECT_EQ(d.delimiter, c.delimiter);
        EXPECT_EQ(d.granularity, c.granularity);
        EXPECT_EQ(d.price_layout, c.layout);
        EXPECT_EQ(d.date_format, c.pattern);
        // at() throws when the role was not detected, so a missing role also fails the test.
        for (const auto& [role, column] : c.some_roles) EXPECT_EQ(d.columns.at(role), column) << role;
    }
}

TEST_F(SqxTest, EachPatternIsChosenInTableOrderAndParsesItsSample) {
    struct Case {
        const char* sample;
        const char* pattern;
        const char* instant;
    };
    // A sample may match more loosely than the pattern looks: "2024.1.2 9:05:07" has no leading
    // zeros and "2024-01-02  10:00" has two spaces. A fraction is padded on the right, so .5 means
    // 500000 microseconds. The slash samples that start with 13 or 31 reach the day-first patterns
    // because no such month exists.
    const std::vector<Case> cases = {
        {"20240102 10:00:00.5", "%Y%m%d %H:%M:%S.%f", "2024-01-02T10:00:00.500000"},
        {"20240102 10:00:01", "%Y%m%d %H:%M:%S", "2024-01-02T10:00:01"},
        {"20240102 10:00", "%Y%m%d %H:%M", "2024-01-02T10:00"},
        {"2024.01.02 10:00:00.123456", "%Y.%m.%d %H:%M:%S.%f", "2024-01-02T10:00:00.123456"},
        {"2024.1.2 9:05:07", "%Y.%m.%d %H:%M:%S", "2024-01-02T09:05:07"},
        {"2024.01.02 10:00", "%Y.%m.%d %H:%M", "2024-01-02T10:00"},
        {"2024-01-02 10:00:00.25", "%Y-%m-%d %H:%M:%S.%f", "2024-01-02T10:00:00.250000"},
        {"2024-01-02 10:00:00", "%Y-%m-%d %H:%M:%S", "2024-01-02T10:00"},
        {"2024-01-02  10:00", "%Y-%m-%d %H:%M", "2024-01-02T10:00"},
        {"02.01.2024 10:00:00.1", "%d.%m.%Y %H:%M:%S.%f", "2024-01-02T10:00:00.100000"},
        {"02.01.2024 10:00:00", "%d.%m.%Y %H:%M:%S", "2024-01-02T10:00"},
        {"29.02.2024 23:59", "%d.%m.%Y %H:%M", "2024-02-29T23:59"},
        {"01/02/2024 10:00:00.5", "%m/%d/%Y %H:%M:%S.%f", "2024-01-02T10:00:00.500000"},
        {"01/02/2024 10:00:00", "%m/%d/%Y %H:%M:%S", "2024-01-02T10:00"},
        {"12/31/2024 10:00", "%m/%d/%Y %H:%M", "2024-12-31T10:00"},
        {"13/01/2024 10:00:00.5", "%d/%m/%Y %H:%M:%S.%f", "2024-01-13T10:00:00.500000"},
        {"13/01/2024 10:00:00", "%d/%m/%Y %H:%M:%S", "2024-01-13T10:00"},
        {"31/12/2024 10:00", "%d/%m/%Y %H:%M", "2024-12-31T10:00"},
        {"2024-01-02T10:00:00", "%Y-%m-%dT%H:%M:%S", "2024-01-02T10:00"},
        {"2024-01-02T10:00:00.5", "%Y-%m-%dT%H:%M:%S.%f", "2024-01-02T10:00:00.500000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        // One tick row is enough: it is the whole detection sample and also the only row parsed,
        // so the pattern and the instant are checked on the same text.
        const auto path = file("p.csv", std::string("DateTime,Bid,Ask\n") + c.sample + ",1.1,1.2\n");
        const auto parsed = data::parse_sqx_csv(path, 0.0);
        EXPECT_EQ(parsed.dialect.date_format, c.pattern);
        ASSERT_EQ(parsed.table.ticks.size(), 1U);
        EXPECT_EQ(parsed.table.ticks.timestamp_utc[0], at(c.instant));
    }
}

TEST_F(SqxTest, AmbiguousDayAndMonthAreReadMonthFirstUntilASampleExceedsTwelve) {
    const std::string header = "Date,Time,Bid,Ask\n";
    // Both rows are valid either way round, and month-first comes earlier in the pattern order.
    // One pattern must fit every sampled row, so the added 13/01 rules out month-first for the
    // whole file; 01/02 then means 1 February and no longer 2 January.
    const std::string rows = "01/02/2024,10:00,1,2\n03/04/2024,10:00,1,2\n";
    EXPECT_EQ(data::detect_dialect(file("a.csv", header + rows)).date_format, "%m/%d/%Y %H:%M");
    EXPECT_EQ(data::detect_dialect(file("b.csv", header + rows + "13/01/2024,10:00,1,2\n")).date_format,
              "%d/%m/%Y %H:%M");
}

TEST(SqxDateTimePattern, MatchesAsThePatternLanguageDoes) {
    // The second argument of parse selects the strict sample test when true and the reading of
    // rows when false. An instant comes back only if the whole text was used.
    const auto p = sqx::DateTimePattern::compile("%Y-%m-%d %H:%M:%S.%f").value();
    // Six fraction digits in the sample test, any number when parsing (the excess dropped).
    EXPECT_FALSE(p.parse("2024-01-02 10:00:00.1234567", true));
    // The last three digits are cut, not rounded: .123456789 becomes 123456 microseconds.
    EXPECT_EQ(p.parse("2024-01-02 10:00:00.123456789", false), at("2024-01-02T10:00:00.123456"));
    // Dates that do not exist, second 60, year 0 and leftovers never match.
    EXPECT_FALSE(p.parse("2023-02-29 10:00:00.1", false));
    EXPECT_FALSE(p.parse("2024-01-02 10:00:60.1", false));
    EXPECT_FALSE(p.parse("0000-01-02 10:00:00.1", false));
    EXPECT_FALSE(p.parse("2024-01-02 10:00:00.1x", false));
    EXPECT_FALSE(p.parse("2024-01-02 10:00:00.", false));
    // The first split wins and must use all the text: "2024111" reads as 11 and 1.
    const auto compact = sqx::DateTimePattern::compile("%Y%m%d %H:%M").value();
    // The month takes two digits if it can, which leaves "1" for the day and gives 1 November.
    // Below, 13 cannot be a month, so the month falls back to one digit and the day becomes 31.
    EXPECT_EQ(compact.parse("2024111 10:00", false), at("2024-11-01T10:00"));
    EXPECT_EQ(compact.parse("2024131 10:00", false), at("2024-01-31T10:00"));  // 13 is no month
    EXPECT_EQ(compact.parse("2024-01-01 00:00", false), std::nullopt);
    // Before 1970 the days count backwards.
    EXPECT_EQ(compact.parse("19691231 23:30", false), at("1969-12-31T23:30"));
    const auto iso = sqx::DateTimePattern::compile("%Y-%m-%dT%H:%M:%S").value();
    // The letter between date and time matches in either case.
    EXPECT_EQ(iso.parse("2024-01-02t10:00:00", false), at("2024-01-02T10:00"));
}

TEST(SqxSniffer, PicksTheConsistentSeparatorElseTheHeaderCount) {
    struct Case {
        const char* name;
        std::string sample;
        char expected;
    };
    // A separator is consistent when it splits the sampled lines into the same number of fields.
    // In the first case each line has two semicolons, while the commas number 0, 1 and 1, so
    // decimal commas do not win. In the last case comma and semicolon both occur 1, 0, 3 and 1
    // times; neither is consistent, the header holds one of each, and the comma is taken.
    const std::vector<Case> cases = {
        {"semicolon beats decimal commas", "Date;Time;Open\n2024.01.02;10:00;1,1\n2024.01.02;10:01;1,2\n", ';'},
        {"comma preferred when several split evenly", "a,b;c\n1,2;3\n4,5;6\n", ','},
        {"tab preferred over semicolon", "a\tb;c\n1\t2;3\n", '\t'},
        {"pipe alone", "a|b|c\n1|2|3\n", '|'},
        {"inconsistent lines fall back to the header count", "Date;Time;Open\n1\n1;2\n1;2;3;4;5\n", ';'},
        {"header ties go to the comma", "a,b;c\n1\n1,2,3,4;5;6;7\n1;2,3\n", ','},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(data::sniff_delimiter(c.sample), c.expected);
    }
    try {
        // None of the separators occurs in the header, so even the fallback has nothing to count
        // and the text is refused.
        data::sniff_delimiter("DateTimeOpen\n20240102\n");
        ADD_FAILURE();
    } catch (const SqxFormatError& e) {
        EXPECT_STREQ(e.what(), "No se pudo detectar el separador del CSV");
    }
}

TEST(SqxCsvFields, SplitsWithQuotingRules) {
    // The fields are views, valid only while the text they point into stays unchanged. Both f and
    // scratch are reused by the second call, so the first result is checked before it.
    std::vector<std::string_view> f;
    std::string scratch;
    sqx::split_csv_line(R"("a,b","say ""hi""",,plain,"open)", ',', f, scratch);
    // A separator inside quotes does not split, a doubled quote stands for one quote, two
    // separators in a row give an empty field, and a quote that is never closed runs to the end of
    // the line.
    ASSERT_EQ(f.size(), 5U);
    EXPECT_EQ(f[0], "a,b");
    EXPECT_EQ(f[1], "say \"hi\"");
    EXPECT_EQ(f[2], "");
    EXPECT_EQ(f[3], "plain");
    EXPECT_EQ(f[4], "open");
    sqx::split_csv_line("x;", ';', f, scratch);
    // A separator at the end of the line still opens one last, empty field.
    EXPECT_EQ(f.size(), 2U);
}

// ---- Refusals -----------------------------------------------------------------------------------

TEST_F(SqxTest, FormatProblemsAndRefusedParametersAnswerTheirMessagesAndWriteNothing) {
    // Each case goes through the whole import, so it also shows which check answers first and that
    // none of them comes after a write. The single and tick texts are good files, refused only for
    // the side or the offset passed with them.
    const std::string single = "Date,Time,Open,High,Low,Close,Volume\n2024.01.02,10:00,1.1,1.2,1.0,1.15,100\n";
    const std::string tick = "Timestamp,Bid,Ask\n2024-01-02 10:00:00,1.1,1.2\n";
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> side;
        double offset;
        std::string message;  // "{path}" stands for the file's path
    };
    const std::string ask_refusal =
        "price_side='ask' no se puede importar: los gráficos, el backtest y el replay leen solo los "
        "precios bid, así que una serie guardada solo como ask nunca se mostraría ni se simularía. "
        "Usa price_side='bid' para guardarla como bid o price_side='mid' para replicarla en bid y ask.";
    // Some cases turn on details. A byte order mark followed by blank lines counts as an empty
    // file. A Time column without a date is not enough. 2024.02.30 has a known form but is no real
    // day, and the message quotes only the first three of the four samples. The list of accepted
    // sides depends on the layout: the tick file offers 'ask', the single series does not. NaN
    // fails every comparison, so it has to be refused along with numbers outside -24 to 24.
    const std::vector<Case> cases = {
        {"empty", "", "bid", 0, "El archivo está vacío: {path}"},
        {"blank lines only", "\xEF\xBB\xBF\n  \r\n\n", "bid", 0, "El archivo está vacío: {path}"},
        {"no separator", "DateTimeOpen\n20240102\n", "bid", 0, "No se pudo detectar el separador del CSV"},
        {"unknown columns", "Date,Time,Price\n2024.01.02,10:00,1\n", "bid", 0,
         "No se reconoce el formato de columnas del CSV (roles detectados: ['date', 'time']). Se esperaba "
         "Open/High/Low/Close, BidOpen/.../AskClose, o Bid/Ask."},
        {"no date columns", "Open,High,Low,Close,Time\n1,2,3,4,10:00\n", "bid", 0,
         "No se encontraron columnas de fecha/hora reconocibles (roles detectados: ['close', 'high', "
         "'low', 'open', 'time'])"},
        {"no sample values", "Date,Time,Open,High,Low,Close\n,,1,2,3,4\n", "bid", 0,
         "No hay valores de fecha/hora en la muestra para detectar el formato"},
        {"unknown date form",
         "Date,Time,Bid,Ask\n2024.02.30,10:00,1,2\nmañana,10:00,1,2\n02-01-2024,10:00,1,2\nx,y,1,2\n", std::nullopt, 0,
         "No se pudo detectar el formato de fecha/hora. Ejemplos vistos: ['2024.02.30 10:00', "
         "'mañana 10:00', '02-01-2024 10:00']"},
        {"single series without side", single, std::nullopt, 0,
         "El CSV solo trae una serie de precio (Open/High/Low/Close) sin distinguir bid/ask. Pasa "
         "price_side='bid'|'mid' explícitamente — el importador no asume cuál es."},
        {"single series as ask", single, "ask", 0, ask_refusal},
        {"unknown side", tick, "last", 0, "price_side no válido: 'last' (se esperaba 'bid', 'ask' o 'mid')."},
        {"side in capitals", single, "BID", 0, "price_side no válido: 'BID' (se esperaba 'bid' o 'mid')."},
        {"side in capitals, two sides", tick, "BID", 0,
         "price_side no válido: 'BID' (se esperaba 'bid', 'ask' o 'mid')."},
        {"offset out of range", tick, std::nullopt, 25.0,
         "tz_offset_hours debe ser un número de horas entre -24 y 24, no 25.0."},
        {"offset not a number", tick, std::nullopt, std::nan(""),
         "tz_offset_hours debe ser un número de horas entre -24 y 24, no nan."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file("bad.csv", c.text);
        std::string expected = c.message;
        // The 6 is the length of "{path}". Messages without that mark are compared as they stand.
        if (const auto p = expected.find("{path}"); p != std::string::npos) expected.replace(p, 6, path.string());
        EXPECT_EQ(expect_format_error([&] { data::import_sqx_csv(path, "TEST", c.offset, options(c.side)); }),
                  expected);
        // Also holds when the store folder was never created, since snapshot returns an empty map
        // for a missing folder.
        EXPECT_TRUE(snapshot(root()).empty());
    }
}

TEST_F(SqxTest, AskIsRefusedOnlyWhereItWouldStoreAnAskOnlySeries) {
    const auto dual = file("dual.csv",
                           "DateTime;BidOpen;BidHigh;BidLow;BidClose;AskOpen;AskHigh;AskLow;AskClose\n"
                           "2024-01-02 10:00:00;1;2;0.5;1.5;1.1;2.1;0.6;1.6\n");
    // The file has its own bid columns, so asking for 'ask' does not lead to a series without bid
    // and the row is stored.
    const auto r = data::import_sqx_csv(dual, "TEST", 0.0, options("ask"));
    EXPECT_EQ(r.report.write_stats->rows_added(), 1);
    const auto single = file("single.csv", "Date,Time,Open,High,Low,Close\n2024.01.02,10:00,1,2,0.5,1.5\n");
    // The refusal already comes from the parse, so a caller that never goes on to import gets it
    // as well.
    EXPECT_THROW(data::parse_sqx_csv(single, 0.0, std::string("ask")), SqxFormatError);
}

TEST_F(SqxTest, UnknownSymbolAndUnreadableSessionDayStopBeforeTheWrite) {
    // The two rows lie a day apart, which leaves a gap to be judged against the symbol's sessions.
    // The file itself is good, so both refusals come from the symbol: one is missing from the
    // catalog, the other has a session day that cannot be read.
    const auto path = file("m1.csv",
                           "Date,Time,Open,High,Low,Close\n2024.01.02,10:00,1,2,0.5,1.5\n"
                           "2024.01.03,10:00,1,2,0.5,1.5\n");
    try {
        data::import_sqx_csv(path, "NOPE", 0.0, options("bid"));
        ADD_FAILURE();
    } catch (const config::UnknownSymbolError& e) {
        EXPECT_STREQ(e.what(), "Símbolo desconocido: NOPE");
    }
    try {
        data::import_sqx_csv(path, "BADDAY", 0.0, options("bid"));
        ADD_FAILURE();
    } catch (const common::BadInputError& e) {
        EXPECT_STREQ(e.what(), "Especificación de día de sesión no soportada: 'weekdays'");
    }
    EXPECT_TRUE(snapshot(root()).empty());
}

// ---- Damaged files ------------------------------------------------------------------------------

std::string m1_rows(common::UtcMicros from, int count, double base, common::UtcMicros step = common::kMicrosPerMinute) {
    // Makes CSV rows without a header, one per step, in the column order of kM1Header. The volume
    // is the row index, and open and close rise by 0.00001 a row, which five decimals still show.
    // The time is printed without seconds, so step must be a whole number of minutes or rows would
    // get equal or shifted times.
    std::string out;
    for (int i = 0; i < count; ++i) {
        const auto c = common::to_civil(from + i * step);
        char buf[128];
        std::snprintf(buf, sizeof buf, "%04d.%02d.%02d,%02d:%02d,%.5f,%.5f,%.5f,%.5f,%d\n", c.year, c.month, c.day,
                      c.hour, c.minute, base + i * 1e-5, base + 0.001, base - 0.001, base + i * 1e-5, i);
        out += buf;
    }
    return out;
}

const char* kM1Header = "Date,Time,Open,High,Low,Close,Volume\n";

// An import must either store all its rows or leave the year files untouched. The test fills a
// store, takes a snapshot, and then compares each failed import against that same snapshot.
TEST_F(SqxTest, ADamagedLineHalfWayLeavesTheStoreAsItWas) {
    // A store holding two years already.
    const auto first = file("first.csv", std::string(kM1Header) + m1_rows(at("2023-12-31T23:50"), 20, 1.1));
    data::import_sqx_csv(first, "TEST", 0.0, options("bid"));
    const auto before = snapshot(root());
    // Twenty minutes from 23:50 put ten rows in each year, so the store has two year files that a
    // half-done import could change.
    ASSERT_EQ(data::MarketDataStore(root()).available_years("TEST", Granularity::m1), (std::vector<int>{2023, 2024}));

    struct Case {
        const char* name;
        std::string bad_line;
        std::string message;
    };
    // The damaged line is number 152: one header line, 150 good rows, then this one. The cut line
    // ends after High, so Low is the first column reported missing. "1.1x" begins as a number but
    // has text left over, and "inf" is refused although it is a common spelling of a
    // floating-point value.
    const std::vector<Case> cases = {
        {"price that is no number", "2024.01.01,00:30,1.1,1.2,1.0,1.1x,5\n",
         "Línea 152 del CSV dañada: el valor '1.1x' de la columna 'Close' no es un número válido. No se "
         "importó ningún dato."},
        {"cut line", "2024.01.01,00:30,1.1,1.2\n",
         "Línea 152 del CSV dañada: falta el valor de la columna 'Low'. No se importó ningún dato."},
        {"empty volume", "2024.01.01,00:30,1.1,1.2,1.0,1.1,\n",
         "Línea 152 del CSV dañada: falta el valor de la columna 'Volume'. No se importó ningún dato."},
        {"infinite price", "2024.01.01,00:30,inf,1.2,1.0,1.1,1\n",
         "Línea 152 del CSV dañada: el valor 'inf' de la columna 'Open' no es un número válido. No se "
         "importó ningún dato."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 150 good rows across the year boundary, the damaged one, more good ones after it; a
        // tiny budget makes the rows before the damage spill to disk first.
        const std::string text = std::string(kM1Header) + m1_rows(at("2023-12-31T23:00"), 150, 1.3) + c.bad_line +
                                 m1_rows(at("2024-01-01T01:00"), 50, 1.3);
        auto o = options("bid");
        // With 150 good rows before the damage and room for 16, rows have to be spilled before the
        // bad line is reached.
        o.memory_budget_rows = 16;
        EXPECT_EQ(expect_format_error([&] { data::import_sqx_csv(file("damaged.csv", text), "TEST", 0.0, o); }),
                  c.message);
        EXPECT_EQ(snapshot(root()), before);  // no year file changed, no spill folder left
    }
}

// The import stores bars as M1, so coarser ones are refused and the message gives the spacing
// found. The first half tries files that must be refused, the second a one-minute file whose many
// holes must not make it look coarse.
TEST_F(SqxTest, BarsCoarserThanOneMinuteAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* name;
        std::string rows;
        double offset;
        const char* spacing;
    };
    const auto minutes = [](int n) { return n * common::kMicrosPerMinute; };
    // Hourly bars with a weekend between them, one session shifted across UTC midnight.
    const std::string hourly =
        m1_rows(at("2024-01-04T00:00"), 48, 1.1, minutes(60)) + m1_rows(at("2024-01-08T00:00"), 48, 1.1, minutes(60));
    // A few one-minute stretches do not outweigh a file of five-minute bars.
    const std::string five =
        m1_rows(at("2024-01-03T08:00"), 3, 1.1) + m1_rows(at("2024-01-03T09:00"), 60, 1.1, minutes(5));
    // Built by hand because m1_rows prints no seconds. Thirty rows end at 10:43:30, so the fixed
    // date in the text stays right. The spacing is not a whole number of minutes, and the message
    // gives it in seconds.
    std::string ninety_seconds;
    for (int i = 0; i < 30; ++i) {
        const auto c = common::to_civil(at("2024-01-03T10:00") + i * 90 * common::kMicrosPerSecond);
        char buf[64];
        std::snprintf(buf, sizeof buf, "2024.01.03,%02d:%02d:%02d,1,2,0.5,1.5,1\n", c.hour, c.minute, c.second);
        ninety_seconds += buf;
    }
    const std::vector<Case> cases = {
        {"hourly", hourly, 0.0, "60 minutos"},
        {"hourly in local time", hourly, 2.0, "60 minutos"},
        {"five minutes", five, 0.0, "5 minutos"},
        {"daily", m1_rows(at("2024-01-01T00:00"), 30, 1.1, minutes(1440)), 0.0, "1440 minutos"},
        {"ninety seconds", ninety_seconds, 0.0, "90 segundos"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = file("coarse.csv", std::string(kM1Header) + c.rows);
        EXPECT_EQ(expect_format_error([&] { data::import_sqx_csv(path, "TEST", c.offset, options("bid")); }),
                  std::string("No se importó nada: el archivo tiene barras de ") + c.spacing +
                      "; solo se importan ticks o barras M1.");
        EXPECT_TRUE(snapshot(root()).empty());
    }

    // Real M1 data with holes: an illiquid hour with many holes of one length, a weekend.
    std::string holed = std::string(kM1Header) + m1_rows(at("2024-01-05T20:00"), 60, 1.1);
    // Pairs of rows every seven minutes: 21:00, 21:01, 21:07, 21:08 and so on. The holes between
    // pairs are all six minutes long, yet one-minute steps still prevail in the file.
    for (int k = 0; k < 12; ++k) holed += m1_rows(at("2024-01-05T21:00") + k * minutes(7), 2, 1.1);
    holed += m1_rows(at("2024-01-07T22:00"), 30, 1.1) + m1_rows(at("2024-01-08T00:00"), 40, 1.1);
    const auto r = data::import_sqx_csv(file("holed.csv", holed), "TEST", 0.0, options("bid")).report;
    // 60 rows, 12 pairs, then 30 and 40 rows make 154.
    EXPECT_EQ(r.write_stats->rows_added(), 154);
    EXPECT_EQ(stored_m1().size(), 154U);
}

TEST_F(SqxTest, RowsWithoutATimestampAfterTheSampleAreCountedAndDropped) {
    // The sample (200 rows) must parse in full; a bad date after it only costs its row.
    const std::string text = std::string(kM1Header) + m1_rows(at("2024-01-02T10:00"), 200, 1.1) +
                             "2024.01.0x,10:01,bad,bad,bad,bad,bad\n"
                             "\n"
                             "Date,Time,Open,High,Low,Close,Volume\n"
                             "2024.01.02,15:00,1,2,0.5,1.5,1\n";
    const auto r = data::import_sqx_csv(file("m1.csv", text), "TEST", 0.0, options("bid")).report;
    // 200 good rows, the row with the bad date, the repeated header and the last good row make
    // 203; the blank line is not counted. The bad row's prices are no numbers either, but a row
    // without a timestamp is dropped and counted, so they do not stop the import as a damaged line
    // would.
    EXPECT_EQ(r.rows_read, 203);
    EXPECT_EQ(r.rows_unparsable, 2);
    EXPECT_EQ(r.write_stats->rows_added(), 201);
    // Inside the sample the same row makes the pattern undetectable.
    EXPECT_THROW(data::detect_dialect(file("early.csv", std::string(kM1Header) + "2024.01.0x,10:01,1,1,1,1,1\n" +
                                                            m1_rows(at("2024-01-02T10:00"), 5, 1.1))),
                 SqxFormatError);
}

// ---- Times and merging --------------------------------------------------------------------------

TEST_F(SqxTest, OffsetsTurnLocalExchangeTimesIntoUtcIncludingBefore1970) {
    struct Case {
        const char* local;
        double offset;
        const char* utc;
        int year;
    };
    // UTC is the local time minus the offset: 10:00 at -5.5 becomes 15:30, and at 5.75 it becomes
    // 04:15. The year file follows the UTC time, so 00:30 on 1 January 2024 at +1 is stored under
    // 2023. The 1960 case steps back from 1 March into a leap day.
    const std::vector<Case> cases = {
        {"2024.01.02,10:00", 2.0, "2024-01-02T08:00", 2024},  {"2024.01.02,10:00", -5.5, "2024-01-02T15:30", 2024},
        {"2024.01.02,10:00", 5.75, "2024-01-02T04:15", 2024}, {"2024.01.01,00:30", 1.0, "2023-12-31T23:30", 2023},
        {"1970.01.01,00:30", 1.0, "1969-12-31T23:30", 1969},  {"1969.12.31,23:30", -1.0, "1970-01-01T00:30", 1970},
        {"1960.03.01,00:00", 0.5, "1960-02-29T23:30", 1960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.local) + " " + std::to_string(c.offset));
        // The store is emptied before each case because the checks below expect exactly one year
        // and one row.
        fs::remove_all(root());
        const auto path = file("o.csv", std::string(kM1Header) + c.local + ",1,2,0.5,1.5,1\n");
        const auto r = data::import_sqx_csv(path, "TEST", c.offset, options("bid")).report;
        EXPECT_EQ(r.min_timestamp, at(c.utc));
        EXPECT_EQ(data::MarketDataStore(root()).available_years("TEST", Granularity::m1), std::vector<int>{c.year});
        EXPECT_EQ(stored_m1().timestamp_utc, std::vector<common::UtcMicros>{at(c.utc)});
    }
}

TEST_F(SqxTest, AReimportMergesKeepingTheLastRowPerTimestamp) {
    data::import_sqx_csv(file("a.csv", std::string(kM1Header) + "2024.01.02,10:00,1,1,1,1,1\n"
                                                                "2024.01.02,10:01,2,2,2,2,2\n"
                                                                "2024.01.02,10:02,3,3,3,3,3\n"),
                         "TEST", 0.0, options("bid"));
    const auto r = data::import_sqx_csv(file("b.csv", std::string(kM1Header) + "2024.01.02,10:03,9,9,9,9,9\n"
                                                                               "2024.01.02,10:01,7,7,7,7,7\n"
                                                                               "2024.01.02,10:03,4,4,4,4,4\n"),
                                        "TEST", 0.0, options("bid"))
                       .report;
    // The second file holds 10:03, 10:01 and 10:03 again. The step back to 10:01 is the one row
    // out of order, and the repeated 10:03 is the one duplicate, of which the later row with price
    // 4 is kept.
    EXPECT_EQ(r.rows_read, 3);
    EXPECT_EQ(r.rows_duplicated, 1);
    EXPECT_EQ(r.rows_out_of_order, 1);
    EXPECT_EQ(r.min_timestamp, at("2024-01-02T10:01"));
    EXPECT_EQ(r.max_timestamp, at("2024-01-02T10:03"));
    ASSERT_TRUE(r.write_stats);
    // Two rows are left after cleaning. 10:03 is new to the store; 10:01 was there already and
    // counts as deduplicated, with the new row replacing the stored one, so its close goes from 2
    // to 7. The minimum and maximum above describe the imported file, not the store, which still
    // begins at 10:00.
    EXPECT_EQ(r.write_stats->rows_input, 2);
    EXPECT_EQ(r.write_stats->rows_added(), 1);
    EXPECT_EQ(r.write_stats->rows_deduplicated(), 1);
    const auto m1 = stored_m1();
    EXPECT_EQ(m1.close_bid, (std::vector<double>{1, 7, 3, 4}));
    EXPECT_EQ(m1.volume, (std::vector<double>{1, 7, 3, 4}));
}

TEST_F(SqxTest, ValidateImportCleansAParsedTableWithoutWriting) {
    const auto path = file("v.csv", std::string(kM1Header) +
                                        "2024.01.03,12:00,9,9,9,9,9\n"
                                        "2024.01.03,10:00,7,7,7,7,7\n"
                                        "2024.01.03,12:00,4,4,4,4,4\n");
    const auto parsed = data::parse_sqx_csv(path, 0.0, std::string("bid"));
    // Works on a table in memory and hands back a sorted copy without duplicates together with the
    // statistics. No threshold is passed, so the default for M1 bars applies, which is 5 minutes.
    const auto v = data::validate_import(parsed.table, "TEST", std::nullopt, &catalog());
    EXPECT_EQ(v.stats.rows_examined, 3);
    EXPECT_EQ(v.stats.rows_duplicated, 1);
    EXPECT_EQ(v.stats.rows_out_of_order, 1);
    EXPECT_EQ(v.stats.gap_threshold_minutes, 5.0);
    ASSERT_EQ(v.stats.gaps.size(), 1U);
    EXPECT_FALSE(v.stats.gaps[0].expected);  // Wednesday 10:00 to 12:00
    // Sorted by time, 10:00 comes first with 7. Of the two rows at 12:00 the later one in the file
    // wins, so 4 stays and 9 goes.
    EXPECT_EQ(v.cleaned.bars.close_bid, (std::vector<double>{7, 4}));
    EXPECT_EQ(v.stats.min_timestamp, at("2024-01-03T10:00"));
    EXPECT_THROW(data::validate_import(parsed.table, "NOPE", std::nullopt, &catalog()), config::UnknownSymbolError);
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(SqxTest, PriceSidesFillTheColumnsTheyName) {
    const std::string single = std::string(kM1Header) + "2024.01.02,10:00,1.1,1.2,1.0,1.15,100\n";
    // 'mid' copies the one series into both sides, so the spread is zero, and the report says so
    // in a warning.
    const auto mid = data::import_sqx_csv(file("s.csv", single), "TEST", 0.0, options("mid")).report;
    EXPECT_EQ(mid.warnings,
              std::vector<std::string>{"price_side='mid': se replicó la serie en bid y ask (spread sintético cero)."});
    auto m1 = stored_m1();
    EXPECT_EQ(m1.open_bid, m1.open_ask);
    EXPECT_EQ(m1.close_ask, std::vector<double>{1.15});
    EXPECT_EQ(m1.volume, std::vector<double>{100});

    const auto bid = data::parse_sqx_csv(file("s.csv", single), 0.0, std::string("bid"));
    EXPECT_EQ(bid.table.bars.high_bid, std::vector<double>{1.2});
    // With 'bid' the ask side stays NaN and is not filled with zeros, which could be taken for
    // real prices.
    EXPECT_TRUE(std::isnan(bid.table.bars.high_ask[0]));

    const auto tick = data::parse_sqx_csv(file("t.csv", "Timestamp,Bid,Ask\n2024-01-02 10:00:00,1.1,1.2\n"), 0.0);
    // A tick file without volume columns gets zero volumes, so all columns keep the same length.
    EXPECT_EQ(tick.table.ticks.bid_volume, std::vector<double>{0.0});
    EXPECT_EQ(tick.table.ticks.ask, std::vector<double>{1.2});
}

// ---- Gaps ---------------------------------------------------------------------------------------

TEST(SqxSessions, ExpectedGapsFollowTheSessionWindows) {
    // A hole is judged at quarter-hour steps inside it, so the ten minutes after 10:00 hold no
    // step and count as expected. The weekend hole includes hours when Friday's session is still
    // open, but it spans a whole Saturday that this calendar does not trade, and that makes it
    // expected.
    const data::SessionCalendar fx({{"mon-fri", "00:00", "23:59"}});
    EXPECT_TRUE(fx.is_expected_gap(at("2024-01-03T10:00"), at("2024-01-03T10:10")));   // no test instant
    EXPECT_FALSE(fx.is_expected_gap(at("2024-01-03T14:00"), at("2024-01-03T16:00")));  // Wednesday hole
    EXPECT_TRUE(fx.is_expected_gap(at("2024-01-05T21:00"), at("2024-01-07T22:00")));   // wraps Saturday
    // The closing minute counts only at its exact start: 23:59:00 is open and 23:59:30 is not.
    EXPECT_FALSE(fx.is_open(at("2024-01-03T23:59:30")));
    EXPECT_TRUE(fx.is_open(at("2024-01-03T23:59")));

    // A close earlier than the open means that the window runs over midnight: open from 23:00,
    // closed from after 22:00 the next day. The hour between is the daily break, so a hole from
    // 22:00 to 23:00 is expected. Day names are read without regard to case or surrounding spaces.
    const data::SessionCalendar gold({{"mon-fri", "23:00", "22:00"}, {" SUN ", "23:00", "23:59"}});
    EXPECT_TRUE(gold.is_open(at("2024-01-03T23:30")));
    EXPECT_TRUE(gold.is_open(at("2024-01-03T21:00")));
    EXPECT_FALSE(gold.is_open(at("2024-01-03T22:30")));
    EXPECT_TRUE(gold.is_expected_gap(at("2024-01-03T22:00"), at("2024-01-03T23:00")));
    // A week-long hole in 1969 is still judged by its weekdays.
    EXPECT_FALSE(data::SessionCalendar({{"mon-sun", "00:00", "23:59"}})
                     .is_expected_gap(at("1969-06-01T00:00"), at("1969-06-08T00:00")));
    // An unknown day text is refused when the calendar is built, not at the first question put to
    // it.
    EXPECT_THROW(data::SessionCalendar({{"weekdays", "00:00", "23:59"}}), common::BadInputError);
}

TEST_F(SqxTest, GapsAreReportedAcrossYearsWithTheirExpectation) {
    // Friday 2021-12-31 20:58..21:00, then Monday 2022-01-03; a 10-minute hole and a 2-hour hole
    // on Wednesday 2022-01-05.
    const std::string text = std::string(kM1Header) +
                             "2021.12.31,20:58,1,2,0.5,1.5,1\n2021.12.31,21:00,1,2,0.5,1.5,1\n"
                             "2022.01.03,00:00,1,2,0.5,1.5,1\n2022.01.03,00:10,1,2,0.5,1.5,1\n"
                             "2022.01.05,14:00,1,2,0.5,1.5,1\n2022.01.05,16:00,1,2,0.5,1.5,1\n";
    auto o = options("bid");
    // Room for only two of the six rows, so the gaps must come out right even when rows pass
    // through the spill and the two sides of a gap lie in different years.
    o.memory_budget_rows = 2;
    const auto r = data::import_sqx_csv(file("g.csv", text), "TEST", 0.0, o).report;
    EXPECT_EQ(r.gap_threshold_minutes, 5.0);
    // Six rows make five steps. The first, from 20:58 to 21:00, is below the threshold of 5
    // minutes, which leaves four gaps.
    ASSERT_EQ(r.gaps.size(), 4U);
    EXPECT_EQ(r.gaps[0].start, at("2021-12-31T21:00"));
    EXPECT_EQ(r.gaps[0].end, at("2022-01-03T00:00"));
    EXPECT_TRUE(r.gaps[0].expected);  // wraps Saturday 1 January
    EXPECT_EQ(r.gaps[1].duration_minutes, 10.0);
    EXPECT_TRUE(r.gaps[1].expected);   // no 15-minute step inside it
    EXPECT_FALSE(r.gaps[2].expected);  // Monday to Wednesday in session
    EXPECT_EQ(r.gaps[3].duration_minutes, 120.0);
    EXPECT_FALSE(r.gaps[3].expected);
    ASSERT_EQ(r.unexpected_gaps().size(), 2U);
    EXPECT_EQ(r.write_stats->years.size(), 2U);
    EXPECT_EQ(r.write_stats->years[0].year, 2021);

    auto tick = options();
    tick.gap_threshold_minutes = 0.0;  // zero means the default
    const auto t = data::import_sqx_csv(file("t.csv",
                                             "Timestamp,Bid,Ask\n2024-01-03 10:00:00.0,1,2\n"
                                             "2024-01-03 10:02:00.0,1,2\n2024-01-03 10:04:01.9,1,2\n"),
                                        "TEST", 0.0, tick)
                       .report;
    // The default for ticks is 2 minutes, against 5 for M1 bars.
    EXPECT_EQ(t.gap_threshold_minutes, 2.0);
    ASSERT_EQ(t.gaps.size(), 1U);  // 120 s is not above 2 min, 121 whole seconds is
    // The step from 10:02:00 to 10:04:01.9 lasts 121.9 seconds; the fraction is dropped before the
    // duration is turned into minutes.
    EXPECT_NEAR(t.gaps[0].duration_minutes, 121.0 / 60.0, 1e-12);
}

// ---- Memory and progress ------------------------------------------------------------------------

TEST(SqxYearBuffers, HoldAtMostTheBudgetAndGiveRowsBackInArrivalOrder) {
    corvane::testing::TempDir tmp;
    fs::path spill;
    {
        // The inner block ends the life of the buffers while the temporary folder still exists, so
        // the checks after it can see what the destructor leaves behind.
        sqx::YearBuffers<corvane::data::TickColumns> buffers(10, tmp.path());
        std::vector<common::UtcMicros> pushed2023;
        // A fixed seed gives the same years and times on each run. Times within a year are random,
        // so arrival order and time order differ, and the checks below can tell one from the
        // other.
        std::mt19937 rng(3);
        for (int i = 0; i < 1000; ++i) {
            const int year = 2022 + static_cast<int>(rng() % 3);
            const auto ts = at(std::to_string(year) + "-06-01") + static_cast<common::UtcMicros>(rng() % 1000);
            // The first value becomes the bid, so the bid is the number of the push. Within one
            // year it must keep rising if rows come back in the order they were pushed.
            const double v[4] = {double(i), double(i) + 1, 0, 0};
            buffers.push(ts, v);
            if (year == 2023) pushed2023.push_back(ts);
            EXPECT_LE(buffers.rows_in_memory(), 10U);
        }
        EXPECT_LE(buffers.peak_rows_in_memory(), 10U);
        // Of 1000 rows at most 10 may stay in memory, so nearly all must have gone to disk.
        EXPECT_GT(buffers.rows_spilled(), 900);
        spill = buffers.spill_dir();
        EXPECT_TRUE(fs::is_directory(spill));
        // A running import's spill is never taken for one a killed import left.
        EXPECT_EQ(corvane::data::sweep_interrupted_sqx_imports(tmp.path()), 0U);
        EXPECT_TRUE(fs::is_directory(spill));
        EXPECT_EQ(buffers.years(), (std::vector<int>{2022, 2023, 2024}));
        // Joins the spilled rows of that year with those still in memory, and removes the year
        // from the buffers, as the last check in this block shows.
        const auto rows = buffers.take(2023);
        EXPECT_EQ(rows.timestamp_utc, pushed2023);
        for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows.bid[i - 1], rows.bid[i]);
        EXPECT_EQ(buffers.years(), (std::vector<int>{2022, 2024}));
    }
    EXPECT_FALSE(fs::exists(spill));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the owner lock goes with the spill";
}

TEST_F(SqxTest, SpillingChangesNothingInTheResultAndProgressRisesToOne) {
    std::string text = kM1Header;
    // Each stretch covers 120 minutes from 23:00 on 31 December, an hour in each of two years, so
    // the import touches 2019 to 2024. The price base depends on the year, which keeps the
    // stretches apart.
    for (int y = 2019; y <= 2023; ++y) text += m1_rows(at(std::to_string(y) + "-12-31T23:00"), 120, 1.0 + y * 0.01);
    text += m1_rows(at("2020-06-01T10:00"), 30, 2.0);  // an earlier stretch after the others
    const auto path = file("years.csv", text);

    auto big = options("bid");
    const auto a = data::import_sqx_csv(path, "TEST", 0.0, big).report;
    const auto stored_big = stored_m1();
    // The second import must start from an empty store. Otherwise its rows would be deduplicated
    // against the first and the summaries would differ.
    fs::remove_all(root());

    auto tiny = options("bid");
    // Seven rows of room against 630 rows of input, so this run must spill, while the first uses
    // the default budget.
    tiny.memory_budget_rows = 7;
    std::vector<double> seen;
    tiny.progress = [&seen](double f) { seen.push_back(f); };
    const auto b = data::import_sqx_csv(path, "TEST", 0.0, tiny).report;
    const auto stored_tiny = stored_m1();

    // The same path is read both times, so even the source line of the two summaries agrees. The
    // stored columns are compared as well, because the summary holds only counts and limits.
    EXPECT_EQ(summary_lines(a), summary_lines(b));
    EXPECT_EQ(stored_big.timestamp_utc, stored_tiny.timestamp_utc);
    EXPECT_EQ(stored_big.close_bid, stored_tiny.close_bid);
    EXPECT_EQ(stored_tiny.size(), 630U);
    // The 30 rows of June 2020 all lie before rows already read, yet the count is 1: a row is out
    // of order when it is earlier than the row just before it, and only the first of them is.
    EXPECT_EQ(b.rows_out_of_order, 1);
    // The symbol's own folder is all that may be left in the root; a spill folder would show here.
    for (const auto& entry : fs::directory_iterator(root())) EXPECT_EQ(entry.path().filename(), "TEST");

    ASSERT_GE(seen.size(), 2U);
    EXPECT_EQ(seen.front(), 0.0);
    EXPECT_EQ(seen.back(), 1.0);
    // Strictly rising, so the same progress value is never reported twice, and the final 1.0 comes
    // exactly once.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
}

// ---- Summary ------------------------------------------------------------------------------------

TEST_F(SqxTest, SummaryLinesOfAFinishedImport) {
    const auto path = file("s.csv", std::string("Date;Time;Open;High;Low;Close\n") +
                                        "2024.01.03;10:00;1;2;0.5;1.5\n2024.01.03;10:00;1;2;0.5;1.5\n"
                                        "2024.01.03;12:00;1;2;0.5;1.5\n");
    auto o = options("mid");
    o.gap_threshold_minutes = 7.5;
    const auto r = data::import_sqx_csv(path, "TEST", -5.5, o).report;
    // The offset of -5.5 moves 10:00 to 15:30 and 12:00 to 17:30. The repeated row is the one
    // duplicate, and the two hours between the remaining rows are the one gap above 7.5 minutes,
    // unexpected because TEST trades on a Wednesday.
    const std::vector<std::string> expected = {
        "Fuente: " + path.string(),
        "Símbolo: TEST  Granularidad: m1",
        "Separador: ';'  Formato fecha: %Y.%m.%d %H:%M  tz offset: UTC-5.5h  price_side: mid",
        "Filas leídas: 3  no parseables: 0  duplicadas: 1  fuera de orden: 0",
        "Rango: 2024-01-03 15:30:00+00:00 .. 2024-01-03 17:30:00+00:00",
        "Gaps > 7.5 min: 1 (1 inesperados)",
        "Filas escritas nuevas: 2  deduplicadas contra almacenamiento: 0",
        "AVISO: price_side='mid': se replicó la serie en bid y ask (spread sintético cero).",
    };
    EXPECT_EQ(data::summary_lines(r), expected);
    std::ostringstream out;
    data::print_summary(r, out);
    // 8 is the length of "Fuente: " and 1 the line end, so only the first printed line is
    // compared.
    EXPECT_EQ(out.str().substr(0, 8 + path.string().size() + 1), "Fuente: " + path.string() + "\n");

    data::ImportReport bare;
    bare.gap_threshold_minutes = 2.0;
    bare.granularity = Granularity::tick;
    // A report without write statistics and without warnings loses those two lines, so six remain
    // of the eight above. Missing times print as None and a missing side as a dash.
    const auto lines = data::summary_lines(bare);
    ASSERT_EQ(lines.size(), 6U);
    EXPECT_EQ(lines[2], "Separador: ','  Formato fecha:   tz offset: UTC+0h  price_side: -");
    EXPECT_EQ(lines[4], "Rango: None .. None");
    EXPECT_EQ(lines[5], "Gaps > 2 min: 0 (0 inesperados)");
}

// ---- Fuzz ---------------------------------------------------------------------------------------

// Random and mutated files through detection, parsing and, for some, the whole import: every
// outcome is a result or a Spanish error, never a crash, a hang or another exception; a failed
// import leaves the store as it was.
TEST_F(SqxTest, FuzzedFilesEndInAResultOrASpanishError) {
    // Two seeds run past the 200-row sample, so edits after it reach the parse of whole files
    // rather than only the detection.
    std::string ticks = "Timestamp;Bid;Ask;BidVolume;AskVolume\n";
    // The minute rises every ten rows and the second counts 0 to 9, so the 230 rows run from
    // 10:10:00 to 10:32:09 without repeats.
    for (int i = 0; i < 230; ++i) {
        ticks += "2024-01-02 10:" + std::to_string(10 + i / 10) + ":0" + std::to_string(i % 10) + ".25;1.1;1.2;1;2\n";
    }
    const std::vector<std::string> seeds = {
        std::string(kM1Header) + m1_rows(at("2023-12-31T23:55"), 230, 1.1),
        ticks,
        "\"DateTime\"\t\"BidOpen\"\t\"BidHigh\"\t\"BidLow\"\t\"BidClose\"\t\"AskOpen\"\t\"AskHigh\"\t"
        "\"AskLow\"\t\"AskClose\"\r\n01/02/2024 10:00\t1\t2\t0.5\t1.5\t1\t2\t0.5\t1.5\r\n"
        "13/02/2024 10:00\t1\t2\t0.5\t1.5\t1\t2\t0.5\t1.5\r\n",
    };
    // A refusal must begin with one of these texts. A new error message with another opening has
    // to be added here, or this test fails when a file triggers it.
    const std::vector<std::string> spanish_openings = {
        "Línea ",           "No se ",     "No hay ",          "El archivo está vacío",
        "El CSV solo trae", "price_side", "Falta la columna", "tz_offset_hours"};
    // Digits, separators, quotes and line ends keep many edits close to valid CSV. The high bytes
    // are parts of a byte order mark and of an accented letter, plus 0xFF, which is never valid
    // UTF-8; put in singly, they give broken characters that an error message may have to quote.
    const std::string alphabet = "0123456789.,;:|\t \"-/T\r\n\xEF\xBB\xBF\xC3\xA9\xFFxe+";
    // The fixed seed makes a failing run repeatable with the same number of iterations.
    std::mt19937 rng(20240102);
    // Draws a number from 0 to n - 1. n must not be zero, since the remainder would then be
    // undefined.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    int parsed_files = 0;
    int refused_files = 0;
    // A longer run on demand: CORVANE_SQX_FUZZ_ITERATIONS=100000.
    const char* env = std::getenv("CORVANE_SQX_FUZZ_ITERATIONS");
    const int iterations = env != nullptr ? std::atoi(env) : 600;
    for (int iteration = 0; iteration < iterations; ++iteration) {
        std::string text = seeds[pick(seeds.size())];
        const int edits = 1 + static_cast<int>(pick(6));
        // Half the files are edited only after their first 201 lines.
        std::size_t from = 0;
        if (pick(2) == 0) {
            // Steps from one line end to the next, 201 times: the header and the 200 sampled rows.
            // The third seed has only three lines, so the search runs out and the edits may then
            // fall anywhere.
            for (int l = 0; l < 201 && from != std::string::npos; ++l) from = text.find('\n', from + 1);
            if (from == std::string::npos) from = 0;
        }
        // The size is tested again before each edit because erasing or cutting may have left
        // nothing after from, and pick would then be called with zero.
        for (int e = 0; e < edits && text.size() > from; ++e) {
            const std::size_t pos = from + pick(text.size() - from);
            // The six edits replace a byte, insert one, erase up to four, cut the file off, insert
            // a line of random bytes, or repeat a stretch of up to 59 bytes.
            switch (pick(6)) {
                case 0:
                    text[pos] = alphabet[pick(alphabet.size())];
                    break;
                case 1:
                    text.insert(pos, 1, alphabet[pick(alphabet.size())]);
                    break;
                case 2:
                    text.erase(pos, 1 + pick(4));
                    break;
                case 3:
                    text.resize(pos);
                    break;
                case 4: {
                    std::string line;
                    for (std::size_t k = pick(40); k > 0; --k) line.push_back(alphabet[pick(alphabet.size())]);
                    text.insert(pos, line + "\n");
                    break;
                }
                default:
                    text.insert(pos, text.substr(pos, pick(60)));
                    break;
            }
        }
        const auto path = file("fuzz.csv", text);
        // pick(49) gives 0 to 48, so the offset runs from -12 to 12 hours in steps of half an hour
        // and always lies in the accepted range.
        const double offset = static_cast<double>(static_cast<int>(pick(49)) - 24) / 2.0;
        // One file in eight comes without a side; the others take bid or mid with equal chance.
        const std::optional<std::string> side =
            pick(8) == 0 ? std::nullopt : std::optional<std::string>(pick(2) ? "bid" : "mid");
        auto check_message = [&](const std::string& message) {
            // Messages can quote text from the file, and the file may hold broken bytes, so the
            // message itself has to be valid UTF-8 whatever was quoted.
            EXPECT_TRUE(valid_utf8(message)) << message;
            bool known = false;
            for (const auto& o : spanish_openings) known = known || message.rfind(o, 0) == 0;
            EXPECT_TRUE(known) << message;
        };
        try {
            // Only SqxFormatError is caught. Any other exception leaves the loop and fails the
            // test.
            const auto parsed = data::parse_sqx_csv(path, offset, side);
            EXPECT_GE(parsed.rows_unparsable, 0);
            ++parsed_files;
        } catch (const SqxFormatError& e) {
            check_message(e.what());
            ++refused_files;
        }
        // A full import runs on every tenth file. The store is not emptied in between, so later
        // imports merge with what earlier ones stored, and a failed one is compared with that
        // state. The budget of 1 to 8 rows forces spilling on all but the smallest files.
        if (iteration % 10 == 0) {
            const auto before = snapshot(root());
            auto o = options(side);
            o.memory_budget_rows = 1 + pick(8);
            try {
                const auto r = data::import_sqx_csv(path, "TEST", offset, o).report;
                for (const auto& line : data::summary_lines(r)) EXPECT_TRUE(valid_utf8(line));
            } catch (const SqxFormatError& e) {
                check_message(e.what());
                EXPECT_EQ(snapshot(root()), before);
            }
        }
    }
    // The mutations must reach both roads, or the run proves little.
    EXPECT_GT(parsed_files, iterations / 10);
    // With the default 600 iterations, more than 60 files must be parsed and more than 60 refused.
    EXPECT_GT(refused_files, iterations / 10);
}

}  // namespace
