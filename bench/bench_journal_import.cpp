// Trade imports at size: a generic CSV of 100,000 rows and a MetaTrader 5 HTML report of 10,000
// deals, each read alone and imported whole (one transaction, a score per trade) into a fresh
// journal on disk. Then the trader's path through a served application: the 100,000-trade CSV of
// the journal anchor script uploaded to POST /api/journal/import/csv (the anchor's pandas script
// timed on the same file beside it), and every stored score recomputed after new weights are
// saved through their route.
//
// The anchor script: CORVANE_BENCH_JOURNAL_ANCHOR, else ../shared/bench/journal_csv_anchor.py
// beside the checkout; its interpreter (one with pandas): CORVANE_BENCH_ANCHOR_PYTHON, else
// /usr/bin/python3.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/journal/importers/csv_generic.hpp"
#include "corvane_backtester/journal/importers/metatrader.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_journal.hpp"

namespace importers = corvane::journal::importers;

namespace {

// Row 0 reads GBPUSD;sell;2024.01.01 00:00:00;1,0800;0,5;01/01/2024
// 01:00;1,0810;1,0780;-100,5;nota 0. Decimal commas oblige the parser to split on semicolons, and
// entry and exit use different date orders, so number and date detection are part of what is
// measured.
const std::string& csv_100k() {
    static const std::string text = [] {
        std::string t = "symbol;direction;entry_time;entry_price;volume;exit_time;exit_price;stop_loss;pnl;notes\n";
        for (int i = 0; i < 100000; ++i) {
            const int minute = i * 7;
            // Days stop at 28 so that every month has them, which keeps all dates valid.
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

// The header above already uses the journal's field names, so each field maps to a column of the
// same name.
const importers::CsvMapping kMapping = {
    {"symbol", "symbol"}, {"direction", "direction"}, {"entry_time", "entry_time"}, {"entry_price", "entry_price"},
    {"volume", "volume"}, {"exit_time", "exit_time"}, {"exit_price", "exit_price"}, {"stop_loss", "stop_loss"},
    {"pnl", "pnl"},       {"notes", "notes"}};

// Row 0 is position 700000, a sell of EURUSD.r at 1.08000 with its stop at 1.07900, closed half an
// hour later at 1.08010 for -150.00. Time and Price each appear twice in the header, so the cells
// can only be told apart by position. The hidden cell stands in both header and rows; dropping it
// from one would shift the columns after it.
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
    // The old manager goes before its folder is replaced, so that it closes its journal while the
    // files still exist.
    corvane::ui::JournalManager& fresh() {
        manager_.reset();
        tmp_ = std::make_unique<corvane::testing::TempDir>();
        const auto& root = tmp_->path();
        manager_ = std::make_unique<corvane::ui::JournalManager>(root / "journal", nullptr, root / "results",
                                                                 root / "data", nullptr, root / "sessions");
        // This first use makes the manager open and migrate its journal now, rather than inside
        // the timed import.
        manager_->list_accounts();
        return *manager_;
    }

private:
    // Members are destroyed in reverse order, so the folder must be declared before the manager
    // that works in it.
    std::unique_ptr<corvane::testing::TempDir> tmp_;
    std::unique_ptr<corvane::ui::JournalManager> manager_;
};

void BM_CsvParse100k(benchmark::State& state) {
    for (auto _ : state) {
        const auto result = importers::parse_csv_rows(csv_100k(), kMapping);
        // A parser that dropped rows would look faster, so the count is checked and a shortfall
        // marks the run as failed.
        if (result.rows.size() != 100000) state.SkipWithError("rows missing");
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_CsvParse100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CsvImport100k(benchmark::State& state) {
    Journal journal;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh journal for each pass keeps rows from an earlier pass from being met again as
        // duplicates or making the tables larger.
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
        // Every generated position must be stored: a report that is read but only partly imported
        // does not count as a result.
        if (batch["imported_count"] != 10000) state.SkipWithError("positions missing");
    }
}
BENCHMARK(BM_MtHtmlImport10k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// ---- Through the served application ------------------------------------------------------------

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// The default path starts from a source folder fixed when the benchmark is built, so it does not
// depend on the working directory.
std::string anchor_script() {
    return env_or("CORVANE_BENCH_JOURNAL_ANCHOR",
                  std::string(CORVANE_BENCH_SOURCE_DIR) + "/../shared/bench/journal_csv_anchor.py");
}

std::string anchor_python() { return env_or("CORVANE_BENCH_ANCHOR_PYTHON", "/usr/bin/python3"); }

// What a command prints on its standard output; nullopt when it fails.
std::optional<std::string> command_output(const std::string& command) {
    // The command goes through the shell, so callers put single quotes around their paths; a path
    // that itself holds a single quote would break the command. Only standard output is captured.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::nullopt;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    // pclose returns the exit status, and zero means the command ran and succeeded. Otherwise the
    // output read so far is dropped, so callers never take a partial result for a whole one.
    return ::pclose(pipe) == 0 ? std::optional(out) : std::nullopt;
}

// The anchor's CSV, made once by its script in a folder of its own. The script's timings leave
// their SQLite files in a fresh temporary folder each; TMPDIR points them into this one.
struct AnchorCsv {
    // Owns the folder that holds the CSV, so the file lasts as long as this object does.
    corvane::testing::TempDir dir;
    std::filesystem::path file;
    std::string text;
    // Empty when the CSV is ready; otherwise the reason, which the benchmarks report when they
    // skip.
    std::string error;
};

// The script runs on the first call and the outcome is kept, failure included, so both route
// benchmarks use the same file or skip with the same message without trying again.
AnchorCsv& anchor_csv() {
    static AnchorCsv anchor = [] {
        AnchorCsv a;
        a.file = a.dir.path() / "anchor_trades.csv";
        // Looking for the script first lets a missing file be reported as such, apart from a
        // script that ran and failed.
        if (!std::filesystem::is_regular_file(anchor_script())) {
            a.error = "no anchor script at " + anchor_script();
        } else if (!command_output(anchor_python() + " '" + anchor_script() + "' make '" + a.file.string() + "'")) {
            a.error = "the anchor script could not make its CSV";
        } else {
            a.text = corvane::common::read_file(a.file);
        }
        return a;
    }();
    return anchor;
}

// The mapping the anchor script names for its columns.
const char* const kAnchorMapping =
    R"({"symbol":"Symbol","direction":"Side","entry_time":"Open","entry_price":"Price","volume":"Lots",)"
    R"("stop_loss":"SL","exit_time":"Close","exit_price":"ClosePrice","pnl":"PnL","notes":"Comment"})";

// Builds a multipart form with two parts, the column mapping and then the file. Each part opens
// with two dashes and the boundary, and the last line adds two more dashes to end the form. The
// CSV is inserted as it is, so the boundary must not occur in it, and the request's Content-Type
// header must name the same one.
std::string csv_upload_body(const std::string& boundary, const std::string& csv) {
    std::string body =
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"mapping\"\r\n\r\n" + kAnchorMapping + "\r\n";
    body += "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"operaciones.csv\"\r\n"
            "Content-Type: text/csv\r\n\r\n";
    body += csv;
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// POST /api/journal/import/csv with the anchor's file; the imported count, or -1.
long long import_anchor_through_route(const corvane::bench::ServedJournal& served, const std::string& body,
                                      const std::string& boundary) {
    corvane::testing::HttpClient client;
    const auto r = client.request("POST", served.base() + "/api/journal/import/csv", body,
                                  {"Content-Type: multipart/form-data; boundary=" + boundary}, 600);
    // Any status but 200 becomes -1, which cannot be mistaken for a count, so both callers need
    // just one comparison with 100,000.
    if (r.status != 200) return -1;
    return corvane::common::ojson::parse(r.body)["imported_count"].get<long long>();
}

void BM_CsvImportThroughRoute100k(benchmark::State& state) {
    AnchorCsv& anchor = anchor_csv();
    if (!anchor.error.empty()) {
        state.SkipWithError(anchor.error.c_str());
        return;
    }
    const std::string boundary = "----corvane-bench-boundary";
    // The body is put together once, before the loop, so the timed part covers the upload, the
    // import and the reply.
    const std::string body = csv_upload_body(boundary, anchor.text);
    for (auto _ : state) {
        state.PauseTiming();
        // Each pass gets its own served journal with the default account already there, so the
        // import starts from the same empty state.
        auto served = std::make_unique<corvane::bench::ServedJournal>();
        served->store().ensure_default_account();
        served->serve();
        state.ResumeTiming();
        const long long imported = import_anchor_through_route(*served, body, boundary);
        state.PauseTiming();
        if (imported != 100000) state.SkipWithError("the import did not store every row");
        // Shutting the application down and removing its files is left out of the measure. The
        // clock is started again afterwards because the loop expects it to be running at the end
        // of a pass.
        served.reset();
        state.ResumeTiming();
    }
    // The pandas script over the same file, best of three, for the side-by-side figure.
    double best = 0.0;
    // The script is timed after the loop, so it adds nothing to the benchmark's own time.
    for (int i = 0; i < 3; ++i) {
        const auto printed = command_output("TMPDIR='" + anchor.dir.path().string() + "' " + anchor_python() + " '" +
                                            anchor_script() + "' time '" + anchor.file.string() + "'");
        if (!printed) break;
        // The script's output is expected to begin with its time in seconds; atof gives 0 for text
        // that does not start with a number.
        const double seconds = std::atof(printed->c_str());
        // The first run replaces the initial zero, which min would otherwise keep: 4.1, 3.9 and
        // 4.0 give 3.9. If a run fails the loop stops with the best so far, or 0 when the first
        // one failed.
        best = i == 0 ? seconds : std::min(best, seconds);
    }
    state.counters["pandas_s"] = best;
}
BENCHMARK(BM_CsvImportThroughRoute100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The anchor's 100,000 trades imported through the route, a plan on every third one (its checklist
// feeds the score), then new weights saved through their route and every score recomputed.
void BM_ScoreRecomputeAllTrades(benchmark::State& state) {
    AnchorCsv& anchor = anchor_csv();
    if (!anchor.error.empty()) {
        state.SkipWithError(anchor.error.c_str());
        return;
    }
    const std::string boundary = "----corvane-bench-boundary";
    corvane::bench::ServedJournal served;
    served.store().ensure_default_account();
    served.serve();
    // The import is only preparation here: it runs once before the loop and is not timed. The
    // recompute must cover all 100,000 trades for the figure to mean anything, so a short import
    // ends the benchmark.
    if (import_anchor_through_route(served, csv_upload_body(boundary, anchor.text), boundary) != 100000) {
        state.SkipWithError("the import did not store every row");
        return;
    }
    corvane::journal::TradePlan plan;
    plan.checklist = corvane::common::ojson::array({{{"checked", true}}, {{"checked", false}}, {{"checked", true}}});
    // Every third trade, counting from the first, gets a plan: 33,334 of 100,000. One transaction
    // around them all avoids a commit per plan.
    served.store().run_in_transaction([&] {
        long long i = 0;
        for (const auto& t : served.store().list_trades()) {
            if (i++ % 3 == 0) served.store().upsert_trade_plan(t.id, plan);
        }
    });
    corvane::testing::HttpClient client;
    bool even = false;
    long long rescored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The weights alternate, so each pass saves values that differ from the last ones: 0.3 and
        // 0.15 for discipline and compliance first, then 0.2 and 0.25. Both sets add up to 1, and
        // an edit should keep that sum.
        even = !even;
        const corvane::common::ojson weights = {{"discipline_weight", even ? 0.3 : 0.2},
                                                {"risk_weight", 0.2},
                                                {"entry_weight", 0.2},
                                                {"exit_weight", 0.15},
                                                {"compliance_weight", even ? 0.15 : 0.25}};
        const auto r = client.request("PUT", served.base() + "/api/journal/execution-score/config", weights.dump(),
                                      {"Content-Type: application/json"});
        // A refused update would leave the old weights in force, and the recompute would then not
        // be the one intended.
        if (r.status != 200) state.SkipWithError("the weights were refused");
        state.ResumeTiming();
        // The recompute is called on the manager directly, so the time holds no HTTP overhead; the
        // weights it reads were saved through the route just before, with the clock stopped.
        rescored = served.manager().recompute_all_execution_scores();
    }
    // The count returned by the last pass, shown so that a recompute that covered fewer trades
    // than expected is visible beside its time.
    state.counters["trades"] = static_cast<double>(rescored);
}
BENCHMARK(BM_ScoreRecomputeAllTrades)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
