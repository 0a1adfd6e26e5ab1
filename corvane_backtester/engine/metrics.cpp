/*
 * Turns closed trades and an equity curve into the figures of a run, and those figures into JSON.
 * compute_metrics goes over the trades for totals, streaks, time held, excursions and calendar
 * buckets, and over the curve for Sharpe, Sortino, growth and drawdown, leaning on
 * compute_drawdown and percentiles for the last steps. Nothing is kept between calls and the
 * inputs are only read. Ratios such as the profit factor stay empty when their denominator is
 * unusable, so that the to_dict functions can tell an undefined ratio from a real zero.
 */
#include "corvane_backtester/engine/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/memory.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/equity_point_fields.hpp"

namespace corvane::engine {

namespace {

constexpr double kSecondsPerYear = 31'557'600.0;  // 365.25 days
// Indexed by the same day number as by_day_of_week, so the order must stay Monday first.
constexpr std::array<const char*, 7> kWeekdays = {"monday", "tuesday",  "wednesday", "thursday",
                                                  "friday", "saturday", "sunday"};

// The difference is taken before the conversion to double, which keeps microseconds that two large
// timestamps would lose; it is negative when b is the earlier time.
double seconds_between(UtcMicros a, UtcMicros b) { return static_cast<double>(b - a) / 1e6; }

// A whole level loses its decimal point, so 25.0 gives "p25". The bound of 1e15 keeps the cast
// well inside the range of long long.
std::string percentile_key(double level) {
    if (std::isfinite(level) && level == std::floor(level) && std::abs(level) < 1e15) {
        return "p" + std::to_string(static_cast<long long>(level));
    }
    return "p" + common::py_repr(level);
}

// Needs at least one value, since an empty span would divide by zero.
double mean_of(std::span<const double> xs) {
    return std::accumulate(xs.begin(), xs.end(), 0.0) / static_cast<double>(xs.size());
}

// Sample standard deviation (divisor n - 1). Equal values have exactly none: summing rounding
// noise must not turn a flat series into an infinite ratio.
double sample_stdev(std::span<const double> xs) {
    // The iterators are dereferenced at once, so xs must not be empty. A single finite value
    // equals itself and leaves here, before the n - 1 divisor could become zero.
    const auto [lo, hi] = std::minmax_element(xs.begin(), xs.end());
    if (*lo == *hi) return 0.0;
    const double m = mean_of(xs);
    double ss = 0.0;
    for (double x : xs) ss += (x - m) * (x - m);
    return std::sqrt(ss / static_cast<double>(xs.size() - 1));
}

// Keeps infinities and NaN out of the metrics, since JSON has no number for them.
std::optional<double> finite_or_absent(double v) {
    if (std::isfinite(v)) return v;
    return std::nullopt;
}

common::ojson optional_time(const std::optional<UtcMicros>& v) {
    return v ? common::ojson(common::iso_utc(*v)) : common::ojson(nullptr);
}

common::ojson bucket_json(const HourBucketStats& b) {
    common::ojson o = common::ojson::object();
    o["count"] = b.count;
    o["net_pnl"] = b.net_pnl;
    o["win_rate"] = common::value_or_null(b.win_rate);
    return o;
}

}  // namespace

PercentileMap percentiles(std::span<const double> values, std::span<const double> levels) {
    PercentileMap out;
    out.reserve(levels.size());
    // Every requested level still gets its key, so a run without trades has the same shape as any
    // other.
    if (values.empty()) {
        for (double p : levels) out.emplace_back(percentile_key(p), 0.0);
        return out;
    }
    std::vector<double> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    for (double p : levels) {
        if (n == 1) {
            out.emplace_back(percentile_key(p), sorted[0]);
            continue;
        }
        // The rank is a fractional position in the sorted values. For 10, 20, 40 and level 75 it
        // is 0.75 * 2 = 1.5, halfway between 20 and 40, which gives 30. Clamping makes levels
        // below 0 or above 100 answer the smallest or largest value.
        const double rank = std::clamp(p / 100.0 * static_cast<double>(n - 1), 0.0, static_cast<double>(n - 1));
        const auto lo = static_cast<std::size_t>(rank);
        // At level 100 lo is already the last index; without the cap hi would point past the end.
        const std::size_t hi = std::min(lo + 1, n - 1);
        out.emplace_back(percentile_key(p), sorted[lo] + (sorted[hi] - sorted[lo]) * (rank - static_cast<double>(lo)));
    }
    return out;
}

// Expects the curve in time order. The first pass finds the deepest fall, the later ones look up
// its peak and its recovery: equities 100, 120, 90, 125 give a peak of 120, a fall of 30 or 25%,
// and a recovery at 125.
DrawdownInfo compute_drawdown(std::span<const EquityPoint> curve) {
    DrawdownInfo dd;
    if (curve.empty()) return dd;
    double peak = curve[0].equity;
    UtcMicros peak_time = curve[0].timestamp_utc;
    bool recorded = false;
    for (const EquityPoint& pt : curve) {
        // Strictly greater, so an equal later high leaves the peak at the first time it was
        // reached.
        if (pt.equity > peak) {
            peak = pt.equity;
            peak_time = pt.timestamp_utc;
        }
        const double fall = peak - pt.equity;
        const double fall_pct = peak > 0.0 ? fall / peak * 100.0 : 0.0;
        // Equal percentages keep the earlier episode.
        if (fall_pct > dd.max_drawdown_pct) {
            // The percentage picks the episode and the amount merely goes with it: a fall from 100
            // to 80 (20%) beats one from 1000 to 850 (15%), and 20 is reported although 150 is
            // more money.
            dd.max_drawdown_pct = fall_pct;
            dd.max_drawdown_abs = fall;
            dd.peak_timestamp = peak_time;
            dd.trough_timestamp = pt.timestamp_utc;
            recorded = true;
        }
    }
    // A curve that never fell has no timestamps, and the code below dereferences them.
    if (!recorded) return dd;
    // The running peak may have moved on to a later high by now, so the equity of this episode's
    // peak is read from the curve again.
    double peak_equity = 0.0;
    for (const EquityPoint& pt : curve) {
        if (pt.timestamp_utc == *dd.peak_timestamp) {
            peak_equity = pt.equity;
            break;
        }
    }
    for (const EquityPoint& pt : curve) {
        // Touching the old peak is enough to recover. Without such a point the timestamp stays
        // absent.
        if (pt.timestamp_utc > *dd.trough_timestamp && pt.equity >= peak_equity) {
            dd.recovery_timestamp = pt.timestamp_utc;
            break;
        }
    }
    return dd;
}

Metrics compute_metrics(std::span<const ClosedTrade> trades, std::span<const EquityPoint> curve, double initial_balance,
                        UtcMicros start, UtcMicros end) {
    Metrics m;
    const auto n = static_cast<std::int64_t>(trades.size());
    m.total_trades = n;
    for (const ClosedTrade& t : trades) {
        if (t.pnl_account_currency > 0.0) {
            ++m.winning_trades;
            m.gross_profit += t.pnl_account_currency;
        } else {
            ++m.losing_trades;  // a zero result counts as a loss
            m.gross_loss += t.pnl_account_currency;
        }
    }
    // gross_loss is zero or negative, so adding it subtracts the losses.
    m.net_profit = m.gross_profit + m.gross_loss;
    m.net_profit_pct = initial_balance > 0.0 ? m.net_profit / initial_balance * 100.0 : 0.0;
    // Stays absent when no trade lost money, even if some broke even.
    if (m.gross_loss < 0.0) m.profit_factor = m.gross_profit / std::abs(m.gross_loss);
    if (n > 0) {
        m.win_rate = static_cast<double>(m.winning_trades) / static_cast<double>(n);
        m.expectancy = m.net_profit / static_cast<double>(n);
    }
    if (m.winning_trades > 0) m.avg_win = m.gross_profit / static_cast<double>(m.winning_trades);
    // Break-even trades share the divisor: one loss of 30 and one zero result average -15.
    if (m.losing_trades > 0) m.avg_loss = m.gross_loss / static_cast<double>(m.losing_trades);
    if (m.avg_loss < 0.0) m.payoff_ratio = m.avg_win / std::abs(m.avg_loss);

    // Streaks in close-time order; equal times keep the recorded order.
    std::vector<std::size_t> order(trades.size());
    // Indices are sorted instead of trades, because the span is read-only.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return trades[a].close_time < trades[b].close_time; });
    std::int64_t wins = 0;
    std::int64_t losses = 0;
    for (std::size_t i : order) {
        if (trades[i].pnl_account_currency > 0.0) {
            ++wins;
            losses = 0;
        } else {
            ++losses;
            wins = 0;
        }
        m.max_consecutive_wins = std::max(m.max_consecutive_wins, wins);
        m.max_consecutive_losses = std::max(m.max_consecutive_losses, losses);
    }

    // Sharpe and Sortino from the equity curve's returns.
    std::vector<double> returns;
    // The size test also protects the subtraction, which would wrap around for an empty curve.
    if (curve.size() > 1) common::reserve_huge(returns, curve.size() - 1);
    for (std::size_t i = 1; i < curve.size(); ++i) {
        const double first = curve[i - 1].equity;
        // A return on zero or negative equity has no meaning, so that step is left out.
        if (first > 0.0) returns.push_back((curve[i].equity - first) / first);
    }
    if (returns.size() >= 2) {
        // The average gap between points sets the annualisation, whatever the timeframe. Daily
        // points are 86,400 s apart, which makes 365.25 periods a year and a factor of about 19.1.
        const double spacing = seconds_between(curve.front().timestamp_utc, curve.back().timestamp_utc) /
                               static_cast<double>(curve.size() - 1);
        if (spacing > 0.0) {
            const double root_periods = std::sqrt(kSecondsPerYear / spacing);
            const double mean = mean_of(returns);
            const double sd = sample_stdev(returns);
            if (sd != 0.0) m.sharpe_annualized = finite_or_absent(mean / sd * root_periods);
            std::vector<double> negative;
            common::reserve_huge(negative, returns.size());
            for (double r : returns) {
                if (r < 0.0) negative.push_back(r);
            }
            // The deviation is taken around the mean of the losing returns, not around zero: -1%
            // and -3% give about 1.41%. A lone loss has no sample deviation, so its size stands
            // in. Several equal losses give zero, and Sortino stays absent.
            double downside = 0.0;
            if (negative.size() >= 2) {
                downside = sample_stdev(negative);
            } else if (negative.size() == 1) {
                downside = std::abs(negative[0]);
            }
            if (downside != 0.0) m.sortino_annualized = finite_or_absent(mean / downside * root_periods);
        }
    }

    // CAGR; a compound rate beyond the floating-point range (hours of a large gain) is absent.
    const double final_equity = curve.empty() ? initial_balance : curve.back().equity;
    const double years = seconds_between(start, end) / kSecondsPerYear;
    if (years > 0.0 && initial_balance > 0.0) {
        // A negative base with a fractional exponent would give NaN, so a wiped-out account is set
        // to a total loss of -1.
        if (final_equity <= 0.0) {
            m.cagr = -1.0;
        } else {
            // Growth from 10,000 to 12,100 over two years is 1.21 to the power 0.5, less 1: 0.10 a
            // year, a fraction and not a percentage.
            m.cagr = finite_or_absent(std::pow(final_equity / initial_balance, 1.0 / years) - 1.0);
        }
    }

    const double range = seconds_between(start, end);
    if (range > 0.0) {
        double held = 0.0;
        // Overlapping trades each add their full time, so the exposure can exceed 100: two trades
        // held for the whole range give 200.
        for (const ClosedTrade& t : trades) held += t.duration_seconds();
        m.exposure_pct = held / range * 100.0;
    }

    m.drawdown = compute_drawdown(curve);

    std::vector<double> mae;
    std::vector<double> mfe;
    mae.reserve(trades.size());
    mfe.reserve(trades.size());
    for (const ClosedTrade& t : trades) {
        mae.push_back(t.mae_account_currency);
        mfe.push_back(t.mfe_account_currency);
    }
    m.mae_distribution_account_currency = percentiles(mae);
    m.mfe_distribution_account_currency = percentiles(mfe);

    // Wins are counted apart because a bucket stores only the finished rate.
    std::array<std::int64_t, 24> hour_wins{};
    std::array<std::int64_t, 7> day_wins{};
    for (const ClosedTrade& t : trades) {
        // Buckets go by opening time, unlike the streaks: a trade opened at 23:50 and closed at
        // 00:10 belongs to hour 23 and to the day it was opened.
        const int hour = common::to_civil(t.open_time).hour;
        const int day = common::weekday(t.open_time);
        const bool win = t.pnl_account_currency > 0.0;
        m.by_hour_of_day_utc[hour].count += 1;
        m.by_hour_of_day_utc[hour].net_pnl += t.pnl_account_currency;
        hour_wins[hour] += win ? 1 : 0;
        m.by_day_of_week[day].count += 1;
        m.by_day_of_week[day].net_pnl += t.pnl_account_currency;
        day_wins[day] += win ? 1 : 0;
    }
    for (std::size_t h = 0; h < 24; ++h) {
        auto& b = m.by_hour_of_day_utc[h];
        if (b.count > 0) b.win_rate = static_cast<double>(hour_wins[h]) / static_cast<double>(b.count);
    }
    for (std::size_t d = 0; d < 7; ++d) {
        auto& b = m.by_day_of_week[d];
        if (b.count > 0) b.win_rate = static_cast<double>(day_wins[d]) / static_cast<double>(b.count);
    }
    return m;
}

common::ojson to_dict(const PercentileMap& values) {
    common::ojson o = common::ojson::object();
    for (const auto& [key, value] : values) o[key] = value;
    return o;
}

common::ojson to_dict(const Metrics& m) {
    common::ojson o = common::ojson::object();
    o["total_trades"] = m.total_trades;
    o["winning_trades"] = m.winning_trades;
    o["losing_trades"] = m.losing_trades;
    o["net_profit"] = m.net_profit;
    o["net_profit_pct"] = m.net_profit_pct;
    o["gross_profit"] = m.gross_profit;
    o["gross_loss"] = m.gross_loss;
    o["profit_factor"] = common::value_or_null(m.profit_factor);
    o["win_rate"] = common::value_or_null(m.win_rate);
    o["expectancy"] = m.expectancy;
    o["avg_win"] = m.avg_win;
    o["avg_loss"] = m.avg_loss;
    o["payoff_ratio"] = common::value_or_null(m.payoff_ratio);
    o["max_consecutive_wins"] = m.max_consecutive_wins;
    o["max_consecutive_losses"] = m.max_consecutive_losses;
    o["sharpe_annualized"] = common::value_or_null(m.sharpe_annualized);
    o["sortino_annualized"] = common::value_or_null(m.sortino_annualized);
    o["cagr"] = common::value_or_null(m.cagr);
    o["exposure_pct"] = m.exposure_pct;
    common::ojson dd = common::ojson::object();
    dd["max_drawdown_abs"] = m.drawdown.max_drawdown_abs;
    dd["max_drawdown_pct"] = m.drawdown.max_drawdown_pct;
    dd["peak_timestamp"] = optional_time(m.drawdown.peak_timestamp);
    dd["trough_timestamp"] = optional_time(m.drawdown.trough_timestamp);
    dd["recovery_timestamp"] = optional_time(m.drawdown.recovery_timestamp);
    o["drawdown"] = std::move(dd);
    o["mae_distribution_account_currency"] = to_dict(m.mae_distribution_account_currency);
    o["mfe_distribution_account_currency"] = to_dict(m.mfe_distribution_account_currency);
    common::ojson hours = common::ojson::object();
    // Hour keys are not padded: "0" to "23".
    for (std::size_t h = 0; h < 24; ++h) hours[std::to_string(h)] = bucket_json(m.by_hour_of_day_utc[h]);
    o["by_hour_of_day_utc"] = std::move(hours);
    common::ojson days = common::ojson::object();
    for (std::size_t d = 0; d < 7; ++d) days[kWeekdays[d]] = bucket_json(m.by_day_of_week[d]);
    o["by_day_of_week"] = std::move(days);
    return o;
}

common::ojson to_dict(const EquityPoint& p) { return fields::to_json(fields::kEquityPointFields, p); }

}  // namespace corvane::engine
