/*
 * Turns the text of a JSON request body into typed fields, or into a list of problems that a
 * client can be shown. parse_json_body first refuses bodies that are empty, oversized or malformed
 * by throwing at once. After that, a FieldReader looks up fields by name and hands each value to
 * its FieldCodec. Readers and codecs don't throw for a bad field: they append to one shared sink,
 * return false and leave the output as it was, so one pass gathers many problems. The sink is
 * finally moved into a RequestValidationError, whose contents problems_to_json writes out.
 */
#include "corvane_backtester/ui/http/validation.hpp"

#include <algorithm>
#include <cmath>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::http {
namespace {

// Keys stay strings and list positions stay numbers, so a location such as body, items, 2 becomes
// ["body","items",2].
common::ojson loc_to_json(const Loc& loc) {
    common::ojson out = common::ojson::array();
    for (const auto& item : loc) {
        if (const auto* s = std::get_if<std::string>(&item)) {
            out.push_back(*s);
        } else {
            out.push_back(std::get<int>(item));
        }
    }
    return out;
}

// Walks down from root one step per location item. The result points into root, so it is valid
// only while root lives unchanged. A missing key, an index out of range or a step into the wrong
// kind of value gives nullptr; an empty location gives root itself.
const common::ojson* value_at(const common::ojson& root, const Loc& rel) {
    const common::ojson* current = &root;
    for (const auto& item : rel) {
        if (const auto* key = std::get_if<std::string>(&item)) {
            if (!current->is_object()) return nullptr;
            const auto it = current->find(*key);
            if (it == current->end()) return nullptr;
            current = &*it;
        } else {
            const int index = std::get<int>(item);
            if (!current->is_array() || index < 0 || static_cast<std::size_t>(index) >= current->size()) {
                return nullptr;
            }
            current = &(*current)[static_cast<std::size_t>(index)];
        }
    }
    return current;
}

// Items (array elements and object members) a JSON body may hold in all. Building a value costs
// far more than reading its bytes (a third of a microsecond each here), so 16 MB of small items
// would hold a worker for seconds; the largest legitimate body, a stored visual strategy, holds
// a few tens of thousands. Counted on the bytes before parsing: separators outside strings.
constexpr std::size_t kMaxBodyItems = 200000;

// Scans bytes without building any value, and stops as soon as the answer is known. A flat list of
// n items holds n - 1 commas, so reaching `bound` commas means at least bound + 1 items: with
// bound 3, [1,2,3] has two commas and passes, while [1,2,3,4] has three and is refused.
bool has_more_items_than(std::string_view text, std::size_t bound) {
    std::size_t separators = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the character after a backslash, so an escaped quote doesn't end the string.
            // Without this, the commas in the rest of the text would be counted as separators and
            // the real ones ignored.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == ',' && ++separators >= bound) {
            return true;
        }
    }
    return false;
}

// A body refused as a whole, before any model sees it.
[[noreturn]] void refuse_body(Loc loc, std::string msg, std::string type) {
    // The reported input is an empty object, not the body, so a huge body is not echoed back in
    // its own refusal.
    std::vector<ValidationProblem> problems;
    problems.push_back(
        ValidationProblem{std::move(loc), std::move(msg), std::move(type), common::ojson::object(), std::nullopt});
    throw RequestValidationError(std::move(problems));
}

}  // namespace

RequestValidationError::RequestValidationError(std::vector<ValidationProblem> problems)
    : problems_(std::move(problems)) {
    // Keeps the first problems in the order they were found. The cap is needed here too because
    // query_problem and direct callers append without checking it.
    if (problems_.size() > kMaxReportedProblems) problems_.resize(kMaxReportedProblems);
}

void raise_if_any(std::vector<ValidationProblem>& problems) {
    // The vector is moved into the exception, so a caller that catches it must not rely on what
    // `problems` still holds.
    if (!problems.empty()) throw RequestValidationError(std::move(problems));
}

void query_problem(std::vector<ValidationProblem>& problems, std::string_view name, std::string msg, std::string type,
                   const std::string& input) {
    problems.push_back(ValidationProblem{
        {std::string("query"), std::string(name)}, std::move(msg), std::move(type), common::ojson(input), {}});
}

common::ojson problems_to_json(const std::vector<ValidationProblem>& problems) {
    common::ojson out = common::ojson::array();
    for (const auto& p : problems) {
        common::ojson item = common::ojson::object();
        item["type"] = p.type;
        item["loc"] = loc_to_json(p.loc);
        item["msg"] = p.msg;
        // An absent input leaves the key out, whereas an input that is JSON null is written as
        // null, as happens for an empty body.
        if (p.input) item["input"] = *p.input;
        if (p.ctx) item["ctx"] = *p.ctx;
        out.push_back(std::move(item));
    }
    return out;
}

namespace detail {

void type_problem(const common::ojson& value, const Loc& loc, std::vector<ValidationProblem>& sink, const char* type,
                  const char* msg) {
    // A full sink already refuses the body; the copy of the input is what would cost.
    if (sink.size() >= kMaxReportedProblems) return;
    sink.push_back(ValidationProblem{loc, msg, type, value, std::nullopt});
}

// On failure `out` is left untouched and one problem is reported. The range must satisfy min <= 0
// <= max, as the integer FieldCodec guarantees: the unsigned branch compares with max only, and
// casts it to unsigned.
bool read_integer(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink, long long min,
                  long long max, long long& out) {
    // is_number_integer() is true for unsigned values as well, so they are excluded here and go to
    // their own branch. There the comparison is made unsigned, and a value above the long long
    // range is refused instead of wrapping to a negative number.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        const long long value = v.get<long long>();
        if (value >= min && value <= max) {
            out = value;
            return true;
        }
    } else if (v.is_number_unsigned()) {
        const unsigned long long value = v.get<unsigned long long>();
        if (value <= static_cast<unsigned long long>(max)) {
            out = static_cast<long long>(value);
            return true;
        }
    } else if (v.is_number_float()) {
        const double value = v.get<double>();
        // 3.5 is refused here with its own message, while 3.0 goes on and is read as 3. A whole
        // but huge value such as 1e30 passes this test, fails the range test below and ends as
        // "int_type".
        if (std::isfinite(value) && std::trunc(value) != value) {
            type_problem(v, loc, sink, "int_from_float",
                         "Input should be a valid integer, got a number with a fractional part");
            return false;
        }
        // 2^63 bounds the doubles that convert exactly.
        if (std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
            // The cast is undefined for a double outside the long long range, so it must stay
            // behind the test above. The upper limit is exclusive because 2^63 is one more than
            // the largest long long.
            const long long whole = static_cast<long long>(value);
            if (whole >= min && whole <= max) {
                out = whole;
                return true;
            }
        }
    }
    type_problem(v, loc, sink, "int_type", "Input should be a valid integer");
    return false;
}

}  // namespace detail

// Only JSON true and false are accepted; 0, 1 and "true" are refused, not converted.
bool FieldCodec<bool>::read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink, bool& out) {
    if (v.is_boolean()) {
        out = v.get<bool>();
        return true;
    }
    detail::type_problem(v, loc, sink, "bool_type", "Input should be a valid boolean");
    return false;
}

bool FieldCodec<double>::read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink,
                              double& out) {
    if (v.is_number()) {
        // Whole numbers are accepted too and converted, so integers beyond 2^53 may be rounded to
        // the nearest double.
        const double value = v.get<double>();
        if (!std::isfinite(value)) {
            detail::type_problem(v, loc, sink, "finite_number", "Input should be a finite number");
            return false;
        }
        out = value;
        return true;
    }
    detail::type_problem(v, loc, sink, "float_type", "Input should be a valid number");
    return false;
}

bool FieldCodec<std::string>::read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink,
                                   std::string& out) {
    if (v.is_string()) {
        out = v.get<std::string>();
        return true;
    }
    detail::type_problem(v, loc, sink, "string_type", "Input should be a valid string");
    return false;
}

// Keeps pointers to the object and the sink, so both must outlive the reader. The sink may already
// hold problems from elsewhere; start_count_ remembers how many, so ok() judges only what came
// later. With 2 problems at the start, ok() turns false at the third.
FieldReader::FieldReader(const common::ojson& object, Loc loc, std::vector<ValidationProblem>& sink)
    : object_(&object), loc_(std::move(loc)), sink_(&sink), start_count_(sink.size()) {}

Loc FieldReader::child_loc(std::string_view name) const {
    Loc out = loc_;
    out.emplace_back(std::string(name));
    return out;
}

const common::ojson* FieldReader::take(std::string_view name) {
    const std::string key(name);
    // The name is recorded even when the key is absent, since forbid_extra accepts exactly the
    // names noted here. A field read twice is recorded once.
    if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) seen_.push_back(key);
    if (!object_->is_object()) return nullptr;
    const auto it = object_->find(key);
    if (it == object_->end()) return nullptr;
    return &*it;
}

void FieldReader::missing(std::string_view name) {
    // There is no value to quote for an absent key, so the whole enclosing object is given as the
    // input.
    add_problem(child_loc(name), "Field required", "missing", *object_);
}

// Asking does not mark the key as seen: a key that is only tested here and never read is still
// refused by forbid_extra.
bool FieldReader::has(std::string_view name) const {
    return object_->is_object() && object_->contains(std::string(name));
}

void FieldReader::add_problem(Loc absolute_loc, std::string msg, std::string type, std::optional<common::ojson> input,
                              std::optional<common::ojson> ctx) {
    // Past the cap the problem is dropped silently. Callers still return false, and ok() treats a
    // full sink as a failure, so the body is refused all the same.
    if (sink_->size() >= kMaxReportedProblems) return;
    sink_->push_back(
        ValidationProblem{std::move(absolute_loc), std::move(msg), std::move(type), std::move(input), std::move(ctx)});
}

bool FieldReader::check(bool ok, const Loc& loc, std::string msg, std::string type) {
    if (ok) return true;
    Loc absolute = loc_;
    // With the reader at ["body"] and loc ["range", 0], the problem lands at ["body", "range", 0].
    // The value is looked up with the relative loc, because object_ is already what loc_ points
    // to.
    absolute.insert(absolute.end(), loc.begin(), loc.end());
    const common::ojson* input = value_at(*object_, loc);
    // When loc names something that was not sent, the whole object is quoted instead.
    add_problem(std::move(absolute), std::move(msg), std::move(type), input != nullptr ? *input : *object_);
    return false;
}

bool FieldReader::literal(std::string_view name, const std::string& value, const std::vector<std::string>& allowed) {
    if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return true;
    std::string expected;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
        // The last choice is joined with "or" and the earlier ones with commas: for three values,
        // i = 1 adds ", " and i = 2 adds " or ", giving the form a, b or c.
        if (i > 0) expected += (i + 1 == allowed.size()) ? " or " : ", ";
        expected += common::py_repr_str(allowed[i]);
    }
    common::ojson ctx = common::ojson::object();
    ctx["expected"] = expected;
    add_problem(child_loc(name), "Input should be " + expected, "literal_error", value, ctx);
    return false;
}

// The ge, gt, le and lt templates make the comparison and pass the verdict as `ok`. A NaN value
// compares false in all four, so it is refused.
bool FieldReader::bound_check(std::string_view name, bool ok, const char* type, const char* words,
                              std::string bound_text, common::ojson input) {
    if (ok) return true;
    add_problem(child_loc(name), std::string("Input should be ") + words + " " + bound_text, type, std::move(input));
    return false;
}

std::string FieldReader::float_text(double v) { return common::py_repr(v); }

bool FieldReader::min_length(std::string_view name, const std::string& value, std::size_t min) {
    // Counts code points, not bytes: "año" has length 3 although it takes 4 bytes in UTF-8.
    if (common::code_point_length(value) >= min) return true;
    common::ojson ctx = common::ojson::object();
    ctx["min_length"] = min;
    add_problem(child_loc(name),
                "String should have at least " + std::to_string(min) + (min == 1 ? " character" : " characters"),
                "string_too_short", value, ctx);
    return false;
}

bool FieldReader::max_length(std::string_view name, const std::string& value, std::size_t max) {
    return text_within(child_loc(name), value, max);
}

bool FieldReader::text_within(Loc loc, const std::string& value, std::size_t max) {
    if (common::code_point_length(value) <= max) return true;
    common::ojson ctx = common::ojson::object();
    ctx["max_length"] = max;
    add_problem(std::move(loc),
                "String should have at most " + std::to_string(max) + (max == 1 ? " character" : " characters"),
                "string_too_long", value, ctx);
    return false;
}

// Measures the JSON as it was sent, not the typed copy, so one walk serves every field type. An
// absent key passes; whether it was required is decided by the read that runs before this.
bool FieldReader::within(std::string_view name, SizeBound bound) {
    if (!object_->is_object()) return true;
    const auto it = object_->find(std::string(name));
    return it == object_->end() || value_within(*it, child_loc(name), bound);
}

// Recurses through lists and objects with the same bound at each level; numbers, booleans and null
// pass. The recursion is as deep as the value, which parse_json_body has limited to kMaxBodyDepth.
bool FieldReader::value_within(const common::ojson& value, const Loc& loc, SizeBound bound) {
    if (value.is_string()) {
        return bound.max_chars == 0 || text_within(loc, value.get_ref<const std::string&>(), bound.max_chars);
    }
    if (!value.is_array() && !value.is_object()) return true;
    // An oversized container is refused as a whole, without visiting its items. A list of 201
    // names under kNameList reads "List should have at most 200 items after validation, not 201".
    if (bound.max_items != 0 && value.size() > bound.max_items) {
        const char* kind = value.is_array() ? "List" : "Dictionary";
        add_problem(
            loc,
            std::string(kind) + " should have at most " + std::to_string(bound.max_items) +
                (bound.max_items == 1 ? " item" : " items") + " after validation, not " + std::to_string(value.size()),
            "too_long", value,
            common::ojson{{"field_type", kind}, {"max_length", bound.max_items}, {"actual_length", value.size()}});
        return false;
    }
    bool all = true;
    int index = 0;
    // Stops once the sink is full, since further problems would be dropped. Items left unvisited
    // don't change `all`, but ok() is already false by then.
    for (auto it = value.begin(); it != value.end() && sink_->size() < kMaxReportedProblems; ++it) {
        Loc item_loc = loc;
        if (value.is_array()) {
            item_loc.emplace_back(index++);
        } else {
            item_loc.emplace_back(it.key());
        }
        // The recursive call must come first: with the operands swapped, the first failure would
        // short-circuit and later items would go unchecked.
        all = value_within(it.value(), item_loc, bound) && all;
    }
    return all;
}

void FieldReader::forbid_extra() {
    if (!object_->is_object()) return;
    // Compares against the names take() recorded, so a field read after this call would already
    // have been reported as extra.
    for (auto it = object_->begin(); it != object_->end() && sink_->size() < kMaxReportedProblems; ++it) {
        if (std::find(seen_.begin(), seen_.end(), it.key()) != seen_.end()) continue;
        add_problem(child_loc(it.key()), "Extra inputs are not permitted", "extra_forbidden", it.value());
    }
}

common::ojson parse_json_body(const std::string& body) {
    if (body.empty()) {
        std::vector<ValidationProblem> problems;
        problems.push_back(ValidationProblem{Loc{std::string("body")}, "Field required", "missing",
                                             common::ojson(nullptr), std::nullopt});
        throw RequestValidationError(std::move(problems));
    }
    // Must run before the parse, because its purpose is to avoid the cost of building the values.
    if (has_more_items_than(body, kMaxBodyItems)) {
        refuse_body(Loc{std::string("body")},
                    "Value error, el cuerpo JSON tiene más de " + std::to_string(kMaxBodyItems) + " elementos",
                    "value_error");
    }
    try {
        return common::parse_ordered(body, kMaxBodyDepth, kMaxBodyObjectKeys);
    } catch (const common::JsonParseError& e) {
        // refuse_body never returns, so the first two cases cannot fall through; only a syntax
        // error breaks out to the refusal below the switch.
        switch (e.reason()) {
            case common::JsonParseError::Reason::too_deep:
                refuse_body(Loc{std::string("body")},
                            "Value error, el cuerpo JSON anida más de " + std::to_string(kMaxBodyDepth) + " niveles",
                            "value_error");
            case common::JsonParseError::Reason::too_many_keys:
                refuse_body(Loc{std::string("body")},
                            "Value error, un objeto del cuerpo JSON tiene más de " +
                                std::to_string(kMaxBodyObjectKeys) + " claves",
                            "value_error");
            case common::JsonParseError::Reason::syntax:
                break;
        }
        // The parser's offset becomes the second location item, so an error at offset 17 is
        // reported at ["body", 17].
        refuse_body(Loc{std::string("body"), static_cast<int>(e.offset())}, "JSON decode error", "json_invalid");
    }
}

// Parses the body again under the same bounds and reads the cause from the exception. Empty bodies
// and those with too many items return false without a parse, since parse_json_body refuses them
// for other reasons; a body that parses returns false too.
bool json_body_number_overflows(const std::string& body) {
    if (body.empty() || has_more_items_than(body, kMaxBodyItems)) return false;
    try {
        (void)common::parse_ordered(body, kMaxBodyDepth, kMaxBodyObjectKeys);
    } catch (const common::JsonParseError& e) {
        return e.number_overflow();
    }
    return false;
}

}  // namespace corvane::http
