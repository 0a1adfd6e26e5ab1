#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <new>

#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/workers/detail/process_starter.hpp"

namespace corvane::workers::detail {

namespace {

struct Starter {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::packaged_task<int()>> pending;
};

void serve(Starter& starter) {
    for (;;) {
        std::packaged_task<int()> task;
        {
            std::unique_lock lock(starter.mutex);
            starter.wake.wait(lock, [&] { return !starter.pending.empty(); });
            task = std::move(starter.pending.front());
            starter.pending.pop_front();
        }
        task();
    }
}

Starter* g_starter = nullptr;
std::mutex g_starter_mutex;

// A fork's child has none of its parent's threads: it starts a thread of its own when it spawns.
void forget_starter_after_fork() {
    g_starter = nullptr;
    new (&g_starter_mutex) std::mutex;
}

// Started once per process, never ended or destroyed: it is the parent thread of every spawned
// child.
Starter& starter() {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_starter_after_fork) == 0;
    (void)registered;
    const std::lock_guard lock(g_starter_mutex);
    if (g_starter == nullptr) {
        auto* created = new Starter;
        logging::start_daemon_thread("corvane-workers", [created] { serve(*created); });
        g_starter = created;
    }
    return *g_starter;
}

}  // namespace

int start_on_lasting_thread(const std::function<int()>& start) {
    Starter& s = starter();
    std::packaged_task<int()> task(start);
    std::future<int> result = task.get_future();
    {
        const std::lock_guard lock(s.mutex);
        s.pending.push_back(std::move(task));
    }
    s.wake.notify_one();
    return result.get();
}

}  // namespace corvane::workers::detail
