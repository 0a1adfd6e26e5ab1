// The strategy module (corvane_backtester.engine.strategy): enumerations, broker records and
// error classes as strategy code sees them. The strategy interface itself (Strategy, Param,
// the series and the context) is added to the same module by its own binder.

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <array>
#include <exception>
#include <string>
#include <vector>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/closed_trade_fields.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/fill_fields.hpp"
#include "corvane_backtester/engine/order_fields.hpp"
#include "corvane_backtester/engine/position_fields.hpp"
#include "corvane_backtester/engine/talib.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"
#include "corvane_backtester/strategies/host/detail/modules.hpp"
#include "corvane_backtester/strategies/host/detail/record_attributes.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_sources.hpp"

namespace corvane::strategies::pyhost {

namespace {

using engine::ClosedTrade;
using engine::CloseReason;
using engine::Fill;
using engine::Order;
using engine::OrderSide;
using engine::OrderStatus;
using engine::OrderType;
using engine::Position;

// Sizes the tables that are indexed by a PyEnum cast to size_t, so count has to stay the last
// enumerator and the ones before it have to run from zero without gaps.
constexpr std::size_t kEnumCount = static_cast<std::size_t>(PyEnum::count);
// Length shared by kErrorNames and Refs::errors; a new error class needs this number, its name in
// the list and its PyErrorClass enumerator changed together.
constexpr std::size_t kErrorCount = 5;

// Python objects kept for the life of the process. Never released: the interpreter is never
// finalised, and releasing at exit would run without the GIL.
struct Refs {
    PyObject* module = nullptr;
    PyObject* datetime_type = nullptr;
    PyObject* timedelta_type = nullptr;
    // Timezone-aware 1970-01-01 00:00 UTC, the zero point for both datetime conversions.
    PyObject* epoch = nullptr;
    std::array<PyObject*, kEnumCount> enum_classes{};
    // For each enumeration, its Python members at the position of the matching C++ enumerator, so
    // an enumerator's number is enough to find its member.
    std::array<std::vector<PyObject*>, kEnumCount> enum_members;
    std::array<PyObject*, kErrorCount> errors{};
};

// The table is allocated on first use and reached through a plain pointer, so no destructor runs
// for it at exit. Its entries stay null or empty until install_strategy_modules fills them, which
// has to happen before any accessor below is useful.
Refs& refs() {
    static Refs* r = new Refs();
    return *r;
}

// Describes one Python enumeration. The members and values lists are read in parallel by index, so
// they need the same length and the same order.
struct EnumSpec {
    PyEnum id;
    const char* name;
    const char* doc;
    std::vector<const char*> members;  // in the order of the C++ enumerators
    std::vector<std::string> values;
};

// Collects the engine's own text for enumerators 0 to count - 1, so the Python values cannot drift
// from what to_string gives. E has to be numbered from zero without gaps, and count has to match
// its size: stored_values<OrderSide>(2) asks for the texts of enumerators 0 and 1.
template <class E>
std::vector<std::string> stored_values(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(engine::to_string(static_cast<E>(i)));
    return out;
}

// Single source for both the generated Python classes and the member tables. When a C++ enumerator
// is added, its Python name goes at the same position here and the count passed to stored_values
// grows by one.
std::vector<EnumSpec> enum_specs() {
    return {
        {PyEnum::order_side,
         "OrderSide",
         "Lado de una orden, una posición o una ejecución.",
         {"buy", "sell"},
         stored_values<OrderSide>(2)},
        {PyEnum::order_type,
         "OrderType",
         "Tipo de orden.",
         {"market", "limit", "stop", "stop_limit"},
         stored_values<OrderType>(4)},
        {PyEnum::order_status,
         "OrderStatus",
         "Estado de una orden.",
         {"pending", "filled", "cancelled", "rejected"},
         stored_values<OrderStatus>(4)},
        {PyEnum::close_reason,
         "CloseReason",
         "Motivo del cierre de una posición.",
         {"manual", "stop_loss", "take_profit", "trailing_stop", "stop_out"},
         stored_values<CloseReason>(5)},
    };
}

// Members are str subclasses whose text is the stored value, so they compare equal to it and
// serialise as it.
std::string enum_source() {
    std::string src = "import enum as _enum\n\n";
    for (const EnumSpec& spec : enum_specs()) {
        src += "class " + std::string(spec.name) + "(str, _enum.Enum):\n";
        src += "    " + common::py_repr_str(spec.doc) + "\n";
        for (std::size_t i = 0; i < spec.members.size(); ++i) {
            // The attribute name comes from the spec and the value from the engine. py_repr_str
            // turns the value into a Python string literal, so quotes or backslashes in it cannot
            // break the generated source.
            src += "    " + std::string(spec.members[i]) + " = " + common::py_repr_str(spec.values[i]) + "\n";
        }
        // Only OrderSide gets these properties. Their bodies look up OrderSide when they are
        // called, which works because the source is executed with the module's dictionary as its
        // globals.
        if (spec.id == PyEnum::order_side) {
            src +=
                "\n"
                "    @property\n"
                "    def sign(self):\n"
                "        \"\"\"+1 para buy, -1 para sell.\"\"\"\n"
                "        return 1 if self is OrderSide.buy else -1\n"
                "\n"
                "    @property\n"
                "    def opposite(self):\n"
                "        \"\"\"El lado contrario (el de la operación que cierra).\"\"\"\n"
                "        return OrderSide.sell if self is OrderSide.buy else OrderSide.buy\n";
        }
        src += "\n";
    }
    // The classes already hold their base by now, so the helper import can go and does not show up
    // as a name of the strategy module.
    src += "del _enum\n";
    return src;
}

// Same order as the PyErrorClass enumerators: installation stores the class named at position i in
// errors[i], and lookups index that array by enumerator. Swapping two names would raise the wrong
// Python class.
constexpr std::array<const char*, kErrorCount> kErrorNames = {
    "BrokerError", "InsufficientMarginError", "MarginCallActiveError", "StrategyError", "LookaheadError"};

// Creates an empty module in memory and registers it in sys.modules, where Python's import looks
// first, so strategy code can import it with no file on disk. A module already registered under
// the name is returned unchanged.
py::module_ new_module(const char* name, bool is_package) {
    py::module_ sys_modules_owner = py::module_::import("sys");
    py::dict modules = sys_modules_owner.attr("modules");
    if (modules.contains(name)) return modules[name].cast<py::module_>();
    auto module = py::reinterpret_steal<py::module_>(PyModule_New(name));
    if (!module) throw py::error_already_set();
    py::object spec_type = py::module_::import("importlib.machinery").attr("ModuleSpec");
    module.attr("__spec__") = spec_type(name, py::none(), py::arg("is_package") = is_package);
    if (is_package) {
        // The presence of __path__ is what makes Python treat a module as a package; the empty
        // list gives it no folder to search for submodules.
        module.attr("__path__") = py::list();
        module.attr("__package__") = name;
    } else {
        std::string parent(name);
        // Cuts the name at its last dot, so "a.b.c" gives the parent "a.b"; a name without a dot
        // gives an empty parent, as Python expects of a top-level module.
        parent.erase(parent.rfind('.') == std::string::npos ? 0 : parent.rfind('.'));
        module.attr("__package__") = parent;
    }
    modules[name] = module;
    return module;
}

using detail::record_repr;

template <class T>
void add_value_semantics(py::class_<T>& cls) {
    cls.def("__eq__", [](const T& a, py::object b) -> py::object {
        // NotImplemented rather than False lets Python try the other operand's comparison; if
        // neither side knows the other, == falls back to identity and gives False.
        if (!py::isinstance<T>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return py::bool_(a == b.cast<const T&>());
    });
    // Records compare by content, so they are made unhashable: using one as a dictionary key or
    // set member raises TypeError.
    cls.attr("__hash__") = py::none();
}

void bind_order(py::module_& m) {
    py::class_<Order> cls(m, "Order",
                          "Orden del bróker simulado. Solo el bróker la cambia; lo que recibe la estrategia es una "
                          "copia del momento en que se pidió.");
    // Lets Python build an Order with keyword arguments. Defaults such as OrderStatus::pending are
    // converted to Python objects while this definition runs, not at each call, so the
    // enumerations have to be installed before it.
    cls.def(py::init([](engine::Symbol symbol, OrderSide side, OrderType order_type, double volume,
                        std::optional<double> price, std::optional<double> stop_limit_price,
                        std::optional<double> stop_loss, std::optional<double> take_profit,
                        std::optional<double> trailing_stop_points, double trailing_activation_points,
                        double trailing_step_points, std::optional<std::string> order_id, OrderStatus status,
                        py::object created_at, std::optional<std::string> bracket_id, py::object expires_at,
                        engine::ExpiryPolicy expires_policy, std::optional<std::string> cancel_reason,
                        std::optional<std::string> client_order_id, std::string comment) {
                Order o;
                o.symbol = symbol;
                o.side = side;
                o.order_type = order_type;
                o.volume = volume;
                o.price = price;
                o.stop_limit_price = stop_limit_price;
                o.stop_loss = stop_loss;
                o.take_profit = take_profit;
                o.trailing_stop_points = trailing_stop_points;
                o.trailing_activation_points = trailing_activation_points;
                o.trailing_step_points = trailing_step_points;
                // An omitted id leaves the field as a default-constructed Order has it, and
                // make_order receives it in that state.
                if (order_id) o.order_id = *order_id;
                o.status = status;
                // None leaves the field untouched. A given value passes through from_datetime, so
                // a datetime without a time zone is refused with the argument's name in the
                // message.
                if (!created_at.is_none()) o.created_at = from_datetime(created_at, "created_at");
                o.bracket_id = std::move(bracket_id);
                if (!expires_at.is_none()) o.expires_at = from_datetime(expires_at, "expires_at");
                o.expires_policy = expires_policy;
                o.cancel_reason = std::move(cancel_reason);
                o.client_order_id = std::move(client_order_id);
                o.comment = std::move(comment);
                return engine::make_order(std::move(o));
            }),
            py::arg("symbol"), py::arg("side"), py::arg("order_type"), py::arg("volume"), py::arg("price") = py::none(),
            py::arg("stop_limit_price") = py::none(), py::arg("stop_loss") = py::none(),
            py::arg("take_profit") = py::none(), py::arg("trailing_stop_points") = py::none(),
            py::arg("trailing_activation_points") = 0.0, py::arg("trailing_step_points") = 0.0,
            py::arg("order_id") = py::none(), py::arg("status") = OrderStatus::pending,
            py::arg("created_at") = py::none(), py::arg("bracket_id") = py::none(), py::arg("expires_at") = py::none(),
            py::arg("expires_policy") = engine::ExpiryPolicy::gtc, py::arg("cancel_reason") = py::none(),
            py::arg("client_order_id") = py::none(), py::arg("comment") = "");
    detail::bind_record_fields(cls, engine::fields::kOrderFields);
    // The keys are computed once, at binding, and kept inside the lambda. They come from the same
    // field table as the attributes, so the two follow the table together.
    cls.def("__repr__", [keys = detail::declared_keys<Order>(engine::fields::kOrderFields)](py::handle self) {
        return record_repr(self, "Order", keys);
    });
    add_value_semantics(cls);
}

void bind_position(py::module_& m) {
    py::class_<Position> cls(m, "Position",
                             "Posición abierta. Solo el bróker la cambia; lo que recibe la estrategia es una copia "
                             "del momento en que se pidió.");
    detail::bind_record_fields(cls, engine::fields::kPositionFields);
    // Computed by a C++ method, so it is bound apart from the field table and has no setter.
    cls.def_property_readonly("is_trailing", &Position::is_trailing);
    cls.def("__repr__", [keys = detail::declared_keys<Position>(engine::fields::kPositionFields)](py::handle self) {
        return record_repr(self, "Position", keys);
    });
    add_value_semantics(cls);
}

void bind_fill(py::module_& m) {
    py::class_<Fill> cls(m, "Fill", "Registro inmutable de una ejecución.");
    detail::bind_record_fields(cls, engine::fields::kFillFields);
    cls.def("__repr__", [keys = detail::declared_keys<Fill>(engine::fields::kFillFields)](py::handle self) {
        return record_repr(self, "Fill", keys);
    });
    add_value_semantics(cls);
}

void bind_closed_trade(py::module_& m) {
    py::class_<ClosedTrade> cls(m, "ClosedTrade", "Operación cerrada del diario de la simulación.");
    // The attributes and the repr keys below both take the kRunFolderTrade table, so a field added
    // there reaches Python without a change here.
    detail::bind_record_fields(cls, engine::fields::kRunFolderTrade);
    cls.def("__repr__", [keys = detail::declared_keys<ClosedTrade>(engine::fields::kRunFolderTrade)](py::handle self) {
        return record_repr(self, "ClosedTrade", keys);
    });
    add_value_semantics(cls);
}

// Sets the pending Python error from the stored class. It needs the GIL and a filled errors table,
// which is why the translator is registered last during installation.
void set_error(PyErrorClass which, const char* message) {
    PyErr_SetString(refs().errors[static_cast<std::size_t>(which)], message);
}

// C++ errors raised inside bound calls reach Python as the classes strategy code catches.
void translate_errors(std::exception_ptr error) {
    try {
        // The first matching handler wins, so the margin errors are tried before BrokerError and
        // keep their own Python class even where they derive from it. An exception that matches no
        // handler leaves this function, and pybind11 then offers it to the next registered
        // translator.
        std::rethrow_exception(error);
    } catch (const engine::InsufficientMarginError& e) {
        set_error(PyErrorClass::insufficient_margin, e.what());
    } catch (const engine::MarginCallActiveError& e) {
        set_error(PyErrorClass::margin_call_active, e.what());
    } catch (const engine::BrokerError& e) {
        set_error(PyErrorClass::broker, e.what());
    } catch (const StrategyError& e) {
        set_error(PyErrorClass::strategy, e.what());
    } catch (const engine::LookaheadError& e) {
        set_error(PyErrorClass::lookahead, e.what());
    } catch (const engine::InvalidArgumentError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const engine::talib::TalibArgumentError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const engine::SymbolNotFoundError& e) {
        // Python shows a KeyError's text as a repr, so the message appears in quotes when strategy
        // code prints the exception.
        PyErr_SetString(PyExc_KeyError, e.what());
    }
}

std::string python_text(py::handle value) {
    py::object encoded =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(py::str(value).ptr(), "utf-8", "backslashreplace"));
    if (!encoded) throw py::error_already_set();
    // The explicit length keeps embedded null characters, and the copy is made before the bytes
    // object is released.
    return std::string(PyBytes_AS_STRING(encoded.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.ptr())));
}

std::string allowed_values(PyEnum which) {
    std::vector<std::string> values;
    // Reads the texts from the installed Python members, so an error message lists exactly what
    // the enumeration accepts, in enumerator order.
    for (PyObject* member : refs().enum_members[static_cast<std::size_t>(which)]) {
        values.push_back(py::handle(member).attr("value").cast<std::string>());
    }
    return common::py_repr_list(values);
}

}  // namespace

// Returns a new reference, so the caller can drop its module object without affecting the one kept
// in Refs.
py::module_ strategy_module() { return py::reinterpret_borrow<py::module_>(refs().module); }

// A borrowed handle: Refs keeps the reference, and the caller must not release it.
py::handle error_class(PyErrorClass which) { return refs().errors[static_cast<std::size_t>(which)]; }

PyObject* enum_class(PyEnum which) { return refs().enum_classes[static_cast<std::size_t>(which)]; }

PyObject* enum_member(PyEnum which, std::size_t index) {
    // The member index is bounds-checked and throws std::out_of_range when too large; the
    // enumeration index is not checked, so which must not be PyEnum::count.
    return refs().enum_members[static_cast<std::size_t>(which)].at(index);
}

void throw_bad_enum_value(PyEnum which, const char* py_name, py::handle value) {
    throw py::value_error("valor no válido para " + std::string(py_name) + ": " + py::repr(value).cast<std::string>() +
                          " (admitidos: " + allowed_values(which) + ")");
}

void throw_bad_expiry_policy(py::handle value) {
    std::vector<std::string> values;
    // Runs through hourly_window inclusive, so that has to remain the last ExpiryPolicy
    // enumerator; a policy added after it would be missing from the message.
    for (int i = 0; i <= static_cast<int>(engine::ExpiryPolicy::hourly_window); ++i) {
        values.emplace_back(engine::to_string(static_cast<engine::ExpiryPolicy>(i)));
    }
    throw py::value_error("expires_policy no válido: " + py::repr(value).cast<std::string>() +
                          " (admitidos: " + common::py_repr_list(values) + ")");
}

// Adds the instant to the epoch as whole microseconds, which avoids the rounding of a float
// timestamp. For example 1500000 gives 1970-01-01 00:00:01.5 UTC, and negative instants give
// earlier dates. The result carries the UTC time zone.
py::object to_datetime(common::UtcMicros instant) {
    const Refs& r = refs();
    py::object delta = py::handle(r.timedelta_type)(py::arg("microseconds") = instant);
    return py::handle(r.epoch).attr("__add__")(delta);
}

py::object to_datetime(const std::optional<common::UtcMicros>& instant) {
    if (!instant) return py::none();
    return to_datetime(*instant);
}

// Inverse of to_datetime, exact to the microsecond. The what text names the offending argument in
// the error messages.
common::UtcMicros from_datetime(py::handle value, std::string_view what) {
    const Refs& r = refs();
    // Subclasses of datetime are accepted; a plain date is not one of them and gets the type
    // error.
    if (PyObject_IsInstance(value.ptr(), r.datetime_type) != 1) {
        throw py::type_error(std::string(what) + ": se esperaba un datetime, no " +
                             py::repr(py::type::handle_of(value)).cast<std::string>());
    }
    // Without an offset the instant is ambiguous, and subtracting the aware epoch would fail with
    // a less helpful TypeError, so this is checked first.
    if (value.attr("utcoffset")().is_none()) {
        throw py::value_error(std::string(what) + ": el datetime debe llevar zona horaria (UTC), " +
                              py::repr(value).cast<std::string>() + " no la tiene");
    }
    // Subtracting two aware datetimes takes their offsets into account, so a value in another time
    // zone still yields the right UTC instant.
    py::object delta = value.attr("__sub__")(py::handle(r.epoch));
    const auto days = delta.attr("days").cast<long long>();
    const auto seconds = delta.attr("seconds").cast<long long>();
    const auto micros = delta.attr("microseconds").cast<long long>();
    // Python normalises a timedelta so that only days can be negative. Half a second before the
    // epoch arrives as days -1, seconds 86399 and microseconds 500000, which gives (-86400 +
    // 86399) * 1000000 + 500000 = -500000.
    return (days * 86400 + seconds) * common::kMicrosPerSecond + micros;
}

// The way back from translate_errors: a Python error becomes the C++ exception of the same kind,
// so an engine error that crossed strategy code can be caught by type again. It always leaves by
// throwing.
void rethrow_python_error(py::error_already_set& error) {
    const Refs& r = refs();
    const std::string message = python_text(error.value());
    // matches also accepts subclasses, so the margin classes are tested before the broker class,
    // in the same order as in translate_errors.
    if (error.matches(r.errors[static_cast<std::size_t>(PyErrorClass::insufficient_margin)])) {
        throw engine::InsufficientMarginError(message);
    }
    if (error.matches(r.errors[static_cast<std::size_t>(PyErrorClass::margin_call_active)])) {
        throw engine::MarginCallActiveError(message);
    }
    if (error.matches(r.errors[static_cast<std::size_t>(PyErrorClass::broker)])) throw engine::BrokerError(message);
    if (error.matches(r.errors[static_cast<std::size_t>(PyErrorClass::strategy)])) throw StrategyError(message);
    if (error.matches(r.errors[static_cast<std::size_t>(PyErrorClass::lookahead)])) {
        throw engine::LookaheadError(message);
    }

    const std::string type_name = py::handle(error.type()).attr("__name__").cast<std::string>();
    // Any other Python error keeps its class name and traceback. One raised without text, such as
    // a bare raise ValueError(), uses the class name as its message so that it is never blank.
    throw PythonError(type_name, message.empty() ? type_name : message, python_traceback(error));
}

// Formats the traceback as Python would print it. If the formatting itself raises a Python error,
// the result is empty, so the original error can still be reported.
std::string python_traceback(py::error_already_set& error) {
    try {
        py::object lines =
            py::module_::import("traceback").attr("format_exception")(error.type(), error.value(), error.trace());
        return python_text(py::str("").attr("join")(lines));
    } catch (const py::error_already_set&) {
        return {};
    }
}

namespace detail {

// Builds the strategy module in dependency order: datetime objects, modules, enumerations, error
// classes, record bindings, the strategy interface and finally the error translator. It needs a
// running interpreter and the GIL.
void install_strategy_modules() {
    Refs& r = refs();

    py::module_ datetime = py::module_::import("datetime");
    // release gives up the wrapper's ownership without dropping the reference, which leaves that
    // reference with Refs for the life of the process.
    r.datetime_type = py::object(datetime.attr("datetime")).release().ptr();
    r.timedelta_type = py::object(datetime.attr("timedelta")).release().ptr();
    r.epoch = datetime.attr("datetime")(1970, 1, 1, py::arg("tzinfo") = datetime.attr("timezone").attr("utc"))
                  .release()
                  .ptr();

    py::module_ root = new_module("corvane_backtester", true);
    py::module_ engine_pkg = new_module("corvane_backtester.engine", true);
    py::module_ m = new_module(STRATEGY_MODULE_NAME, false);
    // Registering a module in sys.modules does not attach it to its parent, so these assignments
    // make access such as corvane_backtester.engine.strategy work after an import.
    root.attr("engine") = engine_pkg;
    engine_pkg.attr("strategy") = m;
    m.doc() = "Interfaz de las estrategias programadas: registros del bróker, enumeraciones y errores.";
    r.module = m.inc_ref().ptr();

    py::dict scope = m.attr("__dict__");
    // Executing in the module's own dictionary makes the classes attributes of the module and
    // gives them its name as their __module__.
    py::exec(enum_source(), scope);
    for (const EnumSpec& spec : enum_specs()) {
        const auto idx = static_cast<std::size_t>(spec.id);
        py::object cls = m.attr(spec.name);
        r.enum_classes[idx] = cls.inc_ref().ptr();
        // Calling an enumeration with a value returns its existing member. Following the order of
        // values puts each member at its C++ enumerator's index.
        for (const std::string& value : spec.values) r.enum_members[idx].push_back(cls(value).release().ptr());
    }
    py::exec(py::str(std::string(python_sources::strategy_errors())), scope);
    for (std::size_t i = 0; i < kErrorCount; ++i) r.errors[i] = py::object(m.attr(kErrorNames[i])).release().ptr();

    // The records come after the enumerations because binding Order converts its default arguments
    // to Python at once.
    bind_order(m);
    bind_position(m);
    bind_fill(m);
    bind_closed_trade(m);
    bind_strategy_interface(m);

    py::register_exception_translator(&translate_errors);
}

}  // namespace detail

}  // namespace corvane::strategies::pyhost
