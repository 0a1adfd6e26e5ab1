#pragma once

// Date-time patterns in the strptime style, compiled once and matched against whole texts: the
// market-data importer detects an export's pattern with them and the journal's importers read
// their date cells.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/time.hpp"

namespace corvane::common {

// One of the date-time patterns, compiled. Matching follows the rules of the pattern language:
// %Y four digits; %m, %d, %H, %M, %S one or two digits, two tried first; %f one to six digits
// (any number when not strict, digits past the sixth dropped); a blank matches one or
// more blanks; the whole text must be consumed; the date must exist.
class DateTimePattern {
public:
    // nullopt for an unknown directive.
    static std::optional<DateTimePattern> compile(std::string_view pattern);

    // The wall-clock time as microseconds since the epoch (as if it were UTC); nullopt when the
    // text does not match. strict_fraction limits %f to six digits.
    std::optional<UtcMicros> parse(std::string_view text, bool strict_fraction) const;

private:
    enum class Kind : std::uint8_t { year, month, day, hour, minute, second, fraction, blank, literal };
    struct Token {
        Kind kind;
        char literal;
    };
    struct Fields {
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        std::int64_t micros = 0;
    };
    bool match(std::size_t token, std::string_view text, std::size_t pos, bool strict_fraction, Fields& fields,
               std::size_t& end) const;

    std::vector<Token> tokens_;
};

}  // namespace corvane::common
