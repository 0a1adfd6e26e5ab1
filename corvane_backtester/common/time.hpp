#pragma once

// Instants are UTC microseconds since the Unix epoch; no local time anywhere. All division of
// instants floors, so times before 1970 bucket correctly.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

using UtcMicros = std::int64_t;

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kMicrosPerMinute = 60 * kMicrosPerSecond;
inline constexpr std::int64_t kMicrosPerHour = 60 * kMicrosPerMinute;
inline constexpr std::int64_t kMicrosPerDay = 24 * kMicrosPerHour;

// Division rounding toward negative infinity (b > 0 or b < 0, never 0).
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Remainder with the sign of b, as Python's %. From the truncated remainder, so that no product
// leaves the range at the extremes (floor_div(INT64_MIN, b) * b would).
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    const std::int64_t r = a % b;
    return (r != 0 && ((r < 0) != (b < 0))) ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(int y, unsigned m, unsigned d);

struct CivilDateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
};

CivilDateTime to_civil(UtcMicros t);
UtcMicros from_civil(const CivilDateTime& c);

// Monday = 0 ... Sunday = 6, as Python's weekday().
int weekday(UtcMicros t);

// "2024-01-01T10:00:00+00:00", with ".ffffff" only when the fraction is not zero.
std::string iso_utc(UtcMicros t);
// The same text appended to `out`, without a temporary (for writers of many instants).
void append_iso_utc(std::string& out, UtcMicros t);

// Python str(datetime) of a UTC instant: "2024-01-01 10:00:00+00:00" (".ffffff" when not zero).
std::string message_utc(UtcMicros t);

// What to do with text that carries no offset: refuse it, or read it as UTC.
enum class OffsetRule { require, assume_utc };

// Python 3.11 datetime.fromisoformat for the common forms: "YYYY-MM-DD", then optionally
// 'T' or ' ' and "HH", "HH:MM", "HH:MM:SS", a fraction after '.' or ',' (digits past the sixth
// dropped, as Python does), and an offset "Z", "+HH", "+HH:MM", "+HHMM", "+HH:MM:SS[.f]";
// the offset is converted to UTC.
// nullopt for anything else, for impossible dates, or for no offset under OffsetRule::require.
std::optional<UtcMicros> parse_iso_instant(std::string_view text, OffsetRule rule);

// ISO 8601 as imported files write it: a calendar date (YYYY-MM-DD, YYYYMMDD) or week date
// (YYYY-Www[-D], YYYYWww[D]), optionally 'T' or ' ' and a time in the extended or basic form
// (HH[:MM[:SS]], HHMM[SS]) with a fraction after '.' or ',', and an offset ("Z", +HH[[:]MM[[:]SS]]).
// Text without an offset is read as UTC. nullopt for anything else or an impossible date.
std::optional<UtcMicros> parse_iso8601(std::string_view text);

UtcMicros now_utc();

// "%Y%m%dT%H%M%SZ", for names of files copied aside.
std::string utc_stamp_compact(UtcMicros t);

}  // namespace corvane::common
