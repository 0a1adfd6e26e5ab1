/*
 * Gives the lab one Python namespace built from embedded source, a Python-style type name for a
 * C++ exception, and parameter ranges as JSON and back. The ranges travel between processes: they
 * are written as they are, but read leniently, since a malformed item is dropped instead of
 * failing the run.
 */
#include "corvane_backtester/strategies/host/detail/code_lab_shared.hpp"

#include <pybind11/eval.h>

#include <cstring>
#include <new>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/gil_once.hpp"
#include "corvane_backtester/strategies/host/python_sources.hpp"

namespace corvane::strategies::detail {

namespace py = pybind11;
using common::ojson;

// Only `ast` is used on code in the server; nothing of the candidate is executed there.
py::dict& code_lab_helpers() {
    static constinit pyhost::GilSafeOnce<py::dict> helpers;
    return helpers.get([] {
        // The unique_ptr frees the dict if the import or the source raises; it is released only
        // after the whole source has run. This handles Python objects, so the GIL must be held.
        auto d = std::make_unique<py::dict>();
        (*d)["__builtins__"] = py::module_::import("builtins");
        py::exec(py::str(std::string(pyhost::python_sources::code_lab())), *d);
        return d.release();
    });
}

std::string lab_errno_text(int code) { return std::strerror(code); }

// The first match wins, so a type derived from another one tested here has to be tested before it.
// A Python error keeps its own type name; whatever matches nothing is a RuntimeError.
std::string lab_error_type(const std::exception& e) {
    if (dynamic_cast<const SandboxViolationError*>(&e)) return "SandboxViolationError";
    if (const auto* py_error = dynamic_cast<const PythonError*>(&e)) return py_error->type_name();
    if (dynamic_cast<const engine::LookaheadError*>(&e)) return "LookaheadError";
    if (dynamic_cast<const engine::InsufficientMarginError*>(&e)) return "InsufficientMarginError";
    if (dynamic_cast<const engine::MarginCallActiveError*>(&e)) return "MarginCallActiveError";
    if (dynamic_cast<const engine::BrokerError*>(&e)) return "BrokerError";
    if (dynamic_cast<const engine::StrategyError*>(&e)) return "StrategyError";
    if (dynamic_cast<const common::BadInputError*>(&e)) return "ValueError";
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
    return "RuntimeError";
}

ojson lab_ranges_json(const std::vector<engine::ParamRange>& ranges) {
    ojson out = ojson::array();
    for (const engine::ParamRange& r : ranges) {
        out.push_back(ojson{{"name", r.name}, {"min", r.min}, {"max", r.max}, {"step", r.step}});
    }
    return out;
}

// Anything but an array gives no ranges. A missing or non-numeric field takes its fallback:
// {"name": "n", "max": 5} reads as min 0, max 5, step 1.
std::vector<engine::ParamRange> lab_ranges_from_json(const ojson& value) {
    std::vector<engine::ParamRange> out;
    if (!value.is_array()) return out;
    for (const ojson& item : value) {
        // The object test comes first because value() raises on any other JSON type.
        if (!item.is_object() || !item.value("name", ojson()).is_string()) continue;
        const auto number = [&](const char* key, double fallback) {
            const auto it = item.find(key);
            return it != item.end() && it->is_number() ? it->get<double>() : fallback;
        };
        out.push_back(engine::ParamRange{item["name"].get<std::string>(), number("min", 0.0), number("max", 0.0),
                                         number("step", 1.0)});
    }
    return out;
}

}  // namespace corvane::strategies::detail
