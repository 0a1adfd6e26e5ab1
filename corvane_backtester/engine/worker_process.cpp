#include "corvane_backtester/engine/worker_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_backtester/common/worker_environment.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/workers/errors.hpp"
#include "corvane_backtester/workers/worker_channel.hpp"

extern char** environ;

namespace corvane::engine {

namespace {

// Every descriptor from `lowest` up to `highest`, in a child about to become a worker.
void close_descriptors(int lowest, int highest) {
    if (lowest > highest) return;
    if (::close_range(static_cast<unsigned>(lowest), static_cast<unsigned>(highest), 0) == 0) return;
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                           : 1 << 16;
    const rlim_t last = std::min<rlim_t>(top - 1, static_cast<rlim_t>(highest));
    for (rlim_t fd = static_cast<rlim_t>(lowest); fd <= last; ++fd) ::close(static_cast<int>(fd));
}

// In a forked worker, before any other code of it runs: its channel on fd 0 and 1, its stderr on
// fd 2, and of everything else the server held (its own channel, the other workers' ends) nothing
// but `kept`. False when the descriptors cannot be placed.
bool keep_only_own_descriptors(int channel, int stderr_end, int kept) {
    if (::dup2(channel, STDIN_FILENO) < 0 || ::dup2(channel, STDOUT_FILENO) < 0) return false;
    if (stderr_end >= 0 && ::dup2(stderr_end, STDERR_FILENO) < 0) return false;
    close_descriptors(STDERR_FILENO + 1, kept - 1);
    close_descriptors(kept + 1, INT_MAX);
    return true;
}

// A forked worker is adopted by `asker` once the middle process that forked it leaves; only then
// can its parent-death signal name the asker. Waits for that (bounded) and sets it; false when the
// worker went to anyone else (the asker died first) or was never adopted.
bool tie_to_adopter(pid_t middle, pid_t asker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::getppid() == middle) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == asker;
}

bool read_fully(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = ::read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- The server's side ---------------------------------------------------------------------------

enum class Received { request, none_waiting, closed };

// What one request hands over: the new worker's channel end and, when sent, its stderr.
struct RequestedEnds {
    int channel = -1;
    int stderr_end = -1;
};

void close_requested(const RequestedEnds& ends) {
    if (ends.channel >= 0) ::close(ends.channel);
    if (ends.stderr_end >= 0) ::close(ends.stderr_end);
}

// One request: a byte with the new worker's channel end attached, and its stderr after it (both
// stay -1 for one that came without a descriptor). With `wait` false, answers none_waiting at
// once when no request is there.
Received receive_worker_end(int fd, bool wait, RequestedEnds& received) {
    received = {};
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::none_waiting;
    if (n <= 0) return Received::closed;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd_in = -1;
            std::memcpy(&fd_in, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // A channel and a stderr per request; anything more is not ours to keep.
            if (received.channel < 0) {
                received.channel = fd_in;
            } else if (received.stderr_end < 0) {
                received.stderr_end = fd_in;
            } else {
                ::close(fd_in);
            }
        }
    }
    return Received::request;
}

// Only a process with one thread can fork a copy that works: the threads a fork leaves behind
// may hold locks the copy needs.
bool single_threaded() {
    std::error_code ec;
    std::size_t threads = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++threads;
    }
    return !ec && threads == 1;
}

// Forks twice: one middle process forks every worker of `worker_ends` and leaves at once, so that
// the workers are adopted by the nearest subreaper above us, the process that asked for them, and
// the copy of this process is paid once for all of them. Answers each worker's pid, -1 for one
// that could not be forked (or came without a descriptor).
std::vector<pid_t> fork_workers(const WorkerForkHooks& hooks, const StrategyClassLoader& load_class,
                                const std::vector<RequestedEnds>& worker_ends) {
    std::vector<pid_t> pids(worker_ends.size(), -1);
    if (std::none_of(worker_ends.begin(), worker_ends.end(), [](const RequestedEnds& e) { return e.channel >= 0; })) {
        return pids;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return pids;
    // Each worker holds the writing end until it holds nothing else of ours; the middle process
    // answers only once every worker has let go of it, so that no pid reaches the asker while its
    // worker still holds the server's channel or another worker's ends.
    int settled[2];
    if (::pipe2(settled, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return pids;
    }
    // The process the workers are adopted by, and tied to.
    const pid_t asker = ::getppid();
    std::fflush(nullptr);
    if (hooks.before_fork) hooks.before_fork();
    const pid_t middle = ::fork();
    if (middle == 0) {
        const pid_t self = ::getpid();
        for (std::size_t i = 0; i < worker_ends.size(); ++i) {
            const RequestedEnds& mine = worker_ends[i];
            if (mine.channel < 0) continue;
            const pid_t worker = ::fork();
            if (worker == 0) {
                // No code of the worker runs before this: another worker's end kept open here would
                // hide that worker's end from the asker, and the server's are not the worker's.
                if (!keep_only_own_descriptors(mine.channel, mine.stderr_end, settled[1])) ::_exit(2);
                // A session and group of its own, as a started worker has, then settled.
                ::setsid();
                ::close(settled[1]);
                if (!tie_to_adopter(self, asker)) ::_exit(2);
                if (hooks.after_fork_in_child) hooks.after_fork_in_child();
                std::exit(serve_batch_worker(load_class));
            }
            pids[i] = worker;
        }
        ::close(settled[1]);
        char byte;
        while (::read(settled[0], &byte, 1) < 0 && errno == EINTR) {
        }
        const std::string_view reported(reinterpret_cast<const char*>(pids.data()), pids.size() * sizeof(pid_t));
        ::_exit(workers::write_all(report[1], reported) ? 0 : 1);
    }
    ::close(settled[0]);
    ::close(settled[1]);
    if (hooks.after_fork_in_parent) hooks.after_fork_in_parent();
    ::close(report[1]);
    if (middle > 0) {
        if (!read_fully(report[0], pids.data(), pids.size() * sizeof(pid_t))) std::fill(pids.begin(), pids.end(), -1);
        // Once the middle process is reaped, its workers have been adopted: only then is a pid
        // something the asker can wait for.
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(middle, &status, 0);
        } while (r < 0 && errno == EINTR);
    }
    ::close(report[0]);
    return pids;
}

// ---- The asking side -----------------------------------------------------------------------------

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

int serve_worker_fork_server(const WorkerForkHooks& hooks, const StrategyClassLoader& load_class) {
    workers::WorkerChannel channel;
    if (!workers::take_worker_channel("servidor de procesos de trabajo", 3, channel)) return 2;
    if (hooks.prepare) {
        try {
            hooks.prepare();
        } catch (...) {
            // Each worker meets the same failure at its first job, as a started one would.
        }
    }
    const bool can_fork = single_threaded();
    if (!can_fork) std::fprintf(stderr, "servidor de procesos de trabajo: el proceso tiene más de un hilo\n");
    std::vector<RequestedEnds> worker_ends;
    for (bool open = true; open;) {
        worker_ends.clear();
        RequestedEnds worker_end;
        if (receive_worker_end(channel.in, true, worker_end) != Received::request) return 0;
        worker_ends.push_back(worker_end);
        // The requests already waiting (a batch asks for all its workers at once) are forked together.
        for (;;) {
            const Received more = receive_worker_end(channel.in, false, worker_end);
            if (more == Received::request) {
                worker_ends.push_back(worker_end);
                continue;
            }
            open = more == Received::none_waiting;
            break;
        }
        const std::vector<pid_t> pids =
            can_fork ? fork_workers(hooks, load_class, worker_ends) : std::vector<pid_t>(worker_ends.size(), -1);
        std::string answers;
        for (std::size_t i = 0; i < worker_ends.size(); ++i) {
            close_requested(worker_ends[i]);
            answers += std::to_string(pids[i]);
            answers += '\n';
        }
        if (!workers::send_all(channel.out, answers)) return 1;
    }
    return 0;
}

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
