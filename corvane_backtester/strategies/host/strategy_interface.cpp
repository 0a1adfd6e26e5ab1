// The strategy interface as coded strategies see it: the history and context bindings written in
// C++ over the engine objects, and Strategy, Param, Series, BarData and AccountView written in
// Python over them (python/strategy_interface.py), since they are thin views that strategy code
// subclasses and inspects.

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/strategies/host/detail/held_alone.hpp"
#include "corvane_backtester/strategies/host/detail/modules.hpp"
#include "corvane_backtester/strategies/host/detail/series_base.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_sources.hpp"

namespace corvane::strategies::pyhost {
namespace {

using engine::Bar;
using engine::HistoryView;
using engine::OrderRequest;
using engine::PriceEvent;
using engine::StrategyContext;

// Zero-copy and read-only; `owner` keeps the wrapper of the memory's holder alive.
py::array readonly_array(py::dtype dtype, std::size_t n, const void* data, py::handle owner) {
    // With a base object given, pybind11 wraps `data` instead of copying it, and the empty strides
    // mean contiguous elements of the dtype's size. The memory must therefore hold at least `n`
    // elements laid out exactly as `dtype` says.
    py::array out(std::move(dtype), {static_cast<py::ssize_t>(n)}, {}, data, owner);
    // An array over foreign memory starts out writeable, so the flag has to be cleared here;
    // otherwise strategy code could assign into the engine's history through the view.
    out.attr("setflags")(py::arg("write") = false);
    return out;
}

// Both forms start at the same address and differ only in length: with 1000 stored values and a
// view of size 10, `visible_only` gives an array of 10 and the full form one of 1000. `self` is
// taken as a Python object rather than a HistoryView because the array needs it as its owner.
py::array column_of(py::object self, std::string_view name, bool visible_only) {
    const auto& view = self.cast<const HistoryView&>();
    const auto col = view.full_column(name);
    // The length is fixed when the array is made. An array fetched at size 10 still has 10
    // elements once the view has grown to 11, so a caller must ask again to see the new bar.
    return readonly_array(py::dtype::of<double>(), visible_only ? view.size() : col.size(), col.data(), self);
}

py::array timestamps_of(py::object self, bool visible_only) {
    const auto& view = self.cast<const HistoryView&>();
    const auto ts = view.full_timestamps();
    // Nothing is converted: NumPy reads the stored values in place as 64-bit counts of
    // microseconds since 1970. A change of the unit or width of the engine's timestamps has to
    // change this dtype too.
    return readonly_array(py::dtype("datetime64[us]"), visible_only ? view.size() : ts.size(), ts.data(), self);
}

void bind_history(py::module_& m) {
    // The engine owns the view. The nodelete holder keeps Python from destroying it when the last
    // wrapper goes, and it also means that a wrapper, or an array made from one, does not prolong
    // the life of the C++ object.
    py::class_<HistoryView, std::unique_ptr<HistoryView, py::nodelete>> cls(
        m, "HistoryView", "Histórico de un símbolo y una temporalidad; solo muestra velas ya cerradas.");
    cls.def_property_readonly("symbol", &HistoryView::symbol);
    cls.def("__len__", &HistoryView::size);
    cls.def_property_readonly("total_bars", &HistoryView::total_bars);
    cls.def_property_readonly("current_timestamp",
                              [](const HistoryView& v) { return to_datetime(v.current_timestamp()); });
    // The two full_ forms also hand out the values beyond the visible bars, so code that uses them
    // must limit itself to the first `len(view)` elements; `column` and `timestamps` below are
    // already cut there.
    cls.def("full_column", [](py::object self, std::string_view name) { return column_of(self, name, false); });
    cls.def("full_timestamps", [](py::object self) { return timestamps_of(self, false); });
    cls.def("column", [](py::object self, std::string_view name) { return column_of(self, name, true); });
    cls.def("timestamps", [](py::object self) { return timestamps_of(self, true); });
}

// The Python attribute takes the C++ field's own name through `#field`, so renaming a field in the
// engine renames it for every strategy as well.
#define CORVANE_RO(cls, T, field) cls.def_readonly(#field, &T::field)

// Neither class binds a constructor, so Python code can read bars and events but cannot build
// them. Timestamps are properties instead of plain fields because they pass through to_datetime on
// each read.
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
    // Used for the message of an unknown argument, not for the matching itself. A new argument
    // needs both its name here and its branch in order_request; with the branch alone it would
    // work but be missing from the accepted names.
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

// Copies each given keyword into the field of the same name and leaves the other fields at their
// OrderRequest defaults: `lots=0.1, sl_pips=20, tp_pips=None` sets `lots` and `sl_pips` only. A
// value of the wrong type fails in its cast. Combinations, such as `lots` together with
// `risk_pct`, are not judged here; both are passed on.
OrderRequest order_request(py::kwargs kwargs) {
    OrderRequest r;
    for (auto [key, value] : kwargs) {
        const std::string k = key.cast<std::string>();
        // Skipping comes before any cast, since None does not convert to a double or a string. It
        // also comes before the names are compared, so the unknown-argument error below is raised
        // for values other than None.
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

// Strategy.position, read on most bars: the newest open position of the symbol, not the list.
// While a position is open its answer changes on every event (spread, extremes), so the object
// handed out last is refilled when the strategy kept no reference to it, as the bar is.
class PositionSlot {
public:
    // Keeps a plain reference, so the context must outlive the slot.
    explicit PositionSlot(StrategyContext& context) : context_(context) {}

    py::object of(std::string_view symbol) {
        // The positions are read afresh on every call; only the Python object is reused, never an
        // earlier answer.
        const auto positions = context_.broker().positions_view();
        // Walks from the back, where the newest position stands: with EURUSD, GBPUSD, EURUSD in
        // the list, asking for EURUSD gives the third entry.
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (it->symbol != symbol) continue;
            // `held_` is empty until a position is first found, hence the first test. When the
            // strategy still holds the object, refilling it would change a position it saved
            // earlier, so the other branch makes a new one and leaves the saved one as it was.
            if (held_ && detail::held_alone(held_)) {
                *value_ = *it;
            } else {
                // A copy, so that the Python object does not point into the broker's list, whose
                // elements may move or go away.
                held_ = py::cast(*it, py::return_value_policy::copy);
                // `value_` points into the object that `held_` owns. The two must be replaced
                // together, or the next refill would write into an object the slot no longer keeps
                // alive.
                value_ = &held_.cast<engine::Position&>();  // the type lookup once per new object
            }
            return held_;
        }
        // `held_` stays as it is when nothing matches, ready to be refilled for the next position,
        // even one of another symbol.
        return py::none();
    }

private:
    StrategyContext& context_;
    py::object held_;
    engine::Position* value_ = nullptr;
};

void bind_context(py::module_& m) {
    // StrategyContext may be registered after this class because pybind11 looks argument types up
    // when the call is made. The keep_alive ties the context's wrapper (argument 2) to the life of
    // the slot (argument 1).
    py::class_<PositionSlot>(m, "_PositionSlot")
        .def(py::init<StrategyContext&>(), py::keep_alive<1, 2>())
        .def("of", &PositionSlot::of);

    // Same ownership as HistoryView: Python gets access to the engine's context and never deletes
    // it.
    py::class_<StrategyContext, std::unique_ptr<StrategyContext, py::nodelete>> cls(
        m, "StrategyContext", "Estado de la ejecución que el runner enlaza a la estrategia.");
    // The reference policy hands out the engine's own history, neither copied nor owned by Python,
    // so its length and columns follow the run as it advances.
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
    // Lets a caller test for a symbol first, as symbol_spec raises KeyError for one that is not in
    // the table.
    cls.def("has_symbol_spec", [](const StrategyContext& c, std::string_view s) {
        return c.symbols_spec().find(s) != c.symbols_spec().end();
    });
    cls.def("symbol_spec", [](const StrategyContext& c, std::string_view s) {
        auto it = c.symbols_spec().find(s);
        if (it == c.symbols_spec().end()) throw py::key_error(std::string(s));
        // A new dict on each call: changing it does not touch the engine's spec.
        return spec_dict(it->second);
    });
    cls.def("get_bid_ask", [](StrategyContext& c, const std::string& symbol) -> py::object {
        auto px = c.broker().get_bid_ask(engine::Symbol(symbol));
        // No price for the symbol is an ordinary answer, None, so callers must check it before
        // unpacking the pair.
        if (!px) return py::none();
        return py::make_tuple(px->bid, px->ask);
    });
    cls.def("fills", [](StrategyContext& c) { return c.broker().fills(); });
    cls.def("trades", [](StrategyContext& c) {
        const auto t = c.broker().journal().trades();
        // Copied into a vector so that pybind11 turns it into a list of the caller's own. The cost
        // grows with the number of trades on each call.
        return std::vector<engine::ClosedTrade>(t.begin(), t.end());
    });
    // Only the id may be positional; the rest are keyword-only, which keeps a row of similar
    // numbers from being swapped by mistake. None arrives as an empty optional, just like an
    // omitted argument, so it cannot ask for removal: that is what the separate clear flags
    // express, as in `clear_stop_loss=True`.
    cls.def(
        "modify_position",
        [](StrategyContext& c, std::string_view id, std::optional<double> stop_loss, std::optional<double> take_profit,
           std::optional<double> trailing_stop_points, std::optional<double> trailing_activation_points,
           std::optional<double> trailing_step_points, bool clear_stop_loss, bool clear_take_profit,
           bool unlink_bracket) {
            // Designated initializers must follow the declaration order of the engine's struct, so
            // a field added or moved there has to take the same place here.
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
    // Follows the conventions of modify_position, with the order's own `price` and
    // `stop_limit_price` added. The lambda's parameters and the py::arg list below are matched by
    // position, so both must be kept in the same order.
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
    // The figures come from a single AccountState, so they belong to the same moment; the dict is
    // a snapshot that does not follow later events.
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
    // Searches from the back as PositionSlot::of does, but makes a new copy on every call, so what
    // it returns is never refilled later.
    cls.def("last_position_of", [](StrategyContext& c, std::string_view symbol) -> py::object {
        const auto positions = c.broker().positions_view();
        for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
            if (it->symbol == symbol) return py::cast(*it);
        }
        return py::none();
    });
    cls.def("pending_orders_of", &StrategyContext::pending_orders_of);
    // Symbol and side are positional, and everything else is gathered as keywords. order_request
    // runs before the engine is called, so an unknown name or a value that does not convert raises
    // without any order being placed.
    cls.def("place", [](StrategyContext& c, std::string_view symbol, engine::OrderSide side, py::kwargs kwargs) {
        return c.place(symbol, side, order_request(std::move(kwargs)));
    });
    cls.def("close", &StrategyContext::close, py::arg("symbol"), py::arg("position_id") = py::none(),
            py::arg("volume") = py::none());
    cls.def("cancel", &StrategyContext::cancel);
}

}  // namespace

namespace detail {

// The order matters: the Python source builds on the C++ classes, so they must be in the module
// before it runs.
void bind_strategy_interface(py::module_& m) {
    bind_history(m);
    bind_bar_and_event(m);
    bind_context(m);
    bind_series_base(m);
    // Runs with the module's own dict as its globals, so it sees the bound names directly and
    // whatever it defines at top level becomes an attribute of the module. An exception in the
    // source leaves this function as a Python error.
    py::exec(py::str(std::string(python_sources::strategy_interface())), m.attr("__dict__"));
    // Comes last because the module must already hold `_series_item` when it is read; a missing
    // attribute would raise here.
    use_series_item_fallback(m.attr("_series_item"));
}

}  // namespace detail
}  // namespace corvane::strategies::pyhost
