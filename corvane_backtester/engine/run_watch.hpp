#pragma once

// Where a run stands, for whoever holds its time limits from outside the code it runs (the
// parent of the worker that runs it): the runner notes when a call into strategy code begins and
// when its own work begins (reading bars, metrics), during which no hook limit runs. Without a
// watcher on the thread a note costs one thread-local read.

namespace corvane::engine {

class RunWatcher {
public:
    virtual ~RunWatcher() = default;
    // A call into strategy code begins: `hook` is a string literal ("__init__", "on_bar", the
    // module's "load"). Called before every call, so it must be cheap.
    virtual void strategy_code(const char* hook) = 0;
    // The engine's own work begins; it lasts until the next strategy_code.
    virtual void own_work() = 0;
};

namespace detail {
inline thread_local RunWatcher* t_run_watcher = nullptr;
}  // namespace detail

// While alive, the runs of this thread report to `watcher`.
class WatchedRuns {
public:
    explicit WatchedRuns(RunWatcher& watcher) : previous_(detail::t_run_watcher) { detail::t_run_watcher = &watcher; }
    ~WatchedRuns() { detail::t_run_watcher = previous_; }
    WatchedRuns(const WatchedRuns&) = delete;
    WatchedRuns& operator=(const WatchedRuns&) = delete;

private:
    RunWatcher* previous_;
};

inline void note_strategy_code(const char* hook) {
    if (RunWatcher* watcher = detail::t_run_watcher) watcher->strategy_code(hook);
}
inline void note_own_work() {
    if (RunWatcher* watcher = detail::t_run_watcher) watcher->own_work();
}

}  // namespace corvane::engine
