# Asesor de StrategyQuant X portado vela a vela: solo largos, puede mantener la posición el fin de semana.

import talib

from corvane_backtester.engine.strategy import Param, Strategy
from corvane_backtester.strategies._sqx_indicators import (
    bar_duration,
    changes_down,
    replace_pending,
    sq_atr,
    sq_awesome_oscillator,
    sq_ichimoku,
    utc_datetime,
)

PIP = 0.0001
ENTRY_ATR_PERIOD = 14
TRAILING_ATR_PERIOD = 5
EXPIRY_BARS = 6
RISK_PCT = 1.0


class AO_ICH105_103_107_H1(Strategy):
    """AO forma un pico local + entrada limit sobre la Tenkan(105,103,107)
    a distancia ATR(14), con trailing dinámico SqATR(5). EURUSD H1."""

    symbol = "EURUSD"
    timeframe = "H1"

    tenkan_period = Param(105, min=2, max=300, step=1, label="Tenkan")
    kijun_period = Param(103, min=2, max=300, step=1, label="Kijun")
    senkou_b_period = Param(107, min=2, max=300, step=1, label="Senkou B")
    price_mult = Param(0.5, min=0.0, max=5.0, step=0.05, label="Múltiplo ATR de entrada")
    tp_pips = Param(40, min=5, max=200, step=1, label="Take profit (pips)")
    sl_pips = Param(40, min=5, max=200, step=1, label="Stop loss (pips)")
    trailing_coef = Param(4.2, min=0.1, max=10.0, step=0.1, label="Coeficiente ATR del trailing")

    def init(self):
        d = self.data
        self.ao = self.I(sq_awesome_oscillator, d.high, d.low, name="ao")
        # Solo se lee la tenkan; las otras cuatro líneas se declaran para el gráfico.
        self.tenkan, self.kijun, self.senkou_a, self.senkou_b, self.lagging = self.I(
            sq_ichimoku, d.high, d.low, d.close, tenkan_period=self.tenkan_period,
            kijun_period=self.kijun_period, senkou_b_period=self.senkou_b_period, name="ichimoku")
        self.entry_atr = self.I(talib.ATR, d.high, d.low, d.close, timeperiod=ENTRY_ATR_PERIOD, name="atr")
        self.trailing_atr = self.I(sq_atr, d.high, d.low, d.close, period=TRAILING_ATR_PERIOD, name="sq_atr")
        self.pending_long = None

    def on_bar(self, bar):
        self._trail_stops()
        if len(self.data) < 6:
            return
        ao_5, ao_4, ao_3 = self.ao[-5], self.ao[-4], self.ao[-3]
        tenkan, atr = self.tenkan[-3], self.entry_atr[-3]
        if None in (ao_5, ao_4, ao_3, tenkan, atr):
            return
        if not changes_down(ao_5, ao_4, ao_3):
            return
        entry = tenkan + self.price_mult * atr
        expiry = utc_datetime(self.data.timestamp[-1]) + EXPIRY_BARS * bar_duration(self.timeframe)
        order = self.buy(order_type="limit", price=entry, sl_price=entry - self.sl_pips * PIP,
                         tp_price=entry + self.tp_pips * PIP, risk_pct=RISK_PCT, expires_at=expiry,
                         expires_policy="bars")
        self.pending_long = replace_pending(self, self.pending_long, order)

    def _trail_stops(self):
        positions = self.positions
        if not positions:
            return
        atr = self.trailing_atr[-1]
        if atr is None:
            return
        distance = self.trailing_coef * atr
        if distance <= 0:
            return
        stop = self.data.close[-1] - distance
        ctx = self._require_ctx()
        for position in positions:
            # El stop solo sube: nunca se devuelve hacia atrás.
            if position.stop_loss is None or position.stop_loss < stop:
                ctx.modify_position(position.position_id, stop_loss=stop)
