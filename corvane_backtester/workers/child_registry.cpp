#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/detail/child_registry.hpp"

namespace corvane::workers {

namespace {

struct Registry {
    std::mutex mutex;
    std::unordered_set<pid_t> children;
};

// Never destroyed: a child may be reaped while static objects are being destroyed.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

void install_exit_hooks() {
    // Whatever way the program leaves through exit(), its children go first.
    // A fork's child has none of them as its own (whoever forks, with fork() or otherwise).
    static const bool registered = std::atexit(end_every_child) == 0 &&
                                   ::pthread_atfork(nullptr, nullptr, detail::forget_every_child_after_fork) == 0;
    (void)registered;
}

// Every child of this process, whichever of its threads it belongs to.
std::vector<pid_t> children_of_this_process() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::ifstream in(it->path() / "children");
        for (pid_t pid = 0; in >> pid;) out.push_back(pid);
    }
    return out;
}

}  // namespace

namespace detail {

void register_child(pid_t pid) {
    install_exit_hooks();
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.children.insert(pid);
}

pid_t register_started(const std::function<pid_t()>& start) {
    install_exit_hooks();
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    const pid_t pid = start();
    if (pid > 0) r.children.insert(pid);
    return pid;
}

std::size_t reap_unregistered(const std::function<bool(pid_t)>& is_stray) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    std::size_t reaped = 0;
    for (const pid_t pid : children_of_this_process()) {
        if (r.children.count(pid) != 0 || !is_stray(pid)) continue;
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid) ++reaped;
    }
    return reaped;
}

void forget_child(pid_t pid) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.children.erase(pid);
}

void forget_every_child_after_fork() {
    // The lock may have been held by a thread the fork left behind: a fresh registry instead.
    new (&registry()) Registry;
}

}  // namespace detail

void end_every_child() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    for (const pid_t pid : r.children) {
        if (::kill(-pid, SIGKILL) != 0 && errno == ESRCH) ::kill(pid, SIGKILL);
    }
}

}  // namespace corvane::workers
