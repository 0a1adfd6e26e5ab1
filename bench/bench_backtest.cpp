// Whole backtests through the real runner: the built-in EmaCross (found by discovery) over one year
// of synthetic EURUSD M1 bars, on M1 and on H1, a batch of eight H1 runs in worker processes, and
// its source as a code-lab candidate on M5 in a confined worker.
// The cost of a Python strategy per bar: the same M1 year with a C++ strategy that does nothing
// and with a Python one whose on_bar does nothing (python_overhead_us_per_bar is their difference).
//
// The batch and the lab run start the application binary (or the worker program) as their
// workers. Give its path as the first argument
// after the benchmark flags, or in CORVANE_APP_EXECUTABLE:
//
//   corvane_bench_backtest [--benchmark_...] /path/to/build/corvane_backtester/ui/corvane_backtester
//
// Without it those benchmarks are skipped.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"

namespace {

namespace common = corvane::common;
namespace engine = corvane::engine;

std::optional<std::filesystem::path> g_app_executable;

// One year of M1 bars on the weekdays of 2023 (374,400 bars), a seeded random walk, in a store of
// its own that is removed when the program ends.
struct YearOfBars {
    std::filesystem::path root;
    std::size_t bars = 0;
    common::UtcMicros start = 0;
    common::UtcMicros end = 0;

    YearOfBars() {
        root = std::filesystem::temp_directory_path() / ("corvane-bench-backtest-" + common::random_hex12());
        start = common::from_civil({2023, 1, 1, 0, 0, 0, 0});
        end = common::from_civil({2023, 12, 31, 23, 59, 0, 0});
        std::mt19937_64 rng(20230101);
        std::normal_distribution<double> step(0.0, 0.00012);
        std::uniform_real_distribution<double> wick(0.0, 0.00008);
        corvane::data::BarColumns table;
        table.reserve(380'000);
        double price = 1.07;
        for (common::UtcMicros t = start; t <= end; t += common::kMicrosPerMinute) {
            if (common::weekday(t) >= 5) continue;
            const double o = price;
            const double c = std::max(0.5, o + step(rng));
            const double hi = std::max(o, c) + wick(rng);
            const double lo = std::min(o, c) - wick(rng);
            table.push_back(t, {o, hi, lo, c}, {o + 0.0001, hi + 0.0001, lo + 0.0001, c + 0.0001}, 12.0);
            price = c;
        }
        bars = table.size();
        corvane::data::MarketDataStore(root).write_partition("EURUSD", table);
    }
    ~YearOfBars() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

const YearOfBars& year_of_bars() {
    static const YearOfBars year;
    return year;
}

const engine::StrategyClass& ema_cross() {
    static const engine::StrategyClassPtr cls = [] {
        auto found = corvane::strategies::discover_strategies().find("EmaCross");
        if (!found) throw std::runtime_error("EmaCross no está entre las estrategias incorporadas");
        return found;
    }();
    return *cls;
}

engine::BacktestConfig year_config(const char* timeframe) {
    const YearOfBars& year = year_of_bars();
    engine::BacktestConfig config;
    config.start = year.start;
    config.end = year.end;
    config.timeframe = timeframe;
    config.slippage_seed = 7;
    return config;
}

// Loading the bars is part of every run, as it is for a launched backtest.
void BM_RunBacktestYear(benchmark::State& state, const char* timeframe) {
    const YearOfBars& year = year_of_bars();
    const engine::StrategyClass& cls = ema_cross();
    const engine::BacktestConfig config = year_config(timeframe);
    std::int64_t trades = 0;
    for (auto _ : state) {
        engine::RunResult result = engine::run_backtest(cls, {}, config, year.root);
        trades = result.metrics.total_trades;
        benchmark::DoNotOptimize(result.metrics.net_profit);
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["bars"] = static_cast<double>(year.bars);
    state.counters["trades"] = static_cast<double>(trades);
    state.counters["bars_per_second"] =
        benchmark::Counter(static_cast<double>(year.bars) * runs, benchmark::Counter::kIsRate);
}
// Does nothing on every bar: the engine's own loop with a strategy bound.
class NullStrategy final : public engine::Strategy {
public:
    std::string class_name() const override { return "Nula"; }
    std::string symbol() const override { return "EURUSD"; }
    std::string timeframe() const override { return timeframe_; }
    engine::ParamSpecs param_specs() const override { return {}; }
    void set_symbol(const std::string&) override {}
    void set_timeframe(const std::string& timeframe) override { timeframe_ = timeframe; }
    void bind(engine::StrategyContext&) override {}
    void on_bar(const engine::Bar& bar) override { benchmark::DoNotOptimize(bar.close_bid); }

private:
    std::string timeframe_ = "M1";
};

class NullStrategyClass final : public engine::StrategyClass {
public:
    std::string name() const override { return "Nula"; }
    std::string module_path() const override { return {}; }
    std::string symbol() const override { return "EURUSD"; }
    std::string timeframe() const override { return "M1"; }
    std::string doc() const override { return {}; }
    engine::ParamSpecs param_specs() const override { return {}; }
    std::unique_ptr<engine::Strategy> create(const engine::ParamOverrides&) const override {
        return std::make_unique<NullStrategy>();
    }
};

const engine::StrategyClass& python_pass() {
    static const engine::StrategyClassPtr cls = [] {
        const std::filesystem::path folder = year_of_bars().root / "strategies_user";
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "nada.py") << "from corvane_backtester.engine.strategy import Strategy\n\n\n"
                                             "class NadaPorVela(Strategy):\n"
                                             "    symbol = \"EURUSD\"\n"
                                             "    timeframe = \"M1\"\n\n"
                                             "    def on_bar(self, bar):\n"
                                             "        pass\n";
        auto found = corvane::strategies::discover_strategies(corvane::strategies::BUILTIN_STRATEGIES_PACKAGE, {folder})
                         .find("NadaPorVela");
        if (!found) throw std::runtime_error("NadaPorVela no se encontró");
        return found;
    }();
    return *cls;
}

double seconds_of_run(const engine::StrategyClass& cls) {
    const YearOfBars& year = year_of_bars();
    const auto t0 = std::chrono::steady_clock::now();
    engine::RunResult result = engine::run_backtest(cls, {}, year_config("M1"), year.root);
    benchmark::DoNotOptimize(result.metrics.net_profit);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Runs of each kind alternate, so that a busy machine weighs on both alike; the best of each counts.
void BM_PythonOverheadPerBar(benchmark::State& state) {
    const YearOfBars& year = year_of_bars();
    const NullStrategyClass null_cls;
    const engine::StrategyClass& py_cls = python_pass();
    double best_null = 1e9;
    double best_python = 1e9;
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            best_null = std::min(best_null, seconds_of_run(null_cls));
            best_python = std::min(best_python, seconds_of_run(py_cls));
        }
    }
    const auto bars = static_cast<double>(year.bars);
    state.counters["null_s"] = best_null;
    state.counters["python_s"] = best_python;
    state.counters["python_overhead_us_per_bar"] = (best_python - best_null) / bars * 1e6;
}
BENCHMARK(BM_PythonOverheadPerBar)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_RunBacktestYear, m1, "M1")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_RunBacktestYear, h1, "H1")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Eight H1 runs of the year in worker processes, as the optimiser's sweeps use them: start-up of
// the workers (interpreter included) is part of the measure.
void BM_BatchOfEightH1(benchmark::State& state) {
    if (!g_app_executable) {
        state.SkipWithError("falta la ruta del ejecutable de la aplicación (argumento o CORVANE_APP_EXECUTABLE)");
        return;
    }
    engine::set_worker_executable(*g_app_executable);
    const YearOfBars& year = year_of_bars();
    std::vector<engine::BacktestJob> jobs(8);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        jobs[i].strategy_cls = engine::reference_of(ema_cross());
        jobs[i].params = engine::ParamOverrides{{"fast_period", {static_cast<double>(8 + i), true}}};
        jobs[i].config = year_config("H1");
        jobs[i].data_root = year.root;
    }
    std::size_t failed = 0;
    for (auto _ : state) {
        for (const engine::BatchJobSummary& s : engine::run_batch(jobs)) failed += s.ok ? 0 : 1;
    }
    if (failed > 0) state.SkipWithError("un backtest del lote falló");
    const auto runs = static_cast<double>(state.iterations());
    state.counters["jobs"] = static_cast<double>(jobs.size());
    state.counters["bars_per_second"] =
        benchmark::Counter(static_cast<double>(year.bars * jobs.size()) * runs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchOfEightH1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// User and system time of the reaped worker processes (and of theirs) so far.
double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The built-in EmaCross's source as a code-lab candidate over the year on its own M5, in a confined
// worker of the program given, its run stored as an iteration's: start-up included.
void BM_LabRunYearM5(benchmark::State& state) {
    if (!g_app_executable) {
        state.SkipWithError(
            "falta la ruta del programa de los procesos de trabajo (argumento o CORVANE_APP_EXECUTABLE)");
        return;
    }
    engine::set_worker_executable(*g_app_executable);
    const YearOfBars& year = year_of_bars();
    std::ifstream in(corvane::strategies::builtin_strategies_dir() / "ema_cross.py");
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    engine::BacktestConfig config = year_config("M5");
    config.symbol = "EURUSD";
    const std::filesystem::path iteration = year.root / "lab_iteration";
    std::int64_t trades = 0;
    const double cpu_before = children_cpu_seconds();
    for (auto _ : state) {
        const corvane::strategies::LabWorkerResult r =
            corvane::strategies::run_iteration_backtest(source, std::nullopt, config, year.root, 600.0, iteration);
        if (!r.ok) {
            state.SkipWithError(r.error.c_str());
            return;
        }
        trades = r.metrics->value("total_trades", 0);
    }
    state.counters["trades"] = static_cast<double>(trades);
    state.counters["worker_cpu_s"] = (children_cpu_seconds() - cpu_before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LabRunYearM5)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // On M1 the account runs dry and every later signal is a refused order; its warning per bar
    // would time the terminal, not the run.
    corvane::logging::get_logger("corvane_backtester.engine.runner")->set_level(spdlog::level::err);
    if (argc > 1) {
        g_app_executable = std::filesystem::path(argv[1]);
    } else if (const char* env = std::getenv("CORVANE_APP_EXECUTABLE"); env != nullptr && *env != '\0') {
        g_app_executable = std::filesystem::path(env);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
