/*
 * Turns timeframe texts such as "M7" into a unit and a multiple, and finds the time bucket that a
 * UTC microsecond instant falls into. A text goes through parse_timeframe once, and the resulting
 * value then drives bucket_of for each instant. bucket_of divides by the multiple, so it relies on
 * the parser having refused zero. The close hour is used as given by the bucket functions; its
 * range is tested only in check_daily_close_hour. Nothing here keeps state, and floor division
 * keeps instants before 1970 in the right bucket.
 */
#include "corvane_backtester/data/timeframe.hpp"

#include <algorithm>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::data {

using common::floor_div;
using common::floor_mod;
using common::kMicrosPerDay;
using common::kMicrosPerHour;
using common::kMicrosPerMinute;

namespace {

constexpr std::int64_t kMinutesPerDay = 1440;
// 1970-01-05, the first Monday of the epoch, as a day number.
constexpr std::int64_t kFirstMonday = 4;

// Being noreturn, it can end the default case of the parser's switch without a break.
[[noreturn]] void throw_format(std::string_view text) {
    throw common::BadInputError("Timeframe inválido: '" + std::string(text) +
                                "'. Formato esperado: <MN|M|H|D|W><entero positivo>, p. ej. "
                                "'M7' o 'MN1'.");
}

// Inverse of year * 12 + (month - 1): index 24288 gives year 2024, remainder 0, so 1 January 2024.
UtcMicros month_start(std::int64_t month_index) {
    const auto year = static_cast<int>(floor_div(month_index, 12));
    const auto month = static_cast<unsigned>(floor_mod(month_index, 12) + 1);
    return common::days_from_civil(year, month, 1) * kMicrosPerDay;
}

}  // namespace

std::string_view Timeframe::unit_code() const {
    switch (unit) {
        case TimeframeUnit::minute:
            return "M";
        case TimeframeUnit::hour:
            return "H";
        case TimeframeUnit::day:
            return "D";
        case TimeframeUnit::week:
            return "W";
        case TimeframeUnit::month:
            return "MN";
    }
    return "M";
}

// Gives the normalised spelling: " m007 " parsed and labelled again is "M7".
std::string Timeframe::label() const { return std::string(unit_code()) + std::to_string(n); }

// Only minutes and hours have a length here; days, weeks and months throw, so callers must branch
// on the unit first.
std::int64_t Timeframe::minutes() const {
    if (unit == TimeframeUnit::minute) return n;
    if (unit == TimeframeUnit::hour) return 60 * n;
    throw common::BadInputError("'" + label() + "' no es un timeframe intradía");
}

Timeframe parse_timeframe(std::string_view text) {
    const std::string upper = [&] {
        std::string s = common::strip(text);
        for (char& c : s) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return s;
    }();
    Timeframe tf;
    std::size_t pos = 0;
    // Must be tested before the single letters: otherwise "MN1" would be taken as minutes with the
    // digits "N1" and refused.
    if (upper.rfind("MN", 0) == 0) {
        tf.unit = TimeframeUnit::month;
        pos = 2;
    } else if (!upper.empty()) {
        switch (upper[0]) {
            case 'M':
                tf.unit = TimeframeUnit::minute;
                break;
            case 'H':
                tf.unit = TimeframeUnit::hour;
                break;
            case 'D':
                tf.unit = TimeframeUnit::day;
                break;
            case 'W':
                tf.unit = TimeframeUnit::week;
                break;
            default:
                throw_format(text);
        }
        pos = 1;
    } else {
        throw_format(text);
    }
    const std::string_view digits = std::string_view(upper).substr(pos);
    if (digits.empty()) throw_format(text);
    for (char c : digits) {
        if (c < '0' || c > '9') throw_format(text);
    }
    // Leading zeros are dropped before the length is judged, so "M00000005" is 5, while "M0" has
    // no significant digit and is refused.
    const std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) {
        throw common::BadInputError("Timeframe inválido: '" + std::string(text) + "'. El múltiplo debe ser positivo.");
    }
    const std::string_view significant = digits.substr(first);
    std::int64_t value = 0;
    // At most seven digits are converted, so the sum cannot overflow; a longer number leaves value
    // at 0 and is refused by its length below.
    if (significant.size() <= 7) {
        for (char c : significant) value = value * 10 + (c - '0');
    }
    if (significant.size() > 7 || value > kMaxTimeframeMultiple) {
        throw common::BadInputError("Timeframe inválido: '" + std::string(text) + "'. El múltiplo no puede superar " +
                                    std::to_string(kMaxTimeframeMultiple) + ".");
    }
    tf.n = value;
    return tf;
}

void check_daily_close_hour(int daily_close_hour_utc) {
    if (daily_close_hour_utc < 0 || daily_close_hour_utc > 23) {
        throw common::BadInputError("La hora de cierre diario debe estar entre 0 y 23 (UTC): " +
                                    std::to_string(daily_close_hour_utc));
    }
}

// With a close hour of 22, 21:00 belongs to the day that began at 22:00 the evening before, and
// 22:00 itself opens a new one.
UtcMicros trading_day_start(UtcMicros t, int daily_close_hour_utc) {
    const std::int64_t shift = daily_close_hour_utc * kMicrosPerHour;
    return floor_div(t - shift, kMicrosPerDay) * kMicrosPerDay + shift;
}

Bucket bucket_of(UtcMicros t, const Timeframe& tf, int daily_close_hour_utc) {
    const std::int64_t shift = daily_close_hour_utc * kMicrosPerHour;
    switch (tf.unit) {
        case TimeframeUnit::minute:
        case TimeframeUnit::hour: {
            // One bucket per day once the length reaches a day; the grid ignores the close hour.
            const std::int64_t length = std::min(tf.minutes(), kMinutesPerDay);
            const UtcMicros midnight = floor_div(t, kMicrosPerDay) * kMicrosPerDay;
            const std::int64_t elapsed = (t - midnight) / kMicrosPerMinute;
            const UtcMicros label = midnight + (elapsed / length) * length * kMicrosPerMinute;
            // The grid restarts at midnight, so the last bucket may be short: for M7 it starts at
            // minute 205 * 7 = 1435 (23:55) and ends at 00:00, not 00:02.
            return {label, std::min(label + length * kMicrosPerMinute, midnight + kMicrosPerDay)};
        }
        case TimeframeUnit::day: {
            const std::int64_t day = floor_div(t - shift, kMicrosPerDay);
            // Groups are counted from day 0 of the epoch, not from the first row of the data, so
            // the same instant gets the same bucket whatever range is loaded.
            const std::int64_t group = floor_div(day, tf.n) * tf.n;
            const UtcMicros label = group * kMicrosPerDay + shift;
            return {label, label + tf.n * kMicrosPerDay};
        }
        case TimeframeUnit::week: {
            const std::int64_t day = floor_div(t - shift, kMicrosPerDay);
            // Day 0 was a Thursday, hence the 3: day 4 gives (4 + 3) mod 7 = 0 and stays, day 0
            // goes back to -3.
            const std::int64_t monday = day - floor_mod(day + 3, 7);
            const std::int64_t week = floor_div(monday - kFirstMonday, 7);
            const std::int64_t group = floor_div(week, tf.n) * tf.n;
            const UtcMicros label = (kFirstMonday + group * 7) * kMicrosPerDay + shift;
            return {label, label + tf.n * 7 * kMicrosPerDay};
        }
        case TimeframeUnit::month: {
            const common::CivilDateTime c = common::to_civil(floor_div(t - shift, kMicrosPerDay) * kMicrosPerDay);
            const std::int64_t month = 12 * static_cast<std::int64_t>(c.year) + (c.month - 1);
            // For MN3, March 2024 is index 24290, which falls to 24288: January up to the start of
            // April.
            const std::int64_t group = floor_div(month, tf.n) * tf.n;
            return {month_start(group) + shift, month_start(group + tf.n) + shift};
        }
    }
    // Reached only if unit holds none of the enumerators.
    return {t, t + 1};
}

}  // namespace corvane::data
