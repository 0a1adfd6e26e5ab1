// The strategy interface as coded strategies see it: the history and context bindings written in
// C++ over the engine objects, and Strategy, Param, Series, BarData and AccountView written in
// Python over them, since they are thin views that strategy code subclasses and inspects.

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/engine/strategy_limits.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/detail/modules.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/gil_once.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
#include "corvane_backtester/strategies/host/python_sources.hpp"
#include "corvane_backtester/strategies/host/python_strategy.hpp"

namespace corvane::strategies {

namespace pyhost {
namespace {

using engine::Bar;
using engine::HistoryView;
using engine::OrderRequest;
using engine::PriceEvent;
using engine::StrategyContext;

// Zero-copy and read-only; `owner` keeps the wrapper of the memory's holder alive.
py::array readonly_array(py::dtype dtype, std::size_t n, const void* data, py::handle owner) {
    py::array out(std::move(dtype), {static_cast<py::ssize_t>(n)}, {}, data, owner);
    out.attr("setflags")(py::arg("write") = false);
    return out;
}

py::array column_of(py::object self, std::string_view name, bool visible_only) {
    const auto& view = self.cast<const HistoryView&>();
    const auto col = view.full_column(name);
    return readonly_array(py::dtype::of<double>(), visible_only ? view.size() : col.size(), col.data(), self);
}

py::array timestamps_of(py::object self, bool visible_only) {
    const auto& view = self.cast<const HistoryView&>();
    const auto ts = view.full_timestamps();
    return readonly_array(py::dtype("datetime64[us]"), visible_only ? view.size() : ts.size(), ts.data(), self);
}

void bind_history(py::module_& m) {
    py::class_<HistoryView, std::unique_ptr<HistoryView, py::nodelete>> cls(
        m, "HistoryView", "Histórico de un símbolo y una temporalidad; solo muestra velas ya cerradas.");
    cls.def_property_readonly("symbol", &HistoryView::symbol);
    cls.def("__len__", &HistoryView::size);
    cls.def_property_readonly("total_bars", &HistoryView::total_bars);
    cls.def_property_readonly("current_timestamp",
                              [](const HistoryView& v) { return to_datetime(v.current_timestamp()); });
    cls.def("full_column", [](py::object self, std::string_view name) { return column_of(self, name, false); });
    cls.def("full_timestamps", [](py::object self) { return timestamps_of(self, false); });
    cls.def("column", [](py::object self, std::string_view name) { return column_of(self, name, true); });
    cls.def("timestamps", [](py::object self) { return timestamps_of(self, true); });
}

// ---- The base of Series: the per-bar reads in C ----
//
// A strategy reads its series several times per bar. Written in Python each read cost a frame,
// a bound call into the history for the visible count and a numpy scalar. The base type keeps
// the history's C++ view and a float64 buffer of the values, and answers an int offset that is
// negative and inside the visible values directly; every other case (a slice, a positive or
// non-integer offset, too little history, values that are not float64) goes to the Python
// reading, which raises the same errors as before.

struct SeriesObject {
    PyObject_HEAD PyObject* name;
    PyObject* values;
    PyObject* history;
    const HistoryView* view;  // null when `history` is not a HistoryView
    Py_buffer buffer;         // buffer.obj null unless `values` is a 1-D float64 buffer
    const double* data;
    Py_ssize_t count;
};

PyObject* g_series_item_fallback = nullptr;  // the Python reading; set at start-up, never released

void series_release_buffer(SeriesObject* s) {
    if (s->buffer.obj != nullptr) PyBuffer_Release(&s->buffer);
    s->buffer.obj = nullptr;
    s->data = nullptr;
    s->count = 0;
}

void series_take_values(SeriesObject* s, PyObject* values) {
    series_release_buffer(s);
    Py_XINCREF(values);
    Py_XSETREF(s->values, values);
    if (values == nullptr || !PyObject_CheckBuffer(values)) return;
    if (PyObject_GetBuffer(values, &s->buffer, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        s->buffer.obj = nullptr;
        return;
    }
    const char* f = s->buffer.format;
    const bool is_double = f != nullptr && (std::string_view(f) == "d" || std::string_view(f) == "<d" ||
                                            std::string_view(f) == "=d" || std::string_view(f) == "@d");
    if (s->buffer.ndim != 1 || s->buffer.itemsize != 8 || !is_double ||
        (s->buffer.strides != nullptr && s->buffer.strides[0] != 8)) {
        series_release_buffer(s);
        return;
    }
    s->data = static_cast<const double*>(s->buffer.buf);
    s->count = s->buffer.shape != nullptr ? s->buffer.shape[0] : s->buffer.len / 8;
}

void series_take_history(SeriesObject* s, PyObject* history) {
    Py_XINCREF(history);
    Py_XSETREF(s->history, history);
    s->view = nullptr;
    if (history == nullptr) return;
    try {
        py::handle h(history);
        if (py::isinstance<HistoryView>(h)) s->view = h.cast<const HistoryView*>();
    } catch (const py::error_already_set&) {
        PyErr_Clear();
    } catch (const py::cast_error&) {
    }
}

PyObject* series_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* s = reinterpret_cast<SeriesObject*>(type->tp_alloc(type, 0));
    if (s == nullptr) return nullptr;
    s->name = nullptr;
    s->values = nullptr;
    s->history = nullptr;
    s->view = nullptr;
    s->buffer.obj = nullptr;
    s->data = nullptr;
    s->count = 0;
    return reinterpret_cast<PyObject*>(s);
}

int series_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"name", "values", "history", nullptr};
    PyObject* name = nullptr;
    PyObject* values = nullptr;
    PyObject* history = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO:Series", const_cast<char**>(keywords), &name, &values,
                                     &history)) {
        return -1;
    }
    auto* s = reinterpret_cast<SeriesObject*>(self);
    Py_INCREF(name);
    Py_XSETREF(s->name, name);
    series_take_values(s, values);
    series_take_history(s, history);
    return 0;
}

int series_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* s = reinterpret_cast<SeriesObject*>(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->name);
    Py_VISIT(s->values);
    Py_VISIT(s->history);
    return 0;
}

int series_clear(PyObject* self) {
    auto* s = reinterpret_cast<SeriesObject*>(self);
    series_release_buffer(s);
    Py_CLEAR(s->name);
    Py_CLEAR(s->values);
    Py_CLEAR(s->history);
    s->view = nullptr;
    return 0;
}

void series_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    series_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

Py_ssize_t series_length(PyObject* self) {
    auto* s = reinterpret_cast<SeriesObject*>(self);
    if (s->view != nullptr) return static_cast<Py_ssize_t>(s->view->size());
    if (s->history == nullptr) {
        PyErr_SetString(PyExc_AttributeError, "_history");
        return -1;
    }
    return PyObject_Length(s->history);
}

PyObject* series_subscript(PyObject* self, PyObject* key) {
    auto* s = reinterpret_cast<SeriesObject*>(self);
    if (PyLong_CheckExact(key) && s->view != nullptr && s->data != nullptr) {
        int overflow = 0;
        const long long offset = PyLong_AsLongLongAndOverflow(key, &overflow);
        if (overflow == 0 && offset < 0) {
            const long long position = static_cast<long long>(s->view->size()) + offset;
            if (position >= 0 && position < s->count) {
                const double v = s->data[position];
                if (std::isnan(v)) Py_RETURN_NONE;
                return PyFloat_FromDouble(v);
            }
        }
    }
    return PyObject_CallFunctionObjArgs(g_series_item_fallback, self, key, nullptr);
}

// The attributes kept in the C object, read back as Python sees them: unset is an AttributeError.
template <PyObject* SeriesObject::*Member, const char* Attribute>
PyObject* series_get(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<SeriesObject*>(self)->*Member;
    if (v == nullptr) {
        PyErr_SetString(PyExc_AttributeError, Attribute);
        return nullptr;
    }
    return Py_NewRef(v);
}
constexpr char kNameAttribute[] = "name";
constexpr char kValuesAttribute[] = "_values";
constexpr char kHistoryAttribute[] = "_history";

int series_set_name(PyObject* self, PyObject* value, void*) {
    Py_XINCREF(value);
    Py_XSETREF(reinterpret_cast<SeriesObject*>(self)->name, value);
    return 0;
}
int series_set_values(PyObject* self, PyObject* value, void*) {
    series_take_values(reinterpret_cast<SeriesObject*>(self), value);
    return 0;
}
int series_set_history(PyObject* self, PyObject* value, void*) {
    series_take_history(reinterpret_cast<SeriesObject*>(self), value);
    return 0;
}

PyGetSetDef g_series_getset[] = {
    {"name", series_get<&SeriesObject::name, kNameAttribute>, series_set_name, nullptr, nullptr},
    {"_values", series_get<&SeriesObject::values, kValuesAttribute>, series_set_values, nullptr, nullptr},
    {"_history", series_get<&SeriesObject::history, kHistoryAttribute>, series_set_history, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_series_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(series_new)},
    {Py_tp_init, reinterpret_cast<void*>(series_init)},
    {Py_tp_dealloc, reinterpret_cast<void*>(series_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(series_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(series_clear)},
    {Py_mp_subscript, reinterpret_cast<void*>(series_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(series_length)},
    {Py_sq_length, reinterpret_cast<void*>(series_length)},
    {Py_tp_getset, g_series_getset},
    {0, nullptr},
};

void bind_series_base(py::module_& m) {
    PyType_Spec spec{};
    spec.name = "corvane_backtester.engine.strategy._SeriesBase";
    spec.basicsize = sizeof(SeriesObject);
    spec.flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;
    spec.slots = g_series_slots;
    PyObject* type = PyType_FromSpec(&spec);
    if (type == nullptr) throw py::error_already_set();
    m.attr("_SeriesBase") = py::reinterpret_steal<py::object>(type);
}

#define CORVANE_RO(cls, T, field) cls.def_readonly(#field, &T::field)

void bind_bar_and_event(py::module_& m) {
    py::class_<Bar> bar(m, "Bar", "Vela cerrada tal como la guarda su histórico.");
    bar.def_property_readonly("timestamp_utc", [](const Bar& b) { return to_datetime(b.timestamp_utc); });
    CORVANE_RO(bar, Bar, open_bid);
    CORVANE_RO(bar, Bar, high_bid);
    CORVANE_RO(bar, Bar, low_bid);
    CORVANE_RO(bar, Bar, close_bid);
    CORVANE_RO(bar, Bar, open_ask);
    CORVANE_RO(bar, Bar, high_ask);
    CORVANE_RO(bar, Bar, low_ask);
    CORVANE_RO(bar, Bar, close_ask);
    CORVANE_RO(bar, Bar, volume);

    py::class_<PriceEvent> ev(m, "PriceEvent", "Evento de precio: un tick real o uno de los cuatro de una vela M1.");
    CORVANE_RO(ev, PriceEvent, symbol);
    ev.def_property_readonly("timestamp_utc", [](const PriceEvent& e) { return to_datetime(e.timestamp_utc); });
    CORVANE_RO(ev, PriceEvent, bid);
    CORVANE_RO(ev, PriceEvent, ask);
    CORVANE_RO(ev, PriceEvent, volume);
    CORVANE_RO(ev, PriceEvent, is_synthetic);
    ev.def_property_readonly("source_bar_timestamp",
                             [](const PriceEvent& e) { return to_datetime(e.source_bar_timestamp); });
    CORVANE_RO(ev, PriceEvent, bar_high);
    CORVANE_RO(ev, PriceEvent, bar_low);
}

#undef CORVANE_RO

// The arguments of buy and sell, in the order the reference lists them.
const std::vector<std::string>& order_argument_names() {
    static const std::vector<std::string> names = {"lots",
                                                   "risk_pct",
                                                   "risk_amount",
                                                   "sl_pips",
                                                   "sl_price",
                                                   "tp_pips",
                                                   "tp_price",
                                                   "tps",
                                                   "be_on_tp1",
                                                   "be_plus_pips",
                                                   "trailing_pips",
                                                   "trailing_activation_pips",
                                                   "trailing_step_pips",
                                                   "price",
                                                   "order_type",
                                                   "stop_limit_price",
                                                   "expires_at",
                                                   "expires_policy",
                                                   "client_order_id",
                                                   "comment"};
    return names;
}

OrderRequest order_request(py::kwargs kwargs) {
    OrderRequest r;
    for (auto [key, value] : kwargs) {
        const std::string k = key.cast<std::string>();
        if (value.is_none()) continue;  // None is the absent value of every argument
        if (k == "lots")
            r.lots = value.cast<double>();
        else if (k == "risk_pct")
            r.risk_pct = value.cast<double>();
        else if (k == "risk_amount")
            r.risk_amount = value.cast<double>();
        else if (k == "sl_pips")
            r.sl_pips = value.cast<double>();
        else if (k == "sl_price")
            r.sl_price = value.cast<double>();
        else if (k == "tp_pips")
            r.tp_pips = value.cast<double>();
        else if (k == "tp_price")
            r.tp_price = value.cast<double>();
        else if (k == "tps")
            r.tps = value.cast<std::vector<std::pair<double, double>>>();
        else if (k == "be_on_tp1")
            r.be_on_tp1 = value.cast<bool>();
        else if (k == "be_plus_pips")
            r.be_plus_pips = value.cast<double>();
        else if (k == "trailing_pips")
            r.trailing_pips = value.cast<double>();
        else if (k == "trailing_activation_pips")
            r.trailing_activation_pips = value.cast<double>();
        else if (k == "trailing_step_pips")
            r.trailing_step_pips = value.cast<double>();
        else if (k == "price")
            r.price = value.cast<double>();
        else if (k == "order_type")
            r.order_type = value.cast<engine::OrderType>();
        else if (k == "stop_limit_price")
            r.stop_limit_price = value.cast<double>();
        else if (k == "expires_at")
            r.expires_at = from_datetime(value, "expires_at");
        else if (k == "expires_policy")
            r.expires_policy = value.cast<engine::ExpiryPolicy>();
        else if (k == "client_order_id")
            r.client_order_id = value.cast<std::string>();
        else if (k == "comment")
            r.comment = value.cast<std::string>();
        else
            throw py::type_error("argumento de orden desconocido: " + common::py_repr_str(k) +
                                 " (aceptados: " + common::py_repr_list(order_argument_names()) + ")");
    }
    return r;
}

py::dict spec_dict(const config::SymbolSpec& spec) {
    py::dict d;
    d["pip_size"] = spec.pip_size();
    d["tick_size"] = spec.tick_size();
    return d;
}

// Nothing but `held` refers to its object (no other reference, no weak one): refilling it in
// place cannot be seen.
bool held_alone(const py::object& held) {
    PyObject* o = held.ptr();
    if (Py_REFCNT(o) != 1) return false;
    const Py_ssize_t weaklist = Py_TYPE(o)->tp_weaklistoffset;
    return weaklist <= 0 || *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + weaklist) == nullptr;
}

// Strategy.position, read on most bars: the newest open position of the symbol, not the list.
// While a position is open its answer changes on every event (spread, extremes), so the object
// handed out last is refilled when the strategy kept no reference to it, as the bar is.
class PositionSlot {
public:
    explicit PositionSlot(StrategyContext& context) : context_(context) {}

    py::object of(std::string_view symbol) {
        const auto positions = context_.broker().positions_view();
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (it->symbol != symbol) continue;
            if (held_ && held_alone(held_)) {
                *value_ = *it;
            } else {
                held_ = py::cast(*it, py::return_value_policy::copy);
                value_ = &held_.cast<engine::Position&>();  // the type lookup once per new object
            }
            return held_;
        }
        return py::none();
    }

private:
    StrategyContext& context_;
    py::object held_;
    engine::Position* value_ = nullptr;
};

void bind_context(py::module_& m) {
    py::class_<PositionSlot>(m, "_PositionSlot")
        .def(py::init<StrategyContext&>(), py::keep_alive<1, 2>())
        .def("of", &PositionSlot::of);

    py::class_<StrategyContext, std::unique_ptr<StrategyContext, py::nodelete>> cls(
        m, "StrategyContext", "Estado de la ejecución que el runner enlaza a la estrategia.");
    cls.def_property_readonly("primary_history", &StrategyContext::primary_history, py::return_value_policy::reference);
    cls.def("get_extra_history", &StrategyContext::get_extra_history, py::return_value_policy::reference,
            py::arg("symbol"), py::arg("timeframe"));
    cls.def("advance_extra_histories",
            [](StrategyContext& c, py::handle t) { c.advance_extra_histories(from_datetime(t, "timestamp")); });
    cls.def_property_readonly("current_timestamp",
                              [](const StrategyContext& c) { return to_datetime(c.current_timestamp()); });
    cls.def_property_readonly("start", [](const StrategyContext& c) { return to_datetime(c.start()); });
    cls.def_property_readonly("end", [](const StrategyContext& c) { return to_datetime(c.end()); });
    cls.def_property_readonly("mode",
                              [](const StrategyContext& c) { return std::string(engine::to_string(c.mode())); });
    cls.def_property_readonly("daily_close_hour_utc", &StrategyContext::daily_close_hour_utc);
    cls.def_property_readonly("data_root", [](const StrategyContext& c) { return c.data_root().string(); });
    cls.def("has_symbol_spec", [](const StrategyContext& c, std::string_view s) {
        return c.symbols_spec().find(s) != c.symbols_spec().end();
    });
    cls.def("symbol_spec", [](const StrategyContext& c, std::string_view s) {
        auto it = c.symbols_spec().find(s);
        if (it == c.symbols_spec().end()) throw py::key_error(std::string(s));
        return spec_dict(it->second);
    });
    cls.def("get_bid_ask", [](StrategyContext& c, const std::string& symbol) -> py::object {
        auto px = c.broker().get_bid_ask(engine::Symbol(symbol));
        if (!px) return py::none();
        return py::make_tuple(px->bid, px->ask);
    });
    cls.def("fills", [](StrategyContext& c) { return c.broker().fills(); });
    cls.def("trades", [](StrategyContext& c) {
        const auto t = c.broker().journal().trades();
        return std::vector<engine::ClosedTrade>(t.begin(), t.end());
    });
    cls.def(
        "modify_position",
        [](StrategyContext& c, std::string_view id, std::optional<double> stop_loss, std::optional<double> take_profit,
           std::optional<double> trailing_stop_points, std::optional<double> trailing_activation_points,
           std::optional<double> trailing_step_points, bool clear_stop_loss, bool clear_take_profit,
           bool unlink_bracket) {
            return c.modify_position(id, {.stop_loss = stop_loss,
                                          .take_profit = take_profit,
                                          .trailing_stop_points = trailing_stop_points,
                                          .trailing_activation_points = trailing_activation_points,
                                          .trailing_step_points = trailing_step_points,
                                          .clear_stop_loss = clear_stop_loss,
                                          .clear_take_profit = clear_take_profit,
                                          .unlink_bracket = unlink_bracket});
        },
        py::arg("position_id"), py::kw_only(), py::arg("stop_loss") = py::none(), py::arg("take_profit") = py::none(),
        py::arg("trailing_stop_points") = py::none(), py::arg("trailing_activation_points") = py::none(),
        py::arg("trailing_step_points") = py::none(), py::arg("clear_stop_loss") = false,
        py::arg("clear_take_profit") = false, py::arg("unlink_bracket") = false);
    cls.def(
        "modify_order",
        [](StrategyContext& c, std::string_view id, std::optional<double> price, std::optional<double> stop_limit_price,
           std::optional<double> stop_loss, std::optional<double> take_profit,
           std::optional<double> trailing_stop_points, std::optional<double> trailing_activation_points,
           std::optional<double> trailing_step_points, bool clear_stop_loss, bool clear_take_profit,
           bool unlink_bracket) {
            return c.modify_order(id, {.price = price,
                                       .stop_limit_price = stop_limit_price,
                                       .stop_loss = stop_loss,
                                       .take_profit = take_profit,
                                       .trailing_stop_points = trailing_stop_points,
                                       .trailing_activation_points = trailing_activation_points,
                                       .trailing_step_points = trailing_step_points,
                                       .clear_stop_loss = clear_stop_loss,
                                       .clear_take_profit = clear_take_profit,
                                       .unlink_bracket = unlink_bracket});
        },
        py::arg("order_id"), py::kw_only(), py::arg("price") = py::none(), py::arg("stop_limit_price") = py::none(),
        py::arg("stop_loss") = py::none(), py::arg("take_profit") = py::none(),
        py::arg("trailing_stop_points") = py::none(), py::arg("trailing_activation_points") = py::none(),
        py::arg("trailing_step_points") = py::none(), py::arg("clear_stop_loss") = false,
        py::arg("clear_take_profit") = false, py::arg("unlink_bracket") = false);
    cls.def(
        "move_to_breakeven",
        [](StrategyContext& c, std::string_view id, double extra) { return c.move_to_breakeven(id, extra); },
        py::arg("position_id"), py::arg("extra_pips") = 0.0);
    cls.def("account_state", [](const StrategyContext& c) {
        const engine::AccountState a = c.account_state();
        py::dict d;
        d["currency"] = a.currency;
        d["balance"] = a.balance;
        d["equity"] = a.equity;
        d["used_margin"] = a.used_margin;
        d["free_margin"] = a.free_margin;
        d["margin_level_pct"] = a.margin_level_pct;
        return d;
    });
    cls.def("positions_of", &StrategyContext::positions_of);
    cls.def("last_position_of", [](StrategyContext& c, std::string_view symbol) -> py::object {
        const auto positions = c.broker().positions_view();
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (it->symbol == symbol) return py::cast(*it);
        }
        return py::none();
    });
    cls.def("pending_orders_of", &StrategyContext::pending_orders_of);
    cls.def("place", [](StrategyContext& c, std::string_view symbol, engine::OrderSide side, py::kwargs kwargs) {
        return c.place(symbol, side, order_request(std::move(kwargs)));
    });
    cls.def("close", &StrategyContext::close, py::arg("symbol"), py::arg("position_id") = py::none(),
            py::arg("volume") = py::none());
    cls.def("cancel", &StrategyContext::cancel);
}

}  // namespace

namespace detail {

void bind_strategy_interface(py::module_& m) {
    bind_history(m);
    bind_bar_and_event(m);
    bind_context(m);
    bind_series_base(m);
    py::exec(py::str(std::string(python_sources::strategy_interface())), m.attr("__dict__"));
    g_series_item_fallback = py::object(m.attr("_series_item")).release().ptr();
}

}  // namespace detail
}  // namespace pyhost

namespace {

namespace py = pybind11;

py::object to_python(const engine::ParamValue& v) {
    if (v.whole) return py::int_(static_cast<long long>(v.value));
    return py::float_(v.value);
}

// A thread that Python did not start owns no Python thread state: each GIL acquisition there
// (pybind11::gil_scoped_acquire) builds one and tears it down again, which cost more than the
// strategy's own bar. A thread that runs a strategy keeps one state from its first hook until its
// last strategy is gone (or the thread ends), so that every later acquisition only takes the GIL.
// The GIL itself is still released after every hook: other runs and the watchdog go on between
// bars.
class KeptThreadState {
public:
    ~KeptThreadState() {
        if (kept_) release();
    }

    // Without the GIL.
    void retain() {
        if (users_++ > 0 || kept_) return;
        if (PyGILState_GetThisThreadState() != nullptr) return;  // the thread has a state of its own
        PyGILState_Ensure();
        PyEval_SaveThread();
        kept_ = true;
    }

    // Without the GIL, on the thread that retained.
    void drop() {
        if (users_ > 0 && --users_ == 0 && kept_) release();
    }

private:
    void release() {
        PyEval_RestoreThread(PyGILState_GetThisThreadState());
        PyGILState_Release(PyGILState_UNLOCKED);
        kept_ = false;
    }

    int users_ = 0;
    bool kept_ = false;
};

thread_local KeptThreadState t_kept_state;

class PythonStrategy final : public engine::Strategy {
public:
    explicit PythonStrategy(py::object instance) : instance_(std::move(instance)) {
        py::object cls = py::type::of(instance_);
        py::object base = pyhost::strategy_module().attr("Strategy");
        wants_ticks_ = !cls.attr("on_tick").is(base.attr("on_tick"));
        wants_finish_ = !cls.attr("on_finish").is(base.attr("on_finish"));
        class_name_ = cls.attr("__name__").cast<std::string>();
    }

    ~PythonStrategy() override {
        {
            py::gil_scoped_acquire gil;
            bar_ = py::object();
            on_bar_ = py::object();
            instance_ = py::object();
        }
        if (kept_on_ == std::this_thread::get_id()) t_kept_state.drop();
    }

    std::string class_name() const override { return class_name_; }
    std::string symbol() const override { return get_text("symbol"); }
    std::string timeframe() const override { return get_text("timeframe"); }
    void set_symbol(const std::string& symbol) override { set_text("symbol", symbol); }
    void set_timeframe(const std::string& timeframe) override { set_text("timeframe", timeframe); }

    engine::ParamSpecs param_specs() const override {
        py::gil_scoped_acquire gil;
        return call([&] { return pyhost::param_specs_of(instance_); });
    }

    void bind(engine::StrategyContext& context) override {
        hook("_bind", [&] {
            instance_.attr("_bind")(py::cast(&context, py::return_value_policy::reference));
            on_bar_ = instance_.attr("on_bar");
        });
    }
    void init() override {
        hook("init", [&] { instance_.attr("init")(); });
    }
    // The bound method found at bind. The previous bar's object is refilled when strategy code
    // kept no reference to it; a kept bar never changes under its holder.
    void on_bar(const engine::Bar& bar) override {
        hook("on_bar", [&] {
            if (!on_bar_) on_bar_ = instance_.attr("on_bar");
            if (bar_ && pyhost::held_alone(bar_)) {
                *bar_value_ = bar;
            } else {
                bar_ = py::cast(bar, py::return_value_policy::copy);
                bar_value_ = &bar_.cast<engine::Bar&>();  // the type lookup once per new object
            }
            PyObject* result = PyObject_CallOneArg(on_bar_.ptr(), bar_.ptr());
            if (result == nullptr) throw py::error_already_set();
            Py_DECREF(result);
        });
    }
    void on_tick(const engine::PriceEvent& event) override {
        if (wants_ticks_) hook("on_tick", [&] { instance_.attr("on_tick")(event); });
    }
    void on_finish() override {
        if (wants_finish_) hook("on_finish", [&] { instance_.attr("on_finish")(); });
    }
    bool wants_ticks() const override { return wants_ticks_; }
    bool wants_finish() const override { return wants_finish_; }

private:
    template <class F>
    static auto call(F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (py::error_already_set& e) {
            pyhost::rethrow_python_error(e);
        }
    }
    // Every hook runs under the watchdog, so that a strategy stuck in a loop ends its own run.
    template <class F>
    void hook(const char* name, F&& f) const {
        if (kept_on_ == std::thread::id()) {
            t_kept_state.retain();
            kept_on_ = std::this_thread::get_id();
        }
        py::gil_scoped_acquire gil;
        pyhost::watched_call(name, class_name_, std::forward<F>(f));
    }
    void set_text(const char* attr, const std::string& value) {
        py::gil_scoped_acquire gil;
        call([&] { instance_.attr(attr) = py::str(value); });
    }
    std::string get_text(const char* attr) const {
        py::gil_scoped_acquire gil;
        return call([&] { return instance_.attr(attr).cast<std::string>(); });
    }

    py::object instance_;
    py::object on_bar_;
    py::object bar_;                    // the last bar handed to on_bar
    engine::Bar* bar_value_ = nullptr;  // the C++ value inside bar_
    std::string class_name_;
    mutable std::thread::id kept_on_;  // the thread whose state this strategy holds kept
    bool wants_ticks_ = false;
    bool wants_finish_ = false;
};

// A class attribute as text: empty when absent or None.
std::string class_text(py::handle cls, const char* attr) {
    py::object value = py::getattr(cls, attr, py::none());
    if (value.is_none()) return {};
    return py::str(value).cast<std::string>();
}

// What the catalogue shows is read once, with the GIL, so that listing needs no Python.
class PythonStrategyClass final : public engine::StrategyClass {
public:
    PythonStrategyClass(py::object cls, std::string package_dir)
        : cls_(std::move(cls)), package_dir_(std::move(package_dir)) {
        name_ = cls_.attr("__name__").cast<std::string>();
        module_path_ = class_text(cls_, "__module__");
        symbol_ = class_text(cls_, "symbol");
        timeframe_ = class_text(cls_, "timeframe");
        // The class's own text: a docstring inherited from a parent does not describe this class.
        py::object own_doc = cls_.attr("__dict__").attr("get")("__doc__");
        if (py::isinstance<py::str>(own_doc)) doc_ = own_doc.cast<std::string>();
        param_specs_ = pyhost::param_specs_of(cls_);
    }

    ~PythonStrategyClass() override {
        py::gil_scoped_acquire gil;
        cls_ = py::object();
    }

    std::string name() const override { return name_; }
    std::string module_path() const override { return module_path_; }
    std::string package_dir() const override { return package_dir_; }
    std::string symbol() const override { return symbol_; }
    std::string timeframe() const override { return timeframe_; }
    std::string doc() const override { return doc_; }
    engine::ParamSpecs param_specs() const override { return param_specs_; }

    std::unique_ptr<engine::Strategy> create(const engine::ParamOverrides& overrides) const override {
        py::gil_scoped_acquire gil;
        py::dict kwargs;
        for (const auto& [name, value] : overrides) kwargs[py::str(name)] = to_python(value);
        py::object instance = pyhost::watched_call("__init__", name_, [&] { return cls_(**kwargs); });
        try {
            return pyhost::adapt_strategy(std::move(instance));
        } catch (py::error_already_set& e) {
            pyhost::rethrow_python_error(e);
        }
    }

private:
    py::object cls_;
    std::string package_dir_;
    std::string name_;
    std::string module_path_;
    std::string symbol_;
    std::string timeframe_;
    std::string doc_;
    engine::ParamSpecs param_specs_;
};

// A declared number with its kind: a Python int (not a bool) is whole.
engine::ParamValue param_number(py::handle value, const std::string& owner, const std::string& param,
                                const char* field) {
    try {
        return {value.cast<double>(), PyLong_Check(value.ptr()) != 0 && PyBool_Check(value.ptr()) == 0};
    } catch (const py::cast_error&) {
        throw StrategyError(owner + ": el parámetro '" + param + "' declara " + field + "=" +
                            py::repr(value).cast<std::string>() + ", que no es un número");
    }
}

}  // namespace

// ---- Watchdog of calls into strategy code ----

namespace pyhost {

struct WatchSlot {
    std::atomic<std::int64_t> deadline{0};  // steady-clock nanoseconds; 0 while no call is watched
    std::atomic<bool> fired{false};
    unsigned long thread_ident = 0;  // Python's id of the owning thread
    int depth = 0;                   // owning thread only
    bool in_use = false;             // under the registry mutex
};

namespace {

constexpr std::int64_t kRefireNanos = 1'000'000'000;

std::int64_t steady_nanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One thread for the whole process. It reads the slots' deadlines without the GIL and takes the
// GIL only when a call is overdue. Lock order: the GIL before the registry mutex, everywhere.
class Watchdog {
public:
    // GIL held. Never destroyed: the thread runs until the process ends.
    static Watchdog& instance() {
        static constinit pyhost::GilSafeOnce<Watchdog> dog;
        return dog.get([] { return new Watchdog(); });
    }

    double limit_seconds() const { return limit_seconds_; }
    std::int64_t limit_nanos() const { return limit_nanos_; }

    // GIL held, by the thread that will own the slot.
    WatchSlot* acquire_slot() {
        std::lock_guard lock(mutex_);
        WatchSlot* slot = nullptr;
        for (const auto& candidate : slots_) {
            if (!candidate->in_use) {
                slot = candidate.get();
                break;
            }
        }
        if (slot == nullptr) slot = slots_.emplace_back(std::make_unique<WatchSlot>()).get();
        slot->in_use = true;
        slot->thread_ident = PyThread_get_thread_ident();
        slot->depth = 0;
        slot->fired.store(false, std::memory_order_relaxed);
        slot->deadline.store(0, std::memory_order_relaxed);
        return slot;
    }

    // At the owning thread's exit, GIL or not; no watch of that thread is alive then.
    void release_slot(WatchSlot* slot) {
        std::lock_guard lock(mutex_);
        slot->deadline.store(0, std::memory_order_relaxed);
        slot->in_use = false;
    }

private:
    Watchdog() : limit_seconds_(engine::strategy_hook_limit_seconds()) {
        limit_nanos_ = static_cast<std::int64_t>(limit_seconds_ * 1e9);
        interrupt_ =
            PyErr_NewExceptionWithDoc("corvane_backtester.engine.strategy.HookTimeout",
                                      "Interrupción de una llamada a la estrategia que superó su límite de tiempo.",
                                      PyExc_BaseException, nullptr);
        if (interrupt_ == nullptr) throw py::error_already_set();
        logging::start_daemon_thread("vigia-hooks", [this] { run(); });
    }

    [[noreturn]] void run() {
        for (;;) {
            const std::int64_t now = steady_nanos();
            // A call armed after this scan has its deadline at least one limit away.
            std::int64_t next = now + limit_nanos_;
            bool overdue = false;
            {
                std::lock_guard lock(mutex_);
                for (const auto& slot : slots_) {
                    const std::int64_t deadline = slot->deadline.load(std::memory_order_relaxed);
                    if (deadline == 0) continue;
                    if (deadline <= now)
                        overdue = true;
                    else
                        next = std::min(next, deadline);
                }
            }
            if (overdue) {
                interrupt_overdue();
                continue;
            }
            std::this_thread::sleep_until(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(next)));
        }
    }

    // The owner arms and disarms its slot only with the GIL held, so while the watchdog holds it
    // an armed slot means the owner is still inside its call: the exception cannot land in
    // code that runs after the watch.
    void interrupt_overdue() {
        const PyGILState_STATE gil = PyGILState_Ensure();
        {
            std::lock_guard lock(mutex_);
            const std::int64_t now = steady_nanos();
            for (const auto& slot : slots_) {
                const std::int64_t deadline = slot->deadline.load(std::memory_order_relaxed);
                if (deadline == 0 || deadline > now) continue;
                PyThreadState_SetAsyncExc(slot->thread_ident, interrupt_);
                slot->fired.store(true, std::memory_order_relaxed);
                slot->deadline.store(now + std::min(kRefireNanos, limit_nanos_), std::memory_order_relaxed);
            }
        }
        PyGILState_Release(gil);
    }

    double limit_seconds_;
    std::int64_t limit_nanos_ = 0;
    PyObject* interrupt_ = nullptr;
    std::mutex mutex_;
    std::vector<std::unique_ptr<WatchSlot>> slots_;  // never shrinks; slots of ended threads are reused
};

struct ThreadSlot {
    WatchSlot* slot = nullptr;
    ~ThreadSlot() {
        if (slot != nullptr) Watchdog::instance().release_slot(slot);
    }
};

thread_local ThreadSlot t_watch_slot;

}  // namespace

HookWatch::HookWatch() {
    Watchdog& dog = Watchdog::instance();
    if (t_watch_slot.slot == nullptr) t_watch_slot.slot = dog.acquire_slot();
    slot_ = t_watch_slot.slot;
    outer_ = slot_->depth++ == 0;
    if (outer_) {
        slot_->fired.store(false, std::memory_order_relaxed);
        slot_->deadline.store(steady_nanos() + dog.limit_nanos(), std::memory_order_relaxed);
    }
}

HookWatch::~HookWatch() {
    --slot_->depth;
    if (!outer_) return;
    slot_->deadline.store(0, std::memory_order_relaxed);
    // An interrupt raised while the call was leaving Python may still wait for its next bytecode.
    if (slot_->fired.load(std::memory_order_relaxed)) PyThreadState_SetAsyncExc(slot_->thread_ident, nullptr);
}

bool HookWatch::fired() const { return slot_->fired.load(std::memory_order_relaxed); }

double hook_timeout_seconds() { return Watchdog::instance().limit_seconds(); }

std::string hook_timeout_text() { return engine::limit_seconds_text(hook_timeout_seconds()); }

void throw_hook_timeout(std::string_view hook, std::string_view class_name) {
    throw StrategyError(engine::hook_timeout_message(hook, class_name, hook_timeout_seconds()));
}

engine::ParamSpecs param_specs_of(py::handle owner) {
    const std::string owner_name = py::isinstance<py::type>(owner)
                                       ? owner.attr("__name__").cast<std::string>()
                                       : py::type::handle_of(owner).attr("__name__").cast<std::string>();
    engine::ParamSpecs out;
    py::dict specs = owner.attr("param_specs")();
    for (auto [key, p] : specs) {
        const std::string name = key.cast<std::string>();
        engine::Param param;
        param.default_value = param_number(p.attr("default"), owner_name, name, "default");
        if (py::object min = p.attr("min"); !min.is_none()) param.min = param_number(min, owner_name, name, "min");
        if (py::object max = p.attr("max"); !max.is_none()) param.max = param_number(max, owner_name, name, "max");
        param.step = param_number(p.attr("step"), owner_name, name, "step");
        if (py::object label = p.attr("label"); !label.is_none()) param.label = py::str(label).cast<std::string>();
        out.emplace_back(name, std::move(param));
    }
    return out;
}

engine::StrategyClassPtr wrap_strategy_class(py::object cls, std::string package_dir) {
    py::object base = strategy_module().attr("Strategy");
    if (!py::isinstance<py::type>(cls) || cls.is(base) || PyObject_IsSubclass(cls.ptr(), base.ptr()) != 1) {
        throw py::type_error("se esperaba una subclase de Strategy, no " + py::repr(cls).cast<std::string>());
    }
    return std::make_shared<PythonStrategyClass>(std::move(cls), std::move(package_dir));
}

std::unique_ptr<engine::Strategy> adapt_strategy(py::object instance) {
    if (!py::isinstance(instance, strategy_module().attr("Strategy"))) {
        throw py::type_error("se esperaba una instancia de Strategy, no " +
                             py::repr(py::type::handle_of(instance)).cast<std::string>());
    }
    return std::make_unique<PythonStrategy>(std::move(instance));
}

}  // namespace pyhost

std::unique_ptr<engine::Strategy> load_python_strategy(std::string_view source, std::string_view class_name,
                                                       const engine::ParamOverrides& overrides) {
    PythonHost::instance();
    py::gil_scoped_acquire gil;
    try {
        py::dict ns;
        ns["__builtins__"] = py::module_::import("builtins");
        ns["__name__"] = "corvane_strategy_source";
        py::exec(py::str(std::string(source)), ns);
        if (!ns.contains(std::string(class_name).c_str())) {
            throw StrategyError("no se encuentra la clase de estrategia '" + std::string(class_name) + "'");
        }
        py::object cls = ns[std::string(class_name).c_str()];
        py::dict kwargs;
        for (const auto& [name, value] : overrides) kwargs[py::str(name)] = to_python(value);
        return pyhost::adapt_strategy(cls(**kwargs));
    } catch (py::error_already_set& e) {
        pyhost::rethrow_python_error(e);
    }
}

}  // namespace corvane::strategies
