#pragma once

// The AI manager's queue of model calls (internal to the manager), beside its job records.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace corvane::ui::ai_detail {

// Model calls wait on an outside service for up to the transport's time-outs (minutes). They
// wait on these threads of their own, a bounded number with a bounded queue before them, never
// on the web server's workers. The threads are daemons that keep the queue's state alive: a call
// still waiting when the manager goes is abandoned, and calls not yet started are dropped.
class ModelCallQueue {
public:
    ModelCallQueue(std::size_t max_threads, std::size_t max_waiting)
        : state_(std::make_shared<State>(max_threads, max_waiting)) {}
    ~ModelCallQueue() { close(); }
    ModelCallQueue(const ModelCallQueue&) = delete;
    ModelCallQueue& operator=(const ModelCallQueue&) = delete;

    // Takes no more calls and drops the ones not yet started (outside the lock: dropping one may
    // answer its request).
    void close() {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        dropped.swap(state_->queue);
        state_->wake.notify_all();
        state_->idle_changed.notify_all();
    }

    // False when the queue is full (or closing); the task is then not taken.
    bool submit(std::function<void()> task);

    void wait_idle() const {
        std::unique_lock lock(state_->mutex);
        state_->idle_changed.wait(lock, [this] { return state_->queue.empty() && state_->running == 0; });
    }

private:
    struct State {
        State(std::size_t threads_limit, std::size_t waiting_limit)
            : max_threads(threads_limit), max_waiting(waiting_limit) {}
        const std::size_t max_threads;
        const std::size_t max_waiting;
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle_changed;
        std::deque<std::function<void()>> queue;
        std::size_t threads = 0;
        // Threads that will take a queued task without a new one being started: the waiting
        // ones, and those started but not yet running.
        std::size_t idle = 0;
        std::size_t running = 0;
        bool closing = false;
    };

    static void work(State& s);

    std::shared_ptr<State> state_;
};

}  // namespace corvane::ui::ai_detail
