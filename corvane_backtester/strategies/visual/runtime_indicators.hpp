#pragma once

// The indicator arrays of the visual runtime, each computed once per run over whole input arrays
// (every output as long as its inputs, NaN while undefined). TA-Lib functions run from the first
// finite input, so an indicator of an indicator is not poisoned by the source's leading NaN.
// StrategyError when TA-Lib refuses a setting.

#include <cstdint>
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

// The runtime's native indicators. Those with a source run from its first finite value.

// band: "upper", "middle" or "lower". Middle: the mean typical price (keltner) or the mean close
// (mt_keltner); width: the mean range times the multiplier.
Series keltner(Input high, Input low, Input close, int period, double multiplier, std::string_view band);
Series mt_keltner(Input high, Input low, Input close, int period, double multiplier, std::string_view band);
// Over TA-Lib's ATR (NaN where it is).
Series supertrend(Input high, Input low, Input close, int atr_period, double multiplier);
// component: "tenkan", "kijun", "senkou_a" or "senkou_b"; never shifted forward.
Series ichimoku(Input high, Input low, int tenkan, int kijun, int senkou_b, std::string_view component);
// component: "rsi" (the smoothed RSI) or "trailing"; both NaN until TA-Lib's RSI has a value.
Series qqe(Input source, int rsi_period, int smoothing_period, double factor, std::string_view component);
Series reflex(Input source, int period);
// Requires fast < slow (the caller checks); NaN before slow + 2 × cycle − 3.
Series schaff_trend_cycle(Input source, int cycle, int fast, int slow, double smoothing);
// mode: "range" or "atr_tolerance" (closes within the bars' ranges widened by the ATR).
Series sr_percent_rank(Input high, Input low, Input close, int length, std::string_view mode, int atr_period);
// 0..100; NaN on the first three values.
Series laguerre_rsi(Input source, double gamma);
// The HiLo activator: the mean low (up trend) or mean high (down trend) of the previous period bars.
Series gann_hi_lo(Input high, Input low, Input close, int period);
// direction: "downside" or "upside" (of the inverse of the source).
Series directional_ulcer_index(Input source, int period, std::string_view direction);
Series awesome_oscillator(Input high, Input low, int fast, int slow);
Series hull_moving_average(Input source, int period, double divisor);
// component: "plus" or "minus"; full windows only.
Series vortex(Input high, Input low, Input close, int period, std::string_view component);

// A period's open, high, low and close by bar (engine::sqx::sq_period_ohlc); `period` is
// "session", "day", "week" or "month".
struct PeriodLevels {
    Series open, high, low, close;
};
struct PeriodSpec {
    std::string_view period;
    int offset = 0;
    int start_minute = 0, end_minute = 1439;
    std::int64_t bar_length = 0;
};
PeriodLevels period_ohlc(std::span<const std::int64_t> open_time, Input open, Input high, Input low, Input close,
                         const PeriodSpec& spec);
// level: "pivot", "r1", "r2", "r3", "s1", "s2" or "s3" of each bar's period high, low and close.
Series classic_pivot(const PeriodLevels& levels, std::string_view level);

}  // namespace corvane::visual::indicators
