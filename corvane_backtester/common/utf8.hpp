#pragma once

// Internal to corvane_common: strict UTF-8 decoding (no overlongs, surrogates or values above
// U+10FFFF), shared by the text and JSON helpers.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::common::detail {

struct Utf8Step {
    char32_t code_point;  // meaningful only when valid
    std::size_t length;   // bytes consumed; 1 for an invalid byte
    bool valid;
};

inline Utf8Step decode_utf8(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return {0, 1, false};
    }
    if (i + len > s.size()) return {0, 1, false};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 1, false};
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1, false};
    return {cp, len, true};
}

inline void append_hex(std::string& out, std::uint32_t value, int width) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (int shift = (width - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

}  // namespace corvane::common::detail
