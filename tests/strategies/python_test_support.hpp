#pragma once

// Running Python snippets inside the embedded interpreter from a test. Callers hold the GIL.

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "corvane_backtester/strategies/host/python_host.hpp"

namespace corvane::strategies::testing {

namespace py = pybind11;

// Executes code in a namespace that already holds numpy as np, talib and the strategy module as
// s, plus whatever `ns` brings; returns the namespace for reading results.
inline py::dict run_python(const std::string& code, py::dict ns = py::dict()) {
    if (!ns.contains("__builtins__")) ns["__builtins__"] = py::module_::import("builtins");
    ns["np"] = py::module_::import("numpy");
    ns["talib"] = py::module_::import("talib");
    ns["s"] = py::module_::import("corvane_backtester.engine.strategy");
    py::exec(code, ns);
    return ns;
}

// Deterministic draws in [0, 1), the same on every platform.
class Draws {
public:
    explicit Draws(std::uint64_t seed) : state_(seed) {}
    double next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        return static_cast<double>(z >> 11) * 0x1.0p-53;
    }

private:
    std::uint64_t state_;
};

// Bars of a random walk around 1.1: high >= max(open, close), low <= min(open, close).
struct Bars {
    std::vector<double> open, high, low, close, volume;
};

inline Bars random_bars(std::size_t n, std::uint64_t seed) {
    Draws d(seed);
    Bars b;
    double price = 1.1;
    for (std::size_t i = 0; i < n; ++i) {
        const double o = price;
        const double c = o + (d.next() - 0.5) * 0.004;
        b.open.push_back(o);
        b.close.push_back(c);
        b.high.push_back(std::max(o, c) + d.next() * 0.002);
        b.low.push_back(std::min(o, c) - d.next() * 0.002);
        b.volume.push_back(100.0 + d.next() * 900.0);
        price = c;
    }
    return b;
}

inline py::array_t<double> to_numpy(const std::vector<double>& v) {
    return py::array_t<double>(static_cast<py::ssize_t>(v.size()), v.data());
}

inline std::vector<double> from_numpy(py::handle value) {
    auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
    return std::vector<double>(a.data(), a.data() + a.size());
}

}  // namespace corvane::strategies::testing
