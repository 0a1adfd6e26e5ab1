// Market-data store and resampling: a year of ticks written and read back, a year of M1 bars
// read and resampled.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/resample.hpp"
#include "corvane_backtester/data/store.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
namespace fs = std::filesystem;

namespace {

// Sets the tick spacing as well: 365 days over ten million ticks is exactly 3,153,600
// microseconds, about 3.15 seconds.
constexpr std::size_t kTicks = 10'000'000;
constexpr std::size_t kM1Bars = 370'000;  // about one trading year of minutes

// A Monday. Both generators start here and the full-year reads use it as their lower bound, so the
// two must stay together.
const common::UtcMicros kYearStart = common::from_civil({2024, 1, 1, 0, 0, 0, 0});

// Owns a randomly named directory under the system's temp path, so parallel runs do not share
// files. The constructor only picks the name; the destructor deletes whatever was stored there.
// Declare it before the store that uses it, so that the store is destroyed first.
class ScratchRoot {
public:
    ScratchRoot() : path_(fs::temp_directory_path() / ("corvane-bench-" + common::random_hex12())) {}
    ~ScratchRoot() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A random walk of ticks spread over one UTC year.
data::TickColumns make_ticks(std::size_t n) {
    data::TickColumns t;
    t.reserve(n);
    // A fixed seed repeats the same walk on every run, which keeps timings comparable.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> step(-0.00005, 0.00005);
    // n must not be zero, as it is the divisor. 2024 has 366 days, so the last tick falls late on
    // 30 December and all rows stay within one year.
    const common::UtcMicros spacing = (365LL * common::kMicrosPerDay) / static_cast<common::UtcMicros>(n);
    double bid = 1.1;
    for (std::size_t i = 0; i < n; ++i) {
        bid += step(rng);
        t.push_back(kYearStart + static_cast<common::UtcMicros>(i) * spacing, bid, bid + 0.00008, 1.0, 1.2);
    }
    return t;
}

// Each bar opens at the previous close, and ask prices sit 0.0001 above bid. With 370,000 bars the
// weekdays last until 24 December 2024, so the data stays in one calendar year.
data::BarColumns make_m1(std::size_t n) {
    data::BarColumns b;
    b.reserve(n);
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> step(-0.0002, 0.0002);
    double close = 1.1;
    common::UtcMicros t = kYearStart;
    for (std::size_t i = 0; i < n; ++i) {
        // Skip weekends the way real minute data does.
        while (common::weekday(t) >= 5) t += common::kMicrosPerDay;
        const double open = close;
        close += step(rng);
        const double hi = std::max(open, close) + 0.0001;
        const double lo = std::min(open, close) - 0.0001;
        b.push_back(t, {open, hi, lo, close}, {open + 0.0001, hi + 0.0001, lo + 0.0001, close + 0.0001}, 10.0);
        // After Friday 23:59 this lands on Saturday 00:00, and the loop above then adds two days
        // to reach Monday 00:00.
        t += common::kMicrosPerMinute;
    }
    return b;
}

// Built on first use, so runs that need no ticks do not pay for them. Callers fetch it before
// their timed loop.
const data::TickColumns& ticks() {
    static const data::TickColumns t = make_ticks(kTicks);
    return t;
}

void BM_WriteTenMillionTicks(benchmark::State& state) {
    const data::TickColumns& input = ticks();
    ScratchRoot root;
    data::MarketDataStore store(root.path());
    int round = 0;
    for (auto _ : state) {
        // A fresh symbol each round, so every write starts without a stored year.
        benchmark::DoNotOptimize(store.write_partition("T" + std::to_string(round++), input));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTicks));
}
// Each round leaves another full year on disk until the scratch directory goes, so the count is
// fixed at three.
BENCHMARK(BM_WriteTenMillionTicks)->Unit(benchmark::kMillisecond)->Iterations(3);

// The second write of a year merges with the stored file, half the rows replacing stored ones.
void BM_MergeWriteTenMillionTicks(benchmark::State& state) {
    const data::TickColumns& input = ticks();
    data::TickColumns half;
    half.reserve(kTicks / 2);
    for (std::size_t i = 0; i < kTicks; i += 2) {
        // Rows with i divisible by 4 keep their stored timestamp and collide; the others move by
        // one microsecond and are new. Row 0 replaces, row 2 inserts, giving 2.5 million of each.
        // The shift is far below the tick spacing, so time order holds.
        half.push_back(input.timestamp_utc[i] + (i % 4 == 0 ? 0 : 1), input.bid[i], input.ask[i], input.bid_volume[i],
                       input.ask_volume[i]);
    }
    ScratchRoot root;
    data::MarketDataStore store(root.path());
    int round = 0;
    for (auto _ : state) {
        // The merge needs a stored year to meet, so the first write happens with the clock stopped
        // and only the second is timed.
        state.PauseTiming();
        const std::string symbol = "T" + std::to_string(round++);
        store.write_partition(symbol, input);
        state.ResumeTiming();
        benchmark::DoNotOptimize(store.write_partition(symbol, half));
    }
}
BENCHMARK(BM_MergeWriteTenMillionTicks)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadTenMillionTicks(benchmark::State& state) {
    ScratchRoot root;
    data::MarketDataStore store(root.path());
    store.write_partition("EURUSD", ticks());
    const common::UtcMicros end = common::from_civil({2024, 12, 31, 23, 59, 59, 0});
    for (auto _ : state) {
        data::TickColumns back = store.read_ticks("EURUSD", kYearStart, end);
        // A short or long read is reported as an error, so its timing cannot pass for a full one.
        if (back.size() != kTicks) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(back);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTicks));
}
BENCHMARK(BM_ReadTenMillionTicks)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One week out of the stored year: the bounds prune row groups before anything is decoded.
void BM_ReadOneWeekOfTicks(benchmark::State& state) {
    ScratchRoot root;
    data::MarketDataStore store(root.path());
    store.write_partition("EURUSD", ticks());
    // Seven days from a Monday hold roughly 192,000 of the ten million ticks.
    const common::UtcMicros start = common::from_civil({2024, 6, 3, 0, 0, 0, 0});
    for (auto _ : state) {
        benchmark::DoNotOptimize(store.read_ticks("EURUSD", start, start + 7 * common::kMicrosPerDay));
    }
}
BENCHMARK(BM_ReadOneWeekOfTicks)->Unit(benchmark::kMillisecond);

// Stores the minute year once on construction, outside the timed loops. root_ must stay declared
// before store_: the store is built from its path and has to be destroyed before the directory is
// removed.
class M1Year {
public:
    M1Year() : store_(root_.path()) { store_.write_partition("EURUSD", make_m1(kM1Bars)); }
    data::BarColumns read() const {
        // The upper bound lies a year past the last bar, so every stored row is inside the range.
        return store_.read_m1("EURUSD", kYearStart, common::from_civil({2025, 12, 31, 0, 0, 0, 0}));
    }
    data::BarColumns read_day() const {
        // A Tuesday, so the generator has filled all 1,440 minutes; a weekend date would have
        // none.
        const common::UtcMicros day = common::from_civil({2024, 6, 4, 0, 0, 0, 0});
        return store_.read_m1("EURUSD", day, day + common::kMicrosPerDay);
    }

private:
    ScratchRoot root_;
    data::MarketDataStore store_;
};

void BM_ReadYearOfM1(benchmark::State& state) {
    const M1Year year;
    for (auto _ : state) benchmark::DoNotOptimize(year.read());
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kM1Bars));
}
BENCHMARK(BM_ReadYearOfM1)->Unit(benchmark::kMillisecond);

// A chart's day of bars: what is left is the fixed cost of one query.
void BM_ReadOneDayOfM1(benchmark::State& state) {
    const M1Year year;
    for (auto _ : state) benchmark::DoNotOptimize(year.read_day());
}
BENCHMARK(BM_ReadOneDayOfM1)->Unit(benchmark::kMillisecond);

// Times the read and the resampling together, while BM_ResampleYearOfM1 works on bars already in
// memory. Comparing the same timeframe in both shows what the read adds.
void BM_ReadYearOfM1AndResample(benchmark::State& state, const char* timeframe, int close_hour) {
    const M1Year year;
    for (auto _ : state) {
        benchmark::DoNotOptimize(data::resample_m1(year.read(), timeframe, close_hour));
    }
    // Counts the minute bars going in, not the resampled bars coming out, so rates compare across
    // timeframes.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kM1Bars));
}
BENCHMARK_CAPTURE(BM_ReadYearOfM1AndResample, H1, "H1", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ReadYearOfM1AndResample, D1_close22, "D1", 22)->Unit(benchmark::kMillisecond);

void BM_ResampleYearOfM1(benchmark::State& state, const char* timeframe, int close_hour) {
    const data::BarColumns bars = make_m1(kM1Bars);
    // Parsed once before the loop, leaving the name lookup out of the measurement.
    const data::Timeframe tf = data::parse_timeframe(timeframe);
    for (auto _ : state) benchmark::DoNotOptimize(data::resample_m1(bars, tf, close_hour));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kM1Bars));
}
BENCHMARK_CAPTURE(BM_ResampleYearOfM1, H1, "H1", 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResampleYearOfM1, D1_close22, "D1", 22)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ResampleYearOfM1, MN1, "MN1", 0)->Unit(benchmark::kMillisecond);

// The ticks are evenly spaced with no weekend gap, about 19 to a minute, so all 525,600 minutes of
// the 365 days contain some.
void BM_TicksToM1(benchmark::State& state) {
    const data::TickColumns& input = ticks();
    for (auto _ : state) benchmark::DoNotOptimize(data::generate_m1_from_ticks(input));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTicks));
}
BENCHMARK(BM_TicksToM1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
