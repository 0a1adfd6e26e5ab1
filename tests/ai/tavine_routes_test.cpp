// The /api/tavine-lab routes served for real on loopback, over real campaign, market-data,
// results and visual-strategy folders, with the key in a private credential store and a
// loopback stand-in of the Messages API: a whole campaign from a template to an applied winner,
// and the answers each route gives for what it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "corvane_backtester/ai/api_key_store.hpp"
#include "corvane_backtester/ai/tavine/manager.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/repository.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "tavine_proposal.hpp"

namespace {

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::ClaudeStandIn;
using corvane::testing::detail_of;
using corvane::testing::HttpResult;

const std::string kLab = "/api/tavine-lab";

struct TavineRoutes : ::testing::Test {
    corvane::testing::TempDir dir;
    ClaudeStandIn api;
    corvane::testing::ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    corvane::testing::ServedApp served;

    void SetUp() override {
        corvane::ai::clear_api_key();
        corvane::testing::seed_eurusd_wave(dir.path() / "data", 2);
        served.start(corvane::testing::roots_under(dir.path()));
    }
    void TearDown() override {
        state().ai_manager()->wait_idle();
        served.stop();
        corvane::ai::clear_api_key();
    }

    corvane::ui::AppState& state() { return served.app().state(); }

    ojson ok_json(const HttpResult& r, long status) {
        EXPECT_EQ(r.status, status) << r.body;
        return ojson::parse(r.body);
    }
    std::string create_campaign(ojson protocol = ojson::object()) {
        ojson body = {{"mission", "Cruce de medias con menos ruido"}, {"template_id", "ma_cross"}};
        if (!protocol.empty()) body["protocol"] = std::move(protocol);
        return ok_json(served.post(kLab + "/campaigns", body), 201)["campaign_id"].get<std::string>();
    }
    std::string campaign_path(const std::string& id) const { return kLab + "/campaigns/" + id; }

    // Settings of a candidate run over the two seeded days (EURUSD M5 as the template says).
    static ojson run_body(const std::string& slice, const std::string& stage) {
        return ojson{{"start", "2024-01-08T00:00:00+00:00"},
                     {"end", "2024-01-10T00:00:00+00:00"},
                     {"dataset_slice_id", slice},
                     {"stage", stage}};
    }
};

TEST_F(TavineRoutes, ACampaignFromATemplateToAnAppliedWinner) {
    corvane::ai::set_api_key("sk-ant-tavine");
    const std::string id =
        create_campaign({{"slices",
                          {{"development", ojson::array()},
                           {"validation", ojson::array({"val-2024"})},
                           {"holdout", ojson::array({{{"slice_id", "hold-2024"}, {"note", "sellado"}}})}}}});
    const ojson started = ok_json(served.post(campaign_path(id) + "/start", ojson::object()), 200);
    EXPECT_EQ(started["state"], "EXPLORING");
    const std::string base = started["candidate_ids"][0];

    // One generation: the builder proposes, both candidates run on the validation slice.
    const ojson base_record = ok_json(served.get(kLab + "/candidates/" + base), 200);
    const std::string period_id = base_record["strategy_spec"]["indicators"][0]["period"]["id"];
    api.answer_with(200,
                    ClaudeStandIn::text_message(corvane::testing::tavine_value_change(period_id, 7).dump(), 900, 150));
    const ojson proposed = ok_json(served.post(campaign_path(id) + "/generate", ojson::object()), 201);
    const std::string child = proposed["candidate_id"];
    EXPECT_EQ(proposed["parent_candidate_ids"], ojson::array({base}));
    EXPECT_EQ(proposed["ai_usage"]["input_tokens"], 900);
    EXPECT_EQ(api.requests().size(), 1u);
    EXPECT_EQ(api.requests()[0].body.find("hold-2024"), std::string::npos);

    for (const std::string& candidate : {base, child}) {
        const ojson evaluation = ok_json(
            served.post(kLab + "/candidates/" + candidate + "/backtest", run_body("val-2024", "validation")), 201);
        EXPECT_EQ(evaluation["stage"], "validation");
        EXPECT_EQ(evaluation["decision"], "pass");
        ASSERT_EQ(evaluation["run_ids"].size(), 1u);
        EXPECT_TRUE(fs::exists(dir.path() / "results" / evaluation["run_ids"][0].get<std::string>()));
    }
    const ojson checkpoint =
        ok_json(served.post(campaign_path(id) + "/complete-generation?limit=2", ojson::object()), 200);
    EXPECT_EQ(checkpoint["generation"], 1);
    EXPECT_EQ(checkpoint["state"], "EXPLORING");
    EXPECT_FALSE(checkpoint["population_ids"].empty());

    // Finalists frozen, then the one confirmed holdout run.
    const ojson frozen = ok_json(served.post(campaign_path(id) + "/freeze-finalists", ojson::object()), 200);
    EXPECT_EQ(frozen["state"], "AWAITING_HOLDOUT_APPROVAL");
    const std::string winner = frozen["finalist_ids"][0];
    ojson holdout = run_body("hold-2024", "holdout");
    holdout["candidate_id"] = winner;
    EXPECT_EQ(served.post(campaign_path(id) + "/holdout", holdout).status, 422);  // no confirmation
    holdout["confirmed_by"] = "Lucía";
    const ojson sealed = ok_json(served.post(campaign_path(id) + "/holdout", holdout), 201);
    EXPECT_EQ(sealed["stage"], "holdout");
    const ojson closed = ok_json(served.get(campaign_path(id)), 200);
    EXPECT_EQ(closed["state"], "CERTIFIED");
    EXPECT_EQ(closed["holdout_consumed"], true);
    EXPECT_EQ(closed["budget_usage"]["holdout_queries"], 1);
    const auto ledger = state().tavine_manager()->repository().holdout_ledger();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["confirmed_by"], "Lucía");
    EXPECT_EQ(ledger[0]["dataset_slice"], (ojson{{"note", "sellado"}, {"slice_id", "hold-2024"}}));

    const HttpResult again = served.post(campaign_path(id) + "/holdout", holdout);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(detail_of(again), "El holdout no está autorizado para esta campaña.");
    EXPECT_EQ(state().tavine_manager()->repository().holdout_ledger().size(), 1u);

    // The winner becomes a visual strategy of the builder's repository.
    const ojson applied =
        ok_json(served.post(kLab + "/candidates/" + winner + "/apply", ojson{{"target", "create"}}), 200);
    EXPECT_EQ(applied["revision"], 1);
    const std::string strategy_id = applied["strategy_spec_json"]["id"];
    const auto stored = state().visual_repository()->get(strategy_id);
    EXPECT_EQ((*stored.authoring_metadata)["ai_lab"]["candidate_id"], winner);
    EXPECT_EQ(ok_json(served.get(kLab + "/candidates/" + winner), 200)["status"], "promoted");

    std::vector<std::string> types;
    for (const ojson& e : ok_json(served.get(campaign_path(id) + "/events"), 200)) types.push_back(e["type"]);
    for (const char* expected :
         {"campaign_started", "candidate_created", "proposal_generated", "evaluation_recorded",
          "generation_checkpointed", "finalists_frozen", "holdout_consumed", "candidate_applied"}) {
        EXPECT_NE(std::find(types.begin(), types.end(), expected), types.end()) << expected;
    }
}

// A candidate run over a period without stored bars is refused before it costs the budget.
TEST_F(TavineRoutes, ACandidateRunOverAPeriodWithoutStoredBarsCostsNothing) {
    const std::string id = create_campaign({{"slices",
                                             {{"development", ojson::array()},
                                              {"validation", ojson::array({"val-2024"})},
                                              {"holdout", ojson::array({{{"slice_id", "hold-2024"}}})}}}});
    const std::string base =
        ok_json(served.post(campaign_path(id) + "/start", ojson::object()), 200)["candidate_ids"][0];
    const ojson before = ok_json(served.get(campaign_path(id)), 200);

    ojson years_before = run_body("val-2024", "validation");
    years_before.update({{"start", "2019-05-01T00:00:00+00:00"}, {"end", "2019-05-31T00:00:00+00:00"}});
    ojson other_symbol = run_body("val-2024", "validation");
    other_symbol["symbol"] = "GBPUSD";
    const std::pair<ojson, std::string> cases[] = {
        {years_before,
         "No hay datos almacenados para 'EURUSD' entre 2019-05-01 00:00:00+00:00 y 2019-05-31 00:00:00+00:00; los "
         "datos almacenados van de 2024-01-08 00:00:00+00:00 a 2024-01-09 23:59:00+00:00."},
        {other_symbol, "No hay datos almacenados para 'GBPUSD' (ni tick ni m1) en " + (dir.path() / "data").string()},
    };
    for (const auto& [body, detail] : cases) {
        const HttpResult r = served.post(kLab + "/candidates/" + base + "/backtest", body);
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(detail_of(r), detail);
    }
    const ojson after = ok_json(served.get(campaign_path(id)), 200);
    EXPECT_EQ(after["budget_usage"], before["budget_usage"]);
    EXPECT_TRUE(ok_json(served.get(kLab + "/candidates/" + base), 200)["evaluations"].empty());
    EXPECT_FALSE(fs::exists(dir.path() / "results")) << "no run was started";
}

// Each route's refusals, with the status and detail a client reads.
TEST_F(TavineRoutes, RefusalsAnswerTheirStatusAndMessage) {
    const std::string id = create_campaign();
    ok_json(served.post(campaign_path(id) + "/start", ojson::object()), 200);
    const std::string base = ok_json(served.get(campaign_path(id)), 200)["candidate_ids"][0];
    const std::string unknown_campaign = "camp_0123456789abcdef";

    struct Case {
        const char* name;
        std::string method;
        std::string path;
        ojson body;
        long status;
        std::string detail;  // the whole detail of a lab error; for a refused body, a text it holds
    };
    const Case cases[] = {
        {"two bases, refused by the body's check", "POST", kLab + "/campaigns",
         ojson{{"mission", "m"}, {"template_id", "ma_cross"}, {"strategy_spec_json", ojson::object()}}, 422,
         "indica exactamente template_id, base_strategy_id o strategy_spec_json"},
        {"an unknown template, a lab error", "POST", kLab + "/campaigns",
         ojson{{"mission", "m"}, {"template_id", "no_existe"}}, 422,
         "La estrategia base no supera el contrato del Tavinador: 'no_existe'"},
        {"a second start", "POST", campaign_path(id) + "/start", ojson::object(), 409,
         "Solo una campaña en borrador puede iniciarse."},
        {"resuming an exploring campaign", "POST", campaign_path(id) + "/resume", ojson::object(), 409,
         "La campaña no está pausada ni interrumpida."},
        {"a population limit of 0", "POST", campaign_path(id) + "/population?limit=0", ojson::object(), 422,
         "limit debe estar entre 1 y 16."},
        {"a population limit of 17", "POST", campaign_path(id) + "/population?limit=17", ojson::object(), 422,
         "limit debe estar entre 1 y 16."},
        {"a population limit of 16", "POST", campaign_path(id) + "/population?limit=16", ojson::object(), 200, ""},
        {"a generation limit of 17", "POST", campaign_path(id) + "/complete-generation?limit=17", ojson::object(), 422,
         "limit debe estar entre 1 y 16."},
        {"a candidate id of another form", "GET", kLab + "/candidates/cand_x", nullptr, 404,
         "Candidata Tavine Lab desconocida: cand_x."},
        {"events of a malformed campaign id", "GET", kLab + "/campaigns/CAMP/events", nullptr, 404, ""},
        {"events of a well-formed campaign that does not exist", "GET", campaign_path(unknown_campaign) + "/events",
         nullptr, 404, "La campaña o candidata solicitada no existe."},
        {"a well-formed campaign that does not exist", "GET", campaign_path(unknown_campaign), nullptr, 404,
         "La campaña o candidata solicitada no existe."},
        {"starting a campaign that does not exist", "POST", campaign_path(unknown_campaign) + "/start", ojson::object(),
         404, "La campaña o candidata solicitada no existe."},
        {"a candidate run on the holdout stage", "POST", kLab + "/candidates/" + base + "/backtest",
         run_body("s", "holdout"), 422, "stage"},
        {"a revision without strategy_id", "POST", kLab + "/candidates/" + base + "/apply",
         ojson{{"target", "revision"}}, 422, "strategy_id es obligatorio para crear una revisión"},
        {"a revision without expected_revision", "POST", kLab + "/candidates/" + base + "/apply",
         ojson{{"target", "revision"}, {"strategy_id", "abc"}}, 422,
         "expected_revision es obligatorio para crear una revisión"},
        {"a holdout before any finalist", "POST", campaign_path(id) + "/holdout",
         [] {
             ojson b = run_body("h", "holdout");
             b["candidate_id"] = "cand_0123456789abcdef";
             b["confirmed_by"] = "Lucía";
             return b;
         }(),
         409, "El holdout no está autorizado para esta campaña."},
        {"freezing without a validation evaluation", "POST", campaign_path(id) + "/freeze-finalists",
         ojson{{"candidate_ids", ojson::array({base})}}, 409,
         "Cada finalista necesita al menos una evaluación de validación."},
        {"a repeated finalist", "POST", campaign_path(id) + "/freeze-finalists",
         ojson{{"candidate_ids", ojson::array({base, base})}}, 422,
         "Las finalistas deben ser candidatas únicas de la campaña."},
        {"a critic without a candidate, with no key", "POST", campaign_path(id) + "/reason", ojson{{"role", "critic"}},
         422, "El Crítico requiere una candidata concreta."},
        {"a candidate id past 200 characters", "POST", campaign_path(id) + "/reason",
         ojson{{"role", "critic"}, {"candidate_id", std::string(201, 'c')}}, 422, "string_too_long"},
        {"a template id past 200 characters", "POST", kLab + "/campaigns",
         ojson{{"mission", "m"}, {"template_id", std::string(201, 't')}}, 422, "string_too_long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpResult r = c.method == "GET" ? served.get(c.path) : served.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.detail.empty()) continue;
        const ojson detail = ojson::parse(r.body)["detail"];
        if (detail.is_string()) {
            EXPECT_EQ(detail, c.detail);
        } else {
            EXPECT_NE(detail.dump().find(c.detail), std::string::npos) << detail.dump();
        }
    }
}

// Every budget limit is a finite number in its range; a refused protocol stores no campaign.
TEST_F(TavineRoutes, BudgetsOutsideTheirRangeAreRefused) {
    const std::string refused_minutes =
        "El presupuesto 'max_wall_clock_minutes' debe ser un número finito entre 0 y 1000000000.";
    struct Case {
        const char* name;
        std::string body;  // the protocol's budget as sent
        long status;
        std::string detail;
    };
    const Case cases[] = {
        {"far too many minutes", R"({"max_wall_clock_minutes": 1e300})", 422, refused_minutes},
        {"a text", R"({"max_backtests": "lots"})", 422,
         "El presupuesto 'max_backtests' debe ser un número finito entre 0 y 1000000000."},
        {"a number as text", R"({"max_ai_calls": "5"})", 422,
         "El presupuesto 'max_ai_calls' debe ser un número finito entre 0 y 1000000000."},
        {"a boolean", R"({"max_holdout_queries": true})", 422,
         "El presupuesto 'max_holdout_queries' debe ser un número finito entre 0 y 1000000000."},
        {"below zero", R"({"max_wall_clock_minutes": -1})", 422, refused_minutes},
        {"just above the range", R"({"max_wall_clock_minutes": 1000000001})", 422, refused_minutes},
        {"a key of its own", R"({"max_extra": [1]})", 422,
         "El presupuesto 'max_extra' debe ser un número finito entre 0 y 1000000000."},
        {"the whole budget as a text", R"("lots")", 422, "El presupuesto de la campaña debe ser un objeto."},
        {"the top of the range", R"({"max_wall_clock_minutes": 1000000000})", 201, ""},
        {"zero and a fraction", R"({"max_backtests": 0, "max_ai_calls": 2.5})", 201, ""},
        {"no limit", R"({"max_ai_tokens": null})", 201, ""},
    };
    std::size_t created = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string body =
            R"({"mission": "m", "template_id": "ma_cross", "protocol": {"budget": )" + c.body + "}}";
        const HttpResult r = corvane::testing::http_request("POST", served.base() + kLab + "/campaigns", body,
                                                            {"Content-Type: application/json"});
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 201) ++created;
        if (!c.detail.empty() && r.status == c.status) EXPECT_EQ(detail_of(r), c.detail);
    }
    EXPECT_EQ(ok_json(served.get(kLab + "/campaigns"), 200).size(), created);
}

// The protocol's slices are bounded as other bodies are: each stage's list at 200 entries, each
// id (a text entry or an object's slice_id) at the 240 characters that a candidate run may name.
// A refused protocol stores no campaign; at the bounds it is taken.
TEST_F(TavineRoutes, SlicesPastTheirBoundsAreRefusedBeforeAnyCampaignIsStored) {
    const auto ids = [](std::size_t count, std::size_t chars = 8) {
        ojson list = ojson::array();
        for (std::size_t i = 0; i < count; ++i) {
            std::string id = "s" + std::to_string(i);
            id.resize(std::max(chars, id.size()), 'x');
            list.push_back(id);
        }
        return list;
    };
    const auto objects = [](std::size_t count) {
        ojson list = ojson::array();
        for (std::size_t i = 0; i < count; ++i) {
            list.push_back(ojson{{"slice_id", "v" + std::to_string(i)}, {"start", "2024-01-08"}});
        }
        return list;
    };
    struct Case {
        const char* name;
        ojson slices;
        std::string problem;  // "loc type" of the one problem; empty when the campaign is created
    };
    const Case cases[] = {
        {"1,000 development slices", {{"development", ids(1000)}}, "protocol.slices.development too_long"},
        {"5,000 development slices", {{"development", ids(5000)}}, "protocol.slices.development too_long"},
        {"201 development slices", {{"development", ids(201)}}, "protocol.slices.development too_long"},
        {"a slice id of 20,001 characters",
         {{"development", ojson::array({std::string(20001, 'd')})}},
         "protocol.slices.development.0 string_too_long"},
        {"a slice id of 241 characters",
         {{"validation", ojson::array({"v", std::string(241, 'v')})}},
         "protocol.slices.validation.1 string_too_long"},
        {"201 slice objects", {{"validation", objects(201)}}, "protocol.slices.validation too_long"},
        {"a slice object whose id is too long",
         {{"holdout", ojson::array({ojson{{"slice_id", std::string(241, 'h')}}})}},
         "protocol.slices.holdout.0.slice_id string_too_long"},
        {"200 slices of 240 characters and 200 objects",
         {{"development", ids(200, 240)}, {"validation", objects(200)}, {"holdout", ojson::array({"h"})}},
         ""},
    };
    std::size_t created = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ojson body = {{"mission", "m"}, {"template_id", "ma_cross"}, {"protocol", {{"slices", c.slices}}}};
        const HttpResult r = served.post(kLab + "/campaigns", body);
        if (c.problem.empty()) {
            const ojson campaign = ok_json(r, 201);
            EXPECT_EQ(campaign["protocol"]["slices"], c.slices);
            ++created;
            continue;
        }
        ASSERT_EQ(r.status, 422) << r.body.substr(0, 300);
        const auto problems = corvane::testing::problem_list(r);
        ASSERT_EQ(problems.size(), 1u) << r.body.substr(0, 300);
        EXPECT_TRUE(problems[0].starts_with(c.problem + ":")) << problems[0].substr(0, 200);
    }
    EXPECT_EQ(ok_json(served.get(kLab + "/campaigns"), 200).size(), created);
}

// A protocol that dates its holdout slice keeps those dates sealed: a run of an earlier stage
// that touches them is refused before anything is spent.
TEST_F(TavineRoutes, RunsOfEarlierStagesOverTheHoldoutDatesAreRefused) {
    const std::string id = create_campaign({{"slices",
                                             {{"development", ojson::array()},
                                              {"validation", ojson::array({"val-2024"})},
                                              {"holdout", ojson::array({{{"slice_id", "hold-2024"},
                                                                         {"start", "2024-01-09T12:00:00+00:00"},
                                                                         {"end", "2024-01-10T00:00:00+00:00"}}})}}}});
    const std::string base =
        ok_json(served.post(campaign_path(id) + "/start", ojson::object()), 200)["candidate_ids"][0];
    const std::string sealed = "El periodo del backtest se solapa con el holdout sellado de la campaña.";
    struct Case {
        const char* name;
        std::string slice;
        std::string stage;
        std::string start;
        std::string end;
        long status;
    };
    const Case cases[] = {
        {"the holdout's own dates", "dev", "development", "2024-01-09T12:00:00+00:00", "2024-01-10T00:00:00+00:00",
         409},
        {"a period around them", "dev", "development", "2024-01-08T00:00:00+00:00", "2024-01-10T00:00:00+00:00", 409},
        {"a minute into them", "val-2024", "validation", "2024-01-08T00:00:00+00:00", "2024-01-09T12:01:00+00:00", 409},
        {"the offset of another zone", "dev", "smoke", "2024-01-09T13:30:00+01:00", "2024-01-09T14:00:00+01:00", 409},
        {"up to their start", "dev", "development", "2024-01-08T00:00:00+00:00", "2024-01-09T12:00:00+00:00", 201},
    };
    std::int64_t runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ojson body = run_body(c.slice, c.stage);
        body["start"] = c.start;
        body["end"] = c.end;
        const HttpResult r = served.post(kLab + "/candidates/" + base + "/backtest", body);
        EXPECT_EQ(r.status, c.status) << r.body;
        if (c.status == 409 && r.status == 409) EXPECT_EQ(detail_of(r), sealed);
        if (c.status == 201) ++runs;
        ojson campaign = ok_json(served.get(campaign_path(id)), 200);
        EXPECT_EQ(campaign["state"], "EXPLORING");
        EXPECT_EQ(campaign["holdout_consumed"], false);
        EXPECT_EQ(campaign["budget_usage"].value("backtests", std::int64_t{0}), runs);
        EXPECT_FALSE(campaign["budget_usage"].contains("holdout_queries"));
    }
    EXPECT_TRUE(state().tavine_manager()->repository().holdout_ledger().empty());
}

// A refused run body lists every problem at once, in the order the body lists its fields; the
// dates are compared once the settings were accepted, before the holdout's own two fields.
TEST_F(TavineRoutes, ARunBodyWithSeveralBadFieldsListsEachProblemInFieldOrder) {
    const std::string candidate_run = kLab + "/candidates/cand_0123456789abcdef/backtest";
    const std::string holdout = campaign_path("camp_0123456789abcdef") + "/holdout";
    const std::string float_type = " float_type: Input should be a valid number";
    struct Case {
        const char* what;
        std::string path;
        ojson body;
        std::vector<std::string> problems;
    };
    const Case cases[] = {
        {"a candidate run with every field refused",
         candidate_run,
         {{"end", "2024-01-10T00:00:00"},
          {"dataset_slice_id", ""},
          {"stage", "holdout"},
          {"mode", "ticks"},
          {"symbol", 1},
          {"timeframe", 2},
          {"account_currency", 3},
          {"initial_balance", 0},
          {"leverage", 0},
          {"margin_call_level_pct", "x"},
          {"stop_out_level_pct", "y"},
          {"spread_override_points", "z"},
          {"slippage_mode", "normal"},
          {"slippage_points", "a"},
          {"slippage_max_points", "b"},
          {"slippage_seed", -1},
          {"commission_override_per_lot", "c"},
          {"risk_min_lot", "d"},
          {"risk_max_lot", "e"},
          {"risk_lot_step", "f"},
          {"daily_close_hour_utc", -1},
          {"intrabar_resolution", "best_case"},
          {"stop_fill_mode", "market"}},
         {"start missing: Field required",
          "end timezone_aware: Input should have timezone info",
          "dataset_slice_id string_too_short: String should have at least 1 character",
          "stage literal_error: Input should be 'smoke', 'development', 'validation' or 'robustness'",
          "mode literal_error: Input should be 'tick' or 'm1'",
          "symbol string_type: Input should be a valid string",
          "timeframe string_type: Input should be a valid string",
          "account_currency string_type: Input should be a valid string",
          "initial_balance greater_than: Input should be greater than 0.0",
          "leverage greater_than: Input should be greater than 0.0",
          "margin_call_level_pct" + float_type,
          "stop_out_level_pct" + float_type,
          "spread_override_points" + float_type,
          "slippage_mode literal_error: Input should be 'fixed' or 'random'",
          "slippage_points" + float_type,
          "slippage_max_points" + float_type,
          "slippage_seed greater_than_equal: Input should be greater than or equal to 0",
          "commission_override_per_lot" + float_type,
          "risk_min_lot" + float_type,
          "risk_max_lot" + float_type,
          "risk_lot_step" + float_type,
          "daily_close_hour_utc greater_than_equal: Input should be greater than or equal to 0",
          "intrabar_resolution literal_error: Input should be 'path' or 'worst_case'",
          "stop_fill_mode literal_error: Input should be 'at_level' or 'next_event'"}},
        {"a candidate run with its dates in the wrong order beside a refused field",
         candidate_run,
         [] {
             ojson b = run_body("dev", "development");
             std::swap(b["start"], b["end"]);
             b["leverage"] = 0;
             return b;
         }(),
         {"leverage greater_than: Input should be greater than 0.0"}},
        {"a holdout with its dates in the wrong order and both confirmations refused",
         holdout,
         [] {
             ojson b = run_body("hold", "holdout");
             std::swap(b["start"], b["end"]);
             b["candidate_id"] = "";
             b["confirmed_by"] = std::string(201, 'x');
             return b;
         }(),
         {" value_error: Value error, end debe ser posterior a start",
          "candidate_id string_too_short: String should have at least 1 character",
          "confirmed_by string_too_long: String should have at most 200 characters"}},
        {"a holdout of another stage without its confirmations",
         holdout,
         run_body("hold", "development"),
         {"stage literal_error: Input should be 'holdout'", "candidate_id missing: Field required",
          "confirmed_by missing: Field required"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HttpResult r = served.post(c.path, c.body);
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(corvane::testing::problem_list(r), c.problems);
    }
}

TEST_F(TavineRoutes, AModelCallWithoutAKeyAnswers502AndStaysCounted) {
    const std::string id = create_campaign();
    ok_json(served.post(campaign_path(id) + "/start", ojson::object()), 200);
    const HttpResult r = served.post(campaign_path(id) + "/generate", ojson::object());
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_TRUE(api.requests().empty());
    EXPECT_EQ(ok_json(served.get(campaign_path(id)), 200)["budget_usage"]["ai_calls"], 1);
}

// A ledger that cannot be read refuses the holdout with its reason (not as an internal error)
// before the holdout's query is spent.
TEST_F(TavineRoutes, ADamagedLedgerRefusesTheHoldoutAndSpendsNothing) {
    const std::string id = create_campaign({{"slices", {{"holdout", ojson::array({"hold-2024"})}}}});
    const std::string base =
        ok_json(served.post(campaign_path(id) + "/start", ojson::object()), 200)["candidate_ids"][0];
    corvane::ai::tavine::EvaluationInput validation;
    validation.stage = "validation";
    validation.dataset_slice_id = "val-2024";
    validation.config_fingerprint = "sha256:config";
    validation.metrics = ojson{{"net_profit", 10.0}, {"profit_factor", 1.2}, {"total_trades", 12}};
    state().tavine_manager()->record_evaluation(base, validation);
    ok_json(served.post(campaign_path(id) + "/freeze-finalists", ojson{{"candidate_ids", ojson::array({base})}}), 200);

    const fs::path ledger = state().tavine_manager()->repository().root() / "holdout_ledger.json";
    corvane::common::write_file_atomic(ledger, "{\"entries\": 3}");
    ojson holdout = run_body("hold-2024", "holdout");
    holdout["candidate_id"] = base;
    holdout["confirmed_by"] = "Lucía";
    const HttpResult refused = served.post(campaign_path(id) + "/holdout", holdout);
    EXPECT_EQ(refused.status, 422) << refused.body;
    EXPECT_EQ(detail_of(refused), "El ledger de holdout no contiene una lista válida.");
    const ojson waiting = ok_json(served.get(campaign_path(id)), 200);
    EXPECT_EQ(waiting["state"], "AWAITING_HOLDOUT_APPROVAL");
    EXPECT_EQ(waiting["holdout_consumed"], false);
    EXPECT_FALSE(waiting["budget_usage"].contains("holdout_queries"));
    EXPECT_EQ(corvane::common::read_file(ledger), "{\"entries\": 3}");
}

// One damaged campaign file is left out of the listing; the others are still listed.
TEST_F(TavineRoutes, TheListingSkipsADamagedCampaign) {
    const std::string kept = create_campaign();
    const std::string damaged = create_campaign();
    corvane::common::write_file_atomic(state().tavine_manager()->repository().campaign_dir(damaged) / "campaign.json",
                                       "[1,");
    const ojson listed = ok_json(served.get(kLab + "/campaigns"), 200);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["campaign_id"], kept);
    EXPECT_EQ(served.get(campaign_path(damaged)).status, 500);
}

}  // namespace
