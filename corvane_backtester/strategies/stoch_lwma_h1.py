# Asesor de StrategyQuant X portado vela a vela: solo largos, sin comprobar la posición y sin
# trailing. Mientras la condición se cumple la orden se renueva en cada vela, así que las órdenes
# ejecutadas pueden acumular varias posiciones abiertas.

import talib

from corvane_backtester.engine.strategy import Param, Strategy
from corvane_backtester.strategies._sqx_indicators import bar_duration, replace_pending, sq_stochastic, utc_datetime

PIP = 0.0001
RISK_PCT = 1.0
EXPIRY_BARS = 6


class STOCH21_3_154_LWMA126_H1(Strategy):
    """%D del estocástico(21,3,154) bajo 45 -> limit de compra en la
    LWMA(126) del máximo. EURUSD H1."""

    symbol = "EURUSD"
    timeframe = "H1"

    k_period = Param(21, min=2, max=300, step=1, label="%K")
    d_period = Param(3, min=2, max=100, step=1, label="%D")
    slowing = Param(154, min=2, max=300, step=1, label="Suavizado")
    lwma_period = Param(126, min=2, max=300, step=1, label="Período LWMA")
    stoch_threshold = Param(45.0, min=0.0, max=100.0, step=1.0, label="Umbral de sobreventa")
    tp_pips = Param(35, min=5, max=200, step=1, label="Take profit (pips)")
    sl_pips = Param(35, min=5, max=200, step=1, label="Stop loss (pips)")

    def init(self):
        d = self.data
        self.stoch_main, self.stoch_signal = self.I(sq_stochastic, d.high, d.low, d.close, k_period=self.k_period,
                                                    d_period=self.d_period, slowing=self.slowing, name="stochastic")
        self.lwma = self.I(talib.WMA, d.high, timeperiod=int(self.lwma_period), name="lwma")
        self.pending_long = None

    def on_bar(self, bar):
        signal, lwma = self.stoch_signal[-1], self.lwma[-1]
        if signal is None or lwma is None:
            return
        if not signal < self.stoch_threshold:
            return
        entry = lwma
        expiry = utc_datetime(self.data.timestamp[-1]) + EXPIRY_BARS * bar_duration(self.timeframe)
        order = self.buy(order_type="limit", price=entry, sl_price=entry - self.sl_pips * PIP,
                         tp_price=entry + self.tp_pips * PIP, risk_pct=RISK_PCT, expires_at=expiry,
                         expires_policy="bars")
        self.pending_long = replace_pending(self, self.pending_long, order)
