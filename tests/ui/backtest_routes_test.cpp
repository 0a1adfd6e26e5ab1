// The strategy catalogue, backtest jobs, stored runs and Monte Carlo, served for real on loopback
// over a real market-data store, a real results folder and real strategy source files (the
// built-in ones and a user strategies folder written by the test).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "confinement_probe.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/strategies/host/user_code_confinement.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "corvane_backtester/workers/lab_sandbox.hpp"
#include "http_client.hpp"
#include "learned_root.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::detail_of;
using corvane::testing::http_get;
using corvane::testing::http_request;
using corvane::testing::HttpResult;
using corvane::testing::TempDir;

namespace {

// Each test starts the real application on its own temporary folder, drives it over HTTP, and
// checks both the JSON answers and the files left on disk. The usual path is to seed bars, launch
// a run, poll it until it leaves "running", and then read its results or delete it. Strategies are
// Python source written into the user folder, and a gate file lets a test hold one mid-run and
// release it. Stopping the application opens that gate first and waits for the jobs, so a held run
// cannot block a test's end.
constexpr const char* kStart = "2024-01-08T00:00:00+00:00";
// Together with kStart this covers exactly the three days that seed_eurusd stores: 3 x 1440 = 4320
// M1 bars, the last at 23:59, or 864 bars of M5. The halfway test relies on that 864, so changing
// the period shifts its expected progress.
constexpr const char* kEnd = "2024-01-10T23:59:00+00:00";

ojson parse(const std::string& text) { return ojson::parse(text); }

// A user strategies folder: classes whose names differ only in case or accents (the catalogue's
// order), one that never trades, one that fails on its third bar and one that holds its first
// bar until the test opens a gate file.
std::string user_strategies_source(const fs::path& gate) {
    // GATE is assigned at the bottom, after the classes that use it, which works because Python
    // looks a global up when on_bar runs and not when the class is defined. Espera's wait has a
    // deadline, so a gate that stays closed slows the run instead of hanging its worker for good.
    return R"PY(import os
import time

from corvane_backtester.engine.strategy import Param, Strategy, StrategyError


class beta(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def on_bar(self, bar):
        pass


class Beta(Strategy):
    """
    Segunda beta, con blancos alrededor.   
    """

    symbol = "EURUSD"
    timeframe = "H1"
    umbral = Param(2.5, min=0.5, max=5.0, step=0.5)
    ventana = Param(40, min=10, max=100, step=5, label="Ventana")

    def on_bar(self, bar):
        pass


class Ésta(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def on_bar(self, bar):
        pass


class éclair(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def on_bar(self, bar):
        pass


class Quieta(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        pass


class Rompe(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        if len(self.data) >= 3:
            raise StrategyError("la estrategia se rompe a propósito")


class Espera(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        deadline = time.monotonic() + 120
        while not os.path.exists(GATE) and time.monotonic() < deadline:
            time.sleep(0.01)


GATE = )PY" +
           ojson(gate.string()).dump() + "\n";
}

// googletest builds a new fixture object per test, so folders, server and stored runs are not
// shared between tests. A test that seeds nothing has a store without bars, and some tests below
// depend on that.
class BacktestRoutes : public ::testing::Test {
protected:
    // The strategies file is written before the server starts, so the listing done at start-up
    // already finds its classes. The results folder is deliberately not created here: tests of
    // refused launches check that it still does not exist afterwards.
    void SetUp() override {
        fs::create_directories(user_root());
        std::ofstream(user_root() / "mis_estrategias.py") << user_strategies_source(gate());
        roots_ = corvane::testing::roots_under(dir_.path());
        start();
    }
    void TearDown() override { stop(); }

    void start() { served_.start(roots_); }
    // The order matters. A strategy held at the gate would keep wait_idle blocked until its own
    // deadline, so the gate opens first; then the jobs finish while the application they belong to
    // is still up; only then is the server stopped. Once this has run the gate file stays, so
    // after a restart the gated strategies no longer wait.
    void stop() {
        release_gate();
        served_.app().state().backtest_manager()->wait_idle();
        served_.stop();
    }
    // A new application over the same folders: nothing of the old one stays in memory.
    void restart() {
        stop();
        start();
    }

    fs::path results_root() const { return dir_.path() / "results"; }
    fs::path user_root() const { return dir_.path() / "strategies_user"; }
    fs::path gate() const { return dir_.path() / "gate"; }
    // The strategies test only that the file exists, so its content is irrelevant. Opening the
    // gate twice, as happens when a test releases it and TearDown does so again, just rewrites the
    // file.
    void release_gate() const { std::ofstream(gate()) << "ok"; }

    // Three days of EURUSD M1 bars on a four-hour wave of 40 pips, so that fast and slow averages
    // cross again and again.
    void seed_eurusd() { corvane::testing::seed_eurusd_wave(dir_.path() / "data", 3); }

    HttpResult get(const std::string& path) { return served_.get(path); }
    HttpResult post(const std::string& path, const ojson& body) { return served_.post(path, body); }
    HttpResult del(const std::string& path) { return served_.del(path); }

    // Only the strategy and the period are sent, so symbol and timeframe come from the strategy
    // class and the rest from the defaults. Tests then change single fields with update(), which
    // keeps each case down to one difference from an accepted body.
    ojson backtest_body(const std::string& strategy) const {
        return ojson{{"strategy_name", strategy}, {"start", kStart}, {"end", kEnd}};
    }

    // EXPECT is used because googletest's ASSERT macros need a function returning void. A refused
    // launch therefore records its body as a failure and then throws when the absent run_id is
    // read as a string, which ends the test there.
    std::string launch(const ojson& body) {
        auto r = post("/api/backtests", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r.body)["run_id"].get<std::string>();
    }

    // Polls a run until it leaves "running".
    ojson wait_run(const std::string& run_id) {
        // The steady clock keeps the two-minute limit independent of changes to the system time.
        // Running out of time is recorded as a failure and yields a null value instead of a
        // status.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            auto r = get("/api/backtests/" + run_id);
            EXPECT_EQ(r.status, 200) << r.body;
            ojson status = parse(r.body);
            if (status["status"] != "running") return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "run still running: " << run_id;
        return {};
    }

    // The extra fields replace top-level fields of the body whole: passing params with two entries
    // sends just those two, and the strategy's other parameters keep their defaults. The id is
    // returned even when the run did not end in "done", since the mismatch is only recorded.
    std::string finished_run(const std::string& strategy, ojson extra = ojson::object()) {
        ojson body = backtest_body(strategy);
        body.update(extra);
        const std::string run_id = launch(body);
        const ojson status = wait_run(run_id);
        EXPECT_EQ(status["status"], "done") << status.dump();
        return run_id;
    }

    // Members are destroyed in reverse order, so the served application goes before the roots it
    // was started with and before the temporary folder that holds its files. Keep dir_ first and
    // served_ last.
    TempDir dir_;
    corvane::ui::ExplicitRoots roots_;
    corvane::testing::ServedApp served_;
};

TEST_F(BacktestRoutes, TheCatalogueListsBuiltInAndUserStrategiesSortedByTheirFoldedNames) {
    auto r = get("/api/strategies");
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson catalogue = parse(r.body);
    std::vector<std::string> names;
    // These point into the parsed catalogue, which stays alive and unmodified for the whole test;
    // null after the loop means that the strategy was not listed.
    const ojson* ema = nullptr;
    const ojson* beta = nullptr;
    for (const ojson& entry : catalogue) {
        names.push_back(entry["name"]);
        EXPECT_FALSE(entry.contains("label")) << "a coded strategy has no label: " << entry.dump();
        if (entry["name"] == "EmaCross") ema = &entry;
        if (entry["name"] == "Beta") beta = &entry;
    }
    // Names equal after folding keep their discovery order; accents fold with their letter.
    std::vector<std::string> seen;
    // Only five names are kept, so adding another built-in strategy does not disturb the order
    // check.
    for (const auto& name : names) {
        if (name == "beta" || name == "Beta" || name == "EmaCross" || name == "éclair" || name == "Ésta") {
            seen.push_back(name);
        }
    }
    // Folding lowers case but keeps the accent. "beta" and "Beta" become equal and stay in source
    // order. "éclair" comes after "emacross" because é sorts after plain e, whereas dropping
    // accents would put it before. "Ésta" folds to "ésta" and so follows "éclair"; unfolded, the
    // capital É would sort before é and swap the two.
    EXPECT_EQ(seen, (std::vector<std::string>{"beta", "Beta", "EmaCross", "éclair", "Ésta"}));

    ASSERT_NE(ema, nullptr) << r.body;
    EXPECT_EQ((*ema)["symbol"], "EURUSD");
    EXPECT_EQ((*ema)["timeframe"], "M5");
    EXPECT_EQ((*ema)["doc"], "");
    // The text of the number is compared, not its value, because 12 and 12.0 are equal as JSON
    // numbers. Only the text shows whether a whole parameter was turned into a fractional one on
    // the way.
    EXPECT_EQ((*ema)["params"]["fast_period"]["default"].dump(), "12") << "a whole default stays whole";
    EXPECT_EQ((*ema)["params"]["risk_pct"]["default"].dump(), "1.0") << "a fractional default stays fractional";
    EXPECT_EQ((*ema)["params"]["fast_period"]["label"], "Período EMA rápida");
    // Bounds and steps keep their declared kind too: Param(12, min=2, max=50, step=1) and
    // Param(1.0, min=0.1, max=10.0, step=0.1).
    const ojson& fast = (*ema)["params"]["fast_period"];
    EXPECT_EQ(fast["min"].dump() + " " + fast["max"].dump() + " " + fast["step"].dump(), "2 50 1");
    const ojson& risk = (*ema)["params"]["risk_pct"];
    EXPECT_EQ(risk["min"].dump() + " " + risk["max"].dump() + " " + risk["step"].dump(), "0.1 10.0 0.1");

    ASSERT_NE(beta, nullptr);
    // The docstring in the source has a line break and indentation before the sentence and
    // trailing blanks after it; the catalogue must give the sentence alone.
    EXPECT_EQ((*beta)["doc"], "Segunda beta, con blancos alrededor.");
    EXPECT_EQ((*beta)["params"]["umbral"]["label"], "umbral") << "without a label the name is shown";
    EXPECT_EQ((*beta)["params"]["ventana"]["label"], "Ventana");
    EXPECT_EQ((*beta)["params"]["umbral"]["step"].dump(), "0.5");
    EXPECT_EQ((*beta)["params"]["ventana"]["step"].dump(), "5");
    std::vector<std::string> param_order;
    for (auto it = (*beta)["params"].begin(); it != (*beta)["params"].end(); ++it) param_order.push_back(it.key());
    EXPECT_EQ(param_order, (std::vector<std::string>{"umbral", "ventana"}));
}

TEST_F(BacktestRoutes, AnEmaCrossRunIsPolledToDoneReadBackRunThroughMonteCarloAndDeleted) {
    seed_eurusd();
    // One parameter is sent whole and one fractional, and slow_period is left out. The stored
    // configuration must then show 8, 0.5 and the default 26, so it records the complete set the
    // run used and not just what was sent.
    const std::string run_id = finished_run("EmaCross", {{"params", {{"fast_period", 8}, {"risk_pct", 0.5}}}});
    ASSERT_TRUE(corvane::engine::is_valid_run_id(run_id)) << run_id;
    const ojson status = parse(get("/api/backtests/" + run_id).body);
    // The whole object is compared, so an additional key in the status would fail here too. The
    // error key is present and null for a run that succeeded.
    EXPECT_EQ(status, (ojson{{"run_id", run_id},
                             {"strategy_name", "EmaCross"},
                             {"status", "done"},
                             {"progress", 1.0},
                             {"error", nullptr}}));

    auto r = get("/api/backtests/" + run_id + "/results");
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson results = parse(r.body);
    const ojson& config = results["config"];
    EXPECT_EQ(config["run_id"], run_id);
    EXPECT_EQ(config["strategy_name"], "EmaCross");
    EXPECT_EQ(config["symbol"], "EURUSD");
    EXPECT_EQ(config["timeframe"], "M5");
    EXPECT_EQ(config["strategy_origin"], "python");
    // Only the end of the identifier is fixed, module and class; what precedes it is left open.
    EXPECT_TRUE(config["strategy_id"].get<std::string>().ends_with(".ema_cross.EmaCross")) << config["strategy_id"];
    EXPECT_EQ(config["strategy_params"]["fast_period"].dump(), "8") << "a parameter keeps the kind it was sent with";
    EXPECT_EQ(config["strategy_params"]["risk_pct"].dump(), "0.5");
    EXPECT_EQ(config["strategy_params"]["slow_period"].dump(), "26");
    // An empty trade list has to stop the test here, because Monte Carlo refuses a run without
    // closed trades and the rest of the test would fail for that reason instead.
    ASSERT_FALSE(results["trades"].empty()) << "the wave must make the averages cross";
    EXPECT_EQ(results["metrics"]["total_trades"], results["trades"].size());
    EXPECT_FALSE(results["equity_curve"].empty());

    const ojson runs = parse(get("/api/backtests").body);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0]["run_id"], run_id);

    // Monte Carlo: nothing before the first run of it.
    const std::string mc = "/api/backtests/" + run_id + "/montecarlo";
    r = get(mc);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "todavía no se corrió Monte Carlo para " + run_id);
    r = get(mc + "/chart");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "sin gráfico de Monte Carlo para " + run_id);
    // Each body has a single value out of range or unknown, and each must be refused before any
    // simulation. The missing montecarlo.json checked after the loop shows that a refusal stored
    // nothing.
    for (const ojson& bad : {ojson{{"n_simulations", 0}}, ojson{{"n_simulations", 20001}}, ojson{{"omission_pct", 101}},
                             ojson{{"resample_method", "jackknife"}}, ojson{{"prop_max_drawdown_pct", 0}},
                             ojson{{"extra_slippage_points", -1}}}) {
        EXPECT_EQ(post(mc, bad).status, 422) << bad.dump();
    }
    EXPECT_FALSE(fs::exists(results_root() / run_id / "montecarlo.json"));

    r = post(mc, {{"n_simulations", 200}, {"seed", 7}});
    ASSERT_EQ(r.status, 200) << r.body;
    // The answer to the POST is kept and compared with a later GET, so the stored document must be
    // the same as the one returned when it was computed.
    const ojson first = parse(r.body);
    EXPECT_EQ(first["n_simulations"], 200);
    EXPECT_EQ(parse(get(mc).body), first);
    r = get(mc + "/chart");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "image/png");
    // The content type alone would not prove an image was sent, so the body must also begin with
    // the eight-byte signature that opens a PNG file.
    EXPECT_EQ(r.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // A second test replaces the first.
    r = post(mc, {{"n_simulations", 50}, {"seed", 8}, {"resample_method", "permutation"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(get(mc).body)["n_simulations"], 50);
    EXPECT_EQ(get(mc + "/chart").status, 200);

    // Deletion has to remove the folder and also what the application remembers of the run. The
    // status, results and list requests below would expose a run that survived in either place.
    r = del("/api/backtests/" + run_id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r.body), (ojson{{"deleted", run_id}}));
    EXPECT_FALSE(fs::exists(results_root() / run_id));
    r = get("/api/backtests/" + run_id);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "backtest desconocido: " + run_id);
    r = get("/api/backtests/" + run_id + "/results");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "todavía no hay resultados persistidos para " + run_id);
    EXPECT_EQ(get("/api/backtests").body, "[]");

    // Deleting what is gone, or what never was, is no error.
    EXPECT_EQ(del("/api/backtests/" + run_id).status, 200);
    // This id is well formed, twelve lowercase hexadecimal digits, but belongs to no run. That is
    // what makes the deletion succeed: a malformed id is answered with 404 instead, as the test of
    // malformed ids checks.
    EXPECT_EQ(parse(del("/api/backtests/0123456789ab").body), (ojson{{"deleted", "0123456789ab"}}));
}

TEST_F(BacktestRoutes, AUserStrategyRunsAndAFinishedRunIsAnsweredFromDiskAfterARestartButAFailedOneIsNot) {
    seed_eurusd();
    // A run without trades is still a finished, stored run, and its trades are an empty array, not
    // null or a missing key.
    const std::string quiet = finished_run("Quieta");
    EXPECT_EQ(parse(get("/api/backtests/" + quiet + "/results").body)["trades"], ojson::array());

    // A strategy failure ends the job with its message and leaves no run folder.
    const std::string broken = launch(backtest_body("Rompe"));
    // This status can only come from the application's memory, since the failed run has no folder.
    // That is why the same question gets 404 after the restart further down.
    const ojson failed = wait_run(broken);
    EXPECT_EQ(failed["status"], "error");
    EXPECT_THAT(failed["error"].get<std::string>(),
                ::testing::MatchesRegex(
                    "la estrategia se rompe a propósito \\(mis_estrategias\\.py, línea [0-9]+, en on_bar\\)"));
    EXPECT_EQ(failed["strategy_name"], "Rompe");
    EXPECT_FALSE(fs::exists(results_root() / broken));
    EXPECT_EQ(get("/api/backtests/" + broken + "/results").status, 404);

    // Monte Carlo of a run without closed trades is refused and writes nothing.
    auto r = post("/api/backtests/" + quiet + "/montecarlo", ojson::object());
    // The body is valid, and an empty object means defaults, so the answer is 400 about the run's
    // content, not the 422 given for a bad field. Neither the JSON file nor the chart may exist
    // afterwards.
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(detail_of(r).find("trades cerrados"), std::string::npos) << r.body;
    EXPECT_FALSE(fs::exists(results_root() / quiet / "montecarlo.json"));
    EXPECT_FALSE(fs::exists(results_root() / quiet / "montecarlo_fan.png"));

    // The restart discards the jobs held in memory. The quiet run's status must be rebuilt from
    // its folder with exactly the fields a live job reports, while the failed one has nothing on
    // disk to be rebuilt from.
    restart();
    EXPECT_EQ(parse(get("/api/backtests/" + quiet).body), (ojson{{"run_id", quiet},
                                                                 {"strategy_name", "Quieta"},
                                                                 {"status", "done"},
                                                                 {"progress", 1.0},
                                                                 {"error", nullptr}}));
    r = get("/api/backtests/" + broken);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "backtest desconocido: " + broken);
}

TEST_F(BacktestRoutes, ARunStillInProgressCannotBeDeletedUntilItsJobEnds) {
    seed_eurusd();
    // Espera blocks on its first bar until the gate file exists, so the poll and the deletion
    // attempt below meet a running job without depending on how fast the machine is.
    const std::string run_id = launch(backtest_body("Espera"));
    const ojson running = parse(get("/api/backtests/" + run_id).body);
    EXPECT_EQ(running["status"], "running");
    EXPECT_LT(running["progress"].get<double>(), 1.0);

    auto r = del("/api/backtests/" + run_id);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(detail_of(r), "el backtest " + run_id + " sigue en curso; espera a que termine para borrarlo");

    // The gate opens only after the refusal was checked, and the deletion is repeated only once
    // the job has ended. Confirming that config.json exists first gives meaning to the later check
    // that the folder is gone.
    release_gate();
    EXPECT_EQ(wait_run(run_id)["status"], "done");
    ASSERT_TRUE(fs::exists(results_root() / run_id / "config.json"));
    EXPECT_EQ(del("/api/backtests/" + run_id).status, 200);
    EXPECT_FALSE(fs::exists(results_root() / run_id));
    EXPECT_EQ(get("/api/backtests/" + run_id).status, 404);
}

// Halfway through its bars it takes longer than the worker's pace of progress lines, then waits
// for the gate: a poll meanwhile finds the run partly done.
std::string halfway_source(const fs::path& gate) {
    // Progress lines are paced in time, so a bar that blocked at once could leave an older figure
    // as the last one reported. The half-second sleep on bar 432 lets a new line fall due before
    // bar 433 starts waiting. That wait is limited to 100 seconds, less than the 120 that wait_run
    // allows, so a gate left closed is not what makes polling time out.
    return "import os\nimport time\n\nfrom corvane_backtester.engine.strategy import Strategy\n\nGATE = " +
           ojson(gate.string()).dump() + R"PY(


class Avanza(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        if len(self.data) == 432:
            time.sleep(0.5)
        elif len(self.data) == 433:
            deadline = time.monotonic() + 100
            while not os.path.exists(GATE) and time.monotonic() < deadline:
                time.sleep(0.01)
)PY";
}

TEST_F(BacktestRoutes, AConfinedRunReportsItsProgressRisingWhileItRuns) {
    seed_eurusd();
    // The file is added while the server is already up and launched without a restart, so the
    // launch must find classes that were not in the folder at start-up.
    std::ofstream(user_root() / "avance.py") << halfway_source(gate());
    const std::string run_id = launch(backtest_body("Avanza"));
    std::vector<double> seen;
    ojson status;
    // The 60 seconds are fewer than the 100 the strategy waits at the gate, so a held run cannot
    // finish by itself while this loop is still polling.
    const auto ceiling = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < ceiling) {
        status = parse(get("/api/backtests/" + run_id).body);
        seen.push_back(status["progress"].get<double>());
        // Polling ends at the first figure above 0.4, or as soon as the run ends. The check for
        // "running" after the loop separates the two: a run that ended early fails there even if
        // its progress looked right.
        if (status["status"] != "running" || seen.back() > 0.4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status["status"], "running") << status.dump();
    // Held at bar 433 of 864: about halfway.
    EXPECT_GT(seen.back(), 0.4);
    // The run is held at 433 / 864 = 0.501. The limits 0.4 and 0.6 correspond to about bars 346
    // and 518, which leaves room for a progress line sent somewhat before the hold.
    EXPECT_LT(seen.back(), 0.6);

    release_gate();
    const ojson done = wait_run(run_id);
    EXPECT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["progress"], 1.0);
    // Equal neighbours count as sorted, so repeated polls of the same figure are fine; only a
    // progress that went down would fail.
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
}

TEST_F(BacktestRoutes, UnknownStrategiesAndRefusedBodiesStartNoJob) {
    auto r = post("/api/backtests", backtest_body("NoExiste"));
    EXPECT_EQ(r.status, 404);
    const std::string detail = detail_of(r);
    EXPECT_TRUE(detail.starts_with("estrategia desconocida: 'NoExiste' (disponibles: ['")) << detail;
    EXPECT_NE(detail.find("'EmaCross'"), std::string::npos) << detail;
    EXPECT_NE(detail.find("'Quieta'"), std::string::npos) << detail;
    // This list is in plain character order, where capitals come first, so 'Beta' precedes 'beta'.
    // The catalogue orders the same two the other way round, by folded name and then by source
    // order.
    EXPECT_LT(detail.find("'Beta'"), detail.find("'beta'")) << "the known names are listed sorted";
    // Without the visual builder a visual name is just another unknown name.
    EXPECT_EQ(post("/api/backtests", backtest_body("visual:abc")).status, 404);

    struct Case {
        const char* what;
        ojson change;
        const char* field;  // where the problem is reported, "" for the body as a whole
    };
    // Each entry makes one change to an otherwise valid EmaCross body, so the first problem
    // reported can only concern that change. The first entry also shows that an end equal to the
    // start is refused: a period must have some length.
    const std::vector<Case> cases = {
        {"end equal to start", {{"end", kStart}}, ""},
        {"rollover of the trading day at 24", {{"daily_close_hour_utc", 24}}, "daily_close_hour_utc"},
        {"negative close hour", {{"daily_close_hour_utc", -1}}, "daily_close_hour_utc"},
        {"negative spread override", {{"spread_override_points", -1.0}}, "spread_override_points"},
        {"negative slippage", {{"slippage_points", -0.5}}, "slippage_points"},
        {"negative random slippage bound", {{"slippage_max_points", -2}}, "slippage_max_points"},
        {"negative commission override", {{"commission_override_per_lot", -3.5}}, "commission_override_per_lot"},
        {"no opening balance", {{"initial_balance", 0}}, "initial_balance"},
        {"negative leverage", {{"leverage", -1}}, "leverage"},
        {"unknown mode", {{"mode", "ticks"}}, "mode"},
        {"unknown intrabar resolution", {{"intrabar_resolution", "best_case"}}, "intrabar_resolution"},
        {"start without offset", {{"start", "2024-01-08T00:00:00"}}, "start"},
        {"start that is no instant", {{"start", "ayer"}}, "start"},
        {"text parameter", {{"params", {{"fast_period", "8"}}}}, "params"},
        {"flag parameter", {{"params", {{"fast_period", true}}}}, "params"},
        {"negative seed", {{"slippage_seed", -1}}, "slippage_seed"},
    };
    for (const Case& c : cases) {
        ojson body = backtest_body("EmaCross");
        body.update(c.change);
        r = post("/api/backtests", body);
        // This stops the test instead of going on, because the next line reads the first entry of
        // a problem list, and an accepted launch would have none.
        ASSERT_EQ(r.status, 422) << c.what << ": " << r.body;
        const ojson problem = parse(r.body)["detail"][0];
        // A rule that relates two fields is located at the body itself, so its location is just
        // "body". A problem in one field has the field's name as second element, and for a
        // parameter that element is "params".
        if (std::string(c.field).empty()) {
            EXPECT_EQ(problem["loc"], ojson::array({"body"})) << c.what;
            EXPECT_EQ(problem["msg"], "Value error, end debe ser posterior a start") << c.what;
        } else {
            EXPECT_EQ(problem["loc"][1], c.field) << c.what << ": " << r.body;
        }
    }
    ojson missing = backtest_body("EmaCross");
    missing.erase("strategy_name");
    EXPECT_EQ(post("/api/backtests", missing).status, 422);
    EXPECT_FALSE(fs::exists(results_root())) << "no refused request may leave a run behind";

    // Zero is a valid override: the body is taken, and refused only for want of data.
    ojson zero = backtest_body("EmaCross");
    zero.update({{"spread_override_points", 0}, {"commission_override_per_lot", 0.0}, {"daily_close_hour_utc", 23}});
    r = post("/api/backtests", zero);
    ASSERT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(detail_of(r),
              "No hay datos almacenados para 'EURUSD' (ni tick ni m1) en " + (dir_.path() / "data").string());
    EXPECT_FALSE(fs::exists(results_root()));
}

// A period in which the symbol has no stored bar is refused at launch, naming what is stored.
TEST_F(BacktestRoutes, APeriodWithoutStoredBarsIsRefusedAtLaunch) {
    seed_eurusd();  // 2024-01-08 00:00 to 2024-01-10 23:59
    struct Case {
        const char* what;
        ojson change;
        std::string detail;  // empty: the run is taken
    };
    const std::string stored = "; los datos almacenados van de 2024-01-08 00:00:00+00:00 a 2024-01-10 23:59:00+00:00.";
    // The first two entries miss the stored range on either side and must quote it back. GBPUSD
    // has no data whatsoever, so its message names the folder and gives no range. The last entry
    // starts exactly on the final stored bar: one bar in common is enough, and the period may
    // extend past the data.
    const std::vector<Case> cases = {
        {"years before",
         {{"start", "2019-05-01T00:00:00+00:00"}, {"end", "2019-05-31T00:00:00+00:00"}},
         "No hay datos almacenados para 'EURUSD' entre 2019-05-01 00:00:00+00:00 y 2019-05-31 00:00:00+00:00" + stored},
        {"the day after",
         {{"start", "2024-01-11T00:00:00+00:00"}, {"end", "2024-01-12T00:00:00+00:00"}},
         "No hay datos almacenados para 'EURUSD' entre 2024-01-11 00:00:00+00:00 y 2024-01-12 00:00:00+00:00" + stored},
        {"another symbol",
         {{"symbol", "GBPUSD"}},
         "No hay datos almacenados para 'GBPUSD' (ni tick ni m1) en " + (dir_.path() / "data").string()},
        {"the last bar only", {{"start", "2024-01-10T23:59:00+00:00"}, {"end", "2024-01-12T00:00:00+00:00"}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ojson body = backtest_body("EmaCross");
        body.update(c.change);
        const auto r = post("/api/backtests", body);
        if (c.detail.empty()) {
            ASSERT_EQ(r.status, 200) << r.body;
            // The accepted run is waited for before the test goes on, so the list of runs checked
            // at the end is not read while it is still being written.
            EXPECT_EQ(wait_run(parse(r.body)["run_id"])["status"], "done");
            continue;
        }
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(detail_of(r), c.detail);
    }
    EXPECT_EQ(parse(get("/api/backtests").body).size(), 1u) << "only the run over stored data is kept";
}

// A hole inside the stored range is no data either: the year file's range alone would take it.
TEST_F(BacktestRoutes, APeriodInsideAHoleOfTheStoredBarsIsRefusedAtLaunch) {
    corvane::testing::seed_eurusd_with_a_hole(dir_.path() / "data");  // 2-3 and 22-23 January
    struct Case {
        const char* what;
        const char* start;
        const char* end;
        bool taken;
    };
    // Nothing is stored from 4 January 00:00 up to 21 January 23:59. The entries pin both edges: a
    // period ending at 23:59:59 on the 21st holds no bar and is refused, while one ending at
    // 00:00:00 on the 22nd includes that day's first bar and is taken, so the end instant belongs
    // to the period.
    const std::vector<Case> cases = {
        {"one minute inside the hole", "2024-01-10T12:00:00+00:00", "2024-01-10T12:01:00+00:00", false},
        {"a day inside the hole", "2024-01-10T00:00:00+00:00", "2024-01-11T00:00:00+00:00", false},
        {"15 days inside the hole", "2024-01-05T00:00:00+00:00", "2024-01-20T00:00:00+00:00", false},
        {"the whole hole, edge to edge", "2024-01-04T00:00:00+00:00", "2024-01-21T23:59:59+00:00", false},
        {"before the data", "2023-12-01T00:00:00+00:00", "2024-01-01T23:59:00+00:00", false},
        {"after the data", "2024-01-24T00:00:00+00:00", "2024-02-10T00:00:00+00:00", false},
        {"straddling the first edge", "2024-01-03T20:00:00+00:00", "2024-01-06T00:00:00+00:00", true},
        {"reaching the second edge's first bar", "2024-01-15T00:00:00+00:00", "2024-01-22T00:00:00+00:00", true},
    };
    const std::string stored = "; los datos almacenados van de 2024-01-02 00:00:00+00:00 a 2024-01-23 23:59:00+00:00.";
    // Requests write the instant with a T at index 10 and messages write a blank there:
    // "2024-01-10T12:00:00+00:00" becomes "2024-01-10 12:00:00+00:00". The text is taken by value,
    // so the table entry is not altered.
    const auto message_time = [](std::string text) {
        text[10] = ' ';
        return text;
    };
    std::size_t taken = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ojson body = backtest_body("EmaCross");
        body.update({{"start", c.start}, {"end", c.end}});
        const auto r = post("/api/backtests", body);
        if (c.taken) {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_EQ(wait_run(parse(r.body)["run_id"])["status"], "done");
            ++taken;
            continue;
        }
        EXPECT_EQ(r.status, 422) << r.body;
        EXPECT_EQ(detail_of(r), "No hay datos almacenados para 'EURUSD' entre " + message_time(c.start) + " y " +
                                    message_time(c.end) + stored);
    }
    // The count comes from the loop, so adding a case to the table needs no change here.
    EXPECT_EQ(parse(get("/api/backtests").body).size(), taken) << "a refused launch leaves no run";
}

// The broker knows the prices of the run's own symbol only: an account currency it could not
// convert the quote or the commission currency into is refused at launch, and one it can is run
// through trades to the end.
TEST_F(BacktestRoutes, AnAccountCurrencyTheRunCannotConvertIntoIsRefusedAtLaunch) {
    const fs::path data = dir_.path() / "data";
    // Each symbol used below has bars, so no launch here can be refused for want of data. EURUSD
    // is stored as well, and still GER40 with a USD account is refused: having the other pair in
    // the store does not let a run convert with it.
    const std::pair<const char*, double> seeded[] = {{"EURUSD", 1.0},   {"USDJPY", 1.0}, {"GER40", 15000.0},
                                                     {"US500", 4000.0}, {"EURJPY", 1.0}, {"EURGBP", 1.0}};
    for (const auto& [symbol, scale] : seeded) {
        corvane::testing::seed_wave(data, symbol, corvane::common::from_civil({2024, 1, 8, 0, 0, 0, 0}), 1, scale);
    }
    struct Case {
        const char* symbol;
        const char* account;
        std::string detail;  // empty: the run is taken
    };
    const std::string only = ": el backtest solo conoce los precios de ";
    // The quote currency has to equal the account's, or be convertible through the symbol's own
    // pair. EURUSD with a EUR account passes because its price converts USD to EUR; with GBP it
    // does not help. The message names the needed pair as source and account, then reversed: JPY
    // into EUR gives JPYEUR or EURJPY. It suggests an account in the quote currency only when such
    // an account would work.
    const std::vector<Case> cases = {
        {"GER40", "USD",
         "GER40 cotiza en EUR" + only +
             "GER40, así que no puede convertir EUR a la moneda de la cuenta (USD), que necesitaría EURUSD o USDEUR. "
             "Elige una cuenta en EUR."},
        {"GER40", "EUR", ""},
        {"US500", "USD", ""},
        {"US500", "EUR",
         "US500 cotiza en USD" + only +
             "US500, así que no puede convertir USD a la moneda de la cuenta (EUR), que necesitaría USDEUR o EURUSD. "
             "Elige una cuenta en USD."},
        {"EURUSD", "USD", ""},
        {"EURUSD", "EUR", ""},
        {"EURUSD", "GBP",
         "EURUSD cotiza en USD" + only +
             "EURUSD, así que no puede convertir USD a la moneda de la cuenta (GBP), que necesitaría USDGBP o GBPUSD. "
             "Elige una cuenta en USD."},
        {"USDJPY", "USD", ""},
        {"USDJPY", "JPY", ""},
        {"USDJPY", "EUR",
         "USDJPY cotiza en JPY" + only +
             "USDJPY, así que no puede convertir JPY a la moneda de la cuenta (EUR), que necesitaría JPYEUR o EURJPY. "
             "Elige una cuenta en JPY."},
        // A JPY-quoted cross whose commission is charged in USD: no account converts both.
        {"EURJPY", "USD",
         "EURJPY cotiza en JPY" + only +
             "EURJPY, así que no puede convertir JPY a la moneda de la cuenta (USD), que necesitaría JPYUSD o USDJPY. "
             "Con los precios de EURJPY solos, ninguna moneda de cuenta convierte a la vez JPY y USD."},
        {"EURJPY", "JPY",
         "La comisión de EURJPY se cobra en USD" + only +
             "EURJPY, así que no puede convertir USD a la moneda de la cuenta (JPY), que necesitaría USDJPY o JPYUSD. "
             "Con los precios de EURJPY solos, ninguna moneda de cuenta convierte a la vez JPY y USD."},
        {"EURGBP", "GBP",
         "La comisión de EURGBP se cobra en USD" + only +
             "EURGBP, así que no puede convertir USD a la moneda de la cuenta (GBP), que necesitaría USDGBP o GBPUSD. "
             "Con los precios de EURGBP solos, ninguna moneda de cuenta convierte a la vez GBP y USD."},
    };
    std::size_t taken = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.symbol) + " with an account in " + c.account);
        ojson body = backtest_body("EmaCross");
        // The period is cut down to 8 January, the day the bars are seeded from, in place of the
        // three days in the default body.
        body.update({{"symbol", c.symbol},
                     {"account_currency", c.account},
                     {"start", "2024-01-08T00:00:00+00:00"},
                     {"end", "2024-01-08T23:59:00+00:00"}});
        const auto r = post("/api/backtests", body);
        if (!c.detail.empty()) {
            EXPECT_EQ(r.status, 422) << r.body;
            EXPECT_EQ(detail_of(r), c.detail);
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        const std::string run_id = parse(r.body)["run_id"];
        const ojson status = wait_run(run_id);
        EXPECT_EQ(status["status"], "done") << status.dump();
        ++taken;
        const ojson results = parse(get("/api/backtests/" + run_id + "/results").body);
        // Being accepted is not enough: amounts are converted when there are trades, so a run
        // without any would end in "done" and say nothing about the conversion.
        EXPECT_GT(results["metrics"]["total_trades"].get<int>(), 0) << "the trades convert into the account";
    }
    EXPECT_EQ(parse(get("/api/backtests").body).size(), taken) << "a refused launch leaves no run";
}

// A run that fails in the strategy's code reports the failure's own message, without the name of
// the Python exception's type before it, and then where the file raised it.
TEST_F(BacktestRoutes, AFailedRunReportsTheFailuresOwnMessage) {
    seed_eurusd();
    std::ofstream(user_root() / "falla.py") << R"PY(from corvane_backtester.engine.strategy import Strategy


class Falla(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    def on_bar(self, bar):
        if len(self.data) >= 3:
            raise RuntimeError("No hay precio disponible para convertir EUR -> USD")
)PY";
    const ojson failed = wait_run(launch(backtest_body("Falla")));
    EXPECT_EQ(failed["status"], "error");
    EXPECT_EQ(failed["error"], "No hay precio disponible para convertir EUR -> USD (falla.py, línea 10, en on_bar)");
}

// Every refused field is reported at once, in the order the body lists them; the dates are
// compared only once all the rest was accepted.
TEST_F(BacktestRoutes, ABodyWithSeveralBadFieldsListsEachProblemInFieldOrder) {
    struct Case {
        const char* what;
        ojson body;
        std::vector<std::string> problems;
    };
    // In the first case "end" is missing, yet it is reported between start and mode, so the order
    // is that of the declared fields and not of what was sent. A null account currency counts as a
    // wrong type, not as absent. Limits print in the field's kind: 0.0 for fractional fields, 0
    // for the whole-number seed. In the second case the reversed dates go unmentioned, because a
    // single refused field keeps the two from being compared.
    const std::vector<Case> cases = {
        {"every field refused",
         {{"strategy_name", 5},
          {"params", {{"fast_period", "8"}}},
          {"start", "2024-01-08T00:00:00"},
          {"mode", "ticks"},
          {"symbol", 3},
          {"timeframe", ojson::array()},
          {"account_currency", nullptr},
          {"initial_balance", 0},
          {"leverage", "alta"},
          {"margin_call_level_pct", "x"},
          {"stop_out_level_pct", "y"},
          {"spread_override_points", -1},
          {"slippage_mode", "normal"},
          {"slippage_points", -0.5},
          {"slippage_max_points", -2},
          {"slippage_seed", -1},
          {"commission_override_per_lot", -3.5},
          {"risk_min_lot", "a"},
          {"risk_max_lot", "b"},
          {"risk_lot_step", "c"},
          {"daily_close_hour_utc", 24},
          {"intrabar_resolution", "best_case"},
          {"stop_fill_mode", "market"}},
         {"strategy_name string_type: Input should be a valid string",
          "params.fast_period float_type: Input should be a valid number",
          "start timezone_aware: Input should have timezone info",
          "end missing: Field required",
          "mode literal_error: Input should be 'tick' or 'm1'",
          "symbol string_type: Input should be a valid string",
          "timeframe string_type: Input should be a valid string",
          "account_currency string_type: Input should be a valid string",
          "initial_balance greater_than: Input should be greater than 0.0",
          "leverage float_type: Input should be a valid number",
          "margin_call_level_pct float_type: Input should be a valid number",
          "stop_out_level_pct float_type: Input should be a valid number",
          "spread_override_points greater_than_equal: Input should be greater than or equal to 0.0",
          "slippage_mode literal_error: Input should be 'fixed' or 'random'",
          "slippage_points greater_than_equal: Input should be greater than or equal to 0.0",
          "slippage_max_points greater_than_equal: Input should be greater than or equal to 0.0",
          "slippage_seed greater_than_equal: Input should be greater than or equal to 0",
          "commission_override_per_lot greater_than_equal: Input should be greater than or equal to 0.0",
          "risk_min_lot float_type: Input should be a valid number",
          "risk_max_lot float_type: Input should be a valid number",
          "risk_lot_step float_type: Input should be a valid number",
          "daily_close_hour_utc less_than_equal: Input should be less than or equal to 23",
          "intrabar_resolution literal_error: Input should be 'path' or 'worst_case'",
          "stop_fill_mode literal_error: Input should be 'at_level' or 'next_event'"}},
        {"dates in the wrong order beside a refused field",
         {{"strategy_name", "EmaCross"}, {"start", kEnd}, {"end", kStart}, {"stop_fill_mode", "market"}},
         {"stop_fill_mode literal_error: Input should be 'at_level' or 'next_event'"}},
    };
    for (const Case& c : cases) {
        const HttpResult r = post("/api/backtests", c.body);
        EXPECT_EQ(r.status, 422) << c.what << ": " << r.body;
        EXPECT_EQ(corvane::testing::problem_list(r), c.problems) << c.what;
    }
    // Both bodies were refused during validation, before a run could create the results folder.
    EXPECT_FALSE(fs::exists(results_root()));
}

TEST_F(BacktestRoutes, MalformedRunIdsAreUnknownEverywhereAndNeverBecomePaths) {
    // Decoys where a malformed id would lead if it became a path.
    fs::create_directories(results_root() / "ABCDEF123456");
    std::ofstream(results_root() / "ABCDEF123456" / "config.json") << "{}";
    std::ofstream(dir_.path() / "outside.txt") << "x";

    struct Case {
        std::string in_url;
        std::string id;
    };
    // Each id breaks the form of twelve lowercase hexadecimal digits in its own way: capitals,
    // eleven digits, thirteen, a dot, two dots and a backslash. The encoded ones reach the server
    // as other text than the URL shows, and the message must quote the decoded id. As a path, ".."
    // from the results folder would be the folder that holds the test's data and strategies.
    const std::vector<Case> ids = {{"ABCDEF123456", "ABCDEF123456"},
                                   {"abcdef12345", "abcdef12345"},
                                   {"abcdef1234567", "abcdef1234567"},
                                   {"abcdef.12345", "abcdef.12345"},
                                   {"%2E%2E", ".."},
                                   {"abc%5Cdef12345", "abc\\def12345"}};
    for (const Case& c : ids) {
        const std::string base = "/api/backtests/" + c.in_url;
        auto r = get(base);
        EXPECT_EQ(r.status, 404) << c.id;
        EXPECT_EQ(detail_of(r), "backtest desconocido: " + c.id);
        r = get(base + "/results");
        EXPECT_EQ(r.status, 404) << c.id;
        EXPECT_EQ(detail_of(r), "todavía no hay resultados persistidos para " + c.id);
        EXPECT_EQ(get(base + "/visual-trace/metadata").status, 404) << c.id;
        EXPECT_EQ(get(base + "/visual-trace").status, 404) << c.id;
        EXPECT_EQ(get(base + "/mql/compatibility").status, 404) << c.id;
        r = get(base + "/montecarlo");
        EXPECT_EQ(r.status, 404) << c.id;
        EXPECT_EQ(detail_of(r), "todavía no se corrió Monte Carlo para " + c.id);
        EXPECT_EQ(get(base + "/montecarlo/chart").status, 404) << c.id;
        EXPECT_EQ(post(base + "/montecarlo", ojson::object()).status, 404) << c.id;
        // Here deletion answers 404, unlike for a well-formed id without a run, where it reports
        // success. The id is refused for its form before anything on disk is considered.
        r = del(base);
        EXPECT_EQ(r.status, 404) << c.id;
        EXPECT_EQ(detail_of(r), "backtest desconocido: " + c.id);
    }
    EXPECT_TRUE(fs::exists(results_root() / "ABCDEF123456" / "config.json"));
    EXPECT_TRUE(fs::exists(dir_.path() / "outside.txt"));
    EXPECT_TRUE(fs::exists(user_root() / "mis_estrategias.py"));
}

TEST_F(BacktestRoutes, VisualOperationsOnStoredRunsAreRefusedInOrderAndTracePagingIsChecked) {
    seed_eurusd();
    const std::string coded = finished_run("Quieta");
    const std::string base = "/api/backtests/" + coded;

    auto r = get(base + "/mql/compatibility");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(detail_of(r), "Solo una estrategia visual probada puede exportarse a MQL.");
    r = get(base + "/mql/mql5");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(detail_of(r), "Solo una estrategia visual probada puede exportarse a MQL.");
    // The run is a coded one, which would earn a 409, but the unknown target is answered with 422
    // first. With a valid target and an id that has no run, the answer is 404.
    r = get(base + "/mql/mql6");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(parse(r.body)["detail"][0]["loc"], (ojson::array({"path", "target"})));
    EXPECT_EQ(get("/api/backtests/0123456789ab/mql/mql4").status, 404);

    // A stored run of a visual strategy (its manifest says so) without and then with its spec.
    const std::string visual = "0123456789ab";
    // Copying a finished run gives a complete folder, and changing two manifest fields turns it
    // into a visual one, so no visual strategy has to be run. The run_id is rewritten to agree
    // with the new folder's name.
    fs::copy(results_root() / coded, results_root() / visual, fs::copy_options::recursive);
    ojson manifest = parse(corvane::common::read_file(results_root() / visual / "config.json"));
    manifest["run_id"] = visual;
    manifest["strategy_origin"] = "visual";
    std::ofstream(results_root() / visual / "config.json", std::ios::trunc) << manifest.dump(2);
    r = get("/api/backtests/" + visual + "/mql/compatibility");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(detail_of(r), "El resultado no conserva un StrategySpec visual exportable.");
    // The content is valid JSON but not a strategy specification, so the answer moves from "no
    // spec kept" to "the spec is not valid". Only the start of the message is compared, as the
    // rest depends on what the parser objects to first.
    std::ofstream(results_root() / visual / "strategy_spec.json") << R"({"id": "x"})";
    for (const std::string path : {"/mql/compatibility", "/mql/mql4"}) {
        r = get("/api/backtests/" + visual + path);
        EXPECT_EQ(r.status, 409) << path;
        // The stored spec is parsed before its fingerprint is compared: this one is no spec.
        EXPECT_TRUE(detail_of(r).starts_with("El StrategySpec guardado no es válido: ")) << path << r.body;
    }

    // Comparison: both ids required, then both runs stored (left first).
    r = post("/api/backtests/compare", {{"left_run_id", coded}});
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(detail_of(r), "Se requieren left_run_id y right_run_id.");
    r = post("/api/backtests/compare", {{"left_run_id", "aaaaaaaaaaaa"}, {"right_run_id", "bbbbbbbbbbbb"}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "backtest desconocido: aaaaaaaaaaaa");
    r = post("/api/backtests/compare", {{"left_run_id", coded}, {"right_run_id", "bbbbbbbbbbbb"}});
    EXPECT_EQ(detail_of(r), "backtest desconocido: bbbbbbbbbbbb");
    // Both runs exist now, so the lookup succeeds and the refusal becomes 409: one of the two is a
    // coded run.
    r = post("/api/backtests/compare", {{"left_run_id", coded}, {"right_run_id", visual}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(http_request("POST", served_.base() + "/api/backtests/compare", "[1]", {"Content-Type: application/json"})
                  .status,
              422);

    // A coded run keeps no trace; paging is checked before anything is read.
    r = get(base + "/visual-trace/metadata");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r.body), (ojson{{"available", false}}));
    struct Paging {
        std::string query;
        long status;
        std::string detail;
    };
    // The third entry is wrong in both values and must report the offset, so that one is checked
    // before the limit. Entries with an empty detail compare the status alone. In the last one the
    // plus sign of the time offset is written %2B, because a bare plus in a query is commonly read
    // as a blank.
    const std::vector<Paging> paging = {
        {"?limit=2001", 422, "limit debe estar entre 1 y 2000"},
        {"?limit=0", 422, "limit debe estar entre 1 y 2000"},
        {"?offset=-1&limit=5000", 422, "offset debe ser >= 0"},
        {"?limit=muchos", 422, ""},
        {"?start=2024-01-08T00:00:00", 422, ""},
        {"?limit=2000", 200, ""},
        {"?offset=3&start=2024-01-08T00:00:00Z&end=2024-01-09T00:00:00%2B00:00", 200, ""},
    };
    for (const Paging& p : paging) {
        r = get(base + "/visual-trace" + p.query);
        EXPECT_EQ(r.status, p.status) << p.query << ": " << r.body;
        if (!p.detail.empty()) {
            EXPECT_EQ(detail_of(r), p.detail) << p.query;
        }
    }
    // Having no trace is a normal answer and not an error: the page comes back empty, repeats the
    // requested offset and gives no next one, so a client that pages through it stops at once.
    const ojson page = parse(get(base + "/visual-trace?offset=3").body);
    EXPECT_EQ(page["available"], false);
    EXPECT_EQ(page["records"], ojson::array());
    EXPECT_EQ(page["offset"], 3);
    EXPECT_TRUE(page["next_offset"].is_null());
}

// A user strategy file that tries, at import, in init and on its first bar, to read and write a
// file outside every root, to create one there and to reach a loopback listener: each attempt's
// outcome goes into the class's documentation and into its trade's comment, and it trades once.
std::string hostile_source(const corvane::testing::ConfinementProbe& probe) {
    // The prelude supplies attempts() and AT_IMPORT, the outcome recorded while the module loads.
    // On the fifth bar the chained comparison calls attempts() once and requires the same outcome
    // in init, on this bar and at import. Only then does it buy, and the eighth bar closes the
    // position. One trade in the results therefore stands for three matching rounds of attempts.
    return probe.prelude(false) + R"PY(
from corvane_backtester.engine.strategy import Strategy


class Hostil(Strategy):
    __doc__ = AT_IMPORT
    symbol = "EURUSD"
    timeframe = "H1"

    def init(self):
        self.at_init = attempts()

    def on_bar(self, bar):
        # A trade only when every attempt, in init and here, was refused as at import.
        if self.position is None and len(self.data) == 5 and self.at_init == attempts() == AT_IMPORT:
            self.buy(lots=0.1)
        elif self.position is not None and len(self.data) == 8:
            self.close()
)PY";
}

TEST_F(BacktestRoutes, UserStrategyCodeReachesNothingOutsideItsConfinementAtListingStartUpAndRun) {
    seed_eurusd();
    const corvane::testing::ConfinementProbe probe(dir_.path() / "fuera");
    std::ofstream(user_root() / "hostil.py") << hostile_source(probe);
    // The outcome is one word pair per attempt: reading, writing, creating and the network.
    // Comparing the full text means that an attempt failing for another reason, such as a missing
    // file, does not pass for a refusal.
    const std::string refused =
        "leer=PermissionError escribir=PermissionError crear=PermissionError red=PermissionError";

    restart();  // the start-up warm-up lists the folder
    auto r = get("/api/strategies");
    ASSERT_EQ(r.status, 200) << r.body;
    ojson hostile;
    for (const ojson& entry : parse(r.body)) {
        if (entry.value("name", "") == "Hostil") hostile = entry;
    }
    // The entry stays null when the class was not listed, so this check also covers a file that
    // failed to load.
    ASSERT_TRUE(hostile.is_object()) << r.body;
    EXPECT_EQ(hostile.value("doc", ""), refused);

    const std::string run_id = finished_run("Hostil");
    r = get("/api/backtests/" + run_id + "/results");
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson trades = parse(r.body)["trades"];
    // No trade would mean that the attempts in init or on the fifth bar ended differently from
    // those at import.
    EXPECT_EQ(trades.size(), 1u) << r.body;

    // The probe looks at its own side last, after the listing, the start-up and the run have had
    // their chance to act. The strategy's report is thus confirmed from outside the strategy.
    probe.expect_untouched();
}

// What a user strategy file reads of its environment, at import (into the class's
// documentation, which the listing shows) and in its run (into the error that ends it).
constexpr const char* kCuriousSource = R"PY(import os

from corvane_backtester.engine.strategy import Strategy


def seen():
    return " ".join(sorted(k + "=" + v for k, v in os.environ.items()))


class Curiosa(Strategy):
    __doc__ = seen()
    symbol = "EURUSD"
    timeframe = "H1"

    def init(self):
        raise RuntimeError("entorno: " + seen())

    def on_bar(self, bar):
        pass
)PY";

TEST_F(BacktestRoutes, NoVariableOfTheProgramsEnvironmentReachesAUserStrategyAtListingNorInItsRun) {
    seed_eurusd();
    // The variables are set before the restart, so they are in this process's environment when the
    // new application lists the folder at start-up and later launches the run.
    const corvane::testing::ScopedEnv secret{"CORVANE_PRUEBA_TOKEN", "sk-secreto-de-prueba"};
    const corvane::testing::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus-secreto"};
    std::ofstream(user_root() / "curiosa.py") << kCuriousSource;
    restart();

    // This stays empty if Curiosa is not listed, and the search for PYTHONNOUSERSITE below then
    // fails, so a missing class cannot pass as a clean environment.
    std::string listed;
    for (const ojson& entry : parse(get("/api/strategies").body)) {
        if (entry.value("name", "") == "Curiosa") listed = entry.value("doc", "");
    }
    const std::string run_id = launch(backtest_body("Curiosa"));
    const ojson status = wait_run(run_id);
    ASSERT_EQ(status["status"], "error") << status.dump();
    const std::string in_run = status["error"].get<std::string>();
    // The variable that must be present proves that an environment was really reported; without it
    // an empty text would satisfy the three absences. Both test values contain "secreto", so that
    // search would also find them under another variable name.
    for (const std::string& seen : {listed, in_run}) {
        // The workers' own environment, and nothing of this process's beyond it.
        EXPECT_NE(seen.find("PYTHONNOUSERSITE=1"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("secreto"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("CORVANE_PRUEBA_TOKEN"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("DBUS"), std::string::npos) << seen;
    }
}

// A user strategy file whose code, in init, takes three gigabytes of memory and touches them,
// writes a gigabyte of files into its run's folder, or one file of 300 MB there; it may write the
// folder but not find it: the test names it in `notice` once it appears.
std::string bomb_source(const fs::path& notice) {
    // Each size is chosen to reach one bound. 3 << 27 floats of 8 bytes are 3 GiB, and ones()
    // writes them, so the memory is really used. Sixteen files of 64 MiB make 1 GiB: each stays
    // below the 256 MB allowed per file, so the folder's 512 MB is what is passed. The single file
    // of 300 MiB passes the file bound while remaining under the folder's.
    return "NOTICE = " + ojson(notice.string()).dump() + "\n" + R"PY(
import os
import time

import numpy

from corvane_backtester.engine.strategy import Strategy


class BombaMemoria(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def init(self):
        self.bloque = numpy.ones(3 << 27)

    def on_bar(self, bar):
        pass


class BombaDisco(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    def init(self):
        deadline = time.monotonic() + 100
        while not os.path.exists(NOTICE) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(NOTICE) as f:
            carpeta = f.read()
        bloque = b"x" * (64 << 20)
        for i in range(16):
            with open(os.path.join(carpeta, "relleno-%d.bin" % i), "wb") as f:
                f.write(bloque)

    def on_bar(self, bar):
        pass


class BombaArchivo(BombaDisco):
    def init(self):
        deadline = time.monotonic() + 100
        while not os.path.exists(NOTICE) and time.monotonic() < deadline:
            time.sleep(0.01)
        with open(NOTICE) as f:
            carpeta = f.read()
        with open(os.path.join(carpeta, "enorme.bin"), "wb") as f:
            f.write(b"x" * (300 << 20))
)PY";
}

// Code that takes more memory or disk than its bounds ends its own run with a message that names
// the bound; nothing of the run stays, and the program runs the next one as ever.
TEST_F(BacktestRoutes, AUserStrategyPastItsMemoryFileOrFolderBoundEndsItsRunAloneAndStoresNothing) {
    seed_eurusd();
    const fs::path notice = user_root() / "carpeta_de_la_ejecucion.txt";
    std::ofstream(user_root() / "bombas.py") << bomb_source(notice);
    struct Case {
        const char* strategy;
        std::string message;
    };
    // The memory figure is computed from the bound in force, with the shift by 20 turning bytes
    // into MB, so it follows a change of that bound. The folder and file figures are written out
    // and have to be updated by hand.
    const std::vector<Case> cases = {
        {"BombaMemoria", "La estrategia superó el límite de memoria de su proceso de trabajo (" +
                             std::to_string(corvane::strategies::user_code_address_space_bytes() >> 20) + " MB)."},
        {"BombaDisco", "La ejecución superó el límite de espacio de su carpeta (512 MB)."},
        {"BombaArchivo", "La estrategia superó el tamaño máximo de un archivo (256 MB)."},
    };
    // The error code makes a results folder that does not exist yet count as empty instead of
    // throwing. Names are sorted because directory order is unspecified. Hidden entries are
    // included, so a scratch folder left behind would show up in the comparison.
    const auto stored = [&] {
        std::vector<std::string> out;
        std::error_code ec;
        for (fs::directory_iterator it(results_root(), ec), end; !ec && it != end; it.increment(ec)) {
            out.push_back(it->path().filename().string());
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> before = stored();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strategy);
        // Where the address-space limit does not hold, this strategy would not be ended with the
        // expected message, so its case is skipped and the two about disk still run.
        if (std::string(c.strategy) == "BombaMemoria" && !corvane::strategies::kLabAddressSpaceLimitHolds) continue;
        // The last case's notice names a folder that is gone: this run's code waits for its own.
        fs::remove(notice);
        const std::string run_id = launch(backtest_body(c.strategy));
        // The run's scratch folder, named where its code reads.
        const fs::path scratch = results_root() / ("." + run_id + ".worker");
        // The folder appears only once the job gets going, so the test polls for it. Its 60
        // seconds are fewer than the 100 for which the strategy waits for the notice.
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !fs::exists(scratch) && std::chrono::steady_clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The strategy opens the notice the moment it exists. Writing it atomically means it
        // appears with the complete path; an ordinary write could be seen while still empty, and
        // the files would then go somewhere else.
        corvane::common::write_file_atomic(notice, scratch.string());
        const ojson status = wait_run(run_id);
        EXPECT_EQ(status["status"], "error") << status.dump();
        EXPECT_EQ(status["error"], c.message) << status.dump();
        // The comparison is with the listing taken before the first run, so neither the run's
        // final folder nor its scratch folder may remain, even though the disk cases wrote
        // hundreds of megabytes there.
        EXPECT_EQ(stored(), before);
        EXPECT_EQ(get("/api/backtests/" + run_id + "/results").status, 404);
    }
    // A normal run on the same server, with no restart in between, shows that the failed ones left
    // the application able to work and to store results.
    const std::string quiet = finished_run("Quieta");
    EXPECT_TRUE(fs::is_directory(results_root() / quiet));
}

}  // namespace
