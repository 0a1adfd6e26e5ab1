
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


class Series(_SeriesBase):
    """Vista de solo lectura de una serie calculada sobre toda la ejecución; solo se leen valores ya visibles."""

    __slots__ = ()

    @property
    def last(self):
        return self[-1]

    def __repr__(self):
        return f"Series({self.name!r}, visibles={len(self)})"


# What _SeriesBase leaves to Python: every read that is not a negative int inside the visible values
# of a float64 series, with its errors.
def _series_item(self, offset):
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
        self._position_slot = None
        self._indicators = []

    def _bind(self, ctx):
        self._ctx = ctx
        self._position_slot = _PositionSlot(ctx)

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
        slot = self._position_slot
        if slot is None:
            self._require_ctx()
        return slot.of(self.symbol)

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
