/*
 * Drives MarketDataStore against real Parquet files in a temporary folder and checks what ends up
 * on disk as well as what comes back. The tests build tick or bar columns with small generators,
 * hand them to write_partition, then read them back through the same store or another one on the
 * same root. A separate in-memory DuckDB connection makes files the store did not write and looks
 * into those it did. StoreTest gives a test its own folder and store, so no state passes between
 * tests. The crash test goes further: it starts this same binary as a child process and kills it
 * during a write.
 */
#include "corvane_backtester/data/store.hpp"

#include <duckdb.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/time.hpp"
#include "instants.hpp"
#include "process.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
namespace fs = std::filesystem;
using data::BarColumns;
using data::Granularity;
using data::MarketDataStore;
using data::TickColumns;

namespace {

using corvane::testing::at;

// Turns instants into ISO text so that a failed comparison prints readable times. Order is kept,
// so comparing the result also checks sorting. A fraction shows as six digits, as in
// 00:00:00.001500, and whole seconds show none.
std::vector<std::string> times(const std::vector<common::UtcMicros>& ts) {
    std::vector<std::string> out;
    for (auto t : ts) out.push_back(common::iso_utc(t));
    return out;
}

// Creates the missing parent folders first, so a test can plant a file at a depth nothing has made
// yet. The stream is a temporary that closes at the end of its statement, so the bytes are in the
// file before the caller goes on. Binary mode keeps the byte count equal to the text length, which
// the deletion test relies on.
void write_text(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// An independent DuckDB for making fixture files and inspecting what the store wrote.
class Sql {
public:
    // A null path opens an in-memory database, so this connection leaves no file of its own. The
    // fixed time zone matters where a plain TIMESTAMP is cast to TIMESTAMPTZ: DuckDB reads it as
    // local time of the session, and another zone would shift the fixture's instants.
    Sql() {
        duckdb_open(nullptr, &db_);
        duckdb_connect(db_, &con_);
        run("SET TimeZone='UTC'");
    }
    // The connection goes before the database it belongs to.
    ~Sql() {
        duckdb_disconnect(&con_);
        duckdb_close(&db_);
    }
    // The error text belongs to the result, so it is copied into a string before the result is
    // destroyed. The assertion comes last because it returns on failure and would skip the
    // cleanup. That return leaves only this helper: the calling test is marked failed but carries
    // on.
    void run(const std::string& sql) {
        duckdb_result r;
        const bool failed = duckdb_query(con_, sql.c_str(), &r) == DuckDBError;
        const std::string error = failed ? duckdb_result_error(&r) : "";
        duckdb_destroy_result(&r);
        ASSERT_FALSE(failed) << sql << "\n" << error;
    }
    // First column of every row as text.
    std::vector<std::string> column(const std::string& sql) {
        // GoogleTest's ASSERT macros need a void function, so a failed query is recorded with
        // ADD_FAILURE and yields an empty vector. The text of a cell is allocated by DuckDB and
        // must be given back with duckdb_free, after it has been copied. SQL NULL comes out as the
        // word NULL.
        duckdb_result r;
        std::vector<std::string> out;
        if (duckdb_query(con_, sql.c_str(), &r) == DuckDBError) {
            ADD_FAILURE() << sql << "\n" << duckdb_result_error(&r);
        } else {
            for (idx_t i = 0; i < duckdb_row_count(&r); ++i) {
                char* v = duckdb_value_varchar(&r, 0, i);
                out.emplace_back(v != nullptr ? v : "NULL");
                duckdb_free(v);
            }
        }
        duckdb_destroy_result(&r);
        return out;
    }

private:
    duckdb_database db_ = nullptr;
    duckdb_connection con_ = nullptr;
};

// Makes an SQL string literal of a path. Quotes inside are not doubled, so the path must not
// contain a single quote.
std::string lit(const fs::path& p) { return "'" + p.string() + "'"; }

// Makes one tick per instant, in the order given, with prices that tell the rows apart: from a bid
// of 1.1 the bids run 1.1, 1.101, 1.102, and the ask is 0.0002 higher. The two volumes add up to 3
// per tick, which the candle test sums.
TickColumns ticks_at(const std::vector<std::string>& instants, double bid = 1.1) {
    TickColumns t;
    for (std::size_t i = 0; i < instants.size(); ++i) {
        t.push_back(at(instants[i]), bid + 0.001 * static_cast<double>(i),
                    bid + 0.0002 + 0.001 * static_cast<double>(i), 1.0, 2.0);
    }
    return t;
}

// Evenly spaced ticks, with the step in microseconds. The price climbs by 0.00001 per row and
// starts again every 1000 rows, so it stays between base and base + 0.00999 however many rows are
// asked for, and base alone tells which write a row came from.
TickColumns regular_ticks(common::UtcMicros start, std::size_t count, common::UtcMicros step, double base) {
    TickColumns t;
    t.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double p = base + static_cast<double>(i % 1000) * 1e-5;
        t.push_back(start + static_cast<common::UtcMicros>(i) * step, p, p + 0.0001, 1.0, 1.5);
    }
    return t;
}

// GoogleTest builds a new fixture object for every test, hence a new folder and store. The root is
// a subfolder that does not exist at first; several tests rely on this to show that a refused
// write or a mere listing creates nothing.
class StoreTest : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "data"; }
    // Spells out the layout, such as data/EURUSD/tick/2024.parquet, instead of asking
    // data::partition_path, so a change of layout in the store shows up as failing tests.
    fs::path year_file(const std::string& symbol, const std::string& g, int year) const {
        return root() / symbol / g / (std::to_string(year) + ".parquet");
    }
    // Must stay declared before store_: members are built in declaration order, and the
    // initializer of store_ calls root(), which reads this folder's path.
    corvane::testing::TempDir dir_;
    MarketDataStore store_{root()};
};

// ---- Writing --------------------------------------------------------------------------------------

TEST_F(StoreTest, WrittenFileIsZstdParquetWithUtcMicrosAndNullsSurvive) {
    // The second tick lies only 250 microseconds after the first. Stored in milliseconds, the two
    // would share a timestamp and the merge would drop one of them.
    TickColumns ticks = ticks_at({"2024-03-01T10:00:00", "2024-03-01T10:00:00.000250", "2024-03-01T10:00:01"});
    ticks.ask[1] = data::kNull;
    const data::WriteStats stats = store_.write_partition("EURUSD", ticks);
    EXPECT_EQ(stats.rows_input, 3);
    ASSERT_EQ(stats.years.size(), 1u);
    EXPECT_EQ(stats.years[0].year, 2024);
    EXPECT_EQ(stats.rows_added(), 3);

    const fs::path file = year_file("EURUSD", "tick", 2024);
    ASSERT_TRUE(fs::exists(file));
    // The temporary file sits beside the year file under a name of its own and must be gone once
    // the write has succeeded.
    EXPECT_FALSE(fs::exists(file.parent_path() / "2024.tmp.parquet"));

    Sql sql;
    // The expected text is DuckDB's own rendering of the Parquet type, so it depends on the
    // library as well as on the store. It pins both the UTC flag and the microsecond unit.
    EXPECT_EQ(sql.column("SELECT logical_type FROM parquet_schema(" + lit(file) + ") WHERE name = 'timestamp_utc'"),
              (std::vector<std::string>{"TimestampType(isAdjustedToUTC=1, unit=TimeUnit(MILLIS=<null>, "
                                        "MICROS=MicroSeconds(), NANOS=<null>))"}));
    // The row named duckdb_schema is the root of the schema tree, not a column, so it is filtered
    // out. The comparison covers the column order too.
    EXPECT_EQ(sql.column("SELECT name FROM parquet_schema(" + lit(file) + ") WHERE name <> 'duckdb_schema'"),
              (std::vector<std::string>{"timestamp_utc", "bid", "ask", "bid_volume", "ask_volume"}));
    for (const auto& codec : sql.column("SELECT DISTINCT compression FROM parquet_metadata(" + lit(file) + ")")) {
        EXPECT_EQ(codec, "ZSTD");
    }

    const TickColumns back = store_.read_ticks("EURUSD", at("2024-01-01T00:00:00"), at("2024-12-31T23:59:59"));
    EXPECT_EQ(back.timestamp_utc, ticks.timestamp_utc);
    EXPECT_EQ(back.bid, ticks.bid);
    // The missing ask is checked by itself because NaN never equals NaN; comparing the whole ask
    // vectors would fail even after a perfect round trip.
    EXPECT_TRUE(std::isnan(back.ask[1]));
    EXPECT_DOUBLE_EQ(back.ask[2], ticks.ask[2]);
}

TEST_F(StoreTest, MergeKeepsTheLastRowPerTimestampAcrossWrites) {
    const TickColumns first = ticks_at({"2024-05-01T10:00:00", "2024-05-01T10:00:01", "2024-05-01T10:00:02"}, 1.0);
    store_.write_partition("EURUSD", first);

    // The stored bids are 1.0, 1.001 and 1.002. This batch is out of time order, repeats one
    // instant within itself and hits one that is already stored, so both kinds of duplicate go
    // through a single merge.
    TickColumns second;
    second.push_back(at("2024-05-01T10:00:03"), 3.0, 3.1, 1, 1);
    second.push_back(at("2024-05-01T10:00:01"), 2.0, 2.1, 1, 1);  // replaces a stored row
    second.push_back(at("2024-05-01T10:00:03"), 4.0, 4.1, 1, 1);  // the later of two wins
    const data::WriteStats stats = store_.write_partition("EURUSD", second);
    ASSERT_EQ(stats.years.size(), 1u);
    // Three stored and three incoming rows give four distinct instants: 4 - 3 = 1 row added, and 3
    // + 3 - 4 = 2 rows dropped as duplicates. A replaced row counts as a duplicate, not as an
    // addition.
    EXPECT_EQ(stats.years[0].rows_before, 3);
    EXPECT_EQ(stats.years[0].rows_incoming, 3);
    EXPECT_EQ(stats.years[0].rows_after, 4);
    EXPECT_EQ(stats.rows_added(), 1);
    EXPECT_EQ(stats.rows_deduplicated(), 2);

    const TickColumns back = store_.read_ticks("EURUSD", at("2024-01-01T00:00:00"), at("2025-01-01T00:00:00"));
    EXPECT_EQ(times(back.timestamp_utc),
              (std::vector<std::string>{"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:01+00:00",
                                        "2024-05-01T10:00:02+00:00", "2024-05-01T10:00:03+00:00"}));
    EXPECT_EQ(back.bid, (std::vector<double>{1.0, 2.0, 1.002, 4.0}));

    // Writing the first batch again restores its prices without changing the row count: 4 before,
    // 3 incoming, 4 after. The row at 10:00:03 is not in this batch and keeps 4.0.
    const data::WriteStats again = store_.write_partition("EURUSD", first);
    EXPECT_EQ(again.rows_added(), 0);
    EXPECT_EQ(again.rows_deduplicated(), 3);
    EXPECT_EQ(store_.read_ticks("EURUSD", at("2024-01-01T00:00:00"), at("2025-01-01T00:00:00")).bid,
              (std::vector<double>{1.0, 1.001, 1.002, 4.0}));
}

TEST_F(StoreTest, RowsSplitIntoUtcYearsInInputOrder) {
    // The third row returns to 2024 after a 2023 row and must join the group already begun. The
    // last one lies before the epoch, where the microsecond count is negative; rounding towards
    // zero instead of down would put it in 1970.
    const TickColumns ticks =
        ticks_at({"2024-01-01T00:00:00", "2023-12-31T23:59:00", "2024-01-01T00:00:01", "1969-12-31T23:59:59"});
    const data::WriteStats stats = store_.write_partition("EURUSD", ticks);
    ASSERT_EQ(stats.years.size(), 3u);
    // The write reports years in the order they first appear in the input, 2024, 2023, 1969, while
    // available_years sorts them ascending. A granularity or symbol with nothing stored gives an
    // empty list, not an error.
    EXPECT_EQ(stats.years[0].year, 2024);
    EXPECT_EQ(stats.years[0].rows_incoming, 2);
    EXPECT_EQ(stats.years[1].year, 2023);
    EXPECT_EQ(stats.years[2].year, 1969);
    EXPECT_EQ(store_.available_years("EURUSD", Granularity::tick), (std::vector<int>{1969, 2023, 2024}));
    EXPECT_TRUE(store_.available_years("EURUSD", Granularity::m1).empty());
    EXPECT_TRUE(store_.available_years("GBPUSD", Granularity::tick).empty());
}

TEST_F(StoreTest, RangeReadsAcrossTheYearBoundaryAreInclusive) {
    store_.write_partition("EURUSD", ticks_at({"2023-12-31T22:30:00", "2023-12-31T23:59:00", "2024-01-01T00:00:00",
                                               "2024-01-01T00:30:00", "2024-01-01T01:00:00"}));
    // 01:00 at offset +02:00 is 23:00 UTC on the last day of 2023. The 22:30 row therefore falls
    // outside and the 23:59 row inside, although the bound as written names a day in 2024.
    const auto start = common::parse_iso_instant("2024-01-01T01:00:00+02:00", common::OffsetRule::require).value();
    EXPECT_EQ(times(store_.read_ticks("EURUSD", start, at("2024-01-01T00:30:00")).timestamp_utc),
              (std::vector<std::string>{"2023-12-31T23:59:00+00:00", "2024-01-01T00:00:00+00:00",
                                        "2024-01-01T00:30:00+00:00"}));
    // Both bounds exactly on rows.
    EXPECT_EQ(store_.read_ticks("EURUSD", at("2023-12-31T23:59:00"), at("2024-01-01T00:00:00")).size(), 2u);
    // A range inside a gap, a reversed range and a range of an absent year.
    EXPECT_TRUE(store_.read_ticks("EURUSD", at("2024-01-01T00:00:01"), at("2024-01-01T00:29:59")).empty());
    EXPECT_TRUE(store_.read_ticks("EURUSD", at("2024-01-01T01:00:00"), at("2023-01-01T00:00:00")).empty());
    EXPECT_TRUE(store_.read_ticks("EURUSD", at("2020-01-01T00:00:00"), at("2020-12-31T00:00:00")).empty());

    // The scan hands over one part per year file, oldest first: two rows of 2023, then three of
    // 2024. The range also touches 2025, which has no file, and no empty part is delivered for it.
    std::vector<std::size_t> parts;
    store_.scan_range<TickColumns>("EURUSD", at("2023-01-01T00:00:00"), at("2025-01-01T00:00:00"),
                                   [&parts](TickColumns&& part) { parts.push_back(part.size()); });
    EXPECT_EQ(parts, (std::vector<std::size_t>{2, 3}));
}

TEST_F(StoreTest, UnboundedRangeReadsEverything) {
    // The bounds are the extremes of the integer type, where even adding one to the upper bound
    // would overflow. Both rows, one of them before the epoch, must still be found.
    store_.write_partition("EURUSD", ticks_at({"1969-06-01T00:00:00", "2024-06-01T00:00:00"}));
    EXPECT_EQ(store_
                  .read_ticks("EURUSD", std::numeric_limits<common::UtcMicros>::min(),
                              std::numeric_limits<common::UtcMicros>::max())
                  .size(),
              2u);
}

TEST_F(StoreTest, DamagedYearFileIsReportedAndNeverReplaced) {
    const fs::path file = year_file("EURUSD", "tick", 2024);
    // The text starts with the Parquet magic bytes but has no footer, so it can be recognised as
    // damaged only by trying to read the file.
    write_text(file, "PAR1 this is no parquet file");
    try {
        store_.read_ticks("EURUSD", 0, at("2030-01-01T00:00:00"));
        ADD_FAILURE() << "read";
    } catch (const common::IoError& e) {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    }
    // A write has to merge with the rows already stored. When those cannot be read it must fail
    // and leave the bytes as they are, since starting a fresh year file would discard whatever
    // could still be recovered.
    EXPECT_THROW(store_.write_partition("EURUSD", ticks_at({"2024-06-01T00:00:00"})), common::IoError);
    EXPECT_EQ(common::read_file(file), "PAR1 this is no parquet file");
    EXPECT_THROW(store_.list_inventory(), common::IoError);
}

TEST_F(StoreTest, ForgottenColumnStopsTheWriteBeforeAnyFile) {
    BarColumns bars;
    bars.push_back(at("2024-01-02T10:00:00"), {1, 1, 1, 1}, {1, 1, 1, 1}, 1);
    // One column is left shorter than the others, which is how a forgotten column looks here. They
    // are cleared in the opposite order to the one expected in the message, so the message must
    // follow the schema order.
    bars.volume.clear();
    bars.open_ask.clear();
    try {
        store_.write_partition("EURUSD", bars);
        ADD_FAILURE() << "written";
    } catch (const common::BadInputError& e) {
        EXPECT_EQ(std::string(e.what()), "Faltan columnas del esquema m1: ['open_ask', 'volume']");
    }
    EXPECT_FALSE(fs::exists(root()));
    // A batch without rows is no error: it reports no years and does not create the root folder.
    const data::WriteStats empty = store_.write_partition("EURUSD", TickColumns{});
    EXPECT_TRUE(empty.years.empty());
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(StoreTest, SymbolsThatAreNoPlainNamesAreRefused) {
    const TickColumns ticks = ticks_at({"2024-01-02T10:00:00"});
    // The symbol becomes a folder name below the root, so path separators of either kind, a
    // leading dot and the parent folder are refused at every entry point that takes a symbol.
    for (const std::string symbol : {"../EURUSD", "EUR/USD", "EUR\\USD", ".cache", "..", ""}) {
        SCOPED_TRACE(symbol);
        EXPECT_THROW(store_.write_partition(symbol, ticks), common::BadInputError);
        EXPECT_THROW(store_.read_ticks(symbol, 0, at("2030-01-01T00:00:00")), common::BadInputError);
        EXPECT_THROW(store_.available_years(symbol, Granularity::m1), common::BadInputError);
        // Nothing is stored, so a valid symbol would end in NotFoundError here. BadInputError
        // shows that the name is checked before any lookup.
        EXPECT_THROW(store_.get_candles(symbol, "H1", 0, 1), common::BadInputError);
        EXPECT_THROW(store_.delete_symbol_data(symbol), common::BadInputError);
        EXPECT_THROW(data::partition_path(root(), symbol, Granularity::tick, 2024), common::BadInputError);
    }
    // This is where ../EURUSD would have landed, one level above the root.
    EXPECT_FALSE(fs::exists(dir_.path() / "EURUSD"));
    EXPECT_FALSE(fs::exists(root()));
    try {
        store_.write_partition("../x", ticks);
    } catch (const common::BadInputError& e) {
        EXPECT_NE(std::string(e.what()).find("'../x'"), std::string::npos) << e.what();
    }
}

TEST_F(StoreTest, ConcurrentWritersOfOnePartitionLoseNoRows) {
    MarketDataStore other(root());  // a second store object on the same folder shares the locks
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            MarketDataStore& s = t % 2 == 0 ? store_ : other;
            for (int round = 0; round < 3; ++round) {
                // Every thread and round gets its own block of 1000 seconds and fills 200 of them:
                // thread 2 in round 1 starts at second 7000. The 24 blocks never overlap and stay
                // within one day, so all writers merge into the same year file. If two writers
                // merged from the same old file, the later rename would lose a block and the total
                // would fall short of 4800.
                s.write_partition("EURUSD", regular_ticks(at("2024-02-01T00:00:00") +
                                                              (t * 3 + round) * 1000 * common::kMicrosPerSecond,
                                                          200, common::kMicrosPerSecond, 1.0 + t));
            }
        });
    }
    for (auto& th : threads) th.join();
    const TickColumns back = store_.read_ticks("EURUSD", at("2024-01-01T00:00:00"), at("2025-01-01T00:00:00"));
    EXPECT_EQ(back.size(), 8u * 3u * 200u);
    EXPECT_TRUE(data::is_sorted_by_time(back.timestamp_utc));
}

// ---- Interrupted writes ---------------------------------------------------------------------------

TEST_F(StoreTest, FailedYearKeepsItsPreviousFileAndEarlierYearsStayWritten) {
    store_.write_partition("EURUSD", ticks_at({"2024-06-01T10:00:00", "2024-06-01T10:00:01"}, 1.0));
    const std::uintmax_t size_before = fs::file_size(year_file("EURUSD", "tick", 2024));
    // Something in the way of the temporary file makes the 2024 write fail midway.
    write_text(year_file("EURUSD", "tick", 2024).parent_path() / "2024.tmp.parquet" / "blocker", "x");

    // Years are written in the order of the input, so 2023 is finished before 2024 fails. A write
    // is all or nothing per year, not across the whole batch, and a caller that sees the error
    // must expect some years to be updated.
    const TickColumns update = ticks_at({"2023-06-01T10:00:00", "2024-06-01T10:00:00", "2024-06-01T10:00:05"}, 9.0);
    EXPECT_THROW(store_.write_partition("EURUSD", update), common::IoError);

    EXPECT_EQ(fs::file_size(year_file("EURUSD", "tick", 2024)), size_before);
    const TickColumns kept = store_.read_ticks("EURUSD", at("2024-01-01T00:00:00"), at("2024-12-31T00:00:00"));
    // The old prices prove more than the size does: a partial merge would show 9.001 for 10:00:00
    // and an extra row five seconds later.
    EXPECT_EQ(kept.bid, (std::vector<double>{1.0, 1.001}));
    EXPECT_EQ(store_.read_ticks("EURUSD", at("2023-01-01T00:00:00"), at("2023-12-31T00:00:00")).size(), 1u);
}

TEST_F(StoreTest, LeftoverTemporaryFileIsNeverReadAndIsReplacedByTheNextWrite) {
    store_.write_partition("EURUSD", ticks_at({"2024-06-01T10:00:00"}));
    const fs::path leftover = year_file("EURUSD", "tick", 2024).parent_path() / "2024.tmp.parquet";
    write_text(leftover, "PAR1 half a file");
    // The temporary name also ends in .parquet, so matching the extension alone is not enough: the
    // part before it must be a year. Opening the leftover would raise an error, as with any
    // damaged file.
    EXPECT_EQ(store_.available_years("EURUSD", Granularity::tick), (std::vector<int>{2024}));
    EXPECT_EQ(store_.read_ticks("EURUSD", 0, at("2030-01-01T00:00:00")).size(), 1u);
    ASSERT_EQ(store_.list_inventory().size(), 1u);

    store_.write_partition("EURUSD", ticks_at({"2024-06-01T10:00:01"}));
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_EQ(store_.read_ticks("EURUSD", 0, at("2030-01-01T00:00:00")).size(), 2u);
}

// Runs only inside the child process of the test below: writes one big year over and over.
TEST(StoreCrashChild, WriteForever) {
    // The variable is set only by the parent test, so an ordinary run of the suite skips this one.
    // Without that check the loop below would never let the suite finish: it has no exit of its
    // own and ends when the parent kills the process.
    const char* root = std::getenv("CORVANE_STORE_CRASH_ROOT");
    if (root == nullptr) GTEST_SKIP() << "helper of KilledWriterNeverLeavesATornYearFile";
    MarketDataStore store{fs::path(root)};
    for (int round = 0;; ++round) {
        // Same instants every round, new prices: a finished round leaves the row count as is.
        store.write_partition("EURUSD", regular_ticks(at("2024-03-01T00:00:00"), 400000, 1000, 2.0 + round));
        std::fprintf(stderr, "written %d\n", round);
    }
}

TEST_F(StoreTest, KilledWriterNeverLeavesATornYearFile) {
    // These 1000 rows span one second of 10 January. The child writes 400000 rows from 1 March on,
    // so its instants never meet these and a finished merge gives exactly 401000 rows.
    const TickColumns original = regular_ticks(at("2024-01-10T00:00:00"), 1000, 1000, 1.0);
    store_.write_partition("EURUSD", original);
    const fs::path temp = year_file("EURUSD", "tick", 2024).parent_path() / "2024.tmp.parquet";

    for (int attempt = 0; attempt < 3; ++attempt) {
        fs::remove(temp);  // so the wait below sees this child's own temporary file
        // Starts this very test binary again through /proc, which ties the test to Linux, with a
        // filter that selects the helper above. The root travels in the environment, so the child
        // works on the same year file.
        corvane::testing::ChildProcess child(
            {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=StoreCrashChild.*"},
            {{"CORVANE_STORE_CRASH_ROOT", root().string()}});
        // Kill it while it is writing the temporary file (or, at worst, just after a rename).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(temp) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // The delays are 0, 60 and 240 milliseconds, so the kill falls at different stages of the
        // write.
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt * attempt * 60));
        child.send_signal(SIGKILL);
        // The child must be gone before the checks start; otherwise it could still replace the
        // file between two reads and make the row counts disagree.
        child.wait_exit(std::chrono::seconds(10));

        const TickColumns back = store_.read_ticks("EURUSD", 0, at("2030-01-01T00:00:00"));
        // Either the old file or a complete new one is acceptable, nothing in between. Once one
        // round has been finished the count stays at 401000, because later rounds write the same
        // instants again.
        EXPECT_TRUE(back.size() == original.size() || back.size() == original.size() + 400000u) << back.size();
        EXPECT_TRUE(data::is_sorted_by_time(back.timestamp_utc));
        ASSERT_EQ(store_.list_inventory().size(), 1u);
        EXPECT_EQ(store_.list_inventory()[0].total_rows(), static_cast<std::int64_t>(back.size()));
    }
    // A temporary file left by the last kill must not block an ordinary write, which takes over
    // its name and then clears it away.
    store_.write_partition("EURUSD", ticks_at({"2024-12-01T00:00:00"}));
    EXPECT_FALSE(fs::exists(temp));
}

// ---- Timestamp units ------------------------------------------------------------------------------

TEST_F(StoreTest, YearFilesInAnyTimestampUnitAreRead) {
    struct Kind {
        const char* symbol;
        const char* cast;  // how the fixture's instants are stored
    };
    // The same four instants, 0, 1500, 3000 and 4500 microseconds after midnight, are stored in
    // three units without the UTC flag and once with it. A symbol per kind keeps the files apart
    // under one root.
    const std::vector<Kind> kinds = {{"MILLIS", "::TIMESTAMP_MS"},
                                     {"MICROS", "::TIMESTAMP"},
                                     {"NANOS", "::TIMESTAMP_NS"},
                                     {"MICROSUTC", "::TIMESTAMPTZ"}};
    Sql sql;
    for (const auto& kind : kinds) {
        const fs::path file = year_file(kind.symbol, "tick", 2024);
        fs::create_directories(file.parent_path());
        // Rows deliberately out of order; the reader sorts.
        sql.run(std::string("COPY (SELECT (TIMESTAMP '2024-01-01 00:00:00' + to_microseconds(i * 1500))") + kind.cast +
                " AS timestamp_utc, 1.0 + i AS bid, 2.0 + i AS ask, 1.0 AS bid_volume, "
                "1.0 AS ask_volume FROM range(4) t(i) ORDER BY i DESC) TO " +
                lit(file) + " (FORMAT parquet)");
        SCOPED_TRACE(kind.symbol);
        const bool millis = std::string(kind.symbol) == "MILLIS";
        const TickColumns all = store_.read_ticks(kind.symbol, at("2024-01-01T00:00:00"), at("2024-01-01T00:00:01"));
        ASSERT_EQ(all.size(), 4u);
        EXPECT_EQ(all.bid, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
        // DuckDB rounds 1.5 ms steps to whole milliseconds when it makes the fixture.
        const std::vector<std::string> expected_times =
            millis ? std::vector<std::string>{"2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00.002000+00:00",
                                              "2024-01-01T00:00:00.003000+00:00", "2024-01-01T00:00:00.005000+00:00"}
                   : std::vector<std::string>{"2024-01-01T00:00:00+00:00", "2024-01-01T00:00:00.001500+00:00",
                                              "2024-01-01T00:00:00.003000+00:00", "2024-01-01T00:00:00.004500+00:00"};
        EXPECT_EQ(times(all.timestamp_utc), expected_times);
        // Bounds keep their inclusive meaning in every unit.
        const TickColumns part =
            store_.read_ticks(kind.symbol, at("2024-01-01T00:00:00.001"), at("2024-01-01T00:00:00.003"));
        // The range from 1 to 3 milliseconds selects the second and third rows in every unit: 2
        // and 3 ms after rounding, 1.5 and 3 ms otherwise. The upper bound lies exactly on a row,
        // so an exclusive comparison would lose bid 3.0.
        EXPECT_EQ(part.bid, (std::vector<double>{2.0, 3.0}));

        const auto inventory = store_.list_inventory();
        // Symbols of earlier loop passes are still in the store, so the entry is looked up by name
        // rather than by position.
        const auto it = std::find_if(inventory.begin(), inventory.end(),
                                     [&](const data::SymbolInventory& s) { return s.symbol == kind.symbol; });
        ASSERT_NE(it, inventory.end());
        EXPECT_EQ(it->total_rows(), 4);
        EXPECT_EQ(common::iso_utc(*it->min_ts()), "2024-01-01T00:00:00+00:00");
        EXPECT_EQ(common::iso_utc(*it->max_ts()),
                  millis ? "2024-01-01T00:00:00.005000+00:00" : "2024-01-01T00:00:00.004500+00:00");

        // A merge rewrites the year in the store's own form.
        store_.write_partition(kind.symbol, ticks_at({"2024-01-01T00:00:00.0025"}, 9.0));
        EXPECT_EQ(store_.read_ticks(kind.symbol, 0, at("2025-01-01T00:00:00")).size(), 5u);
        // The UTC flag must stand directly after the opening text of the type, at position 14. If
        // it is absent, find returns npos and the comparison fails.
        EXPECT_EQ(
            sql.column("SELECT logical_type FROM parquet_schema(" + lit(file) + ") WHERE name = 'timestamp_utc'")[0]
                .find("isAdjustedToUTC=1"),
            0u + std::string("TimestampType(").size());
    }
}

// One nanosecond before the epoch is the count -1. Division towards zero would make it
// 1970-01-01T00:00:00, in the wrong year, whereas flooring gives 23:59:59.999999. The upper bound
// of the read is that same microsecond, so the row must be compared after flooring: its raw
// nanoseconds lie beyond the bound.
TEST_F(StoreTest, NanosecondInstantsFloorToTheMicrosecond) {
    const fs::path file = year_file("NS", "tick", 1969);
    fs::create_directories(file.parent_path());
    Sql sql;
    sql.run(
        "COPY (SELECT * FROM (VALUES "
        "(TIMESTAMP_NS '1969-12-31 23:59:59.999999999', 1.0, 1.0, 1.0, 1.0), "
        "(TIMESTAMP_NS '1969-12-31 23:59:59.000001001', 2.0, 2.0, 1.0, 1.0)) "
        "t(timestamp_utc, bid, ask, bid_volume, ask_volume)) TO " +
        lit(file) + " (FORMAT parquet)");
    const TickColumns back = store_.read_ticks("NS", at("1969-12-31T00:00:00"), at("1969-12-31T23:59:59.999999"));
    EXPECT_EQ(times(back.timestamp_utc),
              (std::vector<std::string>{"1969-12-31T23:59:59.000001+00:00", "1969-12-31T23:59:59.999999+00:00"}));
}

TEST_F(StoreTest, OutsideParquetFileIsCastToTheSchema) {
    const fs::path bundle = dir_.path() / "bundle.parquet";
    Sql sql;
    // Extra and reordered columns, integers and floats, nanosecond instants without the UTC flag.
    sql.run(
        "COPY (SELECT 'x' AS note, 7::INTEGER AS volume, (TIMESTAMP '2023-12-31 23:59:00' + "
        "to_minutes(i))::TIMESTAMP_NS AS timestamp_utc, 1.5::FLOAT AS open_bid, 2 AS high_bid, "
        "1 AS low_bid, 1.5 AS close_bid, 1.6 AS open_ask, 2.1 AS high_ask, 1.1 AS low_ask, "
        "NULL::DOUBLE AS close_ask FROM range(3) t(i)) TO " +
        lit(bundle) + " (FORMAT parquet)");
    // Columns are matched by name: note is dropped, the integer volume becomes 7.0 and the null
    // ask becomes NaN. The bars fall on 23:59, 00:00 and 00:01, so writing them afterwards touches
    // two years.
    const BarColumns bars = store_.read_m1_file(bundle);
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(common::iso_utc(bars.timestamp_utc[0]), "2023-12-31T23:59:00+00:00");
    EXPECT_DOUBLE_EQ(bars.volume[0], 7.0);
    EXPECT_DOUBLE_EQ(bars.high_bid[0], 2.0);
    EXPECT_TRUE(std::isnan(bars.close_ask[2]));
    const data::WriteStats stats = store_.write_partition("XAUUSD", bars);
    EXPECT_EQ(stats.years.size(), 2u);

    const fs::path partial = dir_.path() / "partial.parquet";
    sql.run(
        "COPY (SELECT TIMESTAMPTZ '2024-01-01 00:00:00+00' AS timestamp_utc, 1.0 AS open_bid, "
        "1.0 AS high_bid, 1.0 AS low_bid, 1.0 AS close_bid, 1.0 AS volume) TO " +
        lit(partial) + " (FORMAT parquet)");
    try {
        store_.read_m1_file(partial);
        ADD_FAILURE() << "read";
    } catch (const common::BadInputError& e) {
        // All missing columns are named in one message, in schema order, so the user learns of
        // them at once.
        EXPECT_EQ(std::string(e.what()),
                  "Faltan columnas del esquema m1: ['open_ask', 'high_ask', 'low_ask', 'close_ask']");
    }

    const fs::path text_prices = dir_.path() / "text.parquet";
    sql.run(
        "COPY (SELECT TIMESTAMPTZ '2024-01-01 00:00:00+00' AS timestamp_utc, 'abc' AS bid, "
        "1.0 AS ask, 1.0 AS bid_volume, 1.0 AS ask_volume) TO " +
        lit(text_prices) + " (FORMAT parquet)");
    // All column names are right here, but the text abc cannot become a number. The failure must
    // surface as an error of the project's own type, not as a null price.
    EXPECT_THROW(store_.read_tick_file(text_prices), common::CorvaneError);
}

// ---- Inventory and deletion -----------------------------------------------------------------------

TEST_F(StoreTest, InventoryFromFootersIgnoresOtherFiles) {
    store_.write_partition("GBPUSD", ticks_at({"2023-03-01T10:00:00", "2023-03-01T10:00:05", "2024-07-01T00:00:00"}));
    BarColumns bars;
    bars.push_back(at("2024-01-02T10:00:00"), {1, 1, 1, 1}, {1, 1, 1, 1}, 1);
    bars.push_back(at("2024-01-02T10:01:00"), {1, 1, 1, 1}, {}, 1);
    store_.write_partition("GBPUSD", bars);
    store_.write_partition("AUDUSD", bars);
    // None of these planted files may be opened: they are not valid Parquet, and a year file in
    // that state makes list_inventory throw. They cover a hidden folder, a foreign name, a
    // temporary file and a file directly in the root, while the EMPTY folder shows that a symbol
    // without year files gets no entry.
    write_text(root() / ".cache" / "dukascopy" / "EURUSD" / "2024" / "01" / "01" / "00h_ticks.bi5", "");
    write_text(root() / "GBPUSD" / "m1" / "notes.parquet", "not parquet");
    write_text(root() / "GBPUSD" / "m1" / "2024.tmp.parquet", "half");
    write_text(root() / ".bundle_download_GBPUSD.tmp.parquet", "half");
    fs::create_directories(root() / "EMPTY" / "tick");

    // A year file holding no rows has no time range.
    Sql sql;
    // LIMIT 0 writes the schema without rows. COPY does not create folders, so this has to come
    // after the tick write above, which made the GBPUSD tick folder.
    sql.run(
        "COPY (SELECT TIMESTAMPTZ '2022-01-01 00:00:00+00' AS timestamp_utc, 1.0 AS bid, "
        "1.0 AS ask, 1.0 AS bid_volume, 1.0 AS ask_volume LIMIT 0) TO " +
        lit(year_file("GBPUSD", "tick", 2022)) + " (FORMAT parquet)");

    const auto inventory = store_.list_inventory();
    // Entries are ordered by symbol, and within a symbol ticks come before m1.
    ASSERT_EQ(inventory.size(), 3u);
    EXPECT_EQ(inventory[0].symbol, "AUDUSD");
    EXPECT_EQ(inventory[0].granularity, Granularity::m1);
    EXPECT_EQ(inventory[1].symbol, "GBPUSD");
    EXPECT_EQ(inventory[1].granularity, Granularity::tick);
    EXPECT_EQ(inventory[2].granularity, Granularity::m1);

    const data::SymbolInventory& ticks = inventory[1];
    ASSERT_EQ(ticks.years.size(), 3u);
    EXPECT_EQ(ticks.years[0].year, 2022);
    EXPECT_EQ(ticks.years[0].rows, 0);
    EXPECT_FALSE(ticks.years[0].min_ts.has_value());
    EXPECT_EQ(ticks.years[1].rows, 2);
    EXPECT_EQ(common::iso_utc(*ticks.years[1].min_ts), "2023-03-01T10:00:00+00:00");
    EXPECT_EQ(common::iso_utc(*ticks.years[1].max_ts), "2023-03-01T10:00:05+00:00");
    EXPECT_EQ(ticks.years[1].size_bytes, fs::file_size(year_file("GBPUSD", "tick", 2023)));
    // The empty year counts 0 rows in 0 + 2 + 1 = 3 and must not affect the time range: the
    // earliest instant comes from 2023, the first year that has one.
    EXPECT_EQ(ticks.total_rows(), 3);
    EXPECT_EQ(common::iso_utc(*ticks.min_ts()), "2023-03-01T10:00:00+00:00");
    EXPECT_EQ(common::iso_utc(*ticks.max_ts()), "2024-07-01T00:00:00+00:00");
    EXPECT_EQ(inventory[2].total_rows(), 2);
}

TEST_F(StoreTest, InventoryOfAMissingRootIsEmpty) {
    EXPECT_TRUE(store_.list_inventory().empty());
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(StoreTest, DeletionRemovesParquetFilesAndEmptiedFolders) {
    BarColumns bars;
    bars.push_back(at("2023-12-31T23:59:00"), {1, 1, 1, 1}, {1, 1, 1, 1}, 1);
    bars.push_back(at("2024-01-01T00:00:00"), {1, 1, 1, 1}, {1, 1, 1, 1}, 1);
    store_.write_partition("EURUSD", bars);
    write_text(root() / "EURUSD" / "m1" / "notes.parquet", "x");
    write_text(root() / "EURUSD" / "m1" / "2024.tmp.parquet", "half");
    // The last two terms are the lengths of the planted texts, x and half. Deletion takes every
    // Parquet file in the folder, including the temporary and foreign ones that the inventory
    // ignores.
    const std::uintmax_t expected_bytes =
        fs::file_size(year_file("EURUSD", "m1", 2023)) + fs::file_size(year_file("EURUSD", "m1", 2024)) + 1 + 4;

    const data::DeletionSummary summary = store_.delete_symbol_data("EURUSD", Granularity::m1);
    EXPECT_EQ(summary.symbol, "EURUSD");
    EXPECT_EQ(summary.files_removed, 4);
    EXPECT_EQ(summary.bytes_removed, expected_bytes);
    // Paths are relative to the root and sorted as text, which puts 2024.parquet before
    // 2024.tmp.parquet. With both the m1 folder and the symbol folder emptied, neither remains.
    EXPECT_EQ(summary.removed, (std::vector<std::string>{"EURUSD/m1/2023.parquet", "EURUSD/m1/2024.parquet",
                                                         "EURUSD/m1/2024.tmp.parquet", "EURUSD/m1/notes.parquet"}));
    EXPECT_FALSE(fs::exists(root() / "EURUSD"));

    // Deleting a symbol that is not there is no error, so a deletion can be repeated.
    const data::DeletionSummary none = store_.delete_symbol_data("EURUSD");
    EXPECT_EQ(none.files_removed, 0);
    EXPECT_EQ(none.bytes_removed, 0u);
    EXPECT_TRUE(none.removed.empty());

    // Deleting one granularity keeps the other and the symbol folder.
    store_.write_partition("EURUSD", bars);
    store_.write_partition("EURUSD", ticks_at({"2024-01-01T00:00:00"}));
    write_text(root() / "EURUSD" / "readme.txt", "keep");
    EXPECT_EQ(store_.delete_symbol_data("EURUSD", Granularity::tick).files_removed, 1);
    EXPECT_EQ(store_.available_years("EURUSD", Granularity::m1), (std::vector<int>{2023, 2024}));
    // Without a granularity both kinds are deleted; only the two m1 year files are left by now.
    // The text file is no Parquet file, so it survives and keeps the symbol folder in place.
    EXPECT_EQ(store_.delete_symbol_data("EURUSD").files_removed, 2);
    EXPECT_TRUE(fs::exists(root() / "EURUSD" / "readme.txt"));
}

// ---- Candles --------------------------------------------------------------------------------------

TEST_F(StoreTest, CandlesPreferStoredM1AndFallBackToTicks) {
    try {
        store_.get_candles("EURUSD", "H1", 0, at("2030-01-01T00:00:00"));
        ADD_FAILURE() << "no data should be found";
    } catch (const common::NotFoundError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "No hay datos almacenados para 'EURUSD' (ni tick ni m1) en " + root().string());
    }
    // The timeframe is checked before the data: nothing is stored yet, and still the answer is
    // BadInputError rather than NotFoundError.
    EXPECT_THROW(store_.get_candles("EURUSD", "H0", 0, 1), common::BadInputError);

    BarColumns bars;
    bars.push_back(at("2024-01-02T10:00:00"), {1.0, 1.5, 0.9, 1.2}, {1.1, 1.6, 1.0, 1.3}, 2);
    bars.push_back(at("2024-01-02T10:59:00"), {1.2, 1.7, 1.1, 1.4}, {1.3, 1.8, 1.2, 1.5}, 3);
    store_.write_partition("EURUSD", bars);
    store_.write_partition("EURUSD", ticks_at({"2024-01-03T10:00:00", "2024-01-03T10:20:00"}));

    // Both minutes, 10:00 and 10:59, fall into the 10:00 hour: the high is the larger of 1.5 and
    // 1.7 and the volume is 2 + 3 = 5. The timeframe name is accepted in lower case too.
    const BarColumns h1 = store_.get_candles("EURUSD", "h1", at("2024-01-02T00:00:00"), at("2024-01-02T23:00:00"));
    ASSERT_EQ(h1.size(), 1u);
    EXPECT_DOUBLE_EQ(h1.high_bid[0], 1.7);
    EXPECT_DOUBLE_EQ(h1.volume[0], 5.0);
    EXPECT_EQ(store_.get_candles("EURUSD", "M1", at("2024-01-02T00:00:00"), at("2024-01-02T23:00:00")).size(), 2u);

    // In the tick-only stretch: M1 answers from stored M1 alone, H1 from the ticks.
    const auto day3 = at("2024-01-03T00:00:00");
    const auto day3_end = at("2024-01-03T23:00:00");
    EXPECT_TRUE(store_.get_candles("EURUSD", "M1", day3, day3_end).empty());
    const BarColumns from_ticks = store_.get_candles("EURUSD", "H1", day3, day3_end);
    ASSERT_EQ(from_ticks.size(), 1u);
    EXPECT_EQ(common::iso_utc(from_ticks.timestamp_utc[0]), "2024-01-03T10:00:00+00:00");
    // Tick candles add both sides of the volume: two ticks of 1 + 2 give 6.
    EXPECT_DOUBLE_EQ(from_ticks.volume[0], 6.0);

    // Ticks alone give M1 bars too.
    store_.write_partition("USDJPY", ticks_at({"2024-01-03T10:00:00", "2024-01-03T10:00:30"}));
    EXPECT_EQ(store_.get_candles("USDJPY", "M1", day3, day3_end).size(), 1u);
}

// ---- The kept store of a root --------------------------------------------------------------------

BarColumns minutes_at(common::UtcMicros start, std::size_t count, double close) {
    // Makes flat bars one minute apart, so a single price identifies the write they came from; 100
    // bars run from the start to 99 minutes later.
    BarColumns bars;
    for (std::size_t i = 0; i < count; ++i) {
        bars.push_back(start + static_cast<common::UtcMicros>(i) * common::kMicrosPerMinute,
                       {close, close, close, close}, {close, close, close, close}, 1);
    }
    return bars;
}

TEST_F(StoreTest, KeptStoreSeesEveryWriteAndDeletionOfOtherStores) {
    const auto kept = data::shared_store(root());
    // Another spelling of the same folder must give the same object. Neither path exists on disk
    // yet, so the two have to be matched without the folders being there.
    EXPECT_EQ(data::shared_store(root() / "." / "EURUSD" / ".."), kept);
    const auto start = at("2024-03-01T00:00:00");
    const auto end = at("2024-12-31T00:00:00");
    // The kept store must not remember this miss: the next read, after another store has written,
    // has to find the rows.
    EXPECT_THROW(kept->get_candles("EURUSD", "M1", start, end), common::NotFoundError);

    store_.write_partition("EURUSD", minutes_at(start, 100, 1.1));
    EXPECT_EQ(kept->read_m1("EURUSD", start, end).size(), 100u);

    // A merge replaces the year file within the same second; a restored file of another writer
    // comes back with an old modification time. Both are read afresh.
    store_.write_partition("EURUSD", minutes_at(start, 100, 1.2));
    EXPECT_EQ(kept->read_m1("EURUSD", start, end).close_bid[50], 1.2);
    const fs::path file = year_file("EURUSD", "m1", 2024);
    const auto old_time = fs::last_write_time(file) - std::chrono::hours(2);
    fs::last_write_time(file, old_time);
    EXPECT_EQ(kept->read_m1("EURUSD", start, end).close_bid[50], 1.2);
    // The replacement is prepared under another root of the same temporary folder, so the rename
    // stays on one file system and keeps the modification time. That time is exactly the one the
    // kept store has already seen, so time alone cannot reveal the change.
    MarketDataStore elsewhere(dir_.path() / "elsewhere");
    elsewhere.write_partition("EURUSD", minutes_at(start, 100, 1.3));
    const fs::path restored = dir_.path() / "elsewhere" / "EURUSD" / "m1" / "2024.parquet";
    fs::last_write_time(restored, old_time);
    fs::rename(restored, file);
    EXPECT_EQ(kept->read_m1("EURUSD", start, end).close_bid[50], 1.3);

    store_.delete_symbol_data("EURUSD");
    EXPECT_THROW(kept->get_candles("EURUSD", "M1", start, end), common::NotFoundError);
}

// The stamp of a symbol's stored files tells every write, replacement and deletion of a year file
// apart from nothing having happened, also a merge within the same second and a file restored
// with an older modification time; files that are no year files leave it alone.
TEST_F(StoreTest, StoredFilesStampChangesWithEveryYearFileAndOnlyThen) {
    const auto start = at("2024-03-01T00:00:00");
    const fs::path file = year_file("EURUSD", "m1", 2024);
    // The first stamp is taken before the root exists, so asking about a symbol with nothing
    // stored must work, and that state has a stamp of its own.
    std::vector<std::string> seen{data::stored_year_files_stamp(root(), "EURUSD")};
    // Applies one change and compares the new stamp with all earlier ones, not just the previous
    // one, so no state may fall back to a stamp already used. Asking twice without a change must
    // give the same answer.
    const auto step = [&](const char* what, const std::function<void()>& change) {
        change();
        const std::string stamp = data::stored_year_files_stamp(root(), "EURUSD");
        for (const std::string& earlier : seen) EXPECT_NE(stamp, earlier) << what;
        EXPECT_EQ(data::stored_year_files_stamp(root(), "EURUSD"), stamp) << what;
        seen.push_back(stamp);
    };
    step("first write", [&] { store_.write_partition("EURUSD", minutes_at(start, 100, 1.1)); });
    step("merge", [&] { store_.write_partition("EURUSD", minutes_at(start, 100, 1.2)); });
    step("restored", [&] {
        MarketDataStore elsewhere(dir_.path() / "elsewhere");
        elsewhere.write_partition("EURUSD", minutes_at(start, 100, 1.3));
        const fs::path restored = dir_.path() / "elsewhere" / "EURUSD" / "m1" / "2024.parquet";
        // Gives the replacement the modification time of the file it replaces, so a stamp built
        // from names and times alone would miss it.
        fs::last_write_time(restored, fs::last_write_time(file));
        fs::rename(restored, file);
    });
    step("another year", [&] { store_.write_partition("EURUSD", minutes_at(at("2023-06-01T00:00:00"), 10, 1.1)); });
    step("ticks", [&] { store_.write_partition("EURUSD", ticks_at({"2024-03-01T00:00:01"})); });
    step("deletion", [&] { store_.delete_symbol_data("EURUSD", Granularity::m1); });

    // From here on nothing touches a year file of EURUSD: a temporary file, a note and another
    // symbol's data must leave the stamp as it is. The deletion removed the emptied m1 folder, and
    // write_text makes it again, so a new folder does not count either.
    const std::string now = seen.back();
    write_text(root() / "EURUSD" / "tick" / "2024.tmp.parquet", "half written");
    write_text(root() / "EURUSD" / "m1" / "notes.txt", "mine");
    store_.write_partition("GBPUSD", minutes_at(start, 10, 1.3));
    EXPECT_EQ(data::stored_year_files_stamp(root(), "EURUSD"), now);
    EXPECT_THROW(data::stored_year_files_stamp(root(), "../EURUSD"), common::BadInputError);
}

std::size_t thread_count() {
    // Linux keeps one entry per live thread of the process in this folder.
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// A store starts its Parquet engine (and the engine's threads) only when it first reads or writes
// a file: listing what is stored, all that a worker given its bars by its parent asks, starts
// nothing. Once started the engine serves every later call.
TEST_F(StoreTest, TheEngineStartsAtTheFirstFileReadNotWhenFilesAreListed) {
    const auto start = at("2024-03-01T00:00:00");
    store_.write_partition("EURUSD", minutes_at(start, 100, 1.1));
    // Taken after the fixture's store has written, so that store's engine threads are already
    // included and a later rise can come only from the second store.
    const std::size_t before = thread_count();
    MarketDataStore store(root(), 3);
    EXPECT_EQ(store.available_years("EURUSD", Granularity::m1), std::vector<int>{2024});
    EXPECT_EQ(thread_count(), before);
    EXPECT_EQ(store.read_m1("EURUSD", start, at("2024-12-31T00:00:00")).size(), 100u);
    EXPECT_GT(thread_count(), before);
    // 100 minutes starting on the hour give 20 bars of five minutes.
    EXPECT_EQ(store.get_candles("EURUSD", "M5", start, at("2024-12-31T00:00:00")).size(), 20u);
}

TEST_F(StoreTest, KeptStoreServesConcurrentReadersWhileAnotherStoreWrites) {
    const auto start = at("2024-03-01T00:00:00");
    store_.write_partition("EURUSD", minutes_at(start, 5000, 1.1));
    std::vector<std::thread> readers;
    // Sized before the threads start and never resized, so each reader adds to its own element
    // without a lock.
    std::vector<std::size_t> rows(6, 0);
    for (std::size_t t = 0; t < rows.size(); ++t) {
        readers.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                rows[t] +=
                    data::shared_store(root())->get_candles("EURUSD", "M5", start, at("2024-03-31T00:00:00")).size();
            }
        });
    }
    // Another year of the symbol, written meanwhile, never disturbs March.
    store_.write_partition("EURUSD", minutes_at(at("2023-03-01T00:00:00"), 5000, 1.0));
    for (auto& r : readers) r.join();
    // 5000 minutes are about three and a half days, well inside the range, and make 1000
    // five-minute bars; five rounds give 5000. A read that caught a missing or partial file would
    // break the sum.
    for (std::size_t n : rows) EXPECT_EQ(n, 5u * 1000u);
}

TEST_F(StoreTest, ClosingKeptStoresLeavesStoresInUseWorkingAndFewRootsAreKept) {
    store_.write_partition("EURUSD", minutes_at(at("2024-03-01T00:00:00"), 10, 1.1));
    const auto in_use = data::shared_store(root());
    // Closing drops only the references held for sharing. A caller that still has its pointer
    // keeps a working store.
    data::close_shared_stores();
    EXPECT_EQ(in_use->available_years("EURUSD", Granularity::m1), (std::vector<int>{2024}));
    auto reopened = data::shared_store(root());
    // Comparing addresses is sound because in_use still holds the old object, so the new one
    // cannot have taken its place in memory.
    EXPECT_NE(reopened, in_use);

    const std::weak_ptr<const MarketDataStore> first = reopened;
    const std::weak_ptr<const MarketDataStore> in_use_weak = in_use;
    // The local pointer has to go first, leaving the shared collection as the only owner;
    // otherwise the weak pointer could not expire. Opening four further roots must then push this
    // one out, while the store held by in_use lives on.
    reopened.reset();
    for (int i = 0; i < 4; ++i) data::shared_store(dir_.path() / ("root" + std::to_string(i)));
    EXPECT_TRUE(first.expired());
    EXPECT_FALSE(in_use_weak.expired());
}

}  // namespace
