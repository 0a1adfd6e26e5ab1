#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_set>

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

}  // namespace

namespace detail {

void register_child(pid_t pid) {
    // Whatever way the program leaves through exit(), its children go first.
    // A fork's child has none of them as its own (whoever forks, with fork() or otherwise).
    static const bool registered =
        std::atexit(end_every_child) == 0 && ::pthread_atfork(nullptr, nullptr, forget_every_child_after_fork) == 0;
    (void)registered;
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.children.insert(pid);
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
