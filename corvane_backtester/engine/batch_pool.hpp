#pragma once

// Batch workers kept for the next batch of one caller (BatchWorkers), and parked between two
// callers' batches (IdleBatchWorkers), with the bars they share.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane_backtester/engine/batch_protocol.hpp"
#include "corvane_backtester/engine/run_folder_quota.hpp"
#include "corvane_backtester/engine/runner.hpp"

namespace corvane::engine {

// Where every process keeps the scratch folders of its bars files (OwnedScratchDir, a prefix per
// kind of caller); one left by a killed process is swept by the next of its kind, and at start.
std::filesystem::path bars_folder_parent();
inline constexpr std::string_view SWEEP_BARS_FOLDER_PREFIX = "sweep-";
inline constexpr std::string_view LAB_BARS_FOLDER_PREFIX = "lab-";

// Removes the bars folders of every kind that killed processes left (one still owned, by this
// process or another, stays); answers how many. Never throws.
std::size_t sweep_stale_bars_folders();

// Workers kept from one run_batch to the next, for batches of one class over the same data (an
// optimisation's sweep, then its sensitivity scan): a kept worker has its interpreter, its class
// and its bars loaded already, so the later batch starts no process. Destroying it tells the
// workers to exit (and kills those that do not leave within a few seconds); a batch that fails
// ends them all. Used by one thread at a time.
class BatchWorkers {
public:
    struct Pool;

    BatchWorkers();
    ~BatchWorkers();
    BatchWorkers(const BatchWorkers&) = delete;
    BatchWorkers& operator=(const BatchWorkers&) = delete;

    // Workers started and not yet ended.
    std::size_t size() const;
    // Their process ids (a forked worker's once its server answered).
    std::vector<pid_t> pids();
    Pool& pool() { return *pool_; }

    // From now on, the jobs of this class on these workers take their bars from a file that this
    // process reads once per batch through its kept store (a scratch folder of its own, removed
    // with these workers), instead of every worker reading and resampling them itself. The class's
    // symbol and timeframe hold where a job's configuration names none.
    void share_bars(const StrategyClass& strategy_cls);

    // The file the jobs of this batch take (written when none fits them yet), or none when the
    // jobs are not of the shared class or the read fails (the workers then meet it themselves).
    std::optional<SharedBarsFile> bars_file_for(const BacktestJob& job);

    // From now on a batch on these workers that fills `quota.path` past its quota ends them all
    // and raises BatchError with folder_quota_message.
    void limit_folder(RunFolderQuota quota);

private:
    struct BarsHandOut;
    friend class IdleBatchWorkers;

    std::unique_ptr<Pool> pool_;
    std::unique_ptr<BarsHandOut> bars_;
};

// How many batch workers this process has started so far, forked or spawned.
std::uint64_t batch_workers_started();

// The version of a class's code that a worker's interpreter takes in when it loads the class:
// its module and name and, for a user strategy, every file beneath its folder as it is now (its
// module may import its siblings). Two references with equal versions load the same code.
std::string strategy_code_version(const StrategyClassRef& ref);

// Started workers left idle between two callers' batches (one optimisation, then the next), so
// that the next one skips the process start and the interpreter's imports. A parked worker is
// told to forget its class and its bars at once: idle, it holds its interpreter, with whatever
// the class's code did to it (modules, patched classes, threads). So workers are parked only
// after batches of one class (no job of another ran on them) whose code version
// (strategy_code_version) held from share_bars to the park, and lent only to a caller that
// shares the bars of a class of the same version; any other caller starts fresh workers. The
// next batch reads the strategy's current text and the current bars. The bars file of the last
// parked batch stays with them, and the next caller takes it again while the symbol's stored
// files are unchanged. At most `limit` workers are parked, and they are ended `linger` after the
// last park unless a batch takes them first; destroying the keeper ends them all. A worker also
// exits by itself when this process dies (its channel ends). Thread-safe.
class IdleBatchWorkers {
public:
    IdleBatchWorkers(std::size_t limit, std::chrono::milliseconds linger);
    ~IdleBatchWorkers();
    IdleBatchWorkers(const IdleBatchWorkers&) = delete;
    IdleBatchWorkers& operator=(const IdleBatchWorkers&) = delete;

    // Takes the live workers of `workers`, leaving it empty; those beyond the limit are ended.
    void park(BatchWorkers& workers);
    // Moves the parked workers into `workers` (live workers of its own stay first) when they ran
    // the code version of the class `workers` shares its bars for, else leaves them parked;
    // parked workers of another program than worker_executable() are ended instead.
    void lend(BatchWorkers& workers);
    // Workers parked now.
    std::size_t size() const;
    // Ends every parked worker now.
    void release();

private:
    void expire_loop();

    std::size_t limit_;
    std::chrono::milliseconds linger_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point deadline_{};
    std::unique_ptr<BatchWorkers::Pool> parked_;
    // The code version every parked worker ran.
    std::string parked_code_;
    std::unique_ptr<BatchWorkers::BarsHandOut> parked_bars_;
    std::thread expirer_;
};

}  // namespace corvane::engine
