/*
 * Turns the text of imported cells into numbers and wall-clock times. read_number_cell removes
 * blanks, reduces the separators to at most a decimal point where the text allows it, and leaves
 * the final judgement to the float parser, so malformed text comes out as invalid and not as a
 * guess. WallClockFormats compiles its patterns at construction and tries them in the order given.
 */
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
        // The bounds test guarantees three characters after the comma: "1,234" has i = 1 and size
        // 5, so 1 + 4 just fits, while "1,23" fails before s[i + 3] is read.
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
        // A no-break space is the two bytes C2 A0 in UTF-8, so both are skipped together.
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
        // "1.234,56" loses its point and becomes 1234.56; "1,234.56" loses its comma and gives the
        // same value.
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
            // Text that is no valid grouping, such as "1,2,3", turns into "1.2.3" here, which the
            // parser then refuses.
            std::replace(s.begin(), s.end(), ',', '.');
        }
    }
    const auto value = common::parse_py_float(s);
    if (!value || !std::isfinite(*value)) return {CellValue::invalid, 0.0};
    return {CellValue::number, *value};
}

WallClockFormats::WallClockFormats(std::initializer_list<std::string_view> patterns) {
    for (std::string_view p : patterns) {
        auto compiled = common::DateTimePattern::compile(p);
        // A bad pattern is a programming error, not bad input, hence logic_error.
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

std::string naive_iso(common::UtcMicros wall_clock) {
    std::string text = common::iso_utc(wall_clock);
    text.resize(text.size() - 6);  // "+00:00"
    return text;
}

}  // namespace corvane::journal::importers
