#pragma once

// How a batch worker process comes to be. Either the worker program is started for it, or it is
// forked from a fork server: a worker program of the same kind that has already started the
// strategies' interpreter and imported its modules, so that a new worker costs a fork instead of
// a program start (dynamic linking), an interpreter and its imports, which eight workers starting
// together on shared cores each paid in full. A forked worker is made a child of this process
// (the fork server forks twice and this process adopts the orphan, as a subreaper while it waits
// for the server's answer), so that it is reaped, and its exit status read, exactly like a
// started one.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/stderr_log.hpp"

namespace corvane::engine {

// The task argument after WORKER_ARGUMENT that makes a worker program a fork server.
inline constexpr std::string_view WORKER_FORK_SERVER_TASK = "fork-server";

// What a fork server needs of the program: `prepare` once before the first fork (a failure there
// is kept for each worker to meet at its first job, as a started worker would), and the
// interpreter's own bookkeeping around each fork. Any of them may be empty.
struct WorkerForkHooks {
    std::function<void()> prepare;
    std::function<void()> before_fork;
    std::function<void()> after_fork_in_parent;
    std::function<void()> after_fork_in_child;
};

// The fork server's main, the channel on stdin/stdout: each descriptor received on it becomes a
// batch worker serving that descriptor (`load_class` as serve_batch_worker takes it), with the
// second descriptor of the request as its stderr when there is one, and holding nothing else of
// the server's; answered with the worker's pid, or -1 when it could not be forked. Ends when the
// channel closes.
int serve_worker_fork_server(const WorkerForkHooks& hooks, const StrategyClassLoader& load_class);

// On by default; off, every worker is started as its own program (tests compare both ways).
void set_worker_fork_server_enabled(bool enabled);

namespace detail {

// Starts `executable` with WORKER_ARGUMENT (and `task` after it when not empty), its stdin and
// stdout on `child_end`, its stderr on `stderr_end` (this process's when negative), as a child of
// ours (workers::ChildProcess::spawn). BatchError when it cannot be started.
workers::ChildProcess spawn_worker_program(const std::filesystem::path& executable, std::string_view task,
                                           int child_end, int stderr_end);

// This process's side of a fork server.
class WorkerForkServer {
public:
    // Starts the server. BatchError when it cannot be started. A server that leaves a request
    // unanswered for `answer_limit` after its last answer (or the request, when none was waiting)
    // is ended, and what it was asked for counts as not forked.
    WorkerForkServer(const std::filesystem::path& executable, std::string key,
                     std::chrono::milliseconds answer_limit = std::chrono::seconds(60));
    ~WorkerForkServer();
    WorkerForkServer(const WorkerForkServer&) = delete;
    WorkerForkServer& operator=(const WorkerForkServer&) = delete;

    // The program, working folder and environment its workers start with.
    const std::string& key() const { return key_; }
    // Also true once its process ended (killed, say), which is then reaped.
    bool gone();

    // Hands `child_end` and `stderr_end` (kept open here; the caller closes them) to the server
    // for a new worker's channel and standard error (the server's own when negative) and answers
    // the request's number, or nothing when the server is gone.
    std::optional<std::uint64_t> request_worker(int child_end, int stderr_end = -1);

    // The pid of request `ticket`'s worker, -1 when the server could not fork it, went away or
    // stalled before answering; nothing while unanswered and `wait` is false.
    std::optional<pid_t> worker_pid(std::uint64_t ticket, bool wait);

private:
    // Moves the answers that arrived into answers_; waits for one when `wait`.
    void read_answers(bool wait);
    // No answer comes any more; what was asked for counts as not forked.
    void mark_gone();

    std::string key_;
    std::unique_ptr<workers::WorkerStderr> stderr_;
    std::chrono::milliseconds answer_limit_;
    std::chrono::steady_clock::time_point last_progress_{};
    workers::ChildProcess process_;
    std::unique_ptr<workers::LineReader> answers_in_;
    mutable std::mutex mutex_;
    std::uint64_t sent_ = 0;
    std::vector<pid_t> answers_;
    std::vector<bool> claimed_;  // per answer: taken by worker_pid
    bool gone_ = false;
};

// The fork server for workers of `executable` started from here and now (the same working folder
// and environment), shared by whoever starts workers while it lives; started when missing.
// Nothing when fork servers are off, `executable` is not the worker program or a server could
// not be used: the caller starts the program.
std::shared_ptr<WorkerForkServer> worker_fork_server(const std::filesystem::path& executable);

// Reaps the shared fork server when it has died (killed, say) though nobody asks it for workers: a
// batch that borrows parked workers only would otherwise leave it a zombie.
void reap_dead_fork_server();

}  // namespace detail

}  // namespace corvane::engine
