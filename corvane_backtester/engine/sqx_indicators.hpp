#pragma once

// StrategyQuant X's own versions of the indicators whose values differ from TA-Lib's, as pure
// kernels over whole arrays, shared by the coded strategies' helper library and the chart.
//
// Every kernel reads input arrays of one length n and writes output spans of that same length
// (InvalidArgumentError otherwise); NaN marks a value not yet defined. Nothing is allocated but
// the scratch array of the input length that a few recursive kernels need.
// Every output at a position depends only on inputs up to that position.

#include <cstdint>
#include <span>

namespace corvane::engine::sqx {

using Input = std::span<const double>;
using Output = std::span<double>;

// Price modes: 0 open, 1 high, 2 low, 3 close, 4 median (h+l)/2, 5 typical (h+l+c)/3,
// 6 weighted (h+l+c+c)/4; any other mode is the close.
inline constexpr int PRICE_OPEN = 0;
inline constexpr int PRICE_HIGH = 1;
inline constexpr int PRICE_LOW = 2;
inline constexpr int PRICE_CLOSE = 3;
inline constexpr int PRICE_MEDIAN = 4;
inline constexpr int PRICE_TYPICAL = 5;
inline constexpr int PRICE_WEIGHTED = 6;

// The price of each bar by price mode.
void sq_price(Input open, Input high, Input low, Input close, int mode, Output out);

// TA-Lib's EMA: seeded with the SMA of the first `period` values, k = 2/(period+1), NaN before.
void ta_ema(Input in, int period, Output out);

// TA-Lib's SMA (its running-total arithmetic, bit for bit), NaN for the first period-1 values.
void ta_sma(Input in, int period, Output out);

// CCI of the price by mode with the 0.015 mean-deviation constant; 0 on a flat window; all NaN unless n >= period > 0.
void sq_cci(Input open, Input high, Input low, Input close, int period, int price_mode, Output out);

// High minus TA-Lib EMA(price by mode, period).
void sq_bulls_power(Input open, Input high, Input low, Input close, int period, int price_mode, Output out);

// Low minus TA-Lib EMA(price by mode, period).
void sq_bears_power(Input open, Input high, Input low, Input close, int period, int price_mode, Output out);

// Parabolic SAR starting short, defined everywhere (the last value is the projection); all NaN below 3 values.
void sq_parabolic_sar(Input high, Input low, double step, double maximum, Output out);

// Recursive ATR: divisor min(i+1, period), first value high-low, a NaN predecessor counting as 0.
void sq_atr(Input high, Input low, Input close, int period, Output out);

// SMA of the typical price ± multiplier × SMA of high-low, NaN before a full window.
void sq_keltner_channel(Input high, Input low, Input close, int period, double multiplier, Output upper, Output middle,
                        Output lower);

// TA-Lib SMA(median, 5) − TA-Lib SMA(median, 34), NaN for the first 33 values.
void sq_awesome_oscillator(Input high, Input low, Output out);

// Tenkan, kijun, senkou A, senkou B (Donchian middles, unshifted) and the causal lagging line.
void sq_ichimoku(Input high, Input low, Input close, int tenkan_period, int kijun_period, int senkou_b_period,
                 Output tenkan, Output kijun, Output senkou_a, Output senkou_b, Output lagging);

// Stochastic with simple-average smoothing: main (%K slowed) and signal (%D); 50 during warm-up, never NaN.
void sq_stochastic(Input high, Input low, Input close, int k_period, int d_period, int slowing, Output main,
                   Output signal);

// Highest (lowest) value of the last `period` values; NaN before a full window.
void sq_highest(Input in, int period, Output out);
void sq_lowest(Input in, int period, Output out);

// How many values back the highest (lowest) value of the last `period` lies, 0 being the
// current one; on ties the oldest occurrence counts. NaN before a full window.
void sq_highest_index(Input in, int period, Output out);
void sq_lowest_index(Input in, int period, Output out);

// Aroon over `period` bars (not period + 1): 100 − bars back to the extreme × 100 / period,
// oldest occurrence on ties; NaN before a full window.
void sq_aroon(Input high, Input low, int period, Output bulls, Output bears);

// max(high, previous close) − min(low, previous close); high − low on the first bar.
void sq_true_range(Input high, Input low, Input close, Output out);

// (close − close period bars back) / that close × 100; 0 when that close is 0; NaN before.
void sq_roc(Input close, int period, Output out);

// Wilder's ADX with the 8-decimal rounding steps: adx, +DI, −DI from the first bar, adx 50 when
// the DI sum is 0.
void sq_adx(Input high, Input low, Input close, int period, Output adx, Output plus_di, Output minus_di);

// Williams %R; a flat window repeats the previous value (0 when there is none); NaN before.
void sq_wpr(Input high, Input low, Input close, int period, Output out);

// As sq_keltner_channel with the SMA of the close as the middle line.
void sq_mt_keltner_channel(Input high, Input low, Input close, int period, double multiplier, Output upper,
                           Output middle, Output lower);

// 2 × std_dev × population standard deviation / mean of the window; 0 when the mean is 0.
void sq_bb_width_ratio(Input price, int period, double std_dev, Output out);

// Vortex +/− over at most `period` bars (shorter windows from the first bar); NaN on a zero range.
void sq_vortex(Input high, Input low, Input close, int period, Output plus, Output minus);

// The least-squares line of the window evaluated at the current bar; NaN before a full window.
void sq_linreg(Input price, int period, Output out);

// Σ((o+h+l+c)/4 × volume) / Σvolume over the window; NaN before a full window and on no volume.
void sq_rolling_vwap(Input open, Input high, Input low, Input close, Input volume, int period, Output out);

// |close − close period back| / the path length over those bars, 0 on no movement; NaN before.
void sq_efficiency_ratio(Input close, int period, Output out);

// Kaufman's adaptive average of the open, seeded with the open of bar period−1; all NaN unless
// there are more than `period` bars.
void sq_kama(Input open, int period, int fast_period, int slow_period, Output out);

// The trend of price against the SMAs of the highs and lows: value (the SMA of the lows in an up
// trend, of the highs in a down trend) and trend (1, −1); NaN before the first trend.
void sq_gann_hilo(Input high, Input low, Input close, int period, Output value, Output trend);

// SuperTrend over a given ATR series (NaN where the ATR is not defined).
void sq_supertrend(Input high, Input low, Input close, Input atr, double multiplier, Output out);

// Heiken Ashi open, high, low and close.
void sq_heiken_ashi(Input open, Input high, Input low, Input close, Output ha_open, Output ha_high, Output ha_low,
                    Output ha_close);

// Laguerre RSI between 0 and 1.
void sq_laguerre_rsi(Input price, double gamma, Output out);

// QQE over a given RSI series whose first `rsi_period` values are its look-back: smoothed RSI and
// trailing level, NaN on the look-back.
void sq_qqe(Input rsi, int rsi_period, double smoothing, double wilders_factor, Output rsi_ma, Output trend_level);

// Ehlers' Reflex of the close.
void sq_reflex(Input close, int period, Output out);

// Schaff trend cycle of the close (partial windows at the start); `smoothing` is the factor of
// both stochastic smoothings.
void sq_schaff_trend_cycle(Input close, int period, int fast_ema, int slow_ema, Output out, double smoothing = 0.5);

// Share of the previous `length` bars whose range holds the close (mode 1), or whose range
// widened by the given ATR does (any other mode), × 100; NaN before `length` bars.
void sq_sr_percent_rank(Input high, Input low, Input close, Input atr, int mode, int length, Output out);

// Ulcer index of the close (mode 2: of its inverse); NaN before bar 2 × period − 2.
void sq_ulcer_index(Input close, int mode, int period, Output out);

// Bill Williams fractals over `bars` bars (odd, at least 3; others count as 3), reported on the
// bar that confirms them: up (down) holds the middle bar's high (low).
void sq_fractal(Input high, Input low, int bars, Output up, Output down);

// Linear-weighted average (weights 1..period, the newest heaviest), defined only where the whole
// window is finite; a period of 1 is the value itself.
void sq_wma(Input in, int period, Output out);

// Hull average: WMA(2 × WMA(price, half) − WMA(price, period), root) with half = max(1, period /
// divisor truncated) and root = max(1, √period rounded), over sq_wma.
void sq_hull_moving_average(Input price, int period, double divisor, Output out);

// Calendar or session periods of bars by their open times (UTC microseconds).
inline constexpr int PERIOD_SESSION = 0;
inline constexpr int PERIOD_DAY = 1;
inline constexpr int PERIOD_WEEK = 2;  // ISO weeks, from Monday
inline constexpr int PERIOD_MONTH = 3;

// Open, high, low and close of the period `period_offset` places before the latest one (0: the
// latest, grown with the bars so far); NaN while fewer periods exist. A session is the minutes
// [start_minute, end_minute) of the UTC day (an end of 1439 includes 23:59; start = end is 24
// hours from start; start > end crosses midnight); a bar outside it has no period and changes
// nothing. The first period is NaN throughout when the history's first bar opens more than
// `bar_length` after it began: it began before the history and its levels would be wrong.
void sq_period_ohlc(std::span<const std::int64_t> open_time, Input open, Input high, Input low, Input close,
                    int period_kind, int period_offset, int start_minute, int end_minute, std::int64_t bar_length,
                    Output period_open, Output period_high, Output period_low, Output period_close);

}  // namespace corvane::engine::sqx
