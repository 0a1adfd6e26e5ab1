#include "corvane_backtester/engine/worker_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/worker_channel.hpp"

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

}  // namespace corvane::engine
