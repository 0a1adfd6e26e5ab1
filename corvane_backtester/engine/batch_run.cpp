#include "corvane_backtester/engine/batch.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/detail/batch_bars.hpp"
#include "corvane_backtester/engine/detail/batch_pool.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/run_folder_quota.hpp"
#include "corvane_backtester/engine/run_lines.hpp"
#include "corvane_backtester/engine/strategy_limits.hpp"
#include "corvane_backtester/engine/worker_process.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/thread_runs.hpp"

namespace corvane::engine {

using common::ojson;

namespace {

using batch_workers::Worker;
using batch_workers::WorkerPool;

using workers::send_all;

std::string errno_text(int code) { return std::strerror(code); }

std::string job_label(const BacktestJob& job) {
    return job.strategy_cls.class_name + " (" + job.run_id.value_or("sin id de ejecución") + ")";
}

std::shared_ptr<spdlog::logger> batch_log() {
    static const auto logger = logging::get_logger("corvane_backtester.engine.batch");
    return logger;
}

// `running`: the worker had the job; otherwise it ended before the job could be given to it.
[[noreturn]] void fail_lost_worker(Worker& w, const BacktestJob& job, bool running = true) {
    WorkerPool::retire(w);
    WorkerPool::reap(w, std::chrono::seconds(2));
    throw BatchError(std::string(running ? "El proceso de trabajo murió durante el backtest de "
                                         : "Un proceso de trabajo terminó antes del backtest de ") +
                     job_label(job) + ": " + w.process.status().text() + ".");
}

// The batch on `pool`'s first `count` workers (started when missing); `keep`: every worker stays
// open for the next batch, otherwise each is told to exit once it has nothing left.
void start_workers(WorkerPool& pool, std::size_t count, bool keep) {
    if (keep) pool.drop_ended();
    if (pool.workers().size() < count) {
        const std::filesystem::path executable = worker_executable();
        while (pool.workers().size() < count) pool.spawn(executable);
    }
}

// The failure of a job whose worker was ended at its deadline.
BatchJobSummary timed_out(const BacktestJob& job, std::string error) {
    BatchJobSummary s;
    s.run_id = job.run_id.value_or("?");
    s.strategy_name = job.strategy_cls.class_name;
    s.symbol = job.config.symbol.value_or("");
    s.error = std::move(error);
    return s;
}

// The longest answer a job may have: a summary, with its equity curve when the job asks for one,
// no longer than the bars it runs over when this side knows them (a curve point per minute bar,
// shorter as text than the bar in the file).
std::size_t answer_cap(const BacktestJob& job) {
    constexpr std::size_t kSummaryBytes = 4u << 20;  // metrics, ids and an error's text
    if (!job.equity_curve) return kSummaryBytes;
    if (!job.bars_file) return batch_workers::MAX_WORKER_LINE;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(kSummaryBytes + 2 * job.bars_file->bytes, batch_workers::MAX_WORKER_LINE));
}

// A batch whose folder holds more than its quota ends here.
void check_quota(const std::optional<RunFolderQuota>& quota) {
    if (quota && quota->over_quota()) throw BatchError(folder_quota_message(quota->quota_bytes));
}

std::vector<BatchJobSummary> run_on_workers(WorkerPool& pool, const std::vector<BacktestJob>& jobs,
                                            const std::vector<std::string>& messages,
                                            const std::vector<std::size_t>& answer_caps, std::size_t count,
                                            const JobDoneFn& on_job_done, bool keep,
                                            const JobProgressFn& on_job_progress,
                                            const std::optional<RunFolderQuota>& quota = std::nullopt) {
    std::vector<BatchJobSummary> summaries;
    start_workers(pool, count, keep);
    // Read once for the batch, as each worker read them at its start.
    const double hook_limit = strategy_hook_limit_seconds();
    const std::chrono::milliseconds run_limit = strategy_run_limit();
    std::vector<Worker>& workers = pool.workers();
    summaries.reserve(jobs.size());

    // Jobs go out in chunks, so that a worker finds its next job waiting when it finishes one and
    // keeps what it loaded for the whole chunk; a chunk is a share of what is left (guided), so
    // that the last jobs spread over every worker and all of them finish together. The cap keeps
    // a worker's unread summaries far below the channel's buffer while a long send to it blocks.
    constexpr std::size_t kMaxChunk = 16;
    std::size_t next = 0;
    // Jobs that were waiting on a worker ended at a deadline go out again first.
    std::deque<std::size_t> again;
    const auto left = [&] { return jobs.size() - next + again.size(); };
    const auto take_next = [&] {
        if (again.empty()) return next++;
        const std::size_t index = again.front();
        again.pop_front();
        return index;
    };
    // The job at the front of a worker's queue begins: its limits run, and its answer is held to
    // its size.
    const auto begin_job = [&](Worker& w) {
        w.clock.job_started(std::chrono::steady_clock::now(), hook_limit, run_limit);
        w.reader->set_max_line(answer_caps[w.jobs.front()]);
    };
    auto dispatch = [&](Worker& w) {
        if (left() == 0) {
            if (w.jobs.empty() && !keep) WorkerPool::retire(w);
            return;
        }
        const std::size_t chunk = std::clamp<std::size_t>(left() / (2 * count), 1, kMaxChunk);
        const bool idle = w.jobs.empty();
        std::string text;
        std::optional<std::size_t> first;
        for (std::size_t k = 0; k < chunk && left() > 0; ++k) {
            const std::size_t index = take_next();
            if (!first) first = index;
            text += messages[index];
            w.jobs.push_back(index);
        }
        if (idle) begin_job(w);
        if (!send_all(w.fd(), text)) fail_lost_worker(w, jobs[*first]);
    };
    for (std::size_t i = 0; i < count; ++i) dispatch(workers[i]);

    // Index into `workers` of each polled descriptor.
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    while (summaries.size() < jobs.size()) {
        fds.clear();
        owners.clear();
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (workers[i].fd() >= 0 && !workers[i].jobs.empty()) {
                fds.push_back(pollfd{workers[i].fd(), POLLIN, 0});
                owners.push_back(i);
            }
        }
        if (fds.empty()) throw BatchError("No queda ningún proceso de trabajo para los backtests pendientes.");

        check_quota(quota);
        const int ready = ::poll(fds.data(), fds.size(), quota ? static_cast<int>(kFolderPollInterval.count()) : 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw BatchError("Fallo al esperar a los procesos de trabajo: " + errno_text(errno) + ".");
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            Worker& w = workers[owners[k]];
            // A worker whose channel a child of its own keeps open is still noticed when it ends.
            const bool ended = fds[k].revents == 0 && WorkerPool::poll_exit(w);
            if (fds[k].revents == 0 && !ended) continue;
            const bool open = w.reader->receive_available() && !ended;
            std::string line;
            workers::LineRead got = workers::LineRead::waiting;
            while (!w.jobs.empty() && (got = w.reader->take_buffered(line)) == workers::LineRead::line) {
                const std::size_t index = w.jobs.front();
                if (const std::optional<RunLine> run_line = parse_run_line(line)) {
                    w.clock.take(*run_line, std::chrono::steady_clock::now());
                    if (run_line->kind == RunLine::Kind::progress && on_job_progress) {
                        on_job_progress(index, run_line->fraction);
                    }
                    continue;
                }
                BatchJobSummary summary;
                try {
                    const ojson message = ojson::parse(line);
                    if (!message.is_object() || !message.contains("summary")) {
                        throw InvalidArgumentError("se esperaba {\"summary\": ...}");
                    }
                    summary = batch_job_summary_from_dict(message["summary"]);
                } catch (const std::exception& e) {
                    throw BatchError("Respuesta no válida del proceso de trabajo en el backtest de " +
                                     job_label(jobs[index]) + ": " + e.what());
                }
                w.jobs.pop_front();
                if (!w.jobs.empty()) begin_job(w);
                if (summary.traceback) {
                    std::string_view trace = *summary.traceback;
                    while (trace.ends_with('\n')) trace.remove_suffix(1);
                    batch_log()->error("backtest {}: la estrategia falló: {}\n{}", job_label(jobs[index]),
                                       summary.error.value_or(""), trace);
                }
                summaries.push_back(std::move(summary));
                if (on_job_done) on_job_done(summaries.back());
                // The next chunk goes out while the worker still runs its last job.
                if (open && w.jobs.size() <= 1) dispatch(w);
            }
            if (!w.jobs.empty() && got == workers::LineRead::too_long) {
                throw BatchError("Respuesta demasiado larga del proceso de trabajo en el backtest de " +
                                 job_label(jobs[w.jobs.front()]) + ".");
            }
            if (!open) {
                if (!w.jobs.empty()) fail_lost_worker(w, jobs[w.jobs.front()]);
                // Workers only leave when told to; one that ends on its own is lost even between
                // two jobs.
                if (left() > 0) fail_lost_worker(w, jobs[again.empty() ? next : again.front()], false);
                WorkerPool::retire(w);
            }
        }
        // How much each job thread ran: the watch that nothing written into a channel can stop.
        const auto now = std::chrono::steady_clock::now();
        for (Worker& w : workers) {
            if (w.fd() < 0 || w.jobs.empty() || !w.clock.wants_thread_runs(now)) continue;
            if (!WorkerPool::know_pid(w, false) || !w.process.started() || w.process.reaped()) continue;
            if (const auto runs = workers::first_thread_runs(w.process.pid())) w.clock.take_thread_runs(*runs, now);
        }
        // A worker past its job's deadline is ended with everything it started; the job fails
        // with the time-out, the batch goes on, and a new worker takes what waited on it.
        std::size_t ended = 0;
        for (Worker& w : workers) {
            if (w.fd() < 0 || w.jobs.empty() || now < w.clock.deadline()) continue;
            const BacktestJob& job = jobs[w.jobs.front()];
            std::string error = w.clock.timeout_message(job);
            batch_log()->warn("backtest {}: {}; se termina su proceso de trabajo", job_label(job), error);
            WorkerPool::kill_group_and_reap(w);
            w.jobs.pop_front();
            again.insert(again.end(), w.jobs.begin(), w.jobs.end());
            w.jobs.clear();
            summaries.push_back(timed_out(job, std::move(error)));
            if (on_job_done) on_job_done(summaries.back());
            ++ended;
        }
        if (ended > 0 && left() > 0) {
            const std::filesystem::path executable = worker_executable();
            for (std::size_t i = 0; i < ended && left() > 0; ++i) {
                pool.spawn(executable);
                dispatch(workers.back());
            }
        }
    }
    // What the workers wrote up to their last answer.
    check_quota(quota);
    // Every fork has been answered by now; a server no worker waits for can leave.
    for (Worker& w : workers) WorkerPool::know_pid(w, true);
    if (!keep) pool.finish();
    return summaries;
}

}  // namespace

BatchFolders batch_folders_of(const std::vector<BacktestJob>& jobs) {
    BatchFolders out;
    const auto add = [](std::vector<std::filesystem::path>& into, const std::filesystem::path& p) {
        if (!p.empty() && std::find(into.begin(), into.end(), p) == into.end()) into.push_back(p);
    };
    add(out.read, bars_folder_parent());
    for (const BacktestJob& job : jobs) {
        add(out.read, job.strategy_cls.package_dir);
        add(out.read, job.data_root);
        if (job.bars_file) add(out.read, job.bars_file->path.parent_path());
        if (job.results_root) add(out.write, *job.results_root);
    }
    return out;
}

std::vector<BatchJobSummary> run_batch(const std::vector<BacktestJob>& jobs, std::optional<unsigned> max_workers,
                                       const JobDoneFn& on_job_done, BatchWorkers* kept,
                                       const JobProgressFn& on_job_progress) {
    if (max_workers && *max_workers == 0) throw InvalidArgumentError("max_workers debe ser mayor que 0.");
    if (jobs.empty()) return {};

    // Every job is put into its sendable form before any process starts.
    const BatchFolders folders = batch_folders_of(jobs);
    std::vector<std::string> messages;
    std::vector<std::size_t> answer_caps;
    messages.reserve(jobs.size());
    for (const BacktestJob& job : jobs) {
        answer_caps.push_back(answer_cap(job));
        try {
            BacktestJob sent = job;
            sent.batch_folders = folders;
            messages.push_back(common::dump_tight(ojson{{"job", to_dict(sent)}}) + "\n");
        } catch (const std::exception& e) {
            throw BatchError("No se pudo enviar el backtest de " + job_label(job) +
                             " a un proceso de trabajo: " + e.what());
        }
    }

    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = std::min<std::size_t>(max_workers.value_or(hardware), jobs.size());
    if (!kept) {
        WorkerPool pool;
        return run_on_workers(pool, jobs, messages, answer_caps, count, on_job_done, false, on_job_progress);
    }
    kept->pool().note_jobs(jobs);
    try {
        // The workers start, confine themselves and load the class while this process reads the
        // bars they will take.
        start_workers(kept->pool(), count, true);
        BacktestJob first = jobs.front();
        first.batch_folders = folders;
        const std::string prepare = std::string(WORKER_PREPARE_START) + common::dump_tight(to_dict(first)) + "}\n";
        // A worker that is gone already is met by the first job sent to it.
        for (std::size_t i = 0; i < count; ++i) send_all(kept->pool().workers()[i].fd(), prepare);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].bars_file) continue;
            if (std::optional<SharedBarsFile> file = kept->bars_file_for(jobs[i])) {
                BacktestJob sent = jobs[i];
                sent.bars_file = std::move(file);
                sent.batch_folders = folders;
                messages[i] = common::dump_tight(ojson{{"job", to_dict(sent)}}) + "\n";
                answer_caps[i] = answer_cap(sent);
            }
        }
        return run_on_workers(kept->pool(), jobs, messages, answer_caps, count, on_job_done, true, on_job_progress,
                              kept->pool().quota);
    } catch (...) {
        // A worker left in the middle of a job holds unread answers: none is kept.
        kept->pool().clear();
        throw;
    }
}

std::filesystem::path run_stored_in_worker(BacktestJob job, const std::filesystem::path& results_root,
                                           const ProgressFn& on_progress) {
    if (!job.run_id) throw InvalidArgumentError("Un backtest en un proceso de trabajo necesita su id de ejecución.");
    namespace fs = std::filesystem;
    // A dot folder is one still being written: listings pass it by.
    const fs::path scratch = results_root / ("." + *job.run_id + ".worker");
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const auto cleanup = [&] {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    };
    try {
        job.results_root = scratch;
        JobProgressFn on_job_progress;
        if (on_progress) on_job_progress = [&on_progress](std::size_t, double fraction) { on_progress(fraction); };
        // The code of the strategy may write there too, up to the quota.
        BatchWorkers worker;
        worker.limit_folder(RunFolderQuota{scratch, USER_RUN_FOLDER_BYTES});
        const std::vector<BatchJobSummary> summaries = run_batch({job}, 1u, {}, &worker, on_job_progress);
        const BatchJobSummary& s = summaries.at(0);
        if (!s.ok) throw StrategyError(s.error.value_or("El backtest terminó con un error sin texto."));
        // The folder is where this side told the worker to store it, whatever the answer says.
        const fs::path stored = scratch / *job.run_id;
        std::error_code ec;
        if (!fs::is_directory(stored, ec) || fs::is_symlink(stored, ec)) {
            throw StrategyError("El proceso de trabajo no guardó los resultados del backtest " + *job.run_id + ".");
        }
        const fs::path target = results_root / *job.run_id;
        fs::rename(stored, target);
        cleanup();
        return target;
    } catch (...) {
        cleanup();
        throw;
    }
}

ojson ask_fresh_worker(const ojson& request, std::chrono::milliseconds limit, const WorkerNoteWait& on_note) {
    WorkerPool pool;
    pool.spawn(worker_executable());
    Worker& w = pool.workers().front();
    {
        // The fork server stays for the next request, which then skips its start.
        static std::mutex kept_mutex;
        static std::shared_ptr<detail::WorkerForkServer> kept;
        const std::lock_guard lock(kept_mutex);
        if (w.fork_server) kept = w.fork_server;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::string> answer;
    bool timed_out = false;
    if (send_all(w.fd(), common::dump_tight(ojson{{"request", request}}) + "\n")) {
        std::string line;
        for (;;) {
            // An answer past the cap is no answer a caller could use.
            const workers::LineRead got = w.reader->next(line, deadline);
            if (got == workers::LineRead::timed_out) timed_out = true;
            if (got != workers::LineRead::line) break;
            if (!line.starts_with(WORKER_NOTE_START)) {
                answer = std::move(line);
                break;
            }
            if (!on_note) continue;
            const ojson note = ojson::parse(line, nullptr, false);
            const ojson what = note.is_object() ? note.value("note", ojson()) : ojson();
            if (const auto wait = on_note(what)) deadline = std::chrono::steady_clock::now() + *wait;
        }
    }
    // A worker that answered a request has nothing left to save and is never kept; one that did
    // not is killed with its group.
    pool.clear();
    if (!answer) {
        throw BatchError(timed_out ? "El proceso de trabajo no respondió a tiempo."
                                   : "El proceso de trabajo terminó sin responder.");
    }
    ojson parsed = ojson::parse(*answer, nullptr, false);
    if (parsed.is_discarded()) throw BatchError("El proceso de trabajo dio una respuesta que no es JSON.");
    return parsed;
}

}  // namespace corvane::engine
