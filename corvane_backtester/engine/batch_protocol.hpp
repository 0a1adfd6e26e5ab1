#pragma once

// Many backtests in parallel worker processes of the program itself. A worker is a fresh copy
// of the executable started with "--worker"; its stdin and stdout are one local socket. The
// parent sends one job per line ({"job": to_dict(job)}, compact JSON) and reads one summary per
// line ({"summary": to_dict(summary)}); closing the socket tells the worker to exit. The worker moves its own
// stdout aside before anything else runs, so that nothing a strategy prints can break the
// protocol. Only summaries travel back; each worker persists its own run folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/runner.hpp"

namespace corvane::engine {

// A strategy class as a worker finds it again.
struct StrategyClassRef {
    std::string module_path;
    std::string class_name;
    std::string package_dir;  // empty for built-in strategies

    bool operator==(const StrategyClassRef&) const = default;
};

// A file of bars read by the caller for its workers (write_shared_bars_file), with the size it
// was written with.
struct SharedBarsFile {
    std::filesystem::path path;
    std::uint64_t bytes = 0;
};

// Every folder the jobs of one batch read or write, as run_batch sends them along with each
// job: a worker that confines itself for strategy code we did not ship does it once, for all
// the jobs it may be given.
struct BatchFolders {
    std::vector<std::filesystem::path> read;
    std::vector<std::filesystem::path> write;
};

// One run for run_batch; every field can be sent to another process.
struct BacktestJob {
    StrategyClassRef strategy_cls;
    std::optional<ParamOverrides> params;
    BacktestConfig config;
    std::filesystem::path data_root;
    std::optional<std::filesystem::path> results_root;  // absent: do not persist
    std::optional<SymbolSpecMap> symbols_spec;          // absent: the catalogue
    std::optional<std::string> run_id;
    std::optional<std::string> split;
    // The run's bars, read already; absent (or unusable in the worker): the worker reads the store.
    std::optional<SharedBarsFile> bars_file;
    // The summary also carries the run's equity curve (as the optimiser keeps it).
    bool equity_curve = false;
    // Set by run_batch.
    std::optional<BatchFolders> batch_folders;
};

// What returns from a worker.
struct BatchJobSummary {
    std::string run_id;  // "?" when a failed job had none
    std::string strategy_name;
    std::string symbol;
    bool ok = false;
    std::optional<std::string> error;
    std::optional<common::ojson> metrics;
    std::optional<std::string> result_dir;
    // Code-lab workers only: the failure's kind, and the parameter values the run used. Sent
    // only when present, so batch summaries keep their form.
    std::optional<std::string> error_type;
    std::optional<common::ojson> strategy_params;
    // Asked for by the job only.
    std::optional<common::ojson> equity_curve;
    // Of a failure of strategy code: the whole trace of where it was raised, for the parent's
    // log. Sent only when present.
    std::optional<std::string> traceback;
};

// A reference to a transferable class; InvalidArgumentError for a class built in memory.
StrategyClassRef reference_of(const StrategyClass& strategy_cls);

common::ojson to_dict(const BacktestJob& job);
BacktestJob backtest_job_from_dict(const common::ojson& data);
common::ojson to_dict(const BatchJobSummary& summary);
BatchJobSummary batch_job_summary_from_dict(const common::ojson& data);

// The argument that starts the program as a batch worker.
inline constexpr std::string_view WORKER_ARGUMENT = "--worker";

// The line that tells a worker to drop the class and the bars it keeps; it answers nothing.
inline constexpr std::string_view WORKER_FORGET_LINE = R"({"forget":true})";

// How a line starts that tells a worker the batch's first job ahead of its bars
// ({"prepare": to_dict(job)}): it loads the job's class, confining itself first where the loader
// does, while the caller still reads the bars, and answers nothing. A failure there is met again,
// and reported, by the job itself.
inline constexpr std::string_view WORKER_PREPARE_START = R"({"prepare":)";

// How a line starts that a worker sends ahead of a request's answer to say how far it got
// ({"note": ...}); a request may be answered after any number of them.
inline constexpr std::string_view WORKER_NOTE_START = R"({"note":)";

// Hands on what a note says (the value under "note").
using WorkerNoteFn = std::function<void(const common::ojson& note)>;

}  // namespace corvane::engine
