#pragma once

#include <Python.h>

#include <mutex>

namespace corvane::strategies::detail {

// A mutex of ours, then the GIL, for as long as it lives. A caller holding the GIL gives it up
// while it waits for the mutex: the thread holding the mutex may be waiting for the GIL, which
// the interpreter hands between threads in the middle of any Python code. The interpreter must
// be running.
class LockThenGil {
public:
    explicit LockThenGil(std::mutex& mutex) : lock_(mutex, std::defer_lock) {
        if (PyGILState_Check()) released_ = PyEval_SaveThread();
        lock_.lock();
        gil_ = PyGILState_Ensure();
    }
    LockThenGil(const LockThenGil&) = delete;
    LockThenGil& operator=(const LockThenGil&) = delete;
    // The GIL, then the mutex; then, for a caller that held it, the GIL again.
    ~LockThenGil() {
        PyGILState_Release(gil_);
        lock_.unlock();
        if (released_ != nullptr) PyEval_RestoreThread(released_);
    }

private:
    PyThreadState* released_ = nullptr;
    std::unique_lock<std::mutex> lock_;
    PyGILState_STATE gil_ = PyGILState_UNLOCKED;
};

}  // namespace corvane::strategies::detail
