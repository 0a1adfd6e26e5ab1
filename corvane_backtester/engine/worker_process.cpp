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
#include "corvane_backtester/workers/errors.hpp"

extern char** environ;

namespace corvane::engine {

namespace {

std::atomic<bool> g_fork_server_enabled{true};
std::mutex g_fork_server_mutex;
std::weak_ptr<detail::WorkerForkServer> g_fork_server;
// A server that could not fork a worker is not asked again in this process.
std::atomic<bool> g_fork_server_failed{false};
// This process adopts orphans only while a fork is outstanding, long enough for its workers to be
// adopted: an orphan of anything else below it would otherwise become a child nobody reaps.
std::mutex g_adoption_mutex;
std::size_t g_outstanding_forks = 0;

bool expect_adopted_workers() {
    const std::lock_guard lock(g_adoption_mutex);
    if (g_outstanding_forks == 0 && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return false;
    ++g_outstanding_forks;
    return true;
}

void adopted_workers_arrived(std::size_t count) {
    if (count == 0) return;
    const std::lock_guard lock(g_adoption_mutex);
    g_outstanding_forks -= std::min(count, g_outstanding_forks);
    if (g_outstanding_forks == 0) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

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
    // Its channel's end is its signal to leave, which it does at once unless it is forking.
    process_.close_channel();
    if (!process_.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(2))) process_.kill();
}

bool WorkerForkServer::gone() const {
    const std::lock_guard lock(mutex_);
    return gone_;
}

std::optional<std::uint64_t> WorkerForkServer::request_worker(int child_end, int stderr_end) {
    const std::lock_guard lock(mutex_);
    if (gone_) return std::nullopt;
    char byte = 'w';
    iovec iov{&byte, 1};
    const int sent_fds[2] = {child_end, stderr_end};
    const std::size_t count = stderr_end >= 0 ? 2 : 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof sent_fds)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(c), sent_fds, count * sizeof(int));
    if (answers_.size() == sent_) last_progress_ = std::chrono::steady_clock::now();
    if (!expect_adopted_workers()) {
        g_fork_server_failed.store(true);
        return std::nullopt;
    }
    ssize_t n;
    do {
        n = ::sendmsg(process_.channel(), &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
        adopted_workers_arrived(1);
        mark_gone();
        return std::nullopt;
    }
    return sent_++;
}

std::optional<pid_t> WorkerForkServer::worker_pid(std::uint64_t ticket, bool wait) {
    const std::lock_guard lock(mutex_);
    for (;;) {
        if (ticket < answers_.size()) return answers_[ticket];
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
        process_.signal_group(SIGKILL);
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
        last_progress_ = std::chrono::steady_clock::now();
        adopted_workers_arrived(1);
    }
    if (got == workers::LineRead::ended) mark_gone();
    if (got == workers::LineRead::timed_out || got == workers::LineRead::too_long) end_server();
}

void WorkerForkServer::mark_gone() {
    if (gone_) return;
    gone_ = true;
    // What it was still asked for will not come.
    adopted_workers_arrived(sent_ - answers_.size());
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
