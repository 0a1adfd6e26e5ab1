// The /api/ai routes served for real on loopback, with the key in a real credential store (a
// private gnome-keyring on a private session bus, started by the test's wrapper), a real results
// folder and a loopback stand-in of the Messages API: settings, key, budget, analyses as polled
// jobs, chats, reports, and replay sessions through the seam the replay layer fills.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/ai/api_key_store.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "http_client.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::ClaudeStandIn;
using corvane::testing::detail_of;
using corvane::testing::HttpResult;

namespace {

constexpr const char* kRunId = "0123456789ab";
constexpr const char* kSessionId = "abcdefabcdef";

const std::string kStrategyAnswer =
    R"({"summary":"Estrategia sólida","strengths":[{"title":"Tendencia","detail":"Gana en H1"}],"weaknesses":[],)"
    R"("overfitting_signals":[],"structural_risks":[],)"
    R"("robustness_suggestions":[{"suggestion":"Probar en M15","rationale":"más muestra"}]})";
const std::string kJournalAnswer =
    R"({"summary":"Sesión con revancha","recurring_errors":[],"risk_inconsistency":[],)"
    R"("biases":[{"title":"Revancha","evidence":"#2 EURUSD BUY 15/03 10:40","detail":"dobla el lote"}],)"
    R"("recommendations":[{"suggestion":"Pausa tras perder","rationale":"evita la revancha"}]})";

corvane::engine::ClosedTrade trade(const std::string& id, int open_min, double pnl, double volume) {
    corvane::engine::ClosedTrade t;
    t.position_id = id;
    t.symbol = "EURUSD";
    t.volume = volume;
    t.open_price = 1.1;
    t.close_price = 1.101;
    t.open_time =
        corvane::common::from_civil({2024, 3, 15, 10, 0, 0, 0}) + open_min * corvane::common::kMicrosPerMinute;
    t.close_time = t.open_time + 30 * corvane::common::kMicrosPerMinute;
    t.pnl_account_currency = pnl;
    t.pnl_gross_account_currency = pnl;
    t.mode = "m1";
    return t;
}

// What the replay sessions will hand over; here a map of plain records.
class FakeSessions : public corvane::ui::ReplaySessionSource {
public:
    std::map<std::string, corvane::ui::ReplaySessionRecord> sessions;
    std::mutex mutex;
    std::map<std::string, ojson> last_analysis;
    std::map<std::string, std::string> last_report;

    std::optional<corvane::ui::ReplaySessionRecord> read(const std::string& id) override {
        std::lock_guard lock(mutex);
        const auto it = sessions.find(id);
        if (it == sessions.end()) return std::nullopt;
        return it->second;
    }
    void set_last_ai_analysis(const std::string& id, const ojson& analysis) override {
        std::lock_guard lock(mutex);
        last_analysis[id] = analysis;
    }
    void set_last_ai_report_id(const std::string& id, const std::string& report_id) override {
        std::lock_guard lock(mutex);
        last_report[id] = report_id;
    }
};

struct AiRoutes : ::testing::Test {
    corvane::testing::TempDir dir;
    ClaudeStandIn api;
    corvane::testing::ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    corvane::testing::ServedApp served;

    void SetUp() override {
        corvane::ai::clear_api_key();
        save_run();
        served.start(corvane::testing::roots_under(dir.path()));
    }
    void TearDown() override {
        manager()->wait_idle();
        served.stop();
        corvane::ai::clear_api_key();
    }

    std::shared_ptr<corvane::ui::AIManager> manager() { return served.app().state().ai_manager(); }

    void save_run(const std::string& run_id = kRunId) {
        corvane::engine::RunManifest manifest;
        manifest.run_id = run_id;
        manifest.strategy_name = "EmaCross";
        manifest.strategy_params = ojson{{"fast", 12}, {"slow", 26.0}};
        manifest.symbol = "EURUSD";
        manifest.timeframe = "H1";
        manifest.mode = "m1";
        manifest.start = corvane::common::from_civil({2024, 3, 1, 0, 0, 0, 0});
        manifest.end = corvane::common::from_civil({2024, 4, 1, 0, 0, 0, 0});
        manifest.account_currency = "USD";
        manifest.initial_balance = 10000.0;
        corvane::engine::TradeJournal journal;
        journal.record(trade("P1", 0, 25.0, 0.1));
        journal.record(trade("P2", 60, -10.0, 0.1));
        std::vector<corvane::engine::EquityPoint> equity = {{manifest.start, 10000, 10000, 0, 10000, std::nullopt},
                                                            {manifest.end, 10015, 10015, 0, 10015, std::nullopt}};
        const auto metrics = corvane::engine::compute_metrics(journal, equity, 10000.0, manifest.start, manifest.end);
        corvane::engine::save_run(dir.path() / "results", manifest, journal, equity, metrics);
    }

    void store_key() {
        const HttpResult r = served.post("/api/ai/settings/api-key", ojson{{"api_key", "  sk-ant-buena  "}});
        ASSERT_EQ(r.status, 200) << r.body;
    }

    HttpResult put(const std::string& path, const ojson& body) {
        return corvane::testing::http_request("PUT", served.base() + path, body.dump(),
                                              {"Content-Type: application/json"});
    }

    // The job's status once every job of the manager has ended.
    ojson finished(const std::string& path) {
        manager()->wait_idle();
        const HttpResult r = served.get(path);
        EXPECT_EQ(r.status, 200) << r.body;
        return ojson::parse(r.body);
    }

    std::string launch_strategy(const ojson& run_ids) {
        const HttpResult r = served.post("/api/ai/analyses/strategy", ojson{{"run_ids", run_ids}});
        EXPECT_EQ(r.status, 200) << r.body;
        return ojson::parse(r.body)["analysis_id"];
    }
};

TEST_F(AiRoutes, SettingsKeyAndBudgetOverHttp) {
    ojson settings = ojson::parse(served.get("/api/ai/settings").body);
    EXPECT_EQ(settings["config"].dump(),
              R"({"deep_model":"claude-opus-4-8","cheap_model":"claude-haiku-4-5","session_budget_tokens":200000})");
    EXPECT_EQ(settings["available_models"].size(), 5u);
    EXPECT_EQ(settings["has_api_key"], false);
    EXPECT_EQ(settings["budget"].dump(),
              R"({"limit_tokens":200000,"used_tokens":0,"remaining_tokens":200000,"calls_made":0})");

    EXPECT_EQ(put("/api/ai/settings", ojson{{"session_budget_tokens", 0}}).status, 422);
    EXPECT_FALSE(fs::exists(dir.path() / "ai" / "settings.json"));
    EXPECT_EQ(put("/api/ai/settings", ojson::object()).status, 200);
    EXPECT_TRUE(fs::exists(dir.path() / "ai" / "settings.json"));
    const HttpResult changed =
        put("/api/ai/settings", ojson{{"deep_model", "claude-sonnet-5"}, {"cheap_model", nullptr}});
    EXPECT_EQ(ojson::parse(changed.body)["config"]["deep_model"], "claude-sonnet-5");
    EXPECT_EQ(ojson::parse(changed.body)["config"]["cheap_model"], "claude-haiku-4-5");

    // Blank key: 400, nothing stored. A key the API refuses is stored all the same.
    const HttpResult blank = served.post("/api/ai/settings/api-key", ojson{{"api_key", "   "}});
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(detail_of(blank), "la API key no puede estar vacía");
    api.accept_only("sk-ant-buena");
    const HttpResult refused = served.post("/api/ai/settings/api-key", ojson{{"api_key", "sk-ant-mala"}});
    EXPECT_EQ(refused.body, R"({"ok":true,"verified":false,"message":"La API key no es válida o fue revocada."})");
    EXPECT_EQ(corvane::ai::get_api_key(), "sk-ant-mala");
    store_key();
    EXPECT_EQ(corvane::ai::get_api_key(), "sk-ant-buena");
    EXPECT_EQ(api.requests().back().api_key, "sk-ant-buena");
    EXPECT_EQ(ojson::parse(served.get("/api/ai/settings").body)["has_api_key"], true);

    // A later call uses the new deep model; the key test is outside the budget.
    api.answer_with(200, ClaudeStandIn::text_message(kStrategyAnswer, 300, 200));
    const std::string id = launch_strategy(ojson::array({kRunId}));
    EXPECT_EQ(finished("/api/ai/analyses/" + id)["status"], "done");
    EXPECT_EQ(ojson::parse(api.requests().back().body)["model"], "claude-sonnet-5");

    // Lowering the limit below what was spent blocks the next call; a reset clears the counters.
    put("/api/ai/settings", ojson{{"session_budget_tokens", 400}});
    const HttpResult blocked = served.post("/api/ai/chat/messages",
                                           ojson{{"context_id", std::string("backtest:") + kRunId}, {"text", "hola"}});
    EXPECT_EQ(blocked.status, 502);
    EXPECT_EQ(detail_of(blocked),
              "Presupuesto de tokens de esta sesión agotado (500/400). Ajusta el límite en Ajustes o reinicia el "
              "presupuesto.");
    EXPECT_EQ(served.post("/api/ai/budget/reset", ojson::object()).body,
              R"({"limit_tokens":400,"used_tokens":0,"remaining_tokens":400,"calls_made":0})");

    EXPECT_EQ(served.del("/api/ai/settings/api-key").body, R"({"ok":true})");
    EXPECT_EQ(ojson::parse(served.get("/api/ai/settings").body)["has_api_key"], false);
}

TEST_F(AiRoutes, StrategyAnalysesArePolledJobsAndEveryFailureEndsThemInError) {
    // Without a key: the job ends in error with the missing-key message.
    std::string id = launch_strategy(ojson::array({kRunId}));
    EXPECT_TRUE(id.starts_with("strategy-"));
    ojson status = finished("/api/ai/analyses/" + id);
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["error"], "No hay API key de Anthropic configurada. Ve a Ajustes → IA para añadirla.");

    store_key();
    api.answer_with(200, ClaudeStandIn::text_message(kStrategyAnswer));
    status = finished("/api/ai/analyses/" + launch_strategy(ojson::array({kRunId})));
    EXPECT_EQ(status["status"], "done");
    EXPECT_EQ(status["kind"], "strategy");
    EXPECT_EQ(status["result"]["summary"], "Estrategia sólida");
    const std::string sent = ojson::parse(api.requests().back().body)["messages"][0]["content"];
    EXPECT_NE(sent.find(R"("run_id": "0123456789ab")"), std::string::npos);
    EXPECT_NE(sent.find(R"("label": "#1 EURUSD BUY 15/03 10:00")"), std::string::npos);

    // An answer that misses a field: error, no result.
    api.answer_with(200, ClaudeStandIn::text_message(R"({"summary":"solo esto"})"));
    status = finished("/api/ai/analyses/" + launch_strategy(ojson::array({kRunId})));
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["error"], "La respuesta de la IA no trae el campo obligatorio 'strengths'.");
    EXPECT_EQ(status["result"], nullptr);

    // Runs that do not exist fail before any call; a malformed id names itself and touches no file.
    const std::size_t calls = api.requests().size();
    status = finished("/api/ai/analyses/" + launch_strategy(ojson::array({kRunId, "ffffffffffff"})));
    EXPECT_EQ(status["error"], "run desconocido: no existe el archivo " +
                                   (dir.path() / "results" / "ffffffffffff" / "config.json").string());
    status = finished("/api/ai/analyses/" + launch_strategy(ojson::array({"../../etc"})));
    EXPECT_EQ(status["error"], "run desconocido: ../../etc");
    EXPECT_EQ(api.requests().size(), calls);

    EXPECT_EQ(served.post("/api/ai/analyses/strategy", ojson{{"run_ids", ojson::array()}}).status, 422);
    EXPECT_EQ(served.post("/api/ai/analyses/journal", ojson{{"session_id", kSessionId}, {"max_trades_with_images", -1}})
                  .status,
              422);
    const HttpResult unknown = served.get("/api/ai/analyses/strategy-000000000000");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "análisis desconocido: strategy-000000000000");
}

TEST_F(AiRoutes, AStalledAnswerEndsTheJobInsteadOfHoldingItRunning) {
    // The same manager as the application's, with time-outs short enough for a test.
    corvane::ui::AIManager impatient(dir.path() / "ai", dir.path() / "results", dir.path() / "sessions",
                                     corvane::ai::TransportTimeouts{5, 1, 3},
                                     [] { return std::optional<std::string>("sk-ant-x"); });
    api.stall();
    const std::string id = impatient.launch_strategy_analysis({kRunId});
    impatient.wait_idle();
    api.release();
    const ojson status = impatient.analysis_status(id);
    EXPECT_EQ(status["status"], "error");
    EXPECT_EQ(status["error"], "No se pudo conectar con la API de Anthropic (¿hay conexión a internet?).");
}

TEST_F(AiRoutes, ChatsAboutARunKeepTheirHistoryAndFailuresKeepTheFile) {
    const std::string context = std::string("backtest:") + kRunId;
    const HttpResult none = served.get("/api/ai/chat?context_id=" + context);
    EXPECT_EQ(none.body, R"({"context_id":"backtest:0123456789ab","messages":[]})");
    EXPECT_EQ(served.get("/api/ai/chat").status, 422);

    // No key: 502 and no file.
    HttpResult r = served.post("/api/ai/chat/messages", ojson{{"context_id", context}, {"text", "hola"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(detail_of(r), "No hay API key de Anthropic configurada. Ve a Ajustes → IA para añadirla.");
    EXPECT_FALSE(fs::exists(dir.path() / "ai" / "chats" / "backtest_0123456789ab.json"));

    store_key();
    api.queue_answer(200, ClaudeStandIn::text_message("Primera"));
    api.queue_answer(200, ClaudeStandIn::text_message("Segunda"));
    r = served.post("/api/ai/chat/messages", ojson{{"context_id", context}, {"text", "¿Qué tal?"}});
    ASSERT_EQ(r.status, 200) << r.body;
    ojson chat = ojson::parse(r.body);
    EXPECT_EQ(chat["context_label"], "EmaCross");
    const std::string system = chat["system_context"];
    EXPECT_TRUE(system.starts_with("Eres un analista cuantitativo"));
    EXPECT_NE(system.find("respóndelas de forma conversacional y breve"), std::string::npos);
    EXPECT_NE(system.find("```json\n{\"runs\": [{\"run_id\": \"0123456789ab\""), std::string::npos);
    r = served.post("/api/ai/chat/messages", ojson{{"context_id", context}, {"text", "¿Y el drawdown?"}});
    chat = ojson::parse(r.body);
    ASSERT_EQ(chat["messages"].size(), 4u);
    EXPECT_EQ(chat["messages"][3]["content"], "Segunda");
    EXPECT_EQ(ojson::parse(api.requests().back().body)["messages"].size(), 3u);
    EXPECT_EQ(ojson::parse(served.get("/api/ai/chat?context_id=" + context).body), chat);

    api.answer_with(429, ClaudeStandIn::error_object("rate_limit_error", "x"));
    r = served.post("/api/ai/chat/messages", ojson{{"context_id", context}, {"text", "otra"}});
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(ojson::parse(served.get("/api/ai/chat?context_id=" + context).body), chat);

    struct Case {
        std::string context_id;
        int status;
        std::string detail;
    };
    const Case cases[] = {
        {"journal:0123456789ab", 404, "context_id con prefijo desconocido: journal:0123456789ab"},
        {"backtest:no-es-un-id", 404, "run desconocido: no-es-un-id"},
        {std::string("manual:") + kSessionId, 404, std::string("sesión desconocida: ") + kSessionId},
    };
    for (const Case& c : cases) {
        r = served.post("/api/ai/chat/messages", ojson{{"context_id", c.context_id}, {"text", "hola"}});
        EXPECT_EQ(r.status, c.status) << c.context_id;
        EXPECT_EQ(detail_of(r), c.detail);
    }
    EXPECT_EQ(served.post("/api/ai/chat/messages", ojson{{"context_id", context}, {"text", ""}}).status, 422);
    EXPECT_EQ(
        served.post("/api/ai/chat/messages", ojson{{"context_id", context}, {"text", std::string(20001, 'x')}}).status,
        422);
    EXPECT_EQ(served.del("/api/ai/chat?context_id=" + context).body, R"({"deleted":"backtest:0123456789ab"})");
    EXPECT_FALSE(fs::exists(dir.path() / "ai" / "chats" / "backtest_0123456789ab.json"));
    EXPECT_EQ(served.del("/api/ai/chat?context_id=backtest:nunca").status, 200);
}

TEST_F(AiRoutes, BacktestReportsAreWrittenWithOrWithoutTheAnalysisAndReadFromDiskAfterARestart) {
    const std::string path = std::string("/api/ai/reports/backtest/") + kRunId;
    EXPECT_EQ(corvane::testing::http_request("POST", served.base() + path).status, 422);

    // No key: the report is done, without its AI section.
    HttpResult r = served.post(path, ojson::object());
    ASSERT_EQ(r.body, R"({"report_id":"backtest-0123456789ab"})");
    ojson status = finished("/api/ai/reports/backtest-0123456789ab");
    EXPECT_EQ(status["status"], "done") << status.dump();
    const fs::path folder = dir.path() / "ai" / "reports" / "backtest-0123456789ab";
    EXPECT_EQ(status["paths"]["pdf"], (folder / "report.pdf").string());
    EXPECT_NE(corvane::common::read_file(folder / "report.md").find("_Análisis IA no disponible para este informe"),
              std::string::npos);

    store_key();
    api.answer_with(200, ClaudeStandIn::text_message(kStrategyAnswer));
    served.post(path, ojson{{"include_ai_analysis", true}});
    status = finished("/api/ai/reports/backtest-0123456789ab");
    EXPECT_EQ(status["status"], "done");
    const std::string md = corvane::common::read_file(folder / "report.md");
    EXPECT_NE(md.find("## Resumen\n\nEstrategia sólida"), std::string::npos);
    EXPECT_NE(md.find("- **Parámetros**: {'fast': 12, 'slow': 26.0}"), std::string::npos);
    EXPECT_NE(md.find("- **Balance inicial**: 10000.0"), std::string::npos);
    EXPECT_NE(md.find("# Informe de backtest — EmaCross\n\n_EURUSD H1 · 2024-03-01T00:00:00+00:00 a "
                      "2024-04-01T00:00:00+00:00_ — generado el "),
              std::string::npos);

    const HttpResult pdf = served.get("/api/ai/reports/backtest-0123456789ab/download/report.pdf");
    EXPECT_EQ(pdf.status, 200);
    EXPECT_EQ(pdf.headers.at("content-type"), "application/pdf");
    EXPECT_TRUE(pdf.body.starts_with("%PDF"));
    const HttpResult not_allowed = served.get("/api/ai/reports/backtest-0123456789ab/download/config.json");
    EXPECT_EQ(not_allowed.status, 404);
    EXPECT_EQ(detail_of(not_allowed), "archivo de informe no permitido: config.json");
    EXPECT_EQ(detail_of(served.get("/api/ai/reports/manual-aaaaaaaaaaaa/download/report.md")),
              "informe no encontrado: manual-aaaaaaaaaaaa/report.md");

    // A run that does not exist: the id at once, then the error.
    served.post("/api/ai/reports/backtest/ffffffffffff", ojson::object());
    status = finished("/api/ai/reports/backtest-ffffffffffff");
    EXPECT_EQ(status["status"], "error");
    EXPECT_TRUE(status["error"].get<std::string>().starts_with("run desconocido: no existe el archivo "));

    // After a restart the finished report is read from disk; a half-built one left by a killed
    // job (a hidden staging folder) is no report.
    fs::create_directories(dir.path() / "ai" / "reports" / ".manual-aaaaaaaaaaaa.0123456789ab.staging");
    corvane::common::write_file_atomic(
        dir.path() / "ai" / "reports" / ".manual-aaaaaaaaaaaa.0123456789ab.staging" / "report.md", "x");
    manager()->wait_idle();
    served.stop();
    served.start(corvane::testing::roots_under(dir.path()));
    status = ojson::parse(served.get("/api/ai/reports/backtest-0123456789ab").body);
    EXPECT_EQ(status["status"], "done");
    EXPECT_EQ(status["kind"], "backtest");
    EXPECT_EQ(status["paths"]["report.pdf"], (folder / "report.pdf").string());
    EXPECT_EQ(status["paths"].size(), 4u);
    const HttpResult unknown = served.get("/api/ai/reports/manual-aaaaaaaaaaaa");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "informe desconocido: manual-aaaaaaaaaaaa");
}

TEST_F(AiRoutes, ReplaySessionsAreAnalysedReportedAndChattedThroughTheirSeam) {
    // No such replay session: a clear error, never a stuck job.
    HttpResult r = served.post("/api/ai/analyses/journal", ojson{{"session_id", kSessionId}});
    ojson status = finished("/api/ai/analyses/" + ojson::parse(r.body)["analysis_id"].get<std::string>());
    EXPECT_EQ(status["error"], std::string("sesión desconocida: ") + kSessionId);

    auto sessions = std::make_shared<FakeSessions>();
    corvane::ui::ReplaySessionRecord record;
    record.session_id = kSessionId;
    record.name = "Práctica de marzo";
    record.symbol = "EURUSD";
    record.mode = "m1";
    record.account_currency = "USD";
    record.initial_balance = 5000.0;
    record.start = corvane::common::from_civil({2024, 3, 15, 0, 0, 0, 0});
    record.end = corvane::common::from_civil({2024, 3, 16, 0, 0, 0, 0});
    record.closed_trades = {trade("P0000000000a1", 0, -20.0, 0.1), trade("P0000000000a2", 40, 15.0, 0.2)};
    record.notes = {{"P0000000000a1", "entré sin confirmación"}};
    sessions->sessions[kSessionId] = record;
    manager()->set_replay_session_source(sessions);
    const fs::path shots = dir.path() / "sessions" / kSessionId / "snapshots";
    corvane::common::write_file_atomic(shots / "P0000000000a2_entry.png", "png-bytes");

    store_key();
    api.answer_with(200, ClaudeStandIn::text_message(kJournalAnswer));
    r = served.post("/api/ai/analyses/journal", ojson{{"session_id", kSessionId}});
    status = finished("/api/ai/analyses/" + ojson::parse(r.body)["analysis_id"].get<std::string>());
    ASSERT_EQ(status["status"], "done") << status.dump();
    EXPECT_EQ(status["kind"], "journal");
    EXPECT_EQ(status["result"]["biases"][0]["title"], "Revancha");
    EXPECT_EQ(sessions->last_analysis.at(kSessionId), status["result"]);
    const ojson content = ojson::parse(api.requests().back().body)["messages"][0]["content"];
    ASSERT_EQ(content.size(), 3u);
    EXPECT_EQ(content[1]["text"], "Trade #2 EURUSD BUY 15/03 10:40 (best) — captura de entrada:");
    EXPECT_EQ(content[2]["source"]["data"], "cG5nLWJ5dGVz");
    const std::string text = content[0]["text"];
    EXPECT_NE(text.find(R"("revenge_trade_candidate_trade_numbers": [2])"), std::string::npos);
    EXPECT_NE(text.find(R"("note": "entré sin confirmación")"), std::string::npos);

    r = served.post("/api/ai/analyses/journal", ojson{{"session_id", "ffffffffffff"}});
    status = finished("/api/ai/analyses/" + ojson::parse(r.body)["analysis_id"].get<std::string>());
    EXPECT_EQ(status["error"], "sesión desconocida: ffffffffffff");

    r = served.post(std::string("/api/ai/reports/manual/") + kSessionId, ojson::object());
    EXPECT_EQ(ojson::parse(r.body)["report_id"], std::string("manual-") + kSessionId);
    status = finished(std::string("/api/ai/reports/manual-") + kSessionId);
    ASSERT_EQ(status["status"], "done") << status.dump();
    EXPECT_EQ(status["kind"], "manual");
    EXPECT_EQ(sessions->last_report.at(kSessionId), std::string("manual-") + kSessionId);
    const std::string md =
        corvane::common::read_file(dir.path() / "ai" / "reports" / (std::string("manual-") + kSessionId) / "report.md");
    EXPECT_TRUE(
        md.starts_with("# Informe de sesión manual — Práctica de marzo\n\n_EURUSD · 2024-03-15 00:00:00+00:00 "
                       "a 2024-03-16 00:00:00+00:00_"))
        << md;
    EXPECT_NE(md.find("- **Balance inicial**: 5000.0"), std::string::npos);
    // The session has no equity curve (a file saved before sessions sampled one): what only the
    // curve gives is unknown, never 0.
    EXPECT_NE(md.find("| CAGR | — |"), std::string::npos) << md;
    EXPECT_NE(md.find("| Max drawdown | —% (—) |"), std::string::npos) << md;
    EXPECT_NE(md.find("### Sesgos detectados\n\n- **Revancha** (#2 EURUSD BUY 15/03 10:40): dobla el lote"),
              std::string::npos);

    api.answer_with(200, ClaudeStandIn::text_message("Veo una revancha."));
    r = served.post("/api/ai/chat/messages",
                    ojson{{"context_id", std::string("manual:") + kSessionId}, {"text", "¿Qué hice mal?"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(ojson::parse(r.body)["context_label"], "Sesión manual EURUSD");
    EXPECT_TRUE(ojson::parse(r.body)["system_context"].get<std::string>().starts_with("Eres un coach de trading"));
}

}  // namespace

TEST_F(AiRoutes, ModelCallsThatHangHoldNoWorkerAndABusyChatIsAnsweredAtOnce) {
    store_key();
    api.answer_with(200, ClaudeStandIn::text_message("Respuesta"));
    std::vector<std::string> contexts;
    for (int i = 0; i < 9; ++i) {
        const std::string run_id = "00000000000" + std::to_string(i);
        save_run(run_id);
        contexts.push_back("backtest:" + run_id);
    }

    // Nine chats and a key test against a service that accepts and never answers: more calls
    // than the server has workers. Their clients wait until the service is released, so their
    // own time-out must outlast every wait of this test; a transport failure is recorded, never
    // thrown out of a client thread.
    api.stall();
    std::vector<HttpResult> answers(contexts.size() + 1);
    std::vector<std::thread> clients;
    auto post_waiting = [&](HttpResult& answer, const std::string& path, const ojson& body) {
        try {
            answer = corvane::testing::http_request("POST", served.base() + path, body.dump(),
                                                    {"Content-Type: application/json"}, 600);
        } catch (const std::exception& e) {
            answer.status = -1;
            answer.body = e.what();
        }
    };
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        clients.emplace_back([&, i] {
            post_waiting(answers[i], "/api/ai/chat/messages", ojson{{"context_id", contexts[i]}, {"text", "hola"}});
        });
    }
    clients.emplace_back([&] {
        post_waiting(answers.back(), "/api/ai/settings/api-key", ojson{{"api_key", "sk-ant-buena"}});
    });
    // Eight of them reach the service and wait there; the rest wait their turn.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (api.requests().size() < 1 + 8 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(api.requests().size(), 1u + 8u);
    // A chat whose turn is known to wait at the service.
    std::string waiting;
    for (const auto& seen : api.requests()) {
        for (const std::string& context : contexts) {
            if (seen.body.find(context.substr(9)) != std::string::npos) waiting = context;
        }
    }
    EXPECT_FALSE(waiting.empty());

    // Every other route answers meanwhile, those of the worker pool too.
    EXPECT_EQ(served.get("/api/health").status, 200);
    EXPECT_EQ(served.get("/api/ai/settings").status, 200);
    EXPECT_EQ(served.get("/api/journal/accounts").status, 200);
    EXPECT_EQ(served.get("/api/ai/chat?context_id=" + contexts[0]).body,
              R"({"context_id":"backtest:000000000000","messages":[]})");
    // A second turn of a chat whose turn still waits, or deleting it, is refused at once.
    const std::string busy =
        "Esta conversación todavía espera la respuesta anterior de la IA. Espera a que llegue e inténtalo de nuevo.";
    const HttpResult second = served.post("/api/ai/chat/messages", ojson{{"context_id", waiting}, {"text", "y?"}});
    EXPECT_EQ(second.status, 409);
    EXPECT_EQ(detail_of(second), busy);
    const HttpResult deleted = served.del("/api/ai/chat?context_id=" + waiting);
    EXPECT_EQ(deleted.status, 409);
    EXPECT_EQ(detail_of(deleted), busy);

    api.release();
    for (auto& client : clients) client.join();
    for (std::size_t i = 0; i < contexts.size(); ++i) {
        ASSERT_EQ(answers[i].status, 200) << answers[i].body;
        EXPECT_EQ(ojson::parse(answers[i].body)["messages"].back()["content"], "Respuesta");
    }
    EXPECT_EQ(answers.back().body, R"({"ok":true,"verified":true,"message":"Conexión verificada correctamente."})");
    // The chat is free once its answer has left: the next turn sent on receipt is taken.
    const HttpResult next =
        served.post("/api/ai/chat/messages", ojson{{"context_id", contexts[0]}, {"text", "¿y ahora?"}});
    ASSERT_EQ(next.status, 200) << next.body;
    EXPECT_EQ(ojson::parse(next.body)["messages"].size(), 4u);
}

TEST_F(AiRoutes, AServiceTextThatEchoesTheKeyIsStoredAndShownMasked) {
    store_key();
    api.answer_with(400, ClaudeStandIn::error_object("invalid_request_error", "key sk-ant-buena refused"));
    const ojson status = finished("/api/ai/analyses/" + launch_strategy(ojson::array({kRunId})));
    EXPECT_EQ(status["error"],
              "Error de la API de Anthropic: Error code: 400 - invalid_request_error: key [clave oculta] refused");
    const HttpResult tested = served.post("/api/ai/settings/api-key", ojson{{"api_key", "sk-ant-buena"}});
    EXPECT_EQ(ojson::parse(tested.body)["message"],
              "Error al probar la key: Error code: 400 - invalid_request_error: key [clave oculta] refused");
    EXPECT_EQ(tested.body.find("sk-ant-buena"), std::string::npos);
}
