// StrategyQuant X CSV import: one trading year of M1 bars (about 370,000 rows) written as an
// export would be, then detected, parsed, checked and written to a fresh store; and the same
// file read with a small row budget, so the per-year buffers spill to disk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/sqx_import.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
namespace config = corvane::config;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRows = 370'000;

class Scratch {
public:
    Scratch() : path_(fs::temp_directory_path() / ("corvane-bench-sqx-" + common::random_hex12())) {
        fs::create_directories(path_);
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// "Date,Time,Open,High,Low,Close,Volume" with "2024.01.02,10:00" rows, weekends skipped.
fs::path write_export(const fs::path& dir) {
    const fs::path file = dir / "EURUSD_M1.csv";
    std::ofstream out(file, std::ios::binary);
    out << "Date,Time,Open,High,Low,Close,Volume\r\n";
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> step(-0.0002, 0.0002);
    double close = 1.1;
    common::UtcMicros t = common::from_civil({2024, 1, 1, 0, 0, 0, 0});
    char line[160];
    for (std::size_t i = 0; i < kRows; ++i) {
        while (common::weekday(t) >= 5) t += common::kMicrosPerDay;
        const double open = close;
        close += step(rng);
        const auto c = common::to_civil(t);
        const int n = std::snprintf(line, sizeof line, "%04d.%02d.%02d,%02d:%02d,%.5f,%.5f,%.5f,%.5f,%d\r\n", c.year,
                                    c.month, c.day, c.hour, c.minute, open, std::max(open, close) + 0.0001,
                                    std::min(open, close) - 0.0001, close, static_cast<int>(i % 300));
        out.write(line, n);
        t += common::kMicrosPerMinute;
    }
    return file;
}

const config::SymbolCatalog& bench_catalog() {
    static const config::SymbolCatalog cat = [] {
        std::vector<config::SymbolSpec> specs;
        specs.emplace_back("EURUSD", common::ojson::parse(R"({"sessions": [
            {"day": "mon-fri", "open_utc": "00:00", "close_utc": "23:59"},
            {"day": "sun", "open_utc": "22:00", "close_utc": "23:59"}]})"));
        return config::SymbolCatalog(std::move(specs));
    }();
    return cat;
}

void BM_ImportYearOfSqxM1(benchmark::State& state) {
    Scratch scratch;
    const fs::path csv = write_export(scratch.path());
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path root = scratch.path() / ("root" + std::to_string(round++));
        data::SqxImportOptions options;
        options.price_side = "bid";
        options.data_root = root;
        options.catalog = &bench_catalog();
        options.memory_budget_rows = static_cast<std::size_t>(state.range(0));
        state.ResumeTiming();
        const auto result = data::import_sqx_csv(csv, "EURUSD", 2.0, options);
        if (result.report.write_stats->rows_added() != static_cast<std::int64_t>(kRows)) {
            state.SkipWithError("wrong row count");
        }
        state.PauseTiming();
        fs::remove_all(root);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(csv)));
}
// 1,000,000 rows hold the whole year in memory; the default budget (250,000) spills it once;
// 50,000 rows spill it in seven pieces.
BENCHMARK(BM_ImportYearOfSqxM1)->Arg(1'000'000)->Arg(250'000)->Arg(50'000)->Unit(benchmark::kMillisecond);

void BM_ParseYearOfSqxM1(benchmark::State& state) {
    Scratch scratch;
    const fs::path csv = write_export(scratch.path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(data::parse_sqx_csv(csv, 0.0, std::string("bid")));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_ParseYearOfSqxM1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
