#pragma once

// Random identifiers and the checks that ids pass before they become part of a path.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::common {

// 12 lowercase hex digits of a random UUID4 (uuid4().hex[:12]).
std::string random_hex12();

// The 32 lowercase hex digits of a random UUID4 (uuid4().hex).
std::string random_hex32();

// n lowercase hex digits taken from as many random UUID4s as needed.
std::string random_hex(std::size_t n);

// Hyphenated random UUID4: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid4_string();

// Exactly `length` lowercase hex digits.
bool is_hex_id(std::string_view s, std::size_t length);

// `prefix` followed by exactly `hex_length` lowercase hex digits.
bool is_prefixed_hex_id(std::string_view s, std::string_view prefix, std::size_t hex_length);

// A single harmless path component: not empty, no '/' or '\\', not starting with '.', no NUL.
bool is_plain_name(std::string_view s);

}  // namespace corvane::common
