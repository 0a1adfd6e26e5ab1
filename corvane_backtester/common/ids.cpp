#include "corvane_backtester/common/ids.hpp"

#include <array>
#include <cstdint>
#include <random>

#include "corvane_backtester/common/utf8.hpp"

namespace corvane::common {

namespace {

// 16 random bytes laid out as a version-4, RFC 4122 variant UUID.
std::array<std::uint8_t, 16> uuid4_bytes() {
    // The OS entropy source, as Python's uuid4 uses; one per thread avoids locking.
    thread_local std::random_device device;
    std::array<std::uint8_t, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return bytes;
}

std::string uuid4_hex() {
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : uuid4_bytes()) detail::append_hex(out, b, 2);
    return out;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::string random_hex12() { return uuid4_hex().substr(0, 12); }

std::string random_hex32() { return uuid4_hex(); }

std::string random_hex(std::size_t n) {
    std::string out;
    out.reserve(n + 32);
    while (out.size() < n) out += uuid4_hex();
    out.resize(n);
    return out;
}

std::string uuid4_string() {
    const std::string hex = uuid4_hex();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20, 12);
}

bool is_hex_id(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s) {
        if (!is_lower_hex(c)) return false;
    }
    return true;
}

bool is_prefixed_hex_id(std::string_view s, std::string_view prefix, std::size_t hex_length) {
    return s.size() == prefix.size() + hex_length && s.substr(0, prefix.size()) == prefix &&
           is_hex_id(s.substr(prefix.size()), hex_length);
}

bool is_plain_name(std::string_view s) {
    if (s.empty() || s.front() == '.') return false;
    for (char c : s) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

}  // namespace corvane::common
