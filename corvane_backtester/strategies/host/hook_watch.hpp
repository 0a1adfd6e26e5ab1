#pragma once

// Calls into strategy code under the watchdog, which ends a call that runs past its limit. Heavy
// header, as pybind_support.hpp.

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "corvane_backtester/strategies/host/pybind_support.hpp"

namespace corvane::strategies::pyhost {

// The longest a single call into strategy code may run: 120 s, or the positive number of seconds
// in CORVANE_STRATEGY_HOOK_TIMEOUT_SECONDS, read once, at the first watched call. GIL held.
double hook_timeout_seconds();
// The limit as messages write it: "120", "1.5".
std::string hook_timeout_text();

// From here on, a call still running a while past the limit (one that catches the interrupt, or
// that runs on in C) stops the whole process, whatever it writes meanwhile: for a worker whose
// parent ends a worker that no longer runs. Before the first watched call.
void stop_process_when_overdue();

struct WatchSlot;

// While alive, the calling thread's call into Python is watched: once it has run longer than the
// limit, one watchdog thread shared by the process takes the GIL for a moment and raises an
// exception asynchronously in the calling thread, and fired() turns true. The exception is met
// only when that thread runs Python code again: a call blocked inside C code (time.sleep, a long
// numpy operation, a read) is interrupted only once it returns to Python. A call that keeps
// catching the exception gets it again about once a second.
// Built and destroyed with the GIL held, on one thread. Watches on one thread nest; the
// outermost one governs. No allocation and no thread per watch: one steady-clock read and two
// atomic stores into the thread's own slot.
class HookWatch {
public:
    HookWatch();
    ~HookWatch();
    HookWatch(const HookWatch&) = delete;
    HookWatch& operator=(const HookWatch&) = delete;

    bool fired() const;

private:
    WatchSlot* slot_;
    bool outer_;
};

// StrategyError "{hook} de {class_name} superó el límite de {n} s; la estrategia parece bloqueada",
// carrying the trace of where the call was interrupted when there is one.
[[noreturn]] void throw_hook_timeout(std::string_view hook, std::string_view class_name, std::string trace = {});

// Runs f, a call into the strategy's code, under a HookWatch (GIL held). Python errors come back
// through rethrow_strategy_code_error; a call that the watchdog interrupted, or that ended only after
// the limit, as throw_hook_timeout.
template <class F>
auto watched_call(std::string_view hook, std::string_view class_name, F&& f) -> decltype(f()) {
    HookWatch watch;
    try {
        if constexpr (std::is_void_v<decltype(f())>) {
            f();
            if (watch.fired()) throw_hook_timeout(hook, class_name);
        } else {
            auto result = f();
            if (watch.fired()) throw_hook_timeout(hook, class_name);
            return result;
        }
    } catch (py::error_already_set& e) {
        if (watch.fired()) throw_hook_timeout(hook, class_name, python_traceback(e));
        rethrow_strategy_code_error(e);
    }
}

}  // namespace corvane::strategies::pyhost
