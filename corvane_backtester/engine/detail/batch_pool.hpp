#pragma once

// The batch workers a pool holds, and the pool that owns their processes: run_batch, the kept
// workers (BatchWorkers) and the parked ones (IdleBatchWorkers) share them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/run_folder_quota.hpp"
#include "corvane_backtester/engine/run_lines.hpp"
#include "corvane_backtester/engine/worker_process.hpp"
#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/stderr_log.hpp"

namespace corvane::engine {

// Named, not file-local: BatchWorkers::Pool holds them.
namespace batch_workers {

// The longest line the parent takes from a batch worker: a listing's answer, or a job's summary
// with its equity curve when nothing tells the job's size.
inline constexpr std::size_t MAX_WORKER_LINE = 64u << 20;

struct Worker {
    std::filesystem::path executable;
    std::deque<std::size_t> jobs;  // indices of the jobs sent to it, in the order it answers them
    // Set until the fork server that forks this worker answers with its pid.
    std::shared_ptr<detail::WorkerForkServer> fork_server;
    std::uint64_t fork_ticket = 0;
    // Read into the log for as long as the pool holds the worker.
    std::unique_ptr<workers::WorkerStderr> stderr_log;
    // Its channel is held from the start; its pid, for a forked one, once its server answers.
    // Ended first when the worker goes, then its standard error is read to the end.
    workers::ChildProcess process;
    std::unique_ptr<workers::LineReader> reader;

    // The limits of its first job in flight.
    JobClock clock;

    int fd() const { return process.channel(); }
};

// The pool owns its processes: whatever way run_batch leaves, every worker still running is
// killed and every child reaped, and no descriptor stays open.
class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { kill_all(); }

    std::vector<Worker>& workers() { return workers_; }

    // Forked from the fork server when there is one (its pid known once the server answers), or
    // started as its own program; jobs may be sent to it at once either way.
    void spawn(const std::filesystem::path& executable);

    // A forked worker's pid arrives with its server's answer: false while it has not and `wait`
    // is false. A worker the server could not fork counts as one that ended at once.
    static bool know_pid(Worker& w, bool wait);

    // Closing its channel is the worker's signal to finish.
    static void retire(Worker& w) { w.process.close_channel(); }

    // Exited children are reaped without blocking; answers whether this one has ended.
    static bool poll_exit(Worker& w);

    // Waits up to `grace` for the worker to end by itself, then kills it.
    static void reap(Worker& w, std::chrono::milliseconds grace);

    // With its process group: whatever the worker started ends with it.
    static void kill_group_and_reap(Worker& w);

    static void kill_and_reap(Worker& w);

    // Normal end: every channel closed, every worker given time to leave on its own.
    void finish();

    void kill_all();

    // Kept workers that have ended or lost their channel since the last batch leave the pool.
    void drop_ended();

    void clear();

private:
    std::vector<Worker> workers_;
};

}  // namespace batch_workers

struct BatchWorkers::Pool : batch_workers::WorkerPool {
    // The class of every job run on the kept workers, unless they ran jobs of several.
    std::optional<StrategyClassRef> ran;
    bool ran_several = false;
    std::optional<RunFolderQuota> quota;

    void note_jobs(const std::vector<BacktestJob>& jobs) {
        for (const BacktestJob& job : jobs) {
            if (!ran) ran = job.strategy_cls;
            if (*ran != job.strategy_cls) ran_several = true;
        }
    }
};

}  // namespace corvane::engine
