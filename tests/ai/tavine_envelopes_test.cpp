// The Tavine Lab's typed answers: every limit checked locally, one case at the limit and one
// past it; defaults filled into the stored form; the schemas and the check agreeing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "corvane_backtester/ai/budget.hpp"
#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/ai/tavine/envelopes.hpp"
#include "corvane_backtester/ai/tavine/reasoner.hpp"
#include "corvane_backtester/common/json.hpp"
#include "market_data_stand_ins.hpp"

namespace {

using namespace corvane::ai::tavine;
using corvane::common::ojson;

// n characters of two bytes each, so a count of bytes instead of characters fails the limits.
std::string chars(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "ñ";
    return out;
}

ojson operation(int i = 0) {
    return ojson{{"op", "change_parameter"},
                 {"client_op_id", "op-" + std::to_string(i)},
                 {"target_node_id", "node-1"},
                 {"payload", {{"field", "value"}, {"value", 14}}}};
}

ojson proposal() {
    return ojson{{"hypothesis", "Un periodo más corto reacciona antes."},
                 {"operations", ojson::array({operation()})},
                 {"expected_effect", {{"primary", "increase_return"}, {"direction", "increase"}}},
                 {"stop_condition", "Sin mejora en dos generaciones."},
                 {"explanation", "Cambio pequeño y reversible."}};
}

ojson operations(int n) {
    ojson out = ojson::array();
    for (int i = 0; i < n; ++i) out.push_back(operation(i));
    return out;
}

// The paths of the violations, or nothing when the value validates.
std::vector<std::string> proposal_violations(const ojson& value) {
    try {
        (void)ProposalEnvelope::from_json(value);
    } catch (const EnvelopeValidationError& e) {
        std::vector<std::string> paths;
        for (const auto& v : e.violations()) paths.push_back(v.path);
        return paths;
    }
    return {};
}

struct ProposalCase {
    const char* name;
    std::function<void(ojson&)> change;
    std::vector<std::string> violated;  // empty: it validates
};

TEST(TavineEnvelopes, EveryProposalLimitIsCheckedAtAndPastItsBound) {
    const std::vector<ProposalCase> cases = {
        {"12 operations", [](ojson& p) { p["operations"] = operations(12); }, {}},
        {"13 operations", [](ojson& p) { p["operations"] = operations(13); }, {"operations"}},
        {"no operation", [](ojson& p) { p["operations"] = ojson::array(); }, {"operations"}},
        {"extra top-level field", [](ojson& p) { p["score"] = 1; }, {"score"}},
        {"extra operation field", [](ojson& p) { p["operations"][0]["patch"] = "x"; }, {"operations[0].patch"}},
        {"unknown mutation", [](ojson& p) { p["operations"][0]["op"] = "json_patch"; }, {"operations[0].op"}},
        {"client_op_id of 120", [](ojson& p) { p["operations"][0]["client_op_id"] = chars(120); }, {}},
        {"client_op_id of 121",
         [](ojson& p) { p["operations"][0]["client_op_id"] = chars(121); },
         {"operations[0].client_op_id"}},
        {"empty client_op_id",
         [](ojson& p) { p["operations"][0]["client_op_id"] = ""; },
         {"operations[0].client_op_id"}},
        {"target of another type",
         [](ojson& p) { p["operations"][0]["target_node_id"] = 7; },
         {"operations[0].target_node_id"}},
        {"null target", [](ojson& p) { p["operations"][0]["target_node_id"] = nullptr; }, {}},
        {"payload that is a list",
         [](ojson& p) { p["operations"][0]["payload"] = ojson::array(); },
         {"operations[0].payload"}},
        {"hypothesis of 4000", [](ojson& p) { p["hypothesis"] = chars(4000); }, {}},
        {"hypothesis of 4001", [](ojson& p) { p["hypothesis"] = chars(4001); }, {"hypothesis"}},
        {"empty hypothesis", [](ojson& p) { p["hypothesis"] = ""; }, {"hypothesis"}},
        {"stop_condition of 1000", [](ojson& p) { p["stop_condition"] = chars(1000); }, {}},
        {"stop_condition of 1001", [](ojson& p) { p["stop_condition"] = chars(1001); }, {"stop_condition"}},
        {"explanation of 8000", [](ojson& p) { p["explanation"] = chars(8000); }, {}},
        {"explanation of 8001", [](ojson& p) { p["explanation"] = chars(8001); }, {"explanation"}},
        {"change of 1000", [](ojson& p) { p["expected_effect"]["minimum_material_change_pct"] = 1000; }, {}},
        {"change of 1000.5",
         [](ojson& p) { p["expected_effect"]["minimum_material_change_pct"] = 1000.5; },
         {"expected_effect.minimum_material_change_pct"}},
        {"change of -1",
         [](ojson& p) { p["expected_effect"]["minimum_material_change_pct"] = -1; },
         {"expected_effect.minimum_material_change_pct"}},
        {"change as text",
         [](ojson& p) { p["expected_effect"]["minimum_material_change_pct"] = "5"; },
         {"expected_effect.minimum_material_change_pct"}},
        {"unknown direction",
         [](ojson& p) { p["expected_effect"]["direction"] = "sideways"; },
         {"expected_effect.direction"}},
        {"extra effect field",
         [](ojson& p) { p["expected_effect"]["confidence"] = 0.9; },
         {"expected_effect.confidence"}},
        {"holdout requested",
         [](ojson& p) {
             p["requested_tests"] = {"smoke", "holdout"};
         },
         {"requested_tests[1]"}},
        {"parent of another type",
         [](ojson& p) { p["parent_candidate_id"] = ojson::array(); },
         {"parent_candidate_id"}},
        {"missing explanation", [](ojson& p) { p.erase("explanation"); }, {"explanation"}},
        {"two faults at once",
         [](ojson& p) {
             p.erase("hypothesis");
             p["operations"] = operations(13);
         },
         {"hypothesis", "operations"}},
    };
    for (const auto& c : cases) {
        ojson value = proposal();
        c.change(value);
        EXPECT_EQ(proposal_violations(value), c.violated) << c.name;
    }
    EXPECT_EQ(proposal_violations(ojson::array()), std::vector<std::string>{"envelope"});
}

TEST(TavineEnvelopes, TheStoredFormHasEveryFieldInOrderWithItsDefaults) {
    const ProposalEnvelope envelope = ProposalEnvelope::from_json(proposal());
    EXPECT_EQ(envelope.requested_tests, (std::vector<std::string>{"smoke", "development"}));
    EXPECT_EQ(corvane::common::dump_tight(envelope.to_json()),
              R"({"hypothesis":"Un periodo más corto reacciona antes.","parent_candidate_id":null,)"
              R"("operations":[{"op":"change_parameter","client_op_id":"op-0","target_node_id":"node-1",)"
              R"("payload":{"field":"value","value":14}}],)"
              R"("expected_effect":{"primary":"increase_return","direction":"increase",)"
              R"("minimum_material_change_pct":0.0},"requested_tests":["smoke","development"],)"
              R"("stop_condition":"Sin mejora en dos generaciones.","explanation":"Cambio pequeño y reversible."})");

    ojson minimal_op = proposal();
    minimal_op["operations"][0] = ojson{{"op", "remove_rule"}, {"client_op_id", "r"}};
    minimal_op["expected_effect"]["minimum_material_change_pct"] = 5;
    const ojson form = ProposalEnvelope::from_json(minimal_op).to_json();
    EXPECT_EQ(form["operations"][0].dump(),
              R"({"op":"remove_rule","client_op_id":"r","target_node_id":null,"payload":{}})");
    // A number field keeps its kind in the stored form whatever the model wrote.
    EXPECT_TRUE(form["expected_effect"]["minimum_material_change_pct"].is_number_float());
    // The form validates again to itself.
    EXPECT_EQ(ProposalEnvelope::from_json(form).to_json(), form);

    const std::string message = [] {
        try {
            ojson bad = proposal();
            bad["operations"] = operations(13);
            bad["expected_effect"]["minimum_material_change_pct"] = 1000.5;
            (void)ProposalEnvelope::from_json(bad);
        } catch (const EnvelopeValidationError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    }();
    EXPECT_EQ(message,
              "operations: debe tener entre 1 y 12 elementos (tiene 13); "
              "expected_effect.minimum_material_change_pct: debe estar entre 0 y 1000 (es 1000.5)");
}

ojson claim(const char* kind = "observed") {
    return ojson{{"kind", kind}, {"statement", "El factor de beneficio cae en validación."}};
}
ojson list_of(const ojson& item, int n) {
    ojson out = ojson::array();
    for (int i = 0; i < n; ++i) out.push_back(item);
    return out;
}
ojson texts(int n) { return list_of(ojson("x"), n); }
ojson thesis() {
    return ojson{{"thesis_id", "t1"}, {"hypothesis", "Tendencia en H1."}, {"differentiation", "Otra familia."}};
}
ojson plan_item(const char* stage = "validation") {
    return ojson{{"candidate_id", "cand_0123456789abcdef"}, {"stage", stage}, {"rationale", "Falta validar."}};
}

struct RoleCase {
    const char* role;
    ojson value;
    bool valid;
};

TEST(TavineEnvelopes, EveryRoleLimitIsCheckedAtAndPastItsBound) {
    const ojson critique{{"claims", list_of(claim(), 1)}, {"recommendation", "continue"}};
    const ojson portfolio{{"theses", list_of(thesis(), 1)}, {"rationale", "Diversificar."}};
    const ojson plan{{"next_steps", list_of(plan_item(), 1)}, {"rationale", "Validar."}};
    const auto with = [](ojson base, const std::string& key, ojson value) {
        base[key] = std::move(value);
        return base;
    };
    ojson claim_21_ids = claim();
    claim_21_ids["evidence_ids"] = texts(21);
    ojson claim_20_ids = claim();
    claim_20_ids["evidence_ids"] = texts(20);
    ojson long_thesis = thesis();
    long_thesis["thesis_id"] = chars(121);
    ojson thesis_at_limit = thesis();
    thesis_at_limit["thesis_id"] = chars(120);
    thesis_at_limit["differentiation"] = chars(2000);
    ojson null_template = thesis();
    null_template["suggested_template_id"] = nullptr;

    const std::vector<RoleCase> cases = {
        {"critic", with(critique, "claims", list_of(claim(), 20)), true},
        {"critic", with(critique, "claims", list_of(claim(), 21)), false},
        {"critic", with(critique, "claims", ojson::array()), false},
        {"critic", with(critique, "claims", list_of(claim("guess"), 1)), false},
        {"critic", with(critique, "claims", list_of(claim_20_ids, 1)), true},
        {"critic", with(critique, "claims", list_of(claim_21_ids, 1)), false},
        {"critic", with(critique, "risks", texts(20)), true},
        {"critic", with(critique, "risks", texts(21)), false},
        {"critic", with(critique, "recommendation", "certify"), false},
        {"critic", with(critique, "holdout", true), false},
        {"strategist", with(portfolio, "theses", list_of(thesis(), 8)), true},
        {"strategist", with(portfolio, "theses", list_of(thesis(), 9)), false},
        {"strategist", with(portfolio, "theses", list_of(thesis_at_limit, 1)), true},
        {"strategist", with(portfolio, "theses", list_of(long_thesis, 1)), false},
        {"strategist", with(portfolio, "theses", list_of(null_template, 1)), true},
        {"strategist", with(portfolio, "rationale", chars(4000)), true},
        {"strategist", with(portfolio, "rationale", chars(4001)), false},
        {"planner", with(plan, "next_steps", list_of(plan_item(), 16)), true},
        {"planner", with(plan, "next_steps", list_of(plan_item(), 17)), false},
        {"planner", with(plan, "next_steps", list_of(plan_item("holdout"), 1)), false},
        {"planner", with(plan, "stop_recommended", true), true},
        {"planner", with(plan, "stop_recommended", "yes"), false},
        {"planner", with(plan, "rationale", ""), false},
    };
    for (const auto& c : cases) {
        bool valid = true;
        try {
            (void)validate_role_envelope(c.role, c.value);
        } catch (const EnvelopeValidationError&) {
            valid = false;
        }
        EXPECT_EQ(valid, c.valid) << c.role << " " << c.value.dump().substr(0, 200);
    }

    EXPECT_EQ(validate_role_envelope("critic", critique).dump(),
              R"({"claims":[{"kind":"observed","statement":"El factor de beneficio cae en validación.",)"
              R"("evidence_ids":[]}],"risks":[],"recommendation":"continue"})");
    EXPECT_EQ(validate_role_envelope("planner", plan)["stop_recommended"], false);
    EXPECT_TRUE(validate_role_envelope("strategist", portfolio)["theses"][0]["suggested_template_id"].is_null());
    EXPECT_THROW((void)validate_role_envelope("builder", critique), std::invalid_argument);
    EXPECT_THROW((void)role_schema("holdout"), std::invalid_argument);
}

// Every object schema of the value, wherever it stands.
void each_object_schema(const ojson& schema, const std::function<void(const ojson&)>& visit) {
    if (!schema.is_object()) return;
    if (schema.value("type", "") == "object") visit(schema);
    for (const char* key : {"properties", "$defs"}) {
        if (schema.contains(key))
            for (const auto& [name, inner] : schema[key].items()) each_object_schema(inner, visit);
    }
    if (schema.contains("items")) each_object_schema(schema["items"], visit);
    if (schema.contains("anyOf"))
        for (const ojson& branch : schema["anyOf"]) each_object_schema(branch, visit);
}

TEST(TavineEnvelopes, TheSchemasStateTheSameContractAsTheCheck) {
    const ojson& p = proposal_schema();
    EXPECT_EQ(p["required"], ojson({"hypothesis", "operations", "expected_effect", "stop_condition", "explanation"}));
    EXPECT_EQ(p["properties"]["operations"].dump(),
              R"({"type":"array","items":{"$ref":"#/$defs/MutationOperation"},"minItems":1,"maxItems":12})");
    EXPECT_EQ(p["properties"]["hypothesis"].dump(), R"({"type":"string","minLength":1,"maxLength":4000})");
    EXPECT_EQ(p["properties"]["parent_candidate_id"].dump(),
              R"({"anyOf":[{"type":"string"},{"type":"null"}],"default":null})");
    EXPECT_EQ(p["properties"]["requested_tests"]["default"], ojson({"smoke", "development"}));
    EXPECT_EQ(p["properties"]["requested_tests"]["items"]["enum"],
              ojson({"smoke", "development", "validation", "robustness"}));
    EXPECT_EQ(p["$defs"]["ExpectedEffect"]["properties"]["minimum_material_change_pct"].dump(),
              R"({"type":"number","minimum":0,"maximum":1000,"default":0.0})");
    EXPECT_EQ(mutation_names(),
              (std::vector<std::string>{"create_from_template", "add_indicator", "remove_indicator", "add_rule",
                                        "remove_rule", "replace_rule_condition", "replace_rule_actions",
                                        "change_parameter", "replace_execution_policy"}));
    EXPECT_EQ(role_schema("critic")["$defs"].size(), 1u);
    EXPECT_TRUE(role_schema("critic")["$defs"].contains("EvidenceClaim"));
    EXPECT_TRUE(role_schema("strategist")["$defs"].contains("StrategyThesis"));
    EXPECT_TRUE(role_schema("planner")["$defs"]["ExperimentPlanItem"]["properties"]["stage"]["enum"] ==
                ojson({"smoke", "development", "validation", "robustness"}));

    // Closed records everywhere but the free payload; and what a schema calls required, the
    // check refuses to miss, while what it gives a default may be left out.
    const std::vector<std::pair<const ojson*, ojson>> envelopes = {
        {&proposal_schema(), proposal()},
        {&role_schema("critic"), ojson{{"claims", list_of(claim(), 1)}, {"recommendation", "continue"}}},
        {&role_schema("strategist"), ojson{{"theses", list_of(thesis(), 1)}, {"rationale", "r"}}},
        {&role_schema("planner"), ojson{{"next_steps", list_of(plan_item(), 1)}, {"rationale", "r"}}},
    };
    const auto validates = [&](const ojson* schema, const ojson& value) {
        try {
            if (schema == &proposal_schema()) {
                (void)ProposalEnvelope::from_json(value);
            } else {
                const char* role = schema == &role_schema("critic")       ? "critic"
                                   : schema == &role_schema("strategist") ? "strategist"
                                                                          : "planner";
                (void)validate_role_envelope(role, value);
            }
        } catch (const EnvelopeValidationError&) {
            return false;
        }
        return true;
    };
    for (const auto& [schema, valid] : envelopes) {
        std::size_t closed = 0;
        each_object_schema(*schema, [&](const ojson& object) {
            if (object.contains("properties")) {
                ++closed;
                EXPECT_EQ(object["additionalProperties"], false);
            }
        });
        EXPECT_GE(closed, 2u);
        ASSERT_TRUE(validates(schema, valid));
        for (const auto& [name, property] : (*schema)["properties"].items()) {
            const bool required = std::find((*schema)["required"].begin(), (*schema)["required"].end(), name) !=
                                  (*schema)["required"].end();
            ojson without = valid;
            without.erase(name);
            EXPECT_EQ(validates(schema, without), !required) << name;
        }
    }
}

TEST(TavineEnvelopes, TheSentSchemaLeavesOutWhatTheServiceRefusesAndSaysItInWords) {
    const std::vector<const ojson*> schemas = {&proposal_schema(), &role_schema("strategist"), &role_schema("critic"),
                                               &role_schema("planner")};
    for (const ojson* schema : schemas) {
        const ojson sent = structured_output_schema(*schema);
        const std::string text = sent.dump();
        for (const char* refused : {"\"minLength\"", "\"maxLength\"", "\"minimum\"", "\"maximum\"", "\"maxItems\""})
            EXPECT_EQ(text.find(refused), std::string::npos) << refused;
        // Everything else stands as it was: the closed records, the required fields, enums, refs.
        EXPECT_EQ(sent["required"], (*schema)["required"]);
        EXPECT_EQ(sent["additionalProperties"], false);
        EXPECT_EQ(sent["$defs"].size(), (*schema)["$defs"].size());
    }
    const ojson sent = structured_output_schema(proposal_schema());
    EXPECT_EQ(sent["properties"]["operations"].dump(),
              R"({"type":"array","items":{"$ref":"#/$defs/MutationOperation"},"minItems":1,)"
              R"("description":"Restricciones: maxItems=12."})");
    EXPECT_EQ(sent["properties"]["hypothesis"]["description"], "Restricciones: minLength=1, maxLength=4000.");
    EXPECT_EQ(sent["$defs"]["MutationOperation"]["properties"]["op"]["enum"].size(), 9u);
    EXPECT_EQ(sent["$defs"]["ExpectedEffect"]["properties"]["minimum_material_change_pct"].dump(),
              R"({"type":"number","default":0.0,"description":"Restricciones: minimum=0, maximum=1000."})");
    // A list allowed to be empty keeps no minItems; one of 1 to 20 keeps minItems 1.
    EXPECT_EQ(structured_output_schema(role_schema("critic"))["properties"]["claims"]["minItems"], 1);
}

TEST(TavineEnvelopes, TheClientReasonerSendsTheAcceptedSchemaAndReadsTheRealCounts) {
    corvane::testing::ClaudeStandIn api;
    corvane::testing::ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    auto client =
        std::make_shared<const corvane::ai::AIClient>(std::make_shared<corvane::ai::SessionBudget>(200000),
                                                      [] { return std::optional<std::string>("sk-ant-prueba"); });
    const AIClientReasoner reasoner(client);
    const ojson messages = ojson::array({ojson{{"role", "user"}, {"content", "{\"mission\": \"m\"}"}}});

    api.answer_with(200, corvane::testing::ClaudeStandIn::text_message(proposal().dump(), 1200, 300));
    const auto [answer, usage] =
        reasoner.complete_structured("claude-haiku", "Eres el Constructor.", messages, proposal_schema());
    EXPECT_EQ(answer, proposal());
    EXPECT_EQ(usage.input_tokens, 1200);
    EXPECT_EQ(usage.output_tokens, 300);
    const ojson body = ojson::parse(api.requests().back().body);
    EXPECT_EQ(body["output_config"]["format"]["schema"], structured_output_schema(proposal_schema()));
    EXPECT_EQ(body["system"], "Eres el Constructor.");
    EXPECT_EQ(body["messages"], messages);
    EXPECT_EQ(body["max_tokens"], 8000);

    // A usage record without one of the counts gives no count, never a made-up zero.
    ojson partial = ojson::parse(corvane::testing::ClaudeStandIn::text_message("{}", 7, 0));
    partial["usage"].erase("output_tokens");
    api.answer_with(200, corvane::common::dump_tight(partial));
    const auto [empty, partial_usage] =
        reasoner.complete_structured("claude-haiku", "S", messages, role_schema("planner"));
    EXPECT_EQ(partial_usage.input_tokens, 7);
    EXPECT_FALSE(partial_usage.output_tokens);
    EXPECT_EQ(ojson::parse(api.requests().back().body)["output_config"]["format"]["schema"],
              structured_output_schema(role_schema("planner")));
}

}  // namespace
