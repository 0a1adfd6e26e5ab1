// The Tavine Lab's typed mutations on a real template strategy, and what its model roles are
// given to read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "corvane_backtester/ai/tavine/errors.hpp"
#include "corvane_backtester/ai/tavine/mutations.hpp"
#include "corvane_backtester/ai/tavine/roles.hpp"
#include "corvane_backtester/ai/tavine/selection.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "error_of.hpp"

namespace {

using namespace corvane::ai::tavine;
using corvane::common::ojson;
using corvane::testing::error_of;

// The moving-average cross: two EMA indicators, a buy rule and a sell rule.
const ojson& parent_strategy() {
    static const ojson parent = corvane::visual::parse_strategy_spec(corvane::visual::build_template("ma_cross")).json;
    return parent;
}
std::string id_at(const ojson& node) { return node["id"].get<std::string>(); }
// Node ids of the parent, read once the builder's tables exist (never during static start-up).
struct ParentIds {
    std::string fast, slow, buy_rule, sell_rule, fast_period, stop_loss;
};
const ParentIds& ids() {
    static const ParentIds out{id_at(parent_strategy()["indicators"][0]),
                               id_at(parent_strategy()["indicators"][1]),
                               id_at(parent_strategy()["rules"][0]),
                               id_at(parent_strategy()["rules"][1]),
                               id_at(parent_strategy()["indicators"][0]["period"]),
                               id_at(parent_strategy()["rules"][0]["then"][0]["stop_loss"])};
    return out;
}

MutationOperation op(const char* name, std::optional<std::string> target = std::nullopt,
                     ojson payload = ojson::object()) {
    return MutationOperation{name, std::string("op-") + name, std::move(target), std::move(payload)};
}

ojson without_ids(ojson value) {
    if (value.is_object()) {
        value.erase("id");
        for (auto& member : value) member = without_ids(member);
    } else if (value.is_array()) {
        for (auto& item : value) item = without_ids(item);
    }
    return value;
}

ojson rsi_indicator() {
    return ojson{{"type", "rsi"},
                 {"source", {{"type", "ohlc"}, {"field", "close"}}},
                 {"period", {{"type", "literal"}, {"value_type", "bars"}, {"value", 14}}}};
}
ojson rsi_above(const std::string& indicator_id, double level) {
    return ojson{{"type", "compare"},
                 {"operator", "gt"},
                 {"left",
                  {{"type", "series_value"},
                   {"series", {{"type", "indicator_ref"}, {"indicator_id", indicator_id}}},
                   {"offset_bars", 0}}},
                 {"right", {{"type", "literal"}, {"value_type", "number"}, {"value", level}}}};
}

TEST(TavineMutations, EachKindAppliesToACopyOfTheParent) {
    const ojson before = parent_strategy();
    const struct {
        const char* name;
        std::vector<MutationOperation> operations;
        std::function<void(const ojson&)> check;
    } cases[] = {
        {"an added indicator gets its node ids from the builder",
         {op("add_indicator", std::nullopt, {{"indicator", rsi_indicator()}})},
         [](const ojson& s) {
             ASSERT_EQ(s["indicators"].size(), 3u);
             EXPECT_EQ(s["indicators"][2]["type"], "rsi");
             EXPECT_TRUE(s["indicators"][2]["id"].is_string());
             EXPECT_TRUE(s["indicators"][2]["period"]["id"].is_string());
         }},
        {"a rule removed, and a rule added that uses a new indicator",
         {op("remove_rule", ids().sell_rule),
          op("add_indicator", std::nullopt,
             {{"indicator",
               [] {
                   ojson i = rsi_indicator();
                   i["id"] = "99999999-9999-4999-8999-999999999999";
                   return i;
               }()}}),
          op("add_rule", std::nullopt,
             {{"rule",
               [] {
                   ojson r = parent_strategy()["rules"][1];
                   r.erase("id");
                   r["when"] = rsi_above("99999999-9999-4999-8999-999999999999", 70);
                   return r;
               }()}})},
         [](const ojson& s) {
             ASSERT_EQ(s["rules"].size(), 2u);
             EXPECT_EQ(id_at(s["rules"][0]), ids().buy_rule);
             EXPECT_NE(id_at(s["rules"][1]), ids().sell_rule);
             EXPECT_EQ(s["rules"][1]["when"]["type"], "compare");
         }},
        {"a rule's condition and actions replaced",
         {op("replace_rule_condition", ids().buy_rule,
             {{"condition",
               {{"type", "cross"},
                {"operator", "crosses_above"},
                {"left", {{"type", "indicator_ref"}, {"indicator_id", ids().slow}}},
                {"right", {{"type", "indicator_ref"}, {"indicator_id", ids().fast}}}}}}),
          op("replace_rule_actions", ids().buy_rule,
             {{"actions", without_ids(parent_strategy()["rules"][1]["then"])}})},
         [](const ojson& s) {
             EXPECT_EQ(s["rules"][0]["when"]["left"]["indicator_id"], ids().slow);
             EXPECT_EQ(s["rules"][0]["then"][0]["action"], "sell");
         }},
        {"scalar fields changed on any node, the strategy's own fields included",
         {op("change_parameter", ids().fast_period, {{"field", "value"}, {"value", 9}}),
          op("change_parameter", ids().buy_rule, {{"field", "priority"}, {"value", 5}}),
          op("change_parameter", ids().fast, {{"field", "method"}, {"value", "SMA"}})},
         [](const ojson& s) {
             EXPECT_EQ(s["indicators"][0]["period"]["value"], 9);
             EXPECT_EQ(s["rules"][0]["priority"], 5);
             EXPECT_EQ(s["indicators"][0]["method"], "SMA");
         }},
        {"the execution policy replaced, its defaults filled in again",
         {op("replace_execution_policy", std::nullopt,
             {{"execution_policy", {{"evaluation", "bar_close"}, {"cooldown_bars_after_exit", 3}}}})},
         [](const ojson& s) {
             EXPECT_EQ(s["execution_policy"]["cooldown_bars_after_exit"], 3);
             EXPECT_EQ(s["execution_policy"]["entry_trigger"], "edge");
             EXPECT_EQ(s["execution_policy"]["one_entry_per_bar"], true);
             EXPECT_NE(s["execution_policy"]["id"], parent_strategy()["execution_policy"]["id"]);
         }},
        {"a fresh build of a template",
         {op("create_from_template", std::nullopt, {{"template_id", "rsi_reversal"}})},
         [](const ojson& s) {
             EXPECT_NE(s["id"], parent_strategy()["id"]);
             EXPECT_EQ(s["indicators"][0]["type"], "rsi");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const corvane::visual::StrategySpec spec = apply_mutations(parent_strategy(), c.operations);
        c.check(spec.json);
        EXPECT_EQ(parent_strategy(), before);
    }
}

TEST(TavineMutations, AMutationThatDoesNotApplyRefusesTheProposalWithItsReason) {
    ojson no_rule_condition = rsi_above(ids().fast, 50);
    const struct {
        const char* name;
        std::vector<MutationOperation> operations;
        std::string reason;
    } cases[] = {
        {"a template beside another mutation",
         {op("create_from_template", std::nullopt, {{"template_id", "ma_cross"}}), op("remove_rule", ids().buy_rule)},
         "create_from_template no puede combinarse con otras mutaciones."},
        {"a template after another mutation",
         {op("remove_rule", ids().buy_rule), op("create_from_template", std::nullopt, {{"template_id", "ma_cross"}})},
         "create_from_template no puede combinarse con otras mutaciones."},
        {"an unknown template",
         {op("create_from_template", std::nullopt, {{"template_id", "nada"}})},
         "La plantilla solicitada no existe."},
        {"a template id that is no text",
         {op("create_from_template", std::nullopt, {{"template_id", 3}})},
         "La plantilla solicitada no existe."},
        {"an indicator that is no object",
         {op("add_indicator", std::nullopt, {{"indicator", ojson::array()}})},
         "add_indicator requiere payload.indicator."},
        {"a rule left out", {op("add_rule")}, "add_rule requiere payload.rule."},
        {"a removal without a target", {op("remove_indicator")}, "remove_indicator requiere target_node_id."},
        {"a rule removal without a target", {op("remove_rule")}, "remove_rule requiere target_node_id."},
        {"a rule id given as an indicator",
         {op("remove_indicator", ids().buy_rule)},
         "El indicador objetivo no existe en la candidata padre."},
        {"an indicator id given as a rule",
         {op("remove_rule", ids().fast)},
         "La regla objetivo no existe en la candidata padre."},
        {"a condition for an indicator",
         {op("replace_rule_condition", ids().fast, {{"condition", no_rule_condition}})},
         "La operación requiere una regla objetivo existente."},
        {"a condition for an unknown node",
         {op("replace_rule_condition", "x", {{"condition", no_rule_condition}})},
         "La operación requiere una regla objetivo existente."},
        {"a condition that is a number",
         {op("replace_rule_condition", ids().buy_rule, {{"condition", 1}})},
         "replace_rule_condition requiere payload.condition."},
        {"actions that are text",
         {op("replace_rule_actions", ids().sell_rule, {{"actions", "sell"}})},
         "replace_rule_actions requiere payload.actions."},
        {"a field outside the list",
         {op("change_parameter", ids().fast, {{"field", "period"}, {"value", 20}})},
         "change_parameter usa un objetivo o campo no permitido."},
        {"a field that is no text",
         {op("change_parameter", ids().fast, {{"field", 1}, {"value", 20}})},
         "change_parameter usa un objetivo o campo no permitido."},
        {"a change without a target",
         {op("change_parameter", std::nullopt, {{"field", "value"}, {"value", 20}})},
         "change_parameter usa un objetivo o campo no permitido."},
        {"a field the node lacks",
         {op("change_parameter", ids().fast, {{"field", "multiplier"}, {"value", 2}})},
         "change_parameter solo puede cambiar un campo escalar existente."},
        {"a field that holds a node",
         {op("change_parameter", ids().stop_loss, {{"field", "value"}, {"value", 10}})},
         "change_parameter solo puede cambiar un campo escalar existente."},
        {"a policy that is no object",
         {op("replace_execution_policy", std::nullopt, {{"execution_policy", ojson::array()}})},
         "replace_execution_policy requiere payload.execution_policy."},
        {"the first failure is the one reported",
         {op("change_parameter", ids().buy_rule, {{"field", "priority"}, {"value", 1}}), op("remove_rule", "x"),
          op("add_rule")},
         "La regla objetivo no existe en la candidata padre."},
        {"a rule that can never hold is a static error",
         {op("replace_rule_condition", ids().buy_rule, {{"condition", {{"type", "constant"}, {"value", false}}}})},
         "La propuesta contiene diagnósticos estáticos de error."},
    };
    const ojson before = parent_strategy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of<TavineLabProposalError>([&] { apply_mutations(parent_strategy(), c.operations); }),
                  c.reason);
    }
    EXPECT_EQ(parent_strategy(), before);
}

TEST(TavineMutations, TheWholeResultMustPassTheBuildersValidation) {
    // The fast EMA is still referenced by both rules.
    const std::string refused = error_of<TavineLabProposalError>(
        [&] { apply_mutations(parent_strategy(), {op("remove_indicator", ids().fast)}); });
    const std::string prefix = "La propuesta completa no valida: ";
    ASSERT_EQ(refused.rfind(prefix, 0), 0u) << refused;
    const std::string issues = refused.substr(prefix.size());
    EXPECT_EQ(issues.rfind("DANGLING_REFERENCE en rules[0].when.left.indicator_id: ", 0), 0u) << issues;

    // A value of the wrong kind set by change_parameter is the builder's to refuse, not a crash.
    const std::string wrong_kind = error_of<TavineLabProposalError>([&] {
        apply_mutations(parent_strategy(),
                        {op("change_parameter", ids().fast_period, {{"field", "value"}, {"value", "x"}})});
    });
    EXPECT_EQ(wrong_kind.rfind(prefix, 0), 0u) << wrong_kind;
}

TEST(TavineMutations, SettingAParameterToItsValueKeepsTheParentsFingerprint) {
    const corvane::visual::StrategySpec same = apply_mutations(
        parent_strategy(), {op("change_parameter", ids().fast_period, {{"field", "value"}, {"value", 12}})});
    EXPECT_EQ(semantic_fingerprint(same), semantic_fingerprint(parent_strategy()));
    // The same indicator added under two different node ids is one strategy.
    ojson a = rsi_indicator(), b = rsi_indicator();
    a["id"] = "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
    b["id"] = "bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
    EXPECT_EQ(semantic_fingerprint(
                  apply_mutations(parent_strategy(), {op("add_indicator", std::nullopt, {{"indicator", a}})})),
              semantic_fingerprint(
                  apply_mutations(parent_strategy(), {op("add_indicator", std::nullopt, {{"indicator", b}})})));
}

TEST(TavineRoleInputs, RolesReadDigestsOfThePopulationNeverWholeEvaluations) {
    const auto evaluation = [](const char* id, int trades) {
        return ojson{{"evaluation_id", id},
                     {"stage", "development"},
                     {"run_ids", ojson::array({"run-secreto"})},
                     {"metrics", {{"total_trades", trades}, {"equity_curve", ojson::array({1, 2, 3})}}},
                     {"evidence", {{"metrics", {{"total_trades", trades}}}}}};
    };
    const auto candidate = [](const char* id, ojson evaluations) {
        return ojson{{"candidate_id", id},
                     {"fingerprint", std::string("sha256:") + id},
                     {"complexity", {{"nodes", 3}}},
                     {"strategy_spec", {{"id", id}}},
                     {"evaluations", std::move(evaluations)}};
    };
    const std::vector<ojson> candidates = {
        candidate("cand_a", ojson::array({evaluation("eval_1", 5), evaluation("eval_2", 8)})),
        candidate("cand_b", ojson::array()), candidate("cand_c", ojson::array({evaluation("eval_3", 2)}))};
    const ojson campaign{{"mission", "Misión ñ"},
                         {"population_ids", ojson::array({"cand_c", "cand_a"})},
                         {"budget_usage", {{"ai_calls", 4}}}};
    const ojson protocol{{"gates", ojson::object()}};

    const ojson input = role_input("planner", campaign, candidates, protocol, &candidates[0]);
    std::vector<std::string> keys;
    for (auto it = input.begin(); it != input.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"mission", "protocol", "budget_usage", "population", "role_constraints",
                                              "candidate"}));
    // Candidate order, not selection order; the last evaluation's digest only.
    ASSERT_EQ(input["population"].size(), 2u);
    EXPECT_EQ(input["population"][0]["candidate_id"], "cand_a");
    EXPECT_EQ(input["population"][0]["latest_evidence"], (ojson{{"metrics", {{"total_trades", 8}}}}));
    EXPECT_EQ(input["population"][1]["candidate_id"], "cand_c");
    EXPECT_EQ(input["candidate"]["evaluations"],
              ojson::array({{{"metrics", {{"total_trades", 5}}}}, {{"metrics", {{"total_trades", 8}}}}}));
    const std::string text = corvane::common::dump_compact(input);
    for (const char* leak : {"run-secreto", "equity_curve", "eval_1"})
        EXPECT_EQ(text.find(leak), std::string::npos) << leak;
    EXPECT_NE(text.find("\"mission\": \"Misión ñ\", \"protocol\": "), std::string::npos);
    EXPECT_FALSE(role_input("strategist", campaign, candidates, protocol, nullptr).contains("candidate"));
}

TEST(TavineRoleInputs, TheTokenTallyCountsEveryRecordedAndRefusedAnswer) {
    ojson campaign{{"ai_interventions", ojson::array({{{"input_tokens", 100}, {"output_tokens", nullptr}},
                                                      {{"input_tokens", 5}, {"output_tokens", 7}}})}};
    const std::vector<ojson> candidates = {
        ojson{{"candidate_id", "base"}},
        ojson{{"ai_usage", {{"input_tokens", 1000}, {"output_tokens", 200}, {"model", "m"}}}},
        ojson{{"ai_usage", {{"input_tokens", nullptr}, {"model", "m"}}}}};
    EXPECT_EQ(campaign_ai_tokens(campaign, candidates), 1312);
    add_refused_answer_tokens(campaign, ReasonerUsage{40, std::nullopt});
    add_refused_answer_tokens(campaign, ReasonerUsage{10, 2});
    EXPECT_EQ(campaign[std::string(REFUSED_ANSWER_TOKENS_KEY)], 52);
    EXPECT_EQ(campaign_ai_tokens(campaign, candidates), 1364);
    EXPECT_EQ(campaign_ai_tokens(ojson::object(), {}), 0);
}

}  // namespace
