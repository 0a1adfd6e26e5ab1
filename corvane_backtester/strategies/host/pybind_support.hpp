#pragma once

// pybind11 helpers of the strategy host: conversions of engine values to and from Python, the
// registered module and exception classes, and the way back from a Python exception to the
// engine's C++ error family. Heavy header: include it only in translation units that bind or
// call Python, never from a widely included header. Everything here needs the GIL and a
// started PythonHost.

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/records.hpp"
#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::strategies::pyhost {

namespace py = pybind11;

// The one module of the program that strategy code imports from.
inline constexpr const char* STRATEGY_MODULE_NAME = "corvane_backtester.engine.strategy";
inline constexpr const char* TALIB_MODULE_NAME = "talib";

// The registered strategy module; later parts of the interface add their classes to it.
py::module_ strategy_module();

// The Python exception classes of the strategy module.
enum class PyErrorClass { broker, insufficient_margin, margin_call_active, strategy, lookahead };
py::handle error_class(PyErrorClass which);

// An instant as an aware datetime in UTC.
py::object to_datetime(common::UtcMicros instant);
py::object to_datetime(const std::optional<common::UtcMicros>& instant);  // None when absent
// An aware datetime (any offset) as an instant. TypeError for anything but a datetime,
// ValueError for a naive one; `what` names the value in the message.
common::UtcMicros from_datetime(py::handle value, std::string_view what);

// Turns the Python exception into the matching C++ error: BrokerError and its kinds into the
// engine's classes, StrategyError into strategies::StrategyError, LookaheadError into the
// engine's LookaheadError, anything else into
// PythonError with the type name and the formatted traceback. The message is the exception's
// own text (str(exc)).
[[noreturn]] void rethrow_python_error(py::error_already_set& error);

// Python's formatted traceback of the exception; empty when it cannot be formatted.
std::string python_traceback(py::error_already_set& error);

// As rethrow_python_error, for a failure of a call into strategy code that a strategy file
// raised: but for a broker refusal (which the run skips), the message ends with where the
// innermost frame of a strategy file stood, "... (mi_estrategia.py, línea 12, en on_bar)", and
// the error carries Python's traceback (engine::strategy_trace_of).
[[noreturn]] void rethrow_strategy_code_error(py::error_already_set& error);

// ---- Enumerations: Python enum members (str subclasses) <-> engine enums ----

enum class PyEnum : std::size_t { order_side, order_type, order_status, close_reason, count };
PyObject* enum_class(PyEnum which);
PyObject* enum_member(PyEnum which, std::size_t index);

template <class E>
struct EnumTraits;

template <>
struct EnumTraits<engine::OrderSide> {
    static constexpr PyEnum id = PyEnum::order_side;
    static constexpr const char* py_name = "OrderSide";
    static constexpr auto descr = py::detail::const_name("OrderSide");
    static std::optional<engine::OrderSide> parse(std::string_view s) { return engine::parse_order_side(s); }
};
template <>
struct EnumTraits<engine::OrderType> {
    static constexpr PyEnum id = PyEnum::order_type;
    static constexpr const char* py_name = "OrderType";
    static constexpr auto descr = py::detail::const_name("OrderType");
    static std::optional<engine::OrderType> parse(std::string_view s) { return engine::parse_order_type(s); }
};
template <>
struct EnumTraits<engine::OrderStatus> {
    static constexpr PyEnum id = PyEnum::order_status;
    static constexpr const char* py_name = "OrderStatus";
    static constexpr auto descr = py::detail::const_name("OrderStatus");
    static std::optional<engine::OrderStatus> parse(std::string_view s) { return engine::parse_order_status(s); }
};
template <>
struct EnumTraits<engine::CloseReason> {
    static constexpr PyEnum id = PyEnum::close_reason;
    static constexpr const char* py_name = "CloseReason";
    static constexpr auto descr = py::detail::const_name("CloseReason");
    static std::optional<engine::CloseReason> parse(std::string_view s) { return engine::parse_close_reason(s); }
};

// ValueError "valor no válido para {Enum}: {repr} (admitidos: [...])".
[[noreturn]] void throw_bad_enum_value(PyEnum which, const char* py_name, py::handle value);
[[noreturn]] void throw_bad_expiry_policy(py::handle value);

}  // namespace corvane::strategies::pyhost

namespace pybind11::detail {

template <class E>
struct corvane_enum_caster {
    using Traits = corvane::strategies::pyhost::EnumTraits<E>;
    PYBIND11_TYPE_CASTER(E, Traits::descr);

    bool load(handle src, bool) {
        if (!src) return false;
        PyObject* cls = corvane::strategies::pyhost::enum_class(Traits::id);
        object text;
        const int is_member = PyObject_IsInstance(src.ptr(), cls);
        if (is_member < 0) throw error_already_set();
        if (is_member == 1) {
            text = src.attr("value");
        } else if (PyUnicode_Check(src.ptr())) {
            text = reinterpret_borrow<object>(src);
        } else {
            return false;
        }
        auto parsed = Traits::parse(text.cast<std::string>());
        if (!parsed) corvane::strategies::pyhost::throw_bad_enum_value(Traits::id, Traits::py_name, src);
        value = *parsed;
        return true;
    }

    static handle cast(E src, return_value_policy, handle) {
        return handle(corvane::strategies::pyhost::enum_member(Traits::id, static_cast<std::size_t>(src))).inc_ref();
    }
};

template <>
struct type_caster<corvane::engine::OrderSide> : corvane_enum_caster<corvane::engine::OrderSide> {};
template <>
struct type_caster<corvane::engine::OrderType> : corvane_enum_caster<corvane::engine::OrderType> {};
template <>
struct type_caster<corvane::engine::OrderStatus> : corvane_enum_caster<corvane::engine::OrderStatus> {};
template <>
struct type_caster<corvane::engine::CloseReason> : corvane_enum_caster<corvane::engine::CloseReason> {};

// The expiry policy travels as its stored text ("gtc", "bars", ...).
template <>
struct type_caster<corvane::engine::ExpiryPolicy> {
    PYBIND11_TYPE_CASTER(corvane::engine::ExpiryPolicy, const_name("str"));

    bool load(handle src, bool) {
        if (!src || !PyUnicode_Check(src.ptr())) return false;
        auto parsed = corvane::engine::parse_expiry_policy(src.cast<std::string>());
        if (!parsed) corvane::strategies::pyhost::throw_bad_expiry_policy(src);
        value = *parsed;
        return true;
    }
    static handle cast(corvane::engine::ExpiryPolicy src, return_value_policy, handle) {
        const std::string_view text = corvane::engine::to_string(src);
        return str(text.data(), text.size()).release();
    }
};

// A symbol travels as its name.
template <>
struct type_caster<corvane::engine::Symbol> {
    PYBIND11_TYPE_CASTER(corvane::engine::Symbol, const_name("str"));

    bool load(handle src, bool) {
        if (!src || !PyUnicode_Check(src.ptr())) return false;
        value = corvane::engine::Symbol(src.cast<std::string>());
        return true;
    }
    static handle cast(const corvane::engine::Symbol& src, return_value_policy, handle) {
        return str(src.name()).release();
    }
};

}  // namespace pybind11::detail
