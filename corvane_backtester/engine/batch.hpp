#pragma once

// Many backtests in parallel worker processes of the program itself (the protocol in
// batch_protocol.hpp, the kept and parked workers in batch_pool.hpp, the worker's side in
// batch_worker.hpp); this header holds them all.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/batch_pool.hpp"
#include "corvane_backtester/engine/batch_protocol.hpp"
#include "corvane_backtester/engine/batch_worker.hpp"
#include "corvane_backtester/engine/run_folder_quota.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/engine/worker_executable.hpp"

namespace corvane::engine {

// Raised by run_batch for a failure outside a job (a worker that died, a job it never
// answered, a job that cannot be sent). The remaining workers are killed and reaped first.
class BatchError : public common::CorvaneError {
public:
    explicit BatchError(const std::string& message) : common::CorvaneError(message) {}
};

using JobDoneFn = std::function<void(const BatchJobSummary&)>;
// How far a job of the batch (its index in the batch) has come, as its worker reports it.
using JobProgressFn = std::function<void(std::size_t job, double fraction)>;

// The folders `jobs` read (strategy folders, data roots, bars files) and write (results roots).
BatchFolders batch_folders_of(const std::vector<BacktestJob>& jobs);

// Runs one job (with its run id) alone in a fresh worker, never a kept one: the worker stores
// the run in a scratch folder of `results_root` that is the only one it may write, and the
// run's folder then moves into `results_root`. Answers that folder; the job's failure is raised
// as StrategyError with the worker's text. `on_progress` gets the run's progress as the worker
// reports it, a few times per second at most. A run that fills its scratch folder past
// USER_RUN_FOLDER_BYTES is stopped (BatchError with folder_quota_message), and nothing of it
// stays.
std::filesystem::path run_stored_in_worker(BacktestJob job, const std::filesystem::path& results_root,
                                           const ProgressFn& on_progress = {});

// Summaries in completion order; on_job_done (and on_job_progress) run on the calling thread as
// each one arrives. max_workers absent: one per processor (never more workers than jobs); 0 is an
// InvalidArgumentError. With `kept`, its live workers take the jobs first, the ones missing are
// started and added to it, and every worker stays for the next batch. A job whose call into
// strategy code passes the hook limit, or that passes the run's limit (strategy_limits.hpp),
// fails with the time-out message: its worker's process group is killed, and a new worker takes
// the jobs that waited on it.
std::vector<BatchJobSummary> run_batch(const std::vector<BacktestJob>& jobs,
                                       std::optional<unsigned> max_workers = std::nullopt,
                                       const JobDoneFn& on_job_done = {}, BatchWorkers* kept = nullptr,
                                       const JobProgressFn& on_job_progress = {});

// Takes a note a worker sent and answers how long to wait for its next line, or null to keep the
// wait that runs (a note that shows no progress, which the code the worker runs may have forged).
using WorkerNoteWait = std::function<std::optional<std::chrono::milliseconds>(const common::ojson& note)>;

// Asks a fresh batch worker (forked from the fork server when there is one, as a batch's are)
// one request and ends it (killed when it has not ended by itself). `limit` bounds the wait for
// its first line, `on_note` the wait after each note (without it, notes change nothing); past
// it, or when the worker ends without an answer, BatchError.
common::ojson ask_fresh_worker(const common::ojson& request, std::chrono::milliseconds limit,
                               const WorkerNoteWait& on_note = {});

}  // namespace corvane::engine
