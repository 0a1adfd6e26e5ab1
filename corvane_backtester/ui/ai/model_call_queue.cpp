#include "corvane_backtester/ui/ai/model_call_queue.hpp"

#include <exception>

#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/ui/ai/ai_manager_shared.hpp"

namespace corvane::ui::ai_detail {

bool ModelCallQueue::submit(std::function<void()> task) {
    std::lock_guard lock(state_->mutex);
    State& s = *state_;
    if (s.closing || s.queue.size() >= s.max_waiting) return false;
    s.queue.push_back(std::move(task));
    // An idle thread stays counted until it has taken its task, and a woken one may not run
    // for a while on a loaded machine: every queued task beyond the idle threads needs one
    // more thread, else a burst of calls shares the few threads already there.
    if (s.queue.size() > s.idle && s.threads < s.max_threads) {
        logging::start_daemon_thread("ai-calls", [state = state_] { work(*state); });
        ++s.threads;
        ++s.idle;  // from its start: it takes a task as soon as it runs
    }
    s.wake.notify_one();
    return true;
}

void ModelCallQueue::work(State& s) {
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&s] { return s.closing || !s.queue.empty(); });
        --s.idle;
        if (s.closing) {
            --s.threads;
            return;
        }
        std::function<void()> task = std::move(s.queue.front());
        s.queue.pop_front();
        ++s.running;
        lock.unlock();
        try {
            task();
        } catch (...) {
            logging::log_exception(*manager_log(), spdlog::level::err, "llamada a la IA: fallo sin contestar",
                                   std::current_exception());
        }
        task = nullptr;
        lock.lock();
        --s.running;
        ++s.idle;
        s.idle_changed.notify_all();
    }
}

}  // namespace corvane::ui::ai_detail
