/*
 * Measures, cuts, validates, decodes, trims, folds and quotes text so that results follow code
 * points rather than raw bytes. Functions that inspect characters walk the input with decode_utf8,
 * advancing by the length it reports, and the legacy decoders and case folding write through
 * append_utf8. The classifiers is_unprintable and is_py_space drive the repr and whitespace
 * functions. No state is kept between calls; strip_view alone hands back memory it does not own.
 */
#include "corvane_backtester/common/text.hpp"

#include "corvane_backtester/common/utf8.hpp"

namespace corvane::common {

using detail::decode_utf8;

// Counts bytes whose top two bits are not 10, so "é" (C3 A9) counts once. Nothing is validated: a
// stray continuation byte adds nothing to the count.
std::size_t code_point_length(std::string_view utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The cut falls on the first byte of the code point after the last one kept, so continuation bytes
// stay with their lead. With max_cp 2, "aéb" (61 C3 A9 62) is cut at index 3. Shorter text comes
// back whole.
std::string truncate_code_points(std::string_view utf8, std::size_t max_cp) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        if ((static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80) {
            if (count == max_cp) return std::string(utf8.substr(0, i));
            ++count;
        }
    }
    return std::string(utf8);
}

namespace {

// Code points Python's str.isprintable() refuses beyond the C0/C1 controls: separators other
// than the ASCII blank and the format characters in common use. Unassigned code points are not
// tracked (no Unicode database here).
bool is_unprintable(char32_t cp) {
    // The upper range runs through U+00A0, so the no-break space is escaped as well as the C1
    // controls.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return true;
    if (cp == 0xAD || cp == 0x061C || cp == 0x1680 || cp == 0x180E || cp == 0x3000 || cp == 0xFEFF) return true;
    if (cp >= 0x2000 && cp <= 0x200F) return true;
    if (cp >= 0x2028 && cp <= 0x202F) return true;
    if (cp >= 0x205F && cp <= 0x206F) return true;
    if (cp >= 0xE000 && cp <= 0xF8FF) return true;  // private use
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
    if (cp == 0xFFFE || cp == 0xFFFF) return true;
    if (cp >= 0xF0000) return true;  // private use planes
    return false;
}

// Python's str.isspace() set, which strip() removes.
bool is_py_space(char32_t cp) {
    // U+200B is outside this set although is_unprintable covers it: a zero-width space is escaped
    // in a repr but never stripped.
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

void append_escape(std::string& out, char32_t cp) {
    if (cp < 0x100) {
        out += "\\x";
        detail::append_hex(out, cp, 2);
    } else if (cp < 0x10000) {
        out += "\\u";
        detail::append_hex(out, cp, 4);
    } else {
        out += "\\U";
        detail::append_hex(out, cp, 8);
    }
}

}  // namespace

// Stops at the first bad sequence; empty input is valid. Like the other decoding loops, it ends
// only because each step has a non-zero length.
bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const auto step = decode_utf8(bytes, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto step = decode_utf8(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            // These three bytes are U+FFFD in UTF-8, so the result can outgrow the reserved size
            // when single bytes are replaced.
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    return out;
}

std::string py_repr_str(std::string_view utf8) {
    const bool has_single = utf8.find('\'') != std::string_view::npos;
    const bool has_double = utf8.find('"') != std::string_view::npos;
    // Double quotes are chosen only when the text has a single quote and no double one. With both
    // present, single quotes win and the inner ones are escaped below.
    const char quote = (has_single && !has_double) ? '"' : '\'';

    std::string out;
    out.reserve(utf8.size() + 2);
    out.push_back(quote);
    for (std::size_t i = 0; i < utf8.size();) {
        const auto step = decode_utf8(utf8, i);
        if (!step.valid) {
            // Not text Python could hold; show the byte rather than pass it on.
            append_escape(out, static_cast<unsigned char>(utf8[i]));
            i += 1;
            continue;
        }
        const char32_t cp = step.code_point;
        // Only the quote in use needs a backslash; the other kind is copied as it is.
        if (cp == static_cast<char32_t>(quote) || cp == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(cp));
        } else if (cp == '\n') {
            // The named escapes must be tested before is_unprintable, which also matches these
            // characters and would turn a newline into a hex escape.
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (is_unprintable(cp)) {
            append_escape(out, cp);
        } else {
            out.append(utf8.substr(i, step.length));
        }
        i += step.length;
    }
    out.push_back(quote);
    return out;
}

// An empty vector gives "[]", since the separator is written only before the second and later
// items.
std::string py_repr_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ", ";
        out += py_repr_str(items[i]);
    }
    out += "]";
    return out;
}

std::string strip(std::string_view utf8) { return std::string(strip_view(utf8)); }

// Trims from the front by decoding forwards, then from the back by finding where the last code
// point starts. The result points into the caller's buffer, which must outlive it. Text made only
// of whitespace leaves begin at the end, so the second loop is skipped and the view is empty.
std::string_view strip_view(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        const auto step = decode_utf8(utf8, begin);
        if (!step.valid || !is_py_space(step.code_point)) break;
        begin += step.length;
    }
    std::size_t end = utf8.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(utf8[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const auto step = decode_utf8(utf8, start);
        // The decoded sequence must end exactly at end. In "a" + space + a stray A0 byte, the step
        // back lands on the space, whose length of 1 does not reach the end, so trimming stops and
        // the stray byte is kept.
        if (!step.valid || start + step.length != end || !is_py_space(step.code_point)) break;
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

// Works bytewise without harming UTF-8, because bytes of multi-byte sequences are all 0x80 or
// above and never match A-Z.
std::string to_lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
    // ASCII folding never changes a length, so different sizes settle the answer.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

namespace {

// Encodes without checking: callers must not pass surrogates or values above U+10FFFF. U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The folded form of one code point, appended; what the table does not cover is kept.
void fold_code_point(std::string& out, char32_t cp) {
    if (cp >= U'A' && cp <= U'Z') return append_utf8(out, cp + 0x20);
    if (cp == 0x00B5) return append_utf8(out, 0x03BC);  // micro sign -> mu
    // U+00D7, the multiplication sign, sits among the capitals but has no lower case.
    if (cp >= 0x00C0 && cp <= 0x00DE && cp != 0x00D7) return append_utf8(out, cp + 0x20);
    // One code point becomes two here, so folded text cannot be matched to the source by position.
    if (cp == 0x00DF || cp == 0x1E9E) {
        out.append("ss");
        return;
    }
    if (cp >= 0x0100 && cp <= 0x017F) {
        if (cp == 0x0130) {  // capital I with dot above -> i + combining dot
            append_utf8(out, U'i');
            return append_utf8(out, 0x0307);
        }
        if (cp == 0x0149) {  // n preceded by apostrophe
            append_utf8(out, 0x02BC);
            return append_utf8(out, U'n');
        }
        if (cp == 0x0178) return append_utf8(out, 0x00FF);
        if (cp == 0x017F) return append_utf8(out, U's');
        // Capitals and small letters alternate in this block, but which parity is the capital
        // changes by range: U+0160 (even) folds to U+0161, U+017D (odd) to U+017E. The exceptions
        // above must be handled first because they break the pairing.
        const bool odd_upper = (cp >= 0x0139 && cp <= 0x0148) || (cp >= 0x0179 && cp <= 0x017E);
        const bool even_upper = (cp <= 0x012F) || (cp >= 0x0132 && cp <= 0x0137) || (cp >= 0x014A && cp <= 0x0177);
        if (odd_upper && (cp % 2 == 1)) return append_utf8(out, cp + 1);
        if (even_upper && (cp % 2 == 0)) return append_utf8(out, cp + 1);
        return append_utf8(out, cp);
    }
    // U+03A2 is an unassigned gap in the capitals.
    if (cp >= 0x0391 && cp <= 0x03A9 && cp != 0x03A2) return append_utf8(out, cp + 0x20);
    if (cp == 0x0386) return append_utf8(out, 0x03AC);  // Greek capitals with tonos
    if (cp >= 0x0388 && cp <= 0x038A) return append_utf8(out, cp + 0x25);
    if (cp == 0x038C) return append_utf8(out, 0x03CC);
    if (cp == 0x038E || cp == 0x038F) return append_utf8(out, cp + 0x3F);
    // Both small sigmas must fold alike, or a word would differ from its own capital form.
    if (cp == 0x03C2) return append_utf8(out, 0x03C3);  // final sigma
    if (cp >= 0x0400 && cp <= 0x040F) return append_utf8(out, cp + 0x50);
    if (cp >= 0x0410 && cp <= 0x042F) return append_utf8(out, cp + 0x20);
    append_utf8(out, cp);
}

}  // namespace

// Each code point is folded alone, with no normalization: a composed "é" and an "e" followed by a
// combining accent stay different.
std::string casefold(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const detail::Utf8Step step = detail::decode_utf8(utf8, i);
        if (step.valid) {
            fold_code_point(out, step.code_point);
        } else {
            out.push_back(utf8[i]);  // not UTF-8: the byte is kept as it is
        }
        i += step.length;
    }
    return out;
}

std::string collapse_whitespace(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    bool pending_space = false;
    for (std::size_t i = 0; i < utf8.size();) {
        const detail::Utf8Step step = detail::decode_utf8(utf8, i);
        if (step.valid && is_py_space(step.code_point)) {
            // A space is owed only once something has been written, which drops leading
            // whitespace. It is paid when the next other character arrives, so a trailing run is
            // never written: "  a \t b " becomes "a b".
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(utf8.substr(i, step.length));
        }
        i += step.length;
    }
    return out;
}

std::optional<std::string> utf16_to_utf8(std::string_view bytes, bool little_endian, bool strict) {
    std::string out;
    out.reserve(bytes.size());
    // Reads two bytes, so callers must have checked that i + 1 is inside the input.
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return little_endian ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
                // The extra advance plus the loop's own skips all four bytes.
                append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // Reached by a low surrogate with no high one before it, or a high one with no low one
        // after. Only this unit is replaced; the next is decoded by itself.
        if (u >= 0xD800 && u <= 0xDFFF) {
            if (strict) return std::nullopt;
            append_utf8(out, 0xFFFD);
            continue;
        }
        append_utf8(out, u);
    }
    // A byte is left over only when the input length is odd.
    if (i < bytes.size()) {
        if (strict) return std::nullopt;
        append_utf8(out, 0xFFFD);
    }
    return out;
}

std::optional<std::string> cp1252_to_utf8(std::string_view bytes) {
    // 0x80..0x9F; 0 marks the five bytes without a character.
    static constexpr char16_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                           0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Outside this range a byte's value is already its code point; inside it the table
        // decides, so 0x80 becomes U+20AC.
        if (b >= 0x80 && b <= 0x9F) {
            const char16_t cp = kHigh[b - 0x80];
            if (cp == 0) return std::nullopt;
            append_utf8(out, cp);
        } else {
            append_utf8(out, b);
        }
    }
    return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // The cast to unsigned matters: a negative char would become a huge code point. E9 is written
    // as C3 A9.
    for (char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
    return out;
}

}  // namespace corvane::common
