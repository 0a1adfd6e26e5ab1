// Backtests as a user launches them: one year of synthetic EURUSD M1 bars (the 377,280 minutes of
// the weekdays of 2024) written as a StrategyQuant X export and imported with the data command
// line, then runs launched with POST /api/backtests on the application served on loopback and
// polled until "done". Launch, the job thread, persisting the run folder and the polling are all
// inside the measure.
//
//   - user_ema_cross_m1 / _h1: an EMA(12)/EMA(26) cross written as a user strategy, flat until a
//     cross, then one entry with risk_pct=1.0, sl_pips=30, tp_pips=60 (a few hundred trades);
//   - user_pass_m1: a user strategy whose on_bar does nothing, for the cost of the Python call per
//     bar (compare with the engine-only run in corvane_bench_engine);
//   - builtin_ema_cross_m1: the built-in EmaCross, which reverses on every cross;
//   - visual_ema_cross_m1: the same rules as user_ema_cross as a visual strategy stored through
//     the builder's routes and run by the native visual runtime, its per-bar trace included;
//   - BM_VisualSweepH1/threads: 100 combinations of that visual strategy's fast and slow periods
//     on H1, evaluated in process on 1, 2, 4 or 8 threads (the grid step of an optimisation);
//   - BM_CodedSweepH1/program: the user EMA cross with its periods as parameters (fast_period 5..14
//     x slow_period 20..38 step 2, 100 combinations) optimised on H1 without walk-forward through
//     POST /api/optimizations, to "done" (the grid in worker processes, then the sensitivity scan
//     on the same workers; cpu_s counts the workers too, of the last sweep; first_s is the wall
//     time of the first sweep, which starts the workers, where the later ones find them parked
//     since the sweep before); program 1: the worker program beside the application, as
//     installed; 0: the application binary started as worker;
//   - BM_FirstRunFreshServer/delay_ms: the application binary started headless over the same data,
//     and delay_ms after /api/health first answers (0: at once; 1000: a trader's first click),
//     the user EMA cross on M1 as its first job (launch to "done"; the process start is outside
//     the measure, a new process each iteration); health_s is the median time from the process
//     start to that first answer, later_run_s the median of the same job run again in each of
//     those servers.
//   - BM_FirstSweepFreshServer/delay_ms: the sweep of BM_CodedSweepH1 as the first job of such a
//     server, installed with its worker program beside it (launch to "done"); later_sweep_s is the
//     median of the same sweep again in each of those servers, on the workers the first one parked.
//
// Counters: bars/s, trades, the CPU seconds of the whole process during the run (cpu_s: the job,
// the server and the polling; on a busy machine the wall time waits for cores, this does not), and
// the server's peak resident memory during the run above what it held just before the launch
// (rss_growth_mb; the peak is reset through /proc/self/clear_refs). Status is polled every 5 ms.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/optimizer.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/market_data/data_cli.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "corvane_backtester/ui/visual/visual_toolkit.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "user_ema_cross.hpp"

namespace fs = std::filesystem;
namespace common = corvane::common;
using common::ojson;

namespace {

// A strategy whose on_bar does nothing, beside the EMA cross: the job's cost without the rules.
constexpr const char* kEmptyOnBarStrategy = R"PY(
from corvane_backtester.engine.strategy import Strategy


class NadaPorVela(Strategy):
    symbol = "EURUSD"
    timeframe = "M1"

    def on_bar(self, bar):
        pass
)PY";

// The same rules with the periods as parameters, for the sweeps (appended to the module of
// CruceUsuario, whose on_bar it keeps).
constexpr const char* kUserEmaCrossParams = R"PY(

class CruceUsuarioParam(CruceUsuario):
    timeframe = "H1"
    fast_period = Param(12, min=5, max=14)
    slow_period = Param(26, min=20, max=38, step=2)

    def init(self):
        self.fast = self.I(talib.EMA, self.data.close, timeperiod=int(self.fast_period))
        self.slow = self.I(talib.EMA, self.data.close, timeperiod=int(self.slow_period))
)PY";

// kB of a "VmRSS:" or "VmHWM:" line of /proc/self/status.
double status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size()));
    }
    return 0.0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double process_cpu_seconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The CPU seconds of this process's children still running (workers parked between sweeps, which
// RUSAGE_CHILDREN counts only once they are reaped).
double live_children_cpu_seconds() {
    double ticks = 0.0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream children(task.path() / "children");
        for (long pid = 0; children >> pid;) {
            std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
            std::string text;
            std::getline(stat_file, text);
            const auto close = text.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(text.substr(close + 2));
            std::string field;
            // utime and stime are the 14th and 15th fields, the 12th and 13th after the name.
            for (int i = 0; i < 11 && fields >> field; ++i) {
            }
            double utime = 0.0;
            double stime = 0.0;
            if (fields >> utime >> stime) ticks += utime + stime;
        }
    }
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ojson literal(int v, const char* type) { return ojson{{"type", "literal"}, {"value_type", type}, {"value", v}}; }

// Flat until the averages cross, then one entry: a buy on a cross above, a sell on a cross below,
// 1 % risk, SL 30 / TP 60 pips; fast and slow are parameters (12 and 26).
ojson visual_ema_cross() {
    const char* fast = "aaaaaaaa-0000-4000-8000-00000000000f";
    const char* slow = "aaaaaaaa-0000-4000-8000-00000000000a";
    const auto param = [](const char* id, const char* name, int value) {
        return ojson{{"id", id},         {"name", name}, {"value_type", "bars"},
                     {"default", value}, {"minimum", 2}, {"maximum", 200}};
    };
    const auto ema = [](const char* id, const char* param_id) {
        return ojson{{"id", id},
                     {"type", "moving_average"},
                     {"method", "EMA"},
                     {"source", {{"type", "ohlc"}, {"field", "close"}}},
                     {"period", {{"type", "parameter_ref"}, {"parameter_id", param_id}}}};
    };
    const auto entry = [&](const char* name, const char* op, const char* action) {
        return ojson{{"name", name},
                     {"kind", "entry"},
                     {"when",
                      {{"type", "logic"},
                       {"operator", "and"},
                       {"inputs", ojson::array({{{"type", "position_state"}, {"state", "flat"}},
                                                {{"type", "cross"},
                                                 {"operator", op},
                                                 {"left", {{"type", "indicator_ref"}, {"indicator_id", fast}}},
                                                 {"right", {{"type", "indicator_ref"}, {"indicator_id", slow}}}}})}}},
                     {"then", ojson::array({{{"action", action},
                                             {"risk", {{"value", literal(1, "percent")}}},
                                             {"stop_loss", {{"mode", "pips"}, {"value", literal(30, "pips")}}},
                                             {"take_profit", {{"mode", "pips"}, {"value", literal(60, "pips")}}}}})}};
    };
    return ojson{
        {"schema_version", 2},
        {"metadata", {{"name", "Cruce EMA visual"}}},
        {"symbol", "EURUSD"},
        {"timeframe", {{"unit", "M"}, {"multiple", 1}}},
        {"parameters", ojson::array({param("bbbbbbbb-0000-4000-8000-00000000000f", "fast", 12),
                                     param("bbbbbbbb-0000-4000-8000-00000000000a", "slow", 26)})},
        {"indicators", ojson::array({ema(fast, "bbbbbbbb-0000-4000-8000-00000000000f"),
                                     ema(slow, "bbbbbbbb-0000-4000-8000-00000000000a")})},
        {"rules", ojson::array({entry("Compra", "crosses_above", "buy"), entry("Venta", "crosses_below", "sell")})}};
}

struct Server {
    fs::path root;
    std::string visual_name;
    std::size_t bars = 0;
    double idle_rss_mb = 0.0;
    corvane::testing::ServedApp served;

    Server() {
        root = fs::temp_directory_path() / ("corvane-bench-job-" + common::random_hex12());
        fs::create_directories(root / "strategies_user");
        std::ofstream(root / "strategies_user" / "estrategias_bench.py")
            << kUserEmaCrossStrategy << "\nfrom corvane_backtester.engine.strategy import Param\n"
            << kUserEmaCrossParams << kEmptyOnBarStrategy;
        const fs::path csv = root / "EURUSD_M1.csv";
        bars = write_export(csv);
        std::ostringstream out, err;
        const int rc = corvane::ui::run_data_cli({"import-sqx", csv.string(), "--symbol", "EURUSD", "--tz-offset", "0",
                                                  "--price-side", "bid", "--data-root", (root / "data").string()},
                                                 out, err);
        if (rc != 0) throw std::runtime_error("import-sqx falló: " + err.str());
        fs::remove(csv);
        served.start(corvane::testing::roots_under(root));
        // The interpreter starts with the first catalogue.
        if (served.get("/api/strategies").status != 200) throw std::runtime_error("catálogo no disponible");
        const auto stored =
            served.post("/api/strategy-tavine/strategies", ojson{{"strategy_spec_json", visual_ema_cross()}});
        if (stored.status != 201) throw std::runtime_error("estrategia visual rechazada: " + stored.body);
        visual_name = "visual:" + ojson::parse(stored.body)["strategy_spec_json"]["id"].get<std::string>();
        idle_rss_mb = status_kb("VmRSS:") / 1024.0;
    }
    ~Server() {
        served.app().state().backtest_manager()->wait_idle();
        served.stop();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // "Date,Time,Open,High,Low,Close,Volume" rows of every weekday minute of 2024, a seeded walk.
    static std::size_t write_export(const fs::path& file) {
        std::ofstream out(file, std::ios::binary);
        out << "Date,Time,Open,High,Low,Close,Volume\r\n";
        std::mt19937_64 rng(2024);
        std::uniform_real_distribution<double> step(-0.0002, 0.0002);
        double close = 1.1;
        std::size_t rows = 0;
        char line[160];
        const common::UtcMicros end = common::from_civil({2025, 1, 1, 0, 0, 0, 0});
        for (common::UtcMicros t = common::from_civil({2024, 1, 1, 0, 0, 0, 0}); t < end;
             t += common::kMicrosPerMinute) {
            if (common::weekday(t) >= 5) continue;
            const double open = close;
            close += step(rng);
            const auto c = common::to_civil(t);
            const int n = std::snprintf(line, sizeof line, "%04d.%02d.%02d,%02d:%02d,%.5f,%.5f,%.5f,%.5f,%d\r\n",
                                        c.year, c.month, c.day, c.hour, c.minute, open, std::max(open, close) + 0.0001,
                                        std::min(open, close) - 0.0001, close, static_cast<int>(rows % 300) + 1);
            out.write(line, n);
            ++rows;
        }
        return rows;
    }
};

Server& server() {
    static Server s;
    return s;
}

void BM_JobYear(benchmark::State& state, const char* strategy, const char* timeframe) {
    Server& s = server();
    const ojson body{{"strategy_name", std::string(strategy) == "visual" ? s.visual_name : std::string(strategy)},
                     {"timeframe", timeframe},
                     {"start", "2024-01-01T00:00:00+00:00"},
                     {"end", "2024-12-31T23:59:00+00:00"}};
    double trades = 0.0;
    double growth_mb = 0.0;
    double cpu_s = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_peak_rss();
        const double before_kb = status_kb("VmRSS:");
        const double cpu_before = process_cpu_seconds();
        state.ResumeTiming();
        const auto launched = s.served.post("/api/backtests", body);
        if (launched.status != 200) {
            state.SkipWithError(("lanzamiento rechazado: " + launched.body).c_str());
            return;
        }
        const std::string run_id = ojson::parse(launched.body)["run_id"].get<std::string>();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        std::string status = "running";
        while (status == "running" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            status = ojson::parse(s.served.get("/api/backtests/" + run_id).body)["status"].get<std::string>();
        }
        state.PauseTiming();
        cpu_s = process_cpu_seconds() - cpu_before;
        growth_mb = (status_kb("VmHWM:") - before_kb) / 1024.0;
        if (status != "done") {
            state.SkipWithError(("el backtest no terminó: " + s.served.get("/api/backtests/" + run_id).body).c_str());
            return;
        }
        const fs::path folder = s.root / "results" / run_id;
        trades = ojson::parse(common::read_file(folder / corvane::engine::METRICS_FILE))["total_trades"].get<double>();
        s.served.del("/api/backtests/" + run_id);
        state.ResumeTiming();
    }
    state.counters["bars"] = static_cast<double>(s.bars);
    state.counters["trades"] = trades;
    state.counters["rss_growth_mb"] = growth_mb;
    state.counters["cpu_s"] = cpu_s;
    state.counters["idle_rss_mb"] = s.idle_rss_mb;
    state.counters["bars_per_second"] = benchmark::Counter(
        static_cast<double>(s.bars) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_JobYear, user_ema_cross_m1, "CruceUsuario", "M1")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_JobYear, user_ema_cross_h1, "CruceUsuario", "H1")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_JobYear, user_pass_m1, "NadaPorVela", "M1")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_JobYear, builtin_ema_cross_m1, "EmaCross", "M1")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_JobYear, visual_ema_cross_m1, "visual", "M1")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The grid of a visual optimisation: fast 5..14 x slow 20..38 step 2, one year of H1.
void BM_VisualSweepH1(benchmark::State& state) {
    Server& s = server();
    const corvane::ui::VisualToolkit toolkit(s.served.app().state().visual_repository());
    const auto resolution = toolkit.resolve(s.visual_name);
    std::vector<corvane::engine::ParamCombination> grid;
    for (int fast = 5; fast < 15; ++fast) {
        for (int slow = 20; slow < 40; slow += 2) grid.push_back({{"fast", fast}, {"slow", slow}});
    }
    corvane::engine::BacktestConfig config;
    config.start = common::from_civil({2024, 1, 1, 0, 0, 0, 0});
    config.end = common::from_civil({2024, 12, 31, 23, 59, 0, 0});
    config.timeframe = "H1";
    std::size_t ok = 0;
    for (auto _ : state) {
        const auto results = corvane::engine::evaluate_param_grid(
            *resolution.strategy_cls, grid, config, s.root / "data", corvane::engine::OptimizationCriterion::net_profit,
            static_cast<unsigned>(state.range(0)));
        ok =
            static_cast<std::size_t>(std::count_if(results.begin(), results.end(), [](const auto& r) { return r.ok; }));
    }
    state.counters["combinations"] = static_cast<double>(grid.size());
    state.counters["ok"] = static_cast<double>(ok);
}
BENCHMARK(BM_VisualSweepH1)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// GET /api/strategies over a user folder of 20 files (the EMA cross under 20 class names), which
// a confined worker imports whenever a file beneath the folder changed: first_ms is the first
// request of a fresh server, then one file is touched before every request.
void BM_StrategyCatalogue(benchmark::State& state) {
    const corvane::testing::TempDir root;
    const fs::path user = root.path() / "strategies_user";
    fs::create_directories(user);
    for (int i = 0; i < 20; ++i) {
        std::string text = kUserEmaCrossStrategy;
        const std::string name = "class CruceUsuario";
        text.replace(text.find(name), name.size(), name + std::to_string(i));
        std::ofstream(user / ("cruce_" + std::to_string(i) + ".py")) << text;
    }
    corvane::testing::ServedApp served;
    served.start(corvane::testing::roots_under(root.path()));
    std::size_t listed = 0;
    double first_ms = -1.0;
    for (auto _ : state) {
        if (first_ms >= 0.0) {
            state.PauseTiming();
            std::ofstream(user / "cruce_0.py", std::ios::app) << "\n";
            state.ResumeTiming();
        }
        const auto started = std::chrono::steady_clock::now();
        const auto r = served.get("/api/strategies");
        if (first_ms < 0.0) {
            first_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        }
        if (r.status != 200) {
            state.SkipWithError(("catálogo no disponible: " + r.body).c_str());
            break;
        }
        listed = ojson::parse(r.body).size();
    }
    served.stop();
    state.counters["strategies"] = static_cast<double>(listed);
    // The start-up warm-up lists the folder in the background; the first request may wait for it.
    state.counters["first_ms"] = first_ms;
}
BENCHMARK(BM_StrategyCatalogue)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// A launch's name resolved after a change the last listing has not seen: 20 user files, one
// touched before each POST /api/backtests of the class of another, answered 422 for want of
// stored data once the class is found (the files' syntax trees read, that one file listed by a
// worker). /1: beside a file whose module code sleeps for good while GET /api/strategies lists the
// folder again and again (its limit set to 5 s), which the launches must not wait for.
void BM_StrategyLookup(benchmark::State& state) {
    const corvane::testing::ScopedEnv limit("CORVANE_STRATEGY_LISTING_TIMEOUT_SECONDS", "5");
    const corvane::testing::TempDir root;
    const fs::path user = root.path() / "strategies_user";
    fs::create_directories(user);
    for (int i = 0; i < 20; ++i) {
        std::string text = kUserEmaCrossStrategy;
        const std::string name = "class CruceUsuario";
        text.replace(text.find(name), name.size(), name + std::to_string(i));
        std::ofstream(user / ("cruce_" + std::to_string(i) + ".py")) << text;
    }
    if (state.range(0) == 1) std::ofstream(user / "colgada.py") << "import time\n\ntime.sleep(10**6)\n";
    corvane::testing::ServedApp served;
    served.start(corvane::testing::roots_under(root.path()));
    std::atomic<bool> stop{false};
    std::thread lister;
    if (state.range(0) == 1) {
        lister = std::thread([&] {
            while (!stop) served.get("/api/strategies");
        });
    }
    const ojson body{{"strategy_name", "CruceUsuario7"},
                     {"start", "2024-01-01T00:00:00+00:00"},
                     {"end", "2024-01-31T23:59:00+00:00"}};
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(user / "cruce_0.py", std::ios::app) << "\n";
        state.ResumeTiming();
        const auto r = served.post("/api/backtests", body);
        if (r.status != 422) {
            state.SkipWithError(("la estrategia no se resolvió: " + r.body).c_str());
            break;
        }
    }
    stop = true;
    if (lister.joinable()) lister.join();
    served.stop();
}
BENCHMARK(BM_StrategyLookup)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Polls a job's status route every 5 ms until it leaves "running" (5 minutes at most).
std::string wait_for_job(const std::string& base, const std::string& status_path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    std::string status = "running";
    while (status == "running" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        status = ojson::parse(corvane::testing::http_get(base + status_path).body)["status"].get<std::string>();
    }
    return status;
}

struct LaunchedJob {
    std::string run_id;
    std::string status;
};

// POST /api/backtests and its polling until the job leaves "running".
LaunchedJob run_job(const std::string& base, const ojson& body) {
    const auto launched = corvane::testing::http_request("POST", base + "/api/backtests", body.dump(),
                                                         {"Content-Type: application/json"});
    if (launched.status != 200) return {"", "lanzamiento rechazado: " + launched.body};
    LaunchedJob job{ojson::parse(launched.body)["run_id"].get<std::string>(), ""};
    job.status = wait_for_job(base, "/api/backtests/" + job.run_id);
    return job;
}

void BM_CodedSweepH1(benchmark::State& state) {
    Server& s = server();
    // /1: the workers an installed application starts, the worker program beside its binary; /0:
    // the application binary itself started as worker, for comparison.
    corvane::engine::set_worker_executable(state.range(0) == 1
                                               ? corvane::engine::default_worker_executable(CORVANE_APP_EXECUTABLE)
                                               : fs::path(CORVANE_APP_EXECUTABLE));
    const ojson body{{"strategy_name", "CruceUsuarioParam"},
                     {"timeframe", "H1"},
                     {"start", "2024-01-01T00:00:00+00:00"},
                     {"end", "2024-12-31T23:59:00+00:00"},
                     {"do_walk_forward", false}};
    std::size_t combinations = 0;
    double best_trades = 0.0;
    double cpu_s = 0.0;
    std::vector<double> wall_s;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const double cpu_before =
            process_cpu_seconds() + process_cpu_seconds(RUSAGE_CHILDREN) + live_children_cpu_seconds();
        const auto launched = s.served.post("/api/optimizations", body);
        if (launched.status != 200) {
            state.SkipWithError(("lanzamiento rechazado: " + launched.body).c_str());
            return;
        }
        const std::string opt_id = ojson::parse(launched.body)["opt_id"].get<std::string>();
        const std::string status = wait_for_job(s.served.base(), "/api/optimizations/" + opt_id);
        state.PauseTiming();
        wall_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        cpu_s = process_cpu_seconds() + process_cpu_seconds(RUSAGE_CHILDREN) + live_children_cpu_seconds() - cpu_before;
        if (status != "done") {
            state.SkipWithError(
                ("la optimización no terminó: " + s.served.get("/api/optimizations/" + opt_id).body).c_str());
            return;
        }
        const ojson result = ojson::parse(s.served.get("/api/optimizations/" + opt_id + "/results").body);
        combinations = result["full_range_grid"].size();
        best_trades = result["best_overall"]["metrics"]["total_trades"].get<double>();
        s.served.del("/api/optimizations/" + opt_id);
        state.ResumeTiming();
    }
    state.counters["combinations"] = static_cast<double>(combinations);
    state.counters["best_trades"] = best_trades;
    state.counters["cpu_s"] = cpu_s;
    // The first sweep starts its workers; the later ones find them parked.
    state.counters["first_s"] = wall_s.empty() ? 0.0 : wall_s.front();
}
BENCHMARK(BM_CodedSweepH1)->Arg(1)->Arg(0)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// The application binary copied into `dir` with the worker program beside it, as an install has
// them: user strategies run in workers forked from the worker program's fork server.
fs::path install_app_with_worker(const fs::path& dir) {
    const fs::path binary = corvane::testing::install_app_copy(dir);
    fs::copy_file(CORVANE_WORKER_PROGRAM, binary.parent_path() / std::string(corvane::engine::WORKER_PROGRAM_NAME),
                  fs::copy_options::overwrite_existing);
    return binary;
}

// The application binary started headless over the bench's data and user strategies, its
// results in `home`, once `/api/health` first answers; the reason when it did not start.
struct FreshServer {
    std::optional<corvane::testing::ChildProcess> app;
    std::string base;
};

std::string start_fresh_server(FreshServer& out, const fs::path& binary, const fs::path& home, const fs::path& root) {
    out.app.emplace(
        std::vector<std::string>{binary.string(), "--headless"},
        std::map<std::string, std::string>{{"HOME", home.string()},
                                           {"LOCALAPPDATA", (home / "local").string()},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"CORVANE_DATA_ROOT", (root / "data").string()},
                                           {"CORVANE_USER_STRATEGIES_ROOT", (root / "strategies_user").string()},
                                           {"CORVANE_RESULTS_ROOT", (home / "results").string()}});
    const auto line = out.app->wait_for_line("Backend arrancando en http://127.0.0.1:", std::chrono::seconds(60));
    if (!line) return "la aplicación no arrancó: " + out.app->output();
    out.base = "http://127.0.0.1:" + std::to_string(corvane::testing::port_from_startup_line(*line));
    while (corvane::testing::http_get(out.base + "/api/health").status != 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return "";
}

void BM_FirstRunFreshServer(benchmark::State& state) {
    Server& s = server();
    const corvane::testing::TempDir install;
    const fs::path binary = install_app_with_worker(install.path());
    const ojson body{{"strategy_name", "CruceUsuario"},
                     {"timeframe", "M1"},
                     {"start", "2024-01-01T00:00:00+00:00"},
                     {"end", "2024-12-31T23:59:00+00:00"}};
    double trades = 0.0;
    std::vector<double> later_s;
    std::vector<double> health_s;
    for (auto _ : state) {
        state.PauseTiming();
        const corvane::testing::TempDir home;
        const auto spawned = std::chrono::steady_clock::now();
        FreshServer fresh;
        if (const std::string failed = start_fresh_server(fresh, binary, home.path(), s.root); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        std::optional<corvane::testing::ChildProcess>& app = fresh.app;
        const std::string& base = fresh.base;
        health_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        state.ResumeTiming();
        const auto first = run_job(base, body);
        state.PauseTiming();
        if (first.status != "done") {
            state.SkipWithError(("el backtest no terminó: " + first.status).c_str());
            return;
        }
        trades = ojson::parse(common::read_file(home.path() / "results" / first.run_id /
                                                corvane::engine::METRICS_FILE))["total_trades"]
                     .get<double>();
        // The same job again in the same server: what the first run paid beyond it.
        const auto started = std::chrono::steady_clock::now();
        const auto second = run_job(base, body);
        if (second.status == "done") {
            later_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        app->send_signal(SIGTERM);
        app->wait_exit(std::chrono::seconds(30));
        app.reset();
        state.ResumeTiming();
    }
    const auto median = [](std::vector<double>& v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["later_run_s"] = median(later_s);
    state.counters["health_s"] = median(health_s);
    state.counters["trades"] = trades;
}
BENCHMARK(BM_FirstRunFreshServer)->Arg(0)->Arg(1000)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FirstSweepFreshServer(benchmark::State& state) {
    Server& s = server();
    const corvane::testing::TempDir install;
    const fs::path binary = install_app_with_worker(install.path());
    const ojson body{{"strategy_name", "CruceUsuarioParam"},
                     {"timeframe", "H1"},
                     {"start", "2024-01-01T00:00:00+00:00"},
                     {"end", "2024-12-31T23:59:00+00:00"},
                     {"do_walk_forward", false}};
    double best_trades = 0.0;
    std::size_t combinations = 0;
    std::vector<double> later_s;
    for (auto _ : state) {
        state.PauseTiming();
        const corvane::testing::TempDir home;
        FreshServer fresh;
        if (const std::string failed = start_fresh_server(fresh, binary, home.path(), s.root); !failed.empty()) {
            state.SkipWithError(failed.c_str());
            return;
        }
        std::optional<corvane::testing::ChildProcess>& app = fresh.app;
        const std::string& base = fresh.base;
        std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
        const auto sweep = [&]() -> std::string {
            const auto launched = corvane::testing::http_request("POST", base + "/api/optimizations", body.dump(),
                                                                 {"Content-Type: application/json"});
            if (launched.status != 200) return "lanzamiento rechazado: " + launched.body;
            const std::string opt_id = ojson::parse(launched.body)["opt_id"].get<std::string>();
            const std::string status = wait_for_job(base, "/api/optimizations/" + opt_id);
            if (status != "done") return corvane::testing::http_get(base + "/api/optimizations/" + opt_id).body;
            const ojson result =
                ojson::parse(corvane::testing::http_get(base + "/api/optimizations/" + opt_id + "/results").body);
            combinations = result["full_range_grid"].size();
            best_trades = result["best_overall"]["metrics"]["total_trades"].get<double>();
            return "";
        };
        state.ResumeTiming();
        const std::string failed = sweep();
        state.PauseTiming();
        if (!failed.empty()) {
            state.SkipWithError(("la optimización no terminó: " + failed).c_str());
            return;
        }
        const auto started = std::chrono::steady_clock::now();
        if (sweep().empty()) {
            later_s.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        }
        app->send_signal(SIGTERM);
        app->wait_exit(std::chrono::seconds(30));
        app.reset();
        state.ResumeTiming();
    }
    std::sort(later_s.begin(), later_s.end());
    state.counters["later_sweep_s"] = later_s.empty() ? 0.0 : later_s[later_s.size() / 2];
    state.counters["combinations"] = static_cast<double>(combinations);
    state.counters["best_trades"] = best_trades;
}
BENCHMARK(BM_FirstSweepFreshServer)->Arg(1000)->Iterations(5)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Refused orders once an account runs dry would time the log, not the run.
    corvane::logging::get_logger("corvane_backtester.engine.runner")->set_level(spdlog::level::err);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
