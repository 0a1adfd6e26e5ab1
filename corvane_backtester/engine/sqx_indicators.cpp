/*
 * Computes technical indicator series over bar columns, writing one value per input bar into spans
 * the caller owns. Each function first checks that the lengths agree, usually rejects periods
 * below 1, then fills the outputs in one forward pass in which the value at i rests on bars up to
 * i. Warm-up bars are NaN where an indicator waits for a full window; others start from bar 0 with
 * a partial window or a seed. The shared work sits in the anonymous helpers: running sums, the
 * in-place EMA and the sliding-window extreme. Several functions keep intermediate series in their
 * output spans, so outputs must not overlap each other or the inputs.
 */
#include "corvane_backtester/engine/sqx_indicators.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine::sqx {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The first input sets the length the rest are compared with, so the input list must hold at least
// one span. Callers run this before indexing, since the loops use this one length for all their
// spans.
std::size_t checked_length(const char* fn, std::initializer_list<Input> inputs, std::initializer_list<Output> outputs) {
    const std::size_t n = inputs.begin()->size();
    for (Input in : inputs) {
        if (in.size() != n) {
            throw InvalidArgumentError(std::string(fn) + ": las entradas deben tener la misma longitud (" +
                                       std::to_string(n) + " y " + std::to_string(in.size()) + ")");
        }
    }
    for (Output out : outputs) {
        if (out.size() != n) {
            throw InvalidArgumentError(std::string(fn) + ": la salida debe tener la longitud de las entradas (" +
                                       std::to_string(n) + ", no " + std::to_string(out.size()) + ")");
        }
    }
    return n;
}

// Periods are cast to std::size_t after this check. A zero or negative one would make expressions
// such as p - 1 wrap to a huge index, or divide by zero in a ring's modulo.
void require_period(const char* fn, const char* what, int period) {
    if (period < 1) {
        throw InvalidArgumentError(std::string(fn) + ": " + what + " debe ser al menos 1 (recibido " +
                                   std::to_string(period) + ")");
    }
}

// Four parallel views of the same bars, from which at() derives one price per bar. It checks no
// bounds, so the columns must have passed checked_length.
struct Prices {
    Input open, high, low, close;

    double at(std::size_t i, int mode) const {
        switch (mode) {
            case PRICE_OPEN:
                return open[i];
            case PRICE_HIGH:
                return high[i];
            case PRICE_LOW:
                return low[i];
            case PRICE_MEDIAN:
                return (high[i] + low[i]) / 2.0;
            case PRICE_TYPICAL:
                return (high[i] + low[i] + close[i]) / 3.0;
            case PRICE_WEIGHTED:
                // The close counts twice: high 12, low 8 and close 11 give (12 + 8 + 11 + 11) / 4
                // = 10.5.
                return (high[i] + low[i] + close[i] + close[i]) / 4.0;
            default:
                // PRICE_CLOSE and any unknown mode end here, so a bad mode reads the close instead
                // of failing.
                return close[i];
        }
    }
};

// TA-Lib's SMA arithmetic over value(i): the running total gains the newest value before the
// average is taken and loses the oldest after, in that order, so results match it bit for bit.
template <class Value>
void running_sma(std::size_t n, int period, Value value, Output out) {
    const auto p = static_cast<std::size_t>(period);
    // The output is wiped before value(i) is first called, so value must not read from out.
    std::fill(out.begin(), out.end(), kNaN);
    if (n < p) return;
    double total = 0.0;
    std::size_t i = 0;
    // Primes the total with period - 1 values so that the next one completes a window. For period
    // 3 over 1, 2, 3, 4 the total starts at 3, becomes 6 (average 2), drops the 1 to 5, then
    // becomes 9 (average 3).
    for (; i + 1 < p; ++i) total += value(i);
    for (std::size_t trailing = 0; i < n; ++i, ++trailing) {
        // A NaN that enters the total cannot be subtracted out again, so each later average is NaN
        // as well.
        total += value(i);
        const double sum = total;
        total -= value(trailing);
        out[i] = sum / static_cast<double>(period);
    }
}

// TA-Lib's EMA written in place: out holds the input on entry and the average on return.
void ema_in_place(int period, Output values) {
    // Works forward over a single span: each input is read just before its slot is overwritten,
    // and the running average lives in prev.
    const std::size_t n = values.size();
    const auto p = static_cast<std::size_t>(period);
    if (n < p) {
        std::fill(values.begin(), values.end(), kNaN);
        return;
    }
    // For period 3, k is 0.5. Over 2, 4, 6, 10 the seed is 4 at index 2, and the next value is (10
    // - 4) * 0.5 + 4 = 7.
    const double k = 2.0 / (static_cast<double>(period) + 1.0);
    double seed = 0.0;
    // The seed is the plain mean of the first period values. It has to be summed before the fill
    // below wipes those inputs.
    for (std::size_t i = 0; i < p; ++i) seed += values[i];
    double prev = seed / static_cast<double>(period);
    std::fill(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(p - 1), kNaN);
    values[p - 1] = prev;
    for (std::size_t i = p; i < n; ++i) {
        prev = ((values[i] - prev) * k) + prev;
        values[i] = prev;
    }
}

// Python's round(x, 8) without its text round trip: scaling is exact enough to decide the
// rounding direction except near a half, where the exact decimal rounding decides.
double round8(double x) {
    if (!std::isfinite(x)) return x;
    const double scaled = x * 1e8;
    // Below 2^40, which is |x| of about 10995, neighbouring doubles are at most 2^-13 apart, well
    // inside the 1e-3 margin used below. Larger values lose that guarantee and take the exact
    // route.
    if (std::fabs(scaled) >= 0x1p40) return common::py_round(x, 8);
    const double whole = std::nearbyint(scaled);
    // Fractions within 0.001 of a half are handed to the exact rounding, because the error of the
    // multiplication could push them to the wrong side.
    if (std::fabs(scaled - whole) > 0.5 - 1e-3) return common::py_round(x, 8);
    return whole / 1e8;
}

// Indices of a sliding window's running extreme, oldest first (a monotonic queue in a ring of
// the window's size), so each bar is pushed and popped once whatever the period.
class WindowExtreme {
public:
    // The period must be at least 1: it sizes the ring and is the divisor of each modulo. Bars are
    // to be pushed with consecutive indices, since one push evicts at most one expired bar.
    explicit WindowExtreme(std::size_t period) : ring_(period), period_(period) {}

    // Adds bar i of `values` and drops bars that left the window; `better` says which of two
    // values the extreme keeps.
    template <class Better>
    void push(Input values, std::size_t i, Better better) {
        // The bar leaving the window goes first, so the ring never holds more than the period.
        if (size_ > 0 && front() + period_ <= i) {
            // With period 3, pushing bar 3 drops index 0, because 0 + 3 <= 3.
            head_ = (head_ + 1) % period_;
            --size_;
        }
        while (size_ > 0 && !better(values[back()], values[i])) --size_;
        // By now the bars at the back that the new one beats are gone, so the queue runs from best
        // to worst. For highs 5, 3, 4 with period 3, bar 2 removes bar 1 and leaves indices 0 and
        // 2, with the window's high at the front.
        ring_[(head_ + size_) % period_] = i;
        ++size_;
    }
    // Index of the bar holding the extreme, not its value. It is valid only once a bar has been
    // pushed.
    std::size_t front() const { return ring_[head_]; }

private:
    // Needs a non-empty queue, or size_ - 1 would wrap; push tests size_ before each call.
    std::size_t back() const { return ring_[(head_ + size_ - 1) % period_]; }

    // Holds bar indices, not prices, so that expiry can be decided from the position alone.
    std::vector<std::size_t> ring_;
    std::size_t period_;
    // Slot of the oldest live index; the size_ live entries follow it, wrapping at the ring's end.
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// (highest high + lowest low) / 2 of the last `period` bars.
void donchian_middle(Input high, Input low, int period, Output out) {
    // The high and the low are tracked by separate queues, as they usually come from different
    // bars. Highs 10, 14 and lows 9, 11 in a window of two give (14 + 9) / 2 = 11.5.
    const auto p = static_cast<std::size_t>(period);
    std::fill(out.begin(), out.end(), kNaN);
    if (high.size() < p) return;
    WindowExtreme highest(p), lowest(p);
    for (std::size_t i = 0; i < high.size(); ++i) {
        highest.push(high, i, [](double kept, double next) { return kept > next; });
        lowest.push(low, i, [](double kept, double next) { return kept < next; });
        if (i + 1 >= p) out[i] = (high[highest.front()] + low[lowest.front()]) / 2.0;
    }
}

// Mean of the last `window` values of `in`, or of all values so far before a full window.
void expanding_rolling_mean(Input in, int window, Output out) {
    const auto w = static_cast<std::size_t>(window);
    for (std::size_t i = 0; i < in.size(); ++i) {
        // With window 3, bar 1 averages bars 0 and 1, while bar 4 averages bars 2 to 4.
        const std::size_t first = i + 1 >= w ? i + 1 - w : 0;
        double sum = 0.0;
        // The sum is taken afresh from older values of in, so out must be a different span. The
        // cost grows with the window.
        for (std::size_t j = first; j <= i; ++j) sum += in[j];
        out[i] = sum / static_cast<double>(i + 1 - first);
    }
}

// Uses out for three stages in turn: the chosen price, its EMA, then side minus that EMA. The
// EMA's NaN warm-up passes through the subtraction, so the first period - 1 bars stay NaN. The
// length of side is not checked here; the callers pass high or low, which are.
void power(const char* fn, Input open, Input high, Input low, Input close, int period, int price_mode, Input side,
           Output out) {
    checked_length(fn, {open, high, low, close}, {out});
    require_period(fn, "el período", period);
    const Prices px{open, high, low, close};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = px.at(i, price_mode);
    ema_in_place(period, out);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = side[i] - out[i];
}

}  // namespace

// Needs no warm-up, as each bar's value comes from that bar alone.
void sq_price(Input open, Input high, Input low, Input close, int mode, Output out) {
    checked_length("sq_price", {open, high, low, close}, {out});
    const Prices px{open, high, low, close};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = px.at(i, mode);
}

// A NaN in the input enters the seed or the running average and stays there, so the output is NaN
// from that point on.
void ta_ema(Input in, int period, Output out) {
    checked_length("ta_ema", {in}, {out});
    require_period("ta_ema", "el período", period);
    std::copy(in.begin(), in.end(), out.begin());
    ema_in_place(period, out);
}

// The output is filled with NaN before the input is read, so the two spans must not overlap.
void ta_sma(Input in, int period, Output out) {
    checked_length("ta_sma", {in}, {out});
    require_period("ta_sma", "el período", period);
    running_sma(
        in.size(), period, [&](std::size_t i) { return in[i]; }, out);
}

// Divides the price's distance from its window mean by 0.015 times the mean absolute deviation.
// Here a period of zero or less yields a series of NaN instead of an error, as does one longer
// than the data.
void sq_cci(Input open, Input high, Input low, Input close, int period, int price_mode, Output out) {
    const std::size_t n = checked_length("sq_cci", {open, high, low, close}, {out});
    std::fill(out.begin(), out.end(), kNaN);
    if (period <= 0 || n < static_cast<std::size_t>(period)) return;
    const auto p = static_cast<std::size_t>(period);
    const Prices px{open, high, low, close};
    for (std::size_t i = p - 1; i < n; ++i) {
        const std::size_t first = i + 1 - p;
        double sum = 0.0;
        for (std::size_t j = first; j <= i; ++j) sum += px.at(j, price_mode);
        // Prices 10, 11, 15 with period 3 have mean 12 and deviations 2 + 1 + 3 = 6. That makes d
        // = 0.015 * 2 = 0.03 and the result (15 - 12) / 0.03 = 100.
        const double mean = sum / static_cast<double>(period);
        double deviation = 0.0;
        for (std::size_t j = first; j <= i; ++j) deviation += std::fabs(px.at(j, price_mode) - mean);
        const double d = 0.015 * (deviation / static_cast<double>(period));
        // A flat window has practically no deviation, so it reports 0.0 instead of dividing by
        // almost nothing.
        out[i] = d < 1e-10 ? 0.0 : (px.at(i, price_mode) - mean) / d;
    }
}

// The distance of the high above the EMA of the chosen price; the bears variant below uses the
// low, so it turns negative when the bar dips under the average.
void sq_bulls_power(Input open, Input high, Input low, Input close, int period, int price_mode, Output out) {
    power("sq_bulls_power", open, high, low, close, period, price_mode, high, out);
}

void sq_bears_power(Input open, Input high, Input low, Input close, int period, int price_mode, Output out) {
    power("sq_bears_power", open, high, low, close, period, price_mode, low, out);
}

// Each pass settles the level projected for bar i, reversing if the bar crossed it, and then
// projects the level of bar i + 1. Fewer than three bars give NaN throughout.
void sq_parabolic_sar(Input high, Input low, double step, double maximum, Output sar) {
    const std::size_t n = checked_length("sq_parabolic_sar", {high, low}, {sar});
    if (n < 3) {
        std::fill(sar.begin(), sar.end(), kNaN);
        return;
    }
    // Extreme point and acceleration of the previous bar; only i - 1 is ever read back.
    double ep_prev = low[1];
    double af_prev = step;
    bool is_long = false;
    // Marks where the current trend began: the range searched for the new level on a reversal
    // starts here, and the reversal bar itself is kept from raising the acceleration.
    std::size_t last_reversal = 0;
    sar[0] = high[0];
    // The run starts short. As this level is at least high[1], the first pass cannot reverse.
    sar[1] = std::max(high[0], high[1]);
    // Stops one bar before the end because each pass writes sar[i + 1].
    for (std::size_t i = 1; i + 1 < n; ++i) {
        double ep = ep_prev;
        double af = af_prev;
        if (is_long && sar[i] > low[i]) {
            is_long = false;
            // On a turn to short the level jumps to the highest high from the previous reversal up
            // to and including bar i. The turn to long mirrors it with the lowest low.
            sar[i] = *std::max_element(high.begin() + static_cast<std::ptrdiff_t>(last_reversal),
                                       high.begin() + static_cast<std::ptrdiff_t>(i + 1));
            ep = low[i];
            af = step;
            last_reversal = i;
        } else if (!is_long && sar[i] < high[i]) {
            is_long = true;
            sar[i] = *std::min_element(low.begin() + static_cast<std::ptrdiff_t>(last_reversal),
                                       low.begin() + static_cast<std::ptrdiff_t>(i + 1));
            ep = high[i];
            af = step;
            last_reversal = i;
        }
        if (is_long) {
            // A new extreme raises the acceleration by one step up to the maximum. On a reversal
            // bar the extreme and the acceleration have just been reset, so this is skipped.
            if (i != last_reversal && high[i] > ep_prev) {
                ep = high[i];
                af = std::min(af_prev + step, maximum);
            }
            double next = sar[i] + af * (ep - sar[i]);
            // A long stop may not sit above the lows of the last two bars. From 10 with extreme 12
            // and acceleration 0.02 it would move to 10.04; with lows of 10.03 and 10.10 it is
            // held at 10.03.
            if (next > low[i] || next > low[i - 1]) next = std::min(low[i], low[i - 1]);
            sar[i + 1] = next;
        } else {
            if (i != last_reversal && low[i] < ep_prev) {
                ep = low[i];
                af = std::min(af_prev + step, maximum);
            }
            double next = sar[i] + af * (ep - sar[i]);
            // The short side mirrors this: the level may not fall below the highs of the last two
            // bars.
            if (next < high[i] || next < high[i - 1]) next = std::max(high[i], high[i - 1]);
            sar[i + 1] = next;
        }
        ep_prev = ep;
        af_prev = af;
    }
}

// Smooths the true range with a divisor that grows from 1 to the period, so there is a value from
// bar 0. Ranges 2, 4, 3, 6 with period 3 give 2, (2 + 4) / 2 = 3, (2 * 3 + 3) / 3 = 3 and (2 * 3 +
// 6) / 3 = 4.
void sq_atr(Input high, Input low, Input close, int period, Output out) {
    const std::size_t n = checked_length("sq_atr", {high, low, close}, {out});
    require_period("sq_atr", "el período", period);
    if (n == 0) return;
    out[0] = high[0] - low[0];
    for (std::size_t i = 1; i < n; ++i) {
        const double range =
            std::max({high[i] - low[i], std::fabs(low[i] - close[i - 1]), std::fabs(high[i] - close[i - 1])});
        const double divisor = static_cast<double>(std::min<std::size_t>(i + 1, static_cast<std::size_t>(period)));
        // A NaN average is replaced by 0.0, so one bad bar does not turn the rest of the series
        // into NaN.
        const double prev = std::isnan(out[i - 1]) ? 0.0 : out[i - 1];
        out[i] = ((divisor - 1.0) * prev + range) / divisor;
    }
}

// The bands lie at a multiple of the average high-low range around the average typical price. A
// middle of 100, an average range of 2 and a multiplier of 1.5 give 103 and 97. All three lines
// are NaN for the first period - 1 bars.
void sq_keltner_channel(Input high, Input low, Input close, int period, double multiplier, Output upper, Output middle,
                        Output lower) {
    const std::size_t n = checked_length("sq_keltner_channel", {high, low, close}, {upper, middle, lower});
    require_period("sq_keltner_channel", "el período", period);
    running_sma(
        n, period, [&](std::size_t i) { return (high[i] + low[i] + close[i]) / 3.0; }, middle);
    // The width goes through `lower` before the bands overwrite it.
    running_sma(
        n, period, [&](std::size_t i) { return high[i] - low[i]; }, lower);
    for (std::size_t i = 0; i < n; ++i) {
        const double width = multiplier * lower[i];
        upper[i] = middle[i] + width;
        lower[i] = middle[i] - width;
    }
}

// The difference between the 5-bar and the 34-bar average of the bar medians. The slow average is
// written to out first and then replaced bar by bar.
void sq_awesome_oscillator(Input high, Input low, Output out) {
    const std::size_t n = checked_length("sq_awesome_oscillator", {high, low}, {out});
    const auto median = [&](std::size_t i) { return (high[i] + low[i]) / 2.0; };
    running_sma(n, 34, median, out);
    if (n < 34) return;
    // The fast average, by the same arithmetic, subtracted as it goes.
    double total = 0.0;
    std::size_t i = 0;
    // Four medians are summed ahead, so the fifth completes the first fast window.
    for (; i < 4; ++i) total += median(i);
    for (std::size_t trailing = 0; i < n; ++i, ++trailing) {
        total += median(i);
        const double fast = total / 5.0;
        total -= median(trailing);
        // The fast total has to roll from the start, but bar 33 is the first with a slow average;
        // earlier bars keep their NaN.
        if (i >= 33) out[i] = fast - out[i];
    }
}

// Each line is stored at the bar it was computed on, with no forward shift of the two senkou
// lines. Each donchian line is NaN until its own window is full.
void sq_ichimoku(Input high, Input low, Input close, int tenkan_period, int kijun_period, int senkou_b_period,
                 Output tenkan, Output kijun, Output senkou_a, Output senkou_b, Output lagging) {
    const std::size_t n =
        checked_length("sq_ichimoku", {high, low, close}, {tenkan, kijun, senkou_a, senkou_b, lagging});
    require_period("sq_ichimoku", "el período tenkan", tenkan_period);
    require_period("sq_ichimoku", "el período kijun", kijun_period);
    require_period("sq_ichimoku", "el período senkou B", senkou_b_period);
    donchian_middle(high, low, tenkan_period, tenkan);
    donchian_middle(high, low, kijun_period, kijun);
    donchian_middle(high, low, senkou_b_period, senkou_b);
    // NaN until both lines it averages are ready, which is set by the longer of their two periods.
    for (std::size_t i = 0; i < n; ++i) senkou_a[i] = (tenkan[i] + kijun[i]) / 2.0;
    // The chart draws the lagging line kijun bars back, which reads closes not yet visible here:
    // for strategies its value at j is close[j], the close that the chart shows at j - kijun.
    std::copy(close.begin(), close.end(), lagging.begin());
}

// Computes raw %K, averages it over slowing into main, then averages main over d_period into
// signal. Both averages use what they have before a full window, so there is no NaN warm-up.
void sq_stochastic(Input high, Input low, Input close, int k_period, int d_period, int slowing, Output main,
                   Output signal) {
    const std::size_t n = checked_length("sq_stochastic", {high, low, close}, {main, signal});
    require_period("sq_stochastic", "el período %K", k_period);
    require_period("sq_stochastic", "el período %D", d_period);
    require_period("sq_stochastic", "el suavizado", slowing);
    const auto k = static_cast<std::size_t>(k_period);
    // Raw %K is kept in `signal` until the signal line replaces it.
    Output raw = signal;
    WindowExtreme highest_of(k), lowest_of(k);
    for (std::size_t i = 0; i < n; ++i) {
        highest_of.push(high, i, [](double kept, double next) { return kept > next; });
        lowest_of.push(low, i, [](double kept, double next) { return kept < next; });
        double highest = 50.0;
        double lowest = 50.0;
        // Until bar k + 1 both extremes stay at 50, which makes the range zero and the raw value
        // 50. With a %K period of 5, bars 0 to 5 read 50 and bar 6 is the first to use its window,
        // though the queues are fed from bar 0.
        if (i >= k + 1) {
            highest = high[highest_of.front()];
            lowest = low[lowest_of.front()];
        }
        const double den = round8(highest - lowest);
        // A window without range repeats the previous raw value; the rounding above makes float
        // noise count as no range.
        if (std::fabs(den) < 1e-8) {
            raw[i] = i == 0 ? 50.0 : raw[i - 1];
        } else {
            const double num = round8(close[i] - lowest);
            // With high 1.2, low 1.1 and close 1.15 this gives 50. The clamp covers a close
            // outside the window's range and the rounding of both terms.
            raw[i] = std::clamp(100.0 * num / den, 0.0, 100.0);
        }
    }
    // The order matters: main has to be finished from the raw values before the next call
    // overwrites them in signal.
    expanding_rolling_mean(raw, slowing, main);
    expanding_rolling_mean(main, d_period, signal);
}

namespace {

// Strict comparison drops an older bar when an equal one arrives. The extreme's value is the same
// either way, so this suits callers that read the value and not its age.
constexpr auto kHigher = [](double kept, double next) { return kept > next; };
constexpr auto kLower = [](double kept, double next) { return kept < next; };
// Keeping equal values leaves the oldest of them at the front of the window.
constexpr auto kHigherOrEqual = [](double kept, double next) { return kept >= next; };
constexpr auto kLowerOrEqual = [](double kept, double next) { return kept <= next; };

// out[i] = extreme of the window ending at i (report(i, front index)), NaN before a full window.
template <class Better, class Report>
void rolling_extreme(Input in, int period, Better better, Report report) {
    // Bars before a full window are not reported at all, so callers must have set those outputs to
    // NaN beforehand.
    const auto p = static_cast<std::size_t>(period);
    if (in.size() < p) return;
    WindowExtreme extreme(p);
    for (std::size_t i = 0; i < in.size(); ++i) {
        extreme.push(in, i, better);
        if (i + 1 >= p) report(i, extreme.front());
    }
}

void fill_nan(std::initializer_list<Output> outputs) {
    for (Output out : outputs) std::fill(out.begin(), out.end(), kNaN);
}

}  // namespace

// The output is cleared before the window reads the input, so the two must be different spans; the
// same holds for the other extremes below.
void sq_highest(Input in, int period, Output out) {
    checked_length("sq_highest", {in}, {out});
    require_period("sq_highest", "el período", period);
    fill_nan({out});
    rolling_extreme(in, period, kHigher, [&](std::size_t i, std::size_t at) { out[i] = in[at]; });
}

void sq_lowest(Input in, int period, Output out) {
    checked_length("sq_lowest", {in}, {out});
    require_period("sq_lowest", "el período", period);
    fill_nan({out});
    rolling_extreme(in, period, kLower, [&](std::size_t i, std::size_t at) { out[i] = in[at]; });
}

// Answers how many bars ago the window's high occurred: 0 for the current bar, up to period - 1.
// Among equal highs the oldest counts, so 5, 7, 7 with period 3 gives 1, not 0.
void sq_highest_index(Input in, int period, Output out) {
    checked_length("sq_highest_index", {in}, {out});
    require_period("sq_highest_index", "el período", period);
    fill_nan({out});
    rolling_extreme(in, period, kHigherOrEqual,
                    [&](std::size_t i, std::size_t at) { out[i] = static_cast<double>(i - at); });
}

void sq_lowest_index(Input in, int period, Output out) {
    checked_length("sq_lowest_index", {in}, {out});
    require_period("sq_lowest_index", "el período", period);
    fill_nan({out});
    rolling_extreme(in, period, kLowerOrEqual,
                    [&](std::size_t i, std::size_t at) { out[i] = static_cast<double>(i - at); });
}

// Turns the age of the window's high and low into a score. The window holds period bars, so the
// largest age is period - 1 and the lowest score is 100 / period: with period 5, age 0 gives 100
// and age 4 gives 20.
void sq_aroon(Input high, Input low, int period, Output bulls, Output bears) {
    checked_length("sq_aroon", {high, low}, {bulls, bears});
    require_period("sq_aroon", "el período", period);
    fill_nan({bulls, bears});
    const double p = period;
    rolling_extreme(high, period, kHigherOrEqual,
                    [&](std::size_t i, std::size_t at) { bulls[i] = 100.0 - static_cast<double>(i - at) * 100.0 / p; });
    rolling_extreme(low, period, kLowerOrEqual,
                    [&](std::size_t i, std::size_t at) { bears[i] = 100.0 - static_cast<double>(i - at) * 100.0 / p; });
}

void sq_true_range(Input high, Input low, Input close, Output out) {
    const std::size_t n = checked_length("sq_true_range", {high, low, close}, {out});
    if (n == 0) return;
    out[0] = high[0] - low[0];
    for (std::size_t i = 1; i < n; ++i) {
        // Stretching the bar to include the previous close covers gaps. A previous close of 10
        // followed by high 9 and low 8 gives 10 - 8 = 2, not 1.
        out[i] = std::max(high[i], close[i - 1]) - std::min(low[i], close[i - 1]);
    }
}

// Percentage change against the close period bars earlier, so the first period bars are NaN. A
// move from 50 to 55 gives 10, and a base of zero gives 0.0.
void sq_roc(Input close, int period, Output out) {
    const std::size_t n = checked_length("sq_roc", {close}, {out});
    require_period("sq_roc", "el período", period);
    fill_nan({out});
    const auto p = static_cast<std::size_t>(period);
    for (std::size_t i = p; i < n; ++i) {
        const double base = close[i - p];
        out[i] = base == 0.0 ? 0.0 : (close[i] - base) / base * 100.0;
    }
}

// Smooths directional moves and true range, turns them into the two DI lines, and smooths their
// relative difference into adx. There is no NaN warm-up: bar 0 is 0.0 and the early values build
// up from it.
void sq_adx(Input high, Input low, Input close, int period, Output adx, Output plus_di, Output minus_di) {
    const std::size_t n = checked_length("sq_adx", {high, low, close}, {adx, plus_di, minus_di});
    require_period("sq_adx", "el período", period);
    if (n == 0) return;
    const double p = period;
    double smoothed_range = high[0] - low[0];
    double plus_sum = 0.0;
    double minus_sum = 0.0;
    adx[0] = plus_di[0] = minus_di[0] = 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        // Rounding to 8 decimals lets moves that differ only by float noise compare as equal
        // below.
        const double up = round8(high[i] - high[i - 1]);
        const double down = round8(low[i - 1] - low[i]);
        const double to_high = round8(high[i] - close[i - 1]);
        const double to_low = round8(low[i] - close[i - 1]);
        const double range = std::max({std::fabs(to_low), high[i] - low[i], std::fabs(to_high)});
        // Only the larger of the two moves counts, and only if positive: up 3 and down 1 give 3
        // and 0. Equal moves count for neither side.
        const double plus_dm = up > down ? std::max(up, 0.0) : 0.0;
        const double minus_dm = down > up ? std::max(down, 0.0) : 0.0;
        // The first period bars, bar 0 included, are plainly summed. After that each step removes
        // one period-th of the sum and adds the new value: with period 14, a sum of 28 and a new
        // range of 3 become 28 - 2 + 3 = 29.
        if (i < static_cast<std::size_t>(period)) {
            smoothed_range = round8(smoothed_range + range);
            plus_sum += plus_dm;
            minus_sum += minus_dm;
        } else {
            smoothed_range = round8(smoothed_range - smoothed_range / p + range);
            plus_sum = plus_sum - plus_sum / p + plus_dm;
            minus_sum = minus_sum - minus_sum / p + minus_dm;
        }
        plus_di[i] = smoothed_range == 0.0 ? 0.0 : 100.0 * plus_sum / smoothed_range;
        minus_di[i] = smoothed_range == 0.0 ? 0.0 : 100.0 * minus_sum / smoothed_range;
        const double di_sum = round8(plus_di[i] + minus_di[i]);
        // When both DI lines are zero the value is set to 50 outright, without blending in the
        // previous one. Otherwise the divisor is the full period from the start, so with period 14
        // a first reading of 100 moves adx from 0 to about 7.1.
        adx[i] =
            di_sum == 0.0 ? 50.0 : ((p - 1.0) * adx[i - 1] + 100.0 * std::fabs(plus_di[i] - minus_di[i]) / di_sum) / p;
    }
}

// Places the close inside the window's range, from 0 at the high to -100 at the low. High 12, low
// 8 and close 11 give -(12 - 11) * 100 / 4 = -25.
void sq_wpr(Input high, Input low, Input close, int period, Output out) {
    const std::size_t n = checked_length("sq_wpr", {high, low, close}, {out});
    require_period("sq_wpr", "el período", period);
    fill_nan({out});
    const auto p = static_cast<std::size_t>(period);
    if (n < p) return;
    WindowExtreme highest(p), lowest(p);
    for (std::size_t i = 0; i < n; ++i) {
        highest.push(high, i, kHigher);
        lowest.push(low, i, kLower);
        if (i + 1 < p) continue;
        const double hh = high[highest.front()];
        const double ll = low[lowest.front()];
        if (hh != ll) {
            out[i] = -(hh - close[i]) * 100.0 / (hh - ll);
        } else {
            // A window without range repeats the previous value, or gives 0.0 when there is none
            // yet.
            out[i] = i > 0 && !std::isnan(out[i - 1]) ? out[i - 1] : 0.0;
        }
    }
}

// Builds its bands like sq_keltner_channel, with lower holding the average range meanwhile, but
// centres them on the average close instead of the typical price.
void sq_mt_keltner_channel(Input high, Input low, Input close, int period, double multiplier, Output upper,
                           Output middle, Output lower) {
    const std::size_t n = checked_length("sq_mt_keltner_channel", {high, low, close}, {upper, middle, lower});
    require_period("sq_mt_keltner_channel", "el período", period);
    running_sma(
        n, period, [&](std::size_t i) { return close[i]; }, middle);
    running_sma(
        n, period, [&](std::size_t i) { return high[i] - low[i]; }, lower);
    for (std::size_t i = 0; i < n; ++i) {
        const double width = multiplier * lower[i];
        upper[i] = middle[i] + width;
        lower[i] = middle[i] - width;
    }
}

// Distance between the two bands as a fraction of the mean, using the population deviation. Prices
// 9 and 11 with period 2 have mean 10 and deviation 1, so std_dev 2 gives 2 * 2 * 1 / 10 = 0.4.
void sq_bb_width_ratio(Input price, int period, double std_dev, Output out) {
    const std::size_t n = checked_length("sq_bb_width_ratio", {price}, {out});
    require_period("sq_bb_width_ratio", "el período", period);
    fill_nan({out});
    const auto p = static_cast<std::size_t>(period);
    // Two passes per window: a running sum of squares loses the variance of a flat window.
    for (std::size_t i = p - 1; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t j = i + 1 - p; j <= i; ++j) sum += price[j];
        const double mean = sum / static_cast<double>(p);
        double squares = 0.0;
        for (std::size_t j = i + 1 - p; j <= i; ++j) squares += (price[j] - mean) * (price[j] - mean);
        const double sd = std::sqrt(squares / static_cast<double>(p));
        out[i] = mean == 0.0 ? 0.0 : 2.0 * std_dev * sd / mean;
    }
}

// Divides the summed up and down movements by the summed true range of the same bars. Before a
// full window it sums the bars so far, so values start at bar 0.
void sq_vortex(Input high, Input low, Input close, int period, Output plus, Output minus) {
    const std::size_t n = checked_length("sq_vortex", {high, low, close}, {plus, minus});
    require_period("sq_vortex", "el período", period);
    const auto p = static_cast<std::size_t>(period);
    const auto range = [&](std::size_t i) {
        return i == 0 ? high[0] - low[0] : std::max(high[i], close[i - 1]) - std::min(low[i], close[i - 1]);
    };
    // Bar 0 has no predecessor and is compared with itself, which makes both its movements equal
    // to its own range.
    const auto vm_plus = [&](std::size_t i) { return std::fabs(high[i] - (i == 0 ? low[0] : low[i - 1])); };
    const auto vm_minus = [&](std::size_t i) { return std::fabs(low[i] - (i == 0 ? high[0] : high[i - 1])); };
    for (std::size_t i = 0; i < n; ++i) {
        double ranges = 0.0, ups = 0.0, downs = 0.0;
        for (std::size_t j = i + 1 >= p ? i + 1 - p : 0; j <= i; ++j) {
            ranges += range(j);
            ups += vm_plus(j);
            downs += vm_minus(j);
        }
        // Bars without any range give no ratio, so the result is NaN instead of a division by
        // zero.
        plus[i] = ranges == 0.0 ? kNaN : ups / ranges;
        minus[i] = ranges == 0.0 ? kNaN : downs / ranges;
    }
}

// Fits a least-squares line to each window and returns its value at the newest bar.
void sq_linreg(Input price, int period, Output out) {
    const std::size_t n = checked_length("sq_linreg", {price}, {out});
    require_period("sq_linreg", "el período", period);
    fill_nan({out});
    const auto p = static_cast<std::size_t>(period);
    const double pd = period;
    // b is the sum of the positions 0 to period - 1 and q the sum of their squares. They are the
    // same for each window, so they are worked out once.
    const double b = pd * (pd - 1.0) / 2.0;
    const double q = (pd - 1.0) * pd * (2.0 * pd - 1.0) / 6.0;
    const double den = b * b - pd * q;
    for (std::size_t i = p - 1; i < n; ++i) {
        double y = 0.0, xy = 0.0;
        // Here x counts backwards from the newest bar. The sign of den makes up for that, so slope
        // comes out per bar forward in time and intercept belongs to the oldest bar.
        for (std::size_t x = 0; x < p; ++x) {
            y += price[i - x];
            xy += static_cast<double>(x) * price[i - x];
        }
        // Prices 1, 2, 3 give b = 3, q = 5, den = -6, y = 6 and xy = 4, so slope is (12 - 18) / -6
        // = 1, intercept 1 and the result 3. With period 1 den is zero, and the result is the
        // price itself.
        const double slope = den == 0.0 ? 0.0 : (pd * xy - b * y) / den;
        const double intercept = (y - slope * b) / pd;
        out[i] = intercept + slope * (pd - 1.0);
    }
}

void sq_rolling_vwap(Input open, Input high, Input low, Input close, Input volume, int period, Output out) {
    const std::size_t n = checked_length("sq_rolling_vwap", {open, high, low, close, volume}, {out});
    require_period("sq_rolling_vwap", "el período", period);
    fill_nan({out});
    const auto p = static_cast<std::size_t>(period);
    for (std::size_t i = p - 1; i < n; ++i) {
        double weighted = 0.0, volumes = 0.0;
        for (std::size_t j = i + 1 - p; j <= i; ++j) {
            // Each bar's four-price mean is weighted by its volume: means 10 and 20 with volumes 1
            // and 3 give 70 / 4 = 17.5.
            weighted += (open[j] + high[j] + low[j] + close[j]) / 4.0 * volume[j];
            volumes += volume[j];
        }
        // A window without volume has no price level; 0.0 would read as a ready price below all.
        out[i] = volumes == 0.0 ? kNaN : weighted / volumes;
    }
}

namespace {

// Σ |x[i−k] − x[i−k−1]| for k = 0..p−1.
double path_length(Input x, std::size_t i, std::size_t p) {
    // Needs i >= p, because the last term reads x[i - p].
    double noise = 0.0;
    for (std::size_t k = 0; k < p; ++k) noise += std::fabs(x[i - k] - x[i - k - 1]);
    return noise;
}

}  // namespace

void sq_efficiency_ratio(Input close, int period, Output out) {
    const std::size_t n = checked_length("sq_efficiency_ratio", {close}, {out});
    require_period("sq_efficiency_ratio", "el período", period);
    fill_nan({out});
    const auto p = static_cast<std::size_t>(period);
    for (std::size_t i = p; i < n; ++i) {
        const double noise = path_length(close, i, p);
        // Net move over distance travelled: 1 for a straight run, near 0 for a choppy one. Closes
        // 1, 3, 2, 4 with period 3 give 3 / (2 + 1 + 2) = 0.6, and a window without movement gives
        // 0.0.
        out[i] = noise == 0.0 ? 0.0 : std::fabs(close[i] - close[i - p]) / noise;
    }
}

// An average whose speed follows the efficiency of the last period moves: quick in a straight run,
// slow in a choppy one.
void sq_kama(Input open, int period, int fast_period, int slow_period, Output out) {
    const std::size_t n = checked_length("sq_kama", {open}, {out});
    require_period("sq_kama", "el período", period);
    require_period("sq_kama", "el período rápido", fast_period);
    require_period("sq_kama", "el período lento", slow_period);
    fill_nan({out});
    const auto p = static_cast<std::size_t>(period);
    if (n <= p) return;
    const double fast = 2.0 / (fast_period + 1.0);
    const double slow = 2.0 / (slow_period + 1.0);
    // The recursion needs a previous value, so the price itself stands at p - 1 as the seed. With
    // n <= p nothing is written and the output stays NaN.
    out[p - 1] = open[p - 1];
    for (std::size_t i = p; i < n; ++i) {
        const double noise = path_length(open, i, p);
        const double er = noise == 0.0 ? 0.0 : std::fabs(open[i] - open[i - p]) / noise;
        // With fast 2 and slow 30, efficiency 1 gives 0.667 and efficiency 0 gives 0.065. Squared
        // below, these move the average by about 44% or 0.4% of the gap.
        const double sc = er * (fast - slow) + slow;
        out[i] = sc * sc * (open[i] - out[i - 1]) + out[i - 1];
    }
}

void sq_gann_hilo(Input high, Input low, Input close, int period, Output value, Output trend) {
    const std::size_t n = checked_length("sq_gann_hilo", {high, low, close}, {value, trend});
    require_period("sq_gann_hilo", "el período", period);
    // The averages of the highs and lows live in the outputs until the trend replaces them.
    Output highs = value, lows = trend;
    ta_sma(high, period, highs);
    ta_sma(low, period, lows);
    int state = 0;
    double prev_high_avg = kNaN, prev_low_avg = kNaN;
    for (std::size_t i = 0; i < n; ++i) {
        // Both averages are copied out before value[i] and trend[i] are written, since those
        // writes destroy them.
        const double high_avg = highs[i], low_avg = lows[i];
        if (i > 0) {
            // The close is compared with the averages of the bar before, not its own. Between the
            // two averages the state stays as it was, and it is 0 until the first break.
            if (!std::isnan(prev_high_avg) && close[i] > prev_high_avg) state = 1;
            if (!std::isnan(prev_low_avg) && close[i] < prev_low_avg) state = -1;
        }
        // An up trend shows the average of the lows, a down trend the average of the highs. Both
        // outputs are NaN until a trend exists.
        value[i] = state == 1 ? low_avg : state == -1 ? high_avg : kNaN;
        trend[i] = state == 0 ? kNaN : static_cast<double>(state);
        prev_high_avg = high_avg;
        prev_low_avg = low_avg;
    }
}

// A trailing level that switches band when the close crosses it and otherwise is moved only as far
// as needed to stay between the two bands.
void sq_supertrend(Input high, Input low, Input close, Input atr, double multiplier, Output out) {
    const std::size_t n = checked_length("sq_supertrend", {high, low, close, atr}, {out});
    for (std::size_t i = 0; i < n; ++i) {
        if (std::isnan(atr[i])) {
            out[i] = kNaN;
            continue;
        }
        const double mid = (high[i] + low[i]) / 2.0;
        const double upper = mid + multiplier * atr[i];
        const double lower = mid - multiplier * atr[i];
        // Without a previous level, at the start or after a NaN atr, the level counts as 0.0. With
        // positive prices and a positive lower band the series therefore begins on the lower band.
        const double q = i > 0 && !std::isnan(out[i - 1]) ? out[i - 1] : 0.0;
        const double pc = i > 0 ? close[i - 1] : 0.0;
        const double c = close[i];
        // A cross means that the previous close was on the other side of the old level or exactly
        // on it; the new level is then taken from the opposite band.
        if (c > q && pc <= q) {
            out[i] = lower;
        } else if (c < q && pc >= q) {
            // Without a cross the old level is kept unless a band has passed it. A level of 98
            // rises to 99 when the lower band reaches 99, but stays at 98 if that band falls back
            // to 97.
            out[i] = upper;
        } else if (q < lower) {
            out[i] = lower;
        } else if (q > upper) {
            out[i] = upper;
        } else {
            out[i] = q;
        }
    }
}

void sq_heiken_ashi(Input open, Input high, Input low, Input close, Output ha_open, Output ha_high, Output ha_low,
                    Output ha_close) {
    const std::size_t n =
        checked_length("sq_heiken_ashi", {open, high, low, close}, {ha_open, ha_high, ha_low, ha_close});
    if (n == 0) return;
    // Bar 0 has no earlier smoothed bar, so it copies the raw prices as the seed of the recursion.
    ha_open[0] = open[0];
    ha_high[0] = high[0];
    ha_low[0] = low[0];
    ha_close[0] = close[0];
    for (std::size_t i = 1; i < n; ++i) {
        // The open is the middle of the previous smoothed body, so it depends on the whole series
        // before it. Open and close must be set before the high and low, which include them.
        ha_open[i] = (ha_open[i - 1] + ha_close[i - 1]) / 2.0;
        ha_close[i] = (open[i] + high[i] + low[i] + close[i]) / 4.0;
        ha_high[i] = std::max({high[i], ha_open[i], ha_close[i]});
        ha_low[i] = std::min({low[i], ha_open[i], ha_close[i]});
    }
}

void sq_laguerre_rsi(Input price, double gamma, Output out) {
    const std::size_t n = checked_length("sq_laguerre_rsi", {price}, {out});
    if (n == 0) return;
    // All four stages start at the first price, so apart from rounding bar 0 has no differences
    // and yields the initial previous value, 0.0.
    double l0 = price[0], l1 = price[0], l2 = price[0], l3 = price[0];
    double previous = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each stage needs the old and the new value of the stage before it, so the old ones are
        // saved before anything is updated.
        const double p0 = l0, p1 = l1, p2 = l2, p3 = l3;
        l0 = (1.0 - gamma) * price[i] + gamma * p0;
        l1 = -gamma * l0 + p0 + gamma * p1;
        l2 = -gamma * l1 + p1 + gamma * p2;
        l3 = -gamma * l2 + p2 + gamma * p3;
        double up = 0.0, down = 0.0;
        for (const auto& [first, second] : {std::pair{l0, l1}, std::pair{l1, l2}, std::pair{l2, l3}}) {
            if (first >= second) {
                up += first - second;
            } else {
                down += second - first;
            }
        }
        // The share of upward steps between the stages, from 0 to 1. Stages 5, 4, 4.5, 4 give up
        // 1.5 and down 0.5, so 0.75; without any difference the last value is repeated.
        out[i] = up + down == 0.0 ? previous : up / (up + down);
        previous = out[i];
    }
}

// Smooths the RSI and trails it with a level kept at a distance taken from the doubly smoothed
// size of its own changes.
void sq_qqe(Input rsi, int rsi_period, double smoothing, double wilders_factor, Output rsi_ma, Output trend_level) {
    const std::size_t n = checked_length("sq_qqe", {rsi}, {rsi_ma, trend_level});
    require_period("sq_qqe", "el período RSI", rsi_period);
    if (n == 0) return;
    // This makes alpha_wilders equal to 1 / rsi_period: for 14 it is 2 / (1 + 27) = 1 / 14.
    const double wilders_period = 2.0 * rsi_period - 1.0;
    const double alpha_smooth = 2.0 / (1.0 + smoothing);
    const double alpha_wilders = 2.0 / (1.0 + wilders_period);
    // The RSI's warm-up NaN is read as 0.0, since a NaN would stay in the recursive averages for
    // good.
    const auto rsi_at = [&](std::size_t i) { return std::isnan(rsi[i]) ? 0.0 : rsi[i]; };
    double smoothed = rsi_at(0);
    double pass1 = 0.0, pass2 = 0.0;
    double level = smoothed, previous_smoothed = smoothed;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            const double prev = smoothed;
            smoothed = rsi_at(i) * alpha_smooth + (1.0 - alpha_smooth) * prev;
            const double volatility = std::fabs(prev - smoothed);
            pass1 = volatility * alpha_wilders + (1.0 - alpha_wilders) * pass1;
            pass2 = pass1 * alpha_wilders + (1.0 - alpha_wilders) * pass2;
        }
        const double distance = pass2 * wilders_factor;
        const double before = level;
        if (smoothed < level) {
            level = smoothed + distance;
            // While the smoothed RSI stays below the level, the level may fall but not rise. With
            // the level at 60, a value of 50 and a distance of 12, the 62 is held at 60; above the
            // level the rule is mirrored.
            if (previous_smoothed < before && level > before) level = before;
        } else if (smoothed > level) {
            level = smoothed - distance;
            if (previous_smoothed > before && level < before) level = before;
        }
        previous_smoothed = smoothed;
        // The recursion runs from bar 0, but its first rsi_period results are withheld as NaN.
        const bool ready = i >= static_cast<std::size_t>(rsi_period);
        rsi_ma[i] = ready ? smoothed : kNaN;
        trend_level[i] = ready ? level : kNaN;
    }
}

// Smooths the closes, measures how far the smoothed curve departs from a straight line across the
// period, and scales that by its recent typical size.
void sq_reflex(Input close, int period, Output out) {
    const std::size_t n = checked_length("sq_reflex", {close}, {out});
    require_period("sq_reflex", "el período", period);
    if (n == 0) return;
    constexpr double kPi = 3.14159265358979323846;
    const double half = period / 2.0;
    const double a1 = std::exp(-1.414 * kPi / half);
    // The classic formula takes the cosine of degrees.
    const double b1 = 2.0 * a1 * std::cos(1.414 * 180.0 / half * kPi / 180.0);
    // The three coefficients add up to 1, so a constant price passes through the smoother
    // unchanged.
    const double c2 = b1, c3 = -a1 * a1, c1 = 1.0 - c2 - c3;
    const auto p = static_cast<std::size_t>(period);
    // The reflex at i reads the smoother up to p bars back, so the smoother has its own array.
    std::vector<double> smooth(n);
    for (std::size_t i = 0; i < n; ++i) {
        smooth[i] = i < 2 ? close[i] : c1 * (close[i] + close[i - 1]) / 2.0 + c2 * smooth[i - 1] + c3 * smooth[i - 2];
    }
    double ms = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The slope is per bar going back in time, so smooth[i] + a * slope is the line's value a
        // bars ago, and sum is the mean gap between line and curve.
        const double slope = i >= p ? (smooth[i - p] - smooth[i]) / period : 0.0;
        double sum = 0.0;
        if (i > p) {
            for (std::size_t a = 1; a <= p; ++a) sum += smooth[i] + static_cast<double>(a) * slope - smooth[i - a];
            sum /= period;
        }
        // A running mean square of the gap. Up to bar p the gap is zero, so this is zero too, and
        // the guard below returns 0.0 instead of dividing by it.
        ms = 0.04 * sum * sum + 0.96 * ms;
        out[i] = ms == 0.0 ? 0.0 : sum / std::sqrt(ms);
    }
}

namespace {

// 100 × (x[i] − lowest) / span over x[first..i], or the previous value on a flat window.
double stochastic_of(Input x, std::size_t first, std::size_t i, double previous) {
    // The end of the range is exclusive, hence i + 1. With first <= i the range is never empty, so
    // both iterators can be read.
    const auto [lo, hi] = std::minmax_element(x.begin() + static_cast<std::ptrdiff_t>(first),
                                              x.begin() + static_cast<std::ptrdiff_t>(i + 1));
    const double span = *hi - *lo;
    return span > 0.0 ? 100.0 * (x[i] - *lo) / span : previous;
}

}  // namespace

// Applies the stochastic twice, first to the difference of two EMAs and then to its own smoothed
// result, smoothing again after the second pass. The windows grow from one bar, so there is no NaN
// warm-up.
void sq_schaff_trend_cycle(Input close, int period, int fast_ema, int slow_ema, Output out, double smoothing) {
    const std::size_t n = checked_length("sq_schaff_trend_cycle", {close}, {out});
    require_period("sq_schaff_trend_cycle", "el período", period);
    if (n == 0) return;
    const double kAlpha = smoothing;
    const double kf = 2.0 / (1.0 + fast_ema), ks = 2.0 / (1.0 + slow_ema);
    const auto p = static_cast<std::size_t>(period);
    std::vector<double> macd(n), smoothed(n);
    // Both averages start at the first close, so the first difference, and with it the first
    // output, is zero.
    double fast = close[0], slow = close[0];
    double k1 = 0.0, k2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            fast = close[i] * kf + (1.0 - kf) * fast;
            slow = close[i] * ks + (1.0 - ks) * slow;
        }
        macd[i] = fast - slow;
        const std::size_t first = i + 1 >= p ? i + 1 - p : 0;
        k1 = stochastic_of(macd, first, i, i == 0 ? 0.0 : k1);
        // Moves a fixed share of the way to the new reading: with smoothing 0.5, 40 and a reading
        // of 80 give 60. The entry has to be stored before the next line searches the window that
        // ends at it.
        smoothed[i] = i == 0 ? k1 : smoothed[i - 1] + kAlpha * (k1 - smoothed[i - 1]);
        k2 = stochastic_of(smoothed, first, i, i == 0 ? 0.0 : k2);
        out[i] = i == 0 ? k2 : out[i - 1] + kAlpha * (k2 - out[i - 1]);
    }
}

// Percentage of the previous length bars whose range contains the current close. The current bar
// is not counted, so the first length bars are NaN.
void sq_sr_percent_rank(Input high, Input low, Input close, Input atr, int mode, int length, Output out) {
    const std::size_t n = checked_length("sq_sr_percent_rank", {high, low, close, atr}, {out});
    require_period("sq_sr_percent_rank", "la longitud", length);
    fill_nan({out});
    const auto len = static_cast<std::size_t>(length);
    for (std::size_t t = len; t < n; ++t) {
        // Outside mode 1 each range is widened on both sides by the current bar's atr. A NaN atr
        // widens nothing.
        const double widen = mode == 1 || std::isnan(atr[t]) ? 0.0 : atr[t];
        std::size_t count = 0;
        for (std::size_t j = t - len; j < t; ++j) {
            // Both comparisons are strict, so a close exactly on a bar's edge is not inside it.
            if (low[j] - widen < close[t] && close[t] < high[j] + widen) ++count;
        }
        out[t] = static_cast<double>(count) / length * 100.0;
    }
}

// Root mean square, in percent, of the relative distance from the window's extreme close. Mode 2
// measures rises from the lowest close by way of reciprocal prices; other modes measure falls from
// the highest.
void sq_ulcer_index(Input close, int mode, int period, Output out) {
    const std::size_t n = checked_length("sq_ulcer_index", {close}, {out});
    require_period("sq_ulcer_index", "el período", period);
    fill_nan({out});
    const auto p = static_cast<std::size_t>(period);
    if (n < p) return;
    std::vector<double> drawdown(n, kNaN);
    const auto inverse = [](double c) { return c == 0.0 ? 0.0 : 1.0 / c; };
    if (mode == 2) {
        rolling_extreme(close, period, kLower, [&](std::size_t i, std::size_t at) {
            const double m = inverse(close[at]);
            // For positive prices the lowest close has the largest reciprocal. A low of 80 and a
            // close of 100 give (0.01 - 0.0125) / 0.0125 = -0.2, stored squared as 0.04.
            const double d = (inverse(close[i]) - m) / (m == 0.0 ? 1e-300 : m);
            drawdown[i] = d * d;
        });
    } else {
        rolling_extreme(close, period, kHigher, [&](std::size_t i, std::size_t at) {
            const double m = close[at];
            const double d = (close[i] - m) / (m == 0.0 ? 1e-300 : m);
            drawdown[i] = d * d;
        });
    }
    // The squared distances themselves exist only from bar p - 1, so the first full window of them
    // ends at 2p - 2: index 26 for period 14.
    for (std::size_t i = 2 * p - 2; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t j = i + 1 - p; j <= i; ++j) sum += drawdown[j];
        out[i] = std::sqrt(sum / static_cast<double>(p)) * 100.0;
    }
}

// Reports a bar whose high or low stands out from its neighbours on both sides, written at the
// later bar where it is known and not at the extreme itself.
void sq_fractal(Input high, Input low, int bars, Output up, Output down) {
    const std::size_t n = checked_length("sq_fractal", {high, low}, {up, down});
    fill_nan({up, down});
    // The window needs a centre bar, so an even count or one below 3 is replaced by 3 instead of
    // being refused.
    const auto b = static_cast<std::size_t>(bars < 3 || bars % 2 == 0 ? 3 : bars);
    const std::size_t e = (b - 1) / 2;
    for (std::size_t i = b; i < n; ++i) {
        // The window covers the b bars before i and leaves i out. With 5 bars and i = 10 it is
        // bars 5 to 9 with centre 7, so the signal appears three bars after the extreme.
        const std::size_t m = i - e - 1;
        bool is_up = true, is_down = true;
        for (std::size_t j = i - b; j < i; ++j) {
            if (j == m) continue;
            // A neighbour that equals the centre rules the fractal out, and so does a NaN, because
            // the comparison is negated.
            if (!(high[j] < high[m])) is_up = false;
            if (!(low[j] > low[m])) is_down = false;
        }
        if (is_up) up[i] = high[m];
        if (is_down) down[i] = low[m];
    }
}

// Weights fall from period at the newest bar to 1 at the oldest. Values 1, 2, 6 with period 3 give
// (3 * 6 + 2 * 2 + 1 * 1) / 6, about 3.83.
void sq_wma(Input in, int period, Output out) {
    const std::size_t n = checked_length("sq_wma", {in}, {out});
    require_period("sq_wma", "el período", period);
    fill_nan({out});
    const auto p = static_cast<std::size_t>(period);
    const double weights = static_cast<double>(period) * (period + 1.0) / 2.0;
    // Bars since the last non-finite value: a window holding one has no average.
    std::size_t finite_run = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each window is summed afresh, so the series recovers once period finite values have
        // followed a NaN or infinity.
        finite_run = std::isfinite(in[i]) ? finite_run + 1 : 0;
        if (finite_run < p) continue;
        if (p == 1) {
            out[i] = in[i];
            continue;
        }
        double sum = 0.0;
        for (std::size_t k = 0; k < p; ++k) sum += static_cast<double>(p - k) * in[i - k];
        out[i] = sum / weights;
    }
}

// Doubles a shorter weighted average, subtracts the full one to reduce lag, and smooths the
// difference over about the square root of the period.
void sq_hull_moving_average(Input price, int period, double divisor, Output out) {
    const std::size_t n = checked_length("sq_hull_moving_average", {price}, {out});
    require_period("sq_hull_moving_average", "el período", period);
    // Written as a negated comparison so that a NaN divisor is rejected too.
    if (!(divisor > 0.0)) {
        throw InvalidArgumentError("sq_hull_moving_average: el divisor debe ser positivo");
    }
    // Period 9 with divisor 2 gives 4.5, cut to 4, and a final smoothing over 3 bars. The lower
    // limit of 1 keeps a large divisor from producing a period that sq_wma would refuse.
    const int half = std::max(1, static_cast<int>(std::trunc(period / divisor)));
    const int root = std::max(1, static_cast<int>(std::nearbyint(std::sqrt(static_cast<double>(period)))));
    std::vector<double> fast(n), slow(n);
    sq_wma(price, half, fast);
    sq_wma(price, period, slow);
    // The warm-up NaN of either average carries into the difference, and sq_wma then waits for a
    // full run of finite values. For period 9 and divisor 2 the first result is at index 8 + 2 =
    // 10.
    for (std::size_t i = 0; i < n; ++i) fast[i] = 2.0 * fast[i] - slow[i];
    sq_wma(fast, root, out);
}

namespace {

// The instant a bar's period began, which also tells periods apart; nullopt outside a session.
std::optional<std::int64_t> period_start(std::int64_t t, int kind, int start, int end) {
    constexpr std::int64_t kDay = common::kMicrosPerDay;
    // Floor division keeps instants before the epoch on their own day, where plain integer
    // division would round them towards the next one.
    const std::int64_t date = common::floor_div(t, kDay) * kDay;
    switch (kind) {
        case PERIOD_DAY:
            return date;
        case PERIOD_WEEK:
            return date - common::weekday(t) * kDay;
        case PERIOD_MONTH: {
            const common::CivilDateTime c = common::to_civil(t);
            return common::from_civil({c.year, c.month, 1, 0, 0, 0, 0});
        }
        default:
            break;
    }
    // Minute of the day, 0 to 1439; start and end are on the same scale for the session kinds
    // handled below.
    const int m = static_cast<int>((t - date) / common::kMicrosPerMinute);
    const std::int64_t opening = static_cast<std::int64_t>(start) * common::kMicrosPerMinute;
    // Equal limits describe a 24-hour session that begins at start. With both at 1020 (17:00), a
    // bar at 09:00 belongs to the session opened the day before at 17:00.
    if (start == end) return m >= start ? date + opening : date - kDay + opening;
    if (start < end) {
        // The end minute is exclusive, except that an end of 1439 also takes in the day's last
        // minute, which could not be included otherwise.
        if ((start <= m && m < end) || (end == 1439 && m == 1439)) return date + opening;
        return std::nullopt;
    }
    // A session over midnight: from 1320 to 300 (22:00 to 05:00), a bar at 02:00 belongs to the
    // previous day's opening, and one at 12:00 to no session.
    if (m >= start) return date + opening;
    if (m < end) return date - kDay + opening;
    return std::nullopt;
}

}  // namespace

// Groups bars into periods and writes on each bar the prices of the period that lies period_offset
// periods back. Offset 0 is the period still forming, as far as this bar; offset 1 is the one
// before it. Bar times must ascend, because a bar is compared with the latest period only.
void sq_period_ohlc(std::span<const std::int64_t> open_time, Input open, Input high, Input low, Input close,
                    int period_kind, int period_offset, int start_minute, int end_minute, std::int64_t bar_length,
                    Output period_open, Output period_high, Output period_low, Output period_close) {
    const std::size_t n = checked_length("sq_period_ohlc", {open, high, low, close},
                                         {period_open, period_high, period_low, period_close});
    if (open_time.size() != n) {
        throw InvalidArgumentError("sq_period_ohlc: las horas deben tener la longitud de las entradas");
    }
    if (period_offset < 0) throw InvalidArgumentError("sq_period_ohlc: el desfase no puede ser negativo");
    struct Period {
        std::int64_t start;
        // False when the data began partway through the period; its prices are then incomplete and
        // are reported as NaN.
        bool whole;
        double open, high, low, close;
    };
    std::vector<Period> periods;
    for (std::size_t i = 0; i < n; ++i) {
        // A bar outside the session changes no period but still gets output, from the periods
        // known so far.
        if (const auto start = period_start(open_time[i], period_kind, start_minute, end_minute)) {
            if (periods.empty() || periods.back().start != *start) {
                // Only the first period can be cut short. It is whole when bar 0 opens less than
                // one bar after the period's start: with hourly bars and a daily period, 00:00
                // qualifies and 03:00 does not. If bar 0 lay outside the session, the difference
                // is negative and the period counts as whole.
                const bool whole = !periods.empty() || open_time[0] - *start < bar_length;
                periods.push_back({*start, whole, open[i], high[i], low[i], close[i]});
            } else {
                Period& latest = periods.back();
                latest.high = std::max(latest.high, high[i]);
                latest.low = std::min(latest.low, low[i]);
                latest.close = close[i];
            }
        }
        const auto wanted = static_cast<std::size_t>(period_offset);
        // The size test comes first, so the subtraction cannot wrap while too few periods exist.
        // The pointer is taken anew for each bar, after any push_back that could have moved the
        // vector's storage.
        const Period* p = periods.size() > wanted ? &periods[periods.size() - 1 - wanted] : nullptr;
        const bool known = p != nullptr && p->whole;
        period_open[i] = known ? p->open : kNaN;
        period_high[i] = known ? p->high : kNaN;
        period_low[i] = known ? p->low : kNaN;
        period_close[i] = known ? p->close : kNaN;
    }
}

}  // namespace corvane::engine::sqx
