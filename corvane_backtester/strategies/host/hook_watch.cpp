// The watchdog of calls into strategy code: one thread for the process, one slot per thread that
// calls into strategy code.

#include "corvane_backtester/strategies/host/hook_watch.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_backtester/engine/strategy_limits.hpp"
#include "corvane_backtester/engine/strategy_trace.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/gil_once.hpp"

namespace corvane::strategies::pyhost {

struct WatchSlot {
    std::atomic<std::int64_t> deadline{0};  // steady-clock nanoseconds; 0 while no call is watched
    std::atomic<std::int64_t> stop_at{0};   // likewise, when the process stops itself (if it does)
    std::atomic<bool> fired{false};
    unsigned long thread_ident = 0;  // Python's id of the owning thread
    int depth = 0;                   // owning thread only
    bool in_use = false;             // under the registry mutex
};

namespace {

constexpr std::int64_t kRefireNanos = 1'000'000'000;
// Past the limit, how long a call keeps running before a process that stops itself does: longer
// than the parent's own grace, which ends a worker whose lines tell the truth first.
constexpr std::int64_t kStopGraceNanos = 2'000'000'000;

std::atomic<bool> g_stop_when_overdue{false};

std::int64_t steady_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One thread for the whole process. It reads the slots' deadlines without the GIL and takes the
// GIL only when a call is overdue. Lock order: the GIL before the registry mutex, everywhere.
class Watchdog {
public:
    // GIL held. Never destroyed: the thread runs until the process ends.
    static Watchdog& instance() {
        static constinit pyhost::GilSafeOnce<Watchdog> dog;
        return dog.get([] { return new Watchdog(); });
    }

    double limit_seconds() const { return limit_seconds_; }
    std::int64_t limit_nanos() const { return limit_nanos_; }

    // GIL held, by the thread that will own the slot.
    WatchSlot* acquire_slot() {
        std::lock_guard lock(mutex_);
        WatchSlot* slot = nullptr;
        for (const auto& candidate : slots_) {
            if (!candidate->in_use) {
                slot = candidate.get();
                break;
            }
        }
        if (slot == nullptr) slot = slots_.emplace_back(std::make_unique<WatchSlot>()).get();
        slot->in_use = true;
        slot->thread_ident = PyThread_get_thread_ident();
        slot->depth = 0;
        slot->fired.store(false, std::memory_order_relaxed);
        slot->deadline.store(0, std::memory_order_relaxed);
        slot->stop_at.store(0, std::memory_order_relaxed);
        return slot;
    }

    // At the owning thread's exit, GIL or not; no watch of that thread is alive then.
    void release_slot(WatchSlot* slot) {
        std::lock_guard lock(mutex_);
        slot->deadline.store(0, std::memory_order_relaxed);
        slot->stop_at.store(0, std::memory_order_relaxed);
        slot->in_use = false;
    }

private:
    Watchdog() : limit_seconds_(engine::strategy_hook_limit_seconds()) {
        limit_nanos_ = static_cast<std::int64_t>(limit_seconds_ * 1e9);
        interrupt_ =
            PyErr_NewExceptionWithDoc("corvane_backtester.engine.strategy.HookTimeout",
                                      "Interrupción de una llamada a la estrategia que superó su límite de tiempo.",
                                      PyExc_BaseException, nullptr);
        if (interrupt_ == nullptr) throw py::error_already_set();
        logging::start_daemon_thread("vigia-hooks", [this] { run(); });
        if (g_stop_when_overdue.load()) logging::start_daemon_thread("vigia-paro", [this] { stop_overdue(); });
    }

    // Never takes the interpreter's lock, which the overdue call may hold: a stopped process
    // writes nothing more, and its parent, which sees its thread no longer run, ends it.
    [[noreturn]] void stop_overdue() {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const std::int64_t now = steady_nanos();
            bool overdue = false;
            {
                std::lock_guard lock(mutex_);
                for (const auto& slot : slots_) {
                    const std::int64_t stop_at = slot->stop_at.load(std::memory_order_relaxed);
                    overdue = overdue || (stop_at != 0 && stop_at <= now);
                }
            }
            if (overdue) ::kill(::getpid(), SIGSTOP);
        }
    }

    [[noreturn]] void run() {
        for (;;) {
            const std::int64_t now = steady_nanos();
            // A call armed after this scan has its deadline at least one limit away.
            std::int64_t next = now + limit_nanos_;
            bool overdue = false;
            {
                std::lock_guard lock(mutex_);
                for (const auto& slot : slots_) {
                    const std::int64_t deadline = slot->deadline.load(std::memory_order_relaxed);
                    if (deadline == 0) continue;
                    if (deadline <= now)
                        overdue = true;
                    else
                        next = std::min(next, deadline);
                }
            }
            if (overdue) {
                interrupt_overdue();
                continue;
            }
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
        }
    }

    // The owner arms and disarms its slot only with the GIL held, so while the watchdog holds it
    // an armed slot means the owner is still inside its call: the exception cannot land in
    // code that runs after the watch.
    void interrupt_overdue() {
        const PyGILState_STATE gil = PyGILState_Ensure();
        {
            std::lock_guard lock(mutex_);
            const std::int64_t now = steady_nanos();
            for (const auto& slot : slots_) {
                const std::int64_t deadline = slot->deadline.load(std::memory_order_relaxed);
                if (deadline == 0 || deadline > now) continue;
                PyThreadState_SetAsyncExc(slot->thread_ident, interrupt_);
                slot->fired.store(true, std::memory_order_relaxed);
                slot->deadline.store(now + std::min(kRefireNanos, limit_nanos_), std::memory_order_relaxed);
            }
        }
        PyGILState_Release(gil);
    }

    double limit_seconds_;
    std::int64_t limit_nanos_ = 0;
    PyObject* interrupt_ = nullptr;
    std::mutex mutex_;
    std::vector<std::unique_ptr<WatchSlot>> slots_;  // never shrinks; slots of ended threads are reused
};

struct ThreadSlot {
    WatchSlot* slot = nullptr;
    ~ThreadSlot() {
        if (slot != nullptr) Watchdog::instance().release_slot(slot);
    }
};

thread_local ThreadSlot t_watch_slot;

}  // namespace

HookWatch::HookWatch() {
    Watchdog& dog = Watchdog::instance();
    if (t_watch_slot.slot == nullptr) t_watch_slot.slot = dog.acquire_slot();
    slot_ = t_watch_slot.slot;
    outer_ = slot_->depth++ == 0;
    if (outer_) {
        slot_->fired.store(false, std::memory_order_relaxed);
        const std::int64_t deadline = steady_nanos() + dog.limit_nanos();
        slot_->deadline.store(deadline, std::memory_order_relaxed);
        slot_->stop_at.store(deadline + kStopGraceNanos, std::memory_order_relaxed);
    }
}

HookWatch::~HookWatch() {
    --slot_->depth;
    if (!outer_) return;
    slot_->deadline.store(0, std::memory_order_relaxed);
    slot_->stop_at.store(0, std::memory_order_relaxed);
    // An interrupt raised while the call was leaving Python may still wait for its next bytecode.
    if (slot_->fired.load(std::memory_order_relaxed)) PyThreadState_SetAsyncExc(slot_->thread_ident, nullptr);
}

bool HookWatch::fired() const { return slot_->fired.load(std::memory_order_relaxed); }

void stop_process_when_overdue() { g_stop_when_overdue.store(true); }

double hook_timeout_seconds() { return Watchdog::instance().limit_seconds(); }

std::string hook_timeout_text() { return engine::limit_seconds_text(hook_timeout_seconds()); }

void throw_hook_timeout(std::string_view hook, std::string_view class_name, std::string trace) {
    std::string message = engine::hook_timeout_message(hook, class_name, hook_timeout_seconds());
    if (trace.empty()) throw StrategyError(message);
    throw engine::Traced<StrategyError>(message, std::move(trace));
}

}  // namespace corvane::strategies::pyhost
