#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/json_stream.hpp"

#include <cmath>
#include <stdexcept>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/utf8.hpp"

namespace corvane::common {

namespace {

struct Layout {
    int indent;            // < 0: one line
    const char* item_sep;  // between items on one line
    const char* key_sep;   // between a key and its value
    bool ensure_ascii;
};

void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out.push_back('"');
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    // Python keeps DEL as it is unless every non-printable ASCII is escaped.
                    if (c < 0x20 || (c == 0x7F && ensure_ascii)) {
                        out += "\\u";
                        detail::append_hex(out, c, 4);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        const auto step = detail::decode_utf8(s, i);
        if (!step.valid) throw std::invalid_argument("texto UTF-8 no válido en un valor JSON");
        if (!ensure_ascii) {
            out.append(s.substr(i, step.length));
        } else if (step.code_point < 0x10000) {
            out += "\\u";
            detail::append_hex(out, step.code_point, 4);
        } else {
            const char32_t v = step.code_point - 0x10000;
            out += "\\u";
            detail::append_hex(out, 0xD800 + (v >> 10), 4);
            out += "\\u";
            detail::append_hex(out, 0xDC00 + (v & 0x3FF), 4);
        }
        i += step.length;
    }
    out.push_back('"');
}

void newline(std::string& out, const Layout& layout, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(layout.indent) * static_cast<std::size_t>(depth), ' ');
}

void write_value(std::string& out, const ojson& v, const Layout& layout, int depth) {
    switch (v.type()) {
        case ojson::value_t::null:
            out += "null";
            return;
        case ojson::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            return;
        case ojson::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            return;
        case ojson::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            return;
        case ojson::value_t::number_float:
            json_text::append_float(out, v.get<double>());
            return;
        case ojson::value_t::string:
            write_string(out, v.get_ref<const std::string&>(), layout.ensure_ascii);
            return;
        case ojson::value_t::array: {
            if (v.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += layout.indent >= 0 ? "," : layout.item_sep;
                first = false;
                if (layout.indent >= 0) newline(out, layout, depth + 1);
                write_value(out, item, layout, depth + 1);
            }
            if (layout.indent >= 0) newline(out, layout, depth);
            out.push_back(']');
            return;
        }
        case ojson::value_t::object: {
            if (v.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += layout.indent >= 0 ? "," : layout.item_sep;
                first = false;
                if (layout.indent >= 0) newline(out, layout, depth + 1);
                write_string(out, key, layout.ensure_ascii);
                out += layout.key_sep;
                write_value(out, item, layout, depth + 1);
            }
            if (layout.indent >= 0) newline(out, layout, depth);
            out.push_back('}');
            return;
        }
        case ojson::value_t::binary:
        case ojson::value_t::discarded:
            break;
    }
    throw std::invalid_argument("valor JSON sin forma de texto");
}

std::string dump_with(const ojson& value, const Layout& layout) {
    std::string out;
    write_value(out, value, layout, 0);
    return out;
}

}  // namespace

namespace json_text {

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
    write_string(out, text, ensure_ascii);
}

void append_float(std::string& out, double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("valor no finito en JSON: " + py_repr(value));
    out += py_repr(value);
}

void append_pretty(std::string& out, const ojson& value, int depth, bool ensure_ascii) {
    write_value(out, value, {2, ",", ": ", ensure_ascii}, depth);
}

}  // namespace json_text

std::string dump_pretty(const ojson& value, bool ensure_ascii) {
    return dump_with(value, {2, ",", ": ", ensure_ascii});
}

std::string dump_compact(const ojson& value, bool ensure_ascii) {
    return dump_with(value, {-1, ", ", ": ", ensure_ascii});
}

std::string dump_tight(const ojson& value) { return dump_with(value, {-1, ",", ":", false}); }

bool has_non_finite(const ojson& value) {
    switch (value.type()) {
        case ojson::value_t::number_float:
            return !std::isfinite(value.get<double>());
        case ojson::value_t::array:
        case ojson::value_t::object:
            for (const auto& item : value) {
                if (has_non_finite(item)) return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace corvane::common
