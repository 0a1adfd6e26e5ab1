// The Tavine Lab's deterministic maths on small worked examples computed by hand: budgets,
// gates, the evidence digest, complexity, semantic identity and the population selection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_backtester/ai/tavine/evidence.hpp"
#include "corvane_backtester/ai/tavine/selection.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "error_of.hpp"

namespace {

using namespace corvane::ai::tavine;
using corvane::common::ojson;
using corvane::testing::error_of;

TEST(TavineBudget, ReservationsStopExactlyAtTheLimit) {
    // Two of the four budget entries become limits: the null max_wall_clock_minutes is dropped,
    // and so is "note", which lacks the "max_" prefix. The usage starts one call short of 60, so a
    // single reservation lands on the limit.
    const ojson campaign{
        {"protocol",
         {{"budget",
           {{"max_ai_calls", 60}, {"max_backtests", 250.0}, {"max_wall_clock_minutes", nullptr}, {"note", 3}}}}},
        {"budget_usage", {{"ai_calls", 59}, {"wall_clock_minutes", 91.7}}}};
    CampaignBudget budget = CampaignBudget::from_campaign(campaign);
    EXPECT_EQ(budget.limits().size(), 2u);
    // 59 + 1 = 60 equals the limit and is still accepted; going past it is what gets refused.
    budget.reserve("ai_calls");
    // The fractional 91.7 minutes read from the campaign are cut to 91, not rounded to 92.
    EXPECT_EQ(budget.to_dict().dump(), R"({"ai_calls":60,"wall_clock_minutes":91})");
    // The message gives usage and limit as they stood before the refused call, without the amount
    // asked for.
    EXPECT_EQ(error_of<CampaignBudgetExceededError>([&] { budget.reserve("ai_calls"); }),
              "Presupuesto de ai_calls agotado (60/60).");
    // A refused reservation leaves the counter where it was, so a caller may catch the error and
    // carry on with correct totals.
    EXPECT_EQ(budget.to_dict()["ai_calls"], 60);

    // The campaign holds no usage for backtests, so the count starts at 0: 249 + 1 reaches 250,
    // and the next 2 are refused whole.
    budget.reserve("backtests", 249);
    budget.reserve("backtests");
    EXPECT_EQ(error_of<CampaignBudgetExceededError>([&] { budget.reserve("backtests", 2); }),
              "Presupuesto de backtests agotado (250/250).");
    // No "max_" key, or a null one: never refused.
    budget.reserve("holdout_queries", 1000000);
    budget.reserve("wall_clock_minutes", 5);
    // Resources without a limit are still counted (91 + 5 = 96). The exact dump also fixes the key
    // order: those loaded from the campaign first, then the new ones in the order they were first
    // reserved.
    EXPECT_EQ(budget.to_dict().dump(),
              R"({"ai_calls":60,"wall_clock_minutes":96,"backtests":250,"holdout_queries":1000000})");
    for (std::int64_t amount : {0, -1})
        EXPECT_EQ(error_of<std::invalid_argument>([&] { budget.reserve("ai_calls", amount); }),
                  "La reserva debe ser positiva.");
    // A campaign with neither "protocol" nor "budget_usage" is valid and starts with nothing used.
    EXPECT_TRUE(CampaignBudget::from_campaign(ojson::object()).to_dict().empty());
}

TEST(TavineGates, EachGateFailsWithItsOwnReasonInGateOrder) {
    // A null drawdown leaves the whole "drawdown" object out, whereas the other three arguments
    // are stored even when null. The cases below can therefore tell a missing metric from a null
    // one.
    const auto metrics = [](ojson trades, ojson pf, ojson expectancy, ojson dd) {
        ojson m{{"total_trades", trades}, {"profit_factor", pf}, {"expectancy", expectancy}};
        if (!dd.is_null()) m["drawdown"] = {{"max_drawdown_pct", dd}};
        return m;
    };
    // Limits are inclusive: a drawdown of 25.0 passes a maximum of 25, and 25.1 does not. A null
    // or missing metric fails a gate that is set on it, but a null or absent gate is not applied.
    // Reasons come out as trades, profit factor, expectancy, drawdown, whatever the key order in
    // the gates, and print the threshold as the JSON number it was given as (1.0, 10.25). 19.9
    // trades are not rounded up to meet 20.
    const struct {
        ojson metrics;
        ojson gates;
        std::vector<std::string> reasons;
    } cases[] = {
        {metrics(30, 1.4, 2.0, 25.0), {{"min_trades", 20}, {"max_drawdown_pct", 25}}, {}},
        {metrics(30, 1.4, 2.0, 25.1), {{"min_trades", 20}, {"max_drawdown_pct", 25}}, {"max_drawdown_pct>25"}},
        {metrics(30, nullptr, 2.0, 5.0), {{"min_profit_factor", 1.2}}, {"profit_factor<1.2"}},
        {metrics(30, nullptr, 2.0, 5.0), {{"min_trades", 20}}, {}},
        {metrics(30, 1.5, 0.5, 5.0), {{"min_profit_factor", 1.5}, {"min_expectancy", 0.5}}, {}},
        {metrics(0, nullptr, nullptr, nullptr), ojson::object(), {}},
        {metrics(19, 0.99, 0.4, 10.5),
         {{"max_drawdown_pct", 10.25}, {"min_expectancy", 0.5}, {"min_profit_factor", 1.0}, {"min_trades", 20}},
         {"total_trades<20", "profit_factor<1.0", "expectancy<0.5", "max_drawdown_pct>10.25"}},
        {ojson::object(), {{"min_trades", 1}, {"max_drawdown_pct", 50}}, {"total_trades<1", "max_drawdown_pct>50"}},
        {metrics(5, 1.0, 1.0, 1.0), {{"min_trades", nullptr}, {"min_profit_factor", nullptr}}, {}},
        {metrics(19.9, 2.0, 1.0, 1.0), {{"min_trades", 20}}, {"total_trades<20"}},
    };
    for (const auto& c : cases) {
        const GateDecision d = evaluate_gates(c.metrics, c.gates);
        EXPECT_EQ(d.reasons, c.reasons) << c.metrics.dump() << " " << c.gates.dump();
        EXPECT_EQ(d.decision, c.reasons.empty() ? "pass" : "fail");
    }
    // A threshold that is text raises an error instead of counting as a failed gate or being
    // skipped.
    EXPECT_THROW((void)evaluate_gates(metrics(1, 1, 1, 1), ojson{{"min_trades", "veinte"}}), std::invalid_argument);
}

TEST(TavineEvidence, TheDigestCountsTheTraceAndKeepsOnlyTheCompactParts) {
    // The records cover the uneven shapes: a rule without an id, an action without "rejected", and
    // an empty action list. a1 appears twice with one rejection; a2 counts as an attempt that was
    // not rejected.
    const ojson trace = ojson::parse(R"([
        {"rules": [{"id": "r2", "triggered": true}, {"id": "r1", "triggered": false}],
         "actions": [{"id": "a1", "rejected": false}], "indicators": {"x": 1}},
        {"rules": [{"id": "r2", "triggered": false}, {"id": "r1", "triggered": true}, {"triggered": true}],
         "actions": [{"id": "a1", "rejected": true}, {"id": "a2"}]},
        {"rules": [{"id": "r2", "triggered": true}], "actions": []}
    ])");
    const ojson metrics = ojson::parse(R"({
        "total_trades": 30, "net_profit": 120.5, "profit_factor": null, "expectancy": 4.0, "win_rate": 0.5,
        "sharpe_annualized": 1.2, "exposure_pct": 12.0, "drawdown": {"max_drawdown_pct": 8.5},
        "by_hour_of_day_utc": {"9": {"count": 3, "net_pnl": 10.0, "win_rate": 0.5}},
        "equity_curve": [1, 2, 3], "trades": [{"id": 1}]})");
    // Five more than the 20 the digest keeps, with numbered codes so that the cut can be located.
    ojson diagnostics = ojson::array();
    for (int i = 0; i < 25; ++i) diagnostics.push_back({{"code", "D" + std::to_string(i)}});
    const ojson complexity{{"nodes", 9}};
    const ojson diff{{"parent_candidate_id", nullptr}, {"nodes_delta", 0}};

    const ojson digest = build_evidence_digest(metrics, trace, diagnostics, complexity, diff);
    // The digest has a fixed set of metric keys: net_profit_pct is absent from the input and
    // appears as null, and max_drawdown_pct is lifted out of its nested object.
    EXPECT_EQ(digest["metrics"].dump(),
              R"({"total_trades":30,"net_profit":120.5,"net_profit_pct":null,"profit_factor":null,)"
              R"("expectancy":4.0,"win_rate":0.5,"sharpe_annualized":1.2,"exposure_pct":12.0,"max_drawdown_pct":8.5})");
    // A breakdown missing from the metrics becomes an empty object, so both keys are present
    // either way.
    EXPECT_EQ(digest["by_direction_or_session"].dump(),
              R"({"by_hour_of_day_utc":{"9":{"count":3,"net_pnl":10.0,"win_rate":0.5}},"by_day_of_week":{}})");
    // r2: 3 evaluations, 2 signals; r1 and the id-less rule tie on one signal, by id.
    EXPECT_EQ(
        digest["causal_trace"].dump(),
        R"({"trace_records":3,"top_rules":[)"
        R"({"node_id":"r2","evaluations":3,"signals":2,"signal_rate":0.6666666666666666},)"
        R"({"node_id":"r1","evaluations":2,"signals":1,"signal_rate":0.5},)"
        R"({"node_id":"unknown","evaluations":1,"signals":1,"signal_rate":1.0}],)"
        R"("actions":[{"node_id":"a1","attempts":2,"rejections":1},{"node_id":"a2","attempts":1,"rejections":0}]})");
    ASSERT_EQ(digest["diagnostics"].size(), 20u);
    // The last one kept is D19, so the cut keeps the first 20 in input order and drops D20 to D24.
    EXPECT_EQ(digest["diagnostics"][19]["code"], "D19");
    EXPECT_EQ(digest["complexity"], complexity);
    EXPECT_EQ(digest["semantic_diff"], diff);
    // Together with the search for "equity" below, the count of six sections catches bulky input
    // such as the curve or the trade list leaking into the digest.
    EXPECT_EQ(digest.size(), 6u);
    EXPECT_EQ(digest.dump().find("equity"), std::string::npos);

    // Without a trace; and more rules than the digest keeps, cut by id among equal counts.
    EXPECT_EQ(build_evidence_digest(metrics, nullptr, ojson::array(), complexity, diff)["causal_trace"].dump(),
              R"({"trace_records":0,"top_rules":[],"actions":[]})");
    TraceSummary many;
    ojson rules = ojson::array();
    // Twelve rules go in from r11 down to r00, so an ascending result can't come from insertion
    // order. The zero padding makes text order agree with numeric order.
    for (int i = 11; i >= 0; --i) rules.push_back({{"id", "r" + std::string(i < 10 ? "0" : "") + std::to_string(i)}});
    many.add_record(rules, ojson::array());
    const ojson top = many.to_json()["top_rules"];
    ASSERT_EQ(top.size(), 10u);
    EXPECT_EQ(top[0]["node_id"], "r00");
    // r10 and r11 fall outside the ten kept.
    EXPECT_EQ(top[9]["node_id"], "r09");
    // No rule here has a "triggered" key, which counts as no signal: 0 of 1 evaluation. The rate
    // stays a floating-point number in the JSON, "0.0" and not "0".
    EXPECT_EQ(top[9]["signal_rate"].dump(), "0.0");
}

// The inputs may be an empty array, which the depth checks below use.
ojson logic(ojson inputs) { return ojson{{"type", "logic"}, {"operator", "and"}, {"inputs", std::move(inputs)}}; }
ojson compare() { return ojson{{"type", "compare"}}; }

TEST(TavineSemantics, TheWalkComplexityAndLookupFollowPreOrder) {
    const ojson strategy{{"id", "s"},
                         {"indicators", {{{"id", "i1"}, {"type", "ema"}, {"source", {{"type", "ohlc"}}}}}},
                         {"rules",
                          {{{"id", "r"},
                            {"kind", "entry"},
                            {"when", logic({compare(), logic({compare(), compare()})})},
                            {"then", {{{"action", "buy"}}}}}}},
                         {"parameters", ojson::array()}};
    // The ten nodes are the JSON objects in the tree: the strategy, the indicator, its source, the
    // rule, two logic and three compare conditions, and the action. Arrays are not counted. The
    // depth of 3 is outer logic, inner logic, compare.
    EXPECT_EQ(strategy_complexity(strategy).dump(),
              R"({"nodes":10,"indicators":1,"rules":1,"parameters":0,"condition_depth":3})");
    // The rule without "when" adds no depth, and a lone compare counts as one level.
    EXPECT_EQ(strategy_complexity(ojson{{"rules", {{{"kind", "exit"}}, {{"when", compare()}}}}})["condition_depth"], 1);
    // A logic condition is a level by itself, even with no inputs.
    EXPECT_EQ(strategy_complexity(ojson{{"rules", {{{"when", logic(ojson::array())}}}}})["condition_depth"], 1);
    // The root object counts as a node, hence 1 for an empty strategy.
    EXPECT_EQ(strategy_complexity(ojson::object()).dump(),
              R"({"nodes":1,"indicators":0,"rules":0,"parameters":0,"condition_depth":0})");

    // The ids "b" and "c" both occur twice, and the tags tell the copies apart, so the lookups
    // below show which one is found.
    ojson tree = ojson::parse(
        R"({"id": "a", "x": {"id": "b", "y": [{"id": "c"}, {"id": "b", "tag": 2}]}, "z": {"id": "c", "tag": 3}})");
    std::string order;
    for (const ojson* node : walk_objects(tree)) order += node->at("id").get<std::string>();
    // Parents come before their children, and the children follow document order: a, then b with
    // its c and b, and last the c under "z".
    EXPECT_EQ(order, "abcbc");
    // With duplicate ids the first in pre-order wins: the untagged c inside "y", not the one under
    // "z". The cast picks the const overload, as the tree itself is not const.
    EXPECT_FALSE(find_node(static_cast<const ojson&>(tree), "c")->contains("tag"));
    EXPECT_TRUE(find_node(static_cast<const ojson&>(tree), "b")->contains("y"));
    EXPECT_EQ(find_node(static_cast<const ojson&>(tree), "none"), nullptr);
    (*find_node(tree, "c"))["tag"] = 1;
    // The non-const lookup returns a pointer into the tree, not to a copy, so the write is seen
    // here.
    EXPECT_EQ(tree["x"]["y"][0]["tag"], 1);

    // Deep nesting never reaches the end of the stack.
    ojson deep = ojson::object();
    // Moving the chain into its new parent avoids copying everything built so far on each of the
    // 100000 rounds.
    for (int i = 0; i < 100000; ++i) deep = ojson{{"child", std::move(deep)}};
    // The 100000 wrappers plus the innermost empty object.
    EXPECT_EQ(walk_objects(deep).size(), 100001u);
}

TEST(TavineSemantics, FingerprintsIgnoreIdsButNotReferences) {
    const ojson first = corvane::visual::build_template("ma_cross");
    const ojson second = corvane::visual::build_template("ma_cross");
    ASSERT_NE(first, second);  // fresh ids on every build
    // The two builds must differ as JSON for the comparison of their fingerprints to prove
    // anything, hence the ASSERT before this.
    const std::string fingerprint = semantic_fingerprint(first);
    // The "sha256:" prefix takes 7 characters and the hex digest 64.
    EXPECT_EQ(fingerprint.size(), 7u + 64u);
    EXPECT_EQ(fingerprint.rfind("sha256:", 0), 0u);
    EXPECT_EQ(semantic_fingerprint(second), fingerprint);
    // The raw JSON and the parsed spec must give the same fingerprint, so parsing may not change
    // what is hashed.
    EXPECT_EQ(semantic_fingerprint(corvane::visual::StrategySpec::from_json(first)), fingerprint);

    // The first rule's cross now compares the slow average with the fast one.
    ojson swapped = first;
    ojson& cross = swapped["rules"][0]["when"];
    std::swap(cross["left"], cross["right"]);
    EXPECT_NE(semantic_fingerprint(swapped), fingerprint);

    ojson renamed_period = first;
    // Only a number changes here, no id or reference; the check relies on the template's own
    // period not being 13.
    renamed_period["indicators"][0]["period"]["value"] = 13;
    EXPECT_NE(semantic_fingerprint(renamed_period), fingerprint);
}

// Builds a strategy with one rule, one condition and one action. The indicators share the id "x"
// and the period 14, so two results differ just in the types, kind and action passed in, which are
// what the signature reads.
ojson strategy_of(std::vector<const char*> indicators, const char* kind, const char* condition, const char* action) {
    ojson out{{"indicators", ojson::array()}, {"rules", ojson::array()}};
    for (const char* type : indicators) out["indicators"].push_back({{"id", "x"}, {"type", type}, {"period", 14}});
    out["rules"].push_back({{"kind", kind}, {"when", {{"type", condition}}}, {"then", {{{"action", action}}}}});
    return out;
}

TEST(TavineSemantics, DistanceIsTheJaccardDistanceOfTheSignatures) {
    const ojson a = strategy_of({"ema"}, "entry", "cross", "buy");
    const ojson b = strategy_of({"ema", "rsi"}, "entry", "compare", "buy");
    const ojson c = strategy_of({"atr"}, "exit", "logic", "close");
    // The signature is a set of "part:type" strings without ids or periods, so a repeated
    // indicator type would count once.
    EXPECT_EQ(strategy_signature(a),
              (std::set<std::string>{"indicator:ema", "rule:entry", "condition:cross", "action:buy"}));
    EXPECT_DOUBLE_EQ(semantic_distance(a, a), 0.0);
    EXPECT_DOUBLE_EQ(semantic_distance(a, b), 0.5);  // 3 shared of 6
    // No string in common gives the largest distance.
    EXPECT_DOUBLE_EQ(semantic_distance(a, c), 1.0);
    // Two empty signatures would make the ratio 0/0; they are defined as identical.
    EXPECT_DOUBLE_EQ(semantic_distance(ojson::object(), ojson::object()), 0.0);
    EXPECT_DOUBLE_EQ(semantic_distance(ojson::object(), a), 1.0);
}

// Without objectives the candidate has an empty evaluation list and no "complexity". With them,
// the vector must hold five values, since they are read by index unchecked. The flag adds a second
// evaluation that lacks a profit factor after the complete one.
ojson candidate(const std::string& id, ojson strategy, std::optional<std::vector<double>> objectives,
                bool last_without_profit_factor = false) {
    ojson out{{"candidate_id", id}, {"strategy_spec", std::move(strategy)}, {"evaluations", ojson::array()}};
    if (objectives) {
        const auto& o = *objectives;  // profit, drawdown %, profit factor, trades, nodes
        out["complexity"] = {{"nodes", o[4]}};
        out["evaluations"].push_back({{"metrics",
                                       {{"net_profit", o[0]},
                                        {"drawdown", {{"max_drawdown_pct", o[1]}}},
                                        {"profit_factor", o[2]},
                                        {"total_trades", o[3]}}}});
        if (last_without_profit_factor) {
            // A copy, so that clearing its profit factor leaves the first evaluation complete.
            ojson last = out["evaluations"][0];
            last["metrics"]["profit_factor"] = nullptr;
            out["evaluations"].push_back(last);
        }
    }
    return out;
}

// Keeps the order of the input, so the checks on it cover ordering as well as membership.
std::vector<std::string> ids_of(const std::vector<ojson>& candidates) {
    std::vector<std::string> out;
    for (const ojson& c : candidates) out.push_back(c["candidate_id"].get<std::string>());
    return out;
}

TEST(TavineSelection, TheFrontierKeepsEveryTradeOffAndDropsTheDominated) {
    const ojson s = strategy_of({"ema"}, "entry", "cross", "buy");
    // The two differ in drawdown alone, 12 against 10: being no worse elsewhere and better once is
    // enough to dominate.
    const std::vector<ojson> pair = {candidate("cand_b", s, std::vector<double>{100, 12, 1.5, 40, 30}),
                                     candidate("cand_a", s, std::vector<double>{100, 10, 1.5, 40, 30})};
    EXPECT_EQ(ids_of(pareto_frontier(pair)), std::vector<std::string>{"cand_a"});

    // Equal objectives dominate in neither direction, so both stay. They are passed in as d, c and
    // come back sorted by id.
    const std::vector<ojson> equal = {candidate("cand_d", s, std::vector<double>{100, 10, 1.5, 40, 30}),
                                      candidate("cand_c", s, std::vector<double>{100, 10, 1.5, 40, 30})};
    EXPECT_EQ(ids_of(pareto_frontier(equal)), (std::vector<std::string>{"cand_c", "cand_d"}));

    // Fewer nodes is better: the simpler of two equal performers dominates.
    const std::vector<ojson> simpler = {candidate("cand_e", s, std::vector<double>{100, 10, 1.5, 40, 30}),
                                        candidate("cand_f", s, std::vector<double>{100, 10, 1.5, 40, 29})};
    EXPECT_EQ(ids_of(pareto_frontier(simpler)), std::vector<std::string>{"cand_f"});

    // A missing drawdown counts as 0; missing profit factor or no evaluation: no objectives.
    ojson no_drawdown = candidate("cand_g", s, std::vector<double>{100, 0, 1.5, 40, 30});
    no_drawdown["evaluations"][0]["metrics"].erase("drawdown");
    // The node count is negated so that a larger value is better, which lets the frontier compare
    // it like profit.
    EXPECT_EQ(candidate_objectives(no_drawdown), (std::vector<double>{100, 0, 1.5, 40, -30}));
    EXPECT_FALSE(candidate_objectives(candidate("cand_h", s, std::nullopt)));
    // The last evaluation decides: the first one here is complete and strong, yet the candidate
    // gets no objectives from it.
    EXPECT_FALSE(candidate_objectives(candidate("cand_i", s, std::vector<double>{900, 1, 9, 90, 1}, true)));
}

TEST(TavineSelection, ThePopulationTakesTheFrontierThenTheMostDistant) {
    const ojson ema_cross = strategy_of({"ema"}, "entry", "cross", "buy");
    const ojson rsi_compare = strategy_of({"rsi"}, "entry", "compare", "buy");  // 2 of 6 shared with ema_cross
    const ojson atr_exit = strategy_of({"atr"}, "exit", "logic", "close");      // nothing shared
    // "best" wins on all five objectives (200 > 100, 5 < 10, 2.0 > 1.5, 50 > 40, 10 < 30), so
    // whoever holds "worse" is off the frontier and can enter just through diversity.
    const std::vector<double> best{200, 5, 2.0, 50, 10}, worse{100, 10, 1.5, 40, 30};
    const std::vector<ojson> campaign = {
        candidate("cand_f", ema_cross, best),
        candidate("cand_0", atr_exit, std::nullopt),  // never evaluated
        candidate("cand_x", ema_cross, worse),        // same as the frontier
        candidate("cand_y", rsi_compare, worse),
        candidate("cand_z", atr_exit, worse),
        candidate("cand_v", atr_exit, std::vector<double>{999, 1, 9, 99, 1}, true),  // last metrics lack pf
        candidate("cand_w", atr_exit, worse),                                        // ties with cand_z, comes later
    };
    // Frontier cand_f; then cand_z (1.0, before cand_w), cand_y (0.67), then cand_x and cand_w both
    // at 0.0, the earlier first.
    EXPECT_EQ(select_diverse_population(campaign, 4),
              (std::vector<std::string>{"cand_f", "cand_z", "cand_y", "cand_x"}));
    // A limit above the supply returns the five candidates with objectives; cand_0 and cand_v are
    // not used as filler.
    EXPECT_EQ(select_diverse_population(campaign, 16),
              (std::vector<std::string>{"cand_f", "cand_z", "cand_y", "cand_x", "cand_w"}));
    EXPECT_EQ(select_diverse_population(campaign, 1), std::vector<std::string>{"cand_f"});

    // With a limit of 2 and a frontier of three, the two smallest ids and no diversity pick.
    const std::vector<ojson> trade_offs = {
        candidate("cand_3", atr_exit, std::vector<double>{300, 20, 1.5, 40, 30}),
        candidate("cand_1", ema_cross, std::vector<double>{200, 10, 1.5, 40, 30}),
        candidate("cand_2", rsi_compare, std::vector<double>{100, 5, 1.5, 40, 30}),
    };
    // The frontier is sorted by id before the cut, so cand_3 is left out despite having the
    // highest profit and coming first in the input.
    EXPECT_EQ(select_diverse_population(trade_offs, 2), (std::vector<std::string>{"cand_1", "cand_2"}));
    EXPECT_EQ(select_diverse_population(trade_offs), (std::vector<std::string>{"cand_1", "cand_2", "cand_3"}));
    // With no evaluated candidate there is no frontier to start from, and the result is empty
    // rather than an error.
    EXPECT_TRUE(select_diverse_population({candidate("cand_0", atr_exit, std::nullopt)}).empty());
}

}  // namespace
