#include "corvane_backtester/engine/sqx_indicators.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine::sqx {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

void require_period(const char* fn, const char* what, int period) {
    if (period < 1) {
        throw InvalidArgumentError(std::string(fn) + ": " + what + " debe ser al menos 1 (recibido " +
                                   std::to_string(period) + ")");
    }
}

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
                return (high[i] + low[i] + close[i] + close[i]) / 4.0;
            default:
                return close[i];
        }
    }
};

// TA-Lib's SMA arithmetic over value(i): the running total gains the newest value before the
// average is taken and loses the oldest after, in that order, so results match it bit for bit.
template <class Value>
void running_sma(std::size_t n, int period, Value value, Output out) {
    const auto p = static_cast<std::size_t>(period);
    std::fill(out.begin(), out.end(), kNaN);
    if (n < p) return;
    double total = 0.0;
    std::size_t i = 0;
    for (; i + 1 < p; ++i) total += value(i);
    for (std::size_t trailing = 0; i < n; ++i, ++trailing) {
        total += value(i);
        const double sum = total;
        total -= value(trailing);
        out[i] = sum / static_cast<double>(period);
    }
}

// TA-Lib's EMA written in place: out holds the input on entry and the average on return.
void ema_in_place(int period, Output values) {
    const std::size_t n = values.size();
    const auto p = static_cast<std::size_t>(period);
    if (n < p) {
        std::fill(values.begin(), values.end(), kNaN);
        return;
    }
    const double k = 2.0 / (static_cast<double>(period) + 1.0);
    double seed = 0.0;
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
    if (std::fabs(scaled) >= 0x1p40) return common::py_round(x, 8);
    const double whole = std::nearbyint(scaled);
    if (std::fabs(scaled - whole) > 0.5 - 1e-3) return common::py_round(x, 8);
    return whole / 1e8;
}

// Indices of a sliding window's running extreme, oldest first (a monotonic queue in a ring of
// the window's size), so each bar is pushed and popped once whatever the period.
class WindowExtreme {
public:
    explicit WindowExtreme(std::size_t period) : ring_(period), period_(period) {}

    // Adds bar i of `values` and drops bars that left the window; `better` says which of two
    // values the extreme keeps.
    template <class Better>
    void push(Input values, std::size_t i, Better better) {
        // The bar leaving the window goes first, so the ring never holds more than the period.
        if (size_ > 0 && front() + period_ <= i) {
            head_ = (head_ + 1) % period_;
            --size_;
        }
        while (size_ > 0 && !better(values[back()], values[i])) --size_;
        ring_[(head_ + size_) % period_] = i;
        ++size_;
    }
    std::size_t front() const { return ring_[head_]; }

private:
    std::size_t back() const { return ring_[(head_ + size_ - 1) % period_]; }

    std::vector<std::size_t> ring_;
    std::size_t period_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// (highest high + lowest low) / 2 of the last `period` bars.
void donchian_middle(Input high, Input low, int period, Output out) {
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
        const std::size_t first = i + 1 >= w ? i + 1 - w : 0;
        double sum = 0.0;
        for (std::size_t j = first; j <= i; ++j) sum += in[j];
        out[i] = sum / static_cast<double>(i + 1 - first);
    }
}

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

void sq_price(Input open, Input high, Input low, Input close, int mode, Output out) {
    checked_length("sq_price", {open, high, low, close}, {out});
    const Prices px{open, high, low, close};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = px.at(i, mode);
}

void ta_ema(Input in, int period, Output out) {
    checked_length("ta_ema", {in}, {out});
    require_period("ta_ema", "el período", period);
    std::copy(in.begin(), in.end(), out.begin());
    ema_in_place(period, out);
}

void ta_sma(Input in, int period, Output out) {
    checked_length("ta_sma", {in}, {out});
    require_period("ta_sma", "el período", period);
    running_sma(
        in.size(), period, [&](std::size_t i) { return in[i]; }, out);
}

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
        const double mean = sum / static_cast<double>(period);
        double deviation = 0.0;
        for (std::size_t j = first; j <= i; ++j) deviation += std::fabs(px.at(j, price_mode) - mean);
        const double d = 0.015 * (deviation / static_cast<double>(period));
        out[i] = d < 1e-10 ? 0.0 : (px.at(i, price_mode) - mean) / d;
    }
}

void sq_bulls_power(Input open, Input high, Input low, Input close, int period, int price_mode, Output out) {
    power("sq_bulls_power", open, high, low, close, period, price_mode, high, out);
}

void sq_bears_power(Input open, Input high, Input low, Input close, int period, int price_mode, Output out) {
    power("sq_bears_power", open, high, low, close, period, price_mode, low, out);
}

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
    std::size_t last_reversal = 0;
    sar[0] = high[0];
    sar[1] = std::max(high[0], high[1]);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        double ep = ep_prev;
        double af = af_prev;
        if (is_long && sar[i] > low[i]) {
            is_long = false;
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
            if (i != last_reversal && high[i] > ep_prev) {
                ep = high[i];
                af = std::min(af_prev + step, maximum);
            }
            double next = sar[i] + af * (ep - sar[i]);
            if (next > low[i] || next > low[i - 1]) next = std::min(low[i], low[i - 1]);
            sar[i + 1] = next;
        } else {
            if (i != last_reversal && low[i] < ep_prev) {
                ep = low[i];
                af = std::min(af_prev + step, maximum);
            }
            double next = sar[i] + af * (ep - sar[i]);
            if (next < high[i] || next < high[i - 1]) next = std::max(high[i], high[i - 1]);
            sar[i + 1] = next;
        }
        ep_prev = ep;
        af_prev = af;
    }
}

void sq_atr(Input high, Input low, Input close, int period, Output out) {
    const std::size_t n = checked_length("sq_atr", {high, low, close}, {out});
    require_period("sq_atr", "el período", period);
    if (n == 0) return;
    out[0] = high[0] - low[0];
    for (std::size_t i = 1; i < n; ++i) {
        const double range =
            std::max({high[i] - low[i], std::fabs(low[i] - close[i - 1]), std::fabs(high[i] - close[i - 1])});
        const double divisor = static_cast<double>(std::min<std::size_t>(i + 1, static_cast<std::size_t>(period)));
        const double prev = std::isnan(out[i - 1]) ? 0.0 : out[i - 1];
        out[i] = ((divisor - 1.0) * prev + range) / divisor;
    }
}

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

void sq_awesome_oscillator(Input high, Input low, Output out) {
    const std::size_t n = checked_length("sq_awesome_oscillator", {high, low}, {out});
    const auto median = [&](std::size_t i) { return (high[i] + low[i]) / 2.0; };
    running_sma(n, 34, median, out);
    if (n < 34) return;
    // The fast average, by the same arithmetic, subtracted as it goes.
    double total = 0.0;
    std::size_t i = 0;
    for (; i < 4; ++i) total += median(i);
    for (std::size_t trailing = 0; i < n; ++i, ++trailing) {
        total += median(i);
        const double fast = total / 5.0;
        total -= median(trailing);
        if (i >= 33) out[i] = fast - out[i];
    }
}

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
    for (std::size_t i = 0; i < n; ++i) senkou_a[i] = (tenkan[i] + kijun[i]) / 2.0;
    // The chart draws the lagging line kijun bars back, which reads closes not yet visible here:
    // for strategies its value at j is close[j], the close that the chart shows at j - kijun.
    std::copy(close.begin(), close.end(), lagging.begin());
}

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
        if (i >= k + 1) {
            highest = high[highest_of.front()];
            lowest = low[lowest_of.front()];
        }
        const double den = round8(highest - lowest);
        if (std::fabs(den) < 1e-8) {
            raw[i] = i == 0 ? 50.0 : raw[i - 1];
        } else {
            const double num = round8(close[i] - lowest);
            raw[i] = std::clamp(100.0 * num / den, 0.0, 100.0);
        }
    }
    expanding_rolling_mean(raw, slowing, main);
    expanding_rolling_mean(main, d_period, signal);
}

}  // namespace corvane::engine::sqx
