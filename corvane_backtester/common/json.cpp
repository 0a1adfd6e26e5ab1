/*
 * Turns ojson values into text in the style of Python's json.dumps, and text into ojson values
 * that keep their key order. For output, write_value() walks the value recursively and appends to
 * one string, with a Layout deciding separators and line breaks. For input, the library's SAX
 * parser drives OrderedBuilder, which keeps a stack of open containers; a callback that refuses
 * the input stores the reason and returns false, and parse_ordered() throws it once the parser has
 * stopped.
 */
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/json_stream.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/utf8.hpp"

namespace corvane::common {

namespace {

// With indent at 0 or more, item_sep is not used: items are parted by a bare comma and a new line.
// key_sep applies in both forms.
struct Layout {
    int indent;            // < 0: one line
    const char* item_sep;  // between items on one line
    const char* key_sep;   // between a key and its value
    bool ensure_ascii;
};

// Throws std::invalid_argument on malformed UTF-8, also when ensure_ascii is off. By then out
// already holds the opening quote and the text before the bad byte, so a caller that catches the
// error has to discard or cut back out.
void write_string(std::string& out, std::string_view s, bool ensure_ascii) {
    out.push_back('"');
    out.reserve(out.size() + s.size() + 1);
    for (std::size_t i = 0; i < s.size();) {
        // Plain printable ASCII goes in runs: long texts are mostly that.
        std::size_t run = i;
        // DEL (0x7F) ends a run as well, because its form depends on ensure_ascii.
        while (run < s.size()) {
            const auto b = static_cast<unsigned char>(s[run]);
            if (b < 0x20 || b >= 0x7F || b == '"' || b == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(s.substr(i, run - i));
            i = run;
            continue;
        }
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
            // Code points past 0xFFFF need a UTF-16 surrogate pair. For U+1F600, v is 0xF600: its
            // upper bits, 0x3D, give D83D and its lower ten, 0x200, give DE00.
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

// Needs an indent of 0 or more, since a negative one would become a huge count in the cast;
// callers check that first. Indent 2 at depth 3 gives six spaces.
void newline(std::string& out, const Layout& layout, int depth) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(layout.indent) * static_cast<std::size_t>(depth), ' ');
}

// depth is the level of v itself: its items are indented one level deeper and its closing bracket
// returns to depth. The opening bracket goes wherever out ends, so the caller places it.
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
        // Kept apart from the signed case because values above the int64 maximum, such as
        // 18446744073709551615, fit only here.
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
            // An empty container stays on one line even in an indented layout, as in Python.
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

// SAX target of parse_ordered. An object's members gather in a plain vector (movable, so growth
// never copies them) with a hash index once it has a few keys; the ordered map is filled once,
// at the object's end, without its own duplicate search.
class OrderedBuilder {
public:
    using number_integer_t = ojson::number_integer_t;
    using number_unsigned_t = ojson::number_unsigned_t;
    using number_float_t = ojson::number_float_t;
    using string_t = ojson::string_t;
    using binary_t = ojson::binary_t;

    // open() never lets the stack grow past max_depth, so this single reservation suffices. The
    // memory is taken up front, however shallow the text is.
    OrderedBuilder(std::size_t max_depth, std::size_t max_keys) : max_depth_(max_depth), max_keys_(max_keys) {
        frames_.reserve(max_depth + 1);
    }

    // In this and the other callbacks, false tells the parser to stop. put() answers the address
    // of the stored value, which is never null, so scalars are always accepted.
    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(number_float_t v, const string_t&) { return put(v) != nullptr; }
    bool string(string_t& v) { return put(std::move(v)) != nullptr; }
    bool binary(binary_t&) { return false; }  // JSON text has none

    bool start_object(std::size_t) { return open(ojson::object()); }
    bool start_array(std::size_t) { return open(ojson::array()); }

    // Points slot at the place for the coming value. A repeated name reuses its member, so the
    // last value wins at the first position: a=1, b=2, a=3 becomes a=3, b=2. Repeats do not count
    // towards max_keys_.
    bool key(string_t& name) {
        Frame& frame = frames_.back();
        auto& members = frame.members;
        const std::size_t hash = std::hash<std::string_view>{}(name);
        // The first 16 distinct names are compared one by one. The next key event finds 16
        // members, indexes them all, and from then on this object is searched by hash.
        if (frame.index.empty() && members.size() < kIndexFrom) {
            for (auto& member : members) {
                if (member.first == name) {
                    frame.slot = &member.second;
                    return true;
                }
            }
        } else {
            if (frame.index.empty()) {
                for (std::size_t i = 0; i < members.size(); ++i) {
                    frame.index.emplace(std::hash<std::string_view>{}(members[i].first), i);
                }
            }
            // Different names may share a hash, so each candidate's name is compared too.
            const auto [first, last] = frame.index.equal_range(hash);
            for (auto it = first; it != last; ++it) {
                if (members[it->second].first == name) {
                    frame.slot = &members[it->second].second;
                    return true;
                }
            }
            // This is the position that emplace_back below will fill. Positions stay right when
            // members grows and moves its elements; pointers would not.
            frame.index.emplace(hash, members.size());
        }
        // With a limit of 2, the third distinct name fails. The callback is given no position in
        // the text, hence offset 0.
        if (members.size() >= max_keys_) {
            failure_ = JsonParseError(JsonParseError::Reason::too_many_keys, 0,
                                      "JSON object with more than " + std::to_string(max_keys_) + " keys");
            return false;
        }
        members.emplace_back(std::move(name), nullptr);
        // Good until the next new name in this object, when members may move. The value is
        // complete by then, nested containers included.
        frame.slot = &members.back().second;
        return true;
    }

    // Until now the node was an empty object. Appending through the map's underlying vector skips
    // the search for duplicates, which is sound only because key() has already kept names unique.
    bool end_object() {
        Frame& frame = frames_.back();
        auto& target = static_cast<ojson::object_t::Container&>(frame.node->get_ref<ojson::object_t&>());
        target.reserve(frame.members.size());
        for (auto& [name, value] : frame.members) target.emplace_back(std::move(name), std::move(value));
        frames_.pop_back();
        return true;
    }

    // Nothing to copy: put() has appended the items directly to the array.
    bool end_array() {
        frames_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        // A number too large for a double is no parse_error and has no place, as in ojson::parse.
        const auto* parse = dynamic_cast<const nlohmann::detail::parse_error*>(&error);
        // The parser counts bytes from 1 and the stored offset from 0, so byte 5 becomes offset 4.
        // An overflowing number such as 1e999 gets offset 0 and the overflow flag.
        const std::size_t byte = parse != nullptr ? parse->byte : 0;
        const bool overflow = dynamic_cast<const nlohmann::detail::out_of_range*>(&error) != nullptr;
        failure_ = JsonParseError(JsonParseError::Reason::syntax, byte > 0 ? byte - 1 : 0, error.what(), overflow);
        return false;
    }

    ojson& root() { return root_; }
    const std::optional<JsonParseError>& failure() const { return failure_; }

private:
    static constexpr std::size_t kIndexFrom = 16;

    // One open array or object. node is the container in its final place within the root, an outer
    // array or an outer object's pending member.
    struct Frame {
        ojson* node;
        std::vector<std::pair<std::string, ojson>> members;       // objects only
        std::unordered_multimap<std::size_t, std::size_t> index;  // key hash -> member
        ojson* slot = nullptr;                                    // the value after the last key
    };

    // Where the next value goes: the root, an array's end, or the slot of the last key.
    ojson* put(ojson&& value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Frame& frame = frames_.back();
        if (frame.node->is_array()) {
            auto& items = frame.node->get_ref<ojson::array_t&>();
            // Growth may move earlier items, so the address returned below holds only until the
            // next push into this array.
            items.push_back(std::move(value));
            return &items.back();
        }
        *frame.slot = std::move(value);
        return frame.slot;
    }

    bool open(ojson&& container) {
        // With a limit of 2, [[1]] passes and [[[1]]] fails at its third bracket. A limit of 0
        // leaves only scalars.
        if (frames_.size() >= max_depth_) {
            failure_ = JsonParseError(JsonParseError::Reason::too_deep, 0,
                                      "JSON nested deeper than " + std::to_string(max_depth_) + " levels");
            return false;
        }
        // Has to come before the push, as put() stores into the frame on top, which must still be
        // the parent's. The node's address stays good while the new frame is open, because the
        // parent gets no further values until it closes.
        ojson* node = put(std::move(container));
        frames_.push_back(Frame{node, {}, {}, nullptr});
        return true;
    }

    std::size_t max_depth_;
    std::size_t max_keys_;
    ojson root_;
    std::vector<Frame> frames_;
    std::optional<JsonParseError> failure_;
};

}  // namespace

JsonParseError::JsonParseError(Reason reason, std::size_t offset, const std::string& what, bool number_overflow)
    : std::runtime_error(what), reason_(reason), offset_(offset), number_overflow_(number_overflow) {}

ojson parse_ordered(std::string_view text, std::size_t max_depth, std::size_t max_keys) {
    OrderedBuilder builder(max_depth, max_keys);
    const bool ok = ojson::sax_parse(text, &builder, ojson::input_format_t::json, /*strict=*/true);
    // The stored failure goes first because it carries the precise reason; the general error below
    // covers a refusal that stored none. Strict parsing also rejects text left over after the
    // value.
    if (builder.failure()) throw *builder.failure();
    if (!ok) throw JsonParseError(JsonParseError::Reason::syntax, 0, "JSON no válido");
    // root() gives a reference, so without the move the whole tree would be copied.
    return std::move(builder.root());
}

namespace json_text {

void append_string(std::string& out, std::string_view text, bool ensure_ascii) {
    write_string(out, text, ensure_ascii);
}

void append_float(std::string& out, double value) {
    // JSON has no form for NaN or infinity. Callers that may hold one can map it with
    // number_or_null() or look for it with has_non_finite() beforehand.
    if (!std::isfinite(value)) throw std::invalid_argument("valor no finito en JSON: " + py_repr(value));
    append_py_repr(out, value);
}

void append_compact(std::string& out, const ojson& value, bool ensure_ascii) {
    write_value(out, value, {-1, ", ", ": ", ensure_ascii}, 0);
}

// For a value placed inside text that is already indented. At depth 1 its items get four spaces
// and its closing bracket two; the first line gets no indent here.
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

// Leaves no blanks after separators: {"a":1,"b":2}, where dump_compact() gives {"a": 1, "b": 2}.
std::string dump_tight(const ojson& value, bool ensure_ascii) { return dump_with(value, {-1, ",", ":", ensure_ascii}); }

// The result can always be written, since append_float() throws on what becomes null here.
ojson number_or_null(double value) { return std::isfinite(value) ? ojson(value) : ojson(nullptr); }

bool has_non_finite(const ojson& value) {
    switch (value.type()) {
        case ojson::value_t::number_float:
            return !std::isfinite(value.get<double>());
        case ojson::value_t::array:
        case ojson::value_t::object:
            // Iterating an object yields its values without the keys, so one loop serves both
            // kinds of container. The search ends at the first hit.
            for (const auto& item : value) {
                if (has_non_finite(item)) return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace corvane::common
