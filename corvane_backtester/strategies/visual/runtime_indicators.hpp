#pragma once

// The indicator arrays of the visual runtime, each computed once per run over whole input arrays
// (every output as long as its inputs, NaN while undefined). TA-Lib functions run from the first
// finite input, so an indicator of an indicator is not poisoned by the source's leading NaN.
// StrategyError when TA-Lib refuses a setting.

#include <span>
#include <string_view>
#include <vector>

namespace corvane::visual::indicators {

using Input = std::span<const double>;
using Series = std::vector<double>;

enum class Line { sma, ema, wma, rsi, max, min, mom, roc, stddev, kama, tema, linearreg };

Series talib_line(Line kind, Input in, int period);
Series atr(Input high, Input low, Input close, int period);
// band: "upper", "middle" or "lower"; matype 0.
Series bollinger(Input in, int period, double deviations, std::string_view band);
// component: "macd" or "signal".
Series macd(Input in, int fast, int slow, int signal, std::string_view component);
// component: "k" or "d"; both smoothings matype 0.
Series stochastic(Input high, Input low, Input close, int fast_k, int slow_k, int slow_d, std::string_view component);
Series cci(Input high, Input low, Input close, int period);
// component: "adx", "plus_di" or "minus_di".
Series adx(Input high, Input low, Input close, int period, std::string_view component);
Series williams_r(Input high, Input low, Input close, int period);
Series psar(Input high, Input low, double acceleration, double maximum);
// component: "up" or "down".
Series aroon(Input high, Input low, int period, std::string_view component);
// Volume-weighted mean of (open + high + low + close) / 4 over the last `period` bars; NaN while
// the window is not full or holds no volume (no price level exists then).
Series rolling_vwap(Input open, Input high, Input low, Input close, Input volume, int period);

}  // namespace corvane::visual::indicators
