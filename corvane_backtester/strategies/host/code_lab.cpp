// The code lab's static check and class-name readers, run in the server on the code's text alone.

#include "corvane_backtester/strategies/host/code_lab.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/strategies/host/detail/code_lab_shared.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"

namespace corvane::strategies {

namespace py = pybind11;
using common::ojson;

using detail::code_lab_helpers;

namespace {

// Maps Python's None to nullopt; any other value must be convertible to a string, or the cast
// throws.
std::optional<std::string> optional_name(const py::object& value) {
    if (value.is_none()) return std::nullopt;
    return value.cast<std::string>();
}

std::optional<std::string> call_name_reader(const char* reader, std::string_view source) {
    // The host is obtained first because taking the GIL needs a running interpreter.
    PythonHost::instance();
    py::gil_scoped_acquire gil;
    try {
        // The length is passed explicitly because a string_view need not end in a null character.
        return optional_name(code_lab_helpers()[reader](py::str(source.data(), source.size())));
    } catch (py::error_already_set& e) {
        // The exception is handled while the GIL is still held, as it refers to Python objects.
        pyhost::rethrow_python_error(e);
    }
}

}  // namespace

// The helper answers None for accepted source and a message for refused source. Errors raised by
// the helper itself take the separate path through rethrow_python_error.
void validate_generated_code(std::string_view source) {
    PythonHost::instance();
    std::optional<std::string> message;
    {
        py::gil_scoped_acquire gil;
        try {
            message = optional_name(code_lab_helpers()["check"](py::str(source.data(), source.size())));
        } catch (py::error_already_set& e) {
            pyhost::rethrow_python_error(e);
        }
    }
    // The message is already a C++ string, so the refusal is thrown after the inner scope has
    // released the GIL.
    if (message) throw SandboxViolationError(*message);
}

std::optional<std::string> extract_class_name(std::string_view source) {
    return call_name_reader("class_name", source);
}

std::optional<std::string> extract_strategy_class_name(std::string_view source) {
    return call_name_reader("strategy_class_name", source);
}

// Follows the same steps as call_name_reader, with the class name as a second argument.
std::optional<std::string> class_source_segment(std::string_view source, std::string_view class_name) {
    PythonHost::instance();
    py::gil_scoped_acquire gil;
    try {
        return optional_name(code_lab_helpers()["class_source"](py::str(source.data(), source.size()),
                                                                py::str(class_name.data(), class_name.size())));
    } catch (py::error_already_set& e) {
        pyhost::rethrow_python_error(e);
    }
}

// The keys depend on ok: a success carries metrics and strategy_params, as empty objects when
// unset, and a failure carries only the error and its type.
ojson to_dict(const LabWorkerResult& result) {
    ojson o = ojson::object();
    o["ok"] = result.ok;
    if (result.ok) {
        o["metrics"] = result.metrics.value_or(ojson::object());
        o["strategy_params"] = result.strategy_params.value_or(ojson::object());
    } else {
        o["error"] = result.error;
        o["error_type"] = result.error_type;
    }
    return o;
}

}  // namespace corvane::strategies
