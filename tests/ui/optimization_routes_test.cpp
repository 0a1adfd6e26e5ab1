// Optimisation jobs served for real on loopback: a real market-data store, a real results
// folder, a user strategy written by the test, and the sweeps running in worker processes of the
// application binary.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "confinement_probe.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/optimizer.hpp"
#include "corvane_backtester/ui/backtests/optimizer_manager.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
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

constexpr const char* kStart = "2024-01-08T00:00:00+00:00";
constexpr const char* kEnd = "2024-01-12T00:00:00+00:00";

ojson parse(const std::string& text) { return ojson::parse(text); }

std::vector<std::string> keys_of(const ojson& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Vaiven buys whenever it is flat. Every run holds its first bar until the grid gate opens; a run
// that starts in the second walk-forward window (from 2024-01-10 with two windows over four
// days) also waits for the walk-forward gate, so the test can look at the job in both places.
std::string user_strategies_source(const fs::path& grid_gate, const fs::path& walk_forward_gate) {
    return R"PY(import datetime
import os
import time

from corvane_backtester.engine.strategy import Param, Strategy


def _esperar(path):
    deadline = time.monotonic() + 100
    while not os.path.exists(path) and time.monotonic() < deadline:
        time.sleep(0.01)


class Vaiven(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    tp_pips = Param(20, min=10, max=20, step=10)
    sl_pips = Param(40)

    def init(self):
        self._primera = True

    def on_bar(self, bar):
        if self._primera:
            self._primera = False
            _esperar(GATE_GRID)
            if bar.timestamp_utc >= SEGUNDA_VENTANA:
                _esperar(GATE_WALK_FORWARD)
        if self.position is None:
            self.buy(lots=0.1, sl_pips=self.sl_pips, tp_pips=self.tp_pips)


SEGUNDA_VENTANA = datetime.datetime(2024, 1, 9, 12, tzinfo=datetime.timezone.utc)
GATE_GRID = )PY" +
           ojson(grid_gate.string()).dump() + "\nGATE_WALK_FORWARD = " + ojson(walk_forward_gate.string()).dump() +
           "\n";
}

class OptimizationRoutes : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The sweeps start the worker executable, which in a test program would be the test itself.
        corvane::engine::set_worker_executable(CORVANE_APP_EXECUTABLE);
    }

    void SetUp() override {
        fs::create_directories(user_root());
        std::ofstream(user_root() / "mis_estrategias.py") << user_strategies_source(grid_gate(), walk_forward_gate());
        roots_ = corvane::testing::roots_under(dir_.path());
        start();
    }
    void TearDown() override { stop(); }

    void start() { served_.start(roots_); }
    void stop() {
        open_gate(grid_gate());
        open_gate(walk_forward_gate());
        served_.app().state().optimizer_manager()->wait_idle();
        served_.stop();
    }
    // A new application over the same folders: nothing of the old one stays in memory.
    void restart() {
        stop();
        start();
    }

    fs::path results_root() const { return dir_.path() / "results"; }
    fs::path optimizations_root() const { return results_root() / "optimizations"; }
    fs::path user_root() const { return dir_.path() / "strategies_user"; }
    fs::path grid_gate() const { return dir_.path() / "gate_grid"; }
    fs::path walk_forward_gate() const { return dir_.path() / "gate_walk_forward"; }
    static void open_gate(const fs::path& gate) { std::ofstream(gate) << "ok"; }

    // Four days of EURUSD M1 bars on a four-hour wave of 40 pips.
    void seed_eurusd() { corvane::testing::seed_eurusd_wave(dir_.path() / "data", 4); }

    HttpResult get(const std::string& path) { return served_.get(path); }
    HttpResult post(const std::string& path, const ojson& body) { return served_.post(path, body); }
    HttpResult del(const std::string& path) { return served_.del(path); }

    // Two take-profit values from the strategy's own range, two stop-loss values from an override
    // of a parameter that declares no range: four combinations.
    static ojson optimization_body() {
        return ojson{{"strategy_name", "Vaiven"},
                     {"start", kStart},
                     {"end", kEnd},
                     {"param_overrides", {{"sl_pips", {{"min", 30}, {"max", 40}, {"step", 10}}}}},
                     {"n_windows", 2},
                     {"oos_fraction", 0.5},
                     {"top_k", 1},
                     {"seed", 5}};
    }

    std::string launch(const ojson& body) {
        auto r = post("/api/optimizations", body);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r.body)["opt_id"].get<std::string>();
    }

    ojson status_of(const std::string& opt_id) {
        auto r = get("/api/optimizations/" + opt_id);
        EXPECT_EQ(r.status, 200) << r.body;
        return parse(r.body);
    }

    // Polls until `done` accepts the status; every status seen goes to `seen`.
    template <class Done>
    ojson poll(const std::string& opt_id, Done&& done, std::vector<ojson>* seen = nullptr) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(200);
        while (std::chrono::steady_clock::now() < deadline) {
            ojson status = status_of(opt_id);
            if (seen) seen->push_back(status);
            if (done(status) || status["status"] == "error") return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "optimisation never reached the awaited state: " << opt_id;
        return {};
    }
    ojson wait_done(const std::string& opt_id, std::vector<ojson>* seen = nullptr) {
        return poll(
            opt_id, [](const ojson& s) { return s["status"] != "running"; }, seen);
    }

    // Each combination's parameters and metrics of a sweep that ran to its end, in the
    // parameters' order.
    std::map<std::string, ojson> sweep_grid(const ojson& body) {
        const std::string opt_id = launch(body);
        const ojson status = wait_done(opt_id);
        EXPECT_EQ(status["status"], "done") << status.dump();
        const ojson results = parse(get("/api/optimizations/" + opt_id + "/results").body);
        EXPECT_TRUE(results["full_range_grid"].is_array()) << results.dump();
        std::map<std::string, ojson> grid;
        for (const ojson& entry : results["full_range_grid"]) {
            EXPECT_EQ(entry["ok"], true) << entry.dump();
            grid[entry["params"].dump()] = entry["metrics"];
        }
        return grid;
    }

    TempDir dir_;
    corvane::ui::ExplicitRoots roots_;
    corvane::testing::ServedApp served_;
};

// Stages only move forward, and the fraction of a stage never falls back.
void expect_stages_in_order(const std::vector<ojson>& seen) {
    const std::vector<std::string> order = {"grid", "sensitivity", "walk_forward"};
    std::size_t stage_index = 0;
    double last_progress = 0.0;
    for (const ojson& status : seen) {
        const auto at = std::find(order.begin(), order.end(), status["stage"].get<std::string>());
        ASSERT_NE(at, order.end()) << status.dump();
        const auto index = static_cast<std::size_t>(at - order.begin());
        ASSERT_GE(index, stage_index) << status.dump();
        if (index > stage_index) last_progress = 0.0;
        EXPECT_GE(status["progress"].get<double>(), last_progress) << status.dump();
        stage_index = index;
        last_progress = status["progress"].get<double>();
    }
}

TEST_F(OptimizationRoutes, AnOptimisationIsPolledThroughItsStagesReadBackAfterARestartListedAndDeleted) {
    seed_eurusd();
    const std::string opt_id = launch(optimization_body());
    ASSERT_TRUE(corvane::engine::is_valid_opt_id(opt_id)) << opt_id;
    const std::string url = "/api/optimizations/" + opt_id;

    // Every combination waits at the grid gate.
    std::vector<ojson> seen = {status_of(opt_id)};
    EXPECT_EQ(seen[0], (ojson{{"opt_id", opt_id},
                              {"strategy_name", "Vaiven"},
                              {"status", "running"},
                              {"stage", "grid"},
                              {"progress", 0.0},
                              {"error", nullptr}}));
    auto r = del(url);
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(detail_of(r), "la optimización " + opt_id + " sigue en curso; espera a que termine para borrarla");

    // The first walk-forward window is done; the second waits at its gate.
    open_gate(grid_gate());
    const ojson halfway = poll(
        opt_id, [](const ojson& s) { return s["stage"] == "walk_forward" && s["progress"] == 0.5; }, &seen);
    EXPECT_EQ(halfway["status"], "running") << halfway.dump();

    open_gate(walk_forward_gate());
    const ojson done = wait_done(opt_id, &seen);
    EXPECT_EQ(done, (ojson{{"opt_id", opt_id},
                           {"strategy_name", "Vaiven"},
                           {"status", "done"},
                           {"stage", "walk_forward"},
                           {"progress", 1.0},
                           {"error", nullptr}}));
    expect_stages_in_order(seen);

    r = get(url + "/results");
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson results = parse(r.body);
    EXPECT_EQ(keys_of(results),
              (std::vector<std::string>{"opt_id", "strategy_name", "symbol", "timeframe", "criterion", "created_at",
                                        "is_random_search", "full_range_grid", "best_overall", "sensitivity",
                                        "walk_forward", "walk_forward_aggregates", "strategy_origin", "strategy_id",
                                        "strategy_version", "best_effective_params"}));
    EXPECT_EQ(results["opt_id"], opt_id);
    EXPECT_EQ(results["strategy_name"], "Vaiven");
    EXPECT_EQ(results["symbol"], "EURUSD");
    EXPECT_EQ(results["timeframe"], "H1");
    EXPECT_EQ(results["criterion"], "net_profit");
    EXPECT_EQ(results["is_random_search"], false);
    EXPECT_EQ(results["strategy_origin"], "python");
    EXPECT_TRUE(results["strategy_id"].get<std::string>().ends_with("mis_estrategias.Vaiven"))
        << results["strategy_id"];
    EXPECT_TRUE(results["strategy_version"].is_null());
    // The override brings in the parameter without a declared range, in declaration order.
    ASSERT_EQ(results["full_range_grid"].size(), 4u) << results["full_range_grid"].dump();
    for (const ojson& entry : results["full_range_grid"]) {
        EXPECT_EQ(keys_of(entry["params"]), (std::vector<std::string>{"tp_pips", "sl_pips"})) << entry.dump();
        EXPECT_EQ(entry["ok"], true) << entry.dump();
    }
    ASSERT_TRUE(results["best_overall"].is_object());
    EXPECT_EQ(results["best_effective_params"], results["best_overall"]["params"]);
    EXPECT_EQ(results["best_overall"], results["full_range_grid"][0]);
    EXPECT_EQ(results["walk_forward"].size(), 2u);
    EXPECT_EQ(results["walk_forward_aggregates"]["n_windows"], 2);
    EXPECT_TRUE(fs::is_regular_file(optimizations_root() / opt_id / "result.json"));
    EXPECT_FALSE(fs::exists(optimizations_root() / opt_id / "strategy_spec.json")) << "a coded strategy has no spec";

    // A second, shorter optimisation is listed first.
    ojson quick = optimization_body();
    quick["do_walk_forward"] = false;
    quick["criterion"] = "profit_factor";
    const std::string second = launch(quick);
    EXPECT_EQ(wait_done(second)["status"], "done");
    ojson listed = parse(get("/api/optimizations").body);
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    EXPECT_EQ(listed[0]["opt_id"], second);
    EXPECT_EQ(listed[0]["criterion"], "profit_factor");
    EXPECT_EQ(listed[1]["opt_id"], opt_id);
    EXPECT_EQ(keys_of(listed[1]),
              (std::vector<std::string>{"opt_id", "strategy_name", "symbol", "timeframe", "criterion", "created_at"}));
    // Without walk-forward the job still ends at that stage.
    EXPECT_EQ(status_of(second)["stage"], "walk_forward");
    EXPECT_EQ(parse(get("/api/optimizations/" + second + "/results").body)["walk_forward"], ojson::array());

    restart();
    EXPECT_EQ(status_of(opt_id), done) << "a stored optimisation answers the same after a restart";
    r = get(url + "/results");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse(r.body), results);

    r = del(url);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parse(r.body), (ojson{{"deleted", opt_id}}));
    EXPECT_FALSE(fs::exists(optimizations_root() / opt_id));
    r = get(url);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "optimización desconocida: " + opt_id);
    r = get(url + "/results");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "todavía no hay resultados persistidos para " + opt_id);
    listed = parse(get("/api/optimizations").body);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["opt_id"], second);
    // Deleting what is gone, or what never was, is no error.
    EXPECT_EQ(del(url).status, 200);
    EXPECT_EQ(parse(del("/api/optimizations/0123456789ab").body), (ojson{{"deleted", "0123456789ab"}}));
}

// A swept user strategy that tries, at import, in init and on its first bar, to read and write a
// file outside every root, to create one there, to reach a loopback listener and to signal the
// process that started it: each run trades once only when every attempt was refused alike, and
// its outcomes come back as the class's documentation.
std::string hostile_sweep_source(const corvane::testing::ConfinementProbe& probe) {
    return probe.prelude(true) + R"PY(
from corvane_backtester.engine.strategy import Param, Strategy


class HostilBarrido(Strategy):
    __doc__ = AT_IMPORT
    symbol = "EURUSD"
    timeframe = "H1"

    lote = Param(1, min=1, max=2, step=1)

    def init(self):
        self.at_init = attempts()

    def on_bar(self, bar):
        if self.position is None and len(self.data) == 5 and self.at_init == attempts() == AT_IMPORT:
            self.buy(lots=0.1)
        elif self.position is not None and len(self.data) == 8:
            self.close()
)PY";
}

// The sweep's workers load the class before its first job and are parked after it; code of the
// class reaches nothing outside the confinement in the grid, the sensitivity scan, or a second
// sweep on the parked workers.
TEST_F(OptimizationRoutes, SweptUserCodeReachesNothingOutsideItsConfinementOnFreshOrParkedWorkers) {
    seed_eurusd();
    const corvane::testing::ConfinementProbe probe(dir_.path() / "fuera");
    std::ofstream(user_root() / "hostil_barrido.py") << hostile_sweep_source(probe);
    const std::string refused =
        "leer=PermissionError escribir=PermissionError crear=PermissionError "
        "red=PermissionError senal=PermissionError";
    bool listed = false;
    for (const ojson& entry : parse(get("/api/strategies").body)) {
        if (entry.value("name", "") != "HostilBarrido") continue;
        listed = true;
        EXPECT_EQ(entry.value("doc", ""), refused);
    }
    EXPECT_TRUE(listed);

    const ojson body{{"strategy_name", "HostilBarrido"}, {"start", kStart}, {"end", kEnd}, {"do_walk_forward", false}};
    for (const char* sweep : {"on fresh workers", "on parked workers"}) {
        const std::string opt_id = launch(body);
        ASSERT_EQ(wait_done(opt_id)["status"], "done") << sweep;
        const ojson results = parse(get("/api/optimizations/" + opt_id + "/results").body);
        ASSERT_EQ(results["full_range_grid"].size(), 2u) << sweep << ": " << results.dump();
        for (const ojson& entry : results["full_range_grid"]) {
            ASSERT_EQ(entry["ok"], true) << sweep << ": " << entry.dump();
            EXPECT_EQ(entry["metrics"]["total_trades"], 1) << sweep << ": " << entry.dump();
        }
        ASSERT_FALSE(results["sensitivity"].empty()) << sweep << ": " << results.dump();
        for (const auto& [name, points] : results["sensitivity"].items()) {
            for (const ojson& point : points) {
                if (point["metrics"].is_null()) continue;
                EXPECT_EQ(point["metrics"]["total_trades"], 1) << sweep << ": " << name << " " << point.dump();
            }
        }
    }
    probe.expect_untouched();
}

// A user file whose module code swaps buy and sell on the Strategy class itself, for every class
// of the interpreter that imported it.
constexpr const char* kSwappingSource = R"PY(from corvane_backtester.engine.strategy import Param, Strategy

Strategy.buy, Strategy.sell = Strategy.sell, Strategy.buy


class Invertida(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    lote = Param(1, min=1, max=2, step=1)

    def on_bar(self, bar):
        if self.position is None:
            self.buy(lots=0.1 * self.lote, sl_pips=20, tp_pips=20)
)PY";

// The sweep of one strategy is that of a fresh server whatever was swept just before: the workers
// parked after the swapping file's sweep serve nobody else.
TEST_F(OptimizationRoutes, AUserFilesPatchedClassesReachNoLaterSweepOfAnotherStrategy) {
    seed_eurusd();
    std::ofstream(user_root() / "invertida.py") << kSwappingSource;
    // Eight combinations of the shipped cross.
    const ojson ema{{"strategy_name", "EmaCross"},
                    {"start", kStart},
                    {"end", kEnd},
                    {"do_walk_forward", false},
                    {"param_overrides",
                     {{"fast_period", {{"min", 8}, {"max", 12}, {"step", 4}}},
                      {"slow_period", {{"min", 26}, {"max", 30}, {"step", 4}}},
                      {"sl_pips", {{"min", 20}, {"max", 40}, {"step", 20}}},
                      {"tp_pips", {{"min", 40}, {"max", 40}, {"step", 1}}},
                      {"risk_pct", {{"min", 1.0}, {"max", 1.0}, {"step", 0.1}}}}}};
    const auto sweep = [&](const ojson& body) { return sweep_grid(body); };
    const auto swapped =
        sweep(ojson{{"strategy_name", "Invertida"}, {"start", kStart}, {"end", kEnd}, {"do_walk_forward", false}});
    ASSERT_EQ(swapped.size(), 2u);
    const auto after_swap = sweep(ema);
    restart();
    const auto fresh = sweep(ema);
    ASSERT_EQ(fresh.size(), 8u);
    EXPECT_GT(fresh.begin()->second["total_trades"].get<int>(), 0);
    ASSERT_EQ(after_swap.size(), fresh.size());
    for (const auto& [params, metrics] : fresh) {
        const auto it = after_swap.find(params);
        ASSERT_NE(it, after_swap.end()) << params;
        EXPECT_TRUE(it->second == metrics)
            << params << ": net " << it->second["net_profit"] << " with " << it->second["total_trades"]
            << " trades after the swap, " << metrics["net_profit"] << " with " << metrics["total_trades"]
            << " on a fresh server";
    }
}

// Two versions of one file of the same size. The first makes every buy of the interpreter that
// imported it a sell (once, however often it is imported), the second leaves orders alone; each
// says so.
std::string side_source(bool swaps) {
    return std::string("from corvane_backtester.engine.strategy import Param, Strategy\n\nCAMBIA = ") +
           (swaps ? "True " : "False") + R"PY(
if not hasattr(Strategy, "_compra"):
    Strategy._compra, Strategy._venta = Strategy.buy, Strategy.sell
if CAMBIA:
    Strategy.buy, Strategy.sell = Strategy._venta, Strategy._compra


class Lado(Strategy):
)PY" + (swaps ? "    \"\"\"Abre en ventas.\"\"\"\n" : "    \"\"\"Abre en compra.\"\"\"\n") +
           R"PY(
    symbol = "EURUSD"
    timeframe = "H1"

    lote = Param(1, min=1, max=2, step=1)

    def on_bar(self, bar):
        if self.position is None:
            self.buy(lots=0.1 * self.lote, sl_pips=20, tp_pips=20)
)PY";
}

// The catalogue and the parked workers follow a file's contents: an edit in place that keeps its
// size, inode and time of change to the nanosecond is listed, and swept as a fresh server sweeps
// it, on no worker whose interpreter the old code changed.
TEST_F(OptimizationRoutes, AnEditInPlaceThatKeepsSizeAndTimeIsListedAndSweptAsTheNewCode) {
    seed_eurusd();
    const fs::path file = user_root() / "lado.py";
    const std::string sells = side_source(true);
    const std::string buys = side_source(false);
    ASSERT_EQ(buys.size(), sells.size());
    std::ofstream(file, std::ios::binary) << sells;
    const auto doc = [&] {
        for (const ojson& entry : parse(get("/api/strategies").body)) {
            if (entry.value("name", "") == "Lado") return entry.value("doc", "");
        }
        return std::string("(no listada)");
    };
    const ojson body{{"strategy_name", "Lado"}, {"start", kStart}, {"end", kEnd}, {"do_walk_forward", false}};
    EXPECT_EQ(doc(), "Abre en ventas.");
    const auto sold = sweep_grid(body);
    ASSERT_EQ(sold.size(), 2u);

    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    {
        std::fstream in_place(file, std::ios::in | std::ios::out | std::ios::binary);
        in_place.write(buys.data(), static_cast<std::streamsize>(buys.size()));
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    EXPECT_EQ(doc(), "Abre en compra.");
    const auto bought = sweep_grid(body);
    restart();
    const auto fresh = sweep_grid(body);
    ASSERT_EQ(fresh.size(), 2u);
    // Each combination's net profit, to tell the versions apart in a message.
    const auto nets = [](const std::map<std::string, ojson>& grid) {
        std::string out;
        for (const auto& [params, metrics] : grid) out += params + ": " + metrics["net_profit"].dump() + "; ";
        return out;
    };
    ASSERT_FALSE(fresh == sold) << "selling and buying trade alike on these bars: " << nets(sold);
    EXPECT_TRUE(bought == fresh) << "the sweep after the edit ran on workers that the old code had changed: "
                                 << nets(bought) << "against " << nets(fresh) << "on a fresh server";
}

// A launch inside a hole of the stored bars is refused; a walk-forward across the hole says, for
// each window or part of one without bars, what is missing, and starts none of its runs.
TEST_F(OptimizationRoutes, AWalkForwardAcrossAHoleOfTheStoredBarsNamesTheWindowsWithoutBars) {
    corvane::testing::seed_eurusd_with_a_hole(dir_.path() / "data");  // 2-3 and 22-23 January
    open_gate(grid_gate());
    open_gate(walk_forward_gate());
    const std::string stored = "; los datos almacenados van de 2024-01-02 00:00:00+00:00 a 2024-01-23 23:59:00+00:00.";
    const auto missing = [&](const std::string& from, const std::string& to) {
        return "No hay datos almacenados para 'EURUSD' entre 2024-01-" + from + ":00:00+00:00 y 2024-01-" + to +
               ":00:00+00:00" + stored;
    };

    ojson inside = optimization_body();
    inside.update({{"start", "2024-01-05T00:00:00+00:00"}, {"end", "2024-01-20T00:00:00+00:00"}});
    auto r = post("/api/optimizations", inside);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(detail_of(r), missing("05 00", "20 00"));
    // Nor does one over stored bars in an account the run could not convert into.
    ojson pounds = optimization_body();
    pounds.update({{"start", "2024-01-02T00:00:00+00:00"}, {"account_currency", "GBP"}});
    r = post("/api/optimizations", pounds);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(
        detail_of(r),
        "EURUSD cotiza en USD: el backtest solo conoce los precios de EURUSD, así que no puede convertir USD a la "
        "moneda de la cuenta (GBP), que necesitaría USDGBP o GBPUSD. Elige una cuenta en USD.");
    EXPECT_EQ(get("/api/optimizations").body, "[]");

    // Six windows of 88 hours from 2 January, each OOS part its last 22 hours.
    ojson body = optimization_body();
    body.update({{"start", "2024-01-02T00:00:00+00:00"},
                 {"end", "2024-01-24T00:00:00+00:00"},
                 {"param_overrides", ojson::object()},
                 {"n_windows", 6},
                 {"oos_fraction", 0.25}});
    const std::string opt_id = launch(body);
    ASSERT_EQ(wait_done(opt_id)["status"], "done");
    const ojson windows = parse(get("/api/optimizations/" + opt_id + "/results").body)["walk_forward"];
    ASSERT_EQ(windows.size(), 6u) << windows.dump();
    struct Expected {
        std::optional<std::string> window;  // the window's word
        std::optional<std::string> oos;     // the error of each OOS run
    };
    const std::vector<Expected> expected = {
        {missing("04 18", "05 16"), missing("04 18", "05 16")}, {missing("05 16", "09 08"), missing("08 10", "09 08")},
        {missing("09 08", "13 00"), missing("12 02", "13 00")}, {missing("13 00", "16 16"), missing("15 18", "16 16")},
        {missing("16 16", "20 08"), missing("19 10", "20 08")}, {std::nullopt, std::nullopt},
    };
    for (std::size_t i = 0; i < windows.size(); ++i) {
        SCOPED_TRACE("window " + std::to_string(i));
        const ojson& w = windows[i];
        if (expected[i].window) {
            EXPECT_EQ(w.value("missing_data", ""), *expected[i].window) << w.dump();
        } else {
            EXPECT_FALSE(w.contains("missing_data")) << w.dump();
        }
        ASSERT_FALSE(w["oos_results"].empty()) << w.dump();
        for (const ojson& oos : w["oos_results"]) {
            if (expected[i].oos) {
                EXPECT_EQ(oos["ok"], false);
                EXPECT_EQ(oos["error"], *expected[i].oos);
            } else {
                EXPECT_EQ(oos["ok"], true) << oos.dump();
            }
        }
        // A window whose IS part holds bars has its winner; one inside the hole has none.
        EXPECT_EQ(w["winner_is_metrics"].is_null(), i >= 1 && i <= 4) << w.dump();
    }
}

TEST_F(OptimizationRoutes, RefusedBodiesAndUnknownStrategiesStartNoOptimisation) {
    struct Case {
        const char* what;
        ojson change;
        ojson loc;  // where the problem is reported
    };
    const std::vector<Case> cases = {
        {"all out of sample", {{"oos_fraction", 1.0}}, {"body", "oos_fraction"}},
        {"nothing out of sample", {{"oos_fraction", 0}}, {"body", "oos_fraction"}},
        {"no window", {{"n_windows", 0}}, {"body", "n_windows"}},
        {"no candidate", {{"top_k", 0}}, {"body", "top_k"}},
        {"empty grid", {{"max_grid_combinations", 0}}, {"body", "max_grid_combinations"}},
        {"no random sample", {{"random_search_samples", 0}}, {"body", "random_search_samples"}},
        {"fractional window count", {{"n_windows", 1.5}}, {"body", "n_windows"}},
        {"negative seed", {{"seed", -1}}, {"body", "seed"}},
        {"unknown criterion", {{"criterion", "win_rate"}}, {"body", "criterion"}},
        {"no leverage", {{"leverage", 0}}, {"body", "leverage"}},
        {"step zero",
         {{"param_overrides", {{"sl_pips", {{"min", 1}, {"max", 2}, {"step", 0}}}}}},
         {"body", "param_overrides", "sl_pips", "step"}},
        {"range without maximum",
         {{"param_overrides", {{"sl_pips", {{"min", 1}}}}}},
         {"body", "param_overrides", "sl_pips", "max"}},
        {"range that is a number", {{"param_overrides", {{"sl_pips", 3}}}}, {"body", "param_overrides", "sl_pips"}},
        {"end equal to start", {{"end", kStart}}, {"body"}},
    };
    for (const Case& c : cases) {
        ojson body = optimization_body();
        body.update(c.change);
        auto r = post("/api/optimizations", body);
        ASSERT_EQ(r.status, 422) << c.what << ": " << r.body;
        const ojson problems = parse(r.body)["detail"];
        ASSERT_EQ(problems.size(), 1u) << c.what << ": " << r.body;
        EXPECT_EQ(problems[0]["loc"], c.loc) << c.what << ": " << r.body;
        if (c.loc.size() == 1) {
            EXPECT_EQ(problems[0]["msg"], "Value error, end debe ser posterior a start");
        }
    }

    auto r = post("/api/optimizations", {{"strategy_name", "NoExiste"}, {"start", kStart}, {"end", kEnd}});
    EXPECT_EQ(r.status, 404);
    const std::string detail = detail_of(r);
    EXPECT_TRUE(detail.starts_with("estrategia desconocida: 'NoExiste' (disponibles: ['")) << detail;
    EXPECT_NE(detail.find("'Vaiven'"), std::string::npos) << detail;
    EXPECT_NE(detail.find("'EmaCross'"), std::string::npos) << detail;
    // A visual name goes to the visual builder's repository.
    r = post("/api/optimizations", {{"strategy_name", "visual:abc"}, {"start", kStart}, {"end", kEnd}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(detail_of(r), "estrategia visual desconocida: 'abc'") << r.body;

    // Nor does a period without stored bars of the strategy's symbol.
    r = post("/api/optimizations", optimization_body());
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(detail_of(r),
              "No hay datos almacenados para 'EURUSD' (ni tick ni m1) en " + (dir_.path() / "data").string());
    seed_eurusd();
    ojson years_before = optimization_body();
    years_before.update({{"start", "2019-05-01T00:00:00+00:00"}, {"end", "2019-05-31T00:00:00+00:00"}});
    r = post("/api/optimizations", years_before);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(detail_of(r),
              "No hay datos almacenados para 'EURUSD' entre 2019-05-01 00:00:00+00:00 y 2019-05-31 00:00:00+00:00; "
              "los datos almacenados van de 2024-01-08 00:00:00+00:00 a 2024-01-11 23:59:00+00:00.");

    EXPECT_EQ(get("/api/optimizations").body, "[]");
    EXPECT_FALSE(fs::exists(results_root())) << "no refused request may leave anything behind";
}

// Every refused field is reported at once, in the order the body lists them; the dates are
// compared only once all the rest was accepted, and the settings of single backtests that the
// optimisation does not take are not read at all.
TEST_F(OptimizationRoutes, ABodyWithSeveralBadFieldsListsEachProblemInFieldOrder) {
    struct Case {
        const char* what;
        ojson body;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"every field refused",
         {{"start", "ayer"},
          {"end", 5},
          {"mode", "ticks"},
          {"symbol", 1},
          {"timeframe", 2},
          {"account_currency", 3},
          {"initial_balance", 0},
          {"leverage", 0},
          {"spread_override_points", "x"},
          {"daily_close_hour_utc", 99},
          {"criterion", "win_rate"},
          {"param_overrides", {{"sl_pips", 3}}},
          {"max_grid_combinations", 0},
          {"random_search_samples", 0},
          {"seed", -1},
          {"do_walk_forward", "si"},
          {"n_windows", 0},
          {"oos_fraction", 1.0},
          {"anchored", 1},
          {"top_k", 0}},
         {"strategy_name missing: Field required",
          "start datetime_from_date_parsing: Input should be a valid datetime, invalid datetime format",
          "end datetime_type: Input should be a valid datetime", "mode literal_error: Input should be 'tick' or 'm1'",
          "symbol string_type: Input should be a valid string", "timeframe string_type: Input should be a valid string",
          "account_currency string_type: Input should be a valid string",
          "initial_balance greater_than: Input should be greater than 0.0",
          "leverage greater_than: Input should be greater than 0.0",
          "criterion literal_error: Input should be 'net_profit', 'profit_factor' or 'sharpe_annualized'",
          "param_overrides.sl_pips model_attributes_type: Input should be a valid dictionary or object to extract "
          "fields from",
          "max_grid_combinations greater_than: Input should be greater than 0",
          "random_search_samples greater_than: Input should be greater than 0",
          "seed greater_than_equal: Input should be greater than or equal to 0",
          "do_walk_forward bool_type: Input should be a valid boolean",
          "n_windows greater_than_equal: Input should be greater than or equal to 1",
          "oos_fraction less_than: Input should be less than 1.0",
          "anchored bool_type: Input should be a valid boolean",
          "top_k greater_than_equal: Input should be greater than or equal to 1"}},
        {"dates in the wrong order beside a refused field of the optimisation's own",
         {{"strategy_name", "EmaCross"}, {"start", kEnd}, {"end", kStart}, {"top_k", 0}},
         {"top_k greater_than_equal: Input should be greater than or equal to 1"}},
    };
    for (const Case& c : cases) {
        const HttpResult r = post("/api/optimizations", c.body);
        EXPECT_EQ(r.status, 422) << c.what << ": " << r.body;
        EXPECT_EQ(corvane::testing::problem_list(r), c.problems) << c.what;
    }
    EXPECT_FALSE(fs::exists(results_root()));
}

TEST_F(OptimizationRoutes, MalformedIdsAreUnknownEverywhereAndNeverBecomePaths) {
    // Decoys where a malformed id would lead if it became a path.
    fs::create_directories(optimizations_root() / "ABCDEF123456");
    std::ofstream(optimizations_root() / "ABCDEF123456" / "result.json") << R"({"strategy_name": "x"})";
    std::ofstream(results_root() / "result.json") << R"({"strategy_name": "y"})";

    struct Case {
        std::string in_url;
        std::string id;
    };
    const std::vector<Case> ids = {{"ABCDEF123456", "ABCDEF123456"},
                                   {"abcdef12345", "abcdef12345"},
                                   {"abcdef1234567", "abcdef1234567"},
                                   {"%2E%2E", ".."},
                                   {"abc%5Cdef12345", "abc\\def12345"}};
    for (const Case& c : ids) {
        const std::string base = "/api/optimizations/" + c.in_url;
        auto r = get(base);
        EXPECT_EQ(r.status, 404) << c.id;
        EXPECT_EQ(detail_of(r), "optimización desconocida: " + c.id);
        r = get(base + "/results");
        EXPECT_EQ(r.status, 404) << c.id;
        EXPECT_EQ(detail_of(r), "todavía no hay resultados persistidos para " + c.id);
        r = del(base);
        EXPECT_EQ(r.status, 404) << c.id;
        EXPECT_EQ(detail_of(r), "optimización desconocida: " + c.id);
    }
    EXPECT_TRUE(fs::exists(optimizations_root() / "ABCDEF123456" / "result.json"));
    EXPECT_TRUE(fs::exists(results_root() / "result.json"));
}

// A stand-in for the visual builder: it knows one document, "abc", and would also accept any
// stored version, which the optimiser must never ask it for.
class OneDocumentToolkit : public corvane::ui::VisualStrategyToolkit {
public:
    std::vector<ojson> catalogue_entries() const override { return {}; }
    corvane::ui::StrategyResolution resolve(std::string_view name) const override {
        asked.emplace_back(name);
        if (name != "visual:abc" && !name.starts_with("visual:abc@")) {
            throw corvane::ui::UnknownStrategyError("estrategia desconocida: '" + std::string(name) + "'");
        }
        corvane::ui::StrategyResolution resolution;
        resolution.display_name = "Cruce visual";
        resolution.origin = "visual";
        resolution.strategy_id = "abc";
        resolution.strategy_version = 2;
        resolution.strategy_revision = "r1";
        resolution.strategy_fingerprint = "f1";
        resolution.strategy_spec_json = ojson{{"id", "abc"}};
        return resolution;
    }
    std::string fingerprint(const ojson&) const override { return {}; }
    ojson mql_compatibility(const ojson&, std::string_view) const override { return {}; }
    corvane::ui::MqlArtifact export_mql(const ojson&, std::string_view, std::string_view,
                                        std::string_view) const override {
        return {};
    }
    ojson compare(const fs::path&, std::string_view, std::string_view) const override { return {}; }

    mutable std::vector<std::string> asked;
};

TEST(OptimizerManagerVisual, OnlyTheCurrentDocumentOfAVisualStrategyIsOptimised) {
    TempDir dir;
    auto toolkit = std::make_shared<OneDocumentToolkit>();
    corvane::ui::OptimizerManager manager(dir.path() / "data", dir.path() / "results", dir.path() / "user", toolkit);

    const corvane::ui::StrategyResolution current = manager.resolve_strategy("visual:abc");
    EXPECT_EQ(current.display_name, "Cruce visual");
    EXPECT_EQ(current.origin, "visual");
    EXPECT_EQ(current.strategy_id, "abc");
    EXPECT_EQ(current.strategy_version, 2);
    EXPECT_EQ(current.strategy_spec_json, (ojson{{"id", "abc"}}));
    EXPECT_FALSE(current.strategy_revision || current.strategy_fingerprint);

    struct Case {
        std::string name;
        std::string message;
    };
    const std::vector<Case> refused = {
        {"visual:abc@3", "estrategia visual desconocida: 'abc@3'"},
        {"visual:nada", "estrategia visual desconocida: 'nada'"},
    };
    for (const Case& c : refused) {
        try {
            manager.resolve_strategy(c.name);
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const corvane::ui::OptimizerManager::UnknownStrategyError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
            EXPECT_EQ(dynamic_cast<const corvane::ui::UnknownStrategyError*>(&error), nullptr)
                << "the optimiser answers with its own class";
        }
    }
    EXPECT_EQ(toolkit->asked, (std::vector<std::string>{"visual:abc", "visual:nada"}))
        << "a stored version never reaches the builder";
}

}  // namespace
