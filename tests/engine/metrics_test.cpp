/*
 * Checks the statistics computed from a finished run: percentiles, the trade journal's summary,
 * and the metrics derived from closed trades and an equity curve. Two builders supply the inputs,
 * so each expected value can be worked out by hand from profits, times and equities.
 * compute_metrics takes trades, curve, initial balance and the range's start and end, and the
 * tests often leave the trades or the curve empty to isolate one side. A ratio without a valid
 * denominator must be absent rather than zero or infinite, and to_dict turns such absent values
 * into nulls.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "engine_test_support.hpp"

namespace corvane::engine {
namespace {

using testing::at;

// Midnight, so an offset in hours from here is also the hour of the day, which the bucket test
// relies on.
const common::UtcMicros START = at(2024, 1, 1);
const common::UtcMicros HOUR = common::kMicrosPerHour;
const std::vector<ClosedTrade> kNone;

// Open and close price are equal whatever the profit, so the expected figures can come only from
// the stored profit, times and excursions. An adverse excursion is zero or negative, a favourable
// one zero or positive.
ClosedTrade trade(double pnl, common::UtcMicros open, common::UtcMicros close, double mae = 0.0, double mfe = 0.0) {
    return ClosedTrade{.position_id = "Paaaaaaaaaaaa",
                       .symbol = "EURUSD",
                       .volume = 0.1,
                       .open_price = 1.1,
                       .close_price = 1.1,
                       .open_time = open,
                       .close_time = close,
                       .pnl_account_currency = pnl,
                       .mae_account_currency = mae,
                       .mfe_account_currency = mfe,
                       .mode = "m1"};
}

// Balance and equity are the same at each point, so no open profit is involved. A step of 0 stamps
// all points at one instant.
std::vector<EquityPoint> curve(const std::vector<double>& equities, common::UtcMicros step = HOUR) {
    std::vector<EquityPoint> out;
    for (std::size_t i = 0; i < equities.size(); ++i) {
        out.push_back(EquityPoint{.timestamp_utc = START + static_cast<common::UtcMicros>(i) * step,
                                  .balance = equities[i],
                                  .equity = equities[i]});
    }
    return out;
}

double get(const PercentileMap& m, const std::string& key) {
    for (const auto& [k, v] : m) {
        if (k == key) return v;
    }
    // The failure is recorded without stopping the test, and NAN compares unequal to everything,
    // so the caller's own check fails too.
    ADD_FAILURE() << "no key " << key;
    return NAN;
}

TEST(Percentiles, LinearInterpolationBetweenRanks) {
    // The input is unsorted on purpose. The rank is level / 100 * (n - 1) over the sorted values
    // 1, 2, 3, 4: p10 gives 0.3, hence 1.3, and p25 gives 0.75, hence 1.75.
    const std::vector<double> values = {4, 1, 3, 2};
    const std::vector<double> levels = {50, 10, 100, 0, 25};
    const PercentileMap p = percentiles(values, levels);
    EXPECT_EQ(get(p, "p50"), 2.5);
    EXPECT_DOUBLE_EQ(get(p, "p10"), 1.3);
    EXPECT_EQ(get(p, "p100"), 4.0);
    EXPECT_EQ(get(p, "p0"), 1.0);
    EXPECT_EQ(get(p, "p25"), 1.75);
    EXPECT_EQ(p[0].first, "p50");  // the order asked for

    // Without levels, six defaults apply. A single value answers each of them, and an empty input
    // gives zeros under the same six keys, so the shape of the result does not depend on the data.
    const PercentileMap one = percentiles(std::vector<double>{7.5});
    for (const auto& [k, v] : one) EXPECT_EQ(v, 7.5) << k;
    const PercentileMap none = percentiles(std::vector<double>{});
    ASSERT_EQ(none.size(), 6u);
    EXPECT_EQ(none[5].first, "p100");
    for (const auto& [k, v] : none) EXPECT_EQ(v, 0.0) << k;
    // A fractional level keeps its decimals in the key, while a whole one such as 50 is written
    // without any.
    const std::vector<double> odd = {99.5};
    EXPECT_EQ(percentiles(values, odd)[0].first, "p99.5");
}

TEST(Journal, SummaryCountsWinsAboveZero) {
    TradeJournal j;
    EXPECT_EQ(j.summary().count, 0u);
    EXPECT_EQ(j.summary().total_pnl, 0.0);
    EXPECT_FALSE(j.summary().win_rate);
    j.record(trade(5, START, START + HOUR));
    j.record(trade(0, START, START + HOUR));
    j.record(trade(-2.5, START, START + HOUR));
    j.record(trade(1, START, START + HOUR));
    // The sum is 5 + 0 - 2.5 + 1 = 3.5. The trade of 0 is counted but is no win, so the rate is 2
    // of 4.
    const JournalSummary s = j.summary();
    EXPECT_EQ(s.count, 4u);
    EXPECT_EQ(s.total_pnl, 3.5);
    EXPECT_EQ(s.win_rate, 0.5);
    // The journal's saved state is just a trade count, and restoring it drops the trades recorded
    // beyond that count.
    j.restore_state(1);
    EXPECT_EQ(j.size(), 1u);
}

TEST(Metrics, NoTradesGiveZerosAndAbsentRatios) {
    const Metrics m = compute_metrics(kNone, {}, 10000, START, START + 24 * HOUR);
    EXPECT_EQ(m.total_trades, 0);
    EXPECT_EQ(m.net_profit, 0.0);
    // These are optionals, so the condition tests whether a value is present, not whether it is
    // zero.
    EXPECT_FALSE(m.profit_factor || m.win_rate || m.payoff_ratio || m.sharpe_annualized || m.sortino_annualized);
    EXPECT_EQ(m.expectancy, 0.0);
    EXPECT_EQ(m.avg_win, 0.0);
    EXPECT_EQ(m.avg_loss, 0.0);
    EXPECT_EQ(m.max_consecutive_wins, 0);
    EXPECT_EQ(m.cagr, 0.0);  // final equity equals the initial balance with an empty curve
    for (const auto& b : m.by_hour_of_day_utc) {
        EXPECT_EQ(b.count, 0);
        EXPECT_FALSE(b.win_rate);
    }
    // The JSON object keeps insertion order, so the order of keys is part of what is checked here.
    const common::ojson d = to_dict(m);
    EXPECT_EQ(d["mae_distribution_account_currency"].dump(),
              R"({"p10":0.0,"p25":0.0,"p50":0.0,"p75":0.0,"p90":0.0,"p100":0.0})");
    EXPECT_TRUE(d["drawdown"]["peak_timestamp"].is_null());
    EXPECT_EQ(d["by_hour_of_day_utc"].size(), 24u);
    EXPECT_EQ(d["by_day_of_week"].begin().key(), "monday");
    EXPECT_TRUE(d["by_day_of_week"]["sunday"]["win_rate"].is_null());
}

TEST(Metrics, RatiosOfWinsAndLossesAndStreaks) {
    struct Case {
        std::vector<double> pnls;
        std::optional<double> profit_factor;
        std::optional<double> payoff;
        std::int64_t longest_wins;
        std::int64_t longest_losses;
    };
    // Profit factor is total wins over total losses, payoff is average win over average loss. In
    // the last row that is 15 / 3 and 5 / 1.5. With losses adding up to 0, as in the third row,
    // both are absent.
    const std::vector<Case> cases = {
        {{100, -50, -50}, 1.0, 2.0, 1, 2},
        {{10, 20, 30}, std::nullopt, std::nullopt, 3, 0},  // only wins: no ratio, never infinite
        {{10, 0, 0}, std::nullopt, std::nullopt, 1, 2},    // break-even trades are losses of 0
        {{-1, 5, 5, -2, 5}, 15.0 / 3.0, 5.0 / 1.5, 2, 1},
    };
    for (const auto& c : cases) {
        std::vector<ClosedTrade> ts;
        for (std::size_t i = 0; i < c.pnls.size(); ++i) {
            // Each trade closes an hour after the one before it, so closing order matches list
            // order and the expected streaks can be read off the row.
            ts.push_back(trade(c.pnls[i], START + static_cast<common::UtcMicros>(i) * HOUR,
                               START + static_cast<common::UtcMicros>(i + 1) * HOUR));
        }
        const Metrics m = compute_metrics(ts, {}, 10000, START, START + 24 * HOUR);
        EXPECT_EQ(m.profit_factor, c.profit_factor) << c.pnls.size();
        EXPECT_EQ(m.payoff_ratio, c.payoff) << c.pnls.size();
        EXPECT_EQ(m.max_consecutive_wins, c.longest_wins);
        EXPECT_EQ(m.max_consecutive_losses, c.longest_losses);
    }
    std::vector<ClosedTrade> ts = {trade(100, START, START + HOUR), trade(-50, START, START + 2 * HOUR),
                                   trade(-50, START, START + 3 * HOUR)};
    const Metrics m = compute_metrics(ts, {}, 10000, START, START + 24 * HOUR);
    // One win of 100 against two losses of 50 nets to zero, so expectancy and net percentage
    // vanish while the win rate is a third. The average loss keeps its negative sign.
    EXPECT_DOUBLE_EQ(*m.win_rate, 1.0 / 3.0);
    EXPECT_EQ(m.expectancy, 0.0);
    EXPECT_EQ(m.net_profit_pct, 0.0);
    EXPECT_EQ(m.avg_loss, -50.0);
    // Streaks follow close time, not the recorded order.
    std::vector<ClosedTrade> shuffled = {trade(-1, START, START + 3 * HOUR), trade(1, START, START + HOUR),
                                         trade(-1, START, START + 2 * HOUR)};
    // By close time the profits run 1, -1, -1, giving two losses in a row; in recorded order the
    // longest losing streak would be 1.
    EXPECT_EQ(compute_metrics(shuffled, {}, 100, START, START + HOUR).max_consecutive_losses, 2);
}

TEST(Metrics, SharpeAndSortinoNeedVaryingReturns) {
    // Two points give a single return, which has no deviation. The next curve has two equal
    // returns of 10%, so the deviation is zero. The third varies but never falls, which leaves
    // Sortino without a downside.
    EXPECT_FALSE(compute_metrics(kNone, curve({100, 110}), 100, START, START + HOUR).sharpe_annualized);
    EXPECT_FALSE(compute_metrics(kNone, curve({100, 110, 121}), 100, START, START + HOUR).sharpe_annualized);
    EXPECT_FALSE(compute_metrics(kNone, curve({100, 110, 120}), 100, START, START + HOUR).sortino_annualized);
    // One negative return of -0.02: the downside deviation is 0.02.
    const auto c = curve({100, 101, 98.98, 100});
    const Metrics m = compute_metrics(kNone, c, 100, START, START + 3 * HOUR);
    // The downside deviation averages squares over the negative returns only: sqrt(0.0004 / 1) =
    // 0.02. Dividing by all three returns would give about 0.0115 instead.
    const std::vector<double> r = {0.01, (98.98 - 101) / 101, (100 - 98.98) / 98.98};
    const double mean = (r[0] + r[1] + r[2]) / 3;
    // The annualizing factor is the square root of the number of hourly steps in a year of 365.25
    // days, which is 8766.
    const double root = std::sqrt(31557600.0 / 3600.0);
    ASSERT_TRUE(m.sortino_annualized);
    EXPECT_NEAR(*m.sortino_annualized, mean / 0.02 * root, 1e-9);
    double ss = 0;
    for (double x : r) ss += (x - mean) * (x - mean);
    // Sharpe uses the sample deviation, so the squared differences of three returns are divided by
    // 2.
    EXPECT_NEAR(*m.sharpe_annualized, mean / std::sqrt(ss / 2) * root, 1e-9);
    // Points stamped at one instant have no spacing.
    EXPECT_FALSE(compute_metrics(kNone, curve({100, 101, 98.98, 100}, 0), 100, START, START + HOUR).sharpe_annualized);
}

TEST(Metrics, DrawdownKeepsTheWorstPercentageEpisode) {
    // The fall runs from the running peak of 120 to 90: 30 in money and 30 / 120 = 25%. It counts
    // as recovered at the first point back at or above that peak, here 130.
    DrawdownInfo d = compute_drawdown(curve({100, 120, 90, 130}));
    EXPECT_EQ(d.max_drawdown_pct, 25.0);
    EXPECT_EQ(d.max_drawdown_abs, 30.0);
    EXPECT_EQ(d.peak_timestamp, START + HOUR);
    EXPECT_EQ(d.trough_timestamp, START + 2 * HOUR);
    EXPECT_EQ(d.recovery_timestamp, START + 3 * HOUR);

    // Both falls are 10%, from 100 to 90 and from 200 to 180. A tie keeps the first, so the
    // absolute figure is 10 and not 20.
    d = compute_drawdown(curve({100, 90, 200, 180, 190}));
    EXPECT_EQ(d.max_drawdown_pct, 10.0);
    EXPECT_EQ(d.max_drawdown_abs, 10.0);  // the earlier episode, not the larger money fall
    EXPECT_EQ(d.peak_timestamp, START);
    EXPECT_EQ(d.recovery_timestamp, START + 2 * HOUR);

    d = compute_drawdown(curve({100, 80, 95}));
    // An equity of 95 never regains the peak of 100, so the episode stays open and has no recovery
    // time.
    EXPECT_FALSE(d.recovery_timestamp);
    d = compute_drawdown({});
    EXPECT_EQ(d.max_drawdown_pct, 0.0);
    EXPECT_FALSE(d.peak_timestamp);
    d = compute_drawdown(curve({100, 110, 120}));
    // A curve that only rises has no episode at all, hence no trough.
    EXPECT_FALSE(d.trough_timestamp);
}

TEST(Metrics, CagrAndExposureOverTheRange) {
    const common::UtcMicros year = static_cast<common::UtcMicros>(31557600) * common::kMicrosPerSecond;
    // Growth of 1.21 over two years is 1.21 to the power 1/2, minus 1, which is 0.1.
    EXPECT_NEAR(*compute_metrics(kNone, curve({100, 121}), 100, START, START + 2 * year).cagr, 0.1, 1e-12);
    // A final equity of zero or less is reported as a total loss of -1, since a fractional power
    // of a negative growth has no real value.
    EXPECT_EQ(compute_metrics(kNone, curve({100, 0}), 100, START, START + year).cagr, -1.0);
    EXPECT_EQ(compute_metrics(kNone, curve({100, -5}), 100, START, START + year).cagr, -1.0);
    const Metrics flat = compute_metrics(kNone, curve({100, 150}), 100, START, START);
    // A range of zero length would mean dividing by zero: the growth rate is absent and exposure
    // falls back to 0.
    EXPECT_FALSE(flat.cagr);
    EXPECT_EQ(flat.exposure_pct, 0.0);
    // A huge gain over a few hours lies beyond the floating-point range: absent, never a failure.
    const Metrics wild = compute_metrics(kNone, curve({100, 1e6}), 100, START, START + HOUR);
    // Growth by 10000 in one hour would be raised to the power 8766, far above what a double can
    // hold. The JSON output must still work with the value missing.
    EXPECT_FALSE(wild.cagr);
    EXPECT_NO_THROW(common::dump_pretty(to_dict(wild)));

    // Overlapping trades each count in full.
    std::vector<ClosedTrade> ts = {trade(1, START, START + 10 * HOUR), trade(1, START, START + 10 * HOUR)};
    // Two trades of 10 hours over a 10-hour range give 20 / 10, or 200%, so exposure is not capped
    // at 100.
    EXPECT_DOUBLE_EQ(compute_metrics(ts, {}, 100, START, START + 10 * HOUR).exposure_pct, 200.0);
}

TEST(Metrics, BucketsByOpenHourAndWeekdayAndExcursionDistributions) {
    // 2024-01-01 is a Monday.
    std::vector<ClosedTrade> ts = {
        trade(10, START + 9 * HOUR, START + 10 * HOUR, -5, 12),
        trade(-4, START + 9 * HOUR + 59 * 60 * common::kMicrosPerSecond, START + 11 * HOUR, -8, 1),
        trade(3, START + 24 * HOUR + 23 * HOUR, START + 49 * HOUR, -1, 4),
        trade(0, START + 6 * 24 * HOUR, START + 6 * 24 * HOUR + HOUR, 0, 0),
    };
    // Buckets go by opening time: the third trade opens on Tuesday at 23:00 and counts there,
    // although it closes on Wednesday. The 09:59 opening still belongs to hour 9.
    const Metrics m = compute_metrics(ts, {}, 1000, START, START + 7 * 24 * HOUR);
    EXPECT_EQ(m.by_hour_of_day_utc[9].count, 2);
    EXPECT_EQ(m.by_hour_of_day_utc[9].net_pnl, 6.0);
    EXPECT_EQ(m.by_hour_of_day_utc[9].win_rate, 0.5);
    EXPECT_EQ(m.by_hour_of_day_utc[23].count, 1);
    EXPECT_EQ(m.by_day_of_week[0].count, 2);  // monday
    EXPECT_EQ(m.by_day_of_week[1].count, 1);  // tuesday
    EXPECT_EQ(m.by_day_of_week[6].count, 1);  // sunday
    // The only Sunday trade broke even, so the rate is a real 0, unlike the absent rate of an
    // empty bucket.
    EXPECT_EQ(m.by_day_of_week[6].win_rate, 0.0);
    EXPECT_EQ(get(m.mae_distribution_account_currency, "p100"), 0.0);
    // Sorted, the adverse excursions are -8, -5, -1, 0, so p50 lies midway between -5 and -1.
    // Since they are negative, p100 is the mildest one and the worst sits at the low levels.
    EXPECT_EQ(get(m.mae_distribution_account_currency, "p50"), -3.0);
    EXPECT_EQ(get(m.mfe_distribution_account_currency, "p100"), 12.0);

    const common::ojson d = to_dict(m);
    // Hours are keyed by plain text without a leading zero. Counts print as integers and money as
    // decimals, even when the amount is whole.
    EXPECT_EQ(d["by_hour_of_day_utc"]["9"].dump(), R"({"count":2,"net_pnl":6.0,"win_rate":0.5})");
    EXPECT_EQ(d.begin().key(), "total_trades");
    EXPECT_EQ(d["total_trades"].dump(), "4");
    EXPECT_EQ(d["net_profit"].dump(), "9.0");
}

}  // namespace
}  // namespace corvane::engine
