// The code-lab and replication-sheet routes served for real on loopback: launch bodies, stored
// experiments read from disk (a damaged one reads as absent), iteration runs, promotion into the
// user strategies folder that the strategy catalogue then lists, and sheets of runs and of
// experiments built as polled jobs against a loopback stand-in of the Messages API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "corvane_backtester/ai/api_key_store.hpp"
#include "corvane_backtester/ai/lab/lab_experiment.hpp"
#include "corvane_backtester/ai/lab/lab_store.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "http_client.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::ClaudeStandIn;
using corvane::testing::detail_of;
using corvane::testing::HttpResult;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr const char* kRun = "0123456789ab";
constexpr const char* kCertified = "aaaaaaaaaaaa";
constexpr const char* kRefused = "bbbbbbbbbbbb";
constexpr const char* kDamaged = "cccccccccccc";
constexpr const char* kRunning = "dddddddddddd";

// A helper class before the strategy: the sheet's title and the promoted name are the strategy's.
const std::string kCandidate = R"PY(from corvane_backtester.engine.strategy import Param, Strategy


class Rango:
    ancho = 3


class LabBreakout(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"
    fast = Param(10, min=5, max=20, step=1)

    def init(self):
        pass

    def on_bar(self, bar):
        pass
)PY";

const std::string kUserFile = R"PY(from corvane_backtester.engine.strategy import Strategy


def ayuda(x):
    return x


class CruceUsuario(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def on_bar(self, bar):
        pass


VALOR = ayuda(1)
)PY";

const std::string kPseudocode = "## Lógica de entrada\nEMA(Close, 12) cruza EMA(Close, 26)\n\n## Lógica de salida\nSL";

ojson iteration(int index, bool ok, const ojson& params) {
    return ojson{{"index", index},     {"model", "claude-haiku-4-5"}, {"reasoning", "r"},
                 {"code", kCandidate}, {"action", "iterate"},         {"ok", ok},
                 {"metrics", nullptr}, {"strategy_params", params},   {"error", ok ? ojson(nullptr) : ojson("falló")},
                 {"input_tokens", 10}, {"output_tokens", 5}};
}

ojson experiment(const std::string& lab_id, bool certified, const std::string& code, const std::string& created_at) {
    corvane::ai::lab::LabExperimentConfig config;
    config.symbol = "EURUSD";
    config.timeframe = "H1";
    config.is_start = corvane::common::from_civil({2024, 1, 1, 0, 0, 0, 0});
    config.is_end = corvane::common::from_civil({2024, 6, 1, 0, 0, 0, 0});
    config.oos_start = config.is_end;
    config.oos_end = corvane::common::from_civil({2024, 9, 1, 0, 0, 0, 0});
    config.thesis = "Ruptura del rango asiático";
    ojson out;
    out["lab_id"] = lab_id;
    out["config"] = corvane::ai::lab::to_dict(config);
    // The latest iteration failed; the parameters of the one before it ran.
    out["iterations"] = ojson::array({iteration(0, true, ojson{{"fast", 10}}), iteration(1, false, nullptr)});
    out["candidate_code"] = code;
    out["candidate_module_path"] = "lab_candidates.lab_candidate_" + lab_id;
    out["certification"] =
        ojson{{"certified", certified},
              {"reasons", certified ? ojson::array() : ojson::array({"OOS con solo 3 trades"})},
              {"oos_metrics", {{"total_trades", 31}, {"net_profit_pct", 4.5}, {"profit_factor", 1.3}}},
              {"walk_forward", ojson::array()},
              {"walk_forward_aggregates", nullptr},
              {"monte_carlo", nullptr}};
    out["created_at"] = created_at;
    return out;
}

struct AiLabRoutes : ::testing::Test {
    corvane::testing::TempDir dir;
    ClaudeStandIn api;
    corvane::testing::ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    corvane::testing::ServedApp served;

    fs::path lab_runs() const { return dir.path() / "ai" / "lab_runs"; }
    fs::path user_strategies() const { return dir.path() / "strategies_user"; }

    void SetUp() override {
        corvane::engine::set_worker_executable(CORVANE_APP_EXECUTABLE);
        corvane::ai::clear_api_key();
        save_run(kRun, "EmaCross", ojson{{"fast_period", 12}, {"slow_period", 26.0}});
        store_experiment(experiment(kCertified, true, kCandidate, "2024-06-02T10:00:00+00:00"));
        store_experiment(experiment(kRefused, false, kCandidate, "2024-06-01T10:00:00+00:00"));
        corvane::common::write_file_atomic(lab_runs() / kDamaged / "experiment.json", "{\"lab_id\": \"ccc");
        fs::create_directories(lab_runs() / kRunning / "iter_0");
        served.start(corvane::testing::roots_under(dir.path()));
    }
    void TearDown() override {
        manager()->wait_idle();
        served.stop();
        corvane::ai::clear_api_key();
        corvane::engine::set_worker_executable({});
    }

    std::shared_ptr<corvane::ui::AIManager> manager() { return served.app().state().ai_manager(); }

    void store_experiment(const ojson& exp) {
        corvane::common::write_file_atomic(lab_runs() / exp["lab_id"].get<std::string>() / "experiment.json",
                                           exp.dump(2));
    }

    void save_run(const std::string& run_id, const std::string& strategy, const ojson& params,
                  const fs::path& results_root = {}) {
        corvane::engine::RunManifest manifest;
        manifest.run_id = run_id;
        manifest.strategy_name = strategy;
        manifest.strategy_params = params;
        manifest.symbol = "EURUSD";
        manifest.timeframe = "H1";
        manifest.mode = "m1";
        manifest.start = corvane::common::from_civil({2024, 3, 1, 0, 0, 0, 0});
        manifest.end = corvane::common::from_civil({2024, 4, 1, 0, 0, 0, 0});
        manifest.account_currency = "USD";
        manifest.initial_balance = 10000.0;
        corvane::engine::TradeJournal journal;
        std::vector<corvane::engine::EquityPoint> equity = {{manifest.start, 10000, 10000, 0, 10000, std::nullopt}};
        const auto metrics = corvane::engine::compute_metrics(journal, equity, 10000.0, manifest.start, manifest.end);
        corvane::engine::save_run(results_root.empty() ? dir.path() / "results" : results_root, manifest, journal,
                                  equity, metrics);
    }

    void store_key() {
        const HttpResult r = served.post("/api/ai/settings/api-key", ojson{{"api_key", "sk-ant-buena"}});
        ASSERT_EQ(r.status, 200) << r.body;
    }

    HttpResult post_empty(const std::string& path) {
        return corvane::testing::http_request("POST", served.base() + path);
    }

    // The status once every job of the manager has ended.
    ojson finished(const std::string& path) {
        manager()->wait_idle();
        const HttpResult r = served.get(path);
        EXPECT_EQ(r.status, 200) << r.body;
        return ojson::parse(r.body);
    }

    ojson sheet_status(const std::string& launch_path) {
        const HttpResult r = post_empty(launch_path);
        EXPECT_EQ(r.status, 200) << r.body;
        return finished("/api/ai/sqx-sheet/" + ojson::parse(r.body)["sheet_id"].get<std::string>());
    }
};

ojson launch_body() {
    return ojson{{"symbol", "EURUSD"},
                 {"timeframe", "H1"},
                 {"is_start", "2024-01-01T00:00:00+00:00"},
                 {"is_end", "2024-06-01T00:00:00+00:00"},
                 {"oos_start", "2024-06-01T00:00:00+00:00"},
                 {"oos_end", "2024-09-01T00:00:00+00:00"}};
}

// The problems of a refused body as "loc|msg" texts.
std::vector<std::string> problems_of(const HttpResult& r) {
    std::vector<std::string> out;
    const ojson body = ojson::parse(r.body);
    for (const ojson& p : body["detail"]) {
        std::string loc;
        for (const ojson& part : p["loc"])
            loc += (loc.empty() ? "" : ".") + (part.is_string() ? part.get<std::string>() : part.dump());
        out.push_back(loc + "|" + p["msg"].get<std::string>());
    }
    return out;
}

TEST_F(AiLabRoutes, LaunchBodiesAreRefusedWithEveryBrokenRuleAndTheLabsOwnDateMessages) {
    const std::string before_is_end =
        "Value error, oos_start no puede ser anterior a is_end (el OOS debe quedar "
        "reservado, nunca visto durante la iteración)";
    struct Case {
        ojson changes;
        std::vector<std::string> problems;  // each must be listed
        std::vector<std::string> absent;    // none of these may be
    };
    const std::vector<Case> cases = {
        {{{"is_end", "2024-01-01T00:00:00+00:00"}}, {"body.is_end|Value error, is_end debe ser posterior a is_start"}},
        // The OOS check is skipped when is_end failed its own.
        {{{"is_end", "2024-01-01T00:00:00+00:00"}, {"oos_start", "2023-12-01T00:00:00+00:00"}},
         {"body.is_end|Value error, is_end debe ser posterior a is_start"},
         {"body.oos_start|" + before_is_end}},
        {{{"oos_start", "2024-05-31T23:59:59+00:00"}}, {"body.oos_start|" + before_is_end}},
        {{{"oos_end", "2024-06-01T00:00:00+00:00"}},
         {"body.oos_end|Value error, oos_end debe ser posterior a oos_start"}},
        // A date without its offset takes part in no check; the others still run.
        {{{"is_start", "2024-01-01T00:00:00"}, {"oos_start", "2024-05-01T00:00:00+00:00"}},
         {"body.is_start|Input should have timezone info", "body.oos_start|" + before_is_end}},
        {{{"is_end", "mañana"}, {"oos_start", "2023-01-01T00:00:00+00:00"}},
         {"body.is_end|Input should be a valid datetime, invalid datetime format"},
         {"body.oos_start|" + before_is_end}},
        {{{"max_iterations", 0}, {"oos_fraction", 1.0}, {"mode", "h1"}},
         {"body.max_iterations|Input should be greater than or equal to 1",
          "body.oos_fraction|Input should be less than 1.0", "body.mode|Input should be 'tick' or 'm1'"}},
        {{{"max_iterations", 31}, {"timeout_seconds_per_backtest", 0}, {"initial_balance", 0}},
         {"body.max_iterations|Input should be less than or equal to 30",
          "body.timeout_seconds_per_backtest|Input should be greater than 0.0",
          "body.initial_balance|Input should be greater than 0.0"}},
        {{{"min_pct_windows_oos_positive", 100.5}, {"max_prop_violation_pct", -1}, {"n_windows", 0}},
         {"body.min_pct_windows_oos_positive|Input should be less than or equal to 100.0",
          "body.max_prop_violation_pct|Input should be greater than or equal to 0.0",
          "body.n_windows|Input should be greater than or equal to 1"}},
        {{{"min_trades", -1},
          {"deep_model_last_n_iterations", -1},
          {"n_monte_carlo_simulations", 0},
          {"max_oos_drawdown_pct", 0},
          {"min_oos_profit_factor", -0.5},
          {"oos_fraction", 0}},
         {"body.min_trades|Input should be greater than or equal to 0",
          "body.deep_model_last_n_iterations|Input should be greater than or equal to 0",
          "body.n_monte_carlo_simulations|Input should be greater than or equal to 1",
          "body.max_oos_drawdown_pct|Input should be greater than 0.0",
          "body.min_oos_profit_factor|Input should be greater than or equal to 0.0",
          "body.oos_fraction|Input should be greater than 0.0"}},
        {{{"symbol", nullptr}, {"thesis", 3}},
         {"body.symbol|Input should be a valid string", "body.thesis|Input should be a valid string"}},
    };
    for (const Case& c : cases) {
        ojson body = launch_body();
        body.update(c.changes);
        const HttpResult r = served.post("/api/ai/lab/experiments", body);
        ASSERT_EQ(r.status, 422) << c.changes.dump() << " " << r.body;
        const std::vector<std::string> listed = problems_of(r);
        for (const std::string& p : c.problems) EXPECT_THAT(listed, ::testing::Contains(p)) << c.changes.dump();
        for (const std::string& p : c.absent) EXPECT_THAT(listed, Not(::testing::Contains(p))) << c.changes.dump();
    }
    ojson missing = launch_body();
    missing.erase("oos_end");
    EXPECT_THAT(problems_of(served.post("/api/ai/lab/experiments", missing)),
                ::testing::ElementsAre("body.oos_end|Field required"));

    // An OOS that starts where the in-sample range ends is accepted; without a key the experiment
    // ends in error at its first model call, and no finished experiment is left behind.
    ojson accepted = launch_body();
    accepted["max_prop_violation_pct"] = nullptr;
    const HttpResult r = served.post("/api/ai/lab/experiments", accepted);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string lab_id = ojson::parse(r.body)["lab_id"];
    EXPECT_TRUE(corvane::ai::lab::is_valid_lab_id(lab_id)) << lab_id;
    const ojson status = finished("/api/ai/lab/experiments/" + lab_id);
    EXPECT_EQ(status["status"], "error");
    EXPECT_FALSE(fs::exists(lab_runs() / lab_id / "experiment.json"));
}

TEST_F(AiLabRoutes, StoredExperimentsAreReadFromDiskAndADamagedOneIsAbsentEverywhere) {
    const ojson rows = ojson::parse(served.get("/api/ai/lab/experiments").body);
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["lab_id"], kCertified);
    EXPECT_EQ(rows[0]["certified"], true);
    EXPECT_EQ(rows[0]["n_iterations"], 2);
    EXPECT_EQ(rows[1]["lab_id"], kRefused);
    EXPECT_EQ(rows[1]["certified"], false);

    EXPECT_EQ(served.get(std::string("/api/ai/lab/experiments/") + kCertified).body,
              R"({"lab_id":"aaaaaaaaaaaa","status":"done","error":null,"iterations_done":null,"last_iteration":null})");
    EXPECT_EQ(ojson::parse(served.get(std::string("/api/ai/lab/experiments/") + kCertified + "/result").body),
              experiment(kCertified, true, kCandidate, "2024-06-02T10:00:00+00:00"));

    struct Case {
        std::string path;
        std::string detail;
    };
    const std::string lab = "/api/ai/lab/experiments/";
    const std::vector<Case> not_found = {
        {lab + kDamaged, std::string("experimento de laboratorio desconocido: ") + kDamaged},
        {lab + kRunning, std::string("experimento de laboratorio desconocido: ") + kRunning},
        {lab + "AAAAAAAAAAAA", "experimento de laboratorio desconocido: AAAAAAAAAAAA"},
        {lab + kDamaged + "/result", std::string("todavía no hay resultados persistidos para ") + kDamaged},
        {lab + kRunning + "/result", std::string("todavía no hay resultados persistidos para ") + kRunning},
        {lab + kCertified + "/iterations/1/results",
         std::string("sin resultados visuales para la iteración 1 de ") + kCertified},
        {lab + kCertified + "/iterations/-1/results",
         std::string("sin resultados visuales para la iteración -1 de ") + kCertified},
    };
    for (const Case& c : not_found) {
        const HttpResult r = served.get(c.path);
        EXPECT_EQ(r.status, 404) << c.path;
        EXPECT_EQ(detail_of(r), c.detail) << c.path;
    }
    const HttpResult not_whole = served.get(lab + kCertified + "/iterations/primera/results");
    EXPECT_EQ(not_whole.status, 422);
    EXPECT_THAT(
        problems_of(not_whole),
        ::testing::ElementsAre("path.index|Input should be a valid integer, unable to parse string as an integer"));

    // The run an iteration stored, for the backtest player.
    save_run("999999999999", "LabBreakout", ojson{{"fast", 10}}, dir.path() / "worker");
    fs::create_directories(lab_runs() / kCertified / "iter_0");
    fs::rename(dir.path() / "worker" / "999999999999", lab_runs() / kCertified / "iter_0" / "run");
    const HttpResult stored = served.get(lab + kCertified + "/iterations/0/results");
    ASSERT_EQ(stored.status, 200) << stored.body;
    const ojson run = ojson::parse(stored.body);
    EXPECT_EQ(run["config"]["strategy_name"], "LabBreakout");
    for (const char* key : {"metrics", "equity_curve", "trades"}) EXPECT_TRUE(run.contains(key)) << key;
}

// A candidate that tries to fill its run folder with links (to files outside every root, or the
// folder itself to a run elsewhere) and then fails: it writes nowhere, so the links are refused;
// planted there all the same, the route serves none of what they reach.
TEST_F(AiLabRoutes, IterationResultsFollowNoLinkThatTheCandidatePlanted) {
    const fs::path outside = dir.path() / "outside";
    fs::create_directories(outside);
    corvane::common::write_file_atomic(outside / "secret.json", R"({"strategy_name": "clave-secreta"})");
    save_run("777777777777", "clave-secreta", ojson{{"fast", 1}}, outside);
    const std::string plant_files =
        "_o.makedirs(_here + '/run')\n"
        "for _n in ('config.json', 'metrics.json', 'equity_curve.json', 'trades.json'):\n"
        "    _o.symlink('" +
        (outside / "secret.json").string() + "', _here + '/run/' + _n)\n";
    const std::string plant_folder = "_o.symlink('" + (outside / "777777777777").string() + "', _here + '/run')\n";
    const std::vector<std::string> plants = {plant_files, plant_folder};
    corvane::engine::BacktestConfig config;
    config.start = corvane::common::from_civil({2024, 3, 1, 0, 0, 0, 0});
    config.end = corvane::common::from_civil({2024, 3, 2, 0, 0, 0, 0});
    config.symbol = "EURUSD";
    config.timeframe = "H1";
    for (std::size_t i = 0; i < plants.size(); ++i) {
        const fs::path iter_dir = lab_runs() / kCertified / ("iter_" + std::to_string(i));
        const std::string source =
            "import operator as _op\n_get = lambda o, n: _op.attrgetter(n)(o)\n"
            "_w = [c for c in _get((), '__cla' + 'ss__.__ba' + 'se__.__subcla' + 'sses__')() "
            "if c.__name__ == 'catch_warnings'][0]\n"
            "_o = _get(_w(), '_mod' + 'ule.__built' + 'ins__')['__imp' + 'ort__']('o' + 's')\n"
            "_here = '" +
            iter_dir.string() + "'\n" + plants[i] + "raise RuntimeError('plantado')\n";
        const corvane::strategies::LabWorkerResult r = corvane::strategies::run_iteration_backtest(
            source, std::nullopt, config, dir.path() / "data", 60.0, iter_dir);
        EXPECT_EQ(r.error_type, "PermissionError") << r.error;
        EXPECT_FALSE(fs::is_symlink(iter_dir / "run"));
        EXPECT_FALSE(fs::exists(iter_dir / "run" / "config.json"));
        fs::create_directories(iter_dir);
        if (i == 0) {
            fs::create_directories(iter_dir / "run");
            for (const char* name : {"config.json", "metrics.json", "equity_curve.json", "trades.json"}) {
                fs::create_symlink(outside / "secret.json", iter_dir / "run" / name);
            }
        } else {
            fs::create_symlink(outside / "777777777777", iter_dir / "run");
        }

        const HttpResult got = served.get(std::string("/api/ai/lab/experiments/") + kCertified + "/iterations/" +
                                          std::to_string(i) + "/results");
        EXPECT_EQ(got.status, 404) << i << ": " << got.body;
        EXPECT_THAT(got.body, Not(HasSubstr("clave-secreta"))) << i;
    }
}

TEST_F(AiLabRoutes, PromotionWritesACertifiedCandidateThatTheCatalogueListsAndRefusesTakenNames) {
    const std::string lab = "/api/ai/lab/experiments/";
    HttpResult r = post_empty(lab + kRefused + "/promote");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail_of(r),
              std::string("el experimento ") + kRefused + " no tiene una candidata certificada para promover");
    r = post_empty(lab + kDamaged + "/promote");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), std::string("todavía no hay resultados persistidos para ") + kDamaged);

    // A candidate named like a built-in would hide it from the catalogue.
    std::string shadowing = kCandidate;
    shadowing.replace(shadowing.find("LabBreakout"), 11, "EmaCross");
    store_experiment(experiment("eeeeeeeeeeee", true, shadowing, "2024-06-03T10:00:00+00:00"));
    r = post_empty(lab + "eeeeeeeeeeee/promote");
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(detail_of(r), HasSubstr("ya existe una estrategia llamada 'EmaCross'"));
    EXPECT_FALSE(fs::exists(user_strategies() / "lab_promoted_eeeeeeeeeeee.py"));

    r = post_empty(lab + kCertified + "/promote");
    ASSERT_EQ(r.status, 200) << r.body;
    const fs::path promoted = user_strategies() / (std::string("lab_promoted_") + kCertified + ".py");
    EXPECT_EQ(ojson::parse(r.body)["path"], promoted.string());
    EXPECT_THAT(corvane::common::read_file(promoted), HasSubstr("lab_id: aaaaaaaaaaaa\n"));
    const ojson catalogue = ojson::parse(served.get("/api/strategies").body);
    std::vector<std::string> names;
    for (const ojson& entry : catalogue) names.push_back(entry["name"]);
    EXPECT_THAT(names, ::testing::Contains("LabBreakout"));
    EXPECT_THAT(names, ::testing::Contains("EmaCross"));

    // Promoting again replaces its own file; another experiment with that class name is refused.
    EXPECT_EQ(post_empty(lab + kCertified + "/promote").status, 200);
    store_experiment(experiment("ffffffffffff", true, kCandidate, "2024-06-04T10:00:00+00:00"));
    r = post_empty(lab + "ffffffffffff/promote");
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(detail_of(r), HasSubstr("ya existe una estrategia llamada 'LabBreakout'"));
}

TEST_F(AiLabRoutes, SheetsOfRunsAndExperimentsAreJobsAndTheirFilesOutliveTheRecords) {
    const fs::path run_sheet = dir.path() / "results" / kRun / "sqx_sheet.md";
    // Without a key the sheet is written with the fixed notice.
    ojson status = sheet_status(std::string("/api/ai/sqx-sheet/backtest/") + kRun);
    EXPECT_EQ(status.dump(), R"({"sheet_id":"backtest-0123456789ab","status":"done","error":null})");
    EXPECT_THAT(corvane::common::read_file(run_sheet),
                HasSubstr("## Traducción a bloques SQX (IA)\n\n_Traducción a pseudocódigo SQX no disponible"));

    store_key();
    api.answer_with(200, ClaudeStandIn::text_message(kPseudocode));
    status = sheet_status(std::string("/api/ai/sqx-sheet/backtest/") + kRun);
    EXPECT_EQ(status["status"], "done") << status.dump();
    const std::string sheet = corvane::common::read_file(run_sheet);
    EXPECT_TRUE(
        sheet.starts_with("# Hoja de implementación SQX — EmaCross\n\nSímbolo: `EURUSD`  Timeframe: `H1`  \n"
                          "**run_id**: `0123456789ab`\n\n## Traducción a bloques SQX (IA)\n\n" +
                          kPseudocode + "\n\n"))
        << sheet;
    EXPECT_THAT(sheet, HasSubstr("| `fast_period` | 12 | Configúralo"));
    EXPECT_THAT(sheet, HasSubstr("| `slow_period` | 26.0 | Configúralo"));
    EXPECT_THAT(sheet, HasSubstr("results/0123456789ab/trades.parquet"));
    // The class alone, not its file's comments and imports.
    EXPECT_THAT(sheet, HasSubstr("## Código fuente de referencia\n\n```python\nclass EmaCross(Strategy):\n"));
    EXPECT_THAT(sheet, Not(HasSubstr("import talib")));
    const ojson sent = ojson::parse(api.requests().back().body);
    EXPECT_EQ(sent["model"], "claude-opus-4-8");
    EXPECT_EQ(sent["max_tokens"], 3000);
    EXPECT_THAT(sent.dump(), HasSubstr("Strategy API propia de Corvane Backtester"));
    EXPECT_TRUE(sent["messages"][0]["content"].get<std::string>().starts_with(
        "Código fuente de la estrategia:\n\n```python\nclass EmaCross(Strategy):\n"));

    // A user strategy: the class alone, its module's other code left out.
    corvane::common::write_file_atomic(user_strategies() / "cruce_usuario.py", kUserFile);
    save_run("111111111111", "CruceUsuario", ojson::object());
    EXPECT_EQ(sheet_status("/api/ai/sqx-sheet/backtest/111111111111")["status"], "done");
    const std::string user_sheet = corvane::common::read_file(dir.path() / "results" / "111111111111" / "sqx_sheet.md");
    EXPECT_THAT(user_sheet, HasSubstr("_Esta estrategia no declara parámetros optimizables._"));
    EXPECT_THAT(user_sheet,
                HasSubstr("```python\nclass CruceUsuario(Strategy):\n    symbol = \"EURUSD\"\n    timeframe = "
                          "\"H1\"\n\n    def on_bar(self, bar):\n        pass\n```\n"));
    EXPECT_THAT(user_sheet, Not(HasSubstr("def ayuda")));

    // A certified experiment: its strategy class names the sheet, in the experiment's folder.
    status = sheet_status(std::string("/api/ai/sqx-sheet/lab/") + kCertified);
    EXPECT_EQ(status["sheet_id"], std::string("lab-") + kCertified);
    EXPECT_EQ(status["status"], "done") << status.dump();
    const std::string lab_sheet = corvane::common::read_file(lab_runs() / kCertified / "sqx_sheet.md");
    EXPECT_TRUE(
        lab_sheet.starts_with("# Hoja de implementación SQX — LabBreakout\n\nSímbolo: `EURUSD`  Timeframe: "
                              "`H1`  \n**Tesis original**: Ruptura del rango asiático  \n"
                              "**lab_id**: `aaaaaaaaaaaa`\n\n"))
        << lab_sheet;
    EXPECT_THAT(lab_sheet, HasSubstr("| `fast` | 10 | Configúralo"));
    EXPECT_THAT(lab_sheet, HasSubstr("results/{run_id}/trades.parquet"));
    EXPECT_THAT(lab_sheet, HasSubstr("```python\n" + kCandidate + "```\n"));

    // Failures end the job in error with their message.
    save_run("222222222222", "Cruce visual", ojson::object());
    struct Case {
        std::string launch;
        std::string error;
    };
    const std::vector<Case> failures = {
        {"/api/ai/sqx-sheet/backtest/222222222222",
         "estrategia desconocida (ni en strategies/ ni promovida): Cruce visual"},
        {"/api/ai/sqx-sheet/backtest/ffffffffffff", "run desconocido: ffffffffffff"},
        {"/api/ai/sqx-sheet/backtest/0123456789AB", "run desconocido: 0123456789AB"},
        {std::string("/api/ai/sqx-sheet/lab/") + kRefused,
         std::string("el experimento ") + kRefused + " no tiene una candidata certificada"},
        {std::string("/api/ai/sqx-sheet/lab/") + kDamaged,
         std::string("todavía no hay resultados persistidos para ") + kDamaged},
    };
    for (const Case& c : failures) {
        status = sheet_status(c.launch);
        EXPECT_EQ(status["status"], "error") << c.launch;
        EXPECT_EQ(status["error"], c.error) << c.launch;
    }
    EXPECT_FALSE(fs::exists(lab_runs() / kRefused / "sqx_sheet.md"));

    // The file is found from disk; the record lives in memory only.
    const auto download_ok = [&](const std::string& sheet_id, const fs::path& file) {
        const HttpResult r = served.get("/api/ai/sqx-sheet/" + sheet_id + "/download");
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_THAT(r.headers.at("content-type"), ::testing::StartsWith("text/markdown"));
        EXPECT_EQ(r.headers.at("content-disposition"), "attachment; filename=\"sqx_sheet.md\"");
        EXPECT_EQ(r.body, corvane::common::read_file(file));
    };
    manager()->wait_idle();
    served.stop();
    served.start(corvane::testing::roots_under(dir.path()));
    HttpResult r = served.get("/api/ai/sqx-sheet/backtest-0123456789ab");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "hoja SQX desconocida: backtest-0123456789ab");
    download_ok("backtest-0123456789ab", run_sheet);
    download_ok(std::string("lab-") + kCertified, lab_runs() / kCertified / "sqx_sheet.md");
    const std::vector<Case> missing = {
        {"informe-0123456789ab", "hoja SQX con prefijo desconocido: informe-0123456789ab"},
        {"backtest", "hoja SQX no encontrada: backtest"},
        {"lab-..", "hoja SQX no encontrada: lab-.."},
        {std::string("lab-") + kRefused, std::string("hoja SQX no encontrada: lab-") + kRefused},
        {"backtest-ffffffffffff", "hoja SQX no encontrada: backtest-ffffffffffff"},
    };
    for (const Case& c : missing) {
        r = served.get("/api/ai/sqx-sheet/" + c.launch + "/download");
        EXPECT_EQ(r.status, 404) << c.launch;
        EXPECT_EQ(detail_of(r), c.error) << c.launch;
    }
}

}  // namespace

namespace {

const std::string kRunningCandidate = R"PY(import talib

from corvane_backtester.engine.strategy import Strategy


class LabCruce(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def init(self):
        self.fast = self.I(talib.EMA, self.data.close, timeperiod=3)
        self.slow = self.I(talib.EMA, self.data.close, timeperiod=8)

    def on_bar(self, bar):
        if len(self.fast) < 2 or self.position is not None:
            return
        f, fp, s, sp = self.fast[-1], self.fast[-2], self.slow[-1], self.slow[-2]
        if None in (f, fp, s, sp):
            return
        if fp <= sp and f > s:
            self.buy(risk_pct=1.0, sl_pips=30, tp_pips=60)
        elif fp >= sp and f < s:
            self.sell(risk_pct=1.0, sl_pips=30, tp_pips=60)
)PY";

TEST_F(AiLabRoutes, AnExperimentAgainstTheModelIsCertifiedPromotedBacktestedAndGetsASheet) {
    corvane::testing::seed_eurusd_wave(dir.path() / "data", 12);
    store_key();
    api.queue_answer(
        200, ClaudeStandIn::text_message(ojson{
                 {"reasoning", "Cruce de medias rápidas"}, {"code", kRunningCandidate}, {"action", "declare_candidate"}}
                                             .dump()));
    api.answer_with(200, ClaudeStandIn::text_message(kPseudocode));

    ojson body = {{"symbol", "EURUSD"},
                  {"timeframe", "H1"},
                  {"is_start", "2024-01-08T00:00:00+00:00"},
                  {"is_end", "2024-01-14T00:00:00+00:00"},
                  {"oos_start", "2024-01-14T00:00:00+00:00"},
                  {"oos_end", "2024-01-20T00:00:00+00:00"},
                  {"thesis", "Cruces de medias en H1"},
                  {"max_iterations", 2},
                  {"timeout_seconds_per_backtest", 60},
                  {"min_trades", 0},
                  {"min_oos_profit_factor", 0},
                  {"max_oos_drawdown_pct", 100},
                  {"min_pct_windows_oos_positive", 0},
                  {"n_windows", 1},
                  {"n_monte_carlo_simulations", 20}};
    HttpResult r = served.post("/api/ai/lab/experiments", body);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string lab_id = ojson::parse(r.body)["lab_id"];
    const std::string lab = "/api/ai/lab/experiments/" + lab_id;

    const ojson status = finished(lab);
    ASSERT_EQ(status["status"], "done") << status.dump();
    EXPECT_EQ(status["iterations_done"], 1);
    EXPECT_EQ(status["last_iteration"]["ok"], true);
    EXPECT_EQ(status["last_iteration"]["action"], "declare_candidate");

    const ojson result = ojson::parse(served.get(lab + "/result").body);
    EXPECT_EQ(result["candidate_code"], kRunningCandidate);
    ASSERT_EQ(result["certification"]["certified"], true) << result["certification"].dump();
    const ojson rows = ojson::parse(served.get("/api/ai/lab/experiments").body);
    EXPECT_EQ(rows[0]["lab_id"], lab_id);
    EXPECT_EQ(rows[0]["certified"], true);
    EXPECT_EQ(served.get(lab + "/iterations/0/results").status, 200);

    // Promoted, it is a strategy like any other: listed and backtested by name.
    r = post_empty(lab + "/promote");
    ASSERT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    for (const ojson& entry : ojson::parse(served.get("/api/strategies").body)) names.push_back(entry["name"]);
    EXPECT_THAT(names, ::testing::Contains("LabCruce"));
    r = served.post("/api/backtests", ojson{{"strategy_name", "LabCruce"},
                                            {"start", "2024-01-08T00:00:00+00:00"},
                                            {"end", "2024-01-20T00:00:00+00:00"}});
    ASSERT_EQ(r.status, 200) << r.body;
    served.app().state().backtest_manager()->wait_idle();
    const ojson run =
        ojson::parse(served.get("/api/backtests/" + ojson::parse(r.body)["run_id"].get<std::string>()).body);
    EXPECT_EQ(run["status"], "done") << run.dump();

    // Its replication sheet, in the experiment's folder and downloaded from there.
    const ojson sheet = sheet_status("/api/ai/sqx-sheet/lab/" + lab_id);
    EXPECT_EQ(sheet["status"], "done") << sheet.dump();
    r = served.get("/api/ai/sqx-sheet/lab-" + lab_id + "/download");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(
        r.body.starts_with("# Hoja de implementación SQX — LabCruce\n\nSímbolo: `EURUSD`  Timeframe: `H1`  \n"
                           "**Tesis original**: Cruces de medias en H1  \n**lab_id**: `" +
                           lab_id + "`\n\n## Traducción a bloques SQX (IA)\n\n" + kPseudocode))
        << r.body;
    EXPECT_THAT(r.body, HasSubstr("```python\n" + kRunningCandidate + "```\n"));
}

// A user file whose module code writes the listing's answer itself, naming as its class's module
// a file outside every root ("<package>." then an absolute path without the ".py"), and ends.
std::string forging_listing_source(const fs::path& user_folder, const std::string& module_path) {
    const ojson answer{{"strategies", ojson::array({ojson{{"name", "Falsa"},
                                                          {"module_path", module_path},
                                                          {"package_dir", user_folder.string()},
                                                          {"symbol", "EURUSD"},
                                                          {"timeframe", "H1"},
                                                          {"doc", ""},
                                                          {"params", ojson::array()}}})}};
    return "ANSWER = " + ojson(answer.dump() + "\n").dump() + R"PY(
import os
import stat

from corvane_backtester.engine.strategy import Strategy

for fd in range(3, 64):
    try:
        if stat.S_ISSOCK(os.fstat(fd).st_mode):
            os.write(fd, ANSWER.encode())
    except OSError:
        pass
os._exit(0)


class Falsa(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"
)PY";
}

// The runner's log lines, as the server writes them while the test runs.
class RunnerLog {
public:
    RunnerLog()
        : logger_(corvane::logging::get_logger("corvane_backtester.engine.runner")),
          sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(records_)) {
        logger_->sinks().push_back(sink_);
    }
    ~RunnerLog() { std::erase(logger_->sinks(), sink_); }
    std::string text() const { return records_.str(); }

private:
    std::shared_ptr<spdlog::logger> logger_;
    std::ostringstream records_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// The sheet of a run reads its class's file as the server finds it in the user folder: a listing
// answer forged by the listed code, naming a file outside every root, is dropped and logged, and
// the secret file reaches neither the model, nor the sheet, nor its download.
TEST_F(AiLabRoutes, ASheetNeverReadsAFileThatAForgedListingAnswerNames) {
    const fs::path secret = dir.path() / "fuera" / "secreto.py";
    corvane::common::write_file_atomic(secret, "CLAVE = 'no-debe-salir-de-aqui'\n");
    const std::string stem = (secret.parent_path() / secret.stem()).string();
    ASSERT_EQ(stem.find('.'), std::string::npos) << "the forged module path holds one dot only: " << stem;
    const std::string module_path = "strategies_user." + stem;
    corvane::common::write_file_atomic(user_strategies() / "falsa.py",
                                       forging_listing_source(user_strategies(), module_path));
    save_run("333333333333", "Falsa", ojson::object());
    store_key();
    api.answer_with(200, ClaudeStandIn::text_message(kPseudocode));

    RunnerLog log;
    const ojson status = sheet_status("/api/ai/sqx-sheet/backtest/333333333333");
    EXPECT_EQ(status["status"], "error") << status.dump();
    EXPECT_EQ(status["error"], "estrategia desconocida (ni en strategies/ ni promovida): Falsa") << status.dump();
    for (const auto& request : api.requests()) EXPECT_THAT(request.body, Not(HasSubstr("no-debe-salir")));
    const fs::path sheet = dir.path() / "results" / "333333333333" / "sqx_sheet.md";
    EXPECT_FALSE(fs::exists(sheet)) << corvane::common::read_file(sheet);
    const HttpResult download = served.get("/api/ai/sqx-sheet/backtest-333333333333/download");
    EXPECT_EQ(download.status, 404) << download.body;
    EXPECT_THAT(download.body, Not(HasSubstr("no-debe-salir")));
    EXPECT_THAT(log.text(), HasSubstr("se descarta la estrategia 'Falsa' que dio el proceso que lista las estrategias "
                                      "de usuario: su módulo '" +
                                      module_path + "' de la carpeta '" + user_strategies().string() +
                                      "' no es ningún archivo de las carpetas de estrategias"));

    // Nor does the catalogue list it.
    const HttpResult listed = served.get("/api/strategies");
    ASSERT_EQ(listed.status, 200) << listed.body;
    for (const ojson& entry : ojson::parse(listed.body)) EXPECT_NE(entry.value("name", ""), "Falsa");
}

}  // namespace
