#pragma once

// JSON text byte for byte as Python's json.dumps writes it. Key order is the insertion order of
// ordered_json; floats are Python reprs; whole numbers stay whole.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::common {

using ojson = nlohmann::ordered_json;

// json.dumps(value, indent=2, ensure_ascii=...): "," at line ends, ": " between key and value,
// "{}" and "[]" for empty containers, no final line end. Throws std::invalid_argument for a
// non-finite float.
std::string dump_pretty(const ojson& value, bool ensure_ascii = false);

// json.dumps(value, ensure_ascii=...): one line with ", " and ": ".
std::string dump_compact(const ojson& value, bool ensure_ascii = false);

// json.dumps(value, separators=(",", ":"), ensure_ascii=...): one line, no blanks.
std::string dump_tight(const ojson& value, bool ensure_ascii = false);

// A float as a JSON value, null when it is NaN or infinite (not valid JSON): the form of a
// series value that is not defined.
ojson number_or_null(double value);

// An optional field as JSON: its value, or null when it is absent (a NaN stays a NaN).
template <class T>
ojson value_or_null(const std::optional<T>& value) {
    return value ? ojson(*value) : ojson(nullptr);
}

// Whether a NaN or infinity hides anywhere in the value, so callers can refuse it.
bool has_non_finite(const ojson& value);

// Why parse_ordered refused a text; offset() is the 0-based byte where it stopped (for a syntax
// error the one ojson::parse_error reports as `byte - 1`).
class JsonParseError : public std::runtime_error {
public:
    enum class Reason { syntax, too_deep, too_many_keys };
    JsonParseError(Reason reason, std::size_t offset, const std::string& what, bool number_overflow = false);
    Reason reason() const { return reason_; }
    std::size_t offset() const { return offset_; }
    // A syntax error raised by a number beyond a double's range, such as 1e400.
    bool number_overflow() const { return number_overflow_; }

private:
    Reason reason_;
    std::size_t offset_;
    bool number_overflow_;
};

// ojson::parse (strict, no comments) in time linear in the text: ordered_json's own parser
// inserts each key with a search of its object, quadratic in the keys of one object. A repeated
// key keeps its first place and takes the last value, as there. A container nested deeper than
// max_depth (the outermost counts 1) ends the parse before it is built, so the recursive walks
// over the result (the writers above, copies, has_non_finite) never see more than max_depth; so
// does an object with more than max_keys distinct keys.
ojson parse_ordered(std::string_view text, std::size_t max_depth, std::size_t max_keys);

}  // namespace corvane::common
