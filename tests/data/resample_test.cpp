/*
 * Checks how one-minute bars and ticks are gathered into larger bars. Each test fills a column
 * table through add_bar or push_back, runs the resampling calls on it, then compares bucket starts
 * as ISO text through labels, and prices and volumes by index. The cases cover bucket edges, a
 * null ask side, trading days that begin at a close hour, instants before 1970 and refused input.
 * Tables are local to each test, so the tests can run in any order.
 */
#include "corvane_backtester/data/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/time.hpp"
#include "instants.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
using data::BarColumns;
using data::TickColumns;

namespace {

using corvane::testing::at;

std::vector<std::string> labels(const BarColumns& bars) {
    std::vector<std::string> out;
    for (auto t : bars.timestamp_utc) out.push_back(common::iso_utc(t));
    return out;
}

// The ask is the bid raised by 0.5 on all four prices, so an expected ask value is the expected
// bid value plus 0.5. Without with_ask the side is a default-made one, which must come out of the
// resampling as NaN.
void add_bar(BarColumns& bars, const std::string& when, double o, double h, double l, double c, double vol,
             bool with_ask = true) {
    const BarColumns::Side bid{o, h, l, c};
    const BarColumns::Side ask = with_ask ? BarColumns::Side{o + 0.5, h + 0.5, l + 0.5, c + 0.5} : BarColumns::Side{};
    bars.push_back(at(when), bid, ask, vol);
}

TEST(ResampleM1, AggregatesEachBucketFromUnsortedRows) {
    BarColumns m1;
    // Given out of order on purpose: the bucket's open is the earliest row's, not the first given.
    add_bar(m1, "2024-01-02T10:59:00", 1.10, 1.30, 1.05, 1.25, 4.0);
    add_bar(m1, "2024-01-02T10:00:00", 1.00, 1.20, 0.90, 1.10, 1.0);
    add_bar(m1, "2024-01-02T10:30:00", 1.10, 1.40, 1.00, 1.20, 2.5);
    add_bar(m1, "2024-01-02T11:00:00", 2.00, 2.10, 1.90, 2.05, 7.0);

    const BarColumns h1 = data::resample_m1(m1, "H1");
    ASSERT_EQ(labels(h1), (std::vector<std::string>{"2024-01-02T10:00:00+00:00", "2024-01-02T11:00:00+00:00"}));
    EXPECT_DOUBLE_EQ(h1.open_bid[0], 1.00);
    EXPECT_DOUBLE_EQ(h1.high_bid[0], 1.40);
    EXPECT_DOUBLE_EQ(h1.low_bid[0], 0.90);
    EXPECT_DOUBLE_EQ(h1.close_bid[0], 1.25);
    EXPECT_DOUBLE_EQ(h1.open_ask[0], 1.50);
    EXPECT_DOUBLE_EQ(h1.high_ask[0], 1.90);
    EXPECT_DOUBLE_EQ(h1.low_ask[0], 1.40);
    EXPECT_DOUBLE_EQ(h1.close_ask[0], 1.75);
    // Volumes add up over the three rows of the 10:00 hour: 4.0 + 1.0 + 2.5.
    EXPECT_DOUBLE_EQ(h1.volume[0], 7.5);
    EXPECT_DOUBLE_EQ(h1.open_bid[1], 2.00);
    EXPECT_DOUBLE_EQ(h1.volume[1], 7.0);
}

TEST(ResampleM1, SideNullEverywhereStaysNull) {
    BarColumns m1;
    add_bar(m1, "2024-01-02T10:00:00", 1.0, 1.2, 0.9, 1.1, 1.0, false);
    add_bar(m1, "2024-01-02T10:01:00", 1.1, 1.3, 1.0, 1.2, 1.0, false);
    const BarColumns m5 = data::resample_m1(m1, "M5");
    ASSERT_EQ(m5.size(), 1u);
    EXPECT_DOUBLE_EQ(m5.open_bid[0], 1.0);
    EXPECT_DOUBLE_EQ(m5.high_bid[0], 1.3);
    EXPECT_DOUBLE_EQ(m5.close_bid[0], 1.2);
    // NaN is not equal to itself, so a null price has to be tested with isnan and not by
    // comparison.
    EXPECT_TRUE(std::isnan(m5.open_ask[0]));
    EXPECT_TRUE(std::isnan(m5.high_ask[0]));
    EXPECT_TRUE(std::isnan(m5.low_ask[0]));
    EXPECT_TRUE(std::isnan(m5.close_ask[0]));
}

TEST(ResampleM1, DailyBarsFollowTheCloseHourAndGapsGiveNoBar) {
    BarColumns m1;
    add_bar(m1, "2024-01-05T21:59:00", 1.0, 1.0, 1.0, 1.0, 1.0);  // Friday, before the close
    add_bar(m1, "2024-01-05T22:00:00", 2.0, 2.0, 2.0, 2.0, 1.0);  // Friday's close opens a day
    add_bar(m1, "2024-01-07T22:00:00", 3.0, 3.5, 3.0, 3.0, 1.0);  // Sunday evening
    add_bar(m1, "2024-01-08T21:59:00", 4.0, 4.0, 2.5, 4.0, 1.0);  // Monday, same trading day
    // With close hour 22 a daily bar runs from 22:00 to 22:00 and carries its start as label.
    // Friday 21:59 therefore belongs to the bar of 4 January, and one minute later the next bar
    // begins.
    const BarColumns d1 = data::resample_m1(m1, "D1", 22);
    EXPECT_EQ(labels(d1), (std::vector<std::string>{"2024-01-04T22:00:00+00:00", "2024-01-05T22:00:00+00:00",
                                                    "2024-01-07T22:00:00+00:00"}));
    EXPECT_DOUBLE_EQ(d1.open_bid[2], 3.0);
    EXPECT_DOUBLE_EQ(d1.high_bid[2], 4.0);
    EXPECT_DOUBLE_EQ(d1.low_bid[2], 2.5);
    EXPECT_DOUBLE_EQ(d1.close_bid[2], 4.0);

    // The week starts on Monday 1 January at 22:00 and ends a week later, so Monday 8 January
    // 21:59 is still inside and all four volumes of 1.0 land in one bar.
    const BarColumns w1 = data::resample_m1(m1, "W1", 22);
    EXPECT_EQ(labels(w1), (std::vector<std::string>{"2024-01-01T22:00:00+00:00"}));
    EXPECT_DOUBLE_EQ(w1.volume[0], 4.0);
}

TEST(ResampleTicks, BuildsBarsFromBidAskAndBothVolumes) {
    TickColumns ticks;
    ticks.push_back(at("2024-01-02T10:00:01"), 1.0, 1.1, 1.0, 2.0);
    ticks.push_back(at("2024-01-02T10:00:30"), 0.8, 0.95, 0.5, 0.5);
    // One microsecond before 10:01, so this tick still closes the 10:00 bar. No tick falls in
    // 10:01, and that minute gets no bar.
    ticks.push_back(at("2024-01-02T10:00:59.999999"), 1.2, 1.3, 1.0, 1.0);
    ticks.push_back(at("2024-01-02T10:02:00"), 1.5, 1.6, 3.0, 0.0);
    const BarColumns m1 = data::generate_m1_from_ticks(ticks);
    ASSERT_EQ(labels(m1), (std::vector<std::string>{"2024-01-02T10:00:00+00:00", "2024-01-02T10:02:00+00:00"}));
    EXPECT_DOUBLE_EQ(m1.open_bid[0], 1.0);
    EXPECT_DOUBLE_EQ(m1.high_bid[0], 1.2);
    EXPECT_DOUBLE_EQ(m1.low_bid[0], 0.8);
    EXPECT_DOUBLE_EQ(m1.close_bid[0], 1.2);
    EXPECT_DOUBLE_EQ(m1.open_ask[0], 1.1);
    EXPECT_DOUBLE_EQ(m1.high_ask[0], 1.3);
    EXPECT_DOUBLE_EQ(m1.low_ask[0], 0.95);
    EXPECT_DOUBLE_EQ(m1.close_ask[0], 1.3);
    // Bid and ask volumes are summed together: 3.0 + 1.0 + 2.0 over the three ticks.
    EXPECT_DOUBLE_EQ(m1.volume[0], 6.0);
    EXPECT_DOUBLE_EQ(m1.volume[1], 3.0);

    EXPECT_EQ(data::resample_ticks(ticks, "M1").timestamp_utc, m1.timestamp_utc);
}

TEST(ResampleTicks, IntradayBarsNeverCrossMidnight) {
    TickColumns ticks;
    ticks.push_back(at("2024-01-02T23:59:00"), 1.0, 1.1, 1.0, 1.0);
    ticks.push_back(at("2024-01-03T00:01:00"), 2.0, 2.1, 1.0, 1.0);
    // Buckets are counted from midnight. 23:59 is minute 1439, and 205 whole sevens make 1435,
    // which is 23:55; that bar is cut short because counting starts again at 00:00.
    EXPECT_EQ(labels(data::resample_ticks(ticks, "M7")),
              (std::vector<std::string>{"2024-01-02T23:55:00+00:00", "2024-01-03T00:00:00+00:00"}));
    EXPECT_EQ(labels(data::resample_ticks(ticks, "H5")),
              (std::vector<std::string>{"2024-01-02T20:00:00+00:00", "2024-01-03T00:00:00+00:00"}));
    // The same two ticks share one bar of a trading day that starts at 22:00.
    EXPECT_EQ(labels(data::resample_ticks(ticks, "D1", 22)), (std::vector<std::string>{"2024-01-02T22:00:00+00:00"}));
}

TEST(ResampleTicks, BeforeTheEpoch) {
    TickColumns ticks;
    ticks.push_back(at("1969-12-31T23:58:30"), 1.0, 1.1, 1.0, 1.0);
    ticks.push_back(at("1969-12-31T23:59:59"), 2.0, 2.1, 1.0, 1.0);
    ticks.push_back(at("1970-01-01T00:00:00"), 3.0, 3.1, 1.0, 1.0);
    // Instants before 1970 are negative, so buckets must round down. Rounding toward zero would
    // move 23:59:59 into the 1970 bar.
    EXPECT_EQ(labels(data::generate_m1_from_ticks(ticks)),
              (std::vector<std::string>{"1969-12-31T23:58:00+00:00", "1969-12-31T23:59:00+00:00",
                                        "1970-01-01T00:00:00+00:00"}));
    // 1 January 1970 was a Thursday, so its week starts on Monday 29 December 1969.
    EXPECT_EQ(labels(data::resample_ticks(ticks, "W1")), (std::vector<std::string>{"1969-12-29T00:00:00+00:00"}));
}

TEST(Resample, EmptyInputAndForgottenColumns) {
    EXPECT_TRUE(data::resample_m1(BarColumns{}, "H1").empty());
    EXPECT_TRUE(data::resample_ticks(TickColumns{}, "H1").empty());

    // The bid and ask columns stay empty while the others hold one row; the message names just
    // those two.
    TickColumns missing;
    missing.timestamp_utc = {at("2024-01-02T10:00:00")};
    missing.bid_volume = {1.0};
    missing.ask_volume = {1.0};
    try {
        data::resample_ticks(missing, "M1");
        ADD_FAILURE() << "a table without bid and ask was resampled";
    } catch (const common::BadInputError& e) {
        EXPECT_EQ(std::string(e.what()), "Faltan columnas del esquema tick: ['bid', 'ask']");
    }
    // Parameters are checked even when there are no rows: a zero multiple and hour 24 are refused
    // on an empty table.
    EXPECT_THROW(data::resample_m1(BarColumns{}, "H0"), common::BadInputError);
    EXPECT_THROW(data::resample_m1(BarColumns{}, "H1", 24), common::BadInputError);
}

}  // namespace
