#pragma once

// StrategyQuant X's own versions of the indicators whose values differ from TA-Lib's, as pure
// kernels over whole arrays, shared by the coded strategies' helper library and the chart.
//
// Every kernel reads input arrays of one length n and writes output spans of that same length
// (InvalidArgumentError otherwise); NaN marks a value not yet defined. Nothing is allocated.
// Every output at a position depends only on inputs up to that position.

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

}  // namespace corvane::engine::sqx
