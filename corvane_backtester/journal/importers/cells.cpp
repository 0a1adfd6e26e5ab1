#include "corvane_backtester/journal/importers/cells.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::journal::importers {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ^[+-]?\d{1,3}(,\d{3})+$
bool is_thousands_grouping(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t lead = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++lead;
    if (lead < 1 || lead > 3) return false;
    std::size_t groups = 0;
    while (i < s.size()) {
        if (s[i] != ',' || i + 4 > s.size()) return false;
        for (std::size_t k = 1; k <= 3; ++k) {
            if (!is_digit(s[i + k])) return false;
        }
        i += 4;
        ++groups;
    }
    return groups > 0;
}

void erase_all(std::string& s, char c) { s.erase(std::remove(s.begin(), s.end(), c), s.end()); }

}  // namespace

NumberCell read_number_cell(std::string_view text, LoneComma lone_comma) {
    const std::string trimmed = common::strip(text);
    std::string s;
    s.reserve(trimmed.size());
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        if (trimmed[i] == ' ') continue;
        if (trimmed[i] == '\xC2' && i + 1 < trimmed.size() && trimmed[i + 1] == '\xA0') {
            ++i;
            continue;
        }
        s.push_back(trimmed[i]);
    }
    if (s.empty()) return {};
    const auto comma = s.rfind(',');
    const auto point = s.rfind('.');
    if (comma != std::string::npos && point != std::string::npos) {
        if (comma > point) {
            erase_all(s, '.');
            std::replace(s.begin(), s.end(), ',', '.');
        } else {
            erase_all(s, ',');
        }
    } else if (comma != std::string::npos) {
        const bool several = s.find(',') != comma;
        // Two commas can only be grouping; one is grouping only where the file's rule allows it.
        const bool grouping = is_thousands_grouping(s) && (several || lone_comma == LoneComma::decimal_unless_grouping);
        if (grouping) {
            erase_all(s, ',');
        } else {
            std::replace(s.begin(), s.end(), ',', '.');
        }
    }
    const auto value = common::parse_py_float(s);
    if (!value || !std::isfinite(*value)) return {CellValue::invalid, 0.0};
    return {CellValue::number, *value};
}

WallClockFormats::WallClockFormats(std::initializer_list<std::string_view> patterns) {
    for (std::string_view p : patterns) {
        auto compiled = data::sqx::DateTimePattern::compile(p);
        if (!compiled) throw std::logic_error("formato de fecha no válido: " + std::string(p));
        patterns_.push_back(std::move(*compiled));
    }
}

std::optional<common::UtcMicros> WallClockFormats::parse(std::string_view text) const {
    for (const auto& pattern : patterns_) {
        if (auto t = pattern.parse(text, true)) return t;
    }
    return std::nullopt;
}

namespace {

class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    char peek() const { return done() ? '\0' : text_[pos_]; }
    bool accept(char c) {
        if (peek() != c) return false;
        ++pos_;
        return true;
    }
    bool digits(int count, int& out) {
        if (pos_ + static_cast<std::size_t>(count) > text_.size()) return false;
        int v = 0;
        for (int k = 0; k < count; ++k) {
            const char c = text_[pos_ + static_cast<std::size_t>(k)];
            if (!is_digit(c)) return false;
            v = v * 10 + (c - '0');
        }
        pos_ += static_cast<std::size_t>(count);
        out = v;
        return true;
    }
    bool next_is_digit() const { return !done() && is_digit(text_[pos_]); }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
    static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since the epoch of ISO week `week`, day `day` (1 = Monday) of ISO year `year`.
std::optional<std::int64_t> iso_week_day(int year, int week, int day) {
    if (week < 1 || week > 53 || day < 1 || day > 7) return std::nullopt;
    const std::int64_t jan4 = common::days_from_civil(year, 1, 4);
    const std::int64_t jan4_weekday = common::floor_mod(jan4 + 3, 7);  // 1970-01-01 was a Thursday
    const std::int64_t week1_monday = jan4 - jan4_weekday;
    if (week == 53) {
        // Only years that begin on a Thursday, or leap years that begin on a Wednesday, have one.
        const std::int64_t jan1_weekday = common::floor_mod(common::days_from_civil(year, 1, 1) + 3, 7);
        if (!(jan1_weekday == 3 || (jan1_weekday == 2 && is_leap(year)))) return std::nullopt;
    }
    return week1_monday + (week - 1) * 7 + (day - 1);
}

bool read_fraction(Cursor& cur, int& micros) {
    if (!cur.next_is_digit()) return false;
    int v = 0, n = 0;
    while (cur.next_is_digit()) {
        int d = 0;
        cur.digits(1, d);
        if (n < 6) v = v * 10 + d, ++n;
    }
    while (n < 6) v *= 10, ++n;
    micros = v;
    return true;
}

}  // namespace

std::optional<common::UtcMicros> parse_iso8601(std::string_view text) {
    if (text.size() > 64) return std::nullopt;
    Cursor cur(text);
    int year = 0;
    if (!cur.digits(4, year) || year < 1) return std::nullopt;
    std::int64_t day_number = 0;
    const bool extended = cur.accept('-');
    if (cur.accept('W')) {
        int week = 0, weekday = 1;
        if (!cur.digits(2, week)) return std::nullopt;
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
        day_number = common::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    }
    common::UtcMicros t = day_number * common::kMicrosPerDay;
    if (cur.done()) return t;

    if (!cur.accept('T') && !cur.accept(' ')) return std::nullopt;
    int hour = 0, minute = 0, second = 0, micros = 0;
    if (!cur.digits(2, hour)) return std::nullopt;
    const bool colons = cur.peek() == ':';
    if (colons ? cur.accept(':') : cur.next_is_digit()) {
        if (!cur.digits(2, minute)) return std::nullopt;
        if (colons ? cur.accept(':') : cur.next_is_digit()) {
            if (!cur.digits(2, second)) return std::nullopt;
            if ((cur.accept('.') || cur.accept(',')) && !read_fraction(cur, micros)) return std::nullopt;
        }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    t += hour * common::kMicrosPerHour + minute * common::kMicrosPerMinute + second * common::kMicrosPerSecond + micros;
    if (cur.accept('Z')) return cur.done() ? std::optional(t) : std::nullopt;
    if (cur.peek() == '+' || cur.peek() == '-') {
        const int sign = cur.peek() == '-' ? -1 : 1;
        cur.accept(cur.peek());
        int oh = 0, om = 0, os = 0, ous = 0;
        if (!cur.digits(2, oh)) return std::nullopt;
        const bool offset_colons = cur.peek() == ':';
        if (offset_colons ? cur.accept(':') : cur.next_is_digit()) {
            if (!cur.digits(2, om)) return std::nullopt;
            if (offset_colons ? cur.accept(':') : cur.next_is_digit()) {
                if (!cur.digits(2, os)) return std::nullopt;
                if (cur.accept('.') && !read_fraction(cur, ous)) return std::nullopt;
            }
        }
        if (oh > 23 || om > 59 || os > 59) return std::nullopt;
        t -= sign * (oh * common::kMicrosPerHour + om * common::kMicrosPerMinute + os * common::kMicrosPerSecond + ous);
    }
    if (!cur.done()) return std::nullopt;
    return t;
}

std::string naive_iso(common::UtcMicros wall_clock) {
    std::string text = common::iso_utc(wall_clock);
    text.resize(text.size() - 6);  // "+00:00"
    return text;
}

}  // namespace corvane::journal::importers
