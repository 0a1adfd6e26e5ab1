/*
 * Checks how finished backtest runs are saved to disk and read back, and the Parquet writers
 * beneath that. Most tests build a manifest, journal, curve and metrics, pass them to save_run,
 * then compare the run folder byte for byte, through the load functions, or through SQL on the
 * Parquet files. The streaming tests feed a spool first and hand it to save_run, with a run saved
 * from the plain list as the reference. Others drive the Parquet stream and table writers
 * directly, or the reader of stored trades. Fixture tests work in a temporary root of their own,
 * which lets them assert that nothing else is left in it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/data/detail/duckdb_session.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "engine_test_support.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using common::ojson;
using testing::at;

// Reads a stored file back through the column engine, as any other reader would.
data::detail::QueryRows query(const std::string& sql) {
    // Each call opens its own database and connection, so a check sees what the file holds and
    // shares no session with the code that wrote it.
    data::detail::Database db;
    data::detail::Connection con(db);
    return data::detail::query_rows(con, sql);
}

// Paths are spliced into the SQL text of the queries below, so each one has to be quoted as a
// literal first.
std::string sql_literal(const std::string& text) { return data::detail::sql_string_literal(text); }

// Gives each test an empty root folder and builders for a manifest, a journal and a small curve.
// The builders are deterministic except for position ids, so expected values can be written out by
// hand in the tests.
class ResultsStore : public ::testing::Test {
protected:
    void SetUp() override {
        // The random suffix keeps tests in parallel processes apart. Several tests assert that the
        // root is empty or holds exactly one entry, which a shared folder would break.
        root = fs::temp_directory_path() / ("corvane-results-" + common::random_hex12());
        fs::create_directories(root);
    }
    // Runs after the test body has ended, also when a fatal assertion cut it short. Spools are
    // locals of the body, so they have already cleaned up after themselves when the root goes.
    void TearDown() override { fs::remove_all(root); }

    // Only the id and creation time vary. The name has non-ASCII characters and the parameters mix
    // an integer 12 with a float 26.0, so a save that escapes text or rewrites numbers shows up in
    // the comparisons.
    RunManifest manifest(std::string run_id, common::UtcMicros created) const {
        RunManifest m;
        m.run_id = std::move(run_id);
        m.strategy_name = "Cruce de medias — EMA";
        m.strategy_params = ojson::parse(R"({"fast": 12, "slow": 26.0})");
        m.symbol = "EURUSD";
        m.timeframe = "H1";
        m.mode = "m1";
        m.start = at(2024, 1, 1);
        m.end = at(2024, 3, 1);
        m.account_currency = "USD";
        m.initial_balance = 10000.0;
        m.created_at = created;
        return m;
    }

    // Trades alternate by index: even ones are buys with a stop at 1.095, odd ones are sells with
    // no stop, and only index 1 has its stop moved. With n = 3 the net results are 12.5, 2.5 and
    // -7.5, so wins and a loss both occur. Open times step by 1.5 seconds, which gives odd trades
    // a fractional second. Keep n small: the step is multiplied as an int.
    static TradeJournal journal_of(int n) {
        TradeJournal j;
        for (int i = 0; i < n; ++i) {
            // The random position id means that two journals never compare equal by accident; a
            // check has to use the very journal that was saved.
            j.record(ClosedTrade{.position_id = "P" + common::random_hex12(),
                                 .symbol = "EURUSD",
                                 .side = i % 2 ? OrderSide::sell : OrderSide::buy,
                                 .volume = 0.1 * (i + 1),
                                 .open_price = 1.1 + i * 0.001,
                                 .close_price = 1.1012,
                                 .open_time = at(2024, 1, 2, 10) + i * 1'500'000,
                                 .close_time = at(2024, 1, 2, 12, 30),
                                 .pnl_account_currency = 12.5 - i * 10,
                                 .commission_paid = 1.4,
                                 .swap_paid = -0.3,
                                 .mae_price = 1.0990,
                                 .mfe_price = 1.1020,
                                 .mae_account_currency = -11.0,
                                 .mfe_account_currency = 20.0,
                                 .close_reason = CloseReason::take_profit,
                                 .mode = "m1",
                                 .avg_spread_points = 12.0,
                                 .stop_loss_at_open = i % 2 ? std::optional<double>() : 1.095,
                                 .take_profit_at_open = 1.1012,
                                 .sl_moved = i == 1,
                                 .pnl_gross_account_currency = 14.2 - i * 10});
        }
        return j;
    }

    // The first point has no margin in use and therefore no margin level, which tests the null
    // case. The second is consistent in itself: 10012.5 - 110 = 9902.5 free, and 10012.5 / 110 *
    // 100 = 9102.27 percent.
    static std::vector<EquityPoint> curve() {
        return {EquityPoint{at(2024, 1, 1), 10000, 10000, 0, 10000, std::nullopt},
                EquityPoint{at(2024, 1, 2), 10000, 10012.5, 110.0, 9902.5, 9102.27}};
    }

    static std::string text(const fs::path& p) { return common::read_file(p); }

    fs::path root;
};

// Saves one run with a strategy spec but no visual trace, then checks the same data three ways:
// the raw text of each JSON file, the typed loaders, and SQL on the Parquet table.
TEST_F(ResultsStore, ARunFolderReadsBackAsWritten) {
    const TradeJournal journal = journal_of(3);
    const auto points = curve();
    const RunManifest m = manifest(new_run_id(), at(2024, 3, 2, 8));
    const Metrics metrics = compute_metrics(journal, points, m.initial_balance, m.start, m.end);
    const ojson spec = ojson::parse(R"({"id": "b1c4", "metadata": {"name": "Ruptura ñ"}, "indicators": []})");
    const fs::path dir = save_run(root, m, journal, points, metrics, std::nullopt, spec);
    EXPECT_EQ(dir, root / m.run_id);

    // The directory iterator also returns names that start with a dot, so a forgotten staging
    // folder would appear here as a second entry.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{m.run_id});  // nothing staged is left behind

    EXPECT_EQ(text(dir / "config.json"), common::dump_pretty(to_dict(m)));
    EXPECT_NE(text(dir / "config.json").find("Cruce de medias — EMA"), std::string::npos);  // non-ASCII kept
    EXPECT_EQ(load_manifest(dir), to_dict(m));
    // Comparing the dumped text fixes the key order and the number form too: 26.0 must not come
    // back as 26.
    EXPECT_EQ(load_manifest(dir)["strategy_params"].dump(), R"({"fast":12,"slow":26.0})");
    EXPECT_EQ(text(dir / "metrics.json"), common::dump_pretty(to_dict(metrics)));
    EXPECT_EQ(common::dump_pretty(load_metrics(dir)), common::dump_pretty(to_dict(metrics)));
    EXPECT_EQ(text(dir / "trades.json"), common::dump_pretty(journal.to_json_array()));
    EXPECT_EQ(text(dir / "strategy_spec.json"), common::dump_pretty(spec));
    EXPECT_FALSE(fs::exists(dir / "visual_trace.parquet"));

    const ojson stored = load_trades(dir);
    ASSERT_EQ(stored.size(), 3u);
    for (std::size_t i = 0; i < stored.size(); ++i) {
        // Goes the whole way round, from journal to JSON to ClosedTrade, and relies on trade
        // equality. Stored order must match journal order, since both sides are read at the same
        // index.
        EXPECT_EQ(closed_trade_from_persisted_dict(stored[i]), journal.trades_view()[i]) << i;
    }
    const ojson eq = load_equity_curve(dir);
    // The literal pins the key order, the trailing .0 on whole amounts, and null for an absent
    // margin level.
    EXPECT_EQ(eq[0].dump(), R"({"timestamp_utc":"2024-01-01T00:00:00+00:00","balance":10000.0,"equity":10000.0,)"
                            R"("used_margin":0.0,"free_margin":10000.0,"margin_level_pct":null})");
    EXPECT_EQ(eq[1]["margin_level_pct"].get<double>(), 9102.27);

    // The cells are read below by position, in the order of this select list: 0 is position_id, 2
    // is open_time, 5 is duration_seconds. Changing the list means changing those indexes.
    const auto parquet = query(
        "SELECT position_id, side, open_time, sl_moved, stop_loss_at_open, "
        "duration_seconds FROM read_parquet(" +
        sql_literal((dir / "trades.parquet").string()) + ")");
    ASSERT_EQ(parquet.rows.size(), 3u);
    EXPECT_EQ(std::get<std::string>(parquet.rows[0][0]), journal.trades_view()[0].position_id);
    EXPECT_EQ(std::get<std::string>(parquet.rows[1][1]), "sell");
    EXPECT_EQ(std::get<std::string>(parquet.rows[0][2]), "2024-01-02T10:00:00+00:00");
    // Trade 1 opens 1.5 seconds after 10:00:00. The fraction is written with six digits when there
    // is one and left out when there is none, as row 0 shows.
    EXPECT_EQ(std::get<std::string>(parquet.rows[1][2]), "2024-01-02T10:00:01.500000+00:00");
    EXPECT_TRUE(std::get<bool>(parquet.rows[1][3]));
    // An odd trade has no stop loss, so its cell must be SQL NULL, which the query layer returns
    // as monostate and not as 0.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(parquet.rows[1][4]));
    // Trade 0 runs from 10:00 to 12:30, which is 2.5 * 3600 = 9000 seconds.
    EXPECT_EQ(std::get<double>(parquet.rows[0][5]), 9000.0);
    const auto codec = query("SELECT DISTINCT compression FROM parquet_metadata(" +
                             sql_literal((dir / "trades.parquet").string()) + ")");
    EXPECT_EQ(std::get<std::string>(codec.rows.at(0).at(0)), "ZSTD");
}

// n points with numbers of every form (zeros, tiny and huge values, absent margin levels).
std::vector<EquityPoint> varied_curve(std::size_t n) {
    std::vector<EquityPoint> points;
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        // Every seventh point, starting with the first, has no margin level. Elsewhere the
        // quotient plus a tiny term gives long decimals: point 1 gets 100000 / 2 + 0.000000001.
        const std::optional<double> level =
            i % 7 == 0 ? std::optional<double>() : std::optional<double>(1e5 / (1.0 + x) + 1e-9 * x);
        // The step is one minute plus 123 microseconds, so timestamps after the first carry a
        // fraction in these tests. The used margin switches between plain zero and very small
        // values, and the free margin sits near -1e21, so short, tiny and huge number texts all
        // meet inside one block.
        points.push_back({at(2024, 1, 1) + static_cast<common::UtcMicros>(i) * 60'000'123, 10000.0 + x * 0.01,
                          10000.0 - std::sin(x) * 1e3, i % 3 == 0 ? 0.0 : 1e-7 * x, -1e21 + x, level});
    }
    return points;
}

// A long curve is formatted in blocks on several threads: the file must still be the generic
// writer's text of the whole list, at every block edge and for every length around one.
TEST_F(ResultsStore, ALongEquityCurveWritesTheBytesOfTheWholeList) {
    const TradeJournal journal = journal_of(1);
    // Lengths are one below, exactly at and one above eight blocks of 4096, where a separator
    // could be lost or doubled. 100003 is 24 full blocks and a partial one of 1699 points.
    for (const std::size_t n :
         {std::size_t{8 * 4096 - 1}, std::size_t{8 * 4096}, std::size_t{8 * 4096 + 1}, std::size_t{100'003}}) {
        // Adds n to any failure message, since the same checks run once per length.
        SCOPED_TRACE(n);
        const std::vector<EquityPoint> points = varied_curve(n);
        const RunManifest m = manifest(new_run_id(), at(2024, 3, 2, 8));
        const Metrics metrics = compute_metrics(journal, points, m.initial_balance, m.start, m.end);
        const fs::path dir = save_run(root, m, journal, points, metrics, std::nullopt, std::nullopt);
        ojson whole = ojson::array();
        // This is the reference: one JSON array built point by point and written by the generic
        // writer. The curve file has to match it exactly, so a change to that writer's format must
        // be made in the block writer too.
        for (const EquityPoint& p : points) whole.push_back(to_dict(p));
        const std::string written = text(dir / "equity_curve.json");
        const std::string expected = common::dump_pretty(whole);
        // The four-iterator form stops at the shorter text. If one text is a prefix of the other,
        // the position is its end, and substr there gives an empty string instead of throwing.
        // Comparing inside EXPECT_TRUE keeps a failure from printing both multi-megabyte texts.
        const auto diverge = std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
        EXPECT_TRUE(written == expected) << "distintos desde el byte " << (diverge.first - written.begin()) << ": "
                                         << written.substr(diverge.first - written.begin(), 80);
    }
}

// With no trades and no points the files must still exist and be valid: an empty JSON array, and a
// Parquet table that keeps its columns so that readers can still name them.
TEST_F(ResultsStore, ARunWithoutTradesStoresEmptyTables) {
    const TradeJournal none;
    const RunManifest m = manifest(new_run_id(), at(2024, 3, 2));
    const Metrics metrics = compute_metrics(none, {}, m.initial_balance, m.start, m.end);
    const fs::path dir = save_run(root, m, none, {}, metrics);
    EXPECT_EQ(text(dir / "trades.json"), "[]");
    EXPECT_EQ(text(dir / "equity_curve.json"), "[]");
    EXPECT_EQ(load_metrics(dir)["total_trades"], 0);
    const auto cols =
        query("DESCRIBE SELECT * FROM read_parquet(" + sql_literal((dir / "trades.parquet").string()) + ")");
    // DESCRIBE returns one row per column with the name in the first cell. The full set of 23 is
    // expected although there is no row to derive types from. A new trade column changes this
    // count, and duration_seconds must stay last.
    ASSERT_EQ(cols.rows.size(), 23u);
    EXPECT_EQ(std::get<std::string>(cols.rows.front()[0]), "position_id");
    EXPECT_EQ(std::get<std::string>(cols.rows.back()[0]), "duration_seconds");
    const auto count =
        query("SELECT count(*) FROM read_parquet(" + sql_literal((dir / "trades.parquet").string()) + ")");
    EXPECT_EQ(std::get<std::int64_t>(count.rows[0][0]), 0);
}

TEST_F(ResultsStore, AFailedSaveLeavesNoRunBehind) {
    // A non-finite value cannot be written as JSON: the save fails part way, after config.json.
    TradeJournal bad = journal_of(1);
    // A copy, so the first trade in the journal stays valid and only the second one carries the
    // NaN.
    ClosedTrade t = bad.trades_view()[0];
    t.pnl_account_currency = std::nan("");
    bad.record(t);
    const RunManifest m = manifest(new_run_id(), at(2024, 3, 2));
    // These metrics are writable on their own: the later save with the same object and an empty
    // journal succeeds, so the failure expected next comes from the NaN trade.
    Metrics metrics;
    metrics.expectancy = 1.0;
    EXPECT_THROW(save_run(root, m, bad, {}, metrics), common::IoError);
    // is_empty also counts dot folders, so this proves that the staging folder is gone. The empty
    // listing alone would not, because list_runs skips staged folders.
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_TRUE(list_runs(root).empty());

    // An interrupted save (its staged folder still holds a config.json) is never listed.
    const fs::path staged = root / ("." + m.run_id + ".saving-abc");
    common::write_file_atomic(staged / "config.json", common::dump_pretty(to_dict(m)));
    EXPECT_TRUE(list_runs(root).empty());

    // A finished run is never replaced by a second save under its id.
    const TradeJournal none;
    // The staged folder made above is still in the root and carries the same id. It must not block
    // a proper save under that id.
    save_run(root, m, none, {}, metrics);
    RunManifest other = m;
    other.strategy_name = "otra";
    EXPECT_THROW(save_run(root, other, none, {}, metrics), common::IoError);
    // The stored name is still the first one, so the refused save changed nothing in the existing
    // manifest.
    EXPECT_EQ(load_manifest(root / m.run_id)["strategy_name"], m.strategy_name);
    RunManifest bad_id = m;
    // Joined to the root, this id would point to a folder outside it. It is expected to fail as a
    // bad argument, not as an I/O error like the duplicate id above.
    bad_id.run_id = "../escape1234";
    EXPECT_THROW(save_run(root, bad_id, none, {}, metrics), InvalidArgumentError);
}

TEST_F(ResultsStore, OldManifestsLoadWithDefaults) {
    const fs::path dir = root / "0123456789ab";
    // The run folder is not created beforehand; the test relies on write_file_atomic to make the
    // missing parent. The manifest lacks the origin, id, version, revision, fingerprint and
    // effective parameter keys.
    common::write_file_atomic(dir / "config.json", R"({"run_id": "0123456789ab", "strategy_name": "rsi_reversion",
        "strategy_params": {"period": 14}, "created_at": "2023-05-01T00:00:00+00:00"})");
    const ojson m = load_manifest(dir);
    EXPECT_EQ(m["strategy_origin"], "python");
    // With no strategy_id stored, the strategy name stands in for it, and in the same way
    // effective_params falls back to strategy_params.
    EXPECT_EQ(m["strategy_id"], "rsi_reversion");
    EXPECT_TRUE(m["strategy_version"].is_null());
    EXPECT_EQ(m["effective_params"], m["strategy_params"]);
    EXPECT_TRUE(m["strategy_revision"].is_null());
    EXPECT_TRUE(m["strategy_fingerprint"].is_null());

    // Without strategy_params there is nothing to fall back to, so effective_params becomes an
    // empty object and not null.
    common::write_file_atomic(dir / "config.json", R"({"run_id": "0123456789ab", "strategy_name": "x"})");
    EXPECT_EQ(load_manifest(dir)["effective_params"], ojson::object());
    // The folder exists but has no metrics file. That is reported with its own error type, while
    // missing manifest keys are filled in silently.
    EXPECT_THROW(load_metrics(dir), RunFileNotFoundError);
}

TEST_F(ResultsStore, ListingSkipsWhatIsNoRunAndPutsTheNewestFirst) {
    const TradeJournal none;
    const Metrics metrics;
    // The names sort the opposite way to the creation times, so a listing sorted by folder name
    // would fail the order checks below.
    const std::string older = "aaaaaaaaaaaa";
    const std::string newer = "bbbbbbbbbbbb";
    save_run(root, manifest(newer, at(2024, 5, 1)), none, {}, metrics);
    save_run(root, manifest(older, at(2024, 4, 1)), none, {}, metrics);
    // The inner folder has the form of a run id, but it lies one level down. The listing must look
    // only at direct children of the root and must not take the two named folders for runs.
    fs::create_directories(root / "optimizations" / "0011223344ff");
    fs::create_directories(root / "comparisons");
    // Unreadable JSON in a well-named folder drops that entry without making the listing fail.
    // Valid JSON with no created_at stays listed, hence three results: the two saved runs and the
    // d folder.
    common::write_file_atomic(root / "cccccccccccc" / "config.json", "{not json");
    common::write_file_atomic(root / "dddddddddddd" / "config.json", R"({"run_id": "dddddddddddd"})");
    const auto runs = list_runs(root);
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0]["run_id"], newer);
    EXPECT_EQ(runs[1]["run_id"], older);
    EXPECT_EQ(runs[2]["run_id"], "dddddddddddd");  // no created_at: last
    // A root that does not exist gives an empty list and does not throw.
    EXPECT_TRUE(list_runs(root / "missing").empty());
}

TEST_F(ResultsStore, RunIdsWithoutTheirFormAreUnknown) {
    // The upper-case folder really exists, so a refusal below comes from the form of the id and
    // not from a missing folder.
    fs::create_directories(root / "ABCDEF123456");
    fs::create_directories(root / "abcdef123456");
    // A valid id is twelve lower-case hex digits. Four of these strings are exactly twelve
    // characters long but contain a slash or a dot, so a length check alone would let them
    // through. The others have the wrong case or eleven or thirteen characters.
    for (const std::string id : {"ABCDEF123456", "../abcdef123", "abcdef12345", "abcdef1234567", "abc/ef123456",
                                 "abcdef12345.", ".bcdef123456"}) {
        EXPECT_FALSE(run_folder(root, id).has_value()) << id;
        // For a malformed id this must return without throwing and without deleting; the check
        // after the loop confirms that the upper-case folder survived.
        delete_run(root, id);
    }
    EXPECT_TRUE(fs::exists(root / "ABCDEF123456"));
    delete_run(root, "000000000000");  // no folder: nothing happens
    delete_run(root, "abcdef123456");
    EXPECT_FALSE(fs::exists(root / "abcdef123456"));
}

// Stores 1200 hourly bars in reverse order with a spec, then checks the metadata summary, paging
// by offset, the form of a single record, and filtering by time.
TEST_F(ResultsStore, VisualTracePagesAndMetadata) {
    const TradeJournal none;
    const Metrics metrics;
    std::vector<VisualTraceRecord> trace;
    for (int i = 0; i < 1200; ++i) {
        VisualTraceRecord r;
        // Stored newest first on purpose: pages come sorted by time.
        const int bar = 1199 - i;
        r.timestamp_utc = at(2024, 1, 1) + static_cast<common::UtcMicros>(bar) * common::kMicrosPerHour;
        r.bar_index = bar;
        r.indicators = ojson::parse(R"({"ema": 1.1, "señal": "compra"})");
        r.rules = ojson::array({ojson::parse(R"({"id": "r1", "fired": true})")});
        // Only bar 7 carries a policy, which lets the single-record check below show that offset 7
        // really returns that bar with its own data.
        if (bar == 7) r.execution_policy = ojson::parse(R"({"max_trades": 2})");
        trace.push_back(std::move(r));
    }
    const RunManifest m = manifest(new_run_id(), at(2024, 3, 2));
    // The spec supplies what the metadata shows besides the trace itself. An indicator's label
    // comes from its method (i1) or its component (i3), and falls back to its type, as for i2.
    const ojson spec = ojson::parse(R"({"id": "s-1", "symbol": "EURUSD", "timeframe": "H1",
        "metadata": {"name": "Mi estrategia"},
        "indicators": [{"id": "i1", "type": "ema", "method": "EMA"}, {"id": "i2", "type": "rsi", "component": ""},
                       {"id": "i3", "type": "macd", "component": "signal"}]})");
    const fs::path dir = save_run(root, m, none, {}, metrics, trace, spec);

    const ojson meta = visual_trace_metadata(dir);
    EXPECT_EQ(meta["available"], true);
    EXPECT_EQ(meta["total"], 1200);
    EXPECT_EQ(meta["start"], "2024-01-01T00:00:00+00:00");
    EXPECT_EQ(meta["end"], common::iso_utc(at(2024, 1, 1) + 1199 * common::kMicrosPerHour));
    EXPECT_EQ(meta["strategy"].dump(), R"({"id":"s-1","name":"Mi estrategia","symbol":"EURUSD","timeframe":"H1"})");
    EXPECT_EQ(meta["indicators"].dump(), R"([{"id":"i1","type":"ema","label":"EMA"},)"
                                         R"({"id":"i2","type":"rsi","label":"rsi"},)"
                                         R"({"id":"i3","type":"macd","label":"signal"}])");

    // Each pair is an offset and the next_offset expected with a limit of 500. The last page
    // starts at 1000, holds the remaining 200 records and has null as its next offset, which tells
    // a reader to stop.
    const std::vector<std::pair<std::int64_t, ojson>> pages = {{0, 500}, {500, 1000}, {1000, nullptr}};
    for (const auto& [offset, next] : pages) {
        const ojson page = load_visual_trace(dir, std::nullopt, std::nullopt, offset, 500);
        EXPECT_EQ(page["next_offset"], next) << offset;
        EXPECT_EQ(page["filtered_total"], 1200);
        EXPECT_EQ(page["offset"], offset);
        ASSERT_FALSE(page["records"].empty());
        // The bar index equals the offset only when pages are sorted by time, because the file was
        // given bar 1199 first.
        EXPECT_EQ(page["records"][0]["bar_index"], offset);
        EXPECT_EQ(page["records"].size(), offset == 1000 ? 200u : 500u);
    }
    // The actions and broker events were never set on this record, and they read back as empty
    // lists, not as null.
    const ojson first = load_visual_trace(dir, std::nullopt, std::nullopt, 7, 1)["records"][0];
    EXPECT_EQ(first.dump(), R"({"timestamp_utc":"2024-01-01T07:00:00+00:00","bar_index":7,)"
                            R"("indicators":{"ema":1.1,"señal":"compra"},"rules":[{"id":"r1","fired":true}],)"
                            R"("actions":[],"broker_events":[],"execution_policy":{"max_trades":2}})");

    // Both ends of the window are included, so the bars at 10:00, 11:00 and 12:00 match.
    // filtered_total counts those three, while total still counts the whole trace.
    const ojson filtered = load_visual_trace(dir, at(2024, 1, 1, 10), at(2024, 1, 1, 12));
    EXPECT_EQ(filtered["filtered_total"], 3);
    EXPECT_EQ(filtered["records"].size(), 3u);
    EXPECT_TRUE(filtered["next_offset"].is_null());
    EXPECT_EQ(filtered["total"], 1200);
}

// Separates two cases that are easy to confuse: no trace given, where available is false, and a
// trace given with no records, where it is true with a total of 0.
TEST_F(ResultsStore, TraceMetadataWithoutTraceOrSpec) {
    const TradeJournal none;
    const Metrics metrics;
    const fs::path plain = save_run(root, manifest(new_run_id(), at(2024, 3, 2)), none, {}, metrics);
    EXPECT_EQ(visual_trace_metadata(plain).dump(), R"({"available":false})");
    // The requested offset is echoed back even when there is no trace, so a caller's paging code
    // gets the usual keys.
    EXPECT_EQ(load_visual_trace(plain, std::nullopt, std::nullopt, 40).dump(),
              R"({"available":false,"records":[],"offset":40,"next_offset":null})");

    // An engaged optional holding an empty vector still writes the trace file. No spec was saved,
    // so the metadata has no strategy key and its indicators are an empty list.
    const fs::path empty_trace =
        save_run(root, manifest(new_run_id(), at(2024, 3, 2)), none, {}, metrics, std::vector<VisualTraceRecord>{});
    EXPECT_EQ(visual_trace_metadata(empty_trace).dump(),
              R"({"available":true,"total":0,"start":null,"end":null,"indicators":[]})");
    const ojson page = load_visual_trace(empty_trace);
    EXPECT_TRUE(page["records"].empty());
    EXPECT_EQ(page["filtered_total"], 0);
}

// Every row of a trace file in file order, each cell as text, and its columns with their types.
std::vector<std::vector<data::detail::Cell>> trace_rows(const fs::path& file) {
    // There is no ORDER BY: DuckDB keeps insertion order by default, and the comparisons need the
    // rows as they lie in the file.
    return query("SELECT * FROM read_parquet(" + sql_literal(file.string()) + ")").rows;
}
std::vector<std::vector<data::detail::Cell>> trace_columns(const fs::path& file) {
    return query("DESCRIBE SELECT * FROM read_parquet(" + sql_literal(file.string()) + ")").rows;
}

// Collects the dot names, which is where unfinished work is kept. Directory order is unspecified,
// so callers use only the count or emptiness.
std::vector<std::string> hidden_entries(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) {
        const std::string name = e.path().filename().string();
        if (name.front() == '.') out.push_back(name);
    }
    return out;
}

TEST_F(ResultsStore, AStreamedTraceStoresWhatTheSameListStores) {
    // More records than one batch, texts of every length and non-ASCII text, a record that gives
    // every part and one that gives none, records copied in and written in place: the spool's file
    // and the list's hold the same rows.
    std::vector<VisualTraceRecord> list;
    VisualTraceSpool spool(root);
    for (int i = 0; i < 5000; ++i) {
        VisualTraceRecord r;
        r.timestamp_utc = at(2024, 1, 1) + static_cast<common::UtcMicros>(i) * common::kMicrosPerMinute;
        r.bar_index = i;
        r.indicators_json = R"([{"id": "ema", "value": )" + std::to_string(i) + ".5}]";
        // The padding runs from 0 to 299 characters, which covers texts of many lengths, and every
        // seventh record has an empty list instead.
        r.rules_json = i % 7 == 0 ? std::string("[]") : R"([{"name": "Señal )" + std::string(i % 300, 'x') + R"("}])";
        r.actions_json = "[]";
        r.broker_events_json = i % 11 == 0 ? R"([{"event": "fill"}])" : "[]";
        r.execution_policy_json = i % 2 == 0 ? std::string("null") : R"({"day_key": "2024-01-01"})";
        // These views point into r's own strings, in the fixed order indicators, rules, actions,
        // broker events, execution policy. r is moved into the list at the end of the pass, so the
        // spool must have taken the text by then.
        const std::array<std::string_view, 5> parts = {*r.indicators_json, *r.rules_json, *r.actions_json,
                                                       *r.broker_events_json, *r.execution_policy_json};
        // A third of the records go through append and the rest through begin_record and
        // commit_record. Both paths are mixed in one spool to show that they keep a common order.
        if (i % 3 == 0) {
            spool.append(r.timestamp_utc, r.bar_index, parts);
        } else {
            // Written in place; some records are begun, half written and begun again first.
            if (i % 5 == 0) {
                // begin_record without a commit must leave no trace. At i = 5, for example, the
                // half-written text has to be cleared by the second begin_record, or it would
                // precede the real JSON of that record.
                const auto dropped = spool.begin_record();
                *dropped[0] += "[{\"half\": ";
                *dropped[3] += "[";
            }
            const auto out = spool.begin_record();
            for (std::size_t p = 0; p < parts.size(); ++p) *out[p] += parts[p];
            // A record counts only from here on. The dropped ones above never reach this call,
            // which is why the size after the loop is exactly 5000.
            spool.commit_record(r.timestamp_utc, r.bar_index);
        }
        list.push_back(std::move(r));
    }
    EXPECT_EQ(spool.size(), 5000u);
    const TradeJournal none;
    const Metrics metrics;
    const fs::path from_list = save_run(root, manifest(new_run_id(), at(2024, 3, 2)), none, {}, metrics, list);
    const fs::path streamed =
        save_run(root, manifest(new_run_id(), at(2024, 3, 2)), none, {}, metrics, std::nullopt, std::nullopt, &spool);
    // The spool's hidden folder went with the move.
    EXPECT_TRUE(hidden_entries(root).empty());

    const fs::path streamed_file = streamed / VISUAL_TRACE_FILE;
    EXPECT_EQ(trace_columns(streamed_file), trace_columns(from_list / VISUAL_TRACE_FILE));
    const auto rows = trace_rows(streamed_file);
    // Checked before the comparison, so that two equally short results cannot pass as equal.
    ASSERT_EQ(rows.size(), 5000u);
    EXPECT_EQ(rows, trace_rows(from_list / VISUAL_TRACE_FILE));
    EXPECT_EQ(load_visual_trace(streamed, std::nullopt, std::nullopt, 4990, 10),
              load_visual_trace(from_list, std::nullopt, std::nullopt, 4990, 10));
    const auto codec = query("SELECT DISTINCT compression FROM parquet_metadata(" +
                             sql_literal(streamed_file.string()) + ") WHERE path_in_schema <> ''");
    // DISTINCT over the column chunks gives a single row only when they all share one compression.
    ASSERT_EQ(codec.rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(codec.rows[0][0]), "ZSTD");
}

// The curve written as its points come, in blocks on the spool's thread: the run folder's file is
// the one written from the whole list, for no point, one, every length around a block edge and
// more blocks than the spool queues (so the producer waits for the writer) and than its disk step.
TEST_F(ResultsStore, AStreamedEquityCurveStoresTheBytesOfTheWholeList) {
    const TradeJournal journal = journal_of(2);
    // 0 and 1 test the brackets of an empty and a single-entry list, and 4095 to 4097 surround one
    // block edge. 40 * 4096 + 17 = 163857 points leave 17 in a last partial block.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4096}, std::size_t{4097},
                                std::size_t{40 * 4096 + 17}}) {
        SCOPED_TRACE(n);
        const std::vector<EquityPoint> points = varied_curve(n);
        const RunManifest m = manifest(new_run_id(), at(2024, 3, 2, 8));
        const Metrics metrics = compute_metrics(journal, points, m.initial_balance, m.start, m.end);
        EquityCurveSpool spool(root);
        for (const EquityPoint& p : points) spool.append(p);
        // The size counts points as they are appended, including those still waiting in an
        // unfinished block.
        EXPECT_EQ(spool.size(), n);
        // The full list is passed along with the spool. The two must describe the same curve; when
        // they do not, the list is what gets written, as the next test shows.
        const fs::path streamed =
            save_run(root, m, journal, points, metrics, std::nullopt, std::nullopt, nullptr, &spool);
        EXPECT_TRUE(hidden_entries(root).empty());  // the spool's folder went with the move
        const fs::path from_list = save_run(root, manifest(new_run_id(), m.created_at), journal, points, metrics);
        const std::string written = text(streamed / EQUITY_CURVE_FILE);
        const std::string expected = text(from_list / EQUITY_CURVE_FILE);
        const auto diverge = std::mismatch(written.begin(), written.end(), expected.begin(), expected.end());
        EXPECT_TRUE(written == expected) << "distintos desde el byte " << (diverge.first - written.begin()) << ": "
                                         << written.substr(diverge.first - written.begin(), 80);
        EXPECT_EQ(load_equity_curve(streamed).size(), n);
        // config.json is left out because the two runs differ in id. The trades table is compared
        // by rows, so its encoded bytes are free to differ.
        for (const char* name : {"metrics.json", "trades.json"}) {
            EXPECT_EQ(text(streamed / name), text(from_list / name)) << name;
        }
        EXPECT_EQ(
            query("SELECT * FROM read_parquet(" + sql_literal((streamed / TRADES_PARQUET_FILE).string()) + ")").rows,
            query("SELECT * FROM read_parquet(" + sql_literal((from_list / TRADES_PARQUET_FILE).string()) + ")").rows);
    }
}

TEST_F(ResultsStore, AnEquityCurveSpoolLeavesNothingBehindUnlessItsRunIsSaved) {
    {
        // Creating a spool and destroying it without a point must leave the root empty; the scope
        // ends here so that the destructor runs before the check.
        EquityCurveSpool unused(root);  // a run that samples nothing
    }
    EXPECT_TRUE(fs::is_empty(root));
    {
        // Three full blocks are enough to get the background writer going, so the destructor has
        // to stop work in progress and then remove both the folder and the lock.
        EquityCurveSpool abandoned(root);  // a run that failed half way, its writer started
        for (const EquityPoint& p : varied_curve(3 * 4096)) abandoned.append(p);
        EXPECT_EQ(hidden_entries(root).size(), 2u);  // the folder and its lock
    }
    EXPECT_TRUE(fs::is_empty(root));

    // A spool that missed a point of the list is not taken: the file is the list's, and the spool
    // still leaves nothing once it goes.
    const std::vector<EquityPoint> points = varied_curve(5000);
    const fs::path from_list = save_run(root, manifest(new_run_id(), at(2024, 3, 2)), TradeJournal(), points, Metrics(),
                                        std::nullopt, std::nullopt);
    {
        EquityCurveSpool short_one(root);
        // Appends 4999 of the 5000 points. The condition i + 1 < size leaves out the last one
        // without subtracting from an unsigned size.
        for (std::size_t i = 0; i + 1 < points.size(); ++i) short_one.append(points[i]);
        const fs::path dir = save_run(root, manifest(new_run_id(), at(2024, 3, 2)), TradeJournal(), points, Metrics(),
                                      std::nullopt, std::nullopt, nullptr, &short_one);
        EXPECT_EQ(text(dir / EQUITY_CURVE_FILE), text(from_list / EQUITY_CURVE_FILE));
    }
    EXPECT_TRUE(hidden_entries(root).empty());

    EquityCurveSpool finished(root);
    finished.append(points[0]);
    // finish closes the spool for good, so a later append has to throw instead of dropping the
    // point silently.
    finished.finish();
    EXPECT_THROW(finished.append(points[1]), common::IoError);
}

// A curve spooled where it cannot be moved into the run's folder (another file system here, a
// kernel whose Landlock refuses moves between folders in a confined worker) is written from the
// list instead, and the save still succeeds.
TEST_F(ResultsStore, AnEquityCurveThatCannotBeMovedIsWrittenFromTheList) {
    struct stat shm_st {
    }, root_st{};
    // A move by rename works only within one file system. The test needs two different device
    // numbers to force the fallback, and skips itself when /dev/shm is absent or on the same
    // device as the root.
    if (::stat("/dev/shm", &shm_st) != 0 || ::stat(root.c_str(), &root_st) != 0 || shm_st.st_dev == root_st.st_dev) {
        GTEST_SKIP() << "no second file system at /dev/shm";
    }
    const fs::path elsewhere = fs::path("/dev/shm") / ("corvane-spool-" + new_run_id());
    fs::create_directories(elsewhere);
    // A scope guard, not an owner: the pointer refers to the local path, and the deleter removes
    // the folder without freeing anything. It is declared after elsewhere and so runs while that
    // path still exists. The error_code overload keeps it from throwing during cleanup.
    const std::unique_ptr<const fs::path, void (*)(const fs::path*)> removed(&elsewhere, [](const fs::path* p) {
        std::error_code ec;
        fs::remove_all(*p, ec);
    });
    const std::vector<EquityPoint> points = varied_curve(3 * 4096 + 5);
    const fs::path from_list = save_run(root, manifest(new_run_id(), at(2024, 3, 2)), TradeJournal(), points, Metrics(),
                                        std::nullopt, std::nullopt);
    {
        EquityCurveSpool spool(elsewhere);
        for (const EquityPoint& p : points) spool.append(p);
        const fs::path dir = save_run(root, manifest(new_run_id(), at(2024, 3, 2)), TradeJournal(), points, Metrics(),
                                      std::nullopt, std::nullopt, nullptr, &spool);
        EXPECT_EQ(text(dir / EQUITY_CURVE_FILE), text(from_list / EQUITY_CURVE_FILE));
        EXPECT_TRUE(hidden_entries(root).empty());
    }
    // The spool has gone out of scope and must have cleaned its own folder although its file was
    // never moved. The empty parent is left for the guard.
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(ResultsStore, ASpoolLeavesNothingBehindUnlessItsRunIsSaved) {
    {
        VisualTraceSpool unused(root);  // a run whose strategy keeps no trace
    }
    EXPECT_TRUE(fs::is_empty(root));
    {
        VisualTraceSpool abandoned(root);  // a run that failed half way
        // The five texts stand for the record's parts in order, with null for no policy. The 3000
        // records are one microsecond apart and are never finished.
        for (int i = 0; i < 3000; ++i) abandoned.append(at(2024, 1, 1) + i, i, {"[]", "[]", "[]", "[]", "null"});
        EXPECT_EQ(hidden_entries(root).size(), 2u);  // the folder and its lock
    }
    EXPECT_TRUE(fs::is_empty(root));

    // A finished spool without records is an empty trace: the columns and no rows.
    VisualTraceSpool empty(root);
    empty.finish();
    EXPECT_THROW(empty.append(at(2024, 1, 1), 0, {"[]", "[]", "[]", "[]", "null"}), common::IoError);
    EXPECT_THROW(empty.begin_record(), common::IoError);
    // save_run accepts a spool that was finished beforehand; it does not have to do that itself.
    const fs::path dir = save_run(root, manifest(new_run_id(), at(2024, 3, 2)), TradeJournal(), {}, Metrics(),
                                  std::nullopt, std::nullopt, &empty);
    EXPECT_EQ(visual_trace_metadata(dir).dump(),
              R"({"available":true,"total":0,"start":null,"end":null,"indicators":[]})");
    // Seven columns: the timestamp, the bar index and the five JSON parts. They are present even
    // without rows.
    EXPECT_EQ(trace_columns(dir / VISUAL_TRACE_FILE).size(), 7u);
}

TEST(ParquetStream, RowsArriveInOrderInRowGroupsOfTheirSizeAndAFailureIsReported) {
    const fs::path dir = fs::temp_directory_path() / ("corvane-stream-" + common::random_hex12());
    fs::create_directories(dir);
    using data::detail::ColumnKind;
    const std::vector<data::detail::ParquetField> fields = {{"n", ColumnKind::int64}, {"t", ColumnKind::text}};
    // Builds a batch of consecutive numbers with matching texts. Its columns must repeat the
    // names, kinds and order of the fields given to the writer, and both vectors must end up the
    // same length.
    const auto batch_of = [](int from, int count) {
        auto b = std::make_unique<data::detail::ParquetBatch>();
        b->columns = {{.name = "n", .kind = ColumnKind::int64}, {.name = "t", .kind = ColumnKind::text}};
        for (int i = from; i < from + count; ++i) {
            b->columns[0].integers.push_back(i);
            b->columns[1].texts.push_back("fila " + std::to_string(i));
        }
        return b;
    };
    {
        // One batch queued at a time: the producer waits for the writer, nothing is lost or reordered.
        data::detail::ParquetStreamWriter writer(dir / "t.parquet", fields, 1000, 1);
        // Three batches of 900 rows, covering 0 to 2699. They are followed by one recycled batch
        // and six new ones, ten in all, which makes the 9000 rows counted below.
        for (int from = 0; from < 2700; from += 900) writer.append(batch_of(from, 900));
        // With one batch queued, the third is in only once the first is read: that one comes back
        // empty to be filled again.
        std::unique_ptr<data::detail::ParquetBatch> again = writer.reuse();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->rows(), 0u);
        // A recycled batch has lost its rows but kept its columns, so values can be pushed
        // straight into them without setting names and kinds again.
        for (int i = 2700; i < 3600; ++i) {
            again->columns[0].integers.push_back(i);
            again->columns[1].texts.push_back("fila " + std::to_string(i));
        }
        writer.append(std::move(again));
        for (int from = 3600; from < 9000; from += 900) writer.append(batch_of(from, 900));
        EXPECT_FALSE(fs::exists(dir / "t.parquet"));  // published only when finished
        writer.finish();
    }
    const std::string file = sql_literal((dir / "t.parquet").string());
    const auto rows = query("SELECT n, t FROM read_parquet(" + file + ")").rows;
    ASSERT_EQ(rows.size(), 9000u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The value must equal its position in the file, so this one check catches lost, repeated
        // and reordered batches.
        ASSERT_EQ(std::get<std::int64_t>(rows[i][0]), static_cast<std::int64_t>(i));
        ASSERT_EQ(std::get<std::string>(rows[i][1]), "fila " + std::to_string(i));
    }
    const auto groups =
        query("SELECT max(row_group_num_rows), count(DISTINCT row_group_id) FROM parquet_metadata(" + file + ")").rows;
    // A group closes with the chunk that reaches its size, so it holds less than size + one chunk.
    EXPECT_LT(std::get<std::int64_t>(groups[0][0]), 1000 + 900);
    // Groups of fewer than 1900 rows cannot hold 9000 rows in four, since 4 * 1899 = 7596, so at
    // least five are needed.
    EXPECT_GE(std::get<std::int64_t>(groups[0][1]), 5);

    // A batch whose columns do not match the fields is refused before it reaches the file.
    {
        data::detail::ParquetStreamWriter writer(dir / "u.parquet", fields);
        auto bad = batch_of(0, 3);
        // Leaves three integers against two texts. append itself must refuse this, before the
        // batch is queued.
        bad->columns[1].texts.pop_back();
        EXPECT_THROW(writer.append(std::move(bad)), common::IoError);
    }
    // A file that cannot be written fails the writer, never a silent success; no file appears.
    {
        data::detail::ParquetStreamWriter writer(dir / "no-such-folder" / "v.parquet", fields);
        // Writing happens behind a queue, so the error may surface in append or only in finish.
        // Both calls are wrapped together, and it is enough that one of them throws.
        const auto write = [&] {
            writer.append(batch_of(0, 10));
            writer.finish();
        };
        EXPECT_THROW(write(), common::IoError);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Exactly one name may remain: neither the refused batch, nor the unwritable path, nor any
    // temporary file has left something in the folder.
    EXPECT_EQ(names, std::vector<std::string>{"t.parquet"});
    fs::remove_all(dir);
}

// Text lent to the stream writer as views, in every shape the engine stores differently (empty,
// inlined, just past inlining, long, one long text repeated for a whole group), reads back exactly,
// row by row, and as the same rows as the whole-table writer stores.
TEST(ParquetStream, LentTextOfEveryShapeReadsBackAsTheTableWriterStoresIt) {
    const fs::path dir = fs::temp_directory_path() / ("corvane-stream-text-" + common::random_hex12());
    fs::create_directories(dir);
    using data::detail::ColumnKind;
    const std::string repeated = "{\"regla\":\"" + std::string(2000, 'r') + "\"}";
    // Depends only on the row number, so the same text can be rebuilt for the stream, for the
    // reference table and for the final check. Row 4, for example, gives 5004 times the letter e;
    // remainders 5 and 6 both take the repeated text.
    const auto text_of = [&](int row) -> std::string {
        switch (row % 7) {
            case 0:
                return "";
            case 1:
                return "abcdefghijkl";  // twelve bytes: held inside the engine's string
            case 2:
                return "abcdefghijklm";
            case 3:
                return "señal € " + std::to_string(row);
            case 4:
                return std::string(5000 + row % 13, static_cast<char>('a' + row % 26));
            default:
                return repeated;  // the same long text for most of a row group
        }
    };
    const int rows = 3000;
    const std::vector<data::detail::ParquetField> fields = {{"n", ColumnKind::int64}, {"t", ColumnKind::text}};
    {
        data::detail::ParquetStreamWriter writer(dir / "s.parquet", fields, 700, 2);
        for (int from = 0; from < rows; from += 1000) {
            auto b = std::make_unique<data::detail::ParquetBatch>();
            b->columns = {{.name = "n", .kind = ColumnKind::int64}, {.name = "t", .kind = ColumnKind::text}};
            b->text_storage.resize(1);
            // Only end offsets are kept while the storage grows. Appending can reallocate the
            // string, which would leave any view taken earlier pointing at freed memory.
            std::vector<std::size_t> ends;
            for (int i = from; i < from + 1000; ++i) {
                b->columns[0].integers.push_back(i);
                b->text_storage[0] += text_of(i);
                ends.push_back(b->text_storage[0].size());
            }
            std::size_t start = 0;
            // Cuts the finished storage into one view per row. Rows 0 to 2 are 0, 12 and 13 bytes
            // long, so their ends are 0, 12 and 25 and the first view is empty. The storage must
            // not change after this point.
            for (const std::size_t end : ends) {
                b->columns[1].text_views.emplace_back(b->text_storage[0].data() + start, end - start);
                start = end;
            }
            // The storage travels inside the batch, behind the same pointer, so the views stay
            // valid while the writer works on it. Three batches of 1000 rows also do not line up
            // with the row group size of 700.
            writer.append(std::move(b));
        }
        writer.finish();
    }
    std::vector<data::detail::ParquetColumn> whole = {{.name = "n", .kind = ColumnKind::int64},
                                                      {.name = "t", .kind = ColumnKind::text}};
    for (int i = 0; i < rows; ++i) {
        whole[0].integers.push_back(i);
        whole[1].texts.push_back(text_of(i));
    }
    data::detail::write_parquet_table(dir / "w.parquet", whole);

    const std::string streamed = sql_literal((dir / "s.parquet").string());
    const auto back = query("SELECT n, t FROM read_parquet(" + streamed + ")").rows;
    ASSERT_EQ(back.size(), static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        ASSERT_EQ(std::get<std::int64_t>(back[i][0]), i);
        ASSERT_EQ(std::get<std::string>(back[i][1]), text_of(i)) << "fila " << i;
    }
    const std::string table = sql_literal((dir / "w.parquet").string());
    // file_row_number adds each row's position as a column, so a row matches only its counterpart
    // at the same place. ALL keeps duplicates from cancelling out. A count of 0 means that each
    // streamed row has its equal in the table.
    const auto differing =
        query("SELECT count(*) FROM (SELECT * FROM read_parquet(" + streamed +
              ", file_row_number = true) EXCEPT ALL SELECT * FROM read_parquet(" + table + ", file_row_number = true))")
            .rows;
    EXPECT_EQ(std::get<std::int64_t>(differing[0][0]), 0);
    fs::remove_all(dir);
}

// Tables written whole share one kept engine: saves running at once each get their own rows, and
// a failed write leaves the next ones working.
TEST(ParquetTables, TablesWrittenAtOnceEachHoldTheirOwnRows) {
    const fs::path dir = fs::temp_directory_path() / ("corvane-tables-" + common::random_hex12());
    fs::create_directories(dir);
    constexpr int kWriters = 6;
    constexpr int kRounds = 4;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop goes on changing it. dir is captured by
        // reference, which is fine since the threads are joined before it goes out of scope.
        writers.emplace_back([&dir, w] {
            for (int round = 0; round < kRounds; ++round) {
                std::vector<data::detail::ParquetColumn> columns = {
                    {.name = "writer", .kind = data::detail::ColumnKind::int64},
                    {.name = "label", .kind = data::detail::ColumnKind::text}};
                // The row count differs for each writer and round, from 100 up to 100 + 5 * 37 + 3
                // = 288, so a file holding another table's rows is already caught by its size.
                for (int i = 0; i < 100 + w * 37 + round; ++i) {
                    // Writers use separate number ranges: row counts stay below 1000, so w * 1000
                    // + i never overlaps with another writer's values.
                    columns[0].integers.push_back(w * 1000 + i);
                    columns[1].texts.push_back("fila " + std::to_string(round) + "-" + std::to_string(i));
                }
                data::detail::write_parquet_table(
                    dir / ("w" + std::to_string(w) + "-" + std::to_string(round) + ".parquet"), columns);
            }
        });
    }
    // The files are checked only after all threads have ended, and from this thread alone.
    for (std::thread& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) {
        for (int round = 0; round < kRounds; ++round) {
            const std::string file =
                (dir / ("w" + std::to_string(w) + "-" + std::to_string(round) + ".parquet")).string();
            const auto rows = query("SELECT writer, label FROM read_parquet(" + sql_literal(file) + ")").rows;
            ASSERT_EQ(rows.size(), static_cast<std::size_t>(100 + w * 37 + round)) << file;
            for (std::size_t i = 0; i < rows.size(); ++i) {
                ASSERT_EQ(std::get<std::int64_t>(rows[i][0]), w * 1000 + static_cast<std::int64_t>(i)) << file;
                ASSERT_EQ(std::get<std::string>(rows[i][1]), "fila " + std::to_string(round) + "-" + std::to_string(i))
                    << file;
            }
        }
    }
    // A refused table (its columns of different lengths, then a folder that cannot be written).
    std::vector<data::detail::ParquetColumn> uneven = {{.name = "a", .kind = data::detail::ColumnKind::int64},
                                                       {.name = "b", .kind = data::detail::ColumnKind::int64}};
    uneven[0].integers = {1, 2};
    uneven[1].integers = {1};
    EXPECT_THROW(data::detail::write_parquet_table(dir / "uneven.parquet", uneven), common::IoError);
    // The columns are made even again, so the next refusal can only come from the missing folder,
    // and the same table can then be written successfully.
    uneven[1].integers = {1, 2};
    EXPECT_THROW(data::detail::write_parquet_table(dir / "missing" / "x.parquet", uneven), common::IoError);
    // This write comes straight after two refusals and shows that the shared engine is still
    // usable.
    data::detail::write_parquet_table(dir / "after.parquet", uneven);
    EXPECT_EQ(query("SELECT count(*) FROM read_parquet(" + sql_literal((dir / "after.parquet").string()) + ")")
                  .rows.at(0)
                  .at(0),
              data::detail::Cell(std::int64_t{2}));
    EXPECT_FALSE(fs::exists(dir / "uneven.parquet"));
    fs::remove_all(dir);
}

// Writes a trade to its stored JSON form and reads it back, then changes that JSON to show which
// deviations are tolerated and which raise StoredTradeError.
TEST(StoredTrades, ReaderTakesTheStoredFormAndRefusesBrokenOnes) {
    ClosedTrade t{.position_id = "P0123456789ab",
                  .symbol = "EURUSD",
                  .side = OrderSide::sell,
                  .volume = 0.3,
                  .open_price = 1.1,
                  .close_price = 1.09,
                  .open_time = at(2024, 1, 2, 10),
                  .close_time = at(2024, 1, 2, 11) + 250000,
                  .pnl_account_currency = 29.1,
                  .close_reason = CloseReason::stop_out,
                  .mode = "tick"};
    // The gross result was not set above, so it takes the net value of 29.1. The reader does the
    // same further down when the key is missing.
    EXPECT_EQ(t.pnl_gross_account_currency, 29.1);
    const ojson d = to_dict(t);
    EXPECT_EQ(d["close_time"], "2024-01-02T11:00:00.250000+00:00");
    // One hour plus 250000 microseconds is 3600.25 seconds. The next check also requires it to be
    // the last key, as in the Parquet table.
    EXPECT_EQ(d["duration_seconds"].get<double>(), 3600.25);
    EXPECT_EQ(d.back(), 3600.25);
    EXPECT_EQ(closed_trade_from_persisted_dict(d), t);

    // Optional keys take their defaults; unknown keys are ignored; offsets are converted.
    ojson old = d;
    old.erase("pnl_gross_account_currency");
    old.erase("sl_moved");
    old.erase("stop_loss_at_open");
    // 12:00 at +02:00 is 10:00 UTC, the original open time, so the reader has to convert the
    // offset and not just drop it.
    old["open_time"] = "2024-01-02T12:00:00+02:00";
    old["note"] = "x";
    // An integer is accepted where a float is expected and reads back as 1.0.
    old["volume"] = 1;
    const ClosedTrade back = closed_trade_from_persisted_dict(old);
    EXPECT_EQ(back.pnl_gross_account_currency, 29.1);
    EXPECT_FALSE(back.sl_moved);
    EXPECT_EQ(back.open_time, at(2024, 1, 2, 10));
    EXPECT_EQ(back.volume, 1.0);

    // Null here is a marker for removing the key, not a value to store. The cases are a missing
    // required number, two unknown enum names, and a time without an offset, which is refused
    // because its zone would be ambiguous.
    const std::vector<std::pair<std::string, ojson>> broken = {
        {"mae_price", nullptr}, {"side", "long"}, {"close_reason", "manual"}, {"open_time", "2024-01-02T10:00:00"}};
    for (const auto& [key, value] : broken) {
        ojson b = d;
        if (value.is_null()) {
            b.erase(key);
        } else {
            b[key] = value;
        }
        EXPECT_THROW(closed_trade_from_persisted_dict(b), StoredTradeError) << key;
    }
    ojson missing = d;
    missing.erase("mode");
    try {
        closed_trade_from_persisted_dict(missing);
    } catch (const StoredTradeError& e) {
        // The message has to name the missing key, and its exact wording is part of what is
        // tested.
        EXPECT_STREQ(e.what(), "falta el campo 'mode' en el trade guardado");
    }
}

}  // namespace
}  // namespace corvane::engine
