// The visual runtime's native indicator maths over small hand-worked tables, and against the
// shared kernels and TA-Lib where the runtime reuses them.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/sqx_indicators.hpp"
#include "corvane_backtester/strategies/visual/runtime_indicators.hpp"

namespace {

namespace ind = corvane::visual::indicators;
namespace sqx = corvane::engine::sqx;
using Series = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A deterministic wavy price path with varying ranges.
struct Bars {
    Series open, high, low, close;
};
Bars wavy(std::size_t n) {
    Bars b;
    for (std::size_t i = 0; i < n; ++i) {
        const double c = 1.10 + 0.004 * std::sin(i / 4.0) + 0.001 * std::cos(i / 1.7);
        const double o = i == 0 ? c : b.close.back();
        b.open.push_back(o);
        b.close.push_back(c);
        b.high.push_back(std::max(o, c) + 0.0004 + 0.0002 * std::sin(i / 2.3));
        b.low.push_back(std::min(o, c) - 0.0003 - 0.0002 * std::cos(i / 3.1));
    }
    return b;
}

std::size_t first_ready(const Series& s) {
    std::size_t i = 0;
    while (i < s.size() && !std::isfinite(s[i])) ++i;
    return i;
}

void expect_series(const Series& got, const Series& want, const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << what << " at " << i << ": " << got[i];
        } else {
            EXPECT_NEAR(got[i], want[i], 1e-9) << what << " at " << i;
        }
    }
}

TEST(VisualNativeIndicators, EachIsNotReadyDuringItsWarmUpAndReadyEverAfter) {
    const Bars b = wavy(90);
    struct Case {
        const char* name;
        std::function<Series()> compute;
        std::size_t first;
    };
    const Case cases[] = {
        {"qqe rsi 14", [&] { return ind::qqe(b.close, 14, 5, 4.236, "rsi"); }, 14},
        {"qqe trailing 14", [&] { return ind::qqe(b.close, 14, 5, 4.236, "trailing"); }, 14},
        {"reflex 24", [&] { return ind::reflex(b.close, 24); }, 24},
        {"schaff C 10 slow 50", [&] { return ind::schaff_trend_cycle(b.close, 10, 23, 50, 0.5); }, 67},
        {"sr range 20", [&] { return ind::sr_percent_rank(b.high, b.low, b.close, 20, "range", 30); }, 20},
        {"sr atr 20/30", [&] { return ind::sr_percent_rank(b.high, b.low, b.close, 20, "atr_tolerance", 30); }, 30},
        {"laguerre", [&] { return ind::laguerre_rsi(b.close, 0.5); }, 3},
        {"ulcer 14 downside", [&] { return ind::directional_ulcer_index(b.close, 14, "downside"); }, 26},
        {"ulcer 14 upside", [&] { return ind::directional_ulcer_index(b.close, 14, "upside"); }, 26},
        {"keltner 20", [&] { return ind::keltner(b.high, b.low, b.close, 20, 1.5, "upper"); }, 19},
        {"mt keltner 20", [&] { return ind::mt_keltner(b.high, b.low, b.close, 20, 1.5, "lower"); }, 19},
        {"supertrend 10", [&] { return ind::supertrend(b.high, b.low, b.close, 10, 3.0); }, 10},
        {"ichimoku senkou b 52", [&] { return ind::ichimoku(b.high, b.low, 9, 26, 52, "senkou_b"); }, 51},
        {"ichimoku senkou a", [&] { return ind::ichimoku(b.high, b.low, 9, 26, 52, "senkou_a"); }, 25},
        {"awesome 5/34", [&] { return ind::awesome_oscillator(b.high, b.low, 5, 34); }, 33},
        // half 4 from index 3, the full 9 from 8, then the root window of 3.
        {"hma 9", [&] { return ind::hull_moving_average(b.close, 9, 2.0); }, 10},
        {"vortex 14", [&] { return ind::vortex(b.high, b.low, b.close, 14, "minus"); }, 13},
        {"mt atr 14", [&] { return ind::atr(b.high, b.low, b.close, 14); }, 14},
    };
    for (const Case& c : cases) {
        const Series s = c.compute();
        ASSERT_EQ(s.size(), b.close.size()) << c.name;
        EXPECT_EQ(first_ready(s), c.first) << c.name;
        for (std::size_t i = c.first; i < s.size(); ++i) EXPECT_TRUE(std::isfinite(s[i])) << c.name << " at " << i;
    }
    // Fewer bars than a window needs: nothing at all.
    const Bars few = wavy(4);
    EXPECT_EQ(first_ready(ind::vortex(few.high, few.low, few.close, 5, "plus")), 4u);
    EXPECT_EQ(first_ready(ind::atr(few.high, few.low, few.close, 4)), 4u);
}

TEST(VisualNativeIndicators, HandWorkedTables) {
    // Rows: high, low, close.
    const Series h = {10, 11, 12, 11, 13}, l = {9, 10, 10, 9, 11}, c = {9.5, 10.5, 11, 9.5, 12};
    // True ranges 1..4: 1.5, 2, 2, 3.5; seeded with their first three's mean, then Wilder's.
    expect_series(ind::atr(h, l, c, 3), {kNaN, kNaN, kNaN, 5.5 / 3, (5.5 / 3 * 2 + 3.5) / 3}, "mt_atr");
    // Typical prices 9.5, 10.5, 11, 29.5/3, 12; ranges 1, 1, 2, 2, 2; window 2, multiplier 1.5.
    expect_series(ind::keltner(h, l, c, 2, 1.5, "upper"), {kNaN, 10 + 1.5, 10.75 + 2.25, 62.5 / 6 + 3, 65.5 / 6 + 3},
                  "keltner upper");
    // Middle: the mean close; lower: minus the mean range × 1.5.
    expect_series(ind::mt_keltner(h, l, c, 2, 1.5, "lower"), {kNaN, 10 - 1.5, 10.75 - 2.25, 10.25 - 3, 10.75 - 3},
                  "mt keltner lower");
    // Donchian middles: tenkan 2, kijun 3; senkou A their mean.
    expect_series(ind::ichimoku(h, l, 2, 3, 4, "tenkan"), {kNaN, 10, 11, 10.5, 11}, "tenkan");
    expect_series(ind::ichimoku(h, l, 2, 3, 4, "kijun"), {kNaN, kNaN, 10.5, 10.5, 11}, "kijun");
    expect_series(ind::ichimoku(h, l, 2, 3, 4, "senkou_a"), {kNaN, kNaN, 10.75, 10.5, 11}, "senkou a");
    expect_series(ind::ichimoku(h, l, 2, 3, 4, "senkou_b"), {kNaN, kNaN, kNaN, 10.5, 11}, "senkou b");

    // Medians 1..5: SMA(2) − SMA(3).
    const Series m = {1, 2, 3, 4, 5};
    expect_series(ind::awesome_oscillator(m, m, 2, 3), {kNaN, kNaN, 0.5, 0.5, 0.5}, "awesome");
    // Period 2, divisor 2: half 1 and root 1, so 2 × price − WMA(price, 2); an indicator source's
    // leading gap only shifts the start.
    expect_series(ind::hull_moving_average(Series{1, 2, 4}, 2, 2.0), {kNaN, 4 - 5.0 / 3, 8 - 10.0 / 3}, "hma");
    expect_series(ind::hull_moving_average(Series{kNaN, 1, 2, 4}, 2, 2.0), {kNaN, kNaN, 4 - 5.0 / 3, 8 - 10.0 / 3},
                  "hma after a gap");

    // Drawdowns from the window's peak over 2 bars, then the root mean square of 2 of them.
    const Series x = {10, 8, 8, 10};
    expect_series(ind::directional_ulcer_index(x, 2, "downside"), {kNaN, kNaN, 100 * std::sqrt(0.02), 0}, "ulcer down");
    // Upside: the same on 1/x (0.1, 0.125, 0.125, 0.1).
    expect_series(ind::directional_ulcer_index(x, 2, "upside"), {kNaN, kNaN, 0, 100 * std::sqrt(0.02)}, "ulcer up");

    // Gann HiLo over the 3 bars before each one: bar 3 closes above their mean high 11 (up, value
    // their mean low 9, not the mean of bars 1-3); bar 4 stays up (bars 1-3 lows: 10); bar 5 closes
    // below the mean low of bars 2-4 (11.33): down, value their mean high 13.67.
    const Series gh = {11, 11, 11, 15, 15, 12}, gl = {9, 9, 9, 12, 13, 7}, gc = {10, 10, 10, 14, 14, 8};
    expect_series(ind::gann_hi_lo(gh, gl, gc, 3), {kNaN, kNaN, kNaN, 9, 10, 41.0 / 3}, "gann");

    // S/R percent rank, range mode over the 3 bars before: closes strictly inside their ranges.
    const Series sh = {12, 12, 11, 12, 12}, sl = {10, 9, 10, 9, 10}, sc = {11, 11, 10.5, 11.5, 9.5};
    // Bar 3 (11.5): inside bars 0, 1 (not bar 2, high 11): 66.7; bar 4 (9.5): inside bar 1 and 3.
    expect_series(ind::sr_percent_rank(sh, sl, sc, 3, "range", 2), {kNaN, kNaN, kNaN, 200.0 / 3, 200.0 / 3},
                  "sr range");

    // Classic pivots of a period with high 12, low 8, close 10 (pivot 10).
    ind::PeriodLevels levels{{0}, {12}, {8}, {10}};
    const std::pair<const char*, double> pivots[] = {{"pivot", 10}, {"r1", 12}, {"s1", 8}, {"r2", 14},
                                                     {"s2", 6},     {"r3", 16}, {"s3", 4}};
    for (const auto& [level, value] : pivots) EXPECT_DOUBLE_EQ(ind::classic_pivot(levels, level)[0], value) << level;
}

TEST(VisualNativeIndicators, OscillatorsFollowTheirDefiningProperties) {
    const Bars b = wavy(90);
    // QQE starts where TA-Lib's RSI does, both lines equal to it there.
    const Series rsi = ind::talib_line(ind::Line::rsi, b.close, 14);
    const Series smoothed = ind::qqe(b.close, 14, 5, 4.236, "rsi");
    const Series trailing = ind::qqe(b.close, 14, 5, 4.236, "trailing");
    EXPECT_DOUBLE_EQ(smoothed[14], rsi[14]);
    EXPECT_DOUBLE_EQ(trailing[14], rsi[14]);
    // Within a regime the trailing line only moves toward the RSI; it jumps sides only on a cross.
    for (std::size_t i = 15; i < b.close.size(); ++i) {
        const bool above_before = smoothed[i - 1] > trailing[i - 1], above_now = smoothed[i] > trailing[i - 1];
        if (above_before && above_now) {
            EXPECT_GE(trailing[i], trailing[i - 1]) << i;
        }
        if (!above_before && !above_now && smoothed[i] < trailing[i - 1]) {
            EXPECT_LE(trailing[i], trailing[i - 1]) << i;
        }
    }

    // Reflex: its first value is the deviation over √(0.04 × deviation²), so ±5; with no deviation
    // (a source the filter keeps exactly flat) it is 0.
    const Series reflex = ind::reflex(b.close, 24);
    EXPECT_NEAR(std::fabs(reflex[24]), 5.0, 1e-9);
    const Series zero_reflex = ind::reflex(Series(40, 0.0), 24);
    for (std::size_t i = 24; i < zero_reflex.size(); ++i) EXPECT_EQ(zero_reflex[i], 0.0) << i;
    const Series flat(40, 1.1);

    // Laguerre RSI on 0..100 from the fourth value: 0 on a flat source; on 1, 2, 3, ... (gamma
    // 0.5) the stages give 2600/31 and 3700/41, then 100 once all four are in order.
    Series rising;
    for (int i = 0; i < 8; ++i) rising.push_back(1.0 + i);
    expect_series(ind::laguerre_rsi(rising, 0.5), {kNaN, kNaN, kNaN, 2600.0 / 31, 3700.0 / 41, 100, 100, 100},
                  "laguerre rising");
    const Series flat_lrsi = ind::laguerre_rsi(flat, 0.5);
    for (std::size_t i = 3; i < flat.size(); ++i) EXPECT_EQ(flat_lrsi[i], 0.0) << i;

    // Schaff with the chart's smoothing of 0.5 is the shared kernel past the hidden warm-up; another
    // smoothing changes it.
    Series kernel(b.close.size());
    sqx::sq_schaff_trend_cycle(b.close, 10, 23, 50, kernel);
    const Series half = ind::schaff_trend_cycle(b.close, 10, 23, 50, 0.5);
    const Series quick = ind::schaff_trend_cycle(b.close, 10, 23, 50, 0.9);
    for (std::size_t i = 67; i < kernel.size(); ++i) EXPECT_DOUBLE_EQ(half[i], kernel[i]) << i;
    bool differs = false;
    for (std::size_t i = 67; i < kernel.size(); ++i) differs = differs || std::fabs(quick[i] - half[i]) > 1e-6;
    EXPECT_TRUE(differs);

    // SuperTrend starts below the bar (a previous close above the absent line) on TA-Lib's ATR.
    const Series atr = ind::atr(b.high, b.low, b.close, 10);
    const Series st = ind::supertrend(b.high, b.low, b.close, 10, 3.0);
    EXPECT_DOUBLE_EQ(st[10], (b.high[10] + b.low[10]) / 2 - 3.0 * atr[10]);
}

using corvane::common::from_civil;
constexpr std::int64_t kOneMinute = corvane::common::kMicrosPerMinute;
constexpr std::int64_t kOneHour = 60 * kOneMinute;

struct Timeline {
    std::vector<std::int64_t> time;
    Series open, high, low, close;
    // A bar whose open, high, low and close are all its index, so a level tells which bars fed it.
    void add(std::int64_t t) {
        const double v = static_cast<double>(time.size());
        time.push_back(t);
        open.push_back(v);
        high.push_back(v + 0.5);
        low.push_back(v - 0.5);
        close.push_back(v);
    }
    ind::PeriodLevels levels(const char* period, int offset, int start = 0, int end = 1439) const {
        return ind::period_ohlc(time, open, high, low, close, {period, offset, start, end, kOneHour});
    }
};

TEST(VisualNativeIndicators, PeriodLevelsNeverReportAPeriodThatBeganBeforeTheFirstBar) {
    const std::int64_t mar5 = from_civil({2024, 3, 5, 0, 0, 0, 0});  // a Tuesday
    struct Case {
        const char* name;
        std::int64_t first_bar;
        const char* period;
        int offset;
        std::size_t probe;         // a bar on the third day
        double open, high, close;  // NaN: not ready
    };
    // Hourly bars over three days from `first_bar`.
    const Case cases[] = {
        // From midnight: the first day is whole; offset 1 on day 3 is day 2 (bars 24..47).
        {"day from midnight", mar5, "day", 1, 50, 24, 47.5, 47},
        {"day from midnight, current", mar5, "day", 0, 50, 48, 50.5, 50},
        {"day from midnight, two back", mar5, "day", 2, 50, 0, 23.5, 23},
        // From 10:00 the first day began before the history: it is never reported.
        {"day from 10:00, two back", mar5 + 10 * kOneHour, "day", 2, 40, kNaN, kNaN, kNaN},
        {"day from 10:00, one back", mar5 + 10 * kOneHour, "day", 1, 40, 14, 37.5, 37},
        // The ISO week from Monday 4 March is under way on 5 March: not whole.
        {"week from Tuesday", mar5, "week", 0, 50, kNaN, kNaN, kNaN},
        {"month from the 5th", mar5, "month", 0, 50, kNaN, kNaN, kNaN},
    };
    for (const Case& c : cases) {
        Timeline t;
        for (int i = 0; i < 72; ++i) t.add(c.first_bar + i * kOneHour);
        const ind::PeriodLevels got = t.levels(c.period, c.offset);
        expect_series({got.open[c.probe], got.high[c.probe], got.close[c.probe]}, {c.open, c.high, c.close}, c.name);
    }
    // Offset 1 on the first day is not ready all day, and the second day reads the first.
    Timeline t;
    for (int i = 0; i < 48; ++i) t.add(mar5 + i * kOneHour);
    const ind::PeriodLevels day = t.levels("day", 1);
    for (std::size_t i = 0; i < 24; ++i) EXPECT_TRUE(std::isnan(day.high[i])) << i;
    for (std::size_t i = 24; i < 48; ++i) EXPECT_EQ(day.low[i], -0.5) << i;
}

TEST(VisualNativeIndicators, SessionPeriodsGroupBarsByTheirBoundsAcrossMidnight) {
    const std::int64_t mar5 = from_civil({2024, 3, 5, 0, 0, 0, 0});
    struct Case {
        const char* name;
        int start, end;
        std::vector<std::int64_t> hours;  // bar open times, hours after 5 March 00:00
        std::vector<double> high;         // the latest period's high on each bar (offset 0)
    };
    const Case cases[] = {
        // 22:00-06:00: 23:00 and 03:00 (next day) share a period; 12:00 has none and reports it
        // unchanged; 22:00 opens the next one. The 21:00 bar before any session changes nothing.
        {"across midnight", 1320, 360, {21, 23, 27, 36, 46}, {kNaN, 1.5, 2.5, 2.5, 4.5}},
        // 08:00 to 07:59 of the next day is one period.
        {"24 hours from 08:00", 480, 480, {8, 20, 31, 32}, {0.5, 1.5, 2.5, 3.5}},
        // 09:00-17:00: 17:00 is outside; an end of 23:59 includes that minute.
        {"inside the day", 540, 1020, {9, 16, 17, 33}, {0.5, 1.5, 1.5, 3.5}},
    };
    for (const Case& c : cases) {
        Timeline t;
        for (const std::int64_t h : c.hours) t.add(mar5 + h * kOneHour);
        expect_series(t.levels("session", 0, c.start, c.end).high, c.high, c.name);
    }
    Timeline late;
    late.add(mar5 + 23 * kOneHour + 59 * kOneMinute);
    EXPECT_EQ(late.levels("session", 0, 1380, 1439).open[0], 0.0);  // 23:59 opens its own period
    EXPECT_TRUE(std::isnan(late.levels("session", 0, 0, 1380).open[0]));
}

}  // namespace
