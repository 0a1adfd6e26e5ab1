// The strategy interface as coded strategies see it: the history and context bindings written in
// C++ over the engine objects, and Strategy, Param, Series, BarData and AccountView written in
// Python over them, since they are thin views that strategy code subclasses and inspects.

#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/strategies/host/detail/modules.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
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

OrderRequest order_request(py::kwargs kwargs) {
    OrderRequest r;
    for (auto [key, value] : kwargs) {
        const std::string k = key.cast<std::string>();
        if (value.is_none()) continue;  // None is the absent value of every argument
        if (k == "lots") r.lots = value.cast<double>();
        else if (k == "risk_pct") r.risk_pct = value.cast<double>();
        else if (k == "risk_amount") r.risk_amount = value.cast<double>();
        else if (k == "sl_pips") r.sl_pips = value.cast<double>();
        else if (k == "sl_price") r.sl_price = value.cast<double>();
        else if (k == "tp_pips") r.tp_pips = value.cast<double>();
        else if (k == "tp_price") r.tp_price = value.cast<double>();
        else if (k == "tps") r.tps = value.cast<std::vector<std::pair<double, double>>>();
        else if (k == "be_on_tp1") r.be_on_tp1 = value.cast<bool>();
        else if (k == "be_plus_pips") r.be_plus_pips = value.cast<double>();
        else if (k == "trailing_pips") r.trailing_pips = value.cast<double>();
        else if (k == "trailing_activation_pips") r.trailing_activation_pips = value.cast<double>();
        else if (k == "trailing_step_pips") r.trailing_step_pips = value.cast<double>();
        else if (k == "price") r.price = value.cast<double>();
        else if (k == "order_type") r.order_type = value.cast<engine::OrderType>();
        else if (k == "stop_limit_price") r.stop_limit_price = value.cast<double>();
        else if (k == "expires_at") r.expires_at = from_datetime(value, "expires_at");
        else if (k == "expires_policy") r.expires_policy = value.cast<engine::ExpiryPolicy>();
        else if (k == "client_order_id") r.client_order_id = value.cast<std::string>();
        else if (k == "comment") r.comment = value.cast<std::string>();
        else throw py::type_error("argumento de orden desconocido: '" + k + "'");
    }
    return r;
}

py::dict spec_dict(const config::SymbolSpec& spec) {
    py::dict d;
    d["pip_size"] = spec.pip_size();
    d["tick_size"] = spec.tick_size();
    return d;
}

void bind_context(py::module_& m) {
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
    cls.def_property_readonly("mode", [](const StrategyContext& c) { return std::string(engine::to_string(c.mode())); });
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
    cls.def("move_to_breakeven", [](StrategyContext& c, std::string_view id, double extra) {
        return c.broker().move_to_breakeven(id, extra);
    }, py::arg("position_id"), py::arg("extra_pips") = 0.0);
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
    cls.def("pending_orders_of", &StrategyContext::pending_orders_of);
    cls.def("place", [](StrategyContext& c, std::string_view symbol, engine::OrderSide side, py::kwargs kwargs) {
        return c.place(symbol, side, order_request(std::move(kwargs)));
    });
    cls.def("close", &StrategyContext::close, py::arg("symbol"), py::arg("position_id") = py::none(),
            py::arg("volume") = py::none());
    cls.def("cancel", &StrategyContext::cancel);
}

constexpr const char* kInterfaceSource = R"PY(
import math as _math
import numpy as _np

_UNBOUND = ("{cls}: no se puede usar self.data/self.account/self.buy/self.sell todavía — el runner solo "
            "inyecta el contexto una vez que empieza la simulación (en init() ya está disponible para "
            "self.I(), pero self.data no tiene velas visibles)")


class Param:
    """Parámetro ajustable, declarado como atributo de clase de una estrategia."""

    __slots__ = ("default", "min", "max", "step", "label")

    def __init__(self, default, min=None, max=None, step=1.0, label=None):
        self.default = default
        self.min = min
        self.max = max
        self.step = step
        self.label = label

    def __repr__(self):
        return (f"Param(default={self.default!r}, min={self.min!r}, max={self.max!r}, "
                f"step={self.step!r}, label={self.label!r})")


class Series:
    """Vista de solo lectura de una serie calculada sobre toda la ejecución; solo se leen valores ya visibles."""

    __slots__ = ("name", "_values", "_history")

    def __init__(self, name, values, history):
        self.name = name
        self._values = values
        self._history = history

    def __len__(self):
        return len(self._history)

    def __getitem__(self, offset):
        if isinstance(offset, slice):
            raise StrategyError(f"'{self.name}': no se soportan slices; usa offsets relativos "
                                "(serie[-1] = más reciente, serie[-2] = anterior, ...)")
        if isinstance(offset, bool) or not isinstance(offset, (int, _np.integer)) or offset >= 0:
            raise LookaheadError(
                f"'{self.name}': acceso inválido con offset {offset}; solo se permiten enteros negativos "
                "relativos a la vela/valor actual (offset -1 = el más reciente). No existe forma de leer "
                "'el valor de ahora en adelante'.")
        visible = len(self._history)
        position = visible + int(offset)
        if position < 0:
            raise IndexError(f"'{self.name}': no hay suficiente histórico para offset {offset} "
                             f"(solo {visible} valor(es) visibles todavía)")
        value = self._values[position]
        if isinstance(value, (float, _np.floating)):
            return None if _math.isnan(value) else float(value)
        return value

    @property
    def last(self):
        return self[-1]

    def __repr__(self):
        return f"Series({self.name!r}, visibles={len(self)})"


class BarData:
    """Precios de un histórico (un símbolo, una temporalidad)."""

    __slots__ = ("_history", "_ctx")

    def __init__(self, history, ctx):
        self._history = history
        self._ctx = ctx

    def __len__(self):
        return len(self._history)

    @property
    def open(self):
        return Series("open", self._history.full_column("open_bid"), self._history)

    @property
    def high(self):
        return Series("high", self._history.full_column("high_bid"), self._history)

    @property
    def low(self):
        return Series("low", self._history.full_column("low_bid"), self._history)

    @property
    def close(self):
        return Series("close", self._history.full_column("close_bid"), self._history)

    @property
    def volume(self):
        return Series("volume", self._history.full_column("volume"), self._history)

    @property
    def timestamp(self):
        return Series("timestamp", self._history.full_timestamps(), self._history)

    def tf(self, timeframe):
        return BarData(self._ctx.get_extra_history(self._history.symbol, timeframe), self._ctx)


class AccountView:
    """Vista viva de la cuenta, recalculada a precios actuales en cada lectura."""

    __slots__ = ("_ctx",)

    def __init__(self, ctx):
        self._ctx = ctx

    def _state(self, key):
        return self._ctx.account_state()[key]

    currency = property(lambda self: self._state("currency"))
    balance = property(lambda self: self._state("balance"))
    equity = property(lambda self: self._state("equity"))
    used_margin = property(lambda self: self._state("used_margin"))
    free_margin = property(lambda self: self._state("free_margin"))
    margin_level_pct = property(lambda self: self._state("margin_level_pct"))


class Strategy:
    """Base de toda estrategia automática."""

    symbol = ""
    timeframe = "M1"
    _param_specs = {}

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        specs = {}
        for klass in reversed(cls.__mro__):
            for name, value in vars(klass).items():
                if isinstance(value, Param):
                    specs[name] = value
        cls._param_specs = specs

    @classmethod
    def param_specs(cls):
        return dict(cls._param_specs)

    def __init__(self, **params):
        name = type(self).__name__
        if not self.symbol:
            raise StrategyError(f"{name} no declara `symbol` — toda estrategia debe fijar el atributo de clase "
                                "`symbol` (p. ej. symbol = \"EURUSD\")")
        specs = type(self)._param_specs
        for key, spec in specs.items():
            setattr(self, key, params[key] if key in params else spec.default)
        unknown = sorted(k for k in params if k not in specs)
        if unknown:
            raise StrategyError(f"{name}: parámetros desconocidos {unknown} (declarados: {sorted(specs)})")
        self._ctx = None
        self._indicators = []

    def _bind(self, ctx):
        self._ctx = ctx

    def _require_ctx(self):
        if self._ctx is None:
            raise StrategyError(_UNBOUND.format(cls=type(self).__name__))
        return self._ctx

    def init(self):
        pass

    def on_bar(self, bar):
        raise NotImplementedError(f"{type(self).__name__} debe implementar on_bar(bar)")

    def on_tick(self, event):
        pass

    def on_finish(self):
        pass

    def I(self, func, *inputs, name=None, **kwargs):
        ctx = self._require_ctx()
        history = None
        arrays = []
        for item in inputs:
            if isinstance(item, Series):
                if history is None:
                    history = item._history
                arrays.append(_np.asarray(item._values, dtype=float))
            else:
                arrays.append(_np.asarray(item, dtype=float))
        if history is None:
            history = ctx.primary_history
        func_name = getattr(func, "__name__", None)
        try:
            result = func(*arrays, **kwargs)
        except Exception as e:
            raise StrategyError(f"self.I({func_name!r}, ...) falló: {e}") from e
        label = name or func_name or "indicator"
        if isinstance(result, tuple):
            out = tuple(Series(f"{label}[{i}]", _np.asarray(r), history) for i, r in enumerate(result))
            self._indicators.extend(out)
            return out
        series = Series(label, _np.asarray(result), history)
        self._indicators.append(series)
        return series

    @property
    def data(self):
        ctx = self._require_ctx()
        return BarData(ctx.primary_history, ctx)

    @property
    def account(self):
        return AccountView(self._require_ctx())

    @property
    def positions(self):
        return self._require_ctx().positions_of(self.symbol)

    @property
    def position(self):
        positions = self.positions
        return positions[-1] if positions else None

    @property
    def pending_orders(self):
        return self._require_ctx().pending_orders_of(self.symbol)

    def _place(self, side, kwargs):
        orders = self._require_ctx().place(self.symbol, side, **kwargs)
        return orders if "tps" in kwargs and kwargs["tps"] is not None else orders[0]

    def buy(self, **kwargs):
        return self._place("buy", kwargs)

    def sell(self, **kwargs):
        return self._place("sell", kwargs)

    def close(self, position=None, volume=None):
        ctx = self._require_ctx()
        position_id = getattr(position, "position_id", position)
        return ctx.close(self.symbol, position_id, volume)

    def cancel(self, order):
        self._require_ctx().cancel(getattr(order, "order_id", order))
)PY";

}  // namespace

namespace detail {

void bind_strategy_interface(py::module_& m) {
    bind_history(m);
    bind_bar_and_event(m);
    bind_context(m);
    py::exec(kInterfaceSource, m.attr("__dict__"));
}

}  // namespace detail
}  // namespace pyhost

namespace {

namespace py = pybind11;

engine::ParamValue param_value(py::handle v) {
    const bool whole = PyLong_Check(v.ptr()) != 0 && PyBool_Check(v.ptr()) == 0;
    return {v.cast<double>(), whole};
}

py::object to_python(const engine::ParamValue& v) {
    if (v.whole) return py::int_(static_cast<long long>(v.value));
    return py::float_(v.value);
}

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
        py::gil_scoped_acquire gil;
        instance_ = py::object();
    }

    std::string class_name() const override { return class_name_; }
    std::string symbol() const override { return get_text("symbol"); }
    std::string timeframe() const override { return get_text("timeframe"); }

    engine::ParamSpecs param_specs() const override {
        py::gil_scoped_acquire gil;
        return call([&] {
            engine::ParamSpecs out;
            py::dict specs = instance_.attr("param_specs")();
            for (auto [name, p] : specs) {
                engine::Param param;
                param.default_value = param_value(p.attr("default"));
                if (!p.attr("min").is_none()) param.min = p.attr("min").cast<double>();
                if (!p.attr("max").is_none()) param.max = p.attr("max").cast<double>();
                param.step = p.attr("step").cast<double>();
                if (!p.attr("label").is_none()) param.label = p.attr("label").cast<std::string>();
                out.emplace_back(name.cast<std::string>(), std::move(param));
            }
            return out;
        });
    }

    void bind(engine::StrategyContext& context) override {
        hook([&] { instance_.attr("_bind")(py::cast(&context, py::return_value_policy::reference)); });
    }
    void init() override {
        hook([&] { instance_.attr("init")(); });
    }
    void on_bar(const engine::Bar& bar) override {
        hook([&] { instance_.attr("on_bar")(bar); });
    }
    void on_tick(const engine::PriceEvent& event) override {
        if (wants_ticks_) hook([&] { instance_.attr("on_tick")(event); });
    }
    void on_finish() override {
        if (wants_finish_) hook([&] { instance_.attr("on_finish")(); });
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
    template <class F>
    void hook(F&& f) const {
        py::gil_scoped_acquire gil;
        call(std::forward<F>(f));
    }
    std::string get_text(const char* attr) const {
        py::gil_scoped_acquire gil;
        return call([&] { return instance_.attr(attr).cast<std::string>(); });
    }

    py::object instance_;
    std::string class_name_;
    bool wants_ticks_ = false;
    bool wants_finish_ = false;
};

}  // namespace

namespace pyhost {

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
