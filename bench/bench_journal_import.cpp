// Trade imports at size: a generic CSV of 100,000 rows and a MetaTrader 5 HTML report of 10,000
// deals, each read alone and imported whole (one transaction, a score per trade) into a fresh
// journal on disk.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "corvane_backtester/journal/importers/csv_generic.hpp"
#include "corvane_backtester/journal/importers/metatrader.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "process.hpp"

namespace importers = corvane::journal::importers;

namespace {

const std::string& csv_100k() {
    static const std::string text = [] {
        std::string t = "symbol;direction;entry_time;entry_price;volume;exit_time;exit_price;stop_loss;pnl;notes\n";
        for (int i = 0; i < 100000; ++i) {
            const int minute = i * 7;
            const int day = 1 + (minute / 1440) % 28, hour = (minute / 60) % 24, min = minute % 60;
            char row[256];
            std::snprintf(
                row, sizeof row,
                "%s;%s;2024.%02d.%02d %02d:%02d:00;1,%04d;0,5;%02d/%02d/2024 %02d:%02d;1,%04d;1,%04d;%d,5;nota %d\n",
                i % 3 ? "EURUSD" : "GBPUSD", i % 2 ? "buy" : "sell", 1 + (i / 4000) % 12, day, hour, min, 800 + i % 400,
                day, 1 + (i / 4000) % 12, (hour + 1) % 24, min, 810 + i % 400, 780 + i % 400, i % 200 - 100, i);
            t += row;
        }
        return t;
    }();
    return text;
}

const importers::CsvMapping kMapping = {
    {"symbol", "symbol"}, {"direction", "direction"}, {"entry_time", "entry_time"}, {"entry_price", "entry_price"},
    {"volume", "volume"}, {"exit_time", "exit_time"}, {"exit_price", "exit_price"}, {"stop_loss", "stop_loss"},
    {"pnl", "pnl"},       {"notes", "notes"}};

const std::string& html_10k() {
    static const std::string text = [] {
        std::string t =
            "<html><body><table><tr><td>Account:</td><td>51234567 (USD, Demo, "
            "Hedge)</td></tr><tr><td>Positions</td></tr>"
            "<tr><td>Time</td><td>Position</td><td>Symbol</td><td>Type</td><td class=\"hidden\"></td><td>Volume</td>"
            "<td>Price</td><td>S / L</td><td>T / P</td><td>Time</td><td>Price</td><td>Commission</td><td>Swap</td>"
            "<td>Profit</td></tr>\n";
        for (int i = 0; i < 10000; ++i) {
            const int day = 1 + i % 28, hour = i % 24;
            char row[512];
            std::snprintf(
                row, sizeof row,
                "<tr><td>2024.%02d.%02d %02d:00:00</td><td>%d</td><td>EURUSD.r</td><td>%s</td><td "
                "class=\"hidden\">x</td>"
                "<td>1.00</td><td>1.%05d</td><td>1.%05d</td><td>0.00000</td><td>2024.%02d.%02d %02d:30:00</td>"
                "<td>1.%05d</td><td>-0.70</td><td>-0.12</td><td>%d.00</td></tr>\n",
                1 + (i / 800) % 12, day, hour, 700000 + i, i % 2 ? "buy" : "sell", 8000 + i % 999, 7900 + i % 999,
                1 + (i / 800) % 12, day, hour, 8010 + i % 999, i % 300 - 150);
            t += row;
        }
        return t + "</table></body></html>";
    }();
    return text;
}

// A journal of its own for each iteration, opened and migrated outside the measure.
class Journal {
public:
    corvane::ui::JournalManager& fresh() {
        manager_.reset();
        tmp_ = std::make_unique<corvane::testing::TempDir>();
        const auto& root = tmp_->path();
        manager_ = std::make_unique<corvane::ui::JournalManager>(root / "journal", nullptr, root / "results",
                                                                 root / "data", nullptr, root / "sessions");
        manager_->list_accounts();
        return *manager_;
    }

private:
    std::unique_ptr<corvane::testing::TempDir> tmp_;
    std::unique_ptr<corvane::ui::JournalManager> manager_;
};

void BM_CsvParse100k(benchmark::State& state) {
    for (auto _ : state) {
        const auto result = importers::parse_csv_rows(csv_100k(), kMapping);
        if (result.rows.size() != 100000) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CsvParse100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CsvImport100k(benchmark::State& state) {
    Journal journal;
    for (auto _ : state) {
        state.PauseTiming();
        corvane::ui::JournalManager& manager = journal.fresh();
        state.ResumeTiming();
        const auto batch = manager.import_csv(csv_100k(), kMapping, std::string("bench.csv"), std::nullopt);
        if (batch["imported_count"] != 100000) state.SkipWithError("rows missing");
    }
}
BENCHMARK(BM_CsvImport100k)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

void BM_MtHtmlParse10k(benchmark::State& state) {
    for (auto _ : state) {
        const auto report = importers::parse_mt_report(html_10k());
        if (report.positions.size() != 10000) state.SkipWithError("positions missing");
        benchmark::DoNotOptimize(report);
    }
}
BENCHMARK(BM_MtHtmlParse10k)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MtHtmlImport10k(benchmark::State& state) {
    Journal journal;
    for (auto _ : state) {
        state.PauseTiming();
        corvane::ui::JournalManager& manager = journal.fresh();
        state.ResumeTiming();
        const auto batch = manager.import_mt_report(html_10k(), {}, "ny_close", 0.0, std::nullopt, std::nullopt);
        if (batch["imported_count"] != 10000) state.SkipWithError("positions missing");
    }
}
BENCHMARK(BM_MtHtmlImport10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
