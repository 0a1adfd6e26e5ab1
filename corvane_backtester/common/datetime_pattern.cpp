/*
 * Turns a date-time pattern into a list of tokens and reads texts against it. compile() refuses
 * unknown directives up front, so the matcher meets only kinds it knows. match() walks the tokens
 * recursively, one call per token, and backs up to a shorter reading when the rest does not fit.
 * parse() starts that walk, then demands that the whole text was used and that the date exists
 * before it computes the timestamp. Matching leaves the compiled pattern unchanged; the values
 * being read live in a Fields object local to each parse() call.
 */
#include "corvane_backtester/common/datetime_pattern.hpp"

namespace corvane::common {

namespace {

// Plain ASCII comparison, independent of the locale and well defined for negative char values,
// which std::isdigit is not.
bool pattern_digit(char c) { return c >= '0' && c <= '9'; }
// What the pattern language counts as white space between the date and the time.
bool pattern_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
char pattern_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Needs m in 1..12, since it indexes the table directly. Century years are leap only when
// divisible by 400: February has 29 days in 2000 but 28 in 1900.
int pattern_days_in_month(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return (m == 2 && leap) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<DateTimePattern> DateTimePattern::compile(std::string_view pattern) {
    DateTimePattern out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '%') {
            // A lone '%' at the end names no directive. "%%" is refused too, by the default case
            // below, so a pattern cannot hold a literal percent sign.
            if (i + 1 >= pattern.size()) return std::nullopt;
            Kind kind;
            switch (pattern[++i]) {
                case 'Y':
                    kind = Kind::year;
                    break;
                case 'm':
                    kind = Kind::month;
                    break;
                case 'd':
                    kind = Kind::day;
                    break;
                case 'H':
                    kind = Kind::hour;
                    break;
                case 'M':
                    kind = Kind::minute;
                    break;
                case 'S':
                    kind = Kind::second;
                    break;
                case 'f':
                    kind = Kind::fraction;
                    break;
                default:
                    return std::nullopt;
            }
            out.tokens_.push_back({kind, 0});
        } else if (pattern_space(c)) {
            while (i + 1 < pattern.size() && pattern_space(pattern[i + 1])) ++i;
            // A whole run of blanks becomes one token, so the number of blanks in the pattern does
            // not matter; the text may have one or more there.
            out.tokens_.push_back({Kind::blank, 0});
        } else {
            out.tokens_.push_back({Kind::literal, c});
        }
    }
    return out;
}

// The first match in the order the pattern language tries its alternatives (two digits before
// one, longest runs first); the caller then demands that it used the whole text, as the
// language does, rather than searching for another split that would.
bool DateTimePattern::match(std::size_t token, std::string_view text, std::size_t pos, bool strict_fraction, Fields& f,
                            std::size_t& end) const {
    // Each token has found its place. Unused text is not a failure here; end tells parse() how far
    // the match got.
    if (token == tokens_.size()) {
        end = pos;
        return true;
    }
    const Token& t = tokens_[token];
    const std::size_t n = text.size();
    switch (t.kind) {
        case Kind::year: {
            if (pos + 4 > n) return false;
            int v = 0;
            for (std::size_t k = 0; k < 4; ++k) {
                if (!pattern_digit(text[pos + k])) return false;
                v = v * 10 + (text[pos + k] - '0');
            }
            f.year = v;
            return match(token + 1, text, pos + 4, strict_fraction, f, end);
        }
        case Kind::month:
        case Kind::day:
        case Kind::hour:
        case Kind::minute:
        case Kind::second: {
            // lo2 and hi2 bound the two-digit reading, lo1 the one-digit reading. Month and day
            // start at 1, so "0" and "00" both fail for them.
            int lo2 = 0, hi2 = 0, lo1 = 0;
            int* slot = nullptr;
            switch (t.kind) {
                case Kind::month:
                    lo2 = 1, hi2 = 12, lo1 = 1, slot = &f.month;
                    break;
                case Kind::day:
                    lo2 = 1, hi2 = 31, lo1 = 1, slot = &f.day;
                    break;
                case Kind::hour:
                    lo2 = 0, hi2 = 23, lo1 = 0, slot = &f.hour;
                    break;
                case Kind::minute:
                    lo2 = 0, hi2 = 59, lo1 = 0, slot = &f.minute;
                    break;
                default:
                    // 60 and 61 match here, but parse() refuses them afterwards.
                    lo2 = 0, hi2 = 61, lo1 = 0, slot = &f.second;
                    break;
            }
            // If the tokens after a two-digit reading fail, the one-digit reading is tried and
            // overwrites the slot. For "%m%d", "112" gives month 11 and day 2, while "11" leaves
            // no digit for the day and falls back to month 1, day 1.
            if (pos + 2 <= n && pattern_digit(text[pos]) && pattern_digit(text[pos + 1])) {
                const int v = (text[pos] - '0') * 10 + (text[pos + 1] - '0');
                if (v >= lo2 && v <= hi2) {
                    *slot = v;
                    if (match(token + 1, text, pos + 2, strict_fraction, f, end)) return true;
                }
            }
            if (pos < n && pattern_digit(text[pos])) {
                const int v = text[pos] - '0';
                if (v >= lo1) {
                    *slot = v;
                    if (match(token + 1, text, pos + 1, strict_fraction, f, end)) return true;
                }
            }
            return false;
        }
        case Kind::fraction: {
            std::size_t run = 0;
            while (pos + run < n && pattern_digit(text[pos + run])) ++run;
            // A seventh digit stays in the text for the next token; when %f comes last, parse()
            // finds it left over and refuses the text.
            if (strict_fraction && run > 6) run = 6;
            for (std::size_t k = run; k >= 1; --k) {
                std::int64_t micros = 0;
                // Scales to microseconds by padding with zeros on the right: "5" becomes 500000,
                // and "123456789" is cut to 123456.
                for (std::size_t d = 0; d < 6; ++d) {
                    micros = micros * 10 + (d < k ? text[pos + d] - '0' : 0);
                }
                f.micros = micros;
                if (match(token + 1, text, pos + k, strict_fraction, f, end)) return true;
            }
            return false;
        }
        case Kind::blank: {
            std::size_t run = 0;
            while (pos + run < n && pattern_space(text[pos + run])) ++run;
            for (std::size_t k = run; k >= 1; --k) {
                if (match(token + 1, text, pos + k, strict_fraction, f, end)) return true;
            }
            return false;
        }
        case Kind::literal:
            // Letters compare without regard to ASCII case, so a 'T' in the pattern also accepts
            // 't'.
            if (pos < n && pattern_lower(text[pos]) == pattern_lower(t.literal)) {
                return match(token + 1, text, pos + 1, strict_fraction, f, end);
            }
            return false;
    }
    return false;
}

std::optional<UtcMicros> DateTimePattern::parse(std::string_view text, bool strict_fraction) const {
    // No valid date-time comes near this length; it also bounds the matcher's work.
    if (text.empty() || text.size() > 256) return std::nullopt;
    Fields f;
    std::size_t end = 0;
    if (!match(0, text, 0, strict_fraction, f, end) || end != text.size()) return std::nullopt;
    // Fields start at zero, so a pattern lacking %Y, %m or %d is refused here, while missing time
    // parts read as midnight. The month range must be tested before the day, because the month
    // length lookup relies on it.
    if (f.year < 1 || f.second > 59 || f.month < 1 || f.month > 12 || f.day < 1 ||
        f.day > pattern_days_in_month(f.year, f.month)) {
        return std::nullopt;
    }
    const std::int64_t days = days_from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
    // Before 1970 the day count is negative and the time of day is still added: 1969-12-31 23:00
    // is -1 day + 23 hours, or -3600000000.
    return days * kMicrosPerDay + f.hour * kMicrosPerHour + f.minute * kMicrosPerMinute + f.second * kMicrosPerSecond +
           f.micros;
}

}  // namespace corvane::common
