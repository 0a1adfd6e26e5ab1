#pragma once

#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>

namespace corvane::strategies::detail {

// A mutex of ours, then the GIL, for as long as it lives. A caller holding the GIL gives it up
// while it waits for the mutex: the thread holding the mutex may be waiting for the GIL, which
// the interpreter hands between threads in the middle of any Python code. The interpreter must
// be running.
class LockThenGil {
public:
    explicit LockThenGil(std::mutex& mutex) : lock_(mutex, std::defer_lock) {
        if (PyGILState_Check()) released_.emplace();
        lock_.lock();
        gil_.emplace();
    }
    LockThenGil(const LockThenGil&) = delete;
    LockThenGil& operator=(const LockThenGil&) = delete;
    // The GIL, then the mutex; then, for a caller that held it, the GIL again.
    ~LockThenGil() {
        gil_.reset();
        lock_.unlock();
    }

private:
    std::optional<pybind11::gil_scoped_release> released_;
    std::unique_lock<std::mutex> lock_;
    std::optional<pybind11::gil_scoped_acquire> gil_;
};

}  // namespace corvane::strategies::detail
