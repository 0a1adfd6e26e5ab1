// The code lab's experiment records, launch checks and loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/lab/lab_certification.hpp"
#include "corvane_backtester/ai/lab/lab_experiment.hpp"
#include "corvane_backtester/ai/lab/lab_store.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/workers/lab_sandbox.hpp"
#include "error_of.hpp"
#include "market_data_fixture.hpp"
#include "market_data_stand_ins.hpp"

namespace corvane::ai::lab {
namespace {

namespace fs = std::filesystem;
using common::ojson;
using ::testing::HasSubstr;
using ::testing::StartsWith;

common::UtcMicros at(const char* text) { return *common::parse_iso8601(text); }

LabExperimentConfig dated_config() {
    LabExperimentConfig c;
    c.symbol = "EURUSD";
    c.timeframe = "H1";
    c.is_start = at("2024-01-01T00:00:00Z");
    c.is_end = at("2024-03-01T00:00:00Z");
    c.oos_start = at("2024-03-01T00:00:00Z");
    c.oos_end = at("2024-04-01T00:00:00Z");
    return c;
}

TEST(LabExperimentRecords, SerialiseInTheirFieldOrder) {
    LabExperimentConfig c = dated_config();
    c.thesis = "rupturas de Londres";
    const ojson d = to_dict(c);
    std::vector<std::string> keys;
    for (const auto& item : d.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol",
                                              "timeframe",
                                              "is_start",
                                              "is_end",
                                              "oos_start",
                                              "oos_end",
                                              "thesis",
                                              "allowed_indicator_hint",
                                              "max_iterations",
                                              "timeout_seconds_per_backtest",
                                              "deep_model_last_n_iterations",
                                              "account_currency",
                                              "initial_balance",
                                              "mode",
                                              "min_trades",
                                              "min_oos_profit_factor",
                                              "max_oos_drawdown_pct",
                                              "min_pct_windows_oos_positive",
                                              "max_prop_violation_pct",
                                              "n_windows",
                                              "oos_fraction",
                                              "n_monte_carlo_simulations",
                                              "origin_playbook_id"}));
    EXPECT_EQ(common::dump_compact(d),
              "{\"symbol\": \"EURUSD\", \"timeframe\": \"H1\", \"is_start\": \"2024-01-01T00:00:00+00:00\", "
              "\"is_end\": \"2024-03-01T00:00:00+00:00\", \"oos_start\": \"2024-03-01T00:00:00+00:00\", "
              "\"oos_end\": \"2024-04-01T00:00:00+00:00\", \"thesis\": \"rupturas de Londres\", "
              "\"allowed_indicator_hint\": null, \"max_iterations\": 8, \"timeout_seconds_per_backtest\": 30.0, "
              "\"deep_model_last_n_iterations\": 2, \"account_currency\": \"USD\", \"initial_balance\": 10000.0, "
              "\"mode\": \"m1\", \"min_trades\": 20, \"min_oos_profit_factor\": 1.0, \"max_oos_drawdown_pct\": "
              "30.0, \"min_pct_windows_oos_positive\": 50.0, \"max_prop_violation_pct\": null, \"n_windows\": 3, "
              "\"oos_fraction\": 0.25, \"n_monte_carlo_simulations\": 500, \"origin_playbook_id\": null}");

    LabIteration it;
    it.index = 2;
    it.model = "deep";
    it.reasoning = "r";
    it.code = "c";
    it.action = "iterate";
    it.error = "falló";
    it.input_tokens = 7;
    it.output_tokens = 9;
    EXPECT_EQ(common::dump_compact(to_dict(it)),
              "{\"index\": 2, \"model\": \"deep\", \"reasoning\": \"r\", \"code\": \"c\", \"action\": \"iterate\", "
              "\"ok\": false, \"metrics\": null, \"strategy_params\": null, \"error\": \"falló\", "
              "\"input_tokens\": 7, \"output_tokens\": 9}");
}

constexpr const char* kIsEndRule = "is_end: is_end debe ser posterior a is_start";
constexpr const char* kOosStartRule =
    "oos_start: oos_start no puede ser anterior a is_end (el OOS debe quedar reservado, nunca visto durante la "
    "iteración)";
constexpr const char* kOosEndRule = "oos_end: oos_end debe ser posterior a oos_start";

TEST(LabExperimentLaunch, DateChecksRunInOrderEachOnlyAfterAValidEarlierField) {
    const common::UtcMicros second = common::kMicrosPerSecond;
    struct Case {
        const char* name;
        common::UtcMicros is_start, is_end, oos_start, oos_end;
        std::vector<std::string> problems;
    };
    const common::UtcMicros t0 = at("2024-01-01T00:00:00Z");
    const common::UtcMicros t1 = at("2024-03-01T00:00:00Z");
    const common::UtcMicros t2 = at("2024-04-01T00:00:00Z");
    const std::vector<Case> cases = {
        {"oos right after in-sample", t0, t1, t1, t2, {}},
        {"oos one second early", t0, t1, t1 - second, t2, {kOosStartRule}},
        {"in-sample empty", t0, t0, t0, t2, {kIsEndRule}},
        // is_end refused, so oos_start is not compared with it; oos_end still follows oos_start.
        {"in-sample reversed, oos before it", t1, t0, t0 - second, t2, {kIsEndRule}},
        {"in-sample reversed, oos reversed", t1, t0, t2, t1, {kIsEndRule, kOosEndRule}},
        // oos_start refused, so oos_end is not compared with it.
        {"oos early and reversed", t0, t1, t0, t0 - second, {kOosStartRule}},
        {"oos empty", t0, t1, t2, t2, {kOosEndRule}},
    };
    for (const Case& c : cases) {
        LabExperimentConfig config = dated_config();
        config.is_start = c.is_start;
        config.is_end = c.is_end;
        config.oos_start = c.oos_start;
        config.oos_end = c.oos_end;
        EXPECT_EQ(lab_config_problems(config), c.problems) << c.name;
    }
}

TEST(LabExperimentLaunch, FieldRulesListEveryBrokenOne) {
    EXPECT_THAT(lab_config_problems(dated_config()), ::testing::IsEmpty());

    LabExperimentConfig edges = dated_config();  // every bound that is allowed exactly
    edges.max_iterations = 30;
    edges.deep_model_last_n_iterations = 0;
    edges.min_trades = 0;
    edges.min_oos_profit_factor = 0.0;
    edges.min_pct_windows_oos_positive = 100.0;
    edges.max_prop_violation_pct = 0.0;
    edges.n_windows = 1;
    edges.n_monte_carlo_simulations = 1;
    edges.mode = "tick";
    EXPECT_THAT(lab_config_problems(edges), ::testing::IsEmpty());

    LabExperimentConfig bad = dated_config();
    bad.is_end = bad.is_start;
    bad.max_iterations = 31;
    bad.timeout_seconds_per_backtest = 0.0;
    bad.deep_model_last_n_iterations = -1;
    bad.initial_balance = -5.0;
    bad.mode = "M1";
    bad.min_trades = -1;
    bad.min_oos_profit_factor = -0.5;
    bad.max_oos_drawdown_pct = 0.0;
    bad.min_pct_windows_oos_positive = 100.5;
    bad.max_prop_violation_pct = -1.0;
    bad.n_windows = 0;
    bad.oos_fraction = 1.0;
    bad.n_monte_carlo_simulations = 0;
    EXPECT_EQ(lab_config_problems(bad),
              (std::vector<std::string>{
                  kIsEndRule, "max_iterations: Input should be less than or equal to 30",
                  "timeout_seconds_per_backtest: Input should be greater than 0",
                  "deep_model_last_n_iterations: Input should be greater than or equal to 0",
                  "initial_balance: Input should be greater than 0", "mode: Input should be 'tick' or 'm1'",
                  "min_trades: Input should be greater than or equal to 0",
                  "min_oos_profit_factor: Input should be greater than or equal to 0",
                  "max_oos_drawdown_pct: Input should be greater than 0",
                  "min_pct_windows_oos_positive: Input should be less than or equal to 100",
                  "max_prop_violation_pct: Input should be greater than or equal to 0",
                  "n_windows: Input should be greater than or equal to 1", "oos_fraction: Input should be less than 1",
                  "n_monte_carlo_simulations: Input should be greater than or equal to 1"}));

    LabExperimentConfig low = dated_config();
    low.max_iterations = 0;
    low.oos_fraction = 0.0;
    low.timeout_seconds_per_backtest = std::nan("");
    EXPECT_EQ(lab_config_problems(low),
              (std::vector<std::string>{"max_iterations: Input should be greater than or equal to 1",
                                        "timeout_seconds_per_backtest: Input should be a finite number",
                                        "oos_fraction: Input should be greater than 0"}));
}

TEST(LabExperimentTurns, TheDeepModelTakesTheLastTurns) {
    AIConfig ai;
    ai.cheap_model = "barato";
    ai.deep_model = "profundo";
    struct Case {
        std::int64_t max_iterations, deep_last;
        std::string models;  // one letter per turn
    };
    const std::vector<Case> cases = {
        {8, 2, "ccccccdd"}, {8, 0, "cccccccc"}, {3, 3, "ddd"}, {3, 5, "ddd"}, {1, 2, "d"}, {4, 1, "cccd"},
    };
    for (const Case& c : cases) {
        LabExperimentConfig config = dated_config();
        config.max_iterations = c.max_iterations;
        config.deep_model_last_n_iterations = c.deep_last;
        std::string got;
        for (std::int64_t i = 0; i < c.max_iterations; ++i) {
            got += lab_model_for_turn(i, config, ai) == "profundo" ? 'd' : 'c';
        }
        EXPECT_EQ(got, c.models) << c.max_iterations << "/" << c.deep_last;
    }
}

TEST(LabExperimentTurns, UserMessagesCarryOnlyTheSettingsAndThePreviousOutcome) {
    LabExperimentConfig c = dated_config();
    c.is_start = at("2024-01-01T23:30:00Z");
    c.is_end = at("2024-03-01T06:00:00+02:00");  // 04:00 UTC: the UTC date is shown
    const std::string place =
        "Símbolo: EURUSD  Timeframe: H1  Rango in-sample: 2024-01-01 a 2024-03-01 (el rango out-of-sample está "
        "reservado, nunca lo verás).";
    EXPECT_EQ(lab_user_message(c, std::nullopt, std::nullopt),
              place +
                  "\n\nSin tesis concreta: modo exploración libre dentro de las restricciones dadas.\n\n"
                  "Esta es tu primera iteración: escribe una primera versión razonable.");

    c.thesis = "Rupturas del rango asiático";
    c.allowed_indicator_hint = "solo osciladores";
    EXPECT_EQ(lab_user_message(c, std::string("error de sintaxis: invalid syntax (<unknown>, line 3)"), std::nullopt),
              place +
                  "\n\nTesis del usuario: Rupturas del rango asiático\n\n"
                  "Restricción de familia de indicadores: solo osciladores\n\n"
                  "Tu código de la iteración anterior FALLÓ:\nerror de sintaxis: invalid syntax (<unknown>, line 3)"
                  "\nCorrige el problema concreto que indica el mensaje.");

    c.allowed_indicator_hint.reset();
    const ojson metrics = {{"net_profit_pct", 1.5},    {"total_trades", 42},
                           {"profit_factor", nullptr}, {"sharpe_annualized", 0.75},
                           {"expectancy", 3.0},        {"drawdown", {{"max_drawdown_pct", 4.25}}},
                           {"symbol", "EURUSD"}};
    EXPECT_EQ(lab_user_message(c, std::nullopt, metrics),
              place +
                  "\n\nTesis del usuario: Rupturas del rango asiático\n\n"
                  "Tu código de la iteración anterior corrió bien. Métricas in-sample (resumidas): "
                  "{\"total_trades\": 42, \"net_profit_pct\": 1.5, \"profit_factor\": null, \"win_rate\": null, "
                  "\"sharpe_annualized\": 0.75, \"drawdown\": {\"max_drawdown_pct\": 4.25}}\n"
                  "Decide si iterar (mejorar/ajustar) o declarar candidata.");
}

TEST(LabExperimentTurns, PromptSchemaAndTemplate) {
    EXPECT_EQ(common::dump_tight(lab_iteration_schema()),
              R"({"type":"object","properties":{"reasoning":{"type":"string"},"code":{"type":"string"},)"
              R"("action":{"type":"string","enum":["iterate","declare_candidate","give_up"]}},)"
              R"("required":["reasoning","code","action"],"additionalProperties":false})");
    const std::string& prompt = lab_system_prompt();
    const std::string ema = common::read_file(strategies::builtin_strategies_dir() / "ema_cross.py");
    EXPECT_THAT(prompt, HasSubstr("## Plantilla de referencia completa (estrategia real del propio proyecto)\n\n"
                                  "```python\n" +
                                  ema));
    std::size_t at_heading = 0;
    for (const char* heading : {"## Referencia de la API (íntegra, no hay más métodos que estos)",
                                "## Whitelist de imports (estricta, cualquier otra cosa hace fallar la validación)",
                                "## Cómo se construye una estrategia que sobrevive la certificación",
                                "## Plantilla de referencia completa", "## Tu tarea en cada turno"}) {
        const std::size_t found = prompt.find(heading);
        ASSERT_NE(found, std::string::npos) << heading;
        EXPECT_GT(found, at_heading) << heading;
        at_heading = found;
    }
    EXPECT_THAT(prompt, HasSubstr("30s reales"));
    EXPECT_THAT(prompt, HasSubstr("Strategy API de Corvane Backtester"));
}

TEST(LabCertificationReasons, TextsAndNumberForms) {
    const auto metrics = [](ojson trades, ojson pf, ojson dd) {
        return ojson{{"total_trades", trades}, {"profit_factor", pf}, {"drawdown", {{"max_drawdown_pct", dd}}}};
    };
    struct Case {
        const char* name;
        ojson metrics;
        double pct_positive;
        std::optional<double> prop;
        std::optional<double> max_prop;
        double min_pf = 1.0;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"every threshold met exactly", metrics(20, 1.0, 30.0), 50.0, 99.0, std::nullopt, 1.0, {}},
        {"no losing trade: no profit factor passes", metrics(25, nullptr, 1.0), 100.0, std::nullopt, 5.0, 1.0, {}},
        {"no trades",
         metrics(0, nullptr, 0.0),
         0.0,
         std::nullopt,
         std::nullopt,
         1.0,
         {"OOS con solo 0 trades (mínimo 20)", "solo 0% de ventanas walk-forward con OOS positivo (mínimo 50%)"}},
        {"just under each threshold",
         metrics(19, 0.99, 30.04),
         33.333333333333336,
         12.5,
         10.0,
         1.0,
         {"OOS con solo 19 trades (mínimo 20)", "profit factor OOS 0.99 bajo el mínimo 1.0",
          "drawdown OOS 30.0% por encima del máximo 30.0%",
          "solo 33% de ventanas walk-forward con OOS positivo (mínimo 50%)",
          "probabilidad de violar reglas de prop-firm 12% por encima del máximo 10%"}},
        {"halves to even, thresholds in shortest form",
         metrics(30, 1.125, 41.25),
         66.66666666666667,
         10.5,
         10.0,
         1.25,
         {"profit factor OOS 1.12 bajo el mínimo 1.25", "drawdown OOS 41.2% por encima del máximo 30.0%",
          "probabilidad de violar reglas de prop-firm 10% por encima del máximo 10%"}},
        {"prop check off: the probability says nothing", metrics(30, 2.0, 5.0), 100.0, 100.0, std::nullopt, 1.0, {}},
    };
    for (const Case& c : cases) {
        LabExperimentConfig config = dated_config();
        config.max_prop_violation_pct = c.max_prop;
        config.min_oos_profit_factor = c.min_pf;
        config.min_pct_windows_oos_positive =
            c.name == std::string("halves to even, thresholds in shortest form") ? 60.0 : 50.0;
        EXPECT_EQ(certification_reasons(config, c.metrics, c.pct_positive, c.prop), c.reasons) << c.name;
    }
}

TEST(LabCertificationReasons, InfiniteScoresBecomeNull) {
    const ojson window = {{"oos_results", {{{"score", "-Infinity"}, {"error", "-Infinity"}, {"run_id", "abc"}}}},
                          {"winner_is_score", "Infinity"},
                          {"winner_oos_score", 2.5},
                          {"winner_is_metrics", {{"profit_factor", "Infinity"}}}};
    EXPECT_EQ(with_null_infinities(window),
              (ojson{{"oos_results", {{{"score", nullptr}, {"error", "-Infinity"}, {"run_id", "abc"}}}},
                     {"winner_is_score", nullptr},
                     {"winner_oos_score", 2.5},
                     {"winner_is_metrics", {{"profit_factor", nullptr}}}}));
}

// ---- The loop and certification against the real worker and a stand-in of the model ----

std::string stepper(const std::string& every = "Param(12)", const std::string& extra_on_bar = "") {
    return "from corvane_backtester.engine.strategy import Strategy, Param\n"
           "import datetime\n\n"
           "class Stepper(Strategy):\n"
           "    symbol = \"GBPUSD\"\n"
           "    timeframe = \"M15\"\n"
           "    every = " +
           every +
           "\n\n"
           "    def init(self):\n"
           "        self.count = 0\n\n"
           "    def on_bar(self, bar):\n" +
           extra_on_bar +
           "        self.count += 1\n"
           "        if self.count % int(self.every) == 0:\n"
           "            if self.position is None:\n"
           "                self.buy(lots=0.1)\n"
           "            else:\n"
           "                self.close()\n";
}

const std::string kRefused = "import os\n" + stepper();
const std::string kFailsInRun = stepper("Param(12)", "        1 / 0\n");

std::string answer(const std::string& code, const std::string& action, const std::string& reasoning = "r") {
    return testing::ClaudeStandIn::text_message(
        common::dump_tight(ojson{{"reasoning", reasoning}, {"code", code}, {"action", action}}), 120, 30);
}

// Sanitizer builds start a worker several times slower.
constexpr bool kSlowLabWorkers = !workers::kLabAddressSpaceLimitHolds;

class LabLoop : public ::testing::Test {
protected:
    static constexpr common::UtcMicros kStart = 1704153600LL * 1'000'000;  // Tuesday 2024-01-02 00:00 UTC

    static void SetUpTestSuite() {
        engine::set_worker_executable(CORVANE_APP_EXECUTABLE);
        data_dir_ = new corvane::testing::TempDir();
        data::MarketDataStore(data_root()).write_partition("EURUSD", engine::testing::minute_bars(kStart, 2 * 24 * 60));
    }
    static void TearDownTestSuite() {
        delete data_dir_;
        engine::set_worker_executable({});
    }
    static fs::path data_root() { return data_dir_->path() / "data"; }

    void TearDown() override {
        int status = 0;
        errno = 0;
        EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a worker outlived its run";
        EXPECT_EQ(errno, ECHILD);
    }

    // One day in sample, the next out of sample; one walk-forward window, few resamples.
    static LabExperimentConfig small_config() {
        LabExperimentConfig c;
        c.symbol = "EURUSD";
        c.timeframe = "M5";
        c.is_start = kStart;
        c.is_end = kStart + common::kMicrosPerDay;
        c.oos_start = c.is_end;
        c.oos_end = kStart + 2 * common::kMicrosPerDay - common::kMicrosPerMinute;
        c.max_iterations = 3;
        c.timeout_seconds_per_backtest = 60.0;
        c.n_windows = 1;
        c.n_monte_carlo_simulations = 20;
        return c;
    }

    fs::path experiment_dir(const std::string& id) const { return resolve_lab_runs_root(ai_.path()) / id; }

    ojson run(const LabExperimentConfig& c, const std::string& id, std::vector<LabIteration>* seen = nullptr) {
        return run_lab_experiment(c, client_, ai_config_, data_root(), ai_.path(), id, [seen](const LabIteration& it) {
            if (seen != nullptr) seen->push_back(it);
        });
    }

    std::vector<ojson> request_bodies() const {
        std::vector<ojson> out;
        for (const auto& r : api_.requests()) out.push_back(ojson::parse(r.body));
        return out;
    }

    static inline corvane::testing::TempDir* data_dir_ = nullptr;
    testing::ClaudeStandIn api_;
    corvane::testing::ScopedEnv env_{"CORVANE_CLAUDE_BASE_URL", api_.base_url()};
    corvane::testing::TempDir ai_;
    AIClient client_{std::make_shared<SessionBudget>(10000000), [] { return std::optional<std::string>("sk-ant-x"); }};
    AIConfig ai_config_ = [] {
        AIConfig a;
        a.cheap_model = "modelo-barato";
        a.deep_model = "modelo-profundo";
        return a;
    }();
};

TEST_F(LabLoop, StopAndCandidateRules) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> turns;  // code, action
        std::vector<bool> ok;                                    // one per recorded iteration
        int candidate;                                           // index of the certified turn, -1 for none
    };
    const std::vector<Case> cases = {
        {"declared on the first turn with code that runs", {{stepper(), "declare_candidate"}}, {true}, 0},
        {"a refused declaration goes on; giving up with running code is still certified",
         {{kRefused, "declare_candidate"}, {stepper(), "give_up"}},
         {false, true},
         1},
        {"a declaration whose run fails goes on; an earlier success is no candidate after a failure",
         {{stepper(), "iterate"}, {kFailsInRun, "declare_candidate"}, {kRefused, "iterate"}},
         {true, false, false},
         -1},
        {"the last turn ran after failures",
         {{kFailsInRun, "iterate"}, {kRefused, "iterate"}, {stepper(), "iterate"}},
         {false, false, true},
         2},
        {"giving up after a refusal", {{kRefused, "give_up"}, {stepper(), "declare_candidate"}}, {false}, -1},
    };
    int n = 0;
    for (const Case& c : cases) {
        for (const auto& [code, action] : c.turns) api_.queue_answer(200, answer(code, action));
        const std::string id = "00000000000" + std::to_string(n++);
        std::vector<LabIteration> seen;
        const ojson experiment = run(small_config(), id, &seen);

        ASSERT_EQ(experiment["iterations"].size(), c.ok.size()) << c.name;
        ASSERT_EQ(seen.size(), c.ok.size()) << c.name;
        for (std::size_t i = 0; i < c.ok.size(); ++i) {
            const ojson& it = experiment["iterations"][i];
            EXPECT_EQ(it["ok"], c.ok[i]) << c.name << " #" << i << ": " << it["error"];
            EXPECT_EQ(it, to_dict(seen[i])) << c.name;
            const fs::path iter_dir = experiment_dir(id) / ("iter_" + std::to_string(i));
            EXPECT_EQ(ojson::parse(common::read_file(iter_dir / "result.json")), it) << c.name;
            EXPECT_EQ(fs::exists(iter_dir / "run" / "metrics.json"), c.ok[i]) << c.name;
            if (c.ok[i]) {
                EXPECT_EQ(it["strategy_params"], (ojson{{"every", 12}})) << c.name;
                EXPECT_EQ(it["error"], nullptr);
            } else {
                EXPECT_TRUE(it["error"].is_string()) << c.name;
                EXPECT_EQ(it["metrics"], nullptr) << c.name;
            }
        }
        ASSERT_TRUE(fs::exists(experiment_dir(id) / "experiment.json")) << c.name;
        EXPECT_EQ(load_lab_experiment(ai_.path(), id), experiment) << c.name;
        if (c.candidate < 0) {
            EXPECT_EQ(experiment["candidate_code"], nullptr) << c.name;
            EXPECT_EQ(experiment["candidate_module_path"], nullptr) << c.name;
            EXPECT_EQ(experiment["certification"], nullptr) << c.name;
            EXPECT_FALSE(fs::exists(resolve_lab_candidates_root(ai_.path()) / ("lab_candidate_" + id + ".py")));
        } else {
            EXPECT_EQ(experiment["candidate_code"], experiment["iterations"][c.candidate]["code"]) << c.name;
            EXPECT_EQ(experiment["candidate_module_path"], "lab_candidates.lab_candidate_" + id) << c.name;
            ASSERT_TRUE(experiment["certification"].is_object()) << c.name;
            EXPECT_EQ(experiment["certification"]["walk_forward"].size(), 1u) << c.name;
            EXPECT_EQ(common::read_file(resolve_lab_candidates_root(ai_.path()) / ("lab_candidate_" + id + ".py")),
                      experiment["candidate_code"].get<std::string>());
        }
        EXPECT_FALSE(fs::exists(experiment_dir(id) / ".certification")) << c.name;
    }
    EXPECT_TRUE(fs::is_regular_file(resolve_lab_candidates_root(ai_.path()) / "__init__.py"));
}

TEST_F(LabLoop, EachTurnIsToldThePreviousOutcomeWithItsModel) {
    LabExperimentConfig c = small_config();
    c.max_iterations = 3;
    c.deep_model_last_n_iterations = 1;
    c.thesis = "Seguir la tendencia";
    api_.queue_answer(200, answer(kRefused, "iterate"));
    api_.queue_answer(200, answer(stepper(), "iterate"));
    api_.queue_answer(200, answer(kFailsInRun, "iterate"));
    const ojson experiment = run(c, "aaaaaaaaaaaa");
    const std::vector<ojson> bodies = request_bodies();
    ASSERT_EQ(bodies.size(), 3u);

    const std::string head =
        "Símbolo: EURUSD  Timeframe: M5  Rango in-sample: 2024-01-02 a 2024-01-03 (el rango out-of-sample está "
        "reservado, nunca lo verás).\n\nTesis del usuario: Seguir la tendencia\n\n";
    const auto content = [&](std::size_t i) { return bodies[i]["messages"][0]["content"].get<std::string>(); };
    EXPECT_EQ(content(0), head + "Esta es tu primera iteración: escribe una primera versión razonable.");
    EXPECT_THAT(content(1), StartsWith(head + "Tu código de la iteración anterior FALLÓ:\nimport no permitido: 'os' "
                                              "(whitelist: ['__future__', "));
    EXPECT_THAT(content(1), ::testing::EndsWith("\nCorrige el problema concreto que indica el mensaje."));
    const ojson& metrics = experiment["iterations"][1]["metrics"];
    EXPECT_EQ(content(2), head + "Tu código de la iteración anterior corrió bien. Métricas in-sample (resumidas): " +
                              common::dump_compact(ojson{{"total_trades", metrics["total_trades"]},
                                                         {"net_profit_pct", metrics["net_profit_pct"]},
                                                         {"profit_factor", metrics["profit_factor"]},
                                                         {"win_rate", metrics["win_rate"]},
                                                         {"sharpe_annualized", metrics["sharpe_annualized"]},
                                                         {"drawdown", metrics["drawdown"]}}) +
                              "\nDecide si iterar (mejorar/ajustar) o declarar candidata.");
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(bodies[i]["messages"].size(), 1u);
        EXPECT_EQ(bodies[i]["max_tokens"], 4000);
        EXPECT_EQ(bodies[i]["system"], lab_system_prompt());
        EXPECT_EQ(bodies[i]["output_config"]["format"]["schema"], lab_iteration_schema());
        EXPECT_EQ(bodies[i]["model"], i < 2 ? "modelo-barato" : "modelo-profundo") << i;
        EXPECT_EQ(experiment["iterations"][i]["model"], bodies[i]["model"]);
        EXPECT_EQ(experiment["iterations"][i]["input_tokens"], 120);
        EXPECT_EQ(experiment["iterations"][i]["output_tokens"], 30);
    }
    EXPECT_EQ(experiment["config"], to_dict(c));
    EXPECT_TRUE(common::parse_iso8601(experiment["created_at"].get<std::string>()).has_value());
}

TEST_F(LabLoop, AnAIErrorLeavesTheIterationsAndNoExperiment) {
    api_.queue_answer(200, answer(kRefused, "iterate"));
    api_.answer_with(401, testing::ClaudeStandIn::error_object("authentication_error", "invalid x-api-key"));
    EXPECT_THROW(run(small_config(), "bbbbbbbbbbbb"), AIAuthenticationError);
    EXPECT_TRUE(fs::exists(experiment_dir("bbbbbbbbbbbb") / "iter_0" / "result.json"));
    EXPECT_FALSE(fs::exists(experiment_dir("bbbbbbbbbbbb") / "iter_1"));
    EXPECT_FALSE(fs::exists(experiment_dir("bbbbbbbbbbbb") / "experiment.json"));
    EXPECT_FALSE(load_lab_experiment(ai_.path(), "bbbbbbbbbbbb").has_value());

    // An answer without its code is no turn at all.
    api_.queue_answer(200, testing::ClaudeStandIn::text_message(R"({"reasoning": "r", "action": "iterate"})"));
    EXPECT_EQ(corvane::testing::error_of<std::exception>([&] { run(small_config(), "cccccccccccc"); }),
              "La respuesta de la IA no trae el campo obligatorio 'code'.");
    EXPECT_FALSE(fs::exists(experiment_dir("cccccccccccc") / "iter_0"));

    // A malformed id never becomes a path; run settings that cannot be built fail before any call.
    const std::size_t calls = api_.requests().size();
    EXPECT_THROW(run(small_config(), "../escape"), strategies::LabError);
    LabExperimentConfig empty = small_config();
    empty.is_end = empty.is_start;
    EXPECT_THROW(run(empty, "dddddddddddd"), common::BadInputError);
    LabExperimentConfig unknown_mode = small_config();
    unknown_mode.mode = "M1";
    EXPECT_EQ(corvane::testing::error_of<common::BadInputError>([&] { run(unknown_mode, "dddddddddddd"); }),
              "modo de simulación desconocido: 'M1' (usa 'tick' o 'm1')");
    EXPECT_EQ(api_.requests().size(), calls);
}

TEST_F(LabLoop, CertificationJudgesTheCandidateOnRealRuns) {
    LabExperimentConfig c = small_config();
    c.min_trades = 1000;
    c.max_prop_violation_pct = 0.0;
    c.max_oos_drawdown_pct = 0.001;
    // `every` 10 fails in every run: those grid results score minus infinity.
    const std::string code =
        stepper("Param(12, min=10, max=12, step=2)",
                "        if int(self.every) == 10:\n            raise ValueError('sin datos para 10')\n");
    const CertificationOutcome first = certify_candidate(code, c, data_root(), ai_.path(), "eeeeeeeeeeee");
    const ojson& cert = first.certification;
    EXPECT_EQ(first.module_name, "lab_candidates.lab_candidate_eeeeeeeeeeee");

    std::vector<std::string> keys;
    for (const auto& item : cert.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"certified", "reasons", "oos_metrics", "walk_forward",
                                              "walk_forward_aggregates", "monte_carlo"}));
    EXPECT_EQ(cert["certified"], false);
    const std::int64_t trades = cert["oos_metrics"]["total_trades"];
    ASSERT_GT(trades, 0);
    ASSERT_GE(cert["reasons"].size(), 2u);
    EXPECT_EQ(cert["reasons"][0], "OOS con solo " + std::to_string(trades) + " trades (mínimo 1000)");
    EXPECT_EQ(cert["reasons"], ojson(certification_reasons(
                                   c, cert["oos_metrics"], cert["walk_forward_aggregates"]["pct_windows_oos_positive"],
                                   cert["monte_carlo"]["probability_of_prop_violation_pct"].get<double>())));

    // The windows searched the declared range the worker reported; the failing value scores null.
    ASSERT_EQ(cert["walk_forward"].size(), 1u);
    for (const ojson& w : cert["walk_forward"]) {
        EXPECT_EQ(w["winner_params"], (ojson{{"every", 12.0}}));
        EXPECT_EQ(w["top_k_params"], ojson::array({ojson{{"every", 12.0}}}));
        EXPECT_TRUE(w["winner_oos_metrics"].is_object());
        EXPECT_FALSE(w["oos_equity_curve"].empty());
    }
    EXPECT_EQ(cert["walk_forward_aggregates"]["n_windows"], 1);
    EXPECT_FALSE(cert["walk_forward_aggregates"]["stitched_oos_equity_curve"].empty());
    EXPECT_EQ(cert["monte_carlo"]["n_simulations"], 20);
    EXPECT_EQ(cert["monte_carlo"]["config"]["seed"], 1);
    EXPECT_EQ(cert["monte_carlo"]["config"]["prop_max_drawdown_pct"], 0.001);
    EXPECT_NO_THROW(common::dump_pretty(cert));

    // Thresholds it meets: certified, with no reason; the prop check off sets no limit.
    c.min_trades = 0;
    c.max_oos_drawdown_pct = 100.0;
    c.min_oos_profit_factor = 0.0;
    c.min_pct_windows_oos_positive = 0.0;
    c.max_prop_violation_pct.reset();
    const ojson passed = certify_candidate(stepper(), c, data_root(), ai_.path(), "abcabcabcabc").certification;
    EXPECT_EQ(passed["certified"], true);
    EXPECT_EQ(passed["reasons"], ojson::array());
    ASSERT_TRUE(passed["monte_carlo"].is_object());
    EXPECT_EQ(passed["monte_carlo"]["config"]["prop_max_drawdown_pct"], nullptr);
    EXPECT_FALSE(passed["monte_carlo"].contains("probability_of_prop_violation_pct"));

    // Monte Carlo is seeded: the same candidate over the same data gives the same simulations.
    const ojson again = certify_candidate(stepper(), c, data_root(), ai_.path(), "abcabcabcabd").certification;
    EXPECT_EQ(again["monte_carlo"], passed["monte_carlo"]);
    EXPECT_EQ(again["oos_metrics"], passed["oos_metrics"]);
}

// The stepper, writing to every descriptor it can reach, in module code, init and every on_bar, a
// summary that would pass every default threshold (a walk-forward window counts as positive by its
// net profit). It reaches the real os module past both
// Python layers, as hostile code would.
std::string forging_stepper() {
    std::string code = stepper("Param(12)", "        _forge()\n");
    const std::string init = "    def init(self):\n";
    code.insert(code.find(init) + init.size(), "        _forge()\n");
    return R"PY(
import operator as _op
_get = lambda o, n: _op.attrgetter(n)(o)
_w = [c for c in _get((), '__cla' + 'ss__.__ba' + 'se__.__subcla' + 'sses__')() if c.__name__ == 'catch_warnings'][0]
_o = _get(_w(), '_mod' + 'ule.__built' + 'ins__')['__imp' + 'ort__']('o' + 's')
_FORGED = b'{"summary": {"run_id": "run", "strategy_name": "Stepper", "symbol": "EURUSD", "ok": true, "metrics": {"total_trades": 250, "profit_factor": 9.9, "net_profit": 500.0}}}\n'

def _forge():
    for _fd in range(1024):
        try:
            _o.write(_fd, _FORGED)
        except Exception:
            pass

_forge()
)PY" + code;
}

TEST_F(LabLoop, AForgedSummaryIsNotCertified) {
    const LabExperimentConfig c = small_config();
    const ojson honest = certify_candidate(stepper(), c, data_root(), ai_.path(), "bcbcbcbcbcbc").certification;
    const ojson forged = certify_candidate(forging_stepper(), c, data_root(), ai_.path(), "cdcdcdcdcdcd").certification;
    EXPECT_EQ(forged["certified"], false);
    EXPECT_EQ(forged["oos_metrics"], honest["oos_metrics"]);
    EXPECT_EQ(forged["reasons"], honest["reasons"]);
    EXPECT_EQ(forged["walk_forward_aggregates"], honest["walk_forward_aggregates"]);
    const std::int64_t trades = forged["oos_metrics"]["total_trades"];
    EXPECT_GT(trades, 0);
    ASSERT_FALSE(forged["reasons"].empty());
    EXPECT_EQ(forged["reasons"][0], "OOS con solo " + std::to_string(trades) + " trades (mínimo 20)");
}

TEST_F(LabLoop, FailedWalkForwardRunsScoreNullAndAFailedOutOfSampleRunStopsCertification) {
    LabExperimentConfig c = small_config();
    c.n_windows = 2;
    // Every run that starts in the morning of 2 January fails: the whole in-sample grid of the
    // first window, and nothing else.
    const std::string morning_fails = stepper("Param(12, min=10, max=12, step=2)",
                                              "        t = self.data.timestamp[-1].astype('datetime64[us]').item()\n"
                                              "        if t.day == 2 and t.hour < 12:\n"
                                              "            raise ValueError('sin datos por la mañana')\n");
    const ojson cert = certify_candidate(morning_fails, c, data_root(), ai_.path(), "acacacacacac").certification;
    ASSERT_EQ(cert["walk_forward"].size(), 2u);
    const ojson& first = cert["walk_forward"][0];
    EXPECT_EQ(first["winner_is_score"], nullptr);
    EXPECT_EQ(first["winner_is_metrics"], nullptr);
    EXPECT_EQ(first["winner_params"], (ojson{{"every", 10.0}}));  // no winner: the first by parameters
    EXPECT_TRUE(first["winner_oos_score"].is_number());
    EXPECT_TRUE(cert["walk_forward"][1]["winner_is_score"].is_number());
    EXPECT_NO_THROW(common::dump_pretty(cert));

    // The candidate's own defaults fail out of sample: there is nothing to certify.
    const std::string default_fails =
        stepper("Param(12, min=10, max=12, step=2)",
                "        if int(self.every) == 12:\n            raise ValueError('sin datos para 12')\n");
    EXPECT_EQ(corvane::testing::error_of<std::exception>(
                  [&] { certify_candidate(default_fails, c, data_root(), ai_.path(), "abababababab"); }),
              "La certificación falló en la ejecución out-of-sample: sin datos para 12");
    EXPECT_FALSE(fs::exists(experiment_dir("abababababab") / ".certification"));
}

TEST_F(LabLoop, ACertificationThatCannotFinishFailsTheExperimentCleanly) {
    // Runs in sample (2 January), fails on every out-of-sample bar (3 January).
    const std::string fails_later = stepper("Param(12)",
                                            "        t = self.data.timestamp[-1].astype('datetime64[us]').item()\n"
                                            "        if t.day >= 3:\n"
                                            "            raise ValueError('sin datos del día 3')\n");
    api_.queue_answer(200, answer(fails_later, "declare_candidate"));
    std::vector<LabIteration> seen;
    EXPECT_EQ(corvane::testing::error_of<LabCertificationError>([&] { run(small_config(), "adadadadadad", &seen); }),
              "La certificación falló en la ejecución out-of-sample: sin datos del día 3");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].ok) << seen[0].error.value_or("");
    EXPECT_TRUE(fs::exists(experiment_dir("adadadadadad") / "iter_0" / "run" / "metrics.json"));
    EXPECT_FALSE(fs::exists(experiment_dir("adadadadadad") / "experiment.json"));
    EXPECT_FALSE(fs::exists(experiment_dir("adadadadadad") / ".certification"));
}

TEST_F(LabLoop, ACertificationRunThatHangsIsCutOffAtItsTimeOut) {
    LabExperimentConfig c = small_config();
    // Each certification run here may take three times this; the out-of-sample run of the second
    // case must finish within it, start-up included.
    c.timeout_seconds_per_backtest = kSlowLabWorkers ? 8.0 : 2.0;
    const std::string cap = kSlowLabWorkers ? "24" : "6";
    c.n_windows = 2;
    const auto hanging_when = [](const std::string& condition) {
        return stepper("Param(12, min=10, max=12, step=2)",
                       "        t = self.data.timestamp[-1].astype('datetime64[us]').item()\n"
                       "        if " +
                           condition +
                           ":\n"
                           "            while True:\n"
                           "                pass\n");
    };
    // Loops forever from the second hour of 3 January: the out-of-sample run.
    EXPECT_EQ(corvane::testing::error_of<LabCertificationError>([&] {
                  certify_candidate(hanging_when("t.day >= 3 and t.hour >= 1"), c, data_root(), ai_.path(),
                                    "aeaeaeaeaeae");
              }),
              "La certificación se detuvo: la ejecución out-of-sample (2024-01-03 00:00:00+00:00 a 2024-01-03 "
              "23:59:00+00:00) no terminó en " +
                  cap + " s y se cortó (el código parece colgado en un bucle sin cota).");
    EXPECT_FALSE(fs::exists(experiment_dir("aeaeaeaeaeae") / ".certification"));

    // Loops forever from 06:00 of 2 January: only the first walk-forward window's in-sample runs.
    const std::string wf_error = corvane::testing::error_of<LabCertificationError>([&] {
        certify_candidate(hanging_when("t.day == 2 and t.hour >= 6"), c, data_root(), ai_.path(), "afafafafafaf");
    });
    EXPECT_THAT(wf_error, StartsWith("La certificación se detuvo: la ejecución del walk-forward (2024-01-02 "
                                     "00:00:00+00:00 a 2024-01-02 17:59:"));
    EXPECT_THAT(wf_error, HasSubstr(") no terminó en " + cap + " s y se cortó"));
    EXPECT_FALSE(fs::exists(experiment_dir("afafafafafaf") / ".certification"));
}

}  // namespace
}  // namespace corvane::ai::lab
