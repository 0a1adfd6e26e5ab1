# Cruce de dos medias exponenciales: la plantilla más sencilla de estrategia programada.
#
# Una estrategia es una subclase de Strategy con:
#   - symbol y timeframe como atributos de clase (on_bar se llama al cierre de cada vela de timeframe);
#   - sus parámetros ajustables declarados con Param (el optimizador y los formularios los leen);
#   - init(), donde se declaran los indicadores con self.I(...), calculados una sola vez;
#   - on_bar(bar), llamado con la vela recién cerrada ya visible en self.data y en cada serie.
#
# Las series se leen con offsets negativos: serie[-1] es el último valor cerrado, serie[-2] el
# anterior. Un valor aún no definido (el calentamiento de un indicador) se lee como None.

import talib

from corvane_backtester.engine.strategy import Param, Strategy


class EmaCross(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"

    fast_period = Param(12, min=2, max=50, step=1, label="Período EMA rápida")
    slow_period = Param(26, min=5, max=200, step=1, label="Período EMA lenta")
    sl_pips = Param(30, min=5, max=200, step=1, label="Stop loss (pips)")
    tp_pips = Param(60, min=5, max=400, step=1, label="Take profit (pips)")
    risk_pct = Param(1.0, min=0.1, max=10.0, step=0.1, label="Riesgo por operación (% equity)")

    def init(self):
        # Los parámetros pueden llegar como 40.0 (peticiones, barridos): un período se pasa entero.
        self.fast = self.I(talib.EMA, self.data.close, timeperiod=int(self.fast_period), name="ema_rapida")
        self.slow = self.I(talib.EMA, self.data.close, timeperiod=int(self.slow_period), name="ema_lenta")

    def on_bar(self, bar):
        if len(self.fast) < 2:
            return
        fast_now, fast_prev = self.fast[-1], self.fast[-2]
        slow_now, slow_prev = self.slow[-1], self.slow[-2]
        if None in (fast_now, fast_prev, slow_now, slow_prev):
            return  # las medias aún se están calentando

        cross_up = fast_prev <= slow_prev and fast_now > slow_now
        cross_down = fast_prev >= slow_prev and fast_now < slow_now
        if not (cross_up or cross_down):
            return

        # Siempre en el mercado tras el primer cruce: se da la vuelta a la posición contraria.
        position = self.position
        if position is not None:
            if (position.side == "buy") == cross_up:
                return  # ya estamos del lado del cruce
            self.close()

        # El volumen se calcula con el riesgo y la distancia del stop; los pips usan el pip del símbolo.
        order = dict(risk_pct=self.risk_pct, sl_pips=self.sl_pips, tp_pips=self.tp_pips)
        if cross_up:
            self.buy(**order)
        else:
            self.sell(**order)
