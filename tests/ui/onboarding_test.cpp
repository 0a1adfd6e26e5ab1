// The first-run wizard's routes, served for real on loopback as the installed application with
// its user data under a temporary folder; the feed and the Claude API are loopback stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/ui/desktop/onboarding.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/market_data/data_manager.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "http_client.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::http_get;
using corvane::testing::http_request;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;

namespace {

constexpr const char* kBoundary = "corvaneWizardBoundary";

ojson parse(const std::string& text) { return ojson::parse(text); }

std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
        n += it->is_regular_file() ? 1 : 0;
    }
    return n;
}

struct FormPart {
    std::string name;
    std::string value;
    std::string filename;  // a file part when not empty
};

std::string multipart(const std::vector<FormPart>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: text/csv";
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

// An M1 export in the exporter's local time (UTC+2) with a two-hour hole on a Wednesday.
const char* kSqxCsv =
    "Date,Time,Open,High,Low,Close,Volume\n"
    "2024.01.03,10:00,1.10000,1.10020,1.09990,1.10010,10\n"
    "2024.01.03,10:01,1.10010,1.10030,1.10000,1.10020,11\n"
    "2024.01.03,10:02,1.10020,1.10050,1.10010,1.10040,12\n"
    "2024.01.03,12:30,1.10100,1.10120,1.10090,1.10110,13\n"
    "2024.01.03,12:31,1.10110,1.10130,1.10100,1.10105,14\n";

// An H1 export: every bar an hour after the one before.
const char* kSqxH1Csv =
    "Date,Time,Open,High,Low,Close,Volume\n"
    "2024.01.03,10:00,1.10000,1.10020,1.09990,1.10010,10\n"
    "2024.01.03,11:00,1.10010,1.10030,1.10000,1.10020,11\n"
    "2024.01.03,12:00,1.10020,1.10050,1.10010,1.10040,12\n"
    "2024.01.03,13:00,1.10100,1.10120,1.10090,1.10110,13\n";

class Wizard : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = dir_.path() / "home";
        local_ = home_ / "Año local";
        fs::create_directories(local_);
        fs::create_directories(dir_.path() / "tmp");
        env_.emplace_back(std::make_unique<ScopedEnv>("HOME", home_.string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("LOCALAPPDATA", local_.string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("TMPDIR", (dir_.path() / "tmp").string()));
        env_.emplace_back(std::make_unique<ScopedEnv>("CORVANE_DUKASCOPY_BASE_URL", feed_.base_url()));
        env_.emplace_back(std::make_unique<ScopedEnv>("CORVANE_CLAUDE_BASE_URL", claude_.base_url()));
        for (const char* var : {"CORVANE_DATA_ROOT", "CORVANE_SESSIONS_ROOT", "CORVANE_RESULTS_ROOT", "CORVANE_AI_ROOT",
                                "CORVANE_NEWS_ROOT", "CORVANE_JOURNAL_ROOT", "CORVANE_UPDATE_CACHE_ROOT",
                                "CORVANE_LEARNED_SYMBOLS_ROOT"}) {
            unsetenv(var);
        }
        corvane::paths::set_run_mode_for_tests(true, home_ / "exe");
        corvane::config::invalidate();
        app_ = corvane::ui::create_app();
        server_ = std::make_unique<corvane::http::Server>(app_->http(), "127.0.0.1", 0);
        server_->start_background("test-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    void TearDown() override {
        feed_.release();
        app_->state().data_manager()->wait_idle();
        server_->stop();
        corvane::paths::set_run_mode_for_tests(std::nullopt, std::nullopt);
        corvane::config::invalidate();
    }

    fs::path default_root() const { return local_ / "CorvaneBacktester"; }

    corvane::testing::HttpResult post_json(const std::string& path, const std::string& body) {
        return http_request("POST", base_ + path, body, {"Content-Type: application/json"});
    }
    corvane::testing::HttpResult post_form(const std::string& path, const std::vector<FormPart>& parts) {
        return http_request("POST", base_ + path, multipart(parts),
                            {std::string("Content-Type: multipart/form-data; boundary=") + kBoundary});
    }
    corvane::testing::HttpResult import_sqx(const std::string& csv, const std::string& symbol,
                                            const std::string& offset, const std::string& side,
                                            const std::string& filename = "export.csv") {
        std::vector<FormPart> parts = {{"symbol", symbol, ""}, {"tz_offset_hours", offset, ""}};
        if (!side.empty()) parts.push_back({"price_side", side, ""});
        parts.push_back({"file", csv, filename});
        return post_form("/api/onboarding/import-sqx", parts);
    }

    TempDir dir_;
    fs::path home_;
    fs::path local_;
    corvane::testing::FeedStandIn feed_;
    corvane::testing::ClaudeStandIn claude_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string base_;
};

TEST_F(Wizard, FinishingWritesTheMarkerWithEscapedTextAndTheStatusFollowsIt) {
    ojson status = parse(http_get(base_ + "/api/onboarding/status").body);
    EXPECT_EQ(status["needs_onboarding"], true);
    EXPECT_EQ(status["data_root"], default_root().string());
    EXPECT_TRUE(status["has_api_key"].is_boolean());
    EXPECT_FALSE(fs::exists(default_root())) << "asking the status creates nothing";

    auto r = post_json("/api/onboarding/complete", R"({"skipped":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    ojson marker = parse(r.body);
    EXPECT_EQ(marker["data_root"], (default_root() / "data").string());
    EXPECT_EQ(marker["skipped"], true);
    const std::string completed = marker["completed_at"];
    auto instant = corvane::common::parse_iso_instant(completed, corvane::common::OffsetRule::require);
    ASSERT_TRUE(instant.has_value()) << completed;
    EXPECT_EQ(completed, corvane::common::iso_utc(*instant));
    EXPECT_LT(std::llabs(*instant - corvane::common::now_utc()), 60 * corvane::common::kMicrosPerSecond);

    const std::string text = corvane::common::read_file(default_root() / "onboarding.json");
    const std::string root_text = (default_root() / "data").string();
    std::string escaped = root_text;
    escaped.replace(escaped.find("ñ"), std::string("ñ").size(), "\\u00f1");
    EXPECT_EQ(text, "{\n  \"completed_at\": \"" + completed + "\",\n  \"data_root\": \"" + escaped +
                        "\",\n  \"skipped\": true\n}");
    EXPECT_EQ(parse(http_get(base_ + "/api/onboarding/status").body)["needs_onboarding"], false);

    EXPECT_EQ(parse(post_json("/api/onboarding/complete", "{}").body)["skipped"], false);
    EXPECT_EQ(post_json("/api/onboarding/complete", R"({"skipped":"quizá"})").status, 422);
}

TEST_F(Wizard, AFolderThatCannotTakeFilesIsReportedAndChangesNothing) {
    std::ofstream(dir_.path() / "blocker") << "x";
    auto managers_before = app_->state().data_manager();
    ojson choice = parse(
        post_json("/api/onboarding/data-root", ojson({{"path", (dir_.path() / "blocker" / "datos").string()}}).dump())
            .body);
    EXPECT_EQ(choice["writable"], false);
    ASSERT_TRUE(choice["error"].is_string());
    EXPECT_NE(choice["error"].get<std::string>().find("Not a directory"), std::string::npos) << choice["error"];
    EXPECT_FALSE(corvane::paths::get_user_data_root_override().has_value());
    EXPECT_EQ(app_->state().data_manager(), managers_before) << "nothing may be rebuilt";
    EXPECT_EQ(parse(http_get(base_ + "/api/onboarding/status").body)["data_root"], default_root().string());

    for (const char* body : {R"({"path":""})", "{}", R"({"path":3})"}) {
        EXPECT_EQ(post_json("/api/onboarding/data-root", body).status, 422) << body;
    }
}

TEST_F(Wizard, APathThatNamesNoAbsoluteFolderIsRefusedBeforeAnythingIsCreated) {
    const fs::path cut = dir_.path() / "cortada";
    struct Case {
        std::string path;
        std::string msg;
    };
    const std::vector<Case> cases = {
        {cut.string() + std::string("\0", 1) + "resto", "Value error, la ruta no puede contener el carácter NUL"},
        {"   ", "Value error, la ruta no puede estar en blanco"},
        {"\t\n", "Value error, la ruta no puede estar en blanco"},
        {"datos-relativos", "Value error, la ruta debe ser absoluta (por ejemplo /home/usuario/datos)"},
        {"./datos", "Value error, la ruta debe ser absoluta (por ejemplo /home/usuario/datos)"},
    };
    const fs::path cwd = fs::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = post_json("/api/onboarding/data-root", ojson({{"path", c.path}}).dump());
        ASSERT_EQ(r.status, 422) << r.body;
        const ojson detail = parse(r.body)["detail"];
        ASSERT_EQ(detail.size(), 1U) << r.body;
        EXPECT_EQ(detail[0]["loc"], ojson::parse(R"(["body","path"])"));
        EXPECT_EQ(detail[0]["msg"], c.msg);
        EXPECT_EQ(detail[0]["input"], c.path);
    }
    EXPECT_FALSE(fs::exists(cut));
    EXPECT_FALSE(fs::exists(cwd / "   "));
    EXPECT_FALSE(fs::exists(cwd / "datos-relativos"));
    EXPECT_FALSE(fs::exists(cwd / "datos"));
    EXPECT_FALSE(corvane::paths::get_user_data_root_override().has_value());
}

TEST_F(Wizard, AWritableFolderRebuildsTheManagersSoTheNextStepsWriteThere) {
    // A download started before the change belongs to the set that the rebuild drops.
    feed_.hold();
    auto started = post_json("/api/data/downloads", R"({"symbol":"EURUSD","start":"2024-01-02","end":"2024-01-02"})");
    ASSERT_EQ(started.status, 200);
    const std::string old_id = parse(started.body)["download_id"];
    auto old_manager = app_->state().data_manager();
    auto update_manager = app_->state().update_manager;

    const fs::path chosen = dir_.path() / "Mis datos";
    auto r = post_json("/api/onboarding/data-root", ojson({{"path", chosen.string()}}).dump());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, ojson({{"path", chosen.string()}, {"writable", true}, {"error", nullptr}}).dump());
    EXPECT_FALSE(fs::exists(chosen / ".corvane_write_test"));
    EXPECT_EQ(corvane::paths::get_user_data_root_override(), chosen);
    EXPECT_EQ(parse(http_get(base_ + "/api/onboarding/status").body)["data_root"], chosen.string());
    EXPECT_EQ(app_->state().data_root(), chosen / "data");
    EXPECT_NE(app_->state().data_manager(), old_manager);
    EXPECT_EQ(app_->state().update_manager, update_manager);
    EXPECT_EQ(http_get(base_ + "/api/data/downloads/" + old_id).status, 404);
    feed_.release();
    old_manager->wait_idle();

    auto imported = import_sqx(kSqxCsv, "EURUSD", "2", "bid");
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_TRUE(fs::exists(chosen / "data" / "EURUSD" / "m1" / "2024.parquet"));
    EXPECT_EQ(parse(http_get(base_ + "/api/symbols").body).size(), 1u);
    EXPECT_TRUE(app_->state().has_market_data());

    ojson marker = parse(post_json("/api/onboarding/complete", "{}").body);
    EXPECT_EQ(marker["data_root"], (chosen / "data").string());
    EXPECT_TRUE(fs::exists(chosen / "onboarding.json"));
    EXPECT_FALSE(fs::exists(default_root() / "onboarding.json"));
}

TEST_F(Wizard, TheKeyTestMakesOneMinimalMessagesCallAndStoresNothing) {
    claude_.accept_only("sk-ant-buena");
    const bool had_key = parse(http_get(base_ + "/api/onboarding/status").body)["has_api_key"];

    auto ok = post_json("/api/onboarding/api-key/test", R"({"api_key":"sk-ant-buena"})");
    ASSERT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, R"({"ok":true,"message":"Conexión verificada correctamente."})");
    auto refused = post_json("/api/onboarding/api-key/test", R"({"api_key":"sk-ant-mala"})");
    EXPECT_EQ(refused.body, R"({"ok":false,"message":"La API key no es válida o fue revocada."})");

    const auto requests = claude_.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].api_key, "sk-ant-buena");
    EXPECT_EQ(requests[0].anthropic_version, "2023-06-01");
    EXPECT_EQ(requests[0].content_type, "application/json");
    ojson sent = parse(requests[0].body);
    EXPECT_EQ(sent["model"], "claude-haiku-4-5");
    EXPECT_EQ(sent["max_tokens"], 8);
    EXPECT_EQ(sent["messages"], ojson::parse(R"([{"role":"user","content":"Responde solo con: ok"}])"));

    EXPECT_EQ(parse(http_get(base_ + "/api/onboarding/status").body)["has_api_key"], had_key);
    EXPECT_EQ(count_files(home_), 0u) << "the key test writes no file";
    EXPECT_EQ(post_json("/api/onboarding/api-key/test", R"({"api_key":""})").status, 422);
    EXPECT_EQ(post_json("/api/onboarding/api-key/test", "{}").status, 422);
}

TEST_F(Wizard, ATraderImportsAnSqxExportAndReadsItInEveryTimeframe) {
    auto r = import_sqx(kSqxCsv, "EURUSD", "2", "mid", "../../fuera/evil.csv");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(
        r.body,
        R"({"symbol":"EURUSD","granularity":"m1","rows_read":5,"rows_written":5,)"
        R"("min_timestamp":"2024-01-03T08:00:00+00:00","max_timestamp":"2024-01-03T10:31:00+00:00",)"
        R"("unexpected_gaps":1,"warnings":["price_side='mid': se replicó la serie en bid y ask (spread sintético cero)."]})");
    EXPECT_EQ(count_files(app_->http().spool_dir()), 0u) << "the uploaded copy is removed";
    EXPECT_EQ(count_files(dir_.path() / "tmp"), 1u) << "nothing but the spool's owner lock";
    EXPECT_FALSE(fs::exists(dir_.path() / "fuera"));

    ojson symbols = parse(http_get(base_ + "/api/symbols").body);
    ASSERT_EQ(symbols.size(), 1u);
    EXPECT_EQ(symbols[0]["symbol"], "EURUSD");
    EXPECT_EQ(symbols[0]["granularities"], ojson::parse(R"(["m1"])"));
    ojson inventory = parse(http_get(base_ + "/api/data/inventory").body);
    ASSERT_EQ(inventory.size(), 1u);
    EXPECT_EQ(inventory[0]["total_rows"], 5);

    const std::string range = "&start=2024-01-03T00:00:00Z&end=2024-01-03T23:59:00Z";
    ojson m1 = parse(http_get(base_ + "/api/candles?symbol=EURUSD&timeframe=M1" + range).body);
    ASSERT_EQ(m1.size(), 5u);
    EXPECT_EQ(m1[3]["timestamp_utc"], "2024-01-03T10:30:00+00:00");
    ojson h1 = parse(http_get(base_ + "/api/candles?symbol=EURUSD&timeframe=H1" + range).body);
    ASSERT_EQ(h1.size(), 2u);
    EXPECT_EQ(h1[0], ojson::parse(R"({"timestamp_utc":"2024-01-03T08:00:00+00:00","open":1.1,"high":1.1005,)"
                                  R"("low":1.0999,"close":1.1004,"volume":33.0})"));
    ojson d1 = parse(http_get(base_ + "/api/candles?symbol=EURUSD&timeframe=D1" + range).body);
    ASSERT_EQ(d1.size(), 1u);
    EXPECT_EQ(d1[0]["high"], 1.1013);
    EXPECT_EQ(d1[0]["close"], 1.10105);
    EXPECT_EQ(d1[0]["volume"], 60.0);
}

TEST_F(Wizard, AnImportThatCannotBeDoneIsRefusedAndLeavesNothingBehind) {
    struct Case {
        std::vector<FormPart> parts;
        long status;
        std::string needle;
    };
    const Case cases[] = {
        {{{"symbol", "EURUSD", ""}, {"tz_offset_hours", "0", ""}, {"file", "sin,columnas\n1,2\n", "x.csv"}},
         400,
         "No se reconoce el formato de columnas"},
        {{{"symbol", "EURUSD", ""}, {"tz_offset_hours", "0", ""}, {"file", kSqxCsv, "x.csv"}}, 400, "price_side"},
        {{{"symbol", "NOPE", ""}, {"tz_offset_hours", "0", ""}, {"price_side", "bid", ""}, {"file", kSqxCsv, "x.csv"}},
         400,
         "NOPE"},
        {{{"symbol", "..", ""}, {"tz_offset_hours", "0", ""}, {"price_side", "bid", ""}, {"file", kSqxCsv, "x.csv"}},
         400,
         "Símbolo no válido"},
        {{{"symbol", "EURUSD", ""},
          {"tz_offset_hours", "0", ""},
          {"price_side", "bid", ""},
          {"file", kSqxH1Csv, "h1.csv"}},
         400,
         "el archivo tiene barras de 60 minutos; solo se importan ticks o barras M1"},
        {{{"symbol", "EURUSD", ""}, {"file", kSqxCsv, "x.csv"}}, 422, "tz_offset_hours"},
        {{{"symbol", "EURUSD", ""}, {"tz_offset_hours", "dos", ""}, {"file", kSqxCsv, "x.csv"}}, 422, "float_parsing"},
        {{{"symbol", "EURUSD", ""}, {"tz_offset_hours", "0", ""}}, 422, "file"},
        {{{"tz_offset_hours", "0", ""}, {"file", kSqxCsv, "x.csv"}}, 422, "symbol"},
    };
    for (const auto& c : cases) {
        auto r = post_form("/api/onboarding/import-sqx", c.parts);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(c.needle), std::string::npos) << r.body;
    }
    EXPECT_EQ(count_files(app_->http().spool_dir()), 0u);
    EXPECT_EQ(count_files(dir_.path() / "tmp"), 1u) << "nothing but the spool's owner lock";
    EXPECT_EQ(http_get(base_ + "/api/symbols").body, "[]");
}

// One bar row of an export, stamped with its milliseconds when `with_ms`.
std::string sqx_row(corvane::common::UtcMicros t, bool with_ms = false) {
    const auto c = corvane::common::to_civil(t);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04d.%02d.%02d,%02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
    std::string row = buf;
    if (with_ms) {
        std::snprintf(buf, sizeof buf, ":%02d.%03d", c.second,
                      static_cast<int>(corvane::common::floor_mod(t, 1'000'000) / 1000));
        row += buf;
    }
    return row + ",1.1,1.1002,1.0999,1.1001,1\n";
}

// count rows from `from`, step_ms apart.
std::string sqx_rows(const std::string& from, int count, std::int64_t step_ms, bool with_ms = false) {
    const auto t0 = corvane::common::parse_iso_instant(from, corvane::common::OffsetRule::assume_utc).value();
    std::string out;
    for (int i = 0; i < count; ++i) out += sqx_row(t0 + i * step_ms * 1000, with_ms);
    return out;
}

TEST_F(Wizard, BarFilesThatAreNotOneMinuteBarsAreRefusedAndRealOneMinuteFilesStillImport) {
    const std::string header = "Date,Time,Open,High,Low,Close,Volume\n";
    std::string hourly_pairs = header;
    for (int h = 0; h < 24; ++h) {
        hourly_pairs += sqx_rows("2024-01-03T" + std::string(h < 10 ? "0" : "") + std::to_string(h) + ":00", 2, 60'000);
    }
    struct Case {
        const char* name;
        std::string csv;
        std::string message;
    };
    const Case refused[] = {
        {"ticks as bars", header + sqx_rows("2024-01-03T19:57:42.146", 135, 1021, true),
         "No se importó nada: el archivo tiene marcas de tiempo con segundos (135 de 135 filas; la primera, "
         "2024-01-03 19:57:42.146000+00:00): parecen ticks escritos como barras; solo se importan ticks (con "
         "columnas Bid y Ask) o barras M1."},
        {"M1, then M5",
         header + sqx_rows("2024-01-03T00:00", 2 * 1440, 60'000) + sqx_rows("2024-01-05T00:00", 288, 300'000) +
             sqx_rows("2024-01-08T00:00", 288, 300'000),
         "No se importó nada: el archivo tiene barras de 5 minutos en 2 de 4 días (el primero, 2024-01-05); solo se "
         "importan ticks o barras M1."},
        {"H1 with a bar a minute after each", hourly_pairs,
         "No se importó nada: el archivo tiene barras de 60 minutos; solo se importan ticks o barras M1."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        auto r = import_sqx(c.csv, "EURUSD", "0", "bid");
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(parse(r.body)["detail"], c.message) << r.body;
    }
    EXPECT_EQ(http_get(base_ + "/api/symbols").body, "[]");
    EXPECT_EQ(count_files(app_->http().spool_dir()), 0u);

    // Friday's close, a Sunday evening of seldom trades (holes of 3 to 10 minutes), Monday.
    std::string m1 = header + sqx_rows("2024-01-05T20:00", 120, 60'000);
    const auto sunday = corvane::common::parse_iso_instant("2024-01-07T22:00", corvane::common::OffsetRule::assume_utc);
    int sunday_rows = 0;
    for (int k = 0, minute = 0; minute < 120; ++k, ++sunday_rows, minute += 3 + (k * 5) % 8) {
        m1 += sqx_row(*sunday + minute * 60'000'000LL);
    }
    m1 += sqx_rows("2024-01-08T00:00", 180, 60'000);
    auto r = import_sqx(m1, "EURUSD", "0", "bid");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r.body)["rows_written"], 120 + sunday_rows + 180) << r.body;
}

TEST_F(Wizard, TheFirstDownloadUsesTheFeedNameStoresTicksAndAnswersItsSummary) {
    auto reversed = post_json("/api/onboarding/download-dukascopy",
                              R"({"symbol":"US500","start":"2024-01-03","end":"2024-01-02"})");
    EXPECT_EQ(reversed.status, 422);
    EXPECT_NE(reversed.body.find("end debe ser posterior o igual a start"), std::string::npos) << reversed.body;
    EXPECT_TRUE(feed_.requests().empty());

    auto r = post_json("/api/onboarding/download-dukascopy",
                       R"({"symbol":"US500","start":"2024-01-02","end":"2024-01-02"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"symbol":"US500","hours_total":24,"hours_ok":24,"hours_empty":0,"hours_not_found":0,)"
                      R"("hours_error":0,"ticks_downloaded":72,"rows_written":72})");
    for (const auto& request : feed_.requests()) EXPECT_EQ(request.feed_symbol, "USA500IDXUSD");
    const fs::path data = default_root() / "data";
    EXPECT_TRUE(fs::exists(data / "US500" / "tick" / "2024.parquet"));
    EXPECT_FALSE(fs::exists(data / "US500" / "m1"));
    ojson h1 = parse(
        http_get(base_ + "/api/candles?symbol=US500&timeframe=H1&start=2024-01-02T00:00:00Z&end=2024-01-02T23:59:59Z")
            .body);
    ASSERT_EQ(h1.size(), 24u);
    EXPECT_EQ(h1[1]["open"], 110.01);

    // Hours that fail are counted in the summary.
    feed_.set_answer([](const corvane::testing::FeedRequest& q) {
        return q.hour < 12 ? corvane::http::Response::text("no publicado", "text/plain", 404)
                           : corvane::http::Response::text("roto", "application/octet-stream");
    });
    ojson failed = parse(post_json("/api/onboarding/download-dukascopy",
                                   R"({"symbol":"EURUSD","start":"2024-01-04","end":"2024-01-04"})")
                             .body);
    EXPECT_EQ(failed["hours_not_found"], 12);
    EXPECT_EQ(failed["hours_error"], 12);
    EXPECT_EQ(failed["rows_written"], 0);

    auto unknown =
        post_json("/api/onboarding/download-dukascopy", R"({"symbol":"FOO","start":"2024-01-02","end":"2024-01-02"})");
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.body, R"({"detail":"Símbolo desconocido en config/symbols.json: FOO"})");
}

}  // namespace
