/*
 * Pins the microsecond UTC time helpers: floor division, calendar conversion in both directions,
 * three text forms and the ISO parser. The tables fix exact results at edges such as the
 * microsecond before the epoch, and the random runs then check that conversions undo one another,
 * so formatter and parser act as each other's check. Instants are signed microsecond counts from
 * 1970, which is why negative values recur throughout. The random tests use fixed seeds and draw
 * from the span between the two year constants, the upper one excluded.
 */
#include "corvane_backtester/common/time.hpp"

#include <gtest/gtest.h>
#include <limits>

#include <random>

namespace corvane::common {
namespace {

constexpr UtcMicros k2024 = 1704067200LL * kMicrosPerSecond;  // 2024-01-01T00:00:00Z
// First instant of the supported calendar, itself valid. The next constant is the first instant
// past the end, so the valid range is half open and the last valid value is kYear10000 - 1.
constexpr UtcMicros kYear1 = -62135596800LL * kMicrosPerSecond;
constexpr UtcMicros kYear10000 = 253402300800LL * kMicrosPerSecond;

TEST(FloorDiv, RoundsTowardNegativeInfinity) {
    struct Case {
        std::int64_t a, b, q, r;
    };
    // Quotient and remainder must satisfy a = q * b + r with r taking the sign of b. For -61 and
    // 60, the built-in operators give -1 and -1, while flooring gives -2 and 59. For 7 and -2 the
    // pair is -4 and -1, as -4 * -2 - 1 = 7.
    const Case cases[] = {
        {59, 60, 0, 59},   {60, 60, 1, 0},  {-1, 60, -1, 59}, {-60, 60, -1, 0},
        {-61, 60, -2, 59}, {7, -2, -4, -1}, {-7, -2, 3, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(floor_div(c.a, c.b), c.q) << c.a << " / " << c.b;
        EXPECT_EQ(floor_mod(c.a, c.b), c.r) << c.a << " % " << c.b;
    }
    // Evaluated while compiling, so floor_div has to stay constexpr. The microsecond before the
    // epoch belongs to day -1; truncation would put it in day 0.
    static_assert(floor_div(-1, kMicrosPerDay) == -1);
}

TEST(IsoUtc, FormatsTheOneInstantForm) {
    struct Case {
        UtcMicros t;
        const char* iso;
    };
    // The fraction is left out when it is zero and otherwise has six digits, so one microsecond
    // gives .000001 and 123456 gives .123456.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {-1, "1969-12-31T23:59:59.999999+00:00"},
        {-kMicrosPerDay, "1969-12-31T00:00:00+00:00"},
        {k2024 + 10 * kMicrosPerHour, "2024-01-01T10:00:00+00:00"},
        {k2024 + 10 * kMicrosPerHour + 123456, "2024-01-01T10:00:00.123456+00:00"},
        {k2024 + 1, "2024-01-01T00:00:00.000001+00:00"},
        {951782400LL * kMicrosPerSecond, "2000-02-29T00:00:00+00:00"},
        {kYear1, "0001-01-01T00:00:00+00:00"},
        {kYear10000 - 1, "9999-12-31T23:59:59.999999+00:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iso_utc(c.t), c.iso);
        // The appending form, used by the run-file writers, gives the same text after what is there.
        std::string appended = "x";
        append_iso_utc(appended, c.t);
        EXPECT_EQ(appended, std::string("x") + c.iso);
    }
    // One microsecond before the calendar and the first one after it. The text itself is not fixed
    // here, just that both functions agree on it.
    for (const UtcMicros outside : {kYear1 - 1, kYear10000}) {
        std::string appended;
        append_iso_utc(appended, outside);
        EXPECT_EQ(appended, iso_utc(outside));
    }
    EXPECT_EQ(message_utc(k2024 + 10 * kMicrosPerHour), "2024-01-01 10:00:00+00:00");
    EXPECT_EQ(message_utc(-1), "1969-12-31 23:59:59.999999+00:00");
    // The compact stamp drops the fraction instead of rounding: 10:00:05.999999 stays at second
    // 05. The next line shows that dropping goes down to the earlier second before 1970 too, not
    // toward zero.
    EXPECT_EQ(utc_stamp_compact(k2024 + 10 * kMicrosPerHour + 5 * kMicrosPerSecond + 999999), "20240101T100005Z");
    EXPECT_EQ(utc_stamp_compact(-1), "19691231T235959Z");
}

TEST(Weekday, MondayIsZeroOnBothSidesOfTheEpoch) {
    EXPECT_EQ(weekday(0), 3);          // Thursday
    EXPECT_EQ(weekday(-1), 2);         // Wednesday's last microsecond
    EXPECT_EQ(weekday(k2024), 0);      // Monday
    EXPECT_EQ(weekday(k2024 - 1), 6);  // Sunday
    EXPECT_EQ(weekday(kYear1), 0);     // 0001-01-01 was a Monday
}

TEST(Civil, ExtremeInstantsDoNotOverflow) {
    // Signed overflow is undefined behaviour, so the conversion must reach its fields without it
    // even at the ends of the 64-bit range. The dates are far outside four-digit years, hence the
    // loose bounds on the fields.
    const auto low = corvane::common::to_civil(std::numeric_limits<std::int64_t>::min());
    const auto high = corvane::common::to_civil(std::numeric_limits<std::int64_t>::max());
    EXPECT_GE(low.microsecond, 0);
    EXPECT_LT(high.hour, 24);
}

TEST(Civil, ConvertsBothWaysOverTheWholeCalendar) {
    // 29 February 2000 exists because a century year divisible by 400 is a leap year; 1900,
    // checked below, is not, so 28 February is followed directly by 1 March.
    const CivilDateTime leap = to_civil(951782400LL * kMicrosPerSecond + 5);
    EXPECT_EQ(leap.year, 2000);
    EXPECT_EQ(leap.month, 2);
    EXPECT_EQ(leap.day, 29);
    EXPECT_EQ(leap.microsecond, 5);
    EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(days_from_civil(1900, 3, 1) - days_from_civil(1900, 2, 28), 1);  // 1900 not leap

    std::mt19937_64 gen(7);
    // Both bounds of this distribution are inclusive, hence the - 1.
    std::uniform_int_distribution<UtcMicros> dist(kYear1, kYear10000 - 1);
    for (int i = 0; i < 100000; ++i) {
        const UtcMicros t = dist(gen);
        ASSERT_EQ(from_civil(to_civil(t)), t) << t;
    }
}

TEST(ParseIsoInstant, AcceptsTheCommonFromIsoFormatForms) {
    const UtcMicros ten = k2024 + 10 * kMicrosPerHour;
    struct Case {
        const char* text;
        UtcMicros expected;
    };
    // The instant is the written clock time minus the offset: 12:00 at +02:00 and 05:30 at -04:30
    // both give 10:00 UTC. Offsets may carry seconds, so 10:00:30 at +00:00:30 is 10:00:00 as
    // well.
    const Case cases[] = {
        {"2024-01-01T10:00:00+00:00", ten},
        {"2024-01-01T10:00:00Z", ten},
        {"2024-01-01 10:00:00+00:00", ten},
        {"2024-01-01T12:00:00+02:00", ten},
        {"2024-01-01T12:00+0200", ten},
        {"2024-01-01T05:30:00-04:30", ten},
        {"2024-01-01T10:00:30+00:00:30", ten},
        {"2024-01-01T10+00:00", ten},
        {"2024-01-01T00:00:00+01:00", k2024 - kMicrosPerHour},
        {"2024-01-01T10:00:00.5+00:00", ten + 500000},
        {"2024-01-01T10:00:00,123+00:00", ten + 123000},
        {"2024-01-01T10:00:00.000001Z", ten + 1},
        {"2024-01-01T12:00:00.9999999+02:00", ten + 999999},  // digits past the sixth dropped
        {"2024-01-01T12:00:30+020030", ten},
        {"2024-01-01T10:00:00-00:00", ten},
        {"1969-12-31T23:59:59.999999+00:00", -1},
        {"2000-02-29T00:00:00Z", 951782400LL * kMicrosPerSecond},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_iso_instant(c.text, OffsetRule::require), c.expected) << c.text;
    }
}

TEST(ParseIsoInstant, OffsetRuleDecidesTextWithoutOffset) {
    const UtcMicros ten = k2024 + 10 * kMicrosPerHour;
    for (const char* text : {"2024-01-01", "2024-01-01T10:00", "2024-01-01 10:00:00"}) {
        EXPECT_FALSE(parse_iso_instant(text, OffsetRule::require).has_value()) << text;
    }
    // A bare date means its midnight.
    EXPECT_EQ(parse_iso_instant("2024-01-01", OffsetRule::assume_utc), k2024);
    EXPECT_EQ(parse_iso_instant("2024-01-01T10:00", OffsetRule::assume_utc), ten);
    EXPECT_EQ(parse_iso_instant("2024-01-01 10:00:00.25", OffsetRule::assume_utc), ten + 250000);
}

TEST(ParseIsoInstant, RefusesGarbageWithoutThrowing) {
    // Parsed with assume_utc, so a missing offset cannot be the reason for a refusal; the fault
    // has to lie in the text.
    for (const char* text : {"",
                             "2024",
                             "2024-1-01",
                             "2024-01-1",
                             "2024-13-01",
                             "2024-00-10",
                             "2023-02-29",
                             "2024-04-31",
                             "0000-01-01",
                             "2024-01-01T",
                             "2024-01-01T24:00",
                             "2024-01-01T10:60",
                             "2024-01-01T10:00:60",
                             "2024-01-01T10:00:00.",
                             "2024-01-01T10:00:00.1234567x",
                             "2024-01-01T10:00:00+24:00",
                             "2024-01-01T10:00:00+2",
                             "2024-01-01T10:00:00+02:0",
                             "2024-01-01T10:00:00+0200:00",
                             "2024-01-01T10:00:00+00:00 ",
                             " 2024-01-01",
                             "2024-01-01T10:00:00ZZ",
                             "2024-01-01Z",
                             "abcd-ef-gh",
                             "2024-01-01T1a:00"}) {
        EXPECT_FALSE(parse_iso_instant(text, OffsetRule::assume_utc).has_value()) << text;
    }
}

// Bounded random run: mutated and random texts never crash, hang or throw, and whatever parses
// formats back to a valid instant.
TEST(ParseIsoInstant, SurvivesMutatedAndRandomText) {
    std::mt19937_64 gen(29);
    const std::string alphabet = "0123456789-:T Z+.tz\xff\x00";
    const std::string seed = "2024-02-29T23:59:59.999999+05:30";
    for (int i = 0; i < 200000; ++i) {
        std::string text = seed;
        const int edits = 1 + static_cast<int>(gen() % 4);
        for (int e = 0; e < edits; ++e) {
            // The position may equal the length. Insertion there appends, while replacing and
            // erasing need an existing character and skip that case.
            const std::size_t pos = gen() % (text.size() + 1);
            const char c = alphabet[gen() % alphabet.size()];
            switch (gen() % 3) {
                case 0:
                    if (pos < text.size()) text[pos] = c;
                    break;
                case 1:
                    text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), c);
                    break;
                default:
                    if (pos < text.size()) text.erase(pos, 1 + gen() % 3);
                    break;
            }
        }
        // Even rounds throw the edited text away for one of 0 to 39 random characters; odd rounds
        // keep the near-valid text, which gets deeper into the parser.
        if (i % 2 == 0) {
            text.resize(gen() % 40);
            for (char& c : text) c = alphabet[gen() % alphabet.size()];
        }
        std::optional<UtcMicros> parsed;
        ASSERT_NO_THROW(parsed = parse_iso_instant(text, OffsetRule::assume_utc)) << text;
        if (parsed) {
            // The formatted text carries an offset, so the strict rule must accept it and return
            // the same instant.
            EXPECT_EQ(parse_iso_instant(iso_utc(*parsed), OffsetRule::require), parsed) << text;
        }
    }
}

TEST(ParseIsoInstant, ReadsBackEveryFormattedInstant) {
    std::mt19937_64 gen(11);
    std::uniform_int_distribution<UtcMicros> dist(kYear1, kYear10000 - 1);
    for (int i = 0; i < 100000; ++i) {
        // Half of the draws on whole seconds, so the form without a fraction is covered too.
        UtcMicros t = dist(gen);
        // Flooring keeps the result inside the calendar, since kYear1 is itself a whole second.
        if (i % 2 == 0) t = floor_div(t, kMicrosPerSecond) * kMicrosPerSecond;
        ASSERT_EQ(parse_iso_instant(iso_utc(t), OffsetRule::require), t) << iso_utc(t);
        ASSERT_EQ(parse_iso_instant(message_utc(t), OffsetRule::require), t) << message_utc(t);
    }
}

TEST(NowUtc, IsCurrentUnixTime) {
    // Wide bounds catch a wrong unit or epoch without depending on the date of the run: a count of
    // seconds or milliseconds would fall below k2024.
    const UtcMicros now = now_utc();
    EXPECT_GT(now, k2024);
    EXPECT_LT(now, kYear10000);
}

}  // namespace
}  // namespace corvane::common
