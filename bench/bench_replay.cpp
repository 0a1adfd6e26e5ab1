// Replay sessions over a real store on disk: step latency with five indicators on an H1 view over
// M1 data, a one-month jump over M1 and over ticks, play at maximum speed and session creation
// with a 365-day warm-up.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/replay/session.hpp"

namespace {

using namespace corvane;
using namespace corvane::ui::replay;
using common::kMicrosPerDay;
using common::kMicrosPerMinute;
using common::UtcMicros;

const UtcMicros kStart = common::from_civil({2024, 1, 1, 0, 0, 0, 0});
// Equals the time of the first stored bar, so a 365-day warm-up from kStart reaches exactly to the
// beginning of the data.
const UtcMicros kWarmupStart = kStart - 365 * kMicrosPerDay;
const UtcMicros kMonthEnd = kStart + 30 * kMicrosPerDay;

// The figures agree with each other: a tick of 0.00001 on a contract of 100,000 is worth 1.0. The
// key must match the symbol set in config().
engine::SymbolSpecMap specs() {
    const common::ojson eurusd = {{"digits", 5},
                                  {"pip_size", 0.0001},
                                  {"tick_size", 0.00001},
                                  {"tick_value", 1.0},
                                  {"contract_size", 100000},
                                  {"base_currency", "EUR"},
                                  {"quote_currency", "USD"},
                                  {"commission_per_lot", 7.0},
                                  {"spread_typical_points", 8}};
    return {{"EURUSD", config::SymbolSpec("EURUSD", eurusd)}};
}

// One store for the whole program: 395 days of M1 bars and one month of ticks every 2 s.
struct Data {
    std::filesystem::path root;
    Data() {
        // The random suffix keeps two runs on one machine from writing into the same directory.
        root =
            std::filesystem::temp_directory_path() / ("corvane-bench-replay-" + std::to_string(std::random_device{}()));
        data::MarketDataStore store(root);
        data::BarColumns bars;
        // The fixed seed repeats the same price series from run to run, so timings can be
        // compared.
        std::mt19937_64 rng(7);
        std::normal_distribution<double> step(0.0, 0.00008);
        double px = 1.1;
        // The end is included, which gives 395 * 1440 + 1 = 568,801 bars.
        for (UtcMicros t = kWarmupStart; t <= kMonthEnd; t += kMicrosPerMinute) {
            const double o = px;
            // Each bar opens at the previous close, and the floor of 0.5 keeps the random walk
            // from reaching zero or below.
            const double c = std::max(0.5, o + step(rng));
            const double h = std::max(o, c) + 0.00005, l = std::min(o, c) - 0.00005;
            // The second set of prices lies 0.00008 above the first, which is 8 ticks, the same as
            // spread_typical_points in specs().
            bars.push_back(t, {o, h, l, c}, {o + 0.00008, h + 0.00008, l + 0.00008, c + 0.00008}, 10.0);
            px = c;
        }
        store.write_partition("EURUSD", bars);
        data::TickColumns ticks;
        // The ticks start again from 1.1 and follow a walk of their own, so they do not trace the
        // bars of the same month.
        px = 1.1;
        for (UtcMicros t = kStart; t <= kMonthEnd; t += 2 * common::kMicrosPerSecond) {
            px = std::max(0.5, px + step(rng) * 0.2);
            ticks.push_back(t, px, px + 0.00008, 1.0, 1.0);
        }
        store.write_partition("EURUSD", ticks);
    }
    ~Data() {
        // The error code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// The first caller pays for writing the store. It is removed when the program ends, after the
// sessions, which live no longer than their benchmark functions.
const Data& data_once() {
    static const Data d;
    return d;
}

SessionConfig config(engine::PriceMode mode, int warmup_days = 365) {
    SessionConfig c;
    c.symbol = "EURUSD";
    c.start = kStart;
    c.end = kMonthEnd;
    c.mode = mode;
    c.account_currency = "USD";
    c.initial_balance = 10000.0;
    c.warmup_lookback_days = warmup_days;
    c.slippage_seed = 1;
    return c;
}

// Sessions get a directory below the store's root, so Data removes their files along with its own.
std::unique_ptr<ReplaySession> session(engine::PriceMode mode, int warmup_days = 365) {
    const Data& d = data_once();
    return std::make_unique<ReplaySession>(d.root, d.root / "sessions", "bbbbbbbbbbbb", "bench",
                                           config(mode, warmup_days), specs());
}

void add_five_indicators(ReplaySession& s) {
    s.add_indicator("ema", "ema", {{"period", 50}});
    s.add_indicator("sma", "sma", {{"period", 20}});
    s.add_indicator("rsi", "rsi", {});
    s.add_indicator("bb", "bollinger", {});
    s.add_indicator("atr", "atr", {}, "sub");
}

// Sorts the caller's samples in place and picks index q * (n - 1) rounded down: with 600 samples,
// 299 for the median and 593 for the 99th percentile. Without samples no counters are set.
void percentiles(benchmark::State& state, std::vector<double>& us) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    const auto at = [&](double q) { return us[static_cast<std::size_t>(q * static_cast<double>(us.size() - 1))]; };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
}

// Times each step with its own clock, because the library reports just an average. Storing the
// sample falls outside the measured interval. The step must return a value for DoNotOptimize to
// hold.
template <class F>
void latency(benchmark::State& state, ReplaySession& s, F&& step) {
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(step(s));
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    percentiles(state, us);
}

void BM_StepEvent(benchmark::State& state) {
    auto s = session(engine::PriceMode::m1);
    add_five_indicators(*s);
    // Moves one bar ahead before timing starts, so the first sample is not the session's first
    // step.
    s->step_bar();
    latency(state, *s, [](ReplaySession& r) { return r.step_event(); });
}
BENCHMARK(BM_StepEvent)->Unit(benchmark::kMicrosecond)->Iterations(20000);

void BM_StepBar(benchmark::State& state) {
    auto s = session(engine::PriceMode::m1);
    add_five_indicators(*s);
    latency(state, *s, [](ReplaySession& r) { return r.step_bar(); });
}
// A 30-day month has 720 hours, so 600 steps on an H1 view stay within the session.
BENCHMARK(BM_StepBar)->Unit(benchmark::kMicrosecond)->Iterations(600);

void BM_SeekMonth(benchmark::State& state) {
    const auto mode = state.range(0) == 0 ? engine::PriceMode::m1 : engine::PriceMode::tick;
    std::size_t events = 0;
    for (auto _ : state) {
        // A seek uses up the month, so each iteration needs a fresh session, and both its creation
        // and its destruction are left untimed.
        state.PauseTiming();
        auto s = session(mode, 30);
        state.ResumeTiming();
        benchmark::DoNotOptimize(s->seek(kMonthEnd - kMicrosPerMinute));
        state.PauseTiming();
        // Calculated from the data's spacing, not counted: four events per minute bar give
        // 172,800, and one tick every two seconds gives 1,296,000. Changing the spacing in Data
        // means changing these numbers.
        events += mode == engine::PriceMode::m1 ? 30 * 1440 * 4 : 30 * 43200;
        s.reset();
        state.ResumeTiming();
    }
    state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.SetLabel(mode == engine::PriceMode::m1 ? "m1" : "tick");
}
BENCHMARK(BM_SeekMonth)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlayMaxSpeed(benchmark::State& state) {
    std::size_t frames = 0;
    double events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = session(engine::PriceMode::m1, 30);
        s->set_emit_callback([&](const common::ojson&) { ++frames; });
        s->play(1e12);
        state.ResumeTiming();
        // The loop drives playback itself, frame after frame, until the session reports that there
        // is nothing left to play.
        while (s->play_frame().keep_playing) {
        }
        state.PauseTiming();
        events += 30.0 * 1440 * 4;
        s.reset();
        state.ResumeTiming();
    }
    state.counters["events_per_s"] = benchmark::Counter(events, benchmark::Counter::kIsRate);
    // The total over the three iterations, not the number per playback.
    state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_PlayMaxSpeed)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CreateSession365(benchmark::State& state) {
    // Writes the store before timing starts. Otherwise the first session would include it when
    // this benchmark runs alone.
    data_once();
    for (auto _ : state) {
        // The session is destroyed at the end of each iteration, so its teardown is part of the
        // measured time.
        auto s = session(engine::PriceMode::m1, 365);
        benchmark::DoNotOptimize(s->history().size());
    }
}
BENCHMARK(BM_CreateSession365)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
