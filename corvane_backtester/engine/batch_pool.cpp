/*
 * Starts, tracks and ends the worker processes of a batch. A worker comes from the fork server
 * when that takes the request, else from a direct spawn. In the first case its pid arrives later,
 * so whatever signals or reaps a worker must go through know_pid first. Ending is either patient
 * (finish, which leaves time to exit) or immediate (kill_all), and both leave through
 * kill_and_reap.
 */
#include "corvane_backtester/engine/detail/batch_pool.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

#include "corvane_backtester/engine/detail/batch_bars.hpp"
#include "corvane_backtester/workers/errors.hpp"

namespace corvane::engine {

namespace {

// Counts starts across all pools of the process and never goes down; relaxed order is enough, as
// no other data is published through it.
std::atomic<std::uint64_t> g_batch_workers_started{0};

}  // namespace

namespace batch_workers {

void WorkerPool::spawn(const std::filesystem::path& executable) {
    Worker w;
    workers::ChannelEnds ends;
    try {
        w.stderr_log = std::make_unique<workers::WorkerStderr>("proceso de trabajo");
        ends = workers::make_channel();
    } catch (const workers::WorkerError& e) {
        throw BatchError(e.what());
    }
    w.executable = executable;
    w.reader = std::make_unique<workers::LineReader>(ends.parent_end, MAX_WORKER_LINE);
    bound_run_lines(*w.reader);
    // No server, or no ticket from it, leaves fork_server empty, and that is what selects the
    // direct spawn below.
    if (std::shared_ptr<detail::WorkerForkServer> server = detail::worker_fork_server(executable)) {
        if (const std::optional<std::uint64_t> ticket =
                server->request_worker(ends.child_end, w.stderr_log->child_end())) {
            w.fork_server = std::move(server);
            w.fork_ticket = *ticket;
        }
    }
    if (!w.fork_server) {
        try {
            // Nothing owns the two channel ends yet, so a failed spawn has to close both before
            // the error goes on.
            w.process = detail::spawn_worker_program(executable, {}, ends.child_end, w.stderr_log->child_end());
        } catch (...) {
            ::close(ends.child_end);
            ::close(ends.parent_end);
            throw;
        }
        w.stderr_log->set_pid(w.process.pid());
    }
    // From here the process holds the parent end. The child end is closed on this side, since an
    // open copy here would hide the end of the channel when the worker exits.
    w.process.hold_channel(ends.parent_end);
    ::close(ends.child_end);
    w.stderr_log->start();
    workers_.push_back(std::move(w));
    g_batch_workers_started.fetch_add(1, std::memory_order_relaxed);
}

// Turns a fork ticket into a pid, once: after the answer fork_server is empty and later calls
// return true at once. False means the pid is not known yet. True does not mean that a process
// runs, since the fork may have failed.
bool WorkerPool::know_pid(Worker& w, bool wait) {
    if (!w.fork_server) return true;
    const std::optional<pid_t> pid = w.fork_server->worker_pid(w.fork_ticket, wait);
    if (!pid) return false;
    // The server leaves once no worker waits for its answer.
    w.fork_server.reset();
    if (*pid > 0) {
        w.process.adopt(*pid);
        if (w.stderr_log) w.stderr_log->set_pid(*pid);
    } else {
        // A pid of 0 or less means no process came up; it is recorded as an exit with code 127 and
        // no signal, so callers see an ended worker.
        w.process.never_started(workers::ExitStatus{W_EXITCODE(127, 0)});
    }
    return true;
}

bool WorkerPool::poll_exit(Worker& w) {
    if (w.process.reaped()) return true;
    if (!know_pid(w, false)) return false;
    return w.process.poll_exit();
}

// One deadline covers both waits: with a grace of 5 s and a pid that arrives after 2 s, 3 s remain
// for the exit. A grace of 0 still asks for the pid once, then goes straight to the kill.
void WorkerPool::reap(Worker& w, std::chrono::milliseconds grace) {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (!know_pid(w, false) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (w.process.started()) w.process.wait_until(deadline);
    kill_and_reap(w);
}

void WorkerPool::kill_group_and_reap(Worker& w) {
    know_pid(w, true);
    retire(w);
    kill_and_reap(w);
}

void WorkerPool::kill_and_reap(Worker& w) {
    know_pid(w, true);
    w.process.kill();
}

// All workers are retired before the first wait, so they wind down side by side and share the 5 s.
// If the first takes 4 s, the others have 1 s left; once the time is over, the clamp gives them 0.
void WorkerPool::finish() {
    for (Worker& w : workers_) retire(w);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (Worker& w : workers_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        reap(w, std::max(left, std::chrono::milliseconds(0)));
    }
}

// Signals every group before reaping any, so no worker keeps running while another is being waited
// for.
void WorkerPool::kill_all() {
    for (Worker& w : workers_) {
        know_pid(w, true);
        w.process.signal_group(SIGKILL);
    }
    for (Worker& w : workers_) {
        retire(w);
        kill_and_reap(w);
    }
}

// A worker stays only while its channel is open and its process has not ended; one with a closed
// channel is killed even if it still runs.
void WorkerPool::drop_ended() {
    std::erase_if(workers_, [](Worker& w) {
        if (w.fd() >= 0 && !poll_exit(w)) return false;
        retire(w);
        kill_and_reap(w);
        return true;
    });
}

void WorkerPool::clear() {
    kill_all();
    workers_.clear();
}

}  // namespace batch_workers

namespace {

using batch_workers::Worker;
using batch_workers::WorkerPool;

}  // namespace

BatchWorkers::BatchWorkers() : pool_(std::make_unique<Pool>()) {}

BatchWorkers::~BatchWorkers() {
    // Told to exit first: a worker leaving on its own closes its engine and interpreter cleanly.
    pool_->finish();
    // Then the bars' folder goes, whatever way the batches ended.
    bars_.reset();
}

void BatchWorkers::limit_folder(RunFolderQuota quota) { pool_->quota = std::move(quota); }

// Can block, as it waits for the fork server's answer on workers whose pid is still open; those
// that never started are left out.
std::vector<pid_t> BatchWorkers::pids() {
    std::vector<pid_t> out;
    for (Worker& w : pool_->workers()) {
        if (w.fd() >= 0 && !w.process.reaped() && WorkerPool::know_pid(w, true) && w.process.started()) {
            out.push_back(w.process.pid());
        }
    }
    return out;
}

std::uint64_t batch_workers_started() { return g_batch_workers_started.load(std::memory_order_relaxed); }

// Goes by what is already recorded and polls nothing, so a worker that ended unnoticed still
// counts until poll_exit or a reap sees it.
std::size_t BatchWorkers::size() const {
    return static_cast<std::size_t>(std::count_if(pool_->workers().begin(), pool_->workers().end(),
                                                  [](const Worker& w) { return w.fd() >= 0 && !w.process.reaped(); }));
}

}  // namespace corvane::engine
