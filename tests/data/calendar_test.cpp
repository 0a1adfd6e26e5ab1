/*
 * Exercises the economic news calendar: parsing a CSV, merging its events into calendar.json, and
 * reading ranges back. Tests of the parser work on text in memory, while the others write a CSV
 * into a temporary folder, import it into a news root beside it and look at the stored file or at
 * query results. Expected values are often the exact stored text or the full error message, so a
 * change in key order, spacing or wording shows up as a failure.
 */
#include "corvane_backtester/data/calendar.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/time.hpp"
#include "process.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
namespace fs = std::filesystem;

namespace {

common::UtcMicros at(const std::string& text) {
    // Asks for an explicit offset, so pass texts that end in Z or something like +02:00. A CSV row
    // may leave the offset out, but expected instants in these tests may not.
    return common::parse_iso_instant(text, common::OffsetRule::require).value();
}

void write_text(const fs::path& file, const std::string& text) {
    // An ofstream doesn't create missing folders, so they are made first. Binary mode keeps bytes
    // and line ends as given, and the temporary stream is closed at the end of its statement, so
    // the file is complete on return.
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

std::string dict_text(const data::NewsEvent& e) { return common::dump_compact(e.to_dict()); }

std::string error_of(const std::function<void()>& fn) {
    // The prefix records which type was thrown, so one string comparison covers type and message:
    // "import: " for bad CSV input, "file: " for a damaged calendar, "other: " for the rest.
    try {
        fn();
    } catch (const data::NewsImportError& e) {
        return std::string("import: ") + e.what();
    } catch (const data::NewsFileError& e) {
        return std::string("file: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "nothing thrown";
}

class CalendarTest : public ::testing::Test {
protected:
    // Only a path; nothing here creates the folder. Input files go to "in" beside it, so tests can
    // check that a failed import made no news root, or count exactly what an import left in it.
    fs::path news_root() const { return dir_.path() / "news" / "data"; }
    fs::path calendar() const { return news_root() / "calendar.json"; }
    // Writes the CSV and imports it into the test's news root.
    std::size_t import(const std::string& csv, const std::string& name = "calendar.csv") {
        const fs::path file = dir_.path() / "in" / name;
        write_text(file, csv);
        return data::import_news_csv(file, news_root());
    }
    corvane::testing::TempDir dir_;
};

// ---- Parsing ----------------------------------------------------------------------------------

TEST(NewsCsv, EachRowBecomesOneEventAsTheTraderMeantIt) {
    struct Case {
        std::string row;
        std::string expected;  // the stored map form
    };
    // Currency and impact are trimmed and brought to one case, and the title is trimmed. A time
    // without an offset is taken as UTC and a date alone as midnight, but a written offset is
    // kept: 15:30+02:00 isn't turned into 13:30. Fractions are stored with six digits, so .250
    // becomes .250000. Commas, doubled quotes and line breaks inside a quoted title survive.
    const std::vector<Case> cases = {
        {"2024-01-05T13:30:00,usd , HIGH ,Nonfarm Payrolls,site",
         R"({"timestamp_utc": "2024-01-05T13:30:00+00:00", "currency": "USD", "impact": "high", "title": "Nonfarm Payrolls"})"},
        {"2024-01-05T15:30:00+02:00,ZAR,Medium,  Tipos  ,x",
         R"({"timestamp_utc": "2024-01-05T15:30:00+02:00", "currency": "ZAR", "impact": "medium", "title": "Tipos"})"},
        {"2024-01-05T13:30:00Z,EUR,low,PMI,",
         R"({"timestamp_utc": "2024-01-05T13:30:00+00:00", "currency": "EUR", "impact": "low", "title": "PMI"})"},
        {"2024-01-05 08:00:00.250-05:00,CAD,low,Empleo,",
         R"({"timestamp_utc": "2024-01-05T08:00:00.250000-05:00", "currency": "CAD", "impact": "low", "title": "Empleo"})"},
        {"2024-01-06,JPY,low,\"Índice, \"\"core\"\"\",",
         R"({"timestamp_utc": "2024-01-06T00:00:00+00:00", "currency": "JPY", "impact": "low", "title": "Índice, \"core\""})"},
        {"2024-01-05T10:00:00+05:30,INR,high",  // cells missing at the end count as empty text
         R"({"timestamp_utc": "2024-01-05T10:00:00+05:30", "currency": "INR", "impact": "high", "title": ""})"},
        {"2024-01-05T10:00:00,GBP,low,\"línea uno\nlínea dos\",",
         R"({"timestamp_utc": "2024-01-05T10:00:00+00:00", "currency": "GBP", "impact": "low", "title": "línea uno\nlínea dos"})"},
    };
    for (const auto& c : cases) {
        const auto events = data::parse_news_csv("timestamp_utc,currency,impact,title,source\n" + c.row + "\n");
        ASSERT_EQ(events.size(), 1u) << c.row;
        EXPECT_EQ(dict_text(events[0]), c.expected) << c.row;
    }

    // Byte-order mark, columns in any order, CRLF and blank lines.
    const auto events = data::parse_news_csv(
        "\xEF\xBB\xBFsource,title,impact,currency,timestamp_utc\r\n"
        "a,CPI,high,usd,2024-02-01T13:30:00\r\n\r\n"
        "b,GDP,low,eur,2024-02-02T09:00:00+01:00\r\n");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].title, "CPI");
    EXPECT_EQ(events[0].currency, "USD");
    // 09:00 at +01:00 is the instant 08:00 UTC. The event keeps both the instant, for sorting and
    // comparing, and the offset, for writing the time back as the source had it.
    EXPECT_EQ(events[1].timestamp_utc, at("2024-02-02T08:00:00+00:00"));
    EXPECT_EQ(events[1].utc_offset_micros, common::kMicrosPerHour);
}

TEST(NewsCsv, TheFirstBadRowEndsTheImportNamingRowAndValue) {
    const std::string header = "timestamp_utc,currency,impact,title\n";
    // The header counts as row 1, so a bad line straight after the header is "fila 2", and after
    // header and one good line "fila 3".
    const std::string good = "2024-01-05T13:30:00,USD,high,NFP\n";
    struct Case {
        std::string csv;
        std::string message;
    };
    // Missing columns are listed in alphabetical order, and header names must match in case. A bad
    // value is quoted as written, spaces included, though the check itself ignores them. The
    // literal with the invalid byte is split because a hex escape takes in as many hex digits as
    // follow, so the F of "FP" would otherwise become part of it.
    const std::vector<Case> cases = {
        {"timestamp_utc,impact,source\n" + good, "faltan columnas requeridas en el CSV: ['currency', 'title']"},
        {"", "faltan columnas requeridas en el CSV: ['currency', 'impact', 'timestamp_utc', 'title']"},
        {"Timestamp_UTC,currency,impact,title\n", "faltan columnas requeridas en el CSV: ['timestamp_utc']"},
        {header + good + "2024-01-05T14:00:00,EUR,Alta,PMI\n",
         "fila 3: impact inválido 'Alta' (esperado uno de ['high', 'low', 'medium'])"},
        {header + "2024-01-05T14:00:00,EUR, alta ,PMI\n",
         "fila 2: impact inválido ' alta ' (esperado uno de ['high', 'low', 'medium'])"},
        {header + "2024-01-05T14:00:00,EUR\n",
         "fila 2: impact inválido '' (esperado uno de ['high', 'low', 'medium'])"},
        {header + good + good + "ayer,EUR,low,PMI\n",
         "fila 4: timestamp_utc inválido: 'ayer' no es una fecha y hora ISO 8601"},
        {header + "2024-02-30T10:00:00,EUR,low,PMI\n",
         "fila 2: timestamp_utc inválido: '2024-02-30T10:00:00' no es una fecha y hora ISO 8601"},
        {header + ",EUR,low,PMI\n", "fila 2: timestamp_utc inválido: '' no es una fecha y hora ISO 8601"},
        {header + "2024-01-05T13:30:00,USD,high,N\xFF"
                  "FP\n",
         "el CSV no está codificado en UTF-8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { data::parse_news_csv(c.csv); }), "import: " + c.message) << c.csv;
    }
}

// ---- Import -----------------------------------------------------------------------------------

TEST_F(CalendarTest, ImportKeepsTheFirstOfEachEventAndWritesOneCompactSortedLine) {
    // Two rows are the same event when instant, currency and title agree; the impact doesn't
    // count. 15:30+02:00 is 13:30 UTC, so that row repeats NFP too, and six rows give four events,
    // with the first spelling kept.
    const std::size_t added = import(
        "timestamp_utc,currency,impact,title\n"
        "2024-01-05T13:30:00,USD,high,NFP\n"
        "2024-01-04T09:00:00+01:00,EUR,medium,Índice PMI – zona euro\n"
        "2024-01-05T13:30:00,CAD,high,Empleo\n"
        "2024-01-05T13:30:00,USD,low,NFP\n"           // same identity, other impact
        "2024-01-05T15:30:00+02:00,USD,medium,NFP\n"  // the same instant written otherwise
        "2024-01-05T13:30:00,USD,high,NFP revisado\n");
    EXPECT_EQ(added, 4u);
    // Sorted by instant; equal instants keep their order in the file.
    EXPECT_EQ(
        common::read_file(calendar()),
        R"([{"timestamp_utc": "2024-01-04T09:00:00+01:00", "currency": "EUR", "impact": "medium", )"
        R"("title": "Índice PMI – zona euro"}, )"
        R"({"timestamp_utc": "2024-01-05T13:30:00+00:00", "currency": "USD", "impact": "high", "title": "NFP"}, )"
        R"({"timestamp_utc": "2024-01-05T13:30:00+00:00", "currency": "CAD", "impact": "high", "title": "Empleo"}, )"
        R"({"timestamp_utc": "2024-01-05T13:30:00+00:00", "currency": "USD", "impact": "high", "title": "NFP revisado"}])");

    const std::string before = common::read_file(calendar());
    // With nothing new to add, the result is 0 and the stored bytes stay as they were.
    EXPECT_EQ(import("timestamp_utc,currency,impact,title\n2024-01-05T13:30:00,USD,high,NFP\n"), 0u);
    EXPECT_EQ(common::read_file(calendar()), before);

    // A later file merges in: new events only, the whole file sorted again.
    EXPECT_EQ(import("title,currency,impact,timestamp_utc\n"
                     "Tipos BCE,EUR,high,2024-01-03T12:45:00\n"
                     "NFP,USD,high,2024-01-05T13:30:00\n"),
              1u);
    const auto stored = data::load_news_events(news_root());
    // Four events from the first import plus one: the repeated NFP row isn't counted. The new
    // event is the earliest, so it must move to the front although it was imported last.
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[0].title, "Tipos BCE");
    EXPECT_EQ(stored[1].currency, "EUR");
}

TEST_F(CalendarTest, ABadCsvWritesNothing) {
    // The good row stands before the bad one, so an import that stored rows while still parsing
    // would leave NFP behind. The test tries this without a calendar and then with an existing
    // one.
    const std::string bad = "timestamp_utc,currency,impact,title\n2024-01-05T13:30:00,USD,high,NFP\nx,EUR,low,PMI\n";
    EXPECT_EQ(error_of([&] { import(bad); }).rfind("import: fila 3: timestamp_utc inválido", 0), 0u);
    EXPECT_FALSE(fs::exists(news_root()));

    import("timestamp_utc,currency,impact,title\n2024-01-01T00:00:00,USD,low,Año nuevo\n");
    const std::string before = common::read_file(calendar());
    EXPECT_EQ(error_of([&] { import(bad); }).rfind("import: fila 3:", 0), 0u);
    EXPECT_EQ(common::read_file(calendar()), before);
    // Exactly one entry, the calendar itself: neither the good import nor the failed one leaves a
    // helper file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(news_root()), fs::directory_iterator()), 1);
}

TEST_F(CalendarTest, ADamagedCalendarFailsQueriesAndImportsAndIsLeftAlone) {
    // Broken JSON, an object in place of the list, a time without an offset and an event without a
    // title. The stored form is stricter than the CSV, where a missing offset means UTC and a
    // missing title cell is empty text.
    const std::vector<std::string> damaged = {
        "[{\"timestamp_utc\": \"2024-01-05",
        "{\"events\": []}",
        R"([{"timestamp_utc": "2024-01-05T13:30:00", "currency": "USD", "impact": "high", "title": "NFP"}])",
        R"([{"timestamp_utc": "2024-01-05T13:30:00+00:00", "currency": "USD", "impact": "high"}])",
    };
    for (const auto& text : damaged) {
        write_text(calendar(), text);
        const std::string query = error_of([&] { data::read_news_range(news_root(), 0, at("2030-01-01T00:00:00Z")); });
        EXPECT_EQ(query.rfind("file: el calendario económico guardado está dañado (" + calendar().string() + ")", 0),
                  0u)
            << text << "\n"
            << query;
        const std::string imported =
            error_of([&] { import("timestamp_utc,currency,impact,title\n2024-01-05T13:30:00,USD,high,NFP\n"); });
        EXPECT_EQ(imported.rfind("file: ", 0), 0u) << imported;
        // The damaged text must still be there after the import attempt; overwriting it would
        // destroy events that might be recovered by hand.
        EXPECT_EQ(common::read_file(calendar()), text);
    }
}

TEST_F(CalendarTest, ImportsAtTheSameTimeLoseNoEvents) {
    constexpr int kFiles = 8;
    constexpr int kRows = 60;
    std::vector<fs::path> files;
    for (int f = 0; f < kFiles; ++f) {
        std::string csv = "timestamp_utc,currency,impact,title\n";
        for (int r = 0; r < kRows; ++r) {
            const int hour = r % 24;
            // The hours repeat, since r = 0, 24 and 48 all give 00:00, so the title with file and
            // row number is what keeps the events distinct.
            csv += "2024-03-01T" + std::string(hour < 10 ? "0" : "") + std::to_string(hour) + ":00:00,USD,low,evento " +
                   std::to_string(f) + "-" + std::to_string(r) + "\n";
        }
        files.push_back(dir_.path() / "in" / ("f" + std::to_string(f) + ".csv"));
        write_text(files.back(), csv);
    }
    std::vector<std::size_t> added(kFiles);
    std::vector<std::thread> threads;
    for (int f = 0; f < kFiles; ++f) {
        // Importing means reading the calendar, merging and writing it back. If two imports could
        // overlap between the read and the write, the later write would drop the other's events
        // and the total would fall below 8 * 60 = 480. Each thread fills its own slot of added, so
        // the vector needs no lock.
        threads.emplace_back([&, f] { added[f] = data::import_news_csv(files[f], news_root()); });
    }
    for (auto& t : threads) t.join();
    for (auto n : added) EXPECT_EQ(n, static_cast<std::size_t>(kRows));
    EXPECT_EQ(data::load_news_events(news_root()).size(), static_cast<std::size_t>(kFiles * kRows));
}

// ---- Query and the stored form ------------------------------------------------------------------

TEST_F(CalendarTest, QueriesKeepTheInclusiveRangeAndTheGivenCurrencies) {
    import(
        "timestamp_utc,currency,impact,title\n"
        "2024-01-05T08:00:00,EUR,low,A\n"
        "2024-01-05T12:00:00+02:00,EUR,high,B\n"  // 10:00 UTC
        "2024-01-05T13:30:00,USD,high,C\n"
        "2024-01-05T14:00:00,GBP,medium,D\n"
        "2024-01-06T00:00:00,USD,low,E\n");
    // Joins the one-letter titles, so a single string checks both which events came back and their
    // order.
    auto titles = [](const std::vector<data::NewsEvent>& events) {
        std::string out;
        for (const auto& e : events) out += e.title;
        return out;
    };
    struct Case {
        std::string start, end;
        std::vector<std::string> currencies;
        std::string expected;
    };
    // Both ends belong to the range: the first case keeps A at 08:00 and D at 14:00. Starting one
    // microsecond later drops A, and ending at 13:29:59 drops C. An empty currency list means no
    // filter, and a range whose end lies before its start gives nothing.
    const std::vector<Case> cases = {
        {"2024-01-05T08:00:00+00:00", "2024-01-05T14:00:00+00:00", {}, "ABCD"},
        {"2024-01-05T10:00:00+02:00", "2024-01-05T12:00:00+02:00", {}, "AB"},  // 08:00 to 10:00 UTC
        {"2024-01-05T08:00:00.000001+00:00", "2024-01-05T13:29:59+00:00", {}, "B"},
        {"2024-01-01T00:00:00+00:00", "2024-12-31T00:00:00+00:00", {"USD"}, "CE"},
        {"2024-01-01T00:00:00+00:00", "2024-12-31T00:00:00+00:00", {"EUR", "GBP"}, "ABD"},
        {"2024-01-01T00:00:00+00:00", "2024-12-31T00:00:00+00:00", {"CHF"}, ""},
        {"2024-01-06T00:00:00+00:00", "2024-01-05T00:00:00+00:00", {}, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(titles(data::read_news_range(news_root(), at(c.start), at(c.end), c.currencies)), c.expected)
            << c.start << " " << c.end;
    }
    // A root without a calendar reads as no events, in contrast to a damaged file, which is an
    // error.
    EXPECT_TRUE(data::read_news_range(dir_.path() / "nowhere", 0, at("2030-01-01T00:00:00Z")).empty());
}

TEST_F(CalendarTest, StoredEventsReadBackAsTheyWereAndTheRootFollowsTheEnvironment) {
    const std::string csv =
        "timestamp_utc,currency,impact,title\n"
        "2024-01-05T08:00:00.5+05:45,NPR,low,Fracción\n"
        "2024-01-05T13:30:00,USD,high,\"NFP \"\"final\"\"\"\n"
        "2024-01-05T10:00:00-03:30,CAD,medium,Ñandú\n";
    auto parsed = data::parse_news_csv(csv);

    const fs::path env_root = dir_.path() / "from-env";
    ::setenv("CORVANE_NEWS_ROOT", env_root.c_str(), 1);
    write_text(dir_.path() / "in" / "c.csv", csv);
    const std::size_t added = data::import_news_csv(dir_.path() / "in" / "c.csv");
    // With no root given here, and none in the import above, both calls must find the folder
    // through the variable. It is removed before the first assertion, so an early return can't
    // leave it set for later tests in the process.
    const auto queried = data::read_news_range(std::nullopt, 0, at("2030-01-01T00:00:00Z"));
    ::unsetenv("CORVANE_NEWS_ROOT");
    EXPECT_EQ(added, 3u);
    ASSERT_TRUE(fs::exists(env_root / "calendar.json"));

    // Brings the parsed rows into the order of the stored file. 10:00-03:30 is 13:30 UTC, the same
    // instant as the NFP row, so a stable sort is needed to keep NFP before Ñandú as in the CSV.
    std::stable_sort(parsed.begin(), parsed.end(),
                     [](const auto& a, const auto& b) { return a.timestamp_utc < b.timestamp_utc; });
    EXPECT_EQ(queried, parsed);
    // Goes through the stored map form and back, and must lose nothing, including offsets that
    // aren't whole hours.
    for (const auto& e : parsed) EXPECT_EQ(data::NewsEvent::from_dict(e.to_dict()), e);
    EXPECT_EQ(parsed[0].timestamp_text(), "2024-01-05T08:00:00.500000+05:45");
    // 08:00:00.5 at +05:45 is 02:15:00.5 UTC; the line above checks that the text form still shows
    // the local time.
    EXPECT_EQ(parsed[0].timestamp_utc, at("2024-01-05T02:15:00.5+00:00"));
}

}  // namespace
