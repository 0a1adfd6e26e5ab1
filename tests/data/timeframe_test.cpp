/*
 * Checks how timeframe texts are parsed and how an instant is assigned to its bar. A parsed text
 * yields a unit and a multiple, which the bucket tests hand to bucket_of with an instant and a
 * daily close hour. The result is a half-open interval: label is its first microsecond and end is
 * the label of the following bar. Refused input surfaces as BadInputError, whose Spanish wording
 * is compared here in whole or in part, so rewording a message means changing both places.
 */
#include "corvane_backtester/data/timeframe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/time.hpp"
#include "instants.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
using data::Timeframe;
using data::TimeframeUnit;

namespace {

using corvane::testing::at;

// Turns the outcome of parsing into text so that a refusal can be compared like a value. An
// exception of another type is not caught and fails the calling test.
std::string error_of(const std::string& text) {
    try {
        data::parse_timeframe(text);
    } catch (const common::BadInputError& e) {
        return e.what();
    }
    // Reached when the text was accepted, so a wrongly accepted form shows up as a mismatch
    // instead of passing unnoticed.
    return "(no error)";
}

TEST(ParseTimeframe, AcceptedForms) {
    struct Case {
        const char* text;
        TimeframeUnit unit;
        std::int64_t n;
        const char* label;
    };
    // Outer blanks, lower case and leading zeros are accepted but do not survive in label():
    // "m007" becomes n = 7 and "M7". The two-letter MN has to be recognised before M, or "mn3"
    // would fail on its N. 1000000 is the largest accepted multiple.
    const std::vector<Case> cases = {
        {"M1", TimeframeUnit::minute, 1, "M1"},   {"  h4 \t", TimeframeUnit::hour, 4, "H4"},
        {"m007", TimeframeUnit::minute, 7, "M7"}, {"MN1", TimeframeUnit::month, 1, "MN1"},
        {"mn3", TimeframeUnit::month, 3, "MN3"},  {"D1", TimeframeUnit::day, 1, "D1"},
        {"d3", TimeframeUnit::day, 3, "D3"},      {"W2", TimeframeUnit::week, 2, "W2"},
        {"H5", TimeframeUnit::hour, 5, "H5"},     {"M1000000", TimeframeUnit::minute, 1000000, "M1000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Timeframe tf = data::parse_timeframe(c.text);
        EXPECT_EQ(tf.unit, c.unit);
        EXPECT_EQ(tf.n, c.n);
        EXPECT_EQ(tf.label(), c.label);
    }
    EXPECT_EQ(data::parse_timeframe("h4"), (Timeframe{TimeframeUnit::hour, 4}));
    EXPECT_TRUE(data::parse_timeframe("H4").is_intraday());
    EXPECT_FALSE(data::parse_timeframe("D1").is_intraday());
    EXPECT_EQ(data::parse_timeframe("M7").minutes(), 7);
    EXPECT_EQ(data::parse_timeframe("H4").minutes(), 240);
}

TEST(ParseTimeframe, RefusedForms) {
    // Blanks are tolerated around the text but not inside it, as in "M 5". The last text ends in a
    // full-width digit one, so a digit test that accepts more than ASCII would break here.
    for (const char* text : {"X1", "MN", "M1.5", "", "   ", "M", "H-1", "1M", "M 5", "MNN1", "W+1", "D１"}) {
        SCOPED_TRACE(text);
        // The message quotes the text as it was received, so three blanks appear as three blanks
        // between the quotes.
        EXPECT_EQ(error_of(text), std::string("Timeframe inválido: '") + text +
                                      "'. Formato esperado: <MN|M|H|D|W><entero positivo>, p. "
                                      "ej. 'M7' o 'MN1'.");
    }
    EXPECT_EQ(error_of("M0"), "Timeframe inválido: 'M0'. El múltiplo debe ser positivo.");
    EXPECT_EQ(error_of(" mn000 "), "Timeframe inválido: ' mn000 '. El múltiplo debe ser positivo.");
    EXPECT_NE(error_of("D1000001").find("El múltiplo no puede superar 1000000"), std::string::npos);
    // This multiple does not fit in 64 bits; it must end in the limit message rather than wrap
    // round to a plausible number.
    EXPECT_NE(error_of("M99999999999999999999999").find("no puede superar"), std::string::npos);
}

TEST(ParseTimeframe, MinutesOfNonIntradayFails) {
    for (const char* text : {"D1", "W1", "MN2"}) {
        const Timeframe tf = data::parse_timeframe(text);
        try {
            (void)tf.minutes();
            // Reached if minutes() returned a value for a day, week or month; without this line
            // such a return would pass silently.
            ADD_FAILURE() << text;
        } catch (const common::BadInputError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + tf.label() + "' no es un timeframe intradía");
        }
    }
}

// One row of the bucket table: instant and label are UTC times, and close_hour is the hour at
// which trading days, and so weeks and months, begin.
struct LabelCase {
    const char* tf;
    int close_hour;
    const char* instant;
    const char* label;
};

TEST(BarLabel, BucketRules) {
    // Intraday example: 23:59 is minute 1439, 1439 / 7 floors to 205, and 205 * 7 = 1435 is 23:55.
    // Longer units count from 1970: January 2024 is month 648, which MN5 floors to 645, October
    // 2023. Before 1970, December 1969 is month -1 and MN2 must floor it to -2, November;
    // truncation towards zero would give a label later than the instant.
    const std::vector<LabelCase> cases = {
        // Intraday grids restart at UTC midnight; seconds are dropped.
        {"M1", 0, "2024-01-02T10:00:59.999999", "2024-01-02T10:00:00"},
        {"M7", 0, "2024-01-02T00:00:00", "2024-01-02T00:00:00"},
        {"M7", 0, "2024-01-02T00:06:59", "2024-01-02T00:00:00"},
        {"M7", 0, "2024-01-02T00:07:00", "2024-01-02T00:07:00"},
        {"M7", 0, "2024-01-02T23:54:00", "2024-01-02T23:48:00"},
        {"M7", 0, "2024-01-02T23:59:00", "2024-01-02T23:55:00"},
        {"M7", 0, "2024-01-03T00:01:00", "2024-01-03T00:00:00"},
        {"H5", 0, "2024-01-02T23:30:00", "2024-01-02T20:00:00"},
        {"H5", 0, "2024-01-03T00:30:00", "2024-01-03T00:00:00"},
        {"M1440", 0, "2024-01-02T23:30:00", "2024-01-02T00:00:00"},
        {"H30", 0, "2024-01-02T23:30:00", "2024-01-02T00:00:00"},
        // The close hour never moves an intraday grid.
        {"H4", 22, "2024-01-02T22:30:00", "2024-01-02T20:00:00"},
        {"H4", 22, "2024-01-03T03:59:00", "2024-01-03T00:00:00"},
        // Trading days from the close hour.
        {"D1", 0, "2024-01-08T23:59:59", "2024-01-08T00:00:00"},
        {"D1", 22, "2024-01-08T10:00:00", "2024-01-07T22:00:00"},
        {"D1", 22, "2024-01-08T22:00:00", "2024-01-08T22:00:00"},
        {"D2", 0, "2023-12-31T05:00:00", "2023-12-31T00:00:00"},
        {"D2", 0, "2024-01-01T23:00:00", "2023-12-31T00:00:00"},
        {"D2", 0, "2024-01-02T00:00:00", "2024-01-02T00:00:00"},
        {"D2", 22, "2023-12-31T22:00:00", "2023-12-31T22:00:00"},
        {"D2", 22, "2024-01-02T21:59:00", "2023-12-31T22:00:00"},
        {"D2", 22, "2024-01-02T22:00:00", "2024-01-02T22:00:00"},
        // Weeks start on Monday at the close hour.
        {"W1", 0, "2024-01-07T23:00:00", "2024-01-01T00:00:00"},
        {"W1", 0, "2024-01-08T00:00:00", "2024-01-08T00:00:00"},
        {"W1", 22, "2024-01-07T22:30:00", "2024-01-01T22:00:00"},
        {"W1", 22, "2024-01-08T21:59:00", "2024-01-01T22:00:00"},
        {"W1", 22, "2024-01-08T22:00:00", "2024-01-08T22:00:00"},
        {"W2", 0, "2024-01-03T12:00:00", "2023-12-25T00:00:00"},
        {"W2", 0, "2024-01-08T00:00:00", "2024-01-08T00:00:00"},
        // Calendar months of the trading day.
        {"MN1", 0, "2024-02-29T23:59:59", "2024-02-01T00:00:00"},
        {"MN1", 22, "2024-01-31T23:00:00", "2024-01-01T22:00:00"},
        {"MN1", 22, "2024-02-01T21:00:00", "2024-01-01T22:00:00"},
        {"MN1", 22, "2024-02-01T22:00:00", "2024-02-01T22:00:00"},
        {"MN3", 0, "2024-05-15T00:00:00", "2024-04-01T00:00:00"},
        {"MN5", 0, "2024-01-20T00:00:00", "2023-10-01T00:00:00"},
        {"MN5", 0, "2024-05-20T00:00:00", "2024-03-01T00:00:00"},
        // Before 1970 every division floors.
        {"M7", 0, "1969-12-31T23:59:00", "1969-12-31T23:55:00"},
        {"H1", 0, "1969-12-31T23:30:30", "1969-12-31T23:00:00"},
        {"M1", 0, "1969-12-31T23:59:59.5", "1969-12-31T23:59:00"},
        {"D1", 22, "1969-12-31T10:00:00", "1969-12-30T22:00:00"},
        {"D3", 0, "1969-12-31T12:00:00", "1969-12-29T00:00:00"},
        {"W1", 0, "1969-12-31T12:00:00", "1969-12-29T00:00:00"},
        {"W2", 0, "1969-12-31T12:00:00", "1969-12-22T00:00:00"},
        {"MN2", 0, "1969-12-15T00:00:00", "1969-11-01T00:00:00"},
        {"MN1", 22, "1970-01-01T05:00:00", "1969-12-01T22:00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tf) + " h=" + std::to_string(c.close_hour) + " " + c.instant);
        const Timeframe tf = data::parse_timeframe(c.tf);
        const data::Bucket b = data::bucket_of(at(c.instant), tf, c.close_hour);
        // Compared as ISO text so that a failure prints readable dates instead of microsecond
        // counts.
        EXPECT_EQ(common::iso_utc(b.label), common::iso_utc(at(c.label)));
        // The bucket holds the instant, and the next bucket starts where this one ends.
        EXPECT_LE(b.label, at(c.instant));
        // Strictly greater, because end is exclusive and already belongs to the next bucket.
        EXPECT_GT(b.end, at(c.instant));
        EXPECT_EQ(data::bucket_of(b.end, tf, c.close_hour).label, b.end);
        // One unit is a microsecond, so this is the last instant of the bucket; together with the
        // line above it rules out gaps and overlaps, also for shortened buckets.
        EXPECT_EQ(data::bucket_of(b.end - 1, tf, c.close_hour).label, b.label);
    }
}

TEST(BarLabel, ShortLastBucketOfTheDay) {
    const Timeframe m7 = data::parse_timeframe("M7");
    // The bar opened at 23:55 would run to 00:02, but the grid restarts at midnight and cuts it to
    // five minutes.
    const data::Bucket last = data::bucket_of(at("2024-01-02T23:56:00"), m7);
    EXPECT_EQ(common::iso_utc(last.end), "2024-01-03T00:00:00+00:00");
    const Timeframe h5 = data::parse_timeframe("H5");
    const data::Bucket h5_last = data::bucket_of(at("2024-01-02T21:00:00"), h5);
    // The fifth H5 bar opens at 20:00, which leaves four hours of the day.
    EXPECT_EQ(h5_last.end - h5_last.label, 4 * common::kMicrosPerHour);
}

TEST(BarLabel, CloseHourOutsideTheDayIsRefused) {
    // The range is 0 to 23; 24 is not taken as another way to write midnight.
    EXPECT_THROW(data::check_daily_close_hour(24), common::BadInputError);
    EXPECT_THROW(data::check_daily_close_hour(-1), common::BadInputError);
    EXPECT_NO_THROW(data::check_daily_close_hour(23));
}

}  // namespace
