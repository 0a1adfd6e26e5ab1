#pragma once

// Digests of text held in memory.

#include <string>
#include <string_view>

namespace corvane::common {

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane::common
