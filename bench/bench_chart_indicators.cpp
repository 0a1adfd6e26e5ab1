// The replay chart's indicator catalogue: every entry with its defaults over 5,000 H1 rows (the
// largest snapshot) and over one year of M1 rows, all 57 together over 5,000 rows, and the
// per-frame work of five typical instances (the table rebuilt from a view's columns plus the
// forming row, then recomputed from scratch).

#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/replay/indicators.hpp"

namespace {

namespace replay = corvane::ui::replay;
namespace common = corvane::common;

// Everything comes from sines of the row number, so each run gets the same bars. Row 0 opens and
// closes at 1.1, with high 1.10005, low 1.09992 and volume 50. The padding is at least 0.00005 on
// both sides, so high and low always enclose open and close.
replay::BarTable make_table(std::size_t n, common::UtcMicros step) {
    replay::BarTable t;
    const common::UtcMicros first = common::from_civil({2023, 1, 2, 0, 0, 0, 0});
    double price = 1.1;
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i);
        const double close = price + 0.0004 * std::sin(x * 0.011) * std::cos(x * 0.0007) + 0.0001 * std::sin(x * 1.3);
        // Time is counted from the first bar without skipping weekends: with an hourly step, row
        // 24 falls on 3 January at 00:00.
        t.push_back(first + static_cast<common::UtcMicros>(i) * step, price,
                    std::max(price, close) + 0.00005 + 0.00003 * std::fabs(std::sin(x)),
                    std::min(price, close) - 0.00005 - 0.00003 * std::fabs(std::cos(x)), close,
                    50.0 + 40.0 * std::fabs(std::sin(x * 0.05)));
        // The next bar opens at this close, so the series has no gaps.
        price = close;
    }
    return t;
}

// Built once on first call and kept until exit, which lets main pass its address to the registered
// runs.
const replay::BarTable& h1_rows() {
    static const replay::BarTable t = make_table(5'000, common::kMicrosPerHour);
    return t;
}

// 372,000 rows match a trading year's count, but the minutes run on without weekends and so span
// only about 258 days.
const replay::BarTable& m1_year() {
    static const replay::BarTable t = make_table(372'000, common::kMicrosPerMinute);
    return t;
}

// Parameters are built and the result is declared before the loop, so only the computation is
// timed and each pass hands back the same result object.
void run_entry(benchmark::State& state, const replay::IndicatorSpec* spec, const replay::BarTable* table) {
    const common::ojson params = spec->default_params();
    replay::IndicatorResult out;
    for (auto _ : state) {
        replay::compute_indicator_into(spec->key, *table, params, out);
        // front() needs a non-empty result, so each catalogue entry must yield at least one
        // series.
        benchmark::DoNotOptimize(out.front().values.data());
    }
    state.counters["rows"] = static_cast<double>(table->size());
}

void BM_AllEntries5000H1(benchmark::State& state) {
    const auto& catalog = replay::indicator_catalog();
    std::vector<common::ojson> params;
    // Catalogue, params and outs share one index: slot k always belongs to entry k.
    for (const auto& spec : catalog) params.push_back(spec.default_params());
    std::vector<replay::IndicatorResult> outs(catalog.size());
    for (auto _ : state) {
        for (std::size_t k = 0; k < catalog.size(); ++k) {
            replay::compute_indicator_into(catalog[k].key, h1_rows(), params[k], outs[k]);
        }
        benchmark::DoNotOptimize(outs.data());
    }
}
BENCHMARK(BM_AllEntries5000H1)->Unit(benchmark::kMillisecond);

// One frame: 4,999 closed bars copied in, the forming bar appended, five instances recomputed.
void BM_FiveIndicatorsPerFrame(benchmark::State& state) {
    const replay::BarTable& source = h1_rows();
    const std::size_t closed = source.size() - 1;
    // The spans borrow the static table's storage and cover rows 0 to 4,998; row 4,999 is kept for
    // the forming bar. Four columns are left empty.
    const corvane::engine::BarWindow window{std::span(source.timestamp_utc.data(), closed),
                                            std::span(source.open_bid.data(), closed),
                                            std::span(source.high_bid.data(), closed),
                                            std::span(source.low_bid.data(), closed),
                                            std::span(source.close_bid.data(), closed),
                                            {},
                                            {},
                                            {},
                                            {},
                                            std::span(source.volume.data(), closed)};
    corvane::engine::Bar forming;
    forming.timestamp_utc = source.timestamp_utc.back();
    forming.open_bid = source.open_bid.back();
    forming.high_bid = source.high_bid.back();
    forming.low_bid = source.low_bid.back();
    forming.close_bid = source.close_bid.back();
    forming.volume = source.volume.back();
    const std::vector<std::string> keys = {"ema", "bollinger", "rsi", "macd", "sq_atr"};
    std::vector<common::ojson> params;
    for (const auto& key : keys) params.push_back(replay::indicator_spec(key).default_params());
    // Table and results live across iterations, as they would from one frame to the next, while
    // the rebuild itself is inside the timed loop.
    replay::BarTable table;
    std::vector<replay::IndicatorResult> outs(keys.size());
    for (auto _ : state) {
        table.assign(window, &forming);
        for (std::size_t k = 0; k < keys.size(); ++k)
            replay::compute_indicator_into(keys[k], table, params[k], outs[k]);
        benchmark::DoNotOptimize(outs.data());
    }
}
BENCHMARK(BM_FiveIndicatorsPerFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // Entries are known only at run time, so they are registered here, before the run starts. Each
    // run keeps a pointer to its spec, so the catalogue must outlive RunSpecifiedBenchmarks.
    for (const auto& spec : replay::indicator_catalog()) {
        benchmark::RegisterBenchmark(("BM_Entry5000H1/" + spec.key).c_str(), run_entry, &spec, &h1_rows())
            ->Unit(benchmark::kMicrosecond);
    }
    for (const auto& spec : replay::indicator_catalog()) {
        // m1_year() is evaluated here, so the large table is built during registration even if a
        // filter later leaves these runs out.
        benchmark::RegisterBenchmark(("BM_EntryYearM1/" + spec.key).c_str(), run_entry, &spec, &m1_year())
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::Initialize(&argc, argv);
    // An argument the library did not consume ends the program with 1 before anything is measured.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
