// The visual runtime through the engine's runner over a real market-data store: compiled specs,
// trades worked out by hand from the rules, the per-bar trace and the runtime's refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/json_stream.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/detail/duckdb_session.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/strategies/visual/compiler.hpp"
#include "corvane_backtester/strategies/visual/runtime_state.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "process.hpp"

namespace {

using corvane::common::ojson;
using corvane::engine::ClosedTrade;
using corvane::engine::OrderSide;
using corvane::engine::RunResult;
using corvane::engine::UtcMicros;
namespace fs = std::filesystem;
namespace visual = corvane::visual;

constexpr const char* kFast = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kSlow = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kVwap = "aaaaaaaa-0000-4000-8000-000000000003";

const UtcMicros kMonday = corvane::common::from_civil({2024, 1, 8, 0, 0, 0, 0});
constexpr UtcMicros kMinute = corvane::common::kMicrosPerMinute;

using Row = std::array<double, 5>;  // open, high, low, close, volume (bid; the spread is 0)

ojson lit(double v, const char* type = "number") {
    return ojson{{"type", "literal"}, {"value_type", type}, {"value", v}};
}
ojson lit(int v, const char* type) { return ojson{{"type", "literal"}, {"value_type", type}, {"value", v}}; }
ojson close_series() { return ojson{{"type", "ohlc"}, {"field", "close"}}; }
ojson compare_close(const char* op, double level) {
    return ojson{{"type", "compare"},
                 {"operator", op},
                 {"left", {{"type", "series_value"}, {"series", close_series()}, {"offset_bars", 0}}},
                 {"right", {{"type", "literal"}, {"value_type", "price"}, {"price_role", "level"}, {"value", level}}}};
}
ojson buy(double lots, double sl_pips, std::optional<double> tp_pips = std::nullopt, const char* action = "buy") {
    ojson a{{"action", action},
            {"risk", {{"mode", "fixed_lots"}, {"value", lit(lots, "number")}}},
            {"stop_loss", {{"mode", "pips"}, {"value", lit(sl_pips, "pips")}}}};
    if (tp_pips) a["take_profit"] = {{"mode", "pips"}, {"value", lit(*tp_pips, "pips")}};
    return a;
}
ojson rule(const char* name, const char* kind, ojson when, ojson then, int priority = 100) {
    return ojson{
        {"name", name}, {"kind", kind}, {"priority", priority}, {"when", std::move(when)}, {"then", std::move(then)}};
}
ojson spec_with(ojson rules, ojson indicators = ojson::array(), ojson policy = ojson::object(),
                const char* timeframe_unit = "M") {
    ojson spec{{"schema_version", 2},
               {"metadata", {{"name", "Prueba runtime"}}},
               {"symbol", "EURUSD"},
               {"timeframe", {{"unit", timeframe_unit}, {"multiple", 1}}},
               {"indicators", std::move(indicators)},
               {"rules", std::move(rules)}};
    if (!policy.empty()) spec["execution_policy"] = std::move(policy);
    return spec;
}

class VisualRuntime : public ::testing::Test {
protected:
    fs::path data_root() const { return dir_.path() / "data"; }

    void write_bars(const std::vector<Row>& rows) const {
        corvane::data::MarketDataStore store(data_root());
        corvane::data::BarColumns bars;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            bars.push_back(kMonday + static_cast<UtcMicros>(i) * kMinute, {r[0], r[1], r[2], r[3]},
                           {r[0], r[1], r[2], r[3]}, r[4]);
        }
        store.write_partition("EURUSD", bars);
    }

    corvane::engine::BacktestConfig config(std::size_t bars) const {
        corvane::engine::BacktestConfig c;
        c.start = kMonday;
        c.end = kMonday + static_cast<UtcMicros>(bars) * kMinute - 1;
        c.spread_override_points = 0.0;
        c.commission_override_per_lot = 0.0;
        return c;
    }

    RunResult run(const ojson& spec_json, std::size_t bars, corvane::engine::BacktestConfig c = {}) const {
        if (c.end == 0) c = config(bars);
        const auto cls = visual::build_visual_strategy(visual::parse_strategy_spec(spec_json));
        return corvane::engine::run_backtest(*cls, {}, c, data_root());
    }

    static const ojson& rule_state(const corvane::engine::VisualTraceRecord& r, std::size_t i) { return r.rules[i]; }

    // A strategy that never enters, under a custom trading schedule: only its policy is traced.
    RunResult run_on_schedule(int start, int end, int offset, std::size_t bars) const {
        const ojson policy{{"trading_schedule", "custom"},
                           {"trading_start_minute", start},
                           {"trading_end_minute", end},
                           {"trading_timezone_offset_minutes", offset}};
        return run(spec_with(ojson::array({rule("Nunca", "entry", {{"type", "constant"}, {"value", false}},
                                                ojson::array({buy(0.1, 30)}))}),
                             ojson::array(), policy),
                   bars);
    }

    corvane::testing::TempDir dir_;
};

// The run's trace with each record's parts read back from the compact text the runtime keeps.
std::vector<corvane::engine::VisualTraceRecord> trace_of(const RunResult& result) {
    std::vector<corvane::engine::VisualTraceRecord> out = *result.visual_trace;
    for (auto& r : out) {
        r.indicators = ojson::parse(*r.indicators_json);
        r.rules = ojson::parse(*r.rules_json);
        r.actions = ojson::parse(*r.actions_json);
        r.broker_events = ojson::parse(*r.broker_events_json);
        r.execution_policy = ojson::parse(*r.execution_policy_json);
        // Each part is written as text: the compact dump of the tree it reads as, byte for byte.
        EXPECT_EQ(corvane::common::dump_compact(r.actions), *r.actions_json) << r.bar_index;
        EXPECT_EQ(corvane::common::dump_compact(r.broker_events), *r.broker_events_json) << r.bar_index;
        EXPECT_EQ(corvane::common::dump_compact(r.rules), *r.rules_json) << r.bar_index;
    }
    return out;
}

// Flat-spread bars: open, high, low, close.
Row bar(double o, double h, double l, double c, double v = 10.0) { return {o, h, l, c, v}; }

TEST_F(VisualRuntime, TheTradesOfASmallFixtureAreExactlyThoseTheRulesGive) {
    // Entry: close > 1.1000 (edge-triggered), buy 0.1 lots, SL 30 / TP 60 pips.
    // Exit: close < 1.0990 (level-triggered), close everything.
    const std::vector<Row> rows = {
        bar(1.0995, 1.0996, 1.0994, 1.0995),  // 0
        bar(1.0995, 1.0999, 1.0995, 1.0998),  // 1
        bar(1.0998, 1.1003, 1.0998, 1.1002),  // 2 close above: the entry fires (previous bar false)
        bar(1.1002, 1.1005, 1.1001, 1.1004),  // 3 buy fills at this open 1.1002; still true: edge seen
        bar(1.1004, 1.1004, 1.1002, 1.1003),  // 4 still true: edge seen
        bar(1.1003, 1.1003, 1.0984, 1.0985),  // 5 close below 1.0990: the exit closes
        bar(1.0985, 1.0986, 1.0984, 1.0985),  // 6 close fills at this open 1.0985; exit again, nothing open
        bar(1.0985, 1.1006, 1.0985, 1.1005),  // 7 close above after a false bar: fires again
        bar(1.1005, 1.1006, 1.1004, 1.1006),  // 8 buy fills at 1.1005: SL 1.0975, TP 1.1065
        // 9: a bullish bar's path is open, high, low, close at 0, 15, 30 and 45 s; the first price at
        // or above the 1.1065 target is the high 1.1070 at 15 s: the path crossed the target, which
        // fills at its level.
        bar(1.1006, 1.1070, 1.1006, 1.1068), bar(1.1068, 1.1069, 1.1066, 1.1067),  // 10 true since bar 7: no new entry
        bar(1.1067, 1.1068, 1.1066, 1.1067),                                       // 11
    };
    write_bars(rows);
    const ojson spec = spec_with(
        ojson::array({rule("Entrada", "entry", compare_close("gt", 1.1000), ojson::array({buy(0.1, 30, 60)})),
                      rule("Salida", "exit", compare_close("lt", 1.0990), ojson::array({{{"action", "close"}}}))}));
    const RunResult result = run(spec, rows.size());

    const auto& trades = result.journal->trades_view();
    ASSERT_EQ(trades.size(), 2u);
    EXPECT_EQ(trades[0].side, OrderSide::buy);
    EXPECT_DOUBLE_EQ(trades[0].volume, 0.1);
    EXPECT_NEAR(trades[0].open_price, 1.1002, 1e-9);
    EXPECT_EQ(trades[0].open_time, kMonday + 3 * kMinute);
    EXPECT_NEAR(trades[0].close_price, 1.0985, 1e-9);
    EXPECT_EQ(trades[0].close_time, kMonday + 6 * kMinute);
    EXPECT_EQ(trades[0].close_reason, corvane::engine::CloseReason::manual);
    EXPECT_NEAR(*trades[0].stop_loss_at_open, 1.0972, 1e-9);
    EXPECT_NEAR(trades[1].open_price, 1.1005, 1e-9);
    EXPECT_EQ(trades[1].open_time, kMonday + 8 * kMinute);
    EXPECT_NEAR(*trades[1].take_profit_at_open, 1.1065, 1e-9);
    EXPECT_NEAR(trades[1].close_price, 1.1065, 1e-9);
    EXPECT_EQ(trades[1].close_reason, corvane::engine::CloseReason::take_profit);
    EXPECT_EQ(trades[1].close_time, kMonday + 9 * kMinute + 15 * corvane::common::kMicrosPerSecond);

    // One record per revealed bar (the last bar has no later event to reveal it).
    ASSERT_TRUE(result.visual_trace);
    const auto trace = trace_of(result);
    ASSERT_EQ(trace.size(), rows.size() - 1);
    for (std::size_t i = 0; i < trace.size(); ++i) {
        EXPECT_EQ(trace[i].bar_index, static_cast<std::int64_t>(i));
        EXPECT_EQ(trace[i].timestamp_utc, kMonday + static_cast<UtcMicros>(i) * kMinute);
    }
    const auto outcome = [&](std::size_t bar_index, std::size_t rule_index) {
        return rule_state(trace[bar_index], rule_index)["outcome"].get<std::string>();
    };
    EXPECT_EQ(outcome(1, 0), "not_matched");
    EXPECT_EQ(outcome(2, 0), "executed");
    EXPECT_EQ(outcome(3, 0), "omitted");
    EXPECT_EQ(rule_state(trace[3], 0)["diagnostic_code"], "ENTRY_EDGE_ALREADY_SEEN");
    EXPECT_EQ(outcome(5, 1), "executed");
    EXPECT_EQ(outcome(6, 1), "no_action");
    EXPECT_EQ(trace[6].actions[0]["reason_code"], "NO_STATE_CHANGE");
    EXPECT_EQ(outcome(7, 0), "executed");
    EXPECT_EQ(outcome(10, 0), "omitted");
    // The executed buy carries the broker's order; the fill appears among the next bar's events.
    const ojson& submitted = trace[2].actions[0];
    EXPECT_EQ(submitted["broker_result"]["kind"], "order_submitted");
    EXPECT_EQ(submitted["values"]["stop_loss"], 30.0);
    EXPECT_EQ(trace[2].execution_policy["session_key"], "2024-01-08@0000-0000/+0");
    bool filled = false;
    for (const ojson& e : trace[2].broker_events) filled = filled || e["event"] == "fill";
    EXPECT_TRUE(filled);
    EXPECT_EQ(result.strategy_spec_json->at("metadata")["name"], "Prueba runtime");
}

TEST_F(VisualRuntime, ATraceStreamedToItsFileHoldsWhatTheListedTraceHolds) {
    // The entries, exits, fills and omissions of the first fixture, run once with the trace held
    // in memory and once streamed to the results root as the run goes; both saved as run folders.
    const std::vector<Row> rows = {
        bar(1.0995, 1.0996, 1.0994, 1.0995), bar(1.0995, 1.0999, 1.0995, 1.0998), bar(1.0998, 1.1003, 1.0998, 1.1002),
        bar(1.1002, 1.1005, 1.1001, 1.1004), bar(1.1004, 1.1004, 1.1002, 1.1003), bar(1.1003, 1.1003, 1.0984, 1.0985),
        bar(1.0985, 1.0986, 1.0984, 1.0985), bar(1.0985, 1.1006, 1.0985, 1.1005), bar(1.1005, 1.1006, 1.1004, 1.1006),
        bar(1.1006, 1.1070, 1.1006, 1.1068), bar(1.1068, 1.1069, 1.1066, 1.1067), bar(1.1067, 1.1068, 1.1066, 1.1067),
    };
    write_bars(rows);
    const ojson spec = spec_with(
        ojson::array({rule("Entrada", "entry", compare_close("gt", 1.1000), ojson::array({buy(0.1, 30, 60)})),
                      rule("Salida", "exit", compare_close("lt", 1.0990), ojson::array({{{"action", "close"}}}))}));
    // One class for both runs, so the node ids the migration gives are the same.
    const auto cls = visual::build_visual_strategy(visual::parse_strategy_spec(spec));
    const fs::path results = dir_.path() / "results";
    const RunResult listed = corvane::engine::run_backtest(*cls, {}, config(rows.size()), data_root());
    const RunResult streamed = corvane::engine::run_backtest(*cls, {}, config(rows.size()), data_root(), std::nullopt,
                                                             {}, std::nullopt, std::nullopt, results);
    ASSERT_TRUE(listed.visual_trace);
    EXPECT_FALSE(streamed.visual_trace);  // nothing held in memory
    ASSERT_TRUE(streamed.visual_trace_spool);
    EXPECT_EQ(streamed.visual_trace_spool->size(), listed.visual_trace->size());

    const auto stored = [](const fs::path& folder) {
        std::string text =
            corvane::engine::load_visual_trace(folder, std::nullopt, std::nullopt, 0, 1000)["records"].dump();
        // The broker names its orders, fills and positions afresh in each run.
        static const std::regex broker_id("\"[OFP][0-9a-f]{12}\"");
        std::map<std::string, std::size_t> ordinal;
        std::string out;
        std::size_t from = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), broker_id); it != std::sregex_iterator(); ++it) {
            out.append(text, from, static_cast<std::size_t>(it->position()) - from);
            out += "\"#" + std::to_string(ordinal.emplace(it->str(), ordinal.size()).first->second) + "\"";
            from = static_cast<std::size_t>(it->position() + it->length());
        }
        return out.append(text, from);
    };
    const std::string from_list = stored(corvane::engine::persist(listed, results));
    const std::string from_stream = stored(corvane::engine::persist(streamed, results));
    EXPECT_NE(from_list.find(R"("event":"fill")"), std::string::npos);
    EXPECT_EQ(from_stream, from_list);
    EXPECT_EQ(ojson::parse(from_stream).size(), rows.size() - 1);
}

// The position state and constant conditions written as the compact dump of their trees: id, type,
// result, then the state asked for and the one seen. Entering when flat and leaving when long makes
// the state alternate from bar to bar, seen before the bar's own actions.
TEST_F(VisualRuntime, PositionStateAndConstantTracesAreTheCompactFormOfTheirTrees) {
    std::vector<Row> rows;
    for (int i = 0; i < 8; ++i) rows.push_back(bar(1.1000, 1.1004, 1.0996, 1.1000 + 0.0001 * (i % 2)));
    write_bars(rows);
    const char* flat_id = "eeeeeeee-0000-4000-8000-000000000001";
    const char* always_id = "eeeeeeee-0000-4000-8000-000000000002";
    const char* enter_id = "eeeeeeee-0000-4000-8000-000000000003";
    const char* long_id = "eeeeeeee-0000-4000-8000-000000000004";
    const ojson enter{{"id", enter_id},
                      {"type", "logic"},
                      {"operator", "and"},
                      {"inputs", ojson::array({{{"id", flat_id}, {"type", "position_state"}, {"state", "flat"}},
                                               {{"id", always_id}, {"type", "constant"}, {"value", true}}})}};
    const ojson spec =
        spec_with(ojson::array({rule("Entrada", "entry", enter, ojson::array({buy(0.1, 30)})),
                                rule("Salida", "exit", {{"id", long_id}, {"type", "position_state"}, {"state", "long"}},
                                     ojson::array({{{"action", "close"}}}))}));
    const RunResult result = run(spec, rows.size());
    const auto trace = trace_of(result);
    ASSERT_EQ(trace.size(), rows.size() - 1);
    const auto state_text = [](const char* id, bool result, const char* wanted, const char* seen) {
        return std::string("{\"id\": \"") + id +
               "\", \"type\": \"position_state\", \"result\": " + (result ? "true" : "false") + ", \"state\": \"" +
               wanted + "\", \"actual_state\": \"" + seen + "\"}";
    };
    for (std::size_t b = 0; b < trace.size(); ++b) {
        const bool flat = b % 2 == 0;
        const char* seen = flat ? "flat" : "long";
        const std::string entry_condition = std::string("{\"id\": \"") + enter_id +
                                            "\", \"type\": \"logic\", \"result\": " + (flat ? "true" : "false") +
                                            ", \"operator\": \"and\", \"children\": [" +
                                            state_text(flat_id, flat, "flat", seen) + ", {\"id\": \"" + always_id +
                                            "\", \"type\": \"constant\", \"result\": true}]}";
        const std::string& rules = *result.visual_trace->at(b).rules_json;
        EXPECT_NE(rules.find("\"condition\": " + entry_condition + ", "), std::string::npos) << b << ": " << rules;
        EXPECT_NE(rules.find("\"condition\": " + state_text(long_id, !flat, "long", seen) + ", "), std::string::npos)
            << b << ": " << rules;
        EXPECT_EQ(corvane::common::dump_compact(trace[b].rules), rules) << b;
    }
    EXPECT_EQ(result.journal->trades_view().size(), trace.size() / 2);
}

TEST_F(VisualRuntime, ConditionTracesNameEachKindOfOperandInTheCompactFormOfTheirTree) {
    // Closes 1.0990, 1.0995, 1.1005, 1.0998, 1.1002: close crosses the literal 1.1000 upwards on bars 2
    // and 4, and falls through the open of its bar on bar 3 only.
    const std::vector<Row> rows = {bar(1.0992, 1.0993, 1.0989, 1.0990), bar(1.0996, 1.0997, 1.0994, 1.0995),
                                   bar(1.0995, 1.1006, 1.0995, 1.1005), bar(1.1005, 1.1005, 1.0997, 1.0998),
                                   bar(1.0998, 1.1003, 1.0998, 1.1002), bar(1.1002, 1.1003, 1.1001, 1.1002)};
    write_bars(rows);
    const char* level = "dddddddd-0000-4000-8000-000000000001";
    const char* level_literal = "dddddddd-0000-4000-8000-000000000002";
    const char* level_ref = "dddddddd-0000-4000-8000-000000000003";
    const char* open_series = "dddddddd-0000-4000-8000-000000000004";
    const ojson literal{{"id", level_literal},
                        {"type", "literal"},
                        {"value_type", "price"},
                        {"price_role", "level"},
                        {"value", 1.1000}};
    const ojson cross_literal{
        {"type", "cross"}, {"operator", "crosses_above"}, {"left", close_series()}, {"right", literal}};
    const ojson cross_open{{"type", "cross"},
                           {"operator", "crosses_below"},
                           {"left", close_series()},
                           {"right", {{"id", open_series}, {"type", "ohlc"}, {"field", "open"}}}};
    const ojson above_parameter{{"type", "compare"},
                                {"operator", "gt"},
                                {"left", {{"type", "series_value"}, {"series", close_series()}, {"offset_bars", 0}}},
                                {"right", {{"id", level_ref}, {"type", "parameter_ref"}, {"parameter_id", level}}}};
    const ojson nested{
        {"type", "logic"},
        {"operator", "or"},
        {"inputs", ojson::array({above_parameter,
                                 {{"type", "logic"},
                                  {"operator", "and"},
                                  {"inputs", ojson::array({cross_open, {{"type", "constant"}, {"value", true}}})}}})}};
    ojson spec = spec_with(ojson::array(
        {rule("Negada", "entry", {{"type", "logic"}, {"operator", "not"}, {"inputs", ojson::array({cross_literal})}},
              ojson::array({buy(0.1, 30)})),
         rule("Anidada", "exit", nested, ojson::array({{{"action", "close"}}}))}));
    spec["parameters"] = ojson::array({{{"id", level},
                                        {"name", "nivel"},
                                        {"value_type", "price"},
                                        {"price_role", "level"},
                                        {"default", 1.0999},
                                        {"minimum", 1.0}}});
    const RunResult result = run(spec, rows.size());
    const auto trace = trace_of(result);
    ASSERT_EQ(trace.size(), rows.size() - 1);
    for (std::size_t b = 0; b < trace.size(); ++b) {
        // The text is the compact dump of the tree it reads as: the same bytes, key order kept.
        EXPECT_EQ(corvane::common::dump_compact(trace[b].rules), *result.visual_trace->at(b).rules_json) << b;
    }
    // Bar 0 has no previous close: the cross is not ready and so is the rule.
    EXPECT_EQ(trace[0].rules[0]["condition"]["diagnostic_code"], "VALUE_NOT_READY");

    const std::vector<std::tuple<std::size_t, bool, bool, bool>> expected = {
        // bar, the literal cross, the parameter comparison, the cross below the open
        {1, false, false, false},
        {2, true, true, false},
        {3, false, false, true},
        {4, true, true, false}};
    for (const auto& [b, crossed, above, below_open] : expected) {
        const ojson& negated = trace[b].rules[0]["condition"];
        EXPECT_EQ(negated["result"], !crossed) << b;
        const ojson& cross = negated["children"][0];
        EXPECT_EQ(cross["result"], crossed) << b;
        const ojson fixed{{"id", level_literal}, {"label", "valor fijo"}, {"value", 1.1}};
        EXPECT_EQ(cross["right_now"], fixed) << b;
        EXPECT_EQ(cross["right_previous"], fixed) << b;
        EXPECT_EQ(cross["left_previous"]["offset_bars"], 1) << b;

        const ojson& either = trace[b].rules[1]["condition"];
        EXPECT_EQ(either["result"], above || below_open) << b;
        const ojson& compare = either["children"][0];
        EXPECT_EQ(compare["right"], (ojson{{"id", level_ref}, {"label", "nivel"}, {"value", 1.0999}})) << b;
        EXPECT_EQ(compare["result"], above) << b;
        const ojson& inner = either["children"][1];
        EXPECT_EQ(inner["result"], below_open) << b;
        EXPECT_EQ(inner["children"][1]["result"], true) << b;  // a constant, built as a tree inside the text
        const ojson& open_now = inner["children"][0]["right_now"];
        EXPECT_EQ(open_now["id"], open_series) << b;
        EXPECT_EQ(open_now["label"], "open") << b;
        EXPECT_EQ(open_now["offset_bars"], 0) << b;
        EXPECT_EQ(open_now["value"], rows[b][0]) << b;
    }
}

TEST_F(VisualRuntime, ThePolicySnapshotKeysTheSessionAndDayInTheTradingTimezone) {
    write_bars({bar(1.1, 1.1001, 1.0999, 1.1), bar(1.1, 1.1001, 1.0999, 1.1), bar(1.1, 1.1001, 1.0999, 1.1)});
    struct Case {
        int start, end, offset;
        const char* session_key;  // of the first bar, Monday 2024-01-08 00:00 UTC
        const char* day_key;
    };
    const std::vector<Case> cases = {
        {540, 1020, -300, "2024-01-07@0540-1020/-300", "2024-01-07"},  // Sunday 19:00 in UTC-5
        {1320, 120, 120, "2024-01-08@1320-0120/+120", "2024-01-08"},   // past midnight, at its end
        {0, 0, -60, "2024-01-07@0000-0000/-60", "2024-01-07"},
        {5, 1439, 0, "2024-01-08@0005-1439/+0", "2024-01-08"},
    };
    for (const Case& c : cases) {
        const RunResult result = run_on_schedule(c.start, c.end, c.offset, 3);
        const ojson snapshot = trace_of(result).at(0).execution_policy;
        EXPECT_EQ(snapshot["session_key"], c.session_key) << c.session_key;
        EXPECT_EQ(snapshot["day_key"], c.day_key) << c.session_key;
    }
}

// The session and day keys are written again only when their day changes: over three days of M1
// every record still carries the keys of its own bar, for sessions that wrap midnight, start late
// in the day or take the whole day, in timezones both sides of UTC.
TEST_F(VisualRuntime, ThePolicyKeysFollowEveryBarAcrossDaysAndSessionsThatWrapMidnight) {
    const std::size_t bars = 3 * 1440;
    write_bars(std::vector<Row>(bars, bar(1.1, 1.1001, 1.0999, 1.1)));
    struct Case {
        int start, end, offset;
    };
    const std::vector<Case> cases = {{1320, 120, 120}, {540, 1020, -300}, {0, 0, 0}, {30, 30, 60}};
    for (const Case& c : cases) {
        const RunResult result = run_on_schedule(c.start, c.end, c.offset, bars);
        ASSERT_GE(result.visual_trace->size(), bars - 1);
        std::set<std::string> sessions;
        for (const auto& r : *result.visual_trace) {
            const ojson snapshot = ojson::parse(*r.execution_policy_json);
            // The policy reads the clock when the bar has closed, a minute after its start.
            const UtcMicros visible = r.timestamp_utc + kMinute + c.offset * kMinute;
            const auto civil = corvane::common::to_civil(visible);
            const int minute = civil.hour * 60 + civil.minute;
            const bool yesterday = c.start == c.end ? minute < c.start : c.start > c.end && minute < c.end;
            const auto date = [](UtcMicros t) {
                const auto d = corvane::common::to_civil(t);
                char text[16];
                std::snprintf(text, sizeof text, "%04d-%02d-%02d", d.year, d.month, d.day);
                return std::string(text);
            };
            char rest[32];
            std::snprintf(rest, sizeof rest, "@%04d-%04d/%+d", c.start, c.end, c.offset);
            const std::string session = date(yesterday ? visible - corvane::common::kMicrosPerDay : visible) + rest;
            ASSERT_EQ(snapshot["day_key"], date(visible)) << r.bar_index;
            ASSERT_EQ(snapshot["session_key"], session) << r.bar_index;
            sessions.insert(session);
        }
        EXPECT_GE(sessions.size(), 3u) << c.start << "-" << c.end;  // one a day at least
    }
}

// The texts of recent floats are kept by their bits: whatever lands in the same slot, each value
// reads as append_float writes it, zero and negative zero apart, and a value that is not finite
// fails every time instead of being kept.
TEST(VisualFloatTexts, EveryValueReadsAsAppendFloatWritesItAndNonFiniteOnesAlwaysFail) {
    corvane::visual::detail::FloatTexts texts;
    std::vector<double> values = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.5,
                                  0.1 + 0.2,
                                  1e16,
                                  1e-5,
                                  5e-324,
                                  1.7976931348623157e308,
                                  1.0845000000000002,
                                  123456789012345680.0};
    for (int i = 0; i < 5000; ++i) values.push_back(1.08 + i * 1.37e-7 + std::sin(i) * 1e-4);
    for (int pass = 0; pass < 3; ++pass) {
        for (std::size_t k = 0; k < values.size(); ++k) {
            // Now and then a value comes back while still kept, as the previous bar's operand does.
            const double v = values[pass == 2 ? (k * 7919) % values.size() : k];
            std::string expected = "x", got = "x";
            corvane::common::json_text::append_float(expected, v);
            texts.append(got, v);
            ASSERT_EQ(got, expected) << v;
            got = "x";
            texts.append(got, v);
            ASSERT_EQ(got, expected) << v;
        }
    }
    for (const double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        for (int again = 0; again < 2; ++again) {
            std::string out;
            EXPECT_THROW(texts.append(out, bad), std::invalid_argument);
        }
    }
}

TEST_F(VisualRuntime, AnEmaCrossIsNotReadyUntilItsSlowAverageHasValues) {
    std::vector<Row> rows;
    for (int i = 0; i < 40; ++i) {
        const double p = 1.10 + 0.0010 * std::sin(i / 3.0);
        rows.push_back(bar(p, p + 0.0001, p - 0.0001, p));
    }
    write_bars(rows);
    const ojson ma = [](const char* id, int period) {
        return ojson{{"id", id},
                     {"type", "moving_average"},
                     {"method", "EMA"},
                     {"source", close_series()},
                     {"period", lit(period, "bars")}};
    }(kFast, 3);
    ojson slow = ma;
    slow["id"] = kSlow;
    slow["period"] = lit(10, "bars");
    const ojson cross{{"type", "cross"},
                      {"operator", "crosses_above"},
                      {"left", {{"type", "indicator_ref"}, {"indicator_id", kFast}}},
                      {"right", {{"type", "indicator_ref"}, {"indicator_id", kSlow}}}};
    const RunResult result = run(spec_with(ojson::array({rule("Cruce", "entry", cross, ojson::array({buy(0.1, 30)}))}),
                                           ojson::array({ma, slow})),
                                 rows.size());
    const auto trace = trace_of(result);
    // EMA(10) first has a value on bar 9; the cross also reads the bar before, so bar 10 is the
    // first ready one.
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(trace[i].rules[0]["diagnostic_code"], "VALUE_NOT_READY") << i;
        EXPECT_EQ(trace[i].rules[0]["condition"]["result"], nullptr);
    }
    EXPECT_EQ(trace[10].rules[0]["diagnostic_code"], nullptr);
    EXPECT_EQ(trace[8].indicators[1]["value"], nullptr);
    EXPECT_TRUE(trace[9].indicators[1]["value"].is_number());
    EXPECT_EQ(trace[9].indicators[0]["label"], "EMA");
}

TEST_F(VisualRuntime, ARollingVwapOverAWindowWithoutVolumeIsNotReadyRatherThanZero) {
    // No volume at all: a VWAP of 0.0 would make `close > vwap` true on every bar.
    std::vector<Row> rows(8, bar(1.1, 1.1001, 1.0999, 1.1, 0.0));
    write_bars(rows);
    const ojson vwap{{"id", kVwap}, {"type", "vwap"}, {"period", lit(2, "bars")}};
    const ojson above{
        {"type", "compare"},
        {"operator", "gt"},
        {"left", {{"type", "series_value"}, {"series", close_series()}}},
        {"right", {{"type", "series_value"}, {"series", {{"type", "indicator_ref"}, {"indicator_id", kVwap}}}}}};
    const RunResult result =
        run(spec_with(ojson::array({rule("Sobre VWAP", "entry", above, ojson::array({buy(0.1, 30)}))}),
                      ojson::array({vwap})),
            rows.size());
    EXPECT_TRUE(result.journal->trades_view().empty());
    EXPECT_TRUE(result.broker->positions().empty());
    for (const auto& record : trace_of(result)) {
        EXPECT_EQ(record.rules[0]["diagnostic_code"], "VALUE_NOT_READY");
        EXPECT_EQ(record.indicators[0]["value"], nullptr);
    }
}

TEST_F(VisualRuntime, CandleExtremumAndCalendarConditionsReadClosedBarsAndTheRevealingInstant) {
    const std::vector<Row> rows = {
        bar(1.1000, 1.1010, 1.0990, 1.1005),   // 0 bullish
        bar(1.1000, 1.1010, 1.0990, 1.1000),   // 1 close = open: bearish, a doji, wicks both sides
        bar(1.1000, 1.1000, 1.0990, 1.1000),   // 2 zero body, only a lower wick: a hammer
        bar(1.1000, 1.10025, 1.0995, 1.1002),  // 3 body 2, lower wick 5, upper 0.5 pips; new high
        bar(1.1002, 1.1003, 1.1001, 1.1002),   // 4 reveals bar 3
    };
    write_bars(rows);
    const ojson high{{"type", "ohlc"}, {"field", "high"}};
    struct Case {
        const char* what;
        ojson when;
        const char* expected;  // per bar: T matched, F not matched, N not ready
    };
    const std::vector<Case> cases = {
        {"bearish", {{"type", "bar_direction"}, {"direction", "bearish"}}, "FTTF"},
        // Needs the bar before: not ready on the first bar. Bar 3: body 2 / range 7.5 pips.
        {"doji", {{"type", "candle_pattern"}, {"pattern", "doji"}}, "NTTF"},
        // The zero body of bar 2 is the machine epsilon: any lower wick passes, the upper must be 0.
        // Bar 3: lower 5 >= 2 x 2 pips, upper 0.5 <= 0.5 x 2 pips.
        {"hammer", {{"type", "candle_pattern"}, {"pattern", "hammer"}}, "NFTT"},
        {"breaks", {{"type", "extremum"}, {"relation", "breaks"}, {"series", high}, {"lookback", 2}}, "NFFT"},
        // Bar i is revealed at its close, 00:0(i+1): the minute read is that instant's.
        {"minute", {{"type", "calendar"}, {"operator", "minute"}, {"minute", 2}}, "FTFF"},
    };
    ojson rules = ojson::array();
    for (const Case& c : cases) rules.push_back(rule(c.what, "exit", c.when, ojson::array({{{"action", "close"}}})));
    const RunResult result = run(spec_with(rules), rows.size());
    const auto trace = trace_of(result);
    ASSERT_EQ(trace.size(), 4u);
    for (std::size_t k = 0; k < cases.size(); ++k) {
        std::string seen;
        for (const auto& record : trace) {
            const ojson& r = record.rules[k];
            seen += r["diagnostic_code"] == "VALUE_NOT_READY" ? 'N' : r["matched"].get<bool>() ? 'T' : 'F';
        }
        EXPECT_EQ(seen, cases[k].expected) << cases[k].what;
    }
}

// ---- policy and action mends ---------------------------------------------------------------------

ojson between(double low, double high) {
    return ojson{{"type", "logic"},
                 {"operator", "and"},
                 {"inputs", ojson::array({compare_close("gt", low), compare_close("lt", high)})}};
}

ojson open_policy(ojson extra) {
    ojson p{{"position_mode", "hedging"}, {"pyramiding", "allow"},   {"allow_duplicate_entries", true},
            {"max_positions", 5},         {"max_long_positions", 3}, {"max_short_positions", 3},
            {"max_pending_orders", 2},    {"max_pending_buy", 2},    {"max_pending_sell", 2}};
    p.update(extra);
    return p;
}

const ojson* action_of(const corvane::engine::VisualTraceRecord& r, const std::string& rule_id) {
    for (const ojson& a : r.actions) {
        if (a["rule_id"] == rule_id) return &a;
    }
    return nullptr;
}

TEST_F(VisualRuntime, AddingToTheCurrentSideChecksAndAddsOnTheSameMostRecentPosition) {
    // A long opened on bar 2, then a hedging short on bar 3: the most recent position is the short.
    // With one short allowed, adding to the current side is refused for the short side; checked
    // against the oldest (long) side it would pass and then add a second short.
    const std::vector<Row> rows = {bar(1.1, 1.1001, 1.0999, 1.1),       bar(1.1, 1.1009, 1.1, 1.1008),
                                   bar(1.1008, 1.1008, 1.0989, 1.0990), bar(1.0990, 1.1021, 1.0990, 1.1020),
                                   bar(1.1020, 1.1021, 1.1019, 1.1020), bar(1.1020, 1.1021, 1.1019, 1.1020)};
    write_bars(rows);
    ojson sell = buy(0.1, 100, std::nullopt, "sell");
    const ojson add{{"action", "add_position"},
                    {"side", "current"},
                    {"size", {{"mode", "fixed_lots"}, {"value", lit(0.1, "number")}}},
                    {"stop_loss", {{"mode", "pips"}, {"value", lit(30, "pips")}}},
                    {"max_positions", 5}};
    const ojson spec = spec_with(
        ojson::array({rule("Compra", "entry", between(1.1005, 1.1012), ojson::array({buy(0.1, 30)})),
                      rule("Venta", "entry", compare_close("lt", 1.0995), ojson::array({sell})),
                      rule("Añadir", "entry", compare_close("gt", 1.1015), ojson::array({add}))}),
        ojson::array(),
        open_policy({{"opposite_signal_policy", "hedge"}, {"max_long_positions", 2}, {"max_short_positions", 1}}));
    const RunResult result = run(spec, rows.size());
    const auto open = result.broker->positions();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(std::count_if(open.begin(), open.end(), [](const auto& p) { return p.side == OrderSide::sell; }), 1);
    const ojson added = trace_of(result)[3].rules[2];
    EXPECT_EQ(added["outcome"], "omitted");
    EXPECT_EQ(added["diagnostic_code"], "MAX_POSITIONS_DIRECTION");
}

TEST_F(VisualRuntime, AReversalThatCannotPlaceItsPendingOrderClosesNothing) {
    // Bar 1 leaves a buy limit far below; bar 2 opens a short; bar 3 wants another buy limit with
    // close_and_reverse while a buy limit is pending: the order cannot be placed, so the short
    // must stay open (closing it would be a change reported as none).
    const std::vector<Row> rows = {bar(1.1, 1.1001, 1.0999, 1.1),       bar(1.1, 1.1011, 1.1, 1.1010),
                                   bar(1.1010, 1.1010, 1.0989, 1.0990), bar(1.0990, 1.1021, 1.0990, 1.1020),
                                   bar(1.1020, 1.1021, 1.1019, 1.1020), bar(1.1020, 1.1021, 1.1019, 1.1020)};
    write_bars(rows);
    ojson limit = buy(0.1, 30);
    limit["order_type"] = "limit";
    limit["entry_distance"] = lit(50, "pips");
    const ojson spec = spec_with(
        ojson::array(
            {rule("Límite", "entry", between(1.1005, 1.1012), ojson::array({limit})),
             rule("Venta", "entry", compare_close("lt", 1.0995), ojson::array({buy(0.1, 100, std::nullopt, "sell")})),
             rule("Límite 2", "entry", compare_close("gt", 1.1015), ojson::array({limit}))}),
        ojson::array(), open_policy({{"opposite_signal_policy", "close_and_reverse"}}));
    const RunResult result = run(spec, rows.size());
    EXPECT_TRUE(result.journal->trades_view().empty());
    const auto open = result.broker->positions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].side, OrderSide::sell);
    EXPECT_EQ(result.broker->pending_orders().size(), 1u);
    const auto record = trace_of(result)[3];
    const ojson* second = action_of(record, record.rules[2]["id"].get<std::string>());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ((*second)["executed"], false);
    EXPECT_EQ((*second)["reason_code"], "NO_STATE_CHANGE");
    EXPECT_EQ(record.rules[2]["outcome"], "no_action");
}

TEST_F(VisualRuntime, AnExpiryAlreadyPastSkipsThatEntryAndTheRunGoesOn) {
    const std::vector<Row> rows = {bar(1.1, 1.1001, 1.0999, 1.1), bar(1.1, 1.1011, 1.1, 1.1010),
                                   bar(1.1010, 1.1010, 1.0989, 1.0990), bar(1.0990, 1.0991, 1.0989, 1.0990),
                                   bar(1.0990, 1.0991, 1.0989, 1.0990)};
    write_bars(rows);
    ojson stale = buy(0.1, 30);
    stale["order_type"] = "stop";
    stale["entry_distance"] = lit(10, "pips");
    stale["expiration"] = {{"mode", "timestamp"}, {"timestamp_utc", "2020-01-01T00:00:00Z"}};
    const ojson spec = spec_with(ojson::array(
        {rule("Stop caducado", "entry", compare_close("gt", 1.1005), ojson::array({stale})),
         rule("Venta", "entry", compare_close("lt", 1.0995), ojson::array({buy(0.1, 100, std::nullopt, "sell")}))}));
    const RunResult result = run(spec, rows.size());
    const ojson skipped = trace_of(result)[1].actions[0];
    EXPECT_EQ(skipped["executed"], false);
    EXPECT_EQ(skipped["rejected"], false);
    EXPECT_EQ(skipped["reason_code"], "VALUE_NOT_READY");
    EXPECT_EQ(skipped["reason"], "la fecha de expiración debe ser posterior al evento actual");
    EXPECT_TRUE(result.broker->pending_orders().empty());
    // The later sell still trades.
    const auto open = result.broker->positions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].side, OrderSide::sell);
}

TEST_F(VisualRuntime, PendingOrderEventsAreTheCompactFormOfTheBrokersOrderAndFillRecords) {
    // Bar 1 leaves a buy limit far below that expires after two bars; bar 2 a sell stop just below
    // that bar 3 fills: created, expired, filled and the fill, each as the broker's record gives it.
    const std::vector<Row> rows = {bar(1.1, 1.1001, 1.0999, 1.1),       bar(1.1, 1.1011, 1.1, 1.1010),
                                   bar(1.1010, 1.1010, 1.0989, 1.0990), bar(1.0990, 1.0991, 1.0970, 1.0975),
                                   bar(1.0975, 1.0976, 1.0974, 1.0975), bar(1.0975, 1.0976, 1.0974, 1.0975)};
    write_bars(rows);
    ojson limit = buy(0.1, 30);
    limit["order_type"] = "limit";
    limit["entry_distance"] = lit(50, "pips");
    limit["expiration"] = {{"mode", "bars"}, {"bars", 2}};
    limit["client_order_id"] = "lim\"ite";
    ojson stop = buy(0.2, 40, 80, "sell");
    stop["order_type"] = "stop";
    stop["entry_distance"] = lit(5, "pips");
    const ojson spec = spec_with(ojson::array({rule("Límite", "entry", between(1.1005, 1.1012), ojson::array({limit})),
                                               rule("Stop", "entry", between(1.0985, 1.0995), ojson::array({stop}))}),
                                 ojson::array(), open_policy(ojson::object()));
    const RunResult result = run(spec, rows.size());
    std::map<std::string, const corvane::engine::Order*> finished;
    for (const auto& o : result.broker->finished_orders()) finished.emplace(o.order_id, &o);
    std::multiset<std::string> seen;
    for (const auto& r : trace_of(result)) {
        for (const ojson& event : r.broker_events) {
            const std::string kind = event["event"].get<std::string>();
            ojson expected;
            if (kind == "pending_created") {
                ASSERT_TRUE(finished.contains(event["order_id"].get<std::string>()));
                corvane::engine::Order as_created = *finished.at(event["order_id"].get<std::string>());
                as_created.status = corvane::engine::OrderStatus::pending;
                expected = visual::detail::order_record(as_created);
                expected["event"] = kind;
            } else if (kind == "pending_removed") {
                const auto& o = *finished.at(event["order_id"].get<std::string>());
                expected = ojson{{"event", kind},
                                 {"order_id", o.order_id},
                                 {"client_order_id", corvane::common::value_or_null(o.client_order_id)},
                                 {"status", corvane::engine::to_string(o.status)},
                                 {"reason", corvane::common::value_or_null(o.cancel_reason)}};
                seen.insert(kind + " " + std::string(corvane::engine::to_string(o.status)));
                if (o.cancel_reason) seen.insert("reason " + *o.cancel_reason);
            } else {
                ASSERT_EQ(kind, "fill");
                const auto& fills = result.broker->fills();
                const auto fill = std::find_if(fills.begin(), fills.end(),
                                               [&](const auto& f) { return f.fill_id == event["fill_id"]; });
                ASSERT_NE(fill, fills.end());
                expected = visual::detail::fill_record(*fill);
                expected["event"] = kind;
            }
            seen.insert(kind);
            EXPECT_EQ(corvane::common::dump_compact(event), corvane::common::dump_compact(expected)) << r.bar_index;
        }
    }
    EXPECT_EQ(seen.count("pending_created"), 2u);
    EXPECT_EQ(seen.count("pending_removed cancelled"), 1u);
    EXPECT_EQ(seen.count("pending_removed filled"), 1u);
    EXPECT_EQ(seen.count("reason expired"), 1u);
    EXPECT_EQ(seen.count("fill"), 1u);
}

TEST_F(VisualRuntime, APartialCloseTakesWholeLotStepsAndClosesInFullBelowTheMinimumLot) {
    // Bar 1 buys; bar 2 (and only bar 2) closes a share of it.
    const std::vector<Row> rows = {bar(1.1, 1.1001, 1.0999, 1.1), bar(1.1, 1.1011, 1.1, 1.1010),
                                   bar(1.1010, 1.1010, 1.0989, 1.0990), bar(1.0990, 1.1001, 1.0990, 1.1000),
                                   bar(1.1000, 1.1001, 1.0999, 1.1000)};
    write_bars(rows);
    struct Case {
        double lots, percent, min_lot, closed, left;
    };
    const Case cases[] = {
        {0.03, 50, 0.01, 0.01, 0.02},  // 0.015 is no multiple of the 0.01 step: 0.01
        {0.3, 50, 0.01, 0.15, 0.15},   // exact
        {0.08, 50, 0.05, 0.08, 0.0},   // 0.04 would leave 0.04, below the 0.05 minimum: all of it
    };
    for (const Case& c : cases) {
        const ojson partial{{"action", "close_partial"}, {"mode", "percent"}, {"percent", lit(c.percent, "percent")}};
        const ojson spec = spec_with(
            ojson::array({rule("Compra", "entry", compare_close("gt", 1.1005), ojson::array({buy(c.lots, 30)})),
                          rule("Parcial", "exit", between(1.0985, 1.0995), ojson::array({partial}))}));
        auto cfg = config(rows.size());
        cfg.risk_min_lot = c.min_lot;
        const RunResult result = run(spec, rows.size(), cfg);
        const auto& trades = result.journal->trades_view();
        ASSERT_EQ(trades.size(), 1u) << c.lots;
        EXPECT_NEAR(trades[0].volume, c.closed, 1e-9) << c.lots;
        const auto open = result.broker->positions();
        EXPECT_NEAR(open.empty() ? 0.0 : open[0].volume, c.left, 1e-9) << c.lots;
        EXPECT_EQ(trace_of(result)[2].rules[1]["outcome"], "executed") << c.lots;
    }
}

// ---- the compiler and run errors -----------------------------------------------------------------

TEST(VisualCompiler, ClassNamesKeepAsciiLettersDigitsAndUnderscoresOnly) {
    struct Case {
        const char* name;
        const char* expected;
    };
    const Case cases[] = {
        {"Cruce de medias", "Visual_Cruce_de_medias_1a2b3c4d"},
        {"¡Ñandú!", "Visual_and_1a2b3c4d"},
        {"---", "Visual_VisualStrategy_1a2b3c4d"},
    };
    for (const Case& c : cases) {
        ojson spec =
            spec_with(ojson::array({rule("Entrada", "entry", compare_close("gt", 1.1), ojson::array({buy(0.1, 30)}))}));
        spec["id"] = "1a2b3c4d-0000-4000-8000-000000000000";
        spec["metadata"]["name"] = c.name;
        EXPECT_EQ(visual::build_visual_strategy(visual::parse_strategy_spec(spec))->name(), c.expected) << c.name;
    }
}

TEST(VisualCompiler, ParametersBecomeEngineParamsAndTheTimeframeItsLabel) {
    ojson spec =
        spec_with(ojson::array({rule("Entrada", "entry", compare_close("gt", 1.1), ojson::array({buy(0.1, 30)}))}),
                  ojson::array(), ojson::object(), "MN");
    spec["parameters"] = ojson::array({{{"id", "bbbbbbbb-0000-4000-8000-000000000001"},
                                        {"name", "fast"},
                                        {"value_type", "bars"},
                                        {"default", 12},
                                        {"minimum", 5},
                                        {"maximum", 50}}});
    const auto cls = visual::build_visual_strategy(visual::parse_strategy_spec(spec));
    EXPECT_EQ(cls->timeframe(), "MN1");
    EXPECT_FALSE(cls->transferable());
    const auto params = cls->param_specs();
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0].first, "fast");
    EXPECT_EQ(params[0].second.default_value.value, 12.0);
    EXPECT_EQ(params[0].second.min->value, 5.0);
    EXPECT_EQ(params[0].second.max->value, 50.0);
    EXPECT_EQ(params[0].second.step.value, 1.0);
    EXPECT_EQ(params[0].second.label, "fast");
}

TEST(VisualCompiler, ASpecWithValidationIssuesIsRefusedWithCodesAndPathsOnly) {
    const ojson cross{{"type", "cross"},
                      {"operator", "crosses_above"},
                      {"left", {{"type", "indicator_ref"}, {"indicator_id", kFast}}},
                      {"right", lit(30.0)}};
    const ojson payload = spec_with(ojson::array({rule("Entrada", "entry", cross, ojson::array({buy(0.1, 30)}))}));
    // The model builds the spec; only the semantic pass finds the dangling reference.
    const visual::StrategySpec spec = visual::StrategySpec::from_json(payload);
    try {
        visual::build_visual_strategy(spec);
        FAIL() << "compiled";
    } catch (const visual::VisualCompileError& e) {
        EXPECT_EQ(std::string(e.what()), "DANGLING_REFERENCE en rules[0].when.left.indicator_id");
    }
}

TEST_F(VisualRuntime, AFaultAtRunTimeFailsTheRunNamingTheRuleAndTheNode) {
    std::vector<Row> rows(6, bar(1.1, 1.1001, 1.0999, 1.1));
    write_bars(rows);
    const char* look = "bbbbbbbb-0000-4000-8000-000000000009";
    const char* trend_id = "cccccccc-0000-4000-8000-000000000009";
    ojson spec = spec_with(ojson::array({rule("Tendencia", "entry",
                                              {{"id", trend_id},
                                               {"type", "trend"},
                                               {"operator", "rising"},
                                               {"series", close_series()},
                                               {"lookback", {{"type", "parameter_ref"}, {"parameter_id", look}}}},
                                              ojson::array({buy(0.1, 30)}))}));
    spec["parameters"] =
        ojson::array({{{"id", look}, {"name", "look"}, {"value_type", "bars"}, {"default", 2}, {"minimum", 1}}});
    const auto cls = visual::build_visual_strategy(visual::parse_strategy_spec(spec));
    try {
        corvane::engine::run_backtest(*cls, {{"look", {2.5, false}}}, config(rows.size()), data_root());
        FAIL() << "ran";
    } catch (const visual::VisualRuntimeError& e) {
        EXPECT_EQ(e.code(), "INVALID_PERIOD");
        EXPECT_EQ(std::string(e.what()), "INVALID_PERIOD en nodo " + std::string(look).substr(0, 0) + e.node_id() +
                                             ": período no entero o no positivo (regla «Tendencia»)");
    }
    // A value past what the indicators take (2^31 does not even fit their period) fails the run too
    // instead of ending it with nothing ever ready.
    for (const double huge : {100001.0, 2147483648.0}) {
        try {
            corvane::engine::run_backtest(*cls, {{"look", {huge, false}}}, config(rows.size()), data_root());
            ADD_FAILURE() << "ran with " << huge;
        } catch (const visual::VisualRuntimeError& e) {
            EXPECT_EQ(e.code(), "INVALID_PERIOD");
            EXPECT_EQ(std::string(e.what()),
                      "INVALID_PERIOD en nodo " + e.node_id() + ": período mayor que 100000 velas (regla «Tendencia»)");
        }
    }
}

// ---- native indicators and dynamic trailing ------------------------------------------------------

TEST_F(VisualRuntime, EveryNativeIndicatorTypeRunsWithItsLabelAndPeriodLevelsReadTheDayBefore) {
    // Two days of M1 bars: the day levels of offset 1 have a whole first day to read on the second.
    std::vector<Row> rows;
    for (int i = 0; i < 1500; ++i) {
        const double c = 1.10 + 0.003 * std::sin(i / 40.0) + 0.0006 * std::cos(i / 7.0);
        const double o = rows.empty() ? c : rows.back()[3];
        rows.push_back(bar(o, std::max(o, c) + 0.0002, std::min(o, c) - 0.0002, c, 5.0 + i % 7));
    }
    write_bars(rows);
    int next = 0;
    std::vector<std::pair<ojson, std::string>> cases;  // node without id, expected label
    const auto add = [&](ojson node, std::string label) { cases.emplace_back(std::move(node), std::move(label)); };
    const ojson src = close_series();
    add({{"type", "keltner_band"}, {"period", lit(10, "bars")}, {"band", "upper"}}, "Keltner upper");
    add({{"type", "supertrend"}, {"atr_period", lit(10, "bars")}}, "SuperTrend");
    add({{"type", "ichimoku_component"},
         {"tenkan_period", lit(9, "bars")},
         {"kijun_period", lit(26, "bars")},
         {"senkou_b_period", lit(52, "bars")},
         {"component", "senkou_a"}},
        "Ichimoku senkou_a");
    add({{"type", "qqe_component"},
         {"source", src},
         {"rsi_period", lit(14, "bars")},
         {"smoothing_period", lit(5, "bars")},
         {"component", "trailing"}},
        "QQE trailing");
    add({{"type", "reflex"}, {"source", src}, {"period", lit(24, "bars")}}, "Reflex");
    add({{"type", "schaff_trend_cycle"},
         {"source", src},
         {"cycle_period", lit(10, "bars")},
         {"fast_period", lit(23, "bars")},
         {"slow_period", lit(50, "bars")}},
        "Schaff Trend Cycle");
    add({{"type", "sr_percent_rank"},
         {"length", lit(20, "bars")},
         {"atr_period", lit(30, "bars")},
         {"mode", "atr_tolerance"}},
        "S/R Percent Rank");
    add({{"type", "laguerre_rsi"}, {"source", src}, {"gamma", 0.6}}, "Laguerre RSI");
    add({{"type", "woodies_cci_component"},
         {"trend_period", lit(14, "bars")},
         {"turbo_period", lit(6, "bars")},
         {"component", "turbo"}},
        "Woodies CCI turbo");
    add({{"type", "gann_hi_lo"}, {"period", lit(10, "bars")}}, "Gann HiLo");
    add({{"type", "mt_atr"}, {"period", lit(14, "bars")}}, "MT ATR");
    add({{"type", "mt_keltner_band"}, {"period", lit(10, "bars")}, {"band", "lower"}}, "MT Keltner lower");
    add({{"type", "directional_ulcer_index"}, {"source", src}, {"period", lit(14, "bars")}, {"direction", "upside"}},
        "Ulcer Index upside");
    add({{"type", "awesome_oscillator"}, {"fast_period", lit(5, "bars")}, {"slow_period", lit(34, "bars")}},
        "Awesome Oscillator");
    add({{"type", "hma"}, {"source", src}, {"period", lit(16, "bars")}}, "hma");
    add({{"type", "vortex_component"}, {"period", lit(14, "bars")}, {"component", "plus"}}, "Vortex plus");
    add({{"type", "market_level"}, {"period", "day"}, {"field", "high"}, {"period_offset", 1}}, "high day anterior 1");
    add({{"type", "market_level"},
         {"period", "session"},
         {"field", "open"},
         {"session_mode", "custom"},
         {"start_minute_utc", 1200},
         {"end_minute_utc", 120}},
        "open session actual");
    add({{"type", "pivot_level"}, {"level", "r1"}}, "Pivote R1 day");
    add({{"type", "fibonacci_level"}, {"ratio", 1}}, "Fibonacci 1 day");
    add({{"type", "fibonacci_level"}, {"ratio", 0.618}, {"direction", "high_to_low"}, {"period", "week"}},
        "Fibonacci 0.618 week");
    ojson indicators = ojson::array();
    for (auto& [node, label] : cases) {
        char id[40];
        std::snprintf(id, sizeof id, "dddddddd-0000-4000-8000-%012d", ++next);
        node["id"] = id;
        indicators.push_back(node);
    }
    const RunResult result =
        run(spec_with(ojson::array({rule("Nunca", "entry", compare_close("gt", 9.0), ojson::array({buy(0.1, 30)}))}),
                      indicators),
            rows.size());
    const auto trace = trace_of(result);
    ASSERT_EQ(trace.size(), rows.size() - 1);
    const std::size_t probe = 1450;  // 00:10 on the second day
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const ojson& entry = trace[probe].indicators[k];
        EXPECT_EQ(entry["label"], cases[k].second);
        const bool weekly = k + 1 == cases.size();  // the week before the first one is not in the history
        EXPECT_EQ(entry["value"].is_number(), !weekly) << cases[k].second;
        EXPECT_EQ(trace[2].indicators[k]["value"].is_null(), true) << cases[k].second << " during its warm-up";
    }
    // The first day's high and its R1 pivot, read on the second day only.
    double high = 0, low = 10;
    for (std::size_t i = 0; i < 1440; ++i) high = std::max(high, rows[i][1]), low = std::min(low, rows[i][2]);
    const double pivot = (high + low + rows[1439][3]) / 3;
    EXPECT_NEAR(trace[probe].indicators[16]["value"].get<double>(), high, 1e-12);
    EXPECT_NEAR(trace[probe].indicators[18]["value"].get<double>(), 2 * pivot - low, 1e-12);
    EXPECT_NEAR(trace[probe].indicators[19]["value"].get<double>(), high, 1e-12);
    EXPECT_TRUE(trace[1439].indicators[16]["value"].is_null());
    // The custom session 20:00-02:00 began before the history (00:00): its first period never
    // shows; the one opened at 20:00 does.
    EXPECT_TRUE(trace[60].indicators[17]["value"].is_null());
    EXPECT_NEAR(trace[1201].indicators[17]["value"].get<double>(), rows[1200][0], 1e-12);

    // A Schaff cycle whose fast period is not below its slow one fails the run before any bar.
    ojson schaff = indicators[5];
    schaff["fast_period"] = lit(50, "bars");
    try {
        run(spec_with(ojson::array({rule("Nunca", "entry", compare_close("gt", 9.0), ojson::array({buy(0.1, 30)}))}),
                      ojson::array({schaff})),
            rows.size());
        FAIL() << "ran";
    } catch (const visual::VisualRuntimeError& e) {
        EXPECT_EQ(e.code(), "INVALID_PERIOD_ORDER");
        EXPECT_NE(std::string(e.what()).find("Schaff Trend Cycle requiere fast_period < slow_period"),
                  std::string::npos);
    }
}

// The dynamic trailing entries of a run by bar index: candidate and the stop the broker took.
std::map<std::size_t, std::pair<double, double>> trailing_moves(
    const std::vector<corvane::engine::VisualTraceRecord>& trace, std::vector<std::size_t>* not_ready = nullptr) {
    std::map<std::size_t, std::pair<double, double>> moves;
    for (std::size_t i = 0; i < trace.size(); ++i) {
        for (const ojson& a : trace[i].actions) {
            if (a["action"] != "dynamic_trailing_update") continue;
            if (a["reason_code"] == "VALUE_NOT_READY") {
                if (not_ready) not_ready->push_back(i);
                continue;
            }
            if (a["rejected"] == true) continue;
            EXPECT_EQ(a["executed"], true) << i;
            moves[i] = {a["values"]["candidate"].get<double>(), a["broker_result"]["stop_loss"].get<double>()};
        }
    }
    return moves;
}

TEST_F(VisualRuntime, ABarExtremaTrailingStopFollowsTheLowsOnlyUpwardsAndByAtLeastTheStep) {
    // A long from bar 1's open 1.1001 (SL 30 pips: 1.0971); an exit rule keeps it trailed.
    const std::vector<Row> rows = {
        bar(1.1000, 1.1002, 1.0998, 1.1001),  // 0 entry
        bar(1.1001, 1.1010, 1.1000, 1.1008),  // 1 filled; the trailing is registered
        bar(1.1008, 1.1015, 1.1006, 1.1012),  // 2
        bar(1.1012, 1.1020, 1.1010, 1.1018),  // 3
        bar(1.1018, 1.1022, 1.1009, 1.1020),  // 4
        bar(1.1020, 1.1030, 1.1016, 1.1028),  // 5
        bar(1.1028, 1.1035, 1.1025, 1.1033),  // 6
        bar(1.1033, 1.1034, 1.1010, 1.1012),  // 7
        bar(1.1012, 1.1013, 1.1011, 1.1012),  // 8
        bar(1.1012, 1.1013, 1.1011, 1.1012),  // 9
    };
    write_bars(rows);
    struct Case {
        const char* name;
        int lookback;
        double step_pips;  // 0: no step
        std::map<std::size_t, double> moves;
        std::vector<std::size_t> not_ready;
        bool stopped;  // bar 7 reaches the stop
    };
    const Case cases[] = {
        // Lows of the bar and the one before: 1.1000, 1.1006, then 1.1009 twice (3 pips up: below the
        // 5-pip step), then 1.1016; bar 7 falls through it.
        {"lookback 2, step 5", 2, 5, {{2, 1.1000}, {3, 1.1006}, {6, 1.1016}}, {}, true},
        // Four lows: not ready on bar 2 (three bars), then every rise of the lowest low, never a
        // fall (bar 7's 1.1010 is above the lowest of bars 4-7, 1.1009).
        {"lookback 4", 4, 0, {{3, 1.0998}, {4, 1.1000}, {5, 1.1006}, {6, 1.1009}, {8, 1.1010}}, {2}, false},
    };
    for (const Case& c : cases) {
        ojson trail{{"action", "set_trailing_stop"}, {"mode", "bar_extrema"}, {"lookback_bars", c.lookback}};
        if (c.step_pips > 0) trail["step"] = {{"mode", "pips"}, {"value", lit(c.step_pips, "pips")}};
        const ojson spec = spec_with(ojson::array(
            {rule("Compra", "entry", compare_close("gt", 1.1000), ojson::array({buy(0.1, 30)})),
             rule("Seguir", "exit", {{"type", "position_state"}, {"state", "long"}}, ojson::array({trail}))}));
        const RunResult result = run(spec, rows.size());
        const auto trace = trace_of(result);
        std::vector<std::size_t> not_ready;
        const auto moves = trailing_moves(trace, &not_ready);
        ASSERT_EQ(moves.size(), c.moves.size()) << c.name;
        for (const auto& [at, stop] : c.moves) {
            ASSERT_TRUE(moves.contains(at)) << c.name << " bar " << at;
            EXPECT_NEAR(moves.at(at).first, stop, 1e-9) << c.name << " bar " << at;
            EXPECT_NEAR(moves.at(at).second, stop, 1e-9) << c.name << " bar " << at;
        }
        EXPECT_EQ(not_ready, c.not_ready) << c.name;
        for (const std::size_t at : c.not_ready) {
            EXPECT_EQ(trace[at].actions[0]["reason"], "El trailing dinámico todavía no tiene datos suficientes.");
        }
        const auto& trades = result.journal->trades_view();
        const auto open = result.broker->positions();
        if (c.stopped) {
            ASSERT_EQ(trades.size(), 1u) << c.name;
            EXPECT_NEAR(trades[0].open_price, 1.1001, 1e-9);
            EXPECT_EQ(trades[0].close_reason, corvane::engine::CloseReason::stop_loss) << c.name;
            EXPECT_EQ(corvane::common::floor_div(trades[0].close_time - kMonday, kMinute), 7) << c.name;
        } else {
            EXPECT_TRUE(trades.empty()) << c.name;
            ASSERT_EQ(open.size(), 1u) << c.name;
            EXPECT_NEAR(*open[0].stop_loss, c.moves.rbegin()->second, 1e-9) << c.name;
        }
        // Registering it is the action's result, with no broker trailing of its own.
        const ojson* configured = action_of(trace[1], trace[1].rules[1]["id"].get<std::string>());
        ASSERT_NE(configured, nullptr);
        EXPECT_EQ(configured->at("broker_result")["kind"], "trailing_configured");
        EXPECT_EQ(configured->at("broker_result")["distance_price"], 0.0);
    }
}

TEST_F(VisualRuntime, ARefusedTrailingMoveIsRecordedAndTheNextBarMovesTheStop) {
    // Lookback 1: bar 2 closes at its low, so the candidate stop is the bid itself, which the
    // broker refuses; bar 3's low is below its close and the stop moves there.
    const std::vector<Row> rows = {
        bar(1.1000, 1.1002, 1.0998, 1.1001), bar(1.1001, 1.1010, 1.1000, 1.1008), bar(1.1008, 1.1015, 1.1006, 1.1006),
        bar(1.1006, 1.1012, 1.1004, 1.1010), bar(1.1010, 1.1012, 1.1008, 1.1010), bar(1.1010, 1.1012, 1.1008, 1.1010),
    };
    write_bars(rows);
    const ojson trail{{"action", "set_trailing_stop"}, {"mode", "bar_extrema"}, {"lookback_bars", 1}};
    const ojson spec = spec_with(
        ojson::array({rule("Compra", "entry", compare_close("gt", 1.1000), ojson::array({buy(0.1, 30)})),
                      rule("Seguir", "exit", {{"type", "position_state"}, {"state", "long"}}, ojson::array({trail}))}));
    const RunResult result = run(spec, rows.size());
    const auto trace = trace_of(result);
    const ojson& refused = trace[2].actions[0];
    EXPECT_EQ(refused["action"], "dynamic_trailing_update");
    EXPECT_EQ(refused["executed"], false);
    EXPECT_EQ(refused["rejected"], true);
    EXPECT_EQ(refused["reason_code"], "BrokerError");
    EXPECT_TRUE(refused["reason"].is_string());
    EXPECT_NEAR(refused["values"]["candidate"].get<double>(), 1.1006, 1e-9);
    EXPECT_FALSE(refused.contains("broker_result"));
    // The rules of that bar still ran, and the stop moved on the next one.
    EXPECT_EQ(trace[2].actions.back()["action"], "set_trailing_stop");
    const auto moves = trailing_moves(std::vector(trace.begin() + 3, trace.end()));
    ASSERT_EQ(moves.size(), 2u);  // 1.1004, then 1.1008
    EXPECT_NEAR(moves.at(0).second, 1.1004, 1e-9);
    EXPECT_NEAR(moves.at(1).second, 1.1008, 1e-9);
}

TEST_F(VisualRuntime, AnIndicatorDistanceTrailingStopKeepsItsDistanceBelowTheBidAndNeverFalls) {
    // Every true range is 10 pips, so MT ATR(2) is 0.0010 from bar 2; the stop trails 1.5 of it
    // (15 pips) below each close while that rises. The action needs the indicator ready, so it
    // registers on bar 2, not on bar 1 where the position is first open.
    const std::vector<Row> rows = {
        bar(1.1000, 1.1005, 1.0995, 1.1001),  // 0 entry
        bar(1.1001, 1.1006, 1.0996, 1.1004),  // 1 filled; the ATR is not ready
        bar(1.1004, 1.1009, 1.0999, 1.1008),  // 2 registered
        bar(1.1008, 1.1012, 1.1002, 1.1010),  // 3 1.0995
        bar(1.1010, 1.1011, 1.1001, 1.1002),  // 4 1.0987 would be lower: stays
        bar(1.1002, 1.1012, 1.1002, 1.1011),  // 5 1.0996
        bar(1.1011, 1.1012, 1.1002, 1.1003),  // 6 stays
        bar(1.1011, 1.1012, 1.1002, 1.1003),  // 7
    };
    write_bars(rows);
    const char* atr_id = "eeeeeeee-0000-4000-8000-000000000001";
    const ojson atr{{"id", atr_id}, {"type", "mt_atr"}, {"period", lit(2, "bars")}};
    const ojson trail{{"action", "set_trailing_stop"},
                      {"mode", "indicator_distance"},
                      {"indicator_id", atr_id},
                      {"distance", lit(1.5, "number")}};
    const ojson spec = spec_with(
        ojson::array({rule("Compra", "entry", compare_close("gt", 1.1000), ojson::array({buy(0.1, 30)})),
                      rule("Seguir", "exit", {{"type", "position_state"}, {"state", "long"}}, ojson::array({trail}))}),
        ojson::array({atr}));
    const RunResult result = run(spec, rows.size());
    const auto moves = trailing_moves(trace_of(result));
    const std::map<std::size_t, double> expected = {{3, 1.0995}, {5, 1.0996}};
    ASSERT_EQ(moves.size(), expected.size());
    for (const auto& [at, stop] : expected) {
        ASSERT_TRUE(moves.contains(at)) << at;
        EXPECT_NEAR(moves.at(at).second, stop, 1e-9) << at;
    }
    const auto open = result.broker->positions();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_NEAR(*open[0].stop_loss, 1.0996, 1e-9);
}

}  // namespace

// The stored trace text of a small run, pinned byte for byte: an EMA cross with indicators that
// become ready, entries both ways with SL/TP hits, an exit and omitted entries. Whatever the
// runtime changes in how it writes the trace, the bytes stored in visual_trace.parquet must not.
TEST_F(VisualRuntime, TheTraceTextOfASmallRunStaysByteForByteTheSame) {
    std::vector<Row> rows;
    for (int i = 0; i < 90; ++i) {
        const double p = 1.10 + 0.0045 * std::sin(i / 4.0) + 0.0003 * std::cos(i * 1.7);
        const double prev = i == 0 ? p : 1.10 + 0.0045 * std::sin((i - 1) / 4.0) + 0.0003 * std::cos((i - 1) * 1.7);
        rows.push_back(bar(prev, std::max(prev, p) + 0.0004, std::min(prev, p) - 0.0004, p, 5.0 + i % 7));
    }
    write_bars(rows);
    const auto ma = [](const char* id, int period) {
        return ojson{{"id", id},
                     {"type", "moving_average"},
                     {"method", "EMA"},
                     {"source", close_series()},
                     {"period", lit(period, "bars")}};
    };
    const auto cross = [](const char* op) {
        return ojson{{"type", "cross"},
                     {"operator", op},
                     {"left", {{"type", "indicator_ref"}, {"indicator_id", kFast}}},
                     {"right", {{"type", "indicator_ref"}, {"indicator_id", kSlow}}}};
    };
    const ojson logic{{"type", "logic"},
                      {"operator", "and"},
                      {"inputs", ojson::array({compare_close("lt", 1.0965), compare_close("gt", 1.0900)})}};
    const ojson spec = spec_with(
        ojson::array({rule("Compra", "entry", cross("crosses_above"), ojson::array({buy(0.1, 30, 60)})),
                      rule("Venta", "entry", cross("crosses_below"), ojson::array({buy(0.2, 30, 60, "sell")}), 90),
                      rule("Nivel", "entry", compare_close("gt", 1.1030), ojson::array({buy(0.1, 20)}), 110),
                      rule("Salida", "exit", logic, ojson::array({{{"action", "close"}}}))}),
        ojson::array({ma(kFast, 3), ma(kSlow, 8)}));
    // One class for the listed and the streamed run, so the node ids the migration gives are shared.
    const auto cls = visual::build_visual_strategy(visual::parse_strategy_spec(spec));
    const RunResult result = corvane::engine::run_backtest(*cls, {}, config(rows.size()), data_root());
    ASSERT_TRUE(result.visual_trace);
    ASSERT_GT(result.journal->trades_view().size(), 2u);

    std::string stored;
    for (const corvane::engine::VisualTraceRecord& r : *result.visual_trace) {
        stored += std::to_string(r.timestamp_utc) + ' ' + std::to_string(r.bar_index) + '\n';
        for (const auto* part :
             {&r.indicators_json, &r.rules_json, &r.actions_json, &r.broker_events_json, &r.execution_policy_json}) {
            ASSERT_TRUE(part->has_value());
            stored += **part;
            stored += '\n';
        }
    }
    // The migration gives unnamed nodes fresh ids, the broker its orders, fills and positions: each
    // id becomes the order of its first use.
    const auto canonical_of = [](const std::string& text) {
        static const std::regex uuid(
            "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|\"[OFP][0-9a-f]{12}\"");
        std::map<std::string, std::size_t> ordinal;
        std::string canonical;
        std::size_t from = 0;
        for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid); it != std::sregex_iterator(); ++it) {
            canonical.append(text, from, static_cast<std::size_t>(it->position()) - from);
            canonical += "#" + std::to_string(ordinal.emplace(it->str(), ordinal.size()).first->second);
            from = static_cast<std::size_t>(it->position() + it->length());
        }
        return canonical.append(text, from);
    };
    stored = canonical_of(stored);

    // The same run streamed to its file as a served job writes it: the file's rows, read back as
    // stored, in file order, are the same text record by record.
    const fs::path results = dir_.path() / "results";
    const RunResult streamed = corvane::engine::run_backtest(*cls, {}, config(rows.size()), data_root(), std::nullopt,
                                                             {}, std::nullopt, std::nullopt, results);
    ASSERT_TRUE(streamed.visual_trace_spool);
    const fs::path file = corvane::engine::persist(streamed, results) / corvane::engine::VISUAL_TRACE_FILE;
    corvane::data::detail::Database db(1);
    corvane::data::detail::Connection con(db);
    const auto read = corvane::data::detail::query_rows(
        con,
        "SELECT epoch_us(timestamp_utc), bar_index, indicators_json, rules_json, actions_json, "
        "broker_events_json, execution_policy_json FROM read_parquet('" +
            file.string() + "')");
    std::string from_file;
    for (const auto& row : read.rows) {
        from_file += std::to_string(std::get<std::int64_t>(row[0])) + ' ' +
                     std::to_string(std::get<std::int64_t>(row[1])) + '\n';
        for (std::size_t p = 2; p < row.size(); ++p) {
            from_file += std::get<std::string>(row[p]);
            from_file += '\n';
        }
    }
    EXPECT_EQ(read.rows.size(), result.visual_trace->size());
    EXPECT_EQ(canonical_of(from_file), stored);
    for (const char* seen : {"\"outcome\": \"executed\"", "\"outcome\": \"omitted\"", "\"event\": \"fill\"",
                             "\"diagnostic_reason\": ", "\"broker_result\": {\"orders\""}) {
        EXPECT_NE(stored.find(seen), std::string::npos) << seen;
    }
    // Written by the runtime as it built a tree per record and dumped it compactly.
    EXPECT_EQ(stored.size(), 271507u);
    EXPECT_EQ(corvane::common::sha256_hex(stored), "8e08239567e3e9470ff626b9778a8ce1618013aa59cc94b1041f4a4eb06f7a57");
    if (HasFailure()) std::cout << stored.substr(0, 6000) << "\n";
}

namespace {

// The rows of a run's stored trace file in file order, each record's instant, bar index and parts
// one per line, with the ids that differ from run to run (the migration's node ids, the broker's
// orders, fills and positions) replaced by the order of their first use.
std::string stored_trace_rows(const fs::path& file) {
    corvane::data::detail::Database db(1);
    corvane::data::detail::Connection con(db);
    const auto read = corvane::data::detail::query_rows(
        con,
        "SELECT epoch_us(timestamp_utc), bar_index, indicators_json, rules_json, actions_json, "
        "broker_events_json, execution_policy_json FROM read_parquet('" +
            file.string() + "')");
    std::string text;
    for (const auto& row : read.rows) {
        text += std::to_string(std::get<std::int64_t>(row[0])) + ' ' + std::to_string(std::get<std::int64_t>(row[1])) +
                '\n';
        for (std::size_t p = 2; p < row.size(); ++p) {
            text += std::get<std::string>(row[p]);
            text += '\n';
        }
    }
    static const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|\"[OFP][0-9a-f]{12}\"");
    std::map<std::string, std::size_t> ordinal;
    std::string canonical;
    std::size_t from = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), uuid); it != std::sregex_iterator(); ++it) {
        canonical.append(text, from, static_cast<std::size_t>(it->position()) - from);
        canonical += "#" + std::to_string(ordinal.emplace(it->str(), ordinal.size()).first->second);
        from = static_cast<std::size_t>(it->position() + it->length());
    }
    return canonical.append(text, from);
}

}  // namespace

// Logic nodes as the served strategies write them, pinned byte for byte in the stored file: the
// EMA cross entered only when flat (position state and cross under "and", periods as parameters,
// 1 % risk), and nested logic mixing the conditions written as text with one built as a tree,
// under "or", "and" and "not".
TEST_F(VisualRuntime, TheStoredTraceOfLogicNodesStaysByteForByteTheSame) {
    std::vector<Row> rows;
    for (int i = 0; i < 240; ++i) {
        const auto price = [](int k) { return 1.10 + 0.0040 * std::sin(k / 5.0) + 0.0004 * std::cos(k * 1.3); };
        const double p = price(i), prev = price(i == 0 ? 0 : i - 1);
        rows.push_back(bar(prev, std::max(prev, p) + 0.0003, std::min(prev, p) - 0.0003, p, 3.0 + i % 5));
    }
    write_bars(rows);
    const char* fast_param = "bbbbbbbb-0000-4000-8000-00000000000f";
    const char* slow_param = "bbbbbbbb-0000-4000-8000-00000000000a";
    const auto ema = [](const char* id, const char* param) {
        return ojson{{"id", id},
                     {"type", "moving_average"},
                     {"method", "EMA"},
                     {"source", close_series()},
                     {"period", {{"type", "parameter_ref"}, {"parameter_id", param}}}};
    };
    const auto param = [](const char* id, const char* name, int value) {
        return ojson{{"id", id},         {"name", name}, {"value_type", "bars"},
                     {"default", value}, {"minimum", 2}, {"maximum", 200}};
    };
    const auto cross = [](const char* op) {
        return ojson{{"type", "cross"},
                     {"operator", op},
                     {"left", {{"type", "indicator_ref"}, {"indicator_id", kFast}}},
                     {"right", {{"type", "indicator_ref"}, {"indicator_id", kSlow}}}};
    };
    const auto flat_and = [](ojson condition) {
        return ojson{{"type", "logic"},
                     {"operator", "and"},
                     {"inputs", ojson::array({{{"type", "position_state"}, {"state", "flat"}}, std::move(condition)})}};
    };
    const auto risked = [](const char* action) {
        return ojson::array({{{"action", action},
                              {"risk", {{"value", lit(1, "percent")}}},
                              {"stop_loss", {{"mode", "pips"}, {"value", lit(30, "pips")}}},
                              {"take_profit", {{"mode", "pips"}, {"value", lit(60, "pips")}}}}});
    };
    const ojson nested{
        {"type", "logic"},
        {"operator", "or"},
        {"inputs",
         ojson::array(
             {{{"type", "compare"},
               {"operator", "gt"},
               {"left", {{"type", "series_value"}, {"series", close_series()}, {"offset_bars", 1}}},
               {"right", {{"type", "literal"}, {"value_type", "price"}, {"price_role", "level"}, {"value", 1.1030}}}},
              {{"type", "logic"},
               {"operator", "and"},
               {"inputs", ojson::array({{{"type", "bar_direction"}, {"direction", "bullish"}},
                                        {{"type", "logic"},
                                         {"operator", "not"},
                                         {"inputs", ojson::array({{{"type", "cross"},
                                                                   {"operator", "crosses_below"},
                                                                   {"left", close_series()},
                                                                   {"right",
                                                                    {{"type", "literal"},
                                                                     {"value_type", "price"},
                                                                     {"price_role", "level"},
                                                                     {"value", 1.1020}}}}})}},
                                        {{"type", "constant"}, {"value", true}}})}}})}};

    const struct {
        const char* name;
        ojson rules;
        std::size_t size;
        const char* sha256;
        std::vector<std::string> seen;
    } cases[] = {
        {"cruce desde plano",
         ojson::array({rule("Compra", "entry", flat_and(cross("crosses_above")), risked("buy")),
                       rule("Venta", "entry", flat_and(cross("crosses_below")), risked("sell"))}),
         469447u,
         "ee2e78039abb69448a1dcbfc1714c8f28f80495005056ccca5e1c5c04cbcd6ba",
         {"\"actual_state\": \"short\"", "\"outcome\": \"executed\"", "\"diagnostic_code\": \"VALUE_NOT_READY\""}},
        {"lógica anidada",
         ojson::array({rule("Compra", "entry", flat_and(cross("crosses_above")), risked("buy")),
                       rule("Salida", "exit", nested, ojson::array({{{"action", "close"}}}))}),
         643912u,
         "7328c0d33b4d47e04fa6d0a7a216ae6320011c492bc4aa94a40aaefcb91a2597",
         {"\"type\": \"bar_direction\"", "\"operator\": \"not\"", "\"actual_state\": \"long\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ojson spec = spec_with(c.rules, ojson::array({ema(kFast, fast_param), ema(kSlow, slow_param)}));
        spec["parameters"] = ojson::array({param(fast_param, "fast", 5), param(slow_param, "slow", 13)});
        const auto cls = visual::build_visual_strategy(visual::parse_strategy_spec(spec));
        const fs::path results = dir_.path() / "results";
        const RunResult streamed = corvane::engine::run_backtest(*cls, {}, config(rows.size()), data_root(),
                                                                 std::nullopt, {}, std::nullopt, std::nullopt, results);
        ASSERT_TRUE(streamed.visual_trace_spool);
        EXPECT_GT(streamed.journal->trades_view().size(), 2u);
        const std::string stored =
            stored_trace_rows(corvane::engine::persist(streamed, results) / corvane::engine::VISUAL_TRACE_FILE);
        EXPECT_EQ(stored.size(), c.size);
        EXPECT_EQ(corvane::common::sha256_hex(stored), c.sha256);
        for (const std::string& text : c.seen) EXPECT_NE(stored.find(text), std::string::npos) << text;
        if (HasFailure()) std::cout << stored.substr(0, 4000) << "\n";
    }
}
