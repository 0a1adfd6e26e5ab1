#pragma once

// Text helpers that count and cut as Python str does (code points, not bytes).

#include <cstddef>
#include <optional>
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
// The same, as a view into `utf8`.
std::string_view strip_view(std::string_view utf8);

// Python " ".join(text.split()): every run of white space (the no-break space included) becomes one
// space, and the ends are trimmed.
std::string collapse_whitespace(std::string_view utf8);

// Legacy encodings decoded to UTF-8. UTF-16 without its byte-order mark; strict decoding refuses
// unpaired surrogates and an odd trailing byte (nullopt), lenient decoding puts U+FFFD there.
std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian, bool strict);
// Windows-1252; nullopt when a byte has no character there (0x81, 0x8D, 0x8F, 0x90, 0x9D).
std::optional<std::string> cp1252_to_utf8(std::string_view bytes);
// ISO-8859-1, which decodes every byte.
std::string latin1_to_utf8(std::string_view bytes);

// Lower-cases A-Z only; every other byte is kept.
std::string to_lower_ascii(std::string_view text);

// Equality with A-Z and a-z taken alike and every other byte compared as it is, whatever the
// process locale (HTTP header names and tokens).
bool iequals_ascii(std::string_view a, std::string_view b);

// Unicode simple case folding of Latin, Greek and Cyrillic letters, for comparisons that ignore
// case ("Évolution" and "évolution" fold alike); other characters and invalid bytes are kept.
std::string casefold(std::string_view utf8);

}  // namespace corvane::common
