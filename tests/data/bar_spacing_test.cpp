#include "corvane_backtester/data/bar_spacing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "instants.hpp"

namespace data = corvane::data;
namespace common = corvane::common;
using common::UtcMicros;
using corvane::testing::at;

namespace {

constexpr std::int64_t kMinute = common::kMicrosPerMinute;
using Stamps = std::vector<UtcMicros>;

// count bars from `from`, step_minutes apart.
Stamps bars(const std::string& from, int count, int step_minutes = 1) {
    Stamps out;
    const UtcMicros t0 = at(from);
    for (int i = 0; i < count; ++i) out.push_back(t0 + i * step_minutes * kMinute);
    return out;
}

// Bars at open..close (close excluded), one minute apart, on each weekday from `from` for `days`
// calendar days.
Stamps sessions(const std::string& from, int days, int open_minute, int close_minute, int step_minutes = 1) {
    Stamps out;
    const UtcMicros day0 = at(from);
    for (int d = 0; d < days; ++d) {
        const UtcMicros day = day0 + d * common::kMicrosPerDay;
        if (common::weekday(day) >= 5) continue;
        for (int m = open_minute; m < close_minute; m += step_minutes) out.push_back(day + m * kMinute);
    }
    return out;
}

// Bars that trade seldom: one bar, sometimes two a minute apart, then a hole of 3 to 10 minutes.
Stamps thin(const std::string& from, const std::string& until) {
    Stamps out;
    const int holes[] = {3, 7, 4, 10, 5, 3, 8, 6, 9, 4};
    UtcMicros t = at(from);
    for (int k = 0; t < at(until); ++k) {
        out.push_back(t);
        if (k % 3 == 0) out.push_back(t += kMinute);
        t += holes[k % 10] * kMinute;
    }
    return out;
}

Stamps join(std::initializer_list<Stamps> parts) {
    Stamps out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string refused(const std::string& found) {
    return "No se importó nada: el archivo tiene " + found + "; solo se importan ticks o barras M1.";
}

}  // namespace

TEST(M1Spacing, FilesThatAreNotOneMinuteBarsAreRefusedWithWhatWasFound) {
    // Ticks written as bar rows: 135 stamps over about 2.3 minutes, with milliseconds.
    Stamps ticks;
    UtcMicros t = at("2024-01-03T19:57:42.146");
    for (int i = 0; i < 135; ++i, t += (137 + (i * 7919) % 1900) * 1000) ticks.push_back(t);
    ASSERT_LT(ticks.back() - ticks.front(), 3 * kMinute);

    // Daily bars at midnight, weekdays only, one day of which holds a second bar a minute later.
    Stamps daily = sessions("2023-03-01", 420, 0, 1, 1440);
    daily.resize(300);
    daily.insert(daily.begin() + 151, daily[150] + kMinute);

    // Hourly bars, each followed a minute later by a stray one.
    Stamps hourly_pairs = join({sessions("2024-01-08", 12, 0, 1440, 60), sessions("2024-01-08", 12, 1, 1440, 60)});
    std::sort(hourly_pairs.begin(), hourly_pairs.end());

    Stamps newest_first = join({sessions("2024-01-08", 5, 0, 1440), sessions("2024-01-15", 5, 0, 1440, 5)});
    std::reverse(newest_first.begin(), newest_first.end());

    struct Case {
        const char* name;
        Stamps stamps;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ticks as bars", ticks,
         "No se importó nada: el archivo tiene marcas de tiempo con segundos (135 de 135 filas; la primera, "
         "2024-01-03 19:57:42.146000+00:00): parecen ticks escritos como barras; solo se importan ticks (con "
         "columnas Bid y Ask) o barras M1."},
        {"one bar off the minute", join({bars("2024-01-03T10:00", 30), {at("2024-01-03T10:30:30")}}),
         "No se importó nada: el archivo tiene marcas de tiempo con segundos (1 de 31 filas; la primera, "
         "2024-01-03 10:30:30+00:00): parecen ticks escritos como barras; solo se importan ticks (con columnas Bid "
         "y Ask) o barras M1."},
        {"a week of M1, then a week of M5",
         join({sessions("2024-01-08", 5, 0, 1440), sessions("2024-01-15", 5, 0, 1440, 5)}),
         refused("barras de 5 minutos en 5 de 10 días (el primero, 2024-01-15)")},
        {"the same written newest first", newest_first,
         refused("barras de 5 minutos en 5 de 10 días (el primero, 2024-01-19)")},
        {"60 % M1, then 40 % H1", join({sessions("2024-01-08", 8, 0, 1440), sessions("2024-01-18", 6, 0, 1440, 60)}),
         refused("barras de 60 minutos en 4 de 10 días (el primero, 2024-01-18)")},
        {"H1 on the half hour of an index session, after M1",
         join({sessions("2024-01-08", 5, 480, 1320), sessions("2024-01-15", 5, 510, 1320, 60)}),
         refused("barras de 60 minutos en 5 de 10 días (el primero, 2024-01-15)")},
        {"H4 after M1", join({sessions("2024-01-08", 5, 0, 1440), sessions("2024-01-15", 5, 0, 1440, 240)}),
         refused("barras de 240 minutos en 5 de 10 días (el primero, 2024-01-15)")},
        {"H1 with a bar a minute after each", hourly_pairs, refused("barras de 60 minutos")},
        {"daily with one one-minute pair", daily, refused("barras de 1440 minutos")},
        // Files of one coarse spacing, named by their most common step as before.
        {"M5 with a few minutes of M1", join({bars("2024-01-03T08:00", 3), bars("2024-01-03T09:00", 60, 5)}),
         refused("barras de 5 minutos")},
        {"daily", bars("2024-01-01T00:00", 30, 1440), refused("barras de 1440 minutos")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(data::m1_spacing_refusal(c.stamps).value_or("<accepted>"), c.message);
    }
}

TEST(M1Spacing, RealOneMinuteFilesWithTheirHolesAreAccepted) {
    // Friday until the close, the Sunday open, Monday.
    const Stamps weekend =
        join({bars("2024-01-05T00:00", 22 * 60), bars("2024-01-07T22:00", 120), bars("2024-01-08T00:00", 1440)});
    // A short session on the eve, no bars on the day itself, a full day after.
    const Stamps holiday =
        join({bars("2024-12-23T00:00", 1440), bars("2024-12-24T00:00", 13 * 60), bars("2024-12-26T00:00", 1440)});
    // Holes of 2, 7 and 45 minutes and three hours inside one day, and a day of them every hour.
    Stamps holes = join({bars("2024-01-03T00:00", 300), bars("2024-01-03T05:02", 100), bars("2024-01-03T06:49", 200),
                         bars("2024-01-03T10:54", 120), bars("2024-01-03T15:54", 480)});
    for (int h = 0; h < 24; ++h) {
        const UtcMicros hour = at("2024-01-04T00:00") + h * common::kMicrosPerHour;
        for (int m = 0; m < 60; ++m) {
            if (m != 17 && m != 18 && m != 40) holes.push_back(hour + m * kMinute);
        }
    }
    // A day session with thin nights around it, and a Sunday evening that trades only thinly.
    const Stamps thin_nights = join({thin("2024-01-07T22:00", "2024-01-08T00:00"),
                                     thin("2024-01-08T00:00", "2024-01-08T08:00"), bars("2024-01-08T08:00", 12 * 60),
                                     thin("2024-01-08T20:00", "2024-01-09T08:00"), bars("2024-01-09T08:00", 12 * 60)});
    // An index future: a day session with a quarter-hour break, an evening session, a break.
    Stamps index_future;
    for (const auto& day : {"2024-01-08", "2024-01-09", "2024-01-10", "2024-01-11", "2024-01-12", "2024-01-15"}) {
        const std::string d(day);
        for (const auto& part :
             {bars(d + "T07:00", 10 * 60 + 30), bars(d + "T17:45", 3 * 60 + 15), bars(d + "T22:00", 60)}) {
            index_future.insert(index_future.end(), part.begin(), part.end());
        }
    }
    Stamps newest_first = weekend;
    std::reverse(newest_first.begin(), newest_first.end());
    Stamps repeated = holes;
    repeated.insert(repeated.begin() + 500, repeated.begin() + 200, repeated.begin() + 260);

    struct Case {
        const char* name;
        Stamps stamps;
        std::int64_t offset = 0;
    };
    const std::vector<Case> cases = {
        {"weekend", weekend},
        {"holiday", holiday},
        {"holes", holes},
        {"thin nights", thin_nights},
        {"a thin day alone", thin("2024-01-07T22:00", "2024-01-08T00:00")},
        {"index future with session breaks", index_future},
        // Whole minutes are those of the file's clock, which an offset of seconds moves off UTC's.
        {"an offset of seconds", bars("2024-01-03T10:00:24", 600), -24 * common::kMicrosPerSecond},
        {"newest first", newest_first},
        {"rows written twice", repeated},
        {"one bar", bars("2024-01-03T10:00", 1)},
        {"no rows", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(data::m1_spacing_refusal(c.stamps, c.offset), std::nullopt);
    }
}
