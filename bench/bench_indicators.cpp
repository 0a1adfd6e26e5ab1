// The indicator kernels that strategies and charts share, over one year of M1 values (370k),
// the size a strategy's init computes them at once.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "corvane_backtester/engine/sqx_indicators.hpp"

namespace {

namespace sqx = corvane::engine::sqx;

// Parallel columns: the same index in all four is one bar, so they must keep equal lengths.
struct Prices {
    std::vector<double> open, high, low, close;
};

// The series is computed on the first call and then shared. Each benchmark calls this before its
// timed loop, so building the prices is not counted.
const Prices& year_of_prices() {
    static const Prices prices = [] {
        Prices p;
        constexpr std::size_t n = 370'000;
        double price = 1.1;
        for (std::size_t i = 0; i < n; ++i) {
            const double o = price;
            // A bar moves by at most 0.0003. The sine turns about every 571 bars and the slower
            // cosine, with a period near 8,976, swells and reverses the swings, so the kernels see
            // both trending and flat stretches.
            const double c =
                o + 0.0003 * std::sin(static_cast<double>(i) * 0.011) * std::cos(static_cast<double>(i) * 0.0007);
            p.open.push_back(o);
            p.close.push_back(c);
            p.high.push_back(std::max(o, c) + 0.00005);
            p.low.push_back(std::min(o, c) - 0.00005);
            // Each open equals the previous close, so the series has no gaps.
            price = c;
        }
        return p;
    }();
    return prices;
}

// The rate counts input bars, 370,000 per iteration, whatever the number of output series.
// Ichimoku's five lines therefore count once, as the single CCI line does.
void set_rate(benchmark::State& state) {
    state.counters["values/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * year_of_prices().close.size()), benchmark::Counter::kIsRate);
}

void BM_SqCci40(benchmark::State& state) {
    const Prices& p = year_of_prices();
    // The output is sized once to the number of bars, outside the loop, and overwritten on each
    // pass, so the time is the kernel's own and not that of allocation.
    std::vector<double> out(p.close.size());
    for (auto _ : state) {
        sqx::sq_cci(p.open, p.high, p.low, p.close, 40, 3, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state);
}
BENCHMARK(BM_SqCci40)->Unit(benchmark::kMillisecond);

void BM_SqParabolicSar(benchmark::State& state) {
    const Prices& p = year_of_prices();
    std::vector<double> out(p.close.size());
    for (auto _ : state) {
        // 0.02 and 0.2 are the customary acceleration step and cap of this indicator.
        sqx::sq_parabolic_sar(p.high, p.low, 0.02, 0.2, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state);
}
BENCHMARK(BM_SqParabolicSar)->Unit(benchmark::kMillisecond);

void BM_SqStochastic21_3_154(benchmark::State& state) {
    const Prices& p = year_of_prices();
    std::vector<double> main(p.close.size()), signal(p.close.size());
    for (auto _ : state) {
        sqx::sq_stochastic(p.high, p.low, p.close, 21, 3, 154, main, signal);
        benchmark::DoNotOptimize(signal.data());
    }
    set_rate(state);
}
BENCHMARK(BM_SqStochastic21_3_154)->Unit(benchmark::kMillisecond);

void BM_SqIchimoku(benchmark::State& state) {
    const Prices& p = year_of_prices();
    const std::size_t n = p.close.size();
    // Five separate outputs, each as long as the input; the kernel fills all of them in one call.
    std::vector<double> a(n), b(n), c(n), d(n), e(n);
    for (auto _ : state) {
        sqx::sq_ichimoku(p.high, p.low, p.close, 105, 103, 107, a, b, c, d, e);
        benchmark::DoNotOptimize(e.data());
    }
    set_rate(state);
}
BENCHMARK(BM_SqIchimoku)->Unit(benchmark::kMillisecond);

void BM_SqAtr(benchmark::State& state) {
    const Prices& p = year_of_prices();
    std::vector<double> out(p.close.size());
    for (auto _ : state) {
        sqx::sq_atr(p.high, p.low, p.close, 14, out);
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state);
}
BENCHMARK(BM_SqAtr)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
