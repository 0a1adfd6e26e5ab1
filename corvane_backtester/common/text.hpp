#pragma once

// Text helpers that count and cut as Python str does (code points, not bytes).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// Number of code points of UTF-8 text (each byte that does not continue a sequence counts once).
std::size_t code_point_length(std::string_view utf8);

// The first max_cp code points, never cutting inside a sequence.
std::string truncate_code_points(std::string_view utf8, std::size_t max_cp);

// Whether the bytes are well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as text that can be quoted anywhere: each byte that starts no valid sequence
// becomes U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

// Python repr of a str: 'lots', "it's", with Python's quote choice and escapes
// (\\, \n, \r, \t, other control characters as \xNN; printable non-ASCII kept).
std::string py_repr_str(std::string_view utf8);

// Python repr of a list of str: ['bid', 'ask'].
std::string py_repr_list(const std::vector<std::string>& items);

// Python str.strip(): removes surrounding whitespace (ASCII and Unicode spaces).
std::string strip(std::string_view utf8);

// Lower-cases A-Z only; every other byte is kept.
std::string to_lower_ascii(std::string_view text);

// Unicode simple case folding of Latin, Greek and Cyrillic letters, for comparisons that ignore
// case ("Évolution" and "évolution" fold alike); other characters and invalid bytes are kept.
std::string casefold(std::string_view utf8);

}  // namespace corvane::common
