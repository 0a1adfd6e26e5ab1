// The Tavine Lab's builder call, advisory roles and proposal gateway on real campaign files, the
// model calls going to a loopback stand-in of the Messages API through the program's client.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/tavine/manager.hpp"
#include "corvane_backtester/ai/tavine/roles.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/repository.hpp"
#include "error_of.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"
#include "tavine_proposal.hpp"

namespace {

using namespace corvane::ai::tavine;
using corvane::common::ojson;
using corvane::testing::ClaudeStandIn;
using corvane::testing::error_of;
using corvane::testing::tavine_operation;
using corvane::testing::tavine_proposal;
using corvane::testing::tavine_value_change;

ojson rsi_indicator(const std::string& id) {
    return ojson{{"id", id},
                 {"type", "rsi"},
                 {"source", {{"type", "ohlc"}, {"field", "close"}}},
                 {"period", {{"type", "literal"}, {"value_type", "bars"}, {"value", 14}}}};
}

// Stored files sort their keys: compare by content.
nlohmann::json content_of(const ojson& value) { return nlohmann::json(value); }

std::vector<std::string> event_types(const std::vector<ojson>& events) {
    std::vector<std::string> out;
    for (const ojson& e : events) out.push_back(e["type"].get<std::string>());
    return out;
}

class TavineAICalls : public ::testing::Test {
protected:
    corvane::testing::TempDir dir;
    ClaudeStandIn api;
    corvane::testing::ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    std::shared_ptr<const corvane::ai::AIClient> client =
        std::make_shared<const corvane::ai::AIClient>(std::make_shared<corvane::ai::SessionBudget>(10000000),
                                                      [] { return std::optional<std::string>("sk-ant-prueba"); });
    std::shared_ptr<corvane::visual::VisualStrategyRepository> strategies =
        std::make_shared<corvane::visual::VisualStrategyRepository>(dir.path() / "strategies_visual");
    std::unique_ptr<TavineLabManager> lab = make_lab(std::make_shared<AIClientReasoner>(client));

    std::unique_ptr<TavineLabManager> make_lab(std::shared_ptr<const StructuredReasoner> reasoner) {
        return std::make_unique<TavineLabManager>(dir.path() / "ai_data", strategies, std::move(reasoner));
    }

    // A started campaign from the moving-average template; its id.
    std::string started_campaign(ojson budget = ojson::object()) {
        CampaignCreation creation;
        creation.mission = "Seguir la tendencia del EURUSD en M5";
        creation.template_id = "ma_cross";
        creation.protocol = ojson{{"budget", budget},
                                  {"slices",
                                   {{"development", ojson::array({"dev-2023"})},
                                    {"validation", ojson::array({"val-2024a"})},
                                    {"holdout", ojson::array({"sellado-2024b"})}}}};
        const std::string id = lab->create_campaign(creation)["campaign_id"].get<std::string>();
        lab->start(id);
        return id;
    }
    ojson campaign(const std::string& id) const { return lab->repository().campaign(id); }
    std::string newest_candidate(const std::string& id) const {
        return campaign(id)["candidate_ids"].back().get<std::string>();
    }
    ojson strategy_of(const std::string& candidate_id) const {
        return lab->repository().candidate(candidate_id)["strategy_spec"];
    }
    // Sets the fast EMA's period: the smallest real change of the template.
    ojson period_change(const std::string& candidate_id, int period) const {
        return tavine_value_change(strategy_of(candidate_id)["indicators"][0]["period"]["id"], period);
    }
    void answer_next(const ojson& answer, int input_tokens, int output_tokens) {
        api.queue_answer(200,
                         ClaudeStandIn::text_message(corvane::common::dump_tight(answer), input_tokens, output_tokens));
    }
    ojson last_request() const { return ojson::parse(api.requests().back().body); }
    ojson last_user_input() const { return ojson::parse(last_request()["messages"][0]["content"].get<std::string>()); }
};

TEST_F(TavineAICalls, TheBuilderProposesACandidateFromTheNewestOneAndCountsItsCall) {
    const std::string id = started_campaign();
    const std::string base = newest_candidate(id);
    answer_next(period_change(base, 9), 1500, 250);

    const ojson candidate = lab->generate_proposal(id, "claude-haiku");
    EXPECT_EQ(candidate["parent_candidate_ids"], ojson::array({base}));
    EXPECT_EQ(candidate["generation"], 1);
    EXPECT_EQ(candidate["created_by"], "ai:builder");
    EXPECT_EQ(candidate["strategy_spec"]["indicators"][0]["period"]["value"], 9);
    EXPECT_EQ(candidate["ai_usage"],
              (ojson{{"input_tokens", 1500}, {"output_tokens", 250}, {"model", "claude-haiku"}}));
    EXPECT_EQ(candidate["proposal"]["requested_tests"], ojson::array({"smoke", "development"}));
    EXPECT_EQ(candidate["proposal"]["proposal_id"], candidate["proposal_id"]);
    EXPECT_EQ(content_of(lab->repository().candidate(candidate["candidate_id"].get<std::string>())),
              content_of(candidate));

    const ojson stored = campaign(id);
    EXPECT_EQ(stored["candidate_ids"], ojson::array({base, candidate["candidate_id"]}));
    EXPECT_EQ(stored["budget_usage"]["ai_calls"], 1);
    EXPECT_EQ(stored["budget_usage"]["ai_tokens"], 1750);
    EXPECT_EQ(stored["state"], "EXPLORING");
    const std::vector<ojson> events = lab->repository().events(id);
    const std::vector<std::string> types = event_types(events);
    const std::vector<std::string> tail(types.end() - 2, types.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"candidate_created", "proposal_generated"}));
    EXPECT_EQ(events.back()["payload"],
              (ojson{{"candidate_id", candidate["candidate_id"]}, {"model", "claude-haiku"}}));

    // What the model was sent: the builder's prompt, its schema, and the mission, the parent, the
    // manifest and the visible protocol, in that order, with nothing of the holdout.
    const ojson request = last_request();
    EXPECT_EQ(request["system"], std::string(BUILDER_SYSTEM_PROMPT));
    EXPECT_EQ(request["model"], "claude-haiku");
    EXPECT_EQ(request["max_tokens"], 8000);
    EXPECT_EQ(request["output_config"]["format"]["schema"], structured_output_schema(proposal_schema()));
    const std::string content = request["messages"][0]["content"].get<std::string>();
    EXPECT_EQ(content.find("sellado-2024b"), std::string::npos);
    EXPECT_EQ(content.find("max_holdout_queries"), std::string::npos);
    EXPECT_NE(content.find("\"mission\": \"Seguir la tendencia del EURUSD en M5\", "), std::string::npos);
    const ojson input = last_user_input();
    std::vector<std::string> keys;
    for (auto it = input.begin(); it != input.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"mission", "parent_candidate", "capability_manifest",
                                              "visible_experiment_policy"}));
    EXPECT_EQ(input["parent_candidate"]["candidate_id"], base);
    EXPECT_EQ(input["capability_manifest"]["mutations"].size(), 9u);
    EXPECT_EQ(input["visible_experiment_policy"]["slices"]["validation"], ojson::array({"val-2024a"}));

    // The next proposal without a parent derives from the one just made.
    answer_next(period_change(candidate["candidate_id"].get<std::string>(), 7), 10, 10);
    EXPECT_EQ(lab->generate_proposal(id, "claude-haiku")["parent_candidate_ids"],
              ojson::array({candidate["candidate_id"]}));
}

TEST_F(TavineAICalls, TheGatewayRefusesAndStoresNothing) {
    const std::string id = started_campaign();
    const std::string other = started_campaign();
    const std::string base = newest_candidate(id);
    const ojson first = lab->submit_proposal(
        id, tavine_proposal(ojson::array({tavine_operation(
                "add_indicator", nullptr, {{"indicator", rsi_indicator("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa")}})})));
    EXPECT_EQ(first["created_by"], "ai:builder");
    const std::string first_id = first["candidate_id"].get<std::string>();

    ojson extra_field = period_change(base, 9);
    extra_field["score"] = 1;
    ojson thirteen = period_change(base, 9);
    for (int i = 0; i < 12; ++i) thirteen["operations"].push_back(thirteen["operations"][0]);
    const struct {
        const char* name;
        ojson envelope;
        std::string error;
    } cases[] = {
        {"an undeclared field", extra_field, "El envelope de propuesta no es válido: "},
        {"thirteen operations", thirteen, "El envelope de propuesta no es válido: "},
        {"no envelope at all", ojson::array(), "El envelope de propuesta no es válido: "},
        {"a parent of another campaign", tavine_proposal(period_change(base, 9)["operations"], newest_candidate(other)),
         "La candidata padre no pertenece a esta campaña."},
        {"a parameter set to its own value duplicates the parent",
         tavine_proposal(period_change(base, 12)["operations"], base),
         "La propuesta duplica semánticamente la candidata " + base + "."},
        {"the same indicator under another node id",
         tavine_proposal(
             ojson::array({tavine_operation("add_indicator", nullptr,
                                            {{"indicator", rsi_indicator("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb")}})}),
             base),
         "La propuesta duplica semánticamente la candidata " + first_id + "."},
        {"a mutation that does not apply",
         tavine_proposal(ojson::array({tavine_operation("remove_rule", "nada", ojson::object())})),
         "La regla objetivo no existe en la candidata padre."},
    };
    const ojson campaign_before = campaign(id);
    const std::size_t events_before = lab->repository().events(id).size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = error_of<TavineLabProposalError>([&] { lab->submit_proposal(id, c.envelope); });
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
    EXPECT_EQ(error_of<TavineLabNotFoundError>([&] {
                  lab->submit_proposal(id,
                                       tavine_proposal(period_change(base, 9)["operations"], "cand_0000000000000000"));
              }),
              "Candidata Tavine Lab desconocida: cand_0000000000000000.");
    EXPECT_EQ(campaign(id), campaign_before);
    EXPECT_EQ(lab->repository().events(id).size(), events_before);
    EXPECT_EQ(lab->repository().candidates(id).size(), 2u);

    // The validator says what failed.
    EXPECT_NE(error_of<TavineLabProposalError>([&] { lab->submit_proposal(id, extra_field); }).find("score"),
              std::string::npos);

    lab->pause(id);
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->submit_proposal(id, period_change(base, 9)); }),
              "La campaña no acepta propuestas en su estado actual.");
}

TEST_F(TavineAICalls, AdvisoryRolesAreRecordedAndCountedButChangeNothing) {
    const std::string id = started_campaign();
    const std::string base = newest_candidate(id);
    answer_next(period_change(base, 9), 300, 100);
    const ojson proposed = lab->generate_proposal(id, "claude-haiku");

    const ojson theses{{"theses", ojson::array({{{"thesis_id", "t1"},
                                                 {"hypothesis", "Filtrar por tendencia diaria."},
                                                 {"differentiation", "Añade contexto de marco mayor."}}})},
                       {"rationale", "Pocas entradas, más limpias."}};
    answer_next(theses, 200, 50);
    const ojson consultation = lab->generate_role_response(id, "strategist", "claude-sonnet");
    EXPECT_EQ(consultation, (ojson{{"role", "strategist"},
                                   {"model", "claude-sonnet"},
                                   {"candidate_id", nullptr},
                                   {"input_tokens", 200},
                                   {"output_tokens", 50},
                                   {"output", validate_role_envelope("strategist", theses)}}));
    EXPECT_EQ(consultation["output"]["theses"][0]["suggested_template_id"], nullptr);
    ojson input = last_user_input();
    EXPECT_EQ(last_request()["system"], std::string(role_system_prompt("strategist")));
    EXPECT_EQ(input["role_constraints"],
              (ojson{{"holdout_visible", false}, {"may_modify_strategy", false}, {"must_cite_evidence_ids", false}}));
    EXPECT_EQ(input["budget_usage"]["ai_calls"], 2);
    EXPECT_FALSE(input.contains("candidate"));
    // The population is what population_ids names: the base alone until a refresh.
    ASSERT_EQ(input["population"].size(), 1u);
    EXPECT_EQ(input["population"][0]["candidate_id"], base);
    EXPECT_EQ(input["population"][0]["latest_evidence"], nullptr);

    const ojson critique{{"claims", ojson::array({{{"kind", "unknown"}, {"statement", "Aún no hay evaluaciones."}}})},
                         {"recommendation", "needs_validation"}};
    answer_next(critique, 400, 80);
    const std::string proposed_id = proposed["candidate_id"].get<std::string>();
    const ojson critic = lab->generate_role_response(id, "critic", "claude-sonnet", proposed_id);
    EXPECT_EQ(critic["candidate_id"], proposed_id);
    EXPECT_EQ(critic["output"]["risks"], ojson::array());
    input = last_user_input();
    EXPECT_EQ(input["role_constraints"]["must_cite_evidence_ids"], true);
    EXPECT_EQ(content_of(input["candidate"]), content_of(ojson{{"candidate_id", proposed_id},
                                                               {"strategy_spec", proposed["strategy_spec"]},
                                                               {"evaluations", ojson::array()}}));
    EXPECT_EQ(last_request()["messages"][0]["content"].get<std::string>().find("sellado-2024b"), std::string::npos);

    const ojson stored = campaign(id);
    EXPECT_EQ(content_of(stored["ai_interventions"]), content_of(ojson::array({consultation, critic})));
    EXPECT_EQ(stored["budget_usage"]["ai_calls"], 3);
    // Builder and roles together.
    EXPECT_EQ(stored["budget_usage"]["ai_tokens"], 400 + 250 + 480);
    EXPECT_EQ(stored["candidate_ids"].size(), 2u);
    const std::vector<ojson> events = lab->repository().events(id);
    EXPECT_EQ(events.back()["type"], "role_response_generated");
    EXPECT_EQ(content_of(events.back()["payload"]), content_of(critic));
}

TEST_F(TavineAICalls, RoleRefusalsAfterTheReservationStillCountTheCall) {
    const std::string id = started_campaign();
    const std::string other = started_campaign();
    const struct {
        const char* name;
        std::string role;
        std::optional<std::string> candidate;
        std::string error;
    } cases[] = {
        {"the critic without a candidate", "critic", std::nullopt, "El Crítico requiere una candidata concreta."},
        {"a candidate of another campaign", "planner", newest_candidate(other),
         "La candidata no pertenece a esta campaña."},
        {"an unknown candidate", "strategist", "cand_0123456789abcdef",
         "Candidata Tavine Lab desconocida: cand_0123456789abcdef."},
    };
    std::int64_t calls = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(
            error_of<TavineLabError>([&] { lab->generate_role_response(id, c.role, "claude-haiku", c.candidate); }),
            c.error);
        EXPECT_EQ(campaign(id)["budget_usage"]["ai_calls"], ++calls);
    }
    EXPECT_TRUE(api.requests().empty());
    EXPECT_FALSE(campaign(id).contains("ai_interventions"));

    // An AI failure passes as it is; the reserved call stays counted.
    api.queue_answer(429, ClaudeStandIn::error_object("rate_limit_error", "slow down"));
    EXPECT_EQ(error_of<corvane::ai::AIError>([&] { lab->generate_role_response(id, "strategist", "claude-haiku"); }),
              std::string(corvane::ai::RATE_LIMIT_MESSAGE));
    EXPECT_EQ(campaign(id)["budget_usage"]["ai_calls"], ++calls);
    EXPECT_FALSE(campaign(id).contains("ai_interventions"));
}

TEST_F(TavineAICalls, CallsRefusedBeforeTheModelIsAsked) {
    const std::string exploring = started_campaign({{"max_ai_calls", 2}});
    CampaignCreation creation;
    creation.mission = "Borrador";
    creation.template_id = "ma_cross";
    const std::string draft = lab->create_campaign(creation)["campaign_id"].get<std::string>();
    const std::string late = started_campaign();
    ojson record = campaign(late);
    record["started_at_utc"] = "2020-01-01T00:00:00+00:00";
    lab->repository().save_campaign(record);

    answer_next(period_change(newest_candidate(exploring), 9), 10, 10);
    lab->generate_proposal(exploring, "claude-haiku");
    answer_next(ojson{{"next_steps", ojson::array({{{"candidate_id", newest_candidate(exploring)},
                                                    {"stage", "smoke"},
                                                    {"rationale", "Primero un humo."}}})},
                      {"rationale", "Barato primero."}},
                10, 10);
    lab->generate_role_response(exploring, "planner", "claude-haiku");
    const std::size_t asked = api.requests().size();

    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->generate_proposal(exploring, "claude-haiku"); }),
              "Presupuesto de ai_calls agotado (2/2).");
    EXPECT_EQ(campaign(exploring)["state"], "DEGRADED");
    EXPECT_EQ(campaign(exploring)["budget_usage"]["ai_calls"], 2);
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->generate_role_response(exploring, "planner", "claude-haiku"); }),
              "La campaña no admite razonamiento IA en su estado actual.");
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->generate_proposal(draft, "claude-haiku"); }),
              "La campaña debe estar explorando para generar una propuesta.");
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->generate_proposal(late, "claude-haiku"); }),
              "Presupuesto de tiempo de campaña agotado.");
    EXPECT_EQ(campaign(late)["stop_reason"], "presupuesto_de_tiempo_agotado");
    EXPECT_EQ(error_of<TavineLabProposalError>([&] { lab->generate_role_response(late, "judge", "claude-haiku"); }),
              "El rol debe ser strategist, critic o planner.");

    lab.reset();
    lab = make_lab(nullptr);
    const std::string unplugged = started_campaign();
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->generate_proposal(unplugged, "claude-haiku"); }),
              "No hay proveedor IA disponible para esta campaña.");
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->generate_role_response(unplugged, "critic", "claude-haiku"); }),
              "No hay proveedor IA disponible para esta campaña.");
    EXPECT_EQ(api.requests().size(), asked);
}

TEST_F(TavineAICalls, GoingOverTheTokenBudgetKeepsTheAnswerAndDegradesTheCampaign) {
    const std::string id = started_campaign({{"max_ai_tokens", 1000}});
    answer_next(ojson{{"theses", ojson::array({{{"thesis_id", "t"}, {"hypothesis", "h"}, {"differentiation", "d"}}})},
                      {"rationale", "r"}},
                150, 50);
    lab->generate_role_response(id, "strategist", "claude-haiku");
    answer_next(period_change(newest_candidate(id), 9), 900, 100);
    const ojson candidate = lab->generate_proposal(id, "claude-haiku");

    const ojson stored = campaign(id);
    EXPECT_EQ(stored["state"], "DEGRADED");
    EXPECT_EQ(stored["budget_usage"]["ai_tokens"], 1200);
    EXPECT_EQ(stored["candidate_ids"].back(), candidate["candidate_id"]);
    const std::vector<ojson> events = lab->repository().events(id);
    const std::vector<std::string> types = event_types(events);
    EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
              (std::vector<std::string>{"candidate_created", "budget_exceeded", "proposal_generated"}));
    EXPECT_EQ(events[events.size() - 2]["payload"],
              (ojson{{"limit", 1000}, {"resource", "ai_tokens"}, {"used", 1200}}));
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->generate_proposal(id, "claude-haiku"); }),
              "La campaña debe estar explorando para generar una propuesta.");
}

TEST_F(TavineAICalls, RefusedAnswersStillSpendTheCampaignsTokens) {
    // A builder answer the gateway refuses, then a role answer that breaks its envelope: neither
    // leaves a candidate or a consultation, yet both were paid for.
    const std::string id = started_campaign({{"max_ai_tokens", 1000}});
    const std::string base = newest_candidate(id);
    answer_next(period_change(base, 12), 300, 100);  // a duplicate of its parent
    EXPECT_EQ(error_of<TavineLabProposalError>([&] { lab->generate_proposal(id, "claude-haiku"); }),
              "La propuesta duplica semánticamente la candidata " + base + ".");
    ojson stored = campaign(id);
    EXPECT_EQ(stored["budget_usage"]["ai_tokens"], 400);
    EXPECT_EQ(stored["state"], "EXPLORING");
    EXPECT_EQ(stored["candidate_ids"].size(), 1u);

    answer_next(ojson{{"claims", ojson::array()}, {"recommendation", "continue"}}, 250, 50);
    EXPECT_EQ(error_of<TavineLabProposalError>([&] {
                  lab->generate_role_response(id, "critic", "claude-haiku", base);
              }).rfind("La respuesta del rol critic no es válida: ", 0),
              0u);
    stored = campaign(id);
    EXPECT_EQ(stored["budget_usage"]["ai_tokens"], 700);
    EXPECT_FALSE(stored.contains("ai_interventions"));

    // An answer that is not an envelope at all, and takes the campaign past its limit: refused,
    // counted, and the campaign stops spending.
    answer_next(ojson{{"note", "no sé"}}, 350, 50);
    EXPECT_EQ(error_of<TavineLabProposalError>([&] {
                  lab->generate_proposal(id, "claude-haiku");
              }).rfind("El envelope de propuesta no es válido: ", 0),
              0u);
    stored = campaign(id);
    EXPECT_EQ(stored["budget_usage"]["ai_tokens"], 1100);
    EXPECT_EQ(stored["budget_usage"]["ai_calls"], 3);
    EXPECT_EQ(stored["state"], "DEGRADED");
    EXPECT_EQ(lab->repository().events(id).back()["payload"],
              (ojson{{"limit", 1000}, {"resource", "ai_tokens"}, {"used", 1100}}));
    const std::size_t asked = api.requests().size();
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->generate_proposal(id, "claude-haiku"); }),
              "La campaña debe estar explorando para generar una propuesta.");
    EXPECT_EQ(api.requests().size(), asked);

    // Later accepted answers add to the tally rather than replace it.
    const std::string fresh = started_campaign();
    answer_next(period_change(newest_candidate(fresh), 12), 60, 40);
    EXPECT_THROW(lab->generate_proposal(fresh, "claude-haiku"), TavineLabProposalError);
    answer_next(period_change(newest_candidate(fresh), 9), 10, 5);
    lab->generate_proposal(fresh, "claude-haiku");
    EXPECT_EQ(campaign(fresh)["budget_usage"]["ai_tokens"], 115);
}

TEST_F(TavineAICalls, AModelCallHoldsItsCampaignButNoOther) {
    const std::string id = started_campaign();
    const std::string other = started_campaign();
    const ojson answer = period_change(newest_candidate(id), 9);
    answer_next(answer, 10, 10);
    api.stall();
    auto builder = std::async(std::launch::async, [&] { return lab->generate_proposal(id, "claude-haiku"); });
    while (api.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Another campaign goes on while the call is out.
    auto elsewhere = std::async(std::launch::async,
                                [&] { return lab->submit_proposal(other, period_change(newest_candidate(other), 9)); });
    ASSERT_EQ(elsewhere.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(elsewhere.get()["campaign_id"], other);

    // A hand-sent copy of the model's answer for the same campaign waits for the call, then is
    // refused as a duplicate of what the call stored.
    auto same = std::async(std::launch::async, [&] { return lab->submit_proposal(id, answer); });
    EXPECT_EQ(same.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    api.release();
    const ojson proposed = builder.get();
    EXPECT_EQ(error_of<TavineLabProposalError>([&] { same.get(); }),
              "La propuesta duplica semánticamente la candidata " + proposed["candidate_id"].get<std::string>() + ".");
}

}  // namespace
