#pragma once

// The cells of imported files read as numbers and date-times. Both importers share the decimal
// rule: where a point and a comma both appear, the later one is the decimal separator. They
// differ only on a lone comma, which each importer resolves its own way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/datetime_pattern.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::journal::importers {

enum class LoneComma {
    // Thousands grouping when the text reads as one (1,234 or 12,345,678), else the decimal
    // separator (12,5 or 1,0852).
    decimal_unless_grouping,
    // Always the decimal separator: files whose fields are split by ';' write decimals so.
    decimal,
};

enum class CellValue { absent, invalid, number };

struct NumberCell {
    CellValue kind = CellValue::absent;
    double value = 0.0;
};

// Spaces and no-break spaces are removed (thousands separators such as 1 234.56), then the
// separators resolved and the rest read as a finite decimal number. Empty text is absent.
NumberCell read_number_cell(std::string_view text, LoneComma lone_comma);

// Wall-clock date-time formats in the strptime style (%Y four digits; %m %d %H %M %S one or two;
// a blank matching any run of blanks), compiled once and tried in order: the first that matches
// the whole text wins. The result is the wall-clock time as if it were UTC.
class WallClockFormats {
public:
    explicit WallClockFormats(std::initializer_list<std::string_view> patterns);
    std::optional<common::UtcMicros> parse(std::string_view text) const;

private:
    std::vector<common::DateTimePattern> patterns_;
};

// Naive ISO text of a wall-clock time ("2024-07-01T10:00:00", fraction only when not zero).
std::string naive_iso(common::UtcMicros wall_clock);

}  // namespace corvane::journal::importers
