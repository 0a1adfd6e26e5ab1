# Asesor de StrategyQuant X portado vela a vela: largos y cortos con entradas stop en el extremo
# de la vela diaria de hace dos días. Los SAR se calculan sobre las velas H1 del mismo símbolo, así
# que su [-1] es el SAR de la última hora cerrada.

from corvane_backtester.engine.strategy import Param, Strategy
from corvane_backtester.strategies._sqx_indicators import (
    PRICE_CLOSE,
    bar_duration,
    crosses_down,
    crosses_up,
    replace_pending,
    sq_bears_power,
    sq_bulls_power,
    sq_cci,
    sq_parabolic_sar,
    utc_datetime,
)

PIP = 0.0001
RISK_PCT = 1.0
EXPIRY_BARS = 7
FRIDAY = 4
FRIDAY_EXIT_UTC = (17, 32)
SAR_MAXIMUM = 0.2
SAR_STEP_1 = 0.02
SAR_STEP_2 = 0.031


class PSAR_CCI40_BP20_M15(Strategy):
    """PSAR(H1) + cruce de CCI(40) + Bears/BullsPower(20), entrada stop en
    el extremo diario de hace 2 días. GBPUSD M15."""

    symbol = "GBPUSD"
    timeframe = "M15"

    cci_period = Param(40, min=5, max=100, step=1, label="Período CCI")
    bp_period = Param(20, min=5, max=100, step=1, label="Período Bears/BullsPower")
    tp_pips = Param(55, min=5, max=200, step=1, label="Take profit (pips)")
    sl_pips = Param(90, min=5, max=200, step=1, label="Stop loss (pips)")

    def init(self):
        d = self.data
        self.hourly = d.tf("H1")
        self.daily = d.tf("D1")
        h = self.hourly
        self.sar_long_1 = self.I(sq_parabolic_sar, h.high, h.low, step=SAR_STEP_1, maximum=SAR_MAXIMUM,
                                 name="sar_long_1")
        self.sar_short_1 = self.I(sq_parabolic_sar, h.high, h.low, step=SAR_STEP_1, maximum=SAR_MAXIMUM,
                                  name="sar_short_1")
        self.sar_long_2 = self.I(sq_parabolic_sar, h.high, h.low, step=SAR_STEP_2, maximum=SAR_MAXIMUM,
                                 name="sar_long_2")
        self.sar_short_2 = self.I(sq_parabolic_sar, h.high, h.low, step=SAR_STEP_2, maximum=SAR_MAXIMUM,
                                  name="sar_short_2")
        self.cci = self.I(sq_cci, d.open, d.high, d.low, d.close, period=self.cci_period, price_mode=PRICE_CLOSE,
                          name="cci")
        self.bears = self.I(sq_bears_power, d.open, d.high, d.low, d.close, period=self.bp_period,
                            price_mode=PRICE_CLOSE, name="bears_power")
        self.bulls = self.I(sq_bulls_power, d.open, d.high, d.low, d.close, period=self.bp_period,
                            price_mode=PRICE_CLOSE, name="bulls_power")
        self.pending_long = None
        self.pending_short = None

    def on_bar(self, bar):
        d = self.data
        opened = utc_datetime(d.timestamp[-1])
        if opened.weekday() == FRIDAY and (opened.hour, opened.minute) >= FRIDAY_EXIT_UTC and self.positions:
            self.close()

        if len(self.hourly) < 2 or len(self.daily) < 3:
            return
        price = d.close[-1]
        long_signal = self._long_signal(price)
        short_signal = not long_signal and self._short_signal(price)
        expiry = opened + EXPIRY_BARS * bar_duration(self.timeframe)

        # Con las dos señales a la vez manda la de compra.
        if long_signal:
            entry = self.daily.high[-2]
            order = self.buy(order_type="stop", price=entry, sl_price=entry - self.sl_pips * PIP,
                             tp_price=entry + self.tp_pips * PIP, risk_pct=RISK_PCT, expires_at=expiry,
                             expires_policy="bars")
            self.pending_long = replace_pending(self, self.pending_long, order)
        elif short_signal:
            entry = self.daily.low[-2]
            order = self.sell(order_type="stop", price=entry, sl_price=entry + self.sl_pips * PIP,
                              tp_price=entry - self.tp_pips * PIP, risk_pct=RISK_PCT, expires_at=expiry,
                              expires_policy="bars")
            self.pending_short = replace_pending(self, self.pending_short, order)

    # Cada condición se evalúa en orden y la primera falsa corta la señal.
    def _long_signal(self, price):
        sar = self.sar_long_1[-1]
        if sar is None or not price < sar:
            return False
        if not crosses_up(self.cci[-3], self.cci[-2], 0):
            return False
        bears = self.bears[-1]
        if bears is None or not bears > 0:
            return False
        sar = self.sar_long_2[-1]
        return sar is not None and price < sar

    def _short_signal(self, price):
        sar = self.sar_short_1[-1]
        if sar is None or not price > sar:
            return False
        if not crosses_down(self.cci[-3], self.cci[-2], 0):
            return False
        bulls = self.bulls[-1]
        if bulls is None or not bulls < 0:
            return False
        sar = self.sar_short_2[-1]
        return sar is not None and price > sar
