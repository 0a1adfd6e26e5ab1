#pragma once

// Many backtests in parallel worker processes of the program itself. A worker is a fresh copy
// of the executable started with "--worker"; its stdin and stdout are one local socket. The
// parent sends one job per line ({"job": to_dict(job)}, compact JSON) and reads one summary per
// line ({"summary": to_dict(summary)}); closing the socket tells the worker to exit. The worker moves its own
// stdout aside before anything else runs, so that nothing a strategy prints can break the
// protocol. Only summaries travel back; each worker persists its own run folder.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/run_folder_quota.hpp"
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
// Where every process keeps the scratch folders of its bars files (OwnedScratchDir, a prefix per
// kind of caller); one left by a killed process is swept by the next of its kind.
std::filesystem::path bars_folder_parent();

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
};

// A reference to a transferable class; InvalidArgumentError for a class built in memory.
StrategyClassRef reference_of(const StrategyClass& strategy_cls);

common::ojson to_dict(const BacktestJob& job);
BacktestJob backtest_job_from_dict(const common::ojson& data);
common::ojson to_dict(const BatchJobSummary& summary);
BatchJobSummary batch_job_summary_from_dict(const common::ojson& data);

// Raised by run_batch for a failure outside a job (a worker that died, a job it never
// answered, a job that cannot be sent). The remaining workers are killed and reaped first.
class BatchError : public common::CorvaneError {
public:
    explicit BatchError(const std::string& message) : common::CorvaneError(message) {}
};

using JobDoneFn = std::function<void(const BatchJobSummary&)>;
// How far a job of the batch (its index in the batch) has come, as its worker reports it.
using JobProgressFn = std::function<void(std::size_t job, double fraction)>;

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

// The folders `jobs` read (strategy folders, data roots, bars files) and write (results roots).
BatchFolders batch_folders_of(const std::vector<BacktestJob>& jobs);

// How many batch workers this process has started so far, forked or spawned.
std::uint64_t batch_workers_started();

// Runs one job (with its run id) alone in a fresh worker, never a kept one: the worker stores
// the run in a scratch folder of `results_root` that is the only one it may write, and the
// run's folder then moves into `results_root`. Answers that folder; the job's failure is raised
// as StrategyError with the worker's text. `on_progress` gets the run's progress as the worker
// reports it, a few times per second at most. A run that fills its scratch folder past
// USER_RUN_FOLDER_BYTES is stopped (BatchError with folder_quota_message), and nothing of it
// stays.
std::filesystem::path run_stored_in_worker(BacktestJob job, const std::filesystem::path& results_root,
                                           const ProgressFn& on_progress = {});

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

// The argument that starts the program as a batch worker.
inline constexpr std::string_view WORKER_ARGUMENT = "--worker";

// The worker program installed beside the application's binary.
inline constexpr std::string_view WORKER_PROGRAM_NAME = "corvane_backtester_worker";

// The executable started as worker: by default (an empty path restores it) the worker program
// beside this process's own binary, or that binary itself where there is none.
void set_worker_executable(std::filesystem::path executable);
std::filesystem::path worker_executable();
// The default for a process whose binary is `self`.
std::filesystem::path default_worker_executable(const std::filesystem::path& self);

// Finds the class of a job (by its reference) inside the worker; the program supplies it, and
// confines the worker first when the class is not one that the program ships.
using StrategyClassLoader = std::function<StrategyClassPtr(const BacktestJob&)>;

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

// How a worker words a job's failure, in the worker: the program supplies it before it serves,
// to name the bounds it confined the strategy's code with. An empty text keeps the failure's own.
using WorkerFailureText = std::function<std::string(const std::exception& failure)>;
void set_worker_failure_text(WorkerFailureText text);

// A request other than a job, {"request": {...}} on one line, that a worker answers with one
// line of JSON (without its end), sending its notes through `note` before it; the program
// supplies the answers, in the worker, before it serves. A worker that answered one may be
// confined for it: it is never kept.
using WorkerRequestHandler = std::function<std::string(const common::ojson& request, const WorkerNoteFn& note)>;
void set_worker_request_handler(WorkerRequestHandler handler);

// Takes a note a worker sent and answers how long to wait for its next line, or null to keep the
// wait that runs (a note that shows no progress, which the code the worker runs may have forged).
using WorkerNoteWait = std::function<std::optional<std::chrono::milliseconds>(const common::ojson& note)>;

// Asks a fresh batch worker (forked from the fork server when there is one, as a batch's are)
// one request and ends it (killed when it has not ended by itself). `limit` bounds the wait for
// its first line, `on_note` the wait after each note (without it, notes change nothing); past
// it, or when the worker ends without an answer, BatchError.
common::ojson ask_fresh_worker(const common::ojson& request, std::chrono::milliseconds limit,
                               const WorkerNoteWait& on_note = {});

// The worker's main loop over its stdin and stdout; answers the exit code.
int serve_batch_worker(const StrategyClassLoader& load_class);

}  // namespace corvane::engine
