/*
 * Computes indicator arrays over whole price series and returns the one output the caller names.
 * The first group goes through run, which prefills NaN outputs, hands TA-Lib the offset of the
 * first usable row and turns its refusals into StrategyError. The second group calls the sqx
 * kernels or does its own recursions, with on_finite_tail cutting off a source's undefined start
 * so that NaN does not enter a recursion. Some of these build on the first group, as supertrend
 * does on atr and qqe on talib_line. No state is kept between calls.
 */
#include "corvane_backtester/strategies/visual/runtime_indicators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "corvane_backtester/engine/sqx_indicators.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/engine/talib.hpp"

namespace corvane::visual::indicators {

namespace {

namespace ta = engine::talib;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::size_t first_finite(std::initializer_list<Input> inputs) { return ta::leading_non_finite(inputs); }

// K arrays of n values computed by call(outputs...) from the first row where every input is
// finite; a refusal of TA-Lib fails the run under the caller's label.
template <std::size_t K, class Call>
std::array<Series, K> run(const char* label, std::size_t n, Call call) {
    std::array<Series, K> out;
    // The fill comes before the call so that rows TA-Lib leaves unwritten, such as its warm-up,
    // read as NaN instead of 0.
    for (Series& s : out) s.assign(n, kNaN);
    try {
        call(out);
    } catch (const ta::TalibRefusal& refusal) {
        // The label is what ties the refusal to an indicator for the user. Other exception types
        // pass through unchanged.
        throw engine::StrategyError(std::string("TA-Lib rechazó ") + label + ": " + refusal.info());
    }
    return out;
}

ta::Line line_of(Line kind) {
    switch (kind) {
        case Line::sma:
            return ta::Line::sma;
        case Line::ema:
            return ta::Line::ema;
        case Line::wma:
            return ta::Line::wma;
        case Line::rsi:
            return ta::Line::rsi;
        case Line::max:
            return ta::Line::max;
        case Line::min:
            return ta::Line::min;
        case Line::mom:
            return ta::Line::mom;
        case Line::roc:
            return ta::Line::roc;
        case Line::kama:
            return ta::Line::kama;
        case Line::tema:
            return ta::Line::tema;
        // Linearreg leaves the switch for the return below it. Stddev shares that exit just to
        // complete the switch: talib_line handles it before calling here, so it must not reach
        // this mapping.
        case Line::linearreg:
        case Line::stddev:
            break;
    }
    return ta::Line::linearreg;
}

}  // namespace

Series talib_line(Line kind, Input in, int period) {
    const std::size_t offset = first_finite({in});
    // Stddev has its own TA-Lib call because it takes a deviation multiplier; 1.0 leaves the
    // result unscaled.
    if (kind == Line::stddev) {
        return run<1>("STDDEV", in.size(), [&](auto& out) { ta::stddev(in, period, 1.0, out[0], offset); })[0];
    }
    // The label is the same for the whole family of line kinds, so a refusal message does not tell
    // an SMA from an RSI.
    return run<1>("line", in.size(), [&](auto& out) { ta::line(line_of(kind), in, period, out[0], offset); })[0];
}

Series atr(Input high, Input low, Input close, int period) {
    return run<1>("ATR", close.size(), [&](auto& out) {
        ta::atr(high, low, close, period, out[0], first_finite({high, low, close}));
    })[0];
}

Series bollinger(Input in, int period, double deviations, std::string_view band) {
    auto out = run<3>("BBANDS", in.size(), [&](auto& o) {
        // The same deviations value goes in for the upper and the lower band, which keeps them
        // symmetric around the middle.
        ta::bbands(in, period, deviations, deviations, o[0], o[1], o[2], first_finite({in}));
    });
    // An element of a local array is not moved implicitly on return, so without std::move the
    // whole series would be copied. Text other than "upper" and "middle" selects the lower band.
    return std::move(out[band == "upper" ? 0 : band == "middle" ? 1 : 2]);
}

Series macd(Input in, int fast, int slow, int signal, std::string_view component) {
    // TA-Lib fills three outputs; the third, the histogram, is computed and dropped.
    auto out = run<3>("MACD", in.size(),
                      [&](auto& o) { ta::macd(in, fast, slow, signal, o[0], o[1], o[2], first_finite({in})); });
    return std::move(out[component == "signal" ? 1 : 0]);
}

Series stochastic(Input high, Input low, Input close, int fast_k, int slow_k, int slow_d, std::string_view component) {
    auto out = run<2>("STOCH", close.size(), [&](auto& o) {
        ta::stoch(high, low, close, fast_k, slow_k, slow_d, o[0], o[1], first_finite({high, low, close}));
    });
    return std::move(out[component == "d" ? 1 : 0]);
}

Series cci(Input high, Input low, Input close, int period) {
    return run<1>("CCI", close.size(), [&](auto& out) {
        ta::cci(high, low, close, period, out[0], first_finite({high, low, close}));
    })[0];
}

Series adx(Input high, Input low, Input close, int period, std::string_view component) {
    // Picks one of three TA-Lib functions before the run, so just the requested output is
    // computed. Unmatched text gives the ADX itself, and a refusal is labelled ADX for the two
    // directional lines as well.
    const ta::Directional kind = component == "plus_di"    ? ta::Directional::plus_di
                                 : component == "minus_di" ? ta::Directional::minus_di
                                                           : ta::Directional::adx;
    return run<1>("ADX", close.size(), [&](auto& out) {
        ta::directional(kind, high, low, close, period, out[0], first_finite({high, low, close}));
    })[0];
}

Series williams_r(Input high, Input low, Input close, int period) {
    return run<1>("WILLR", close.size(), [&](auto& out) {
        ta::willr(high, low, close, period, out[0], first_finite({high, low, close}));
    })[0];
}

Series psar(Input high, Input low, double acceleration, double maximum) {
    // There is no close among the inputs, so the high sets the length of the result.
    return run<1>("SAR", high.size(), [&](auto& out) {
        ta::sar(high, low, acceleration, maximum, out[0], first_finite({high, low}));
    })[0];
}

Series aroon(Input high, Input low, int period, std::string_view component) {
    auto out = run<2>("AROON", high.size(), [&](auto& o) {
        ta::aroon(high, low, period, o[0], o[1], first_finite({high, low}));
    });
    // TA-Lib writes Aroon down first and Aroon up second, hence index 1 for "up".
    return std::move(out[component == "up" ? 1 : 0]);
}

Series rolling_vwap(Input open, Input high, Input low, Input close, Input volume, int period) {
    Series out(close.size(), kNaN);
    // Takes the full arrays with no finite offset and no TA-Lib error handling, unlike the
    // wrappers before it.
    engine::sqx::sq_rolling_vwap(open, high, low, close, volume, period, out);
    return out;
}

namespace {

namespace sqx = engine::sqx;

// fn(tail, out_tail) over the values from the source's first finite one; NaN before it.
template <class Fn>
Series on_finite_tail(Input in, Fn fn) {
    Series out(in.size(), kNaN);
    const std::size_t offset = first_finite({in});
    // Both spans are cut at the same offset, so results stay aligned with the source rows. A
    // source with no finite value skips fn, which lets callbacks read x[0] without a check.
    if (offset < in.size()) fn(in.subspan(offset), std::span<double>(out).subspan(offset));
    return out;
}

// EMA-from-first: x at `start`, then alpha × x + (1 − alpha) × previous; NaN before `start`.
Series ema_from(const Series& x, double alpha, std::size_t start) {
    Series out(x.size(), kNaN);
    for (std::size_t i = start; i < x.size(); ++i) {
        // With alpha 0.5, start 1 and x = NaN, 10, 20, 40 the result is NaN, 10, 15, 27.5. A NaN
        // at or after start would carry into the rows that follow, so callers pass the first
        // finite row.
        out[i] = i == start ? x[i] : alpha * x[i] + (1.0 - alpha) * out[i - 1];
    }
    return out;
}

// The indexes follow the order in which the Keltner functions pass their arrays to the kernels:
// upper, middle, lower. Change both together.
std::size_t band_index(std::string_view band) { return band == "upper" ? 0 : band == "middle" ? 1 : 2; }

}  // namespace

Series keltner(Input high, Input low, Input close, int period, double multiplier, std::string_view band) {
    std::array<Series, 3> out;
    for (Series& s : out) s.assign(close.size(), kNaN);
    sqx::sq_keltner_channel(high, low, close, period, multiplier, out[0], out[1], out[2]);
    return std::move(out[band_index(band)]);
}

Series mt_keltner(Input high, Input low, Input close, int period, double multiplier, std::string_view band) {
    std::array<Series, 3> out;
    for (Series& s : out) s.assign(close.size(), kNaN);
    sqx::sq_mt_keltner_channel(high, low, close, period, multiplier, out[0], out[1], out[2]);
    return std::move(out[band_index(band)]);
}

Series supertrend(Input high, Input low, Input close, int atr_period, double multiplier) {
    // The range comes from TA-Lib, so a refused atr_period surfaces here as an ATR error before
    // the kernel runs.
    const Series range = atr(high, low, close, atr_period);
    Series out(close.size(), kNaN);
    sqx::sq_supertrend(high, low, close, range, multiplier, out);
    return out;
}

Series ichimoku(Input high, Input low, int tenkan, int kijun, int senkou_b, std::string_view component) {
    // The kernel needs five outputs, but the selection below stops at index 3, so the lagging line
    // in out[4] is discarded.
    std::array<Series, 5> out;
    for (Series& s : out) s.assign(high.size(), kNaN);
    // The lagging line is not offered; the high stands in for the close it would copy.
    sqx::sq_ichimoku(high, low, high, tenkan, kijun, senkou_b, out[0], out[1], out[2], out[3], out[4]);
    const std::size_t k = component == "tenkan" ? 0 : component == "kijun" ? 1 : component == "senkou_a" ? 2 : 3;
    return std::move(out[k]);
}

Series qqe(Input source, int rsi_period, int smoothing_period, double factor, std::string_view component) {
    const Series rsi = talib_line(Line::rsi, source, rsi_period);
    const std::size_t n = rsi.size();
    const std::size_t s = first_finite({rsi});
    // Without this exit a source too short for the RSI would make the writes at index s below run
    // past the end.
    if (s >= n) return Series(n, kNaN);
    const Series smoothed = ema_from(rsi, 2.0 / (smoothing_period + 1.0), s);
    if (component != "trailing") return smoothed;
    Series volatility(n, kNaN);
    // The first row has no previous value to differ from. Zero gives the two smoothings below a
    // finite seed; a NaN here would spread through both.
    volatility[s] = 0.0;
    for (std::size_t i = s + 1; i < n; ++i) volatility[i] = std::fabs(smoothed[i] - smoothed[i - 1]);
    // An rsi_period of 14 gives 1/27, a much slower average than the one on the RSI; a period of 1
    // gives 1, which means no smoothing.
    const double alpha = 1.0 / (2.0 * rsi_period - 1.0);
    const Series second = ema_from(ema_from(volatility, alpha, s), alpha, s);
    Series trailing(n, kNaN);
    trailing[s] = smoothed[s];
    for (std::size_t i = s + 1; i < n; ++i) {
        const double t = trailing[i - 1], r = smoothed[i], before = smoothed[i - 1];
        const double distance = factor * second[i];
        if (r < t) {
            // While the RSI stays below the line, the line may only fall; a fresh cross from above
            // restarts it at r + distance. With t = 50, r = 45 and distance 8, a previous value of
            // 48 keeps 50, while a previous value of 52 gives 53.
            trailing[i] = before < t ? std::min(r + distance, t) : r + distance;
        } else if (r > t) {
            // The mirror case: the line may only rise while the RSI stays above it, and a cross
            // from below restarts it at r - distance.
            trailing[i] = before > t ? std::max(r - distance, t) : r - distance;
        } else {
            trailing[i] = t;
        }
    }
    return trailing;
}

Series reflex(Input source, int period) {
    return on_finite_tail(source, [&](Input x, std::span<double> out) {
        constexpr double kPi = 3.14159265358979323846;
        const std::size_t n = x.size();
        const auto p = static_cast<std::size_t>(period);
        const double half = period * 0.5;
        const double a1 = std::exp(-1.414 * kPi / half);
        const double c2 = 2.0 * a1 * std::cos(1.414 * kPi / half);  // the cosine of 1.414 × 180° / half
        const double c3 = -a1 * a1;
        // The three weights sum to 1, so a constant source passes through the filter unchanged.
        const double c1 = 1.0 - c2 - c3;
        Series filtered(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The recursion reads two earlier results, so the first two rows take the raw values
            // as its seed.
            filtered[i] = i < 2 ? x[i] : c1 * (x[i] + x[i - 1]) / 2.0 + c2 * filtered[i - 1] + c3 * filtered[i - 2];
        }
        double mean_square = 0.0;
        for (std::size_t i = p; i < n; ++i) {
            // The slope runs backwards in time: filtered[i] + k × slope is the straight line from
            // the current value to the one p bars ago. A perfectly straight stretch therefore
            // gives a deviation of 0.
            const double slope = (filtered[i - p] - filtered[i]) / period;
            double deviation = 0.0;
            for (std::size_t k = 1; k <= p; ++k) {
                deviation += filtered[i] + static_cast<double>(k) * slope - filtered[i - k];
            }
            deviation /= period;
            // Starting from 0 makes the first non-zero result 5 or -5 whatever its size: a
            // deviation of -0.5 gives a mean square of 0.01 and -0.5 / 0.1 = -5. Early values are
            // thus dominated by the seed.
            mean_square = 0.04 * deviation * deviation + 0.96 * mean_square;
            out[i] = mean_square == 0.0 ? 0.0 : deviation / std::sqrt(mean_square);
        }
    });
}

Series schaff_trend_cycle(Input source, int cycle, int fast, int slow, double smoothing) {
    return on_finite_tail(source, [&](Input x, std::span<double> out) {
        sqx::sq_schaff_trend_cycle(x, cycle, fast, slow, out, smoothing);
        const auto hidden = static_cast<std::size_t>(slow + 2 * cycle - 3);
        // Must follow the kernel, since it overwrites rows the kernel may have filled. The count
        // is relative to the first finite value: slow 50 and cycle 10 hide 67 rows from there. The
        // min blanks a shorter series entirely instead of running past its end.
        std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(hidden, out.size())), kNaN);
    });
}

Series sr_percent_rank(Input high, Input low, Input close, int length, std::string_view mode, int atr_period) {
    const bool tolerance = mode == "atr_tolerance";
    // Computed in both modes, so an atr_period that TA-Lib refuses fails the run in range mode
    // too.
    const Series range = atr(high, low, close, atr_period);
    Series out(close.size(), kNaN);
    sqx::sq_sr_percent_rank(high, low, close, range, tolerance ? 0 : 1, length, out);
    if (tolerance) {
        // The kernel widens by 0 where the ATR is not defined yet; here those bars have no value.
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (!std::isfinite(range[i])) out[i] = kNaN;
        }
    }
    return out;
}

Series laguerre_rsi(Input source, double gamma) {
    return on_finite_tail(source, [&](Input x, std::span<double> out) {
        // Seeding the four stages with the first value makes them start equal, so the filter shows
        // no false move on the first row.
        double l0 = x[0], l1 = x[0], l2 = x[0], l3 = x[0];
        for (std::size_t i = 0; i < x.size(); ++i) {
            // Each later stage mixes the new value of the stage before it with old values of both,
            // so the old ones are saved before being overwritten.
            const double p0 = l0, p1 = l1, p2 = l2, p3 = l3;
            l0 = (1.0 - gamma) * x[i] + gamma * p0;
            l1 = -gamma * l0 + p0 + gamma * p1;
            l2 = -gamma * l1 + p1 + gamma * p2;
            l3 = -gamma * l2 + p2 + gamma * p3;
            const double up = std::max(l0 - l1, 0.0) + std::max(l1 - l2, 0.0) + std::max(l2 - l3, 0.0);
            const double down = std::max(l1 - l0, 0.0) + std::max(l2 - l1, 0.0) + std::max(l3 - l2, 0.0);
            // Stages 4, 2, 3, 1 give up = 4 and down = 1, so 80. When the four stages are equal
            // both sums are 0 and the result is set to 0 to avoid dividing by zero.
            if (i >= 3) out[i] = up + down == 0.0 ? 0.0 : 100.0 * up / (up + down);
        }
    });
}

Series gann_hi_lo(Input high, Input low, Input close, int period) {
    const std::size_t n = close.size();
    Series value(n, kNaN), trend(n, kNaN), highs(n, kNaN), lows(n, kNaN);
    // The kernel's trend compares each close with the previous bars' means; its value reads the
    // window that includes the current bar, so the value is taken from the previous bars here.
    sqx::sq_gann_hilo(high, low, close, period, value, trend);
    sqx::ta_sma(high, period, highs);
    sqx::ta_sma(low, period, lows);
    for (std::size_t i = 1; i < n; ++i) {
        // With period 3 and an up trend at bar 5, the value is the mean low of bars 2 to 4. A
        // trend that is neither 1 nor -1 leaves the bar undefined.
        value[i] = trend[i] == 1.0 ? lows[i - 1] : trend[i] == -1.0 ? highs[i - 1] : kNaN;
    }
    // The loop starts at 1 because bar 0 has no previous bar; this clears what the kernel may have
    // written there.
    if (n > 0) value[0] = kNaN;
    return value;
}

Series directional_ulcer_index(Input source, int period, std::string_view direction) {
    return on_finite_tail(source, [&](Input x, std::span<double> out) {
        sqx::sq_ulcer_index(x, direction == "upside" ? 2 : 1, period, out);
    });
}

Series awesome_oscillator(Input high, Input low, int fast, int slow) {
    const std::size_t n = high.size();
    Series median(n), fast_avg(n), slow_avg(n);
    // The median price needs just the high and the low, so the high fills the other two price
    // arguments.
    sqx::sq_price(high, high, low, high, sqx::PRICE_MEDIAN, median);
    sqx::ta_sma(median, fast, fast_avg);
    sqx::ta_sma(median, slow, slow_avg);
    // Subtracts in place to reuse the fast array. A NaN in either average makes the difference
    // NaN, so the result begins once both are defined.
    for (std::size_t i = 0; i < n; ++i) fast_avg[i] -= slow_avg[i];
    return fast_avg;
}

Series hull_moving_average(Input source, int period, double divisor) {
    return on_finite_tail(
        source, [&](Input x, std::span<double> out) { sqx::sq_hull_moving_average(x, period, divisor, out); });
}

Series vortex(Input high, Input low, Input close, int period, std::string_view component) {
    Series plus(close.size()), minus(close.size());
    sqx::sq_vortex(high, low, close, period, plus, minus);
    Series& out = component == "minus" ? minus : plus;
    // The kernel sums shorter windows from the first bar; only full windows count here.
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(period - 1, out.size())),
              kNaN);
    // Because out is a reference, returning it plainly would copy the series; the move takes the
    // storage of the chosen local.
    return std::move(out);
}

PeriodLevels period_ohlc(std::span<const std::int64_t> open_time, Input open, Input high, Input low, Input close,
                         const PeriodSpec& spec) {
    // Text other than "day", "week" and "month" selects the session kind. The offset, session
    // minutes and bar length go to the kernel whatever the kind.
    const int kind = spec.period == "day"     ? sqx::PERIOD_DAY
                     : spec.period == "week"  ? sqx::PERIOD_WEEK
                     : spec.period == "month" ? sqx::PERIOD_MONTH
                                              : sqx::PERIOD_SESSION;
    const std::size_t n = close.size();
    PeriodLevels out{Series(n), Series(n), Series(n), Series(n)};
    sqx::sq_period_ohlc(open_time, open, high, low, close, kind, spec.offset, spec.start_minute, spec.end_minute,
                        spec.bar_length, out.open, out.high, out.low, out.close);
    return out;
}

Series classic_pivot(const PeriodLevels& levels, std::string_view level) {
    // The close sets the length, and the high and low are read at the same indexes, so they must
    // be at least as long.
    Series out(levels.close.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double h = levels.high[i], l = levels.low[i], c = levels.close[i];
        // High 110, low 100 and close 105 give a pivot of 105, r1 to r3 of 110, 115 and 120, and
        // s1 to s3 of 100, 95 and 90. Every level uses this mean, so a NaN in one of the three
        // prices leaves the row NaN.
        const double p = (h + l + c) / 3.0;
        if (level == "r1") {
            out[i] = 2.0 * p - l;
        } else if (level == "s1") {
            out[i] = 2.0 * p - h;
        } else if (level == "r2") {
            out[i] = p + h - l;
        } else if (level == "s2") {
            out[i] = p - h + l;
        } else if (level == "r3") {
            out[i] = h + 2.0 * (p - l);
        } else if (level == "s3") {
            out[i] = l - 2.0 * (h - p);
        } else {
            // Reached for "pivot" and for text that matches no level.
            out[i] = p;
        }
    }
    return out;
}

}  // namespace corvane::visual::indicators
