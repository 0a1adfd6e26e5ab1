#pragma once

// A value made once, on first use, by code that runs Python, for callers that hold the GIL. A
// plain function-local static cannot be used for it: its maker lets the GIL go between two
// bytecodes, and a second caller that then takes the GIL waits on the static's guard while the
// maker waits for the GIL, both for good. Here a caller waits for the making with the GIL let go.

#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>

namespace corvane::strategies::pyhost {

template <class T>
class GilSafeOnce {
public:
    // Constant-initialised, so that a static one has no guard of its own.
    constexpr GilSafeOnce() = default;

    // GIL held. `make` answers a new T that lives as long as the process; it runs once, under the
    // GIL (and again at the next call when it raised).
    template <class Make>
    T& get(Make&& make) {
        if (T* value = value_.load(std::memory_order_acquire)) return *value;
        {
            pybind11::gil_scoped_release released;
            std::call_once(once_, [&] {
                pybind11::gil_scoped_acquire gil;
                value_.store(make(), std::memory_order_release);
            });
        }
        return *value_.load(std::memory_order_acquire);
    }

private:
    std::once_flag once_;
    std::atomic<T*> value_{nullptr};
};

}  // namespace corvane::strategies::pyhost
