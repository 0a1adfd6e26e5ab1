#pragma once

// Number text exactly as the Python-defined files, messages and wire forms carry it.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

// Python float repr: shortest round-trip digits, "100.0", "1e-05", "1e+16", "-0.0", "inf", "nan".
std::string py_repr(double value);
// The same text appended to `out`, without a temporary (for writers of many numbers).
void append_py_repr(std::string& out, double value);

// Python int repr ("100000").
std::string py_repr(long long value);

// Python round(x, ndigits): halves to even on the exact binary value (2.675 -> 2.67,
// 0.125 -> 0.12, 12.5 -> 12.0); negative ndigits round to tens, hundreds, ...
// Non-finite values come back unchanged; a result too large for a double (Python raises
// OverflowError) comes back as infinity, which JSON writers refuse.
double py_round(double x, int ndigits);

// Python format(x, ".{decimals}f"): the exact binary value correctly rounded, halves to even
// (2.675 -> "2.67", 0.5 with 0 decimals -> "0", 30.04 with 1 -> "30.0"); "inf", "-inf", "nan".
std::string fixed_text(double value, int decimals);

// Python float(text): surrounding whitespace and a leading sign allowed, '_' between digits
// allowed; "inf"/"infinity"/"nan" (any case) only with allow_non_finite. nullopt when invalid.
std::optional<double> parse_py_float(std::string_view text, bool allow_non_finite = false);

// Python int(text) in base 10: surrounding whitespace, a leading sign and '_' between digits
// allowed. nullopt when invalid or outside the range of long long.
std::optional<long long> parse_py_int(std::string_view text);

}  // namespace corvane::common
