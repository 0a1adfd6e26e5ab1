#include "corvane_backtester/engine/worker_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "corvane_backtester/common/worker_environment.hpp"
#include "corvane_backtester/workers/adoption.hpp"
#include "corvane_backtester/workers/descriptor_passing.hpp"
#include "corvane_backtester/workers/errors.hpp"

extern char** environ;

namespace corvane::engine {

namespace {

std::atomic<bool> g_fork_server_enabled{true};
std::mutex g_fork_server_mutex;
std::weak_ptr<detail::WorkerForkServer> g_fork_server;
// A server that could not fork a worker is not asked again in this process.
std::atomic<bool> g_fork_server_failed{false};

std::string fork_server_key(const std::filesystem::path& executable) {
    std::string key = executable.string();
    key += '\0';
    std::error_code ec;
    key += std::filesystem::current_path(ec).string();
    key += '\0';
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        key += *e;
        key += '\0';
    }
    return key;
}

}  // namespace

void set_worker_fork_server_enabled(bool enabled) { g_fork_server_enabled.store(enabled); }

namespace detail {

workers::ChildProcess spawn_worker_program(const std::filesystem::path& executable, std::string_view task,
                                           int child_end, int stderr_end) {
    workers::SpawnOptions options;
    options.executable = executable;
    options.args = {std::string(WORKER_ARGUMENT)};
    if (!task.empty()) options.args.emplace_back(task);
    options.channel = child_end;
    options.stderr_end = stderr_end;
    // Only what Python and the program need: a secret in this process's environment is not the
    // strategies' to read.
    options.environment = common::worker_environment();
    try {
        return workers::ChildProcess::spawn(options);
    } catch (const workers::WorkerError& e) {
        throw BatchError(e.what());
    }
}

WorkerForkServer::WorkerForkServer(const std::filesystem::path& executable, std::string key,
                                   std::chrono::milliseconds answer_limit)
    : key_(std::move(key)),
      stderr_(std::make_unique<workers::WorkerStderr>("servidor de procesos de trabajo")),
      answer_limit_(answer_limit) {
    const workers::ChannelEnds ends = workers::make_channel();
    try {
        process_ = spawn_worker_program(executable, WORKER_FORK_SERVER_TASK, ends.child_end, stderr_->child_end());
    } catch (...) {
        ::close(ends.parent_end);
        ::close(ends.child_end);
        throw;
    }
    ::close(ends.child_end);
    process_.hold_channel(ends.parent_end);
    // A pid line is a few digits: a longer one is not kept growing.
    answers_in_ = std::make_unique<workers::LineReader>(ends.parent_end, 32);
    stderr_->set_pid(process_.pid());
    stderr_->start();
}

WorkerForkServer::~WorkerForkServer() {
    mark_gone();
    // Answered, but their callers left before taking them: strays once they end.
    for (std::size_t i = 0; i < answers_.size(); ++i) {
        if (!claimed_[i]) workers::adopted_child_unclaimed(answers_[i]);
    }
    // Its channel's end is its signal to leave, which it does at once unless it is forking.
    process_.close_channel();
    if (!process_.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2))) process_.kill();
}

bool WorkerForkServer::gone() {
    const std::lock_guard lock(mutex_);
    // Noticed here too, so that one killed while nobody waits on it (a kept one) is not left a zombie.
    if (process_.poll_exit()) mark_gone();
    return gone_;
}

std::optional<std::uint64_t> WorkerForkServer::request_worker(int child_end, int stderr_end) {
    const std::lock_guard lock(mutex_);
    if (gone_) return std::nullopt;
    if (answers_.size() == sent_) last_progress_ = std::chrono::steady_clock::now();
    // Workers forked just before an earlier server died, whose pids never came, end here.
    workers::reap_stray_children();
    if (!workers::expect_adopted_child(WORKER_PROGRAM_NAME)) {
        g_fork_server_failed.store(true);
        return std::nullopt;
    }
    std::vector<int> fds = {child_end};
    if (stderr_end >= 0) fds.push_back(stderr_end);
    if (!workers::send_descriptors(process_.channel(), fds)) {
        workers::adoptions_abandoned(1);
        process_.kill();
        mark_gone();
        return std::nullopt;
    }
    return sent_++;
}

std::optional<pid_t> WorkerForkServer::worker_pid(std::uint64_t ticket, bool wait) {
    const std::lock_guard lock(mutex_);
    for (;;) {
        if (ticket < answers_.size()) {
            claimed_[ticket] = true;
            return answers_[ticket];
        }
        if (gone_) return pid_t{-1};
        const std::size_t before = answers_.size();
        read_answers(wait);
        if (!wait && answers_.size() == before && !gone_) return std::nullopt;
    }
}

void WorkerForkServer::read_answers(bool wait) {
    // A server that answers nothing for that long is stalled, and one that answers what is no pid
    // line is not ours: either is ended and forks nothing more.
    const auto end_server = [&] {
        process_.kill();
        mark_gone();
    };
    const auto left = answer_limit_ - (std::chrono::steady_clock::now() - last_progress_);
    if (left <= std::chrono::steady_clock::duration::zero()) return end_server();
    std::string line;
    workers::LineRead got;
    if (wait) {
        got = answers_in_->next(line, std::chrono::steady_clock::now() + left);
    } else {
        answers_in_->receive_available();
        got = answers_in_->take_buffered(line);
    }
    for (; got == workers::LineRead::line; got = answers_in_->take_buffered(line)) {
        pid_t pid = -1;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
        if (ec != std::errc() || end != line.data() + line.size() || pid <= 0) {
            pid = -1;
            g_fork_server_failed.store(true);
        }
        answers_.push_back(pid);
        claimed_.push_back(false);
        last_progress_ = std::chrono::steady_clock::now();
        workers::adopted_child_answered(pid);
    }
    if (got == workers::LineRead::ended) {
        // It closed its end: it is leaving or was killed. Reaped now, whoever still holds it.
        process_.kill();
        mark_gone();
    }
    if (got == workers::LineRead::timed_out || got == workers::LineRead::too_long) end_server();
}

void WorkerForkServer::mark_gone() {
    if (gone_) return;
    gone_ = true;
    // What it was still asked for will not come.
    workers::adoptions_abandoned(sent_ - answers_.size());
}

void reap_dead_fork_server() {
    std::shared_ptr<WorkerForkServer> server;
    {
        const std::lock_guard lock(g_fork_server_mutex);
        server = g_fork_server.lock();
    }
    if (server) server->gone();
}

std::shared_ptr<WorkerForkServer> worker_fork_server(const std::filesystem::path& executable) {
    if (!g_fork_server_enabled.load() || g_fork_server_failed.load()) return nullptr;
    // Only the worker program serves forks: the application binary loads the web view's libraries,
    // whose constructors start threads, and a process with threads cannot be forked safely.
    if (executable.filename() != WORKER_PROGRAM_NAME) return nullptr;
    std::string key = fork_server_key(executable);
    const std::lock_guard lock(g_fork_server_mutex);
    if (std::shared_ptr<WorkerForkServer> server = g_fork_server.lock()) {
        if (!server->gone() && server->key() == key) return server;
    }
    try {
        auto server = std::make_shared<WorkerForkServer>(executable, std::move(key));
        g_fork_server = server;
        return server;
    } catch (const common::CorvaneError&) {
        // A server that cannot be started (BatchError) or given its standard error (WorkerError).
        return nullptr;
    }
}

}  // namespace detail

}  // namespace corvane::engine
