#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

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

// Started once, never ended or destroyed: it is the parent thread of every spawned child.
Starter& starter() {
    static Starter* const s = [] {
        auto* created = new Starter;
        logging::start_daemon_thread("corvane-workers", [created] { serve(*created); });
        return created;
    }();
    return *s;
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
