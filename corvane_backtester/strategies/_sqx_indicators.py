"""Indicadores y reglas de StrategyQuant X para estrategias portadas de sus asesores para MetaTrader 5.

Versiones propias de StrategyQuant X de los indicadores cuyos valores difieren de los de TA-Lib,
en la forma que acepta ``self.I`` (arrays de toda la ejecución de entrada, arrays de salida),
más su tabla de duraciones de vela, su regla de reemplazo de la orden pendiente y sus predicados
de cruce y de giro. Todos los indicadores son causales salvo la línea retrasada de la Ichimoku,
que aquí vale en cada vela su propio cierre.

Los períodos se toman como números enteros: 40.0 vale como 40 y una fracción se trunca hacia cero.
"""

import datetime as _dt

import numpy as _np

from corvane_backtester.engine import indicator_kernels as _kernels
from corvane_backtester.engine.strategy import BrokerError as _BrokerError

BAR_MINUTES = {"M1": 1, "M5": 5, "M15": 15, "M30": 30, "H1": 60, "H4": 240, "D1": 1440}

# Código de precio aplicado de los asesores exportados -> modo de precio de esta biblioteca.
MQL5_PRICE_TO_MODE = {0: 3, 1: 0, 2: 1, 3: 2, 4: 4, 5: 5, 6: 6}

PRICE_OPEN, PRICE_HIGH, PRICE_LOW, PRICE_CLOSE, PRICE_MEDIAN, PRICE_TYPICAL, PRICE_WEIGHTED = range(7)

_EPOCH = _dt.datetime(1970, 1, 1, tzinfo=_dt.timezone.utc)


class UnsupportedTimeframeError(KeyError):
    """Temporalidad fuera de la tabla de duraciones de StrategyQuant X."""

    def __str__(self):
        return str(self.args[0]) if self.args else ""


def bar_duration(timeframe):
    """Duración de una vela según la tabla de StrategyQuant X (``BAR_MINUTES``), como timedelta."""
    minutes = BAR_MINUTES.get(timeframe)
    if minutes is None:
        raise UnsupportedTimeframeError(
            f"temporalidad {timeframe!r} no soportada por la tabla de duraciones de StrategyQuant X "
            f"(admitidas: {list(BAR_MINUTES)})")
    return _dt.timedelta(minutes=minutes)


def engine_bar_duration(timeframe):
    """Duración de una vela según el motor, que conoce toda temporalidad (H2, W1, MN1...), como timedelta."""
    return _dt.timedelta(microseconds=_kernels.bar_duration_us(timeframe))


def utc_datetime(value):
    """Un instante (``numpy.datetime64`` como los de ``data.timestamp``, o datetime con zona) como datetime UTC.

    ``data.timestamp[-1]`` es un ``numpy.datetime64`` sin zona; las órdenes piden un datetime con
    zona para ``expires_at``, así que la aritmética de expiraciones parte de este valor.
    """
    if isinstance(value, _dt.datetime):
        if value.utcoffset() is None:
            raise ValueError(f"el datetime debe llevar zona horaria (UTC), {value!r} no la tiene")
        return value.astimezone(_dt.timezone.utc)
    micros = int(_np.datetime64(value, "us").astype(_np.int64))
    return _EPOCH + _dt.timedelta(microseconds=micros)


def replace_pending(strategy, previous, new):
    """Cancela la orden pendiente anterior de la misma dirección (si la hay) y devuelve la nueva.

    Quien llama coloca antes la orden nueva. Si la anterior ya se ejecutó, expiró o se canceló,
    el rechazo del bróker se ignora.
    """
    if previous is not None:
        try:
            strategy.cancel(previous)
        except _BrokerError:
            pass
    return new


def _whole(value):
    return int(value)


def sq_price(open, high, low, close, price_mode=PRICE_CLOSE):
    """Precio de cada vela según el modo (0 open, 1 high, 2 low, 3 close, 4 mediana, 5 típico, 6 ponderado)."""
    return _kernels.sq_price(open, high, low, close, _whole(price_mode))


def sq_cci(open, high, low, close, period, price_mode=PRICE_CLOSE):
    """CCI de StrategyQuant X sobre el precio según el modo; 0 en una ventana plana."""
    return _kernels.sq_cci(open, high, low, close, _whole(period), _whole(price_mode))


def sq_bulls_power(open, high, low, close, period, price_mode=PRICE_CLOSE):
    """Máximo menos la EMA de TA-Lib del precio según el modo."""
    return _kernels.sq_bulls_power(open, high, low, close, _whole(period), _whole(price_mode))


def sq_bears_power(open, high, low, close, period, price_mode=PRICE_CLOSE):
    """Mínimo menos la EMA de TA-Lib del precio según el modo."""
    return _kernels.sq_bears_power(open, high, low, close, _whole(period), _whole(price_mode))


def sq_parabolic_sar(high, low, step, maximum):
    """SAR parabólico de StrategyQuant X; todo NaN con menos de 3 valores."""
    return _kernels.sq_parabolic_sar(high, low, float(step), float(maximum))


def sq_atr(high, low, close, period):
    """ATR recursivo de StrategyQuant X, definido desde la primera vela."""
    return _kernels.sq_atr(high, low, close, _whole(period))


def sq_keltner_channel(high, low, close, period, multiplier):
    """Canal de Keltner de StrategyQuant X: (superior, media, inferior)."""
    return _kernels.sq_keltner_channel(high, low, close, _whole(period), float(multiplier))


def sq_awesome_oscillator(high, low):
    """Awesome oscillator de MetaTrader 5: SMA(mediana, 5) - SMA(mediana, 34)."""
    return _kernels.sq_awesome_oscillator(high, low)


def sq_ichimoku(high, low, close, tenkan_period, kijun_period, senkou_b_period):
    """Ichimoku: (tenkan, kijun, senkou A, senkou B, línea retrasada), sin desplazar.

    La línea retrasada vale en cada vela su propio cierre: es el valor que el gráfico dibuja
    kijun velas atrás, sin leer cierres que la estrategia aún no puede ver.
    """
    return _kernels.sq_ichimoku(high, low, close, _whole(tenkan_period), _whole(kijun_period),
                                _whole(senkou_b_period))


def sq_stochastic(high, low, close, k_period, d_period, slowing):
    """Estocástico con suavizado por media simple: (principal, señal)."""
    return _kernels.sq_stochastic(high, low, close, _whole(k_period), _whole(d_period), _whole(slowing))


def _defined(*values):
    return all(v is not None and v == v for v in values)


def crosses_up(previous, current, level):
    """Cruce al alza del nivel: previous < level y current > level (False si falta un valor)."""
    return bool(_defined(previous, current, level) and previous < level and current > level)


def crosses_down(previous, current, level):
    """Cruce a la baja del nivel: previous > level y current < level (False si falta un valor)."""
    return bool(_defined(previous, current, level) and previous > level and current < level)


def changes_down(older, middle, newer):
    """Pico local: older < middle y middle > newer (False si falta un valor)."""
    return bool(_defined(older, middle, newer) and older < middle and middle > newer)


def changes_up(older, middle, newer):
    """Valle local: older > middle y middle < newer (False si falta un valor)."""
    return bool(_defined(older, middle, newer) and older > middle and middle < newer)
