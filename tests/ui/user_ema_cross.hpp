#pragma once
// The user strategy that the run-file test and the job benchmark both run: the same rules, so the
// benchmark's figures are those of the runs whose files the test pins.

// Flat until the averages cross, then one bracketed entry; nothing else.
inline constexpr const char* kUserEmaCrossStrategy = R"PY(import talib

from corvane_backtester.engine.strategy import Strategy


class CruceUsuario(Strategy):
    symbol = "EURUSD"
    timeframe = "M1"

    def init(self):
        self.fast = self.I(talib.EMA, self.data.close, timeperiod=12)
        self.slow = self.I(talib.EMA, self.data.close, timeperiod=26)

    def on_bar(self, bar):
        if len(self.fast) < 2 or self.position is not None:
            return
        f, fp, s, sp = self.fast[-1], self.fast[-2], self.slow[-1], self.slow[-2]
        if None in (f, fp, s, sp):
            return
        if fp <= sp and f > s:
            self.buy(risk_pct=1.0, sl_pips=30, tp_pips=60)
        elif fp >= sp and f < s:
            self.sell(risk_pct=1.0, sl_pips=30, tp_pips=60)
)PY";
