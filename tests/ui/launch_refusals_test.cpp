// Every launch that builds a run refuses, by the request itself, the settings its run would
// refuse once started, with the run's own words, and leaves no run, optimisation or record
// behind; the same launches with sound settings still run. Served for real on loopback over a
// real market-data store (M1 bars, and ticks on one day only), a user strategy listed by its
// confined worker, a stored visual strategy and the journal's hypotheses; and the replay session
// on an account it could not convert into.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/backtests/optimizer_manager.hpp"
#include "process.hpp"
#include "served_app.hpp"

// Named apart from the other files of its test program, which is built as one unit.
namespace launch_refusals {

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::detail_of;
using corvane::testing::HttpResult;
using corvane::testing::TempDir;

// Bars from 2024-01-08 to 2024-01-10; ticks on 2024-01-10 only.
constexpr const char* kStart = "2024-01-08T00:00:00+00:00";
constexpr const char* kEnd = "2024-01-09T23:59:00+00:00";
constexpr const char* kTickStart = "2024-01-10T00:00:00+00:00";
constexpr const char* kTickEnd = "2024-01-10T05:59:00+00:00";

ojson parse(const std::string& text) { return ojson::parse(text); }

constexpr const char* kUserStrategy = R"PY(from corvane_backtester.engine.strategy import Param, Strategy


class Cruce(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"
    rapida = Param(5, min=5, max=6, step=1)

    def on_bar(self, bar):
        if self.position is None:
            self.buy(lots=0.1, sl_pips=20, tp_pips=20)
)PY";

ojson literal(int v, const char* type) { return ojson{{"type", "literal"}, {"value_type", type}, {"value", v}}; }

// An EMA cross on M15: flat -> buy on a cross above, SL 30 / TP 60 pips, 1 % risk; the fast
// period is its one parameter.
ojson visual_spec() {
    const char* fast = "aaaaaaaa-0000-4000-8000-00000000000f";
    const char* slow = "aaaaaaaa-0000-4000-8000-00000000000a";
    const char* fast_param = "bbbbbbbb-0000-4000-8000-00000000000f";
    const ojson close{{"type", "ohlc"}, {"field", "close"}};
    return ojson{
        {"schema_version", 2},
        {"metadata", {{"name", "Cruce EMA visual"}}},
        {"symbol", "EURUSD"},
        {"timeframe", {{"unit", "M"}, {"multiple", 15}}},
        {"parameters", ojson::array({{{"id", fast_param},
                                      {"name", "fast"},
                                      {"value_type", "bars"},
                                      {"default", 4},
                                      {"minimum", 2},
                                      {"maximum", 8},
                                      {"step", 2}}})},
        {"indicators", ojson::array({{{"id", fast},
                                      {"type", "moving_average"},
                                      {"method", "EMA"},
                                      {"source", close},
                                      {"period", {{"type", "parameter_ref"}, {"parameter_id", fast_param}}}},
                                     {{"id", slow},
                                      {"type", "moving_average"},
                                      {"method", "EMA"},
                                      {"source", close},
                                      {"period", literal(12, "bars")}}})},
        {"rules",
         ojson::array(
             {{{"name", "Entrada"},
               {"kind", "entry"},
               {"when",
                {{"type", "logic"},
                 {"operator", "and"},
                 {"inputs", ojson::array({{{"type", "position_state"}, {"state", "flat"}},
                                          {{"type", "cross"},
                                           {"operator", "crosses_above"},
                                           {"left", {{"type", "indicator_ref"}, {"indicator_id", fast}}},
                                           {"right", {{"type", "indicator_ref"}, {"indicator_id", slow}}}}})}}},
               {"then", ojson::array({{{"action", "buy"},
                                       {"risk", {{"value", literal(1, "percent")}}},
                                       {"stop_loss", {{"mode", "pips"}, {"value", literal(30, "pips")}}},
                                       {"take_profit", {{"mode", "pips"}, {"value", literal(60, "pips")}}}}})}}})}};
}

// "2024-01-08T00:00:00+00:00" as the run's messages write an instant.
std::string message_time(std::string iso) {
    iso[10] = ' ';
    return iso;
}

class LaunchRefusals : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path data = dir_.path() / "data";
        corvane::testing::seed_eurusd_wave(data, 3);
        corvane::testing::seed_wave(data, "GER40", corvane::common::from_civil({2024, 1, 8, 0, 0, 0, 0}), 3, 15000.0);
        seed_ticks(data);
        fs::create_directories(dir_.path() / "strategies_user");
        std::ofstream(dir_.path() / "strategies_user" / "cruce.py") << kUserStrategy;
        served_.start(corvane::testing::roots_under(dir_.path()));
    }
    void TearDown() override {
        served_.app().state().backtest_manager()->wait_idle();
        served_.app().state().optimizer_manager()->wait_idle();
        served_.stop();
    }

    // Six hours of EURUSD ticks, one every ten seconds, on the bars' wave.
    static void seed_ticks(const fs::path& data) {
        corvane::data::TickColumns ticks;
        const auto first = corvane::common::from_civil({2024, 1, 10, 0, 0, 0, 0});
        for (int i = 0; i < 6 * 360; ++i) {
            const double bid = 1.10 + 0.0040 * std::sin(2.0 * M_PI * i / 1440.0);
            ticks.push_back(first + i * 10 * corvane::common::kMicrosPerSecond, bid, bid + 0.00002, 1.0, 1.0);
        }
        corvane::data::MarketDataStore(data).write_partition("EURUSD", ticks);
    }

    HttpResult get(const std::string& path) { return served_.get(path); }
    HttpResult post(const std::string& path, const ojson& body) { return served_.post(path, body); }

    ojson wait(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            const HttpResult r = get(path);
            EXPECT_EQ(r.status, 200) << r.body;
            ojson status = parse(r.body);
            if (status["status"] != "running") return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "still running: " << path;
        return {};
    }

    // Folders of the results root other than the optimisations', and the optimisations' own.
    std::vector<std::string> stored_results() const {
        std::vector<std::string> out;
        const fs::path results = dir_.path() / "results";
        if (!fs::exists(results)) return out;
        for (const auto& entry : fs::recursive_directory_iterator(results)) {
            if (entry.is_directory() && entry.path().filename() == "optimizations") continue;
            out.push_back(fs::relative(entry.path(), results).string());
        }
        return out;
    }

    TempDir dir_;
    corvane::testing::ServedApp served_;
};

// One launch kind: where it posts, its body with sound settings over [start, end], how it names a
// parameter its strategy does not declare, and whether its body carries lot limits.
struct LaunchKind {
    std::string what;
    std::string path;
    std::function<ojson(const char* start, const char* end)> body;
    ojson unknown_parameter;
    std::string strategy_class;
    std::string declared;
    bool takes_lots = false;
    // Where its job answers its status; empty for one that answers a run of the backtester.
    std::string job_path;
    std::string id_key = "run_id";
};

TEST_F(LaunchRefusals, ALaunchThatItsRunWouldRefuseIsRefusedAtLaunchAndLeavesNothing) {
    const HttpResult stored = post("/api/strategy-tavine/strategies", ojson{{"strategy_spec_json", visual_spec()}});
    ASSERT_EQ(stored.status, 201) << stored.body;
    const std::string visual_id = parse(stored.body)["strategy_spec_json"]["id"];
    std::string visual_hex;
    for (const char c : visual_id) {
        if (c != '-' && visual_hex.size() < 8) visual_hex += c;
    }
    const HttpResult created = post("/api/journal/hypotheses", ojson{{"description", "Cruces en H1"}});
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string hypothesis = "/api/journal/hypotheses/" + parse(created.body)["id"].get<std::string>();

    const auto run_body = [](const std::string& strategy) {
        return [strategy](const char* start, const char* end) {
            return ojson{{"strategy_name", strategy}, {"start", start}, {"end", end}};
        };
    };
    const auto sweep_body = [](bool walk_forward) {
        return [walk_forward](const char* start, const char* end) {
            return ojson{{"strategy_name", "Cruce"},
                         {"start", start},
                         {"end", end},
                         {"n_windows", 2},
                         {"do_walk_forward", walk_forward}};
        };
    };
    const ojson grid_name = {{"param_overrides", {{"periodo", {{"min", 1}, {"max", 2}}}}}};
    const ojson run_param = {{"params", {{"periodo", 3}}}};
    const std::vector<LaunchKind> kinds = {
        {"a coded backtest", "/api/backtests", run_body("Cruce"), run_param, "Cruce", "['rapida']", true},
        {"an optimisation", "/api/optimizations", sweep_body(false), grid_name, "Cruce", "['rapida']", false,
         "/api/optimizations/", "opt_id"},
        {"a walk-forward", "/api/optimizations", sweep_body(true), grid_name, "Cruce", "['rapida']", false,
         "/api/optimizations/", "opt_id"},
        {"a visual backtest", "/api/backtests", run_body("visual:" + visual_id), run_param,
         "Visual_Cruce_EMA_visual_" + visual_hex, "['fast']", true},
        {"a hypothesis backtest", hypothesis + "/investigate",
         [](const char* start, const char* end) {
             return ojson{{"strategy_name", "Cruce"},
                          {"symbol", "EURUSD"},
                          {"timeframe", "H1"},
                          {"date_from", start},
                          {"date_to", end}};
         },
         run_param, "Cruce", "['rapida']"},
    };

    struct Refusal {
        std::string what;
        ojson change;  // null: the kind's undeclared parameter
        std::string detail;
        bool about_lots = false;
    };
    const std::string positive = "min_lot, max_lot y lot_step deben ser positivos";
    const std::vector<Refusal> refusals = {
        {"a timeframe that is not one",
         {{"timeframe", "X5"}},
         "Timeframe inválido: 'X5'. Formato esperado: <MN|M|H|D|W><entero positivo>, p. ej. 'M7' o 'MN1'."},
        {"a timeframe of multiple 0",
         {{"timeframe", "M0"}},
         "Timeframe inválido: 'M0'. El múltiplo debe ser positivo."},
        {"a minimum lot of 0", {{"risk_min_lot", 0}}, positive, true},
        {"a negative lot step", {{"risk_lot_step", -0.01}}, positive, true},
        {"a maximum lot of 0", {{"risk_max_lot", 0.0}}, positive, true},
        {"a minimum above the maximum",
         {{"risk_min_lot", 5}, {"risk_max_lot", 1}},
         "min_lot no puede ser mayor que max_lot",
         true},
        {"a parameter the class does not declare", nullptr, ""},
        {"a tick run over bars only",
         {{"mode", "tick"}},
         "No hay ticks almacenados para 'EURUSD' entre " + message_time(kStart) + " y " + message_time(kEnd) +
             ", y un backtest en modo tick necesita ticks en su periodo: importa ticks de ese periodo o elige el "
             "modo m1, que recorre sus barras M1."},
    };

    for (const LaunchKind& kind : kinds) {
        for (const Refusal& refusal : refusals) {
            if (refusal.about_lots && !kind.takes_lots) continue;
            SCOPED_TRACE(kind.what + ": " + refusal.what);
            ojson body = kind.body(kStart, kEnd);
            const bool undeclared = refusal.change.is_null();
            body.update(undeclared ? kind.unknown_parameter : refusal.change);
            const HttpResult r = post(kind.path, body);
            EXPECT_EQ(r.status, 422) << r.body;
            const std::string detail =
                undeclared
                    ? kind.strategy_class + ": parámetros desconocidos ['periodo'] (declarados: " + kind.declared + ")"
                    : refusal.detail;
            EXPECT_EQ(detail_of(r), detail);
        }
    }
    EXPECT_EQ(parse(get("/api/backtests").body), ojson::array()) << "a refused launch stores no run";
    EXPECT_EQ(parse(get("/api/optimizations").body), ojson::array()) << "nor an optimisation";
    EXPECT_EQ(stored_results(), std::vector<std::string>{});
    const ojson untouched = parse(get(hypothesis).body);
    EXPECT_EQ(untouched["status"], "pending");
    EXPECT_TRUE(untouched["backtest_run_id"].is_null());

    // The same launches with sound settings run: over bars in m1 mode, and over the day of ticks
    // in tick mode.
    std::size_t runs = 0;
    std::size_t optimisations = 0;
    for (const LaunchKind& kind : kinds) {
        for (const bool tick : {false, true}) {
            SCOPED_TRACE(kind.what + (tick ? " in tick mode" : " in m1 mode"));
            ojson body = tick ? kind.body(kTickStart, kTickEnd) : kind.body(kStart, kEnd);
            if (tick) body["mode"] = "tick";
            const HttpResult r = post(kind.path, body);
            ASSERT_EQ(r.status, 200) << r.body;
            const std::string id = parse(r.body)[kind.id_key];
            const std::string status_path = (kind.job_path.empty() ? "/api/backtests/" : kind.job_path) + id;
            const ojson status = wait(status_path);
            EXPECT_EQ(status["status"], "done") << status.dump();
            ++(kind.job_path.empty() ? runs : optimisations);
        }
    }
    EXPECT_EQ(parse(get("/api/backtests").body).size(), runs);
    EXPECT_EQ(parse(get("/api/optimizations").body).size(), optimisations);
    EXPECT_EQ(parse(get(hypothesis).body)["status"], "testing");
}

// A tick walk-forward over a period with ticks at its end only launches; each window part before
// the ticks runs nothing and its window names the missing ticks, as a part without bars names the
// missing bars.
TEST_F(LaunchRefusals, ATickWalkForwardWindowWithoutTicksRunsNothingAndSaysSo) {
    const HttpResult r = post("/api/optimizations", ojson{{"strategy_name", "Cruce"},
                                                          {"mode", "tick"},
                                                          {"start", "2024-01-09T00:00:00+00:00"},
                                                          {"end", kTickEnd},
                                                          {"n_windows", 3},
                                                          {"oos_fraction", 0.25}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string opt_id = parse(r.body)["opt_id"];
    ASSERT_EQ(wait("/api/optimizations/" + opt_id)["status"], "done");
    const ojson windows = parse(get("/api/optimizations/" + opt_id + "/results").body)["walk_forward"];
    ASSERT_EQ(windows.size(), 3u) << windows.dump();
    const auto without_ticks = [](const ojson& from, const ojson& to) {
        return "No hay ticks almacenados para 'EURUSD' entre " + message_time(from) + " y " + message_time(to) +
               ", y un backtest en modo tick necesita ticks en su periodo: importa ticks de ese periodo o elige el "
               "modo m1, que recorre sus barras M1.";
    };
    // The ticks begin at kTickStart: a part that ends before it has none.
    const auto ticked = [](const ojson& end) { return end.get<std::string>() >= std::string(kTickStart); };
    std::size_t unticked_windows = 0;
    for (const ojson& w : windows) {
        SCOPED_TRACE(w.dump());
        const bool is_ticks = ticked(w["is_end"]);
        const bool oos_ticks = ticked(w["oos_end"]);
        if (!is_ticks && !oos_ticks) {
            ++unticked_windows;
            EXPECT_EQ(w.value("missing_data", ""), without_ticks(w["is_start"], w["oos_end"]));
        } else if (!is_ticks) {
            EXPECT_EQ(w.value("missing_data", ""), without_ticks(w["is_start"], w["is_end"]));
        } else {
            EXPECT_FALSE(w.contains("missing_data"));
        }
        for (const ojson& oos : w["oos_results"]) {
            EXPECT_EQ(oos["ok"], oos_ticks);
            if (!oos_ticks) {
                EXPECT_EQ(oos["error"], without_ticks(w["oos_start"], w["oos_end"]));
            }
        }
    }
    EXPECT_GE(unticked_windows, 1u) << "the fixture must hold a window wholly before the ticks";
}

// A replay session knows the prices of its own symbol only: an account currency it could not
// convert them into is refused at creation, as a backtest's launch is, and nothing is saved.
TEST_F(LaunchRefusals, AReplaySessionOnAnAccountThatCannotConvertIsRefusedAtCreation) {
    struct Case {
        const char* symbol;
        const char* account;
        std::string detail;  // empty: the session is created
    };
    const std::string only = ": la sesión solo conoce los precios de ";
    const std::vector<Case> cases = {
        {"GER40", "USD",
         "GER40 cotiza en EUR" + only +
             "GER40, así que no puede convertir EUR a la moneda de la cuenta (USD), que necesitaría EURUSD o USDEUR. "
             "Elige una cuenta en EUR."},
        {"EURUSD", "GBP",
         "EURUSD cotiza en USD" + only +
             "EURUSD, así que no puede convertir USD a la moneda de la cuenta (GBP), que necesitaría USDGBP o GBPUSD. "
             "Elige una cuenta en USD."},
        {"GER40", "EUR", ""},
        {"EURUSD", "EUR", ""},
    };
    std::vector<std::string> created;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + " with an account in " + c.account);
        ojson body = corvane::testing::session_body();
        body["symbol"] = c.symbol;
        body["account_currency"] = c.account;
        const HttpResult r = post("/api/sessions", body);
        if (!c.detail.empty()) {
            EXPECT_EQ(r.status, 422) << r.body;
            EXPECT_EQ(detail_of(r), c.detail);
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        created.push_back(parse(r.body)["session_id"]);
    }
    std::vector<std::string> listed;
    for (const ojson& row : parse(get("/api/sessions").body)) listed.push_back(row["session_id"]);
    std::sort(listed.begin(), listed.end());
    std::sort(created.begin(), created.end());
    EXPECT_EQ(listed, created) << "a refused session is not saved";
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "sessions")) files += entry.is_regular_file();
    EXPECT_EQ(files, created.size());
}

}  // namespace launch_refusals
