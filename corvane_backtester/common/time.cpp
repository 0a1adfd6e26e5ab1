/*
 * Converts between microseconds since 1970-01-01 UTC and calendar fields, and formats and parses
 * ISO 8601 text. Calendar work goes through a day number: days_from_civil and civil_from_days are
 * inverses, and to_civil and from_civil add the time of day. Both parsers read through a Cursor,
 * check ranges before doing arithmetic, and subtract any offset to reach UTC. Text they do not
 * accept in full gives nullopt, never a partial result.
 */
#include "corvane_backtester/common/time.hpp"

#include <chrono>
#include <cstdio>

namespace corvane::common {

// Proleptic Gregorian calendar in 400-year eras (H. Hinnant's algorithms).
std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // Years are counted from March, with January and February belonging to the year before, so a
    // leap day falls at the very end and shifts no later month.
    const std::int64_t yy = static_cast<std::int64_t>(y) - (m <= 2 ? 1 : 0);
    const std::int64_t era = floor_div(yy, 400);
    const auto yoe = static_cast<unsigned>(yy - era * 400);
    // The fraction 153/5 reproduces the month lengths from March on: March starts at day 0, April
    // at 31, May at 61.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 is the day count from 0000-03-01 to 1970-01-01. For
    // 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

namespace {

// The year is held in 64 bits here; to_civil narrows it, which fits because 64-bit microseconds
// span only some 292,000 years either way.
struct CivilDate {
    std::int64_t year;
    int month;
    int day;
};

// Undoes days_from_civil step by step, with floor division so that days before the epoch land in
// the right era.
CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days so that dividing by 365 gives 0 to 399. On an era's last
    // day, doe 146096, the sum is 146096 - 100 + 4 - 1 = 145999, giving 399 rather than 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts from March, so 10 and 11 are January and February, which belong to the following
    // civil year; the next line adds it.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
    return {y, static_cast<int>(m), static_cast<int>(d)};
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table unchecked, so callers must test for 1 to 12 first.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && is_leap(y)) ? 29 : kDays[m - 1];
}

}  // namespace

CivilDateTime to_civil(UtcMicros t) {
    // Floor division keeps the time of day non-negative before 1970: t = -1 is day -1 with
    // 86399999999 left, that is 1969-12-31 23:59:59.999999.
    const std::int64_t days = floor_div(t, kMicrosPerDay);
    std::int64_t rem = floor_mod(t, kMicrosPerDay);  // t - days * day would overflow at the extremes
    const CivilDate date = civil_from_days(days);
    CivilDateTime c;
    c.year = static_cast<int>(date.year);
    c.month = date.month;
    c.day = date.day;
    c.hour = static_cast<int>(rem / kMicrosPerHour);
    rem %= kMicrosPerHour;
    c.minute = static_cast<int>(rem / kMicrosPerMinute);
    rem %= kMicrosPerMinute;
    c.second = static_cast<int>(rem / kMicrosPerSecond);
    c.microsecond = static_cast<int>(rem % kMicrosPerSecond);
    return c;
}

// Inverse of to_civil. Fields are not checked here, so text must have passed the parsers' range
// tests first.
UtcMicros from_civil(const CivilDateTime& c) {
    const std::int64_t days = days_from_civil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day));
    return days * kMicrosPerDay + c.hour * kMicrosPerHour + c.minute * kMicrosPerMinute + c.second * kMicrosPerSecond +
           c.microsecond;
}

int weekday(UtcMicros t) {
    // 1970-01-01 was a Thursday (3 with Monday = 0).
    return static_cast<int>(floor_mod(floor_div(t, kMicrosPerDay) + 3, 7));
}

namespace {

std::string format_utc(UtcMicros t, char separator) {
    const CivilDateTime c = to_civil(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02d%c%02d:%02d:%02d", c.year, c.month, c.day, separator, c.hour,
                          c.minute, c.second);
    std::string out(buf, static_cast<std::size_t>(n));
    // The fraction appears only when non-zero, and then with all six digits: half a second is
    // written .500000.
    if (c.microsecond != 0) {
        n = std::snprintf(buf, sizeof(buf), ".%06d", c.microsecond);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += "+00:00";
    return out;
}

}  // namespace

std::string iso_utc(UtcMicros t) { return format_utc(t, 'T'); }

// Gives the same text as iso_utc without calling printf for years 0 to 9999. A change to the
// format has to be made in format_utc too, which still serves the remaining years.
void append_iso_utc(std::string& out, UtcMicros t) {
    const CivilDateTime c = to_civil(t);
    if (c.year < 0 || c.year > 9999) {
        out += format_utc(t, 'T');  // printf's widths for years of other lengths
        return;
    }
    // The separators are already in place, and put overwrites only the digits between them.
    char buf[32] = "0000-00-00T00:00:00.000000";
    const auto put = [&buf](std::size_t at, int value, std::size_t width) {
        // Fills from the right, so 7 in width 2 becomes "07". The value must not be negative,
        // which the year check above ensures for the year.
        for (std::size_t i = width; i > 0; --i, value /= 10) buf[at + i - 1] = static_cast<char>('0' + value % 10);
    };
    put(0, c.year, 4);
    put(5, c.month, 2);
    put(8, c.day, 2);
    put(11, c.hour, 2);
    put(14, c.minute, 2);
    put(17, c.second, 2);
    // 19 characters reach the end of the seconds; the point and six digits make 26.
    std::size_t n = 19;
    if (c.microsecond != 0) {
        put(20, c.microsecond, 6);
        n = 26;
    }
    out.append(buf, n);
    out += "+00:00";
}

std::string message_utc(UtcMicros t) { return format_utc(t, ' '); }

// Microseconds are dropped, so instants within one second share a stamp; the epoch gives
// 19700101T000000Z.
std::string utc_stamp_compact(UtcMicros t) {
    const CivilDateTime c = to_civil(t);
    char buf[32];
    const int n = std::snprintf(buf, sizeof(buf), "%04d%02d%02dT%02d%02d%02dZ", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
    return std::string(buf, static_cast<std::size_t>(n));
}

UtcMicros now_utc() {
    using namespace std::chrono;
    // This is wall-clock time and can jump when the system clock is set, so differences between
    // two calls are not reliable durations.
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// A forward-only reader over text it does not own. The accept and digits methods move only on
// success, so a caller can try one form and then another from the same place.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}

    bool done() const { return i_ == s_.size(); }
    // The '\0' at the end lets callers compare the next character without testing for the end
    // first.
    char peek() const { return done() ? '\0' : s_[i_]; }
    // No bounds check: call it only after peek has shown a real character.
    void advance() { ++i_; }

    bool accept(char c) {
        if (peek() != c) return false;
        ++i_;
        return true;
    }

    // Exactly n ASCII digits.
    bool digits(int n, int& value) {
        // The length is tested before any read, and value and position change only once all n
        // digits have passed.
        if (i_ + static_cast<std::size_t>(n) > s_.size()) return false;
        int v = 0;
        for (int k = 0; k < n; ++k) {
            const char c = s_[i_ + static_cast<std::size_t>(k)];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        i_ += static_cast<std::size_t>(n);
        value = v;
        return true;
    }

    bool next_is_digit() const { return peek() >= '0' && peek() <= '9'; }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

// Digits after the decimal mark as microseconds; digits past the sixth are dropped, not
// rounded, as Python does.
bool parse_fraction(Cursor& cur, int& micros) {
    int count = 0;
    int value = 0;
    while (cur.next_is_digit()) {
        if (count < 6) value = value * 10 + (cur.peek() - '0');
        cur.advance();
        ++count;
    }
    // A decimal mark must be followed by at least one digit.
    if (count == 0) return false;
    // Scales short fractions up: "5" becomes 500000. With six or more digits the loop does
    // nothing, so "1234567" stays 123456.
    for (int k = count; k < 6; ++k) value *= 10;
    micros = value;
    return true;
}

// "HH[:MM[:SS[(.|,)f+]]]".
bool parse_clock(Cursor& cur, int& hour, int& minute, int& second, int& micros) {
    // Parts left out count as zero. On success the cursor rests just after the clock, and the
    // caller must check what follows. Hour 24 and second 60 are refused.
    minute = second = micros = 0;
    if (!cur.digits(2, hour) || hour > 23) return false;
    if (!cur.accept(':')) return true;
    if (!cur.digits(2, minute) || minute > 59) return false;
    if (!cur.accept(':')) return true;
    if (!cur.digits(2, second) || second > 59) return false;
    if (cur.peek() == '.' || cur.peek() == ',') {
        cur.advance();
        return parse_fraction(cur, micros);
    }
    return true;
}

}  // namespace

std::optional<UtcMicros> parse_iso_instant(std::string_view text, OffsetRule rule) {
    Cursor cur(text);
    int year = 0, month = 0, day = 0;
    if (!cur.digits(4, year) || !cur.accept('-') || !cur.digits(2, month) || !cur.accept('-') || !cur.digits(2, day)) {
        return std::nullopt;
    }
    // The month test has to come before days_in_month, which uses it as an index.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;

    int hour = 0, minute = 0, second = 0, micros = 0;
    bool has_offset = false;
    std::int64_t offset_micros = 0;
    if (!cur.done()) {
        // Once a separator is present a clock must follow; a date ending in "T" is refused by
        // parse_clock.
        if (!cur.accept('T') && !cur.accept(' ')) return std::nullopt;
        if (!parse_clock(cur, hour, minute, second, micros)) return std::nullopt;
        if (cur.accept('Z')) {
            has_offset = true;
        } else if (cur.peek() == '+' || cur.peek() == '-') {
            const int sign = cur.peek() == '-' ? -1 : 1;
            cur.advance();
            int oh = 0, om = 0, os = 0, ous = 0;
            if (!cur.digits(2, oh)) return std::nullopt;
            // The offset may be +05:30, +0530 or just +05; the character after the hours decides
            // which.
            if (cur.accept(':')) {
                if (!cur.digits(2, om)) return std::nullopt;
                if (cur.accept(':')) {
                    if (!cur.digits(2, os)) return std::nullopt;
                    if (cur.peek() == '.' || cur.peek() == ',') {
                        cur.advance();
                        if (!parse_fraction(cur, ous)) return std::nullopt;
                    }
                }
            } else if (cur.next_is_digit()) {
                if (!cur.digits(2, om)) return std::nullopt;
                if (cur.next_is_digit() && !cur.digits(2, os)) return std::nullopt;
            }
            if (oh > 23 || om > 59 || os > 59) return std::nullopt;
            has_offset = true;
            // The sign covers the whole offset: -03:30 is minus three and a half hours, not minus
            // three plus thirty minutes.
            offset_micros = sign * (oh * kMicrosPerHour + om * kMicrosPerMinute + os * kMicrosPerSecond + ous);
        }
        if (!cur.done()) return std::nullopt;
    }
    // A date alone carries no offset either, so it too is refused under this rule.
    if (!has_offset && rule == OffsetRule::require) return std::nullopt;

    const UtcMicros local = from_civil({year, month, day, hour, minute, second, micros});
    // Local time is UTC plus the offset, so 10:00+02:00 becomes 08:00 UTC.
    return local - offset_micros;
}

namespace {

// Days since the epoch of ISO week `week`, day `day` (1 = Monday) of ISO year `year`.
std::optional<std::int64_t> iso_week_day(int year, int week, int day) {
    if (week < 1 || week > 53 || day < 1 || day > 7) return std::nullopt;
    // January 4 is in ISO week 1 by definition, so the Monday on or before it starts the year. In
    // 1970 it is day 3, a Sunday (6), which puts week 1 at day -3, in December 1969.
    const std::int64_t jan4 = days_from_civil(year, 1, 4);
    const std::int64_t jan4_weekday = floor_mod(jan4 + 3, 7);  // 1970-01-01 was a Thursday
    const std::int64_t week1_monday = jan4 - jan4_weekday;
    if (week == 53) {
        // Only years that begin on a Thursday, or leap years that begin on a Wednesday, have one.
        const std::int64_t jan1_weekday = floor_mod(days_from_civil(year, 1, 1) + 3, 7);
        if (!(jan1_weekday == 3 || (jan1_weekday == 2 && is_leap(year)))) return std::nullopt;
    }
    return week1_monday + (week - 1) * 7 + (day - 1);
}

}  // namespace

// Takes basic and extended forms as well as week dates; text without an offset is read as UTC.
std::optional<UtcMicros> parse_iso8601(std::string_view text) {
    if (text.size() > 64) return std::nullopt;
    Cursor cur(text);
    int year = 0;
    if (!cur.digits(4, year) || year < 1) return std::nullopt;
    std::int64_t day_number = 0;
    // The first hyphen fixes the form of the whole date: 19700101 and 1970-01-01 pass, 1970-0101
    // does not.
    const bool extended = cur.accept('-');
    if (cur.accept('W')) {
        int week = 0, weekday = 1;
        if (!cur.digits(2, week)) return std::nullopt;
        // The weekday may be left out and then means Monday, but a hyphen after the week must be
        // followed by a digit.
        if (extended ? cur.accept('-') : cur.next_is_digit()) {
            if (!cur.digits(1, weekday)) return std::nullopt;
        }
        const auto d = iso_week_day(year, week, weekday);
        if (!d) return std::nullopt;
        day_number = *d;
    } else {
        int month = 0, day = 0;
        if (!cur.digits(2, month)) return std::nullopt;
        if (extended && !cur.accept('-')) return std::nullopt;
        if (!cur.digits(2, day)) return std::nullopt;
        if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
        day_number = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    }
    UtcMicros t = day_number * kMicrosPerDay;
    if (cur.done()) return t;

    if (!cur.accept('T') && !cur.accept(' ')) return std::nullopt;
    int hour = 0, minute = 0, second = 0, micros = 0;
    if (!cur.digits(2, hour)) return std::nullopt;
    // The first separator decides for the whole clock, so 10:3000 stops after the minutes and
    // fails the final end check.
    const bool colons = cur.peek() == ':';
    if (colons ? cur.accept(':') : cur.next_is_digit()) {
        if (!cur.digits(2, minute)) return std::nullopt;
        if (colons ? cur.accept(':') : cur.next_is_digit()) {
            if (!cur.digits(2, second)) return std::nullopt;
            if ((cur.accept('.') || cur.accept(',')) && !parse_fraction(cur, micros)) return std::nullopt;
        }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    t += hour * kMicrosPerHour + minute * kMicrosPerMinute + second * kMicrosPerSecond + micros;
    if (cur.accept('Z')) return cur.done() ? std::optional(t) : std::nullopt;
    if (cur.peek() == '+' || cur.peek() == '-') {
        const int sign = cur.peek() == '-' ? -1 : 1;
        // Steps over the sign just seen.
        cur.accept(cur.peek());
        int oh = 0, om = 0, os = 0, ous = 0;
        if (!cur.digits(2, oh)) return std::nullopt;
        // The offset's form is chosen separately from the clock's, so 10:30+0200 is accepted.
        const bool offset_colons = cur.peek() == ':';
        if (offset_colons ? cur.accept(':') : cur.next_is_digit()) {
            if (!cur.digits(2, om)) return std::nullopt;
            if (offset_colons ? cur.accept(':') : cur.next_is_digit()) {
                if (!cur.digits(2, os)) return std::nullopt;
                if (cur.accept('.') && !parse_fraction(cur, ous)) return std::nullopt;
            }
        }
        if (oh > 23 || om > 59 || os > 59) return std::nullopt;
        t -= sign * (oh * kMicrosPerHour + om * kMicrosPerMinute + os * kMicrosPerSecond + ous);
    }
    // Anything left unread makes the whole text invalid.
    if (!cur.done()) return std::nullopt;
    return t;
}

}  // namespace corvane::common
