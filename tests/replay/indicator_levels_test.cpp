// Period levels and time-of-day ranges: taken only from periods the table holds whole, the one
// under way at the table's first row reported as null, never computed from part of it.

#include <gtest/gtest.h>

#include <algorithm>

#include "indicator_tables.hpp"

namespace corvane::replay_testing {
namespace {

constexpr common::UtcMicros kMinute = common::kMicrosPerMinute;
constexpr common::UtcMicros kHour = common::kMicrosPerHour;

// `count` rows `step` apart from `first`, highs and lows rising by 1e-5 a row.
BarTable rising(common::UtcMicros first, common::UtcMicros step, std::size_t count) {
    BarTable t;
    for (std::size_t i = 0; i < count; ++i) {
        const double base = 1.0 + 1e-5 * static_cast<double>(i);
        t.push_back(first + static_cast<common::UtcMicros>(i) * step, base, base + 0.001, base - 0.001, base, 1.0);
    }
    return t;
}

std::size_t row_at(const BarTable& t, common::UtcMicros when) {
    return static_cast<std::size_t>(std::find(t.timestamp_utc.begin(), t.timestamp_utc.end(), when) -
                                    t.timestamp_utc.begin());
}

TEST(RangeLevels, ExtremeOfTheLastCompletedRangeFromTheFirstBarAfterIt) {
    const BarTable t = rising(at(2024, 1, 8), kMinute, 2 * 1440);
    const ojson range = {{"time_from_minutes", 600}, {"time_to_minutes", 720}};
    const auto& high = output(run("sq_highestinrange", t, range), "value");
    const auto& low = output(run("sq_lowestinrange", t, range), "value");
    const std::size_t noon1 = row_at(t, at(2024, 1, 8, 12)), noon2 = row_at(t, at(2024, 1, 9, 12));
    // 11:59 belongs to the range, 12:00 does not; the value holds through the next day's range.
    EXPECT_TRUE(std::isnan(high[noon1 - 1]));
    EXPECT_EQ(high[noon1], t.high_bid[noon1 - 1]);
    EXPECT_EQ(high[noon2 - 1], t.high_bid[noon1 - 1]);
    EXPECT_EQ(high[noon2], t.high_bid[noon2 - 1]);
    EXPECT_EQ(low[noon1], t.low_bid[row_at(t, at(2024, 1, 8, 10))]);

    // 22:00 to 01:59 wraps midnight.
    const auto& wrapped =
        output(run("sq_highestinrange", t, {{"time_from_minutes", 1320}, {"time_to_minutes", 120}}), "value");
    const std::size_t two = row_at(t, at(2024, 1, 9, 2));
    EXPECT_EQ(wrapped[two], t.high_bid[two - 1]);
    EXPECT_TRUE(std::isnan(wrapped[two - 1]));  // the range of the first night began before the table

    // The defaults (0 and 0) are a range no row is inside.
    for (double v : output(run("sq_lowestinrange", t), "value")) EXPECT_TRUE(std::isnan(v));
}

TEST(RangeLevels, RangeUnderWayAtTheFirstRowIsNull) {
    const BarTable t = rising(at(2024, 1, 8, 10, 30), kMinute, 1440 + 120);
    const ojson range = {{"time_from_minutes", 600}, {"time_to_minutes", 720}};
    const auto& high = output(run("sq_highestinrange", t, range), "value");
    const std::size_t noon1 = row_at(t, at(2024, 1, 8, 12)), noon2 = row_at(t, at(2024, 1, 9, 12));
    for (std::size_t i = noon1; i < noon2; ++i) ASSERT_TRUE(std::isnan(high[i])) << i;
    EXPECT_EQ(high[noon2], t.high_bid[noon2 - 1]);
    // A table that starts at the range's first minute holds it whole.
    const BarTable whole = rising(at(2024, 1, 8, 10), kMinute, 180);
    EXPECT_EQ(output(run("sq_highestinrange", whole, range), "value")[120], whole.high_bid[119]);
}

TEST(SessionOhlc, ReportsTheSessionDaysAgoAndNeverAPartialOne) {
    const BarTable t = rising(at(2024, 1, 8), kHour, 48);
    const ojson base = {{"start_minutes", 600}, {"end_minutes", 720}, {"price_type", 2}};
    ojson today = base, yesterday = base;
    yesterday["days_ago"] = 1;
    const auto& now = output(run("sq_sessionohlc", t, today), "value");
    const auto& before = output(run("sq_sessionohlc", t, yesterday), "value");
    EXPECT_TRUE(std::isnan(now[9]));
    EXPECT_EQ(now[10], t.high_bid[10]);  // the session under way
    EXPECT_EQ(now[11], t.high_bid[11]);
    EXPECT_EQ(now[20], t.high_bid[11]);
    EXPECT_EQ(now[34], t.high_bid[34]);
    for (std::size_t i = 0; i < 34; ++i) ASSERT_TRUE(std::isnan(before[i])) << i;
    EXPECT_EQ(before[34], t.high_bid[11]);
    ojson open = base;
    open["price_type"] = 1;
    EXPECT_EQ(output(run("sq_sessionohlc", t, open), "value")[11], t.open_bid[10]);
    for (double v : output(run("sq_sessionohlc", t), "value")) EXPECT_TRUE(std::isnan(v));

    // Starting at 11:00, inside the first session: that session is not shown.
    const BarTable late = rising(at(2024, 1, 8, 11), kHour, 30);
    const auto& partial = output(run("sq_sessionohlc", late, today), "value");
    for (std::size_t i = 0; i < 23; ++i) ASSERT_TRUE(std::isnan(partial[i])) << i;
    EXPECT_EQ(partial[23], late.high_bid[23]);  // 10:00 the next day
}

// Hourly rows over days, each day's high/low/close set by hand.
struct Day {
    double open, high, low, close;
};
BarTable hourly_days(common::UtcMicros first, const std::vector<Day>& days, int first_hour = 0) {
    BarTable t;
    common::UtcMicros when = first;
    for (std::size_t d = 0; d < days.size(); ++d) {
        const Day& day = days[d];
        for (int h = d == 0 ? first_hour : 0; h < 24; ++h) {
            const double o = h == (d == 0 ? first_hour : 0) ? day.open : (day.open + day.close) / 2;
            const double c = h == 23 ? day.close : (day.open + day.close) / 2;
            const double hi = h == 12 ? day.high : std::max(o, c);
            const double lo = h == 13 ? day.low : std::min(o, c);
            t.push_back(first + static_cast<common::UtcMicros>(d) * common::kMicrosPerDay + h * kHour, o, hi, lo, c, 1);
            when += kHour;
        }
    }
    return t;
}

TEST(PeriodLevels, PivotsFromThePreviousWholeDay) {
    const std::vector<Day> days = {{1.0, 1.3, 0.9, 1.2}, {1.2, 1.4, 1.1, 1.3}, {1.3, 1.35, 1.25, 1.3}};
    const BarTable t = hourly_days(at(2024, 1, 8), days);
    const IndicatorResult r = run("sq_pivots", t);
    const double p = (1.3 + 0.9 + 1.2) / 3;
    for (std::size_t i = 0; i < 24; ++i) ASSERT_TRUE(std::isnan(output(r, "pp")[i]));
    EXPECT_NEAR(output(r, "pp")[24], p, 1e-15);
    EXPECT_NEAR(output(r, "r1")[30], 2 * p - 0.9, 1e-15);
    EXPECT_NEAR(output(r, "s1")[47], 2 * p - 1.3, 1e-15);
    EXPECT_NEAR(output(r, "r3")[24], p + 2 * (1.3 - 0.9), 1e-15);
    EXPECT_NEAR(output(r, "s3")[24], p - 2 * (1.3 - 0.9), 1e-15);
    EXPECT_NEAR(output(r, "pp")[48], (1.4 + 1.1 + 1.3) / 3, 1e-15);

    // Starting Monday 10:00: Monday is not whole, so Tuesday has no pivots; Wednesday has.
    const BarTable late = hourly_days(at(2024, 1, 8), days, 10);
    const IndicatorResult lr = run("sq_pivots", late);
    for (std::size_t i = 0; i < 14 + 24; ++i) ASSERT_TRUE(std::isnan(output(lr, "pp")[i])) << i;
    EXPECT_NEAR(output(lr, "pp")[14 + 24], (1.4 + 1.1 + 1.3) / 3, 1e-15);
}

TEST(PeriodLevels, FiboOfThePreviousBucket) {
    // Bullish, bearish, flat.
    const std::vector<Day> days = {{1.0, 1.5, 0.9, 1.2}, {1.2, 1.3, 1.0, 1.1}, {1.1, 1.2, 1.0, 1.1}, {1, 1, 1, 1}};
    const BarTable t = hourly_days(at(2024, 1, 8), days);
    const auto& zero = output(run("sq_fibo", t, {{"level_pct", 0.0}}), "value");
    EXPECT_TRUE(std::isnan(zero[23]));
    EXPECT_EQ(zero[24], 1.5);  // after a bullish day: its high
    EXPECT_EQ(zero[48], 1.0);  // after a bearish day: its low
    EXPECT_EQ(zero[72], 1.0);  // after a flat day: its low
    const auto& oc = output(run("sq_fibo", t, {{"level_pct", 50.0}, {"use_open_close", 1}}), "value");
    EXPECT_NEAR(oc[24], 1.1, 1e-15);
    const auto& level = output(run("sq_fibo", t), "value");
    EXPECT_NEAR(level[24], 1.5 - 61.8 * 0.6 / 100, 1e-15);
    // Weekly buckets: nothing before a second week; a table starting mid-day has no second day.
    for (double v : output(run("sq_fibo", t, {{"period_type", 1}}), "value")) EXPECT_TRUE(std::isnan(v));
    const auto& late = output(run("sq_fibo", hourly_days(at(2024, 1, 8), days, 6), {{"level_pct", 0.0}}), "value");
    for (std::size_t i = 0; i < 18 + 24; ++i) ASSERT_TRUE(std::isnan(late[i])) << i;
    EXPECT_EQ(late[18 + 24], 1.0);
}

TEST(PeriodLevels, PrevLevelsAfterAWeekendAndAPartialWeek) {
    // H4 rows Monday 1 to Friday 5 January, then Monday 8 January; the weekend has no rows.
    BarTable t;
    const auto add_day = [&](common::UtcMicros day, double high, double low) {
        for (int k = 0; k < 6; ++k)
            t.push_back(day + k * 4 * kHour, 1.0, k == 2 ? high : 1.01, k == 3 ? low : 0.99, 1.0, 1);
    };
    for (int d = 1; d <= 5; ++d) add_day(at(2024, 1, d), 1.1 + 0.01 * d, 0.9 - 0.01 * d);
    add_day(at(2024, 1, 8), 1.2, 0.8);
    const IndicatorResult r = run("prev_levels", t);
    const std::size_t monday = 30;
    EXPECT_NEAR(output(r, "pdh")[monday], 1.15, 1e-15);  // Friday's
    EXPECT_NEAR(output(r, "pdl")[monday], 0.85, 1e-15);
    EXPECT_NEAR(output(r, "pwh")[monday], 1.15, 1e-15);  // the week just ended
    EXPECT_NEAR(output(r, "pwl")[monday], 0.85, 1e-15);
    EXPECT_TRUE(std::isnan(output(r, "pwh")[monday - 1]));
    EXPECT_NEAR(output(r, "pdh")[6], 1.11, 1e-15);

    // From Tuesday on the first week is partial: pwh/pwl stay null, pdh/pdl do not.
    BarTable late;
    for (std::size_t i = 6; i < t.size(); ++i) {
        late.push_back(t.timestamp_utc[i], t.open_bid[i], t.high_bid[i], t.low_bid[i], t.close_bid[i], 1);
    }
    const IndicatorResult lr = run("prev_levels", late);
    for (double v : output(lr, "pwh")) EXPECT_TRUE(std::isnan(v));
    EXPECT_NEAR(output(lr, "pdh")[monday - 6], 1.15, 1e-15);
}

}  // namespace
}  // namespace corvane::replay_testing
