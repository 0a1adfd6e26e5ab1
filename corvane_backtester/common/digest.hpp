#pragma once

// Digests of text held in memory and of files.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::common {

// SHA-256 of the bytes as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of a regular file's bytes, read in pieces, as sha256_hex gives it. IoError when the
// file cannot be read or is no regular file (a pipe would never end).
std::string file_sha256_hex(const std::filesystem::path& file);

}  // namespace corvane::common
