// The comparison of two stored visual runs, over run folders written by the results store.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/strategies/visual/comparison.hpp"
#include "corvane_backtester/strategies/visual/diagnostics.hpp"
#include "mql_fixtures.hpp"
#include "process.hpp"

namespace corvane::visual {
namespace {

namespace fs = std::filesystem;
using common::ojson;
using engine::ClosedTrade;
using engine::VisualTraceRecord;

// An entry without a name (empty) carries no "action" key.
ojson action(const char* id, const char* name, bool executed, bool rejected) {
    ojson a = {{"executed", executed}, {"rejected", rejected}};
    if (*name) a["action"] = name;
    if (id) a["id"] = id;
    return a;
}

struct StoredRun {
    std::string id;
    ojson spec = visual::testing::rsi_spec();
    bool keep_spec = true;
    std::vector<VisualTraceRecord> trace;
    int trades = 0;
    double net_profit = 0.0;
    std::optional<double> profit_factor;
    std::string symbol = "EURUSD";
    double initial_balance = 10000.0;
    std::string revision = "current";
};

class RunComparison : public ::testing::Test {
protected:
    fs::path root() const { return dir_.path() / "results"; }

    void store(const StoredRun& run) {
        const ojson spec_form = StrategySpec::from_json(run.spec).json;
        engine::RunManifest m;
        m.run_id = run.id;
        m.strategy_name = "RSI Rebote";
        m.symbol = run.symbol;
        m.timeframe = "H1";
        m.mode = "m1";
        m.start = common::from_civil({2024, 1, 1, 0, 0, 0, 0});
        m.end = common::from_civil({2024, 2, 1, 0, 0, 0, 0});
        m.account_currency = "USD";
        m.initial_balance = run.initial_balance;
        m.created_at = m.end;
        m.strategy_origin = "visual";
        m.strategy_id = spec_form["id"].get<std::string>();
        m.strategy_version = 2;
        m.strategy_revision = run.revision;
        m.strategy_fingerprint = strategy_fingerprint(spec_form);
        engine::TradeJournal journal;
        for (int i = 0; i < run.trades; ++i) {
            journal.record(ClosedTrade{.position_id = "P00000000000" + std::to_string(i),
                                       .symbol = "EURUSD",
                                       .side = engine::OrderSide::buy,
                                       .volume = 0.1,
                                       .open_price = 1.1,
                                       .close_price = 1.101,
                                       .open_time = m.start + i * 3'600'000'000LL,
                                       .close_time = m.start + (i + 1) * 3'600'000'000LL,
                                       .pnl_account_currency = 10.0,
                                       .close_reason = engine::CloseReason::take_profit,
                                       .mode = "m1"});
        }
        engine::Metrics metrics;
        metrics.total_trades = run.trades;
        metrics.net_profit = run.net_profit;
        metrics.net_profit_pct = run.net_profit / 100.0;
        metrics.profit_factor = run.profit_factor;
        metrics.win_rate = run.trades ? std::optional<double>(100.0) : std::nullopt;
        const std::vector<engine::EquityPoint> curve;
        engine::save_run(root(), m, journal, curve, metrics, run.trace,
                         run.keep_spec ? std::optional<ojson>(spec_form) : std::nullopt);
    }

    static std::vector<VisualTraceRecord> trace_of(std::vector<std::pair<ojson, ojson>> bars) {
        std::vector<VisualTraceRecord> out;
        const auto first = common::from_civil({2024, 1, 1, 0, 0, 0, 0});
        for (std::size_t i = 0; i < bars.size(); ++i) {
            VisualTraceRecord r;
            r.timestamp_utc = first + static_cast<std::int64_t>(i) * 3'600'000'000LL;
            r.bar_index = static_cast<std::int64_t>(i);
            r.actions = bars[i].first;
            r.broker_events = bars[i].second;
            out.push_back(std::move(r));
        }
        return out;
    }

    corvane::testing::TempDir dir_;
};

TEST_F(RunComparison, ARunComparedWithItselfHasNoDifferenceAndFallsBackToClosedTrades) {
    StoredRun run{.id = "aaaaaaaaaaaa"};
    run.trades = 3;
    run.net_profit = 30.0;
    run.profit_factor = 2.5;
    run.trace = trace_of({{ojson::array({action("e1", "buy", true, false)}), ojson::array()},
                          {ojson::array({action("e1", "buy", false, false)}), ojson::array()}});
    store(run);

    const ojson result = compare_backtest_runs(root(), run.id, run.id);
    EXPECT_EQ(result["comparison_id"].get<std::string>().size(), 20u);
    EXPECT_EQ(result["spec_changes"], (ojson{{"rules_added", ojson::array()},
                                             {"rules_removed", ojson::array()},
                                             {"rules_changed", ojson::array()},
                                             {"parameters_added", ojson::array()},
                                             {"parameters_removed", ojson::array()},
                                             {"parameters_changed", ojson::array()}}));
    for (const char* key : {"total_trades", "net_profit", "net_profit_pct", "profit_factor", "win_rate"}) {
        EXPECT_EQ(result["metrics"][key]["delta"], 0) << key;
    }
    EXPECT_TRUE(result["metrics"]["total_trades"]["delta"].is_number_integer());
    EXPECT_EQ(result["action_differences"], ojson::array());
    EXPECT_EQ(result["orders"], (ojson{{"left", 1}, {"right", 1}}));
    EXPECT_EQ(result["fills"], (ojson{{"left", 6}, {"right", 6}, {"source", "closed_trades_fallback"}}));
    EXPECT_EQ(result["left"]["fingerprint"], result["right"]["fingerprint"]);
    EXPECT_EQ(result["left"]["schema_version"], 2);
    EXPECT_EQ(result["left"]["revision"], "current");
    EXPECT_EQ(result["range"]["initial_balance"], 10000.0);

    // The file under its id holds the answer; the same runs give the same id and file again.
    const fs::path file = root() / "comparisons" / (result["comparison_id"].get<std::string>() + ".json");
    EXPECT_EQ(common::read_file(file), common::dump_pretty(result) + "\n");
    EXPECT_EQ(compare_backtest_runs(root(), run.id, run.id), result);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(root() / "comparisons")) ++files;
    EXPECT_EQ(files, 1u);
}

TEST_F(RunComparison, ChangesCountsAndFillsOfTwoRunsAreReportedInOrder) {
    StoredRun left{.id = "aaaaaaaaaaaa"};
    left.trades = 2;
    left.net_profit = 10.0;
    left.spec["parameters"] = ojson::array({{{"name", "nivel"}, {"value_type", "number"}, {"default", 30}},
                                            {{"name", "viejo"}, {"value_type", "number"}, {"default", 1}}});
    left.trace = trace_of(
        {{ojson::array({action("e1", "buy", true, false), action(nullptr, "close", false, true)}), ojson::array()},
         {ojson::array({action(nullptr, "", false, false)}), ojson::array()}});
    StoredRun right{.id = "bbbbbbbbbbbb"};
    right.trades = 5;
    right.net_profit = 25.5;
    right.profit_factor = 1.5;
    right.revision = "20240101T000000000000Z-0123abcd";
    right.spec["metadata"]["name"] = "RSI Rebote ñ";
    right.spec["parameters"] = ojson::array({{{"name", "nivel"}, {"value_type", "number"}, {"default", 35}},
                                             {{"name", "nuevo"}, {"value_type", "number"}, {"default", 2}}});
    right.spec["rules"][1]["when"]["right"]["value"] = 75;  // the exit changes
    ojson added = right.spec["rules"][0];
    added["id"] = "c3000000-0000-4000-8000-000000000003";
    added["name"] = "Otra entrada";
    added["when"]["id"] = "d3000000-0000-4000-8000-000000000003";
    added["then"][0]["id"] = "e3000000-0000-4000-8000-000000000003";
    right.spec["rules"].push_back(added);
    right.trace = trace_of({{ojson::array({action("e1", "buy", true, false), action("e2", "sell", false, false)}),
                             ojson::array({{{"event", "fill"}}, {{"event", "pending_created"}}, {{"event", "fill"}}})},
                            {ojson::array({action("e1", "buy", true, false)}), ojson::array({ojson::object()})}});
    store(left);
    store(right);

    const ojson result = compare_backtest_runs(root(), left.id, right.id);
    EXPECT_EQ(result["spec_changes"], (ojson{{"rules_added", ojson::array({"Otra entrada"})},
                                             {"rules_removed", ojson::array()},
                                             {"rules_changed", ojson::array({"Salida"})},
                                             {"parameters_added", ojson::array({"nuevo"})},
                                             {"parameters_removed", ojson::array({"viejo"})},
                                             {"parameters_changed", ojson::array({"nivel"})}}));
    EXPECT_EQ(result["metrics"]["total_trades"], (ojson{{"left", 2}, {"right", 5}, {"delta", 3}}));
    EXPECT_EQ(result["metrics"]["net_profit"]["delta"], 15.5);
    EXPECT_EQ(result["metrics"]["profit_factor"], (ojson{{"left", nullptr}, {"right", 1.5}, {"delta", nullptr}}));
    EXPECT_EQ(result["orders"], (ojson{{"left", 1}, {"right", 2}}));
    // Fill events on one side: that side counts them, the other still falls back to its trades.
    EXPECT_EQ(result["fills"], (ojson{{"left", 4}, {"right", 2}, {"source", "broker_events"}}));
    EXPECT_EQ(result["broker_events"]["left"], ojson::object());
    EXPECT_EQ(result["broker_events"]["right"], (ojson{{"fill", 2}, {"pending_created", 1}, {"unknown", 1}}));
    // Keys ascending: id, else the action name, else "unknown".
    const ojson diffs = result["action_differences"];
    ASSERT_EQ(diffs.size(), 4u);
    EXPECT_EQ(diffs[0], (ojson{{"node_id", "close"},
                               {"left", {{"action", "close"}, {"executed", 0}, {"rejected", 1}, {"omitted", 0}}},
                               {"right", ojson::object()}}));
    EXPECT_EQ(diffs[1]["node_id"], "e1");
    EXPECT_EQ(diffs[1]["right"]["executed"], 2);
    EXPECT_EQ(diffs[2]["node_id"], "e2");
    EXPECT_EQ(diffs[2]["left"], ojson::object());
    EXPECT_EQ(diffs[2]["right"]["omitted"], 1);
    EXPECT_EQ(diffs[3]["node_id"], "unknown");
    EXPECT_NE(result["left"]["fingerprint"], result["right"]["fingerprint"]);
    EXPECT_EQ(result["right"]["revision"], right.revision);

    // The id is the SHA-256 of the identity written compactly, keys sorted, non-ASCII escaped,
    // as Python's json module writes it; a non-ASCII revision shows the escaping.
    fs::remove_all(root() / right.id);
    right.revision = "revisión";
    store(right);
    const ojson again = compare_backtest_runs(root(), left.id, right.id);
    const ojson identity = {{"strategy_id", again["strategy_id"]},
                            {"range", again["range"]},
                            {"left", again["left"]},
                            {"right", again["right"]}};
    ASSERT_EQ(identity["right"]["revision"], "revisión");
    const fs::path input = dir_.path() / "identity.json";
    common::write_file_atomic(input, identity.dump());
    const std::string command =
        "python3 -c \"import json,hashlib,sys; d=json.load(open(sys.argv[1], encoding='utf-8')); "
        "print(hashlib.sha256(json.dumps(d, sort_keys=True, separators=(',', ':')).encode()).hexdigest()[:20])\" " +
        input.string();
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[64] = {};
    ASSERT_NE(fgets(buffer, sizeof buffer, pipe), nullptr);
    pclose(pipe);
    EXPECT_EQ(again["comparison_id"], std::string(buffer).substr(0, 20));
}

TEST_F(RunComparison, TraceIsReadPageByPage) {
    StoredRun run{.id = "aaaaaaaaaaaa"};
    std::vector<std::pair<ojson, ojson>> bars(
        4500, {ojson::array({action("e1", "buy", true, false)}), ojson::array({{{"event", "fill"}}})});
    run.trace = trace_of(std::move(bars));
    store(run);
    const ojson result = compare_backtest_runs(root(), run.id, run.id);
    EXPECT_EQ(result["orders"]["left"], 4500);
    EXPECT_EQ(result["fills"], (ojson{{"left", 4500}, {"right", 4500}, {"source", "broker_events"}}));
}

TEST_F(RunComparison, UnlikeRunsAreRefusedAndNothingIsWritten) {
    struct Case {
        const char* name;
        StoredRun right;
        std::string message;
    };
    StoredRun other_symbol{.id = "bbbbbbbbbbbb", .symbol = "GBPUSD", .initial_balance = 5000.0};
    StoredRun other_strategy{.id = "bbbbbbbbbbbb"};
    other_strategy.spec["id"] = "9b1c44e2-0000-4000-8000-000000000000";
    StoredRun without_spec{.id = "bbbbbbbbbbbb", .keep_spec = false};
    const std::vector<Case> cases = {
        {"range", other_symbol,
         "Los backtests deben usar exactamente el mismo rango y configuración base; difieren: symbol, "
         "initial_balance."},
        {"strategy", other_strategy, "Los backtests deben pertenecer a la misma estrategia visual."},
        {"spec", without_spec, "Ambos backtests deben conservar su StrategySpec visual."},
    };
    store(StoredRun{.id = "aaaaaaaaaaaa"});
    for (const Case& c : cases) {
        fs::remove_all(root() / "bbbbbbbbbbbb");
        store(c.right);
        for (const auto& [l, r] :
             {std::pair{"aaaaaaaaaaaa", "bbbbbbbbbbbb"}, std::pair{"bbbbbbbbbbbb", "aaaaaaaaaaaa"}}) {
            try {
                compare_backtest_runs(root(), l, r);
                ADD_FAILURE() << c.name << ": compared";
            } catch (const common::ConflictError& refused) {
                EXPECT_EQ(refused.what(), c.message) << c.name;
            }
        }
        EXPECT_FALSE(fs::exists(root() / "comparisons")) << c.name;
    }
}

}  // namespace
}  // namespace corvane::visual
