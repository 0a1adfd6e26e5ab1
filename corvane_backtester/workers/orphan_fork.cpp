#include "corvane_backtester/workers/orphan_fork.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/descriptors.hpp"
#include "corvane_backtester/workers/errors.hpp"
#include "corvane_backtester/workers/line_channel.hpp"

namespace corvane::workers {

namespace {

// In a forked child, before any other code of it runs: its channel on fd 0 and 1, its stderr on
// fd 2, and of everything else the server held (its own channel, the other children's ends)
// nothing but `kept`. False when the descriptors cannot be placed.
bool keep_only_own_descriptors(const OrphanEnds& mine, int kept) {
    if (::dup2(mine.channel, STDIN_FILENO) < 0 || ::dup2(mine.channel, STDOUT_FILENO) < 0) return false;
    if (mine.stderr_end >= 0 && ::dup2(mine.stderr_end, STDERR_FILENO) < 0) return false;
    close_descriptors(STDERR_FILENO + 1, kept - 1);
    close_descriptors_from(kept + 1);
    return true;
}

// A child is adopted by `adopter` once the middle process that forked it leaves; only then can its
// parent-death signal name the adopter. Waits for that (bounded) and sets it; false when the child
// went to anyone else (the adopter died first) or was never adopted.
bool tie_to_adopter(pid_t middle, pid_t adopter) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::getppid() == middle) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == adopter;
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

// The middle process: forks every child, waits until each has let go of what is not its own, and
// reports their pids. Never returns.
[[noreturn]] void serve_middle(const std::vector<OrphanEnds>& ends, pid_t adopter, const ForkAround& around,
                               const std::function<int()>& child_main, int settled_read, int settled_write,
                               int report) {
    const pid_t self = ::getpid();
    std::vector<pid_t> pids(ends.size(), -1);
    for (std::size_t i = 0; i < ends.size(); ++i) {
        if (ends[i].channel < 0) continue;
        const pid_t child = ::fork();
        if (child == 0) {
            // No code of the child runs before this: another child's end kept open here would
            // hide that child's end from the adopter, and the server's are not the child's.
            if (!keep_only_own_descriptors(ends[i], settled_write)) ::_exit(2);
            // A session and group of its own, as a started worker has, then settled.
            ::setsid();
            ::close(settled_write);
            if (!tie_to_adopter(self, adopter)) ::_exit(2);
            if (around.in_child) around.in_child();
            std::exit(child_main());
        }
        pids[i] = child;
    }
    ::close(settled_write);
    char byte;
    while (::read(settled_read, &byte, 1) < 0 && errno == EINTR) {
    }
    const std::string_view reported(reinterpret_cast<const char*>(pids.data()), pids.size() * sizeof(pid_t));
    ::_exit(write_all(report, reported) ? 0 : 1);
}

}  // namespace

std::vector<pid_t> fork_orphans(const std::vector<OrphanEnds>& ends, pid_t adopter, const ForkAround& around,
                                const std::function<int()>& child_main) {
    std::vector<pid_t> pids(ends.size(), -1);
    if (std::none_of(ends.begin(), ends.end(), [](const OrphanEnds& e) { return e.channel >= 0; })) return pids;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return pids;
    // Each child holds the writing end until it holds nothing else of ours; the middle process
    // reports only once every child has let go of it, so that no pid reaches the adopter while
    // its child still holds the server's channel or another child's ends.
    int settled[2];
    if (::pipe2(settled, O_CLOEXEC) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return pids;
    }
    std::fflush(nullptr);
    if (around.before) around.before();
    ChildProcess middle;
    bool in_middle = false;
    try {
        in_middle = ChildProcess::fork(middle);
    } catch (const WorkerError&) {
        // Answered below as nothing forked.
    }
    if (in_middle) serve_middle(ends, adopter, around, child_main, settled[0], settled[1], report[1]);
    ::close(settled[0]);
    ::close(settled[1]);
    if (around.in_parent) around.in_parent();
    ::close(report[1]);
    if (middle.started()) {
        if (!read_fully(report[0], pids.data(), pids.size() * sizeof(pid_t))) std::fill(pids.begin(), pids.end(), -1);
        // Once the middle process is reaped, its children have been adopted: only then is a pid
        // something the adopter can wait for.
        middle.wait();
    }
    ::close(report[0]);
    return pids;
}

}  // namespace corvane::workers
