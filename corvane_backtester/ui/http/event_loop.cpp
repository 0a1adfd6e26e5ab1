/*
 * Queues functions on a Boost.Asio io_context and executes them on the thread that calls run().
 * post() hands a function over and returns, post_after() puts a cancellable timer in front, and
 * run_and_wait() blocks its caller until the function has finished. Exceptions from the first two
 * end in the log, while run_and_wait() carries them back to its caller. One mutex guards the
 * running state, the stop request and the set of pending calls together, so a loop that ends can
 * release the callers still waiting.
 */
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "corvane_backtester/ui/http/log.hpp"
#include "corvane_backtester/ui/http/server_impl.hpp"

namespace corvane::http {
namespace {

namespace net = boost::asio;

// The timer lives only in its pending wait, never in the task: a task that a session still holds
// after the server's loop is gone must not outlive its timer's service.
class TimerTask : public DelayedTask, public std::enable_shared_from_this<TimerTask> {
public:
    explicit TimerTask(std::function<void()> fn) : fn_(std::move(fn)) {}
    void start(net::io_context& io, std::chrono::milliseconds delay) {
        auto timer = std::make_shared<net::steady_timer>(io, delay);
        timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code& ec) {
            // A wait that ends with an error does not run the function, nor does one cancelled
            // before this check. Once fn_ has started, cancel() has no effect on it.
            if (ec || self->cancelled_.load()) return;
            try {
                self->fn_();
            } catch (...) {
                detail::log_error("error en una tarea programada del bucle de eventos", std::current_exception());
            }
        });
    }
    // The flag is enough to keep the task from running; the timer simply expires unused.
    void cancel() override { cancelled_.store(true); }

private:
    std::function<void()> fn_;
    std::atomic<bool> cancelled_{false};
};

}  // namespace

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}

EventLoop::~EventLoop() { stop(); }

void EventLoop::post(std::function<void()> fn) {
    net::post(impl_->io, [fn = std::move(fn)] {
        try {
            fn();
        } catch (...) {
            detail::log_error("error en una tarea del bucle de eventos", std::current_exception());
        }
    });
}

std::shared_ptr<DelayedTask> EventLoop::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto task = std::make_shared<TimerTask>(std::move(fn));
    net::io_context& io = impl_->io;
    // Off the loop thread the timer is created by a posted handler, so the delay counts from when
    // the loop reaches that handler, not from this call.
    if (in_loop_thread()) {
        task->start(io, delay);
    } else {
        net::post(io, [task, delay, &io] { task->start(io, delay); });
    }
    return task;
}

bool EventLoop::running() const { return impl_->is_running.load(); }

bool EventLoop::in_loop_thread() const {
    return impl_->is_running.load() && impl_->loop_thread.load() == std::this_thread::get_id();
}

void EventLoop::run() {
    {
        std::lock_guard lock(impl_->mutex);
        // A stop() that came before run() is consumed here: this run returns at once and the next
        // one can start.
        if (impl_->stop_requested) {
            impl_->stop_requested = false;
            return;
        }
        // A stopped io_context stays stopped, and its run() would return immediately without
        // restart().
        if (impl_->io.stopped()) impl_->io.restart();
        impl_->loop_thread.store(std::this_thread::get_id());
        impl_->is_running.store(true);
    }
    // An exception leaving a handler also leaves io.run() but does not stop the context, so it is
    // logged and run() is entered again. A normal return ends the loop.
    for (;;) {
        try {
            impl_->io.run();
            break;
        } catch (...) {
            detail::log_error("error no manejado en el bucle de eventos", std::current_exception());
        }
    }
    std::set<std::shared_ptr<detail::PendingCall>> abandoned;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stop_requested = false;
        impl_->is_running.store(false);
        impl_->loop_thread.store(std::thread::id());
        // Swapped in the same locked section that clears is_running, so a run_and_wait() that
        // comes later sees no loop and runs its function inline instead of registering.
        abandoned.swap(impl_->pending);
    }
    for (const auto& call : abandoned) {
        std::lock_guard lock(call->mutex);
        if (call->status == detail::PendingCall::Status::waiting) {
            call->status = detail::PendingCall::Status::abandoned;
            call->cv.notify_all();
        }
    }
}

void EventLoop::stop() {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
    impl_->io.stop();
}

void EventLoop::run_and_wait(std::function<void()> fn) {
    auto call = std::make_shared<detail::PendingCall>();
    call->fn = std::move(fn);
    bool inline_run = false;
    {
        std::lock_guard lock(impl_->mutex);
        // Checked under the mutex that stop() and the end of run() also take, so no call is
        // registered after the pending set was collected.
        if (!impl_->is_running.load() || impl_->io.stopped()) {
            inline_run = true;
        } else {
            impl_->pending.insert(call);
        }
    }
    if (inline_run) {
        call->fn();
        return;
    }
    Impl* impl = impl_.get();
    net::post(impl->io, [call, impl] {
        {
            std::lock_guard lock(call->mutex);
            // A handler left in the queue can still be executed by a later run(). The status then
            // shows that the caller has taken the function back, which keeps it from running
            // twice.
            if (call->status != detail::PendingCall::Status::waiting) return;
            call->status = detail::PendingCall::Status::running;
        }
        try {
            call->fn();
        } catch (...) {
            call->error = std::current_exception();
        }
        {
            std::lock_guard lock(call->mutex);
            call->status = detail::PendingCall::Status::done;
        }
        call->cv.notify_all();
        std::lock_guard lock(impl->mutex);
        impl->pending.erase(call);
    });

    std::unique_lock lock(call->mutex);
    call->cv.wait(lock, [&] {
        return call->status == detail::PendingCall::Status::done ||
               call->status == detail::PendingCall::Status::abandoned;
    });
    if (call->status == detail::PendingCall::Status::abandoned) {
        // The loop ended before taking this call, so the waiting thread runs the function itself,
        // without holding the lock. An exception then reaches the caller directly.
        lock.unlock();
        call->fn();
        return;
    }
    if (call->error) std::rethrow_exception(call->error);
}

}  // namespace corvane::http
