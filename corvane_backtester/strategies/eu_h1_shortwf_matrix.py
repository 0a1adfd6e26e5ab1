# Asesor de StrategyQuant X portado vela a vela: solo cortos. Las señales se leen una vela más
# tarde de cuando se forman, porque StrategyQuant X las evalúa en la apertura de la vela siguiente.

import talib

from corvane_backtester.engine.strategy import Param, Strategy
from corvane_backtester.strategies._sqx_indicators import engine_bar_duration, sq_keltner_channel, utc_datetime

KC_MULTIPLIER = 2.25
STOP_ATR_PERIOD = 14
TARGET_ATR_PERIOD = 19
VALID_BARS = 8
FRIDAY = 4
FRIDAY_CLOSE_HOUR_UTC = 17


class EuH1ShortwfMatrix(Strategy):
    symbol = "EURUSD"
    timeframe = "H1"

    kc_period = Param(20, min=2, max=100, step=1, label="Período canal de Keltner")
    price_entry_mult = Param(1.98, min=0.5, max=4.0, step=0.01, label="Multiplicador de entrada")
    stop_loss_coef = Param(2.6, min=0.5, max=6.0, step=0.1, label="SL (x ATR14)")
    profit_target_coef = Param(2.4, min=0.5, max=6.0, step=0.1, label="TP (x ATR19)")
    risk_pct = Param(1.0, min=0.1, max=10.0, step=0.1, label="Riesgo por operación (% equity)")

    def init(self):
        d = self.data
        _, _, self.kc_lower = self.I(sq_keltner_channel, d.high, d.low, d.close, period=self.kc_period,
                                     multiplier=KC_MULTIPLIER, name="keltner")
        self.stop_atr = self.I(talib.ATR, d.high, d.low, d.close, timeperiod=STOP_ATR_PERIOD, name="atr14")
        self.target_atr = self.I(talib.ATR, d.high, d.low, d.close, timeperiod=TARGET_ATR_PERIOD, name="atr19")

    def on_bar(self, bar):
        d = self.data
        if len(d) < max(int(self.kc_period), TARGET_ATR_PERIOD) + 3:
            return

        opened = utc_datetime(d.timestamp[-1])
        if opened.weekday() == FRIDAY and opened.hour >= FRIDAY_CLOSE_HOUR_UTC and self.positions:
            self.close()  # y sigue: la misma vela puede colocar una orden nueva

        open_now, lower_prev = d.open[-1], self.kc_lower[-2]
        if open_now is None or lower_prev is None:
            return
        if not open_now < lower_prev:
            return
        if self.positions:
            return
        for order in self.pending_orders:
            self.cancel(order)

        close_3, high_1, low_1 = d.close[-3], d.high[-1], d.low[-1]
        atr14, atr19 = self.stop_atr[-1], self.target_atr[-1]
        if None in (close_3, high_1, low_1, atr14, atr19):
            return
        entry = close_3 + self.price_entry_mult * (high_1 - low_1)
        expiry = opened + (1 + VALID_BARS) * engine_bar_duration(self.timeframe)
        self.sell(order_type="limit", price=entry, sl_price=entry + self.stop_loss_coef * atr14,
                  tp_price=entry - self.profit_target_coef * atr19, risk_pct=self.risk_pct, expires_at=expiry,
                  expires_policy="bars")
