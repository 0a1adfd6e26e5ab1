#pragma once

#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::http {

struct Request;

// Bounds of JSON request bodies, enforced while parsing, so that every recursive walk after it
// (validation, copies of refused inputs, the writers) sees a bounded value and an object never
// costs more than linear time. The request models nest three levels at most (body ->
// param_overrides -> name -> range) and use a few dozen keys; stored visual strategies (a
// Blockly workspace chains two levels per block) are the deepest legitimate shape. A thread's
// stack holds thousands of levels of the walks.
inline constexpr std::size_t kMaxBodyDepth = 256;
inline constexpr std::size_t kMaxBodyObjectKeys = 10000;
// A refused body lists at most this many problems: a body of a million wrong items would
// otherwise build an answer larger than itself.
inline constexpr std::size_t kMaxReportedProblems = 1000;

// How much a field that a person fills in may hold, declared where the model reads the field:
// each text in code points (the items of a list and the texts inside free-form objects
// included), each list or object in items. 0 leaves that side unbounded.
struct SizeBound {
    std::size_t max_chars = 0;
    std::size_t max_items = 0;
};
inline constexpr std::size_t kMaxNameChars = 200;        // names, symbols, instruments, ids
inline constexpr std::size_t kMaxFreeTextChars = 20000;  // notes and other free texts
inline constexpr std::size_t kMaxListItems = 200;        // what a screen can show
inline constexpr SizeBound kNameText{kMaxNameChars, 0};
inline constexpr SizeBound kFreeText{kMaxFreeTextChars, 0};
inline constexpr SizeBound kNameList{kMaxNameChars, kMaxListItems};
inline constexpr SizeBound kFreeTextList{kMaxFreeTextChars, kMaxListItems};

using LocItem = std::variant<std::string, int>;
using Loc = std::vector<LocItem>;

// One refused field of a request body, in the form the front end reads from a 422 answer.
struct ValidationProblem {
    Loc loc;
    std::string msg;
    std::string type;
    std::optional<common::ojson> input;
    std::optional<common::ojson> ctx;
};

class RequestValidationError : public std::exception {
public:
    explicit RequestValidationError(std::vector<ValidationProblem> problems);
    const std::vector<ValidationProblem>& problems() const { return problems_; }
    const char* what() const noexcept override { return "request validation failed"; }

private:
    std::vector<ValidationProblem> problems_;
};

// [{"type":..,"loc":[..],"msg":..,"input":..}, ...]
common::ojson problems_to_json(const std::vector<ValidationProblem>& problems);

// Throws RequestValidationError with every problem gathered, when there is any.
void raise_if_any(std::vector<ValidationProblem>& problems);

// A refused query parameter, quoting the text it was given.
void query_problem(std::vector<ValidationProblem>& problems, std::string_view name, std::string msg, std::string type,
                   const std::string& input);

class FieldReader;

// A request model: a struct with `static Model from_body(FieldReader&)`.
template <class T>
concept BodyModel = requires(FieldReader& reader) {
    { T::from_body(reader) } -> std::same_as<T>;
};

// How one JSON value becomes a typed field. Specialised below for the supported types.
template <class T, class Enable = void>
struct FieldCodec;

// Reads the fields of one JSON object for a model, collecting every problem instead of stopping
// at the first. Locations are relative to the reader's own location (["body"] for a body).
class FieldReader {
public:
    FieldReader(const common::ojson& object, Loc loc, std::vector<ValidationProblem>& sink);

    // Missing -> "missing"; present but of the wrong type -> that type's problem. Returns whether
    // `out` was set.
    template <class T>
    bool required(std::string_view name, T& out) {
        const common::ojson* value = take(name);
        if (value == nullptr) {
            missing(name);
            return false;
        }
        return FieldCodec<T>::read(*value, child_loc(name), *sink_, out);
    }

    // Absent or null -> nullopt.
    template <class T>
    bool optional(std::string_view name, std::optional<T>& out) {
        const common::ojson* value = take(name);
        if (value == nullptr || value->is_null()) {
            out.reset();
            return true;
        }
        T read{};
        if (!FieldCodec<T>::read(*value, child_loc(name), *sink_, read)) return false;
        out = std::move(read);
        return true;
    }

    // Absent -> `out` keeps its default; null is refused like any other wrong type.
    template <class T>
    bool optional_default(std::string_view name, T& out) {
        const common::ojson* value = take(name);
        if (value == nullptr) return true;
        T read{};
        if (!FieldCodec<T>::read(*value, child_loc(name), *sink_, read)) return false;
        out = std::move(read);
        return true;
    }

    // The same reads with the field's size bound; a value past it is refused like a wrong type.
    template <class T>
    bool required(std::string_view name, T& out, SizeBound bound) {
        return required(name, out) && within(name, bound);
    }
    template <class T>
    bool optional(std::string_view name, std::optional<T>& out, SizeBound bound) {
        return optional(name, out) && (!out || within(name, bound));
    }
    template <class T>
    bool optional_default(std::string_view name, T& out, SizeBound bound) {
        return optional_default(name, out) && (!has(name) || within(name, bound));
    }

    // Whether the key was sent at all (PATCH bodies change only what was sent).
    bool has(std::string_view name) const;

    // A validator's verdict: when `ok` is false a problem is added at `loc` (relative to this
    // reader). Returns `ok`.
    bool check(bool ok, const Loc& loc, std::string msg, std::string type = "value_error");

    // Value checks in the validator's own wording, on a field that was read.
    bool literal(std::string_view name, const std::string& value, const std::vector<std::string>& allowed);
    template <class N>
    requires std::is_arithmetic_v<N>
    bool ge(std::string_view name, N value, N bound) {
        return bound_check(name, value >= bound, "greater_than_equal", "greater than or equal to", number_text(bound),
                           json_number(value));
    }
    template <class N>
    requires std::is_arithmetic_v<N>
    bool gt(std::string_view name, N value, N bound) {
        return bound_check(name, value > bound, "greater_than", "greater than", number_text(bound), json_number(value));
    }
    template <class N>
    requires std::is_arithmetic_v<N>
    bool le(std::string_view name, N value, N bound) {
        return bound_check(name, value <= bound, "less_than_equal", "less than or equal to", number_text(bound),
                           json_number(value));
    }
    template <class N>
    requires std::is_arithmetic_v<N>
    bool lt(std::string_view name, N value, N bound) {
        return bound_check(name, value < bound, "less_than", "less than", number_text(bound), json_number(value));
    }
    // Lengths in code points.
    bool min_length(std::string_view name, const std::string& value, std::size_t min);
    bool max_length(std::string_view name, const std::string& value, std::size_t max);

    // Refuses every key that no read above asked for. Call after the last read.
    void forbid_extra();

    // No problem was added through this reader (or its nested readers) so far; a full sink
    // (kMaxReportedProblems) counts as one, since it drops what comes next.
    bool ok() const { return sink_->size() == start_count_ && sink_->size() < kMaxReportedProblems; }
    const common::ojson& object() const { return *object_; }
    const Loc& loc() const { return loc_; }
    Loc child_loc(std::string_view name) const;
    void add_problem(Loc absolute_loc, std::string msg, std::string type, std::optional<common::ojson> input,
                     std::optional<common::ojson> ctx = {});

private:
    const common::ojson* take(std::string_view name);
    // The sent value of `name` against its bound, every text and list inside it included.
    bool within(std::string_view name, SizeBound bound);
    bool value_within(const common::ojson& value, const Loc& loc, SizeBound bound);
    bool text_within(Loc loc, const std::string& value, std::size_t max);
    void missing(std::string_view name);
    bool bound_check(std::string_view name, bool ok, const char* type, const char* words, std::string bound_text,
                     common::ojson input);
    template <class N>
    static std::string number_text(N v) {
        if constexpr (std::is_floating_point_v<N>) {
            return float_text(static_cast<double>(v));
        } else {
            return std::to_string(v);
        }
    }
    template <class N>
    static common::ojson json_number(N v) {
        return common::ojson(v);
    }
    static std::string float_text(double v);

    const common::ojson* object_;
    Loc loc_;
    std::vector<ValidationProblem>* sink_;
    std::size_t start_count_;
    std::vector<std::string> seen_;
};

namespace detail {
void type_problem(const common::ojson& value, const Loc& loc, std::vector<ValidationProblem>& sink, const char* type,
                  const char* msg);
}

template <>
struct FieldCodec<bool> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink, bool& out);
};
namespace detail {
// An integer field: whole JSON numbers, and floats without a fractional part, within [min, max].
bool read_integer(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink, long long min,
                  long long max, long long& out);
}  // namespace detail

template <class T>
struct FieldCodec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink, T& out) {
        constexpr long long lo = std::is_signed_v<T> ? static_cast<long long>(std::numeric_limits<T>::min()) : 0;
        constexpr long long hi = static_cast<unsigned long long>(std::numeric_limits<T>::max()) >
                                         static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                                     ? std::numeric_limits<long long>::max()
                                     : static_cast<long long>(std::numeric_limits<T>::max());
        long long value = 0;
        if (!detail::read_integer(v, loc, sink, lo, hi, value)) return false;
        out = static_cast<T>(value);
        return true;
    }
};
template <>
struct FieldCodec<double> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink, double& out);
};
template <>
struct FieldCodec<std::string> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink, std::string& out);
};
// Any JSON value, kept as it came.
template <>
struct FieldCodec<common::ojson> {
    static bool read(const common::ojson& v, const Loc&, std::vector<ValidationProblem>&, common::ojson& out) {
        out = v;
        return true;
    }
};

template <class T>
struct FieldCodec<std::vector<T>> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink,
                     std::vector<T>& out) {
        if (!v.is_array()) {
            detail::type_problem(v, loc, sink, "list_type", "Input should be a valid list");
            return false;
        }
        std::vector<T> result;
        result.reserve(v.size());
        bool all = true;
        int index = 0;
        for (const auto& item : v) {
            Loc item_loc = loc;
            item_loc.emplace_back(index++);
            T element{};
            if (FieldCodec<T>::read(item, item_loc, sink, element)) {
                result.push_back(std::move(element));
            } else {
                all = false;
            }
        }
        if (all) out = std::move(result);
        return all;
    }
};

// Items of an optional list entry may be null.
template <class T>
struct FieldCodec<std::optional<T>> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink,
                     std::optional<T>& out) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        T element{};
        if (!FieldCodec<T>::read(v, loc, sink, element)) return false;
        out = std::move(element);
        return true;
    }
};

template <class T>
struct FieldCodec<std::map<std::string, T>> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink,
                     std::map<std::string, T>& out) {
        if (!v.is_object()) {
            detail::type_problem(v, loc, sink, "dict_type", "Input should be a valid dictionary");
            return false;
        }
        std::map<std::string, T> result;
        bool all = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            Loc item_loc = loc;
            item_loc.emplace_back(it.key());
            T element{};
            if (FieldCodec<T>::read(it.value(), item_loc, sink, element)) {
                result[it.key()] = std::move(element);
            } else {
                all = false;
            }
        }
        if (all) out = std::move(result);
        return all;
    }
};

// Nested models.
template <class T>
struct FieldCodec<T, std::enable_if_t<BodyModel<T>>> {
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink, T& out) {
        if (!v.is_object()) {
            detail::type_problem(v, loc, sink, "model_attributes_type",
                                 "Input should be a valid dictionary or object to extract fields from");
            return false;
        }
        FieldReader reader(v, loc, sink);
        T value = T::from_body(reader);
        if (!reader.ok()) return false;
        out = std::move(value);
        return true;
    }
};

// The one parser of JSON request bodies: "json_invalid" at ["body", offset] when it is no JSON
// (text that is no UTF-8 included), "missing" at ["body"] when it is empty, "value_error" at
// ["body"] beyond the bounds above.
common::ojson parse_json_body(const std::string& body);

// Whether parse_json_body refuses the body for a number beyond a double's range (1e400), which
// Python's JSON reads as an infinity; a route that answers non-finite numbers in its own words
// asks this once the body was refused.
bool json_body_number_overflows(const std::string& body);

// Parses and validates a body into a model; throws RequestValidationError with every problem.
template <BodyModel Model>
Model parse_model(const std::string& body) {
    common::ojson parsed = parse_json_body(body);
    std::vector<ValidationProblem> problems;
    Loc root{std::string("body")};
    if (!parsed.is_object()) {
        detail::type_problem(parsed, root, problems, "model_attributes_type",
                             "Input should be a valid dictionary or object to extract fields from");
        throw RequestValidationError(std::move(problems));
    }
    FieldReader reader(parsed, root, problems);
    Model model = Model::from_body(reader);
    if (!problems.empty()) throw RequestValidationError(std::move(problems));
    return model;
}

}  // namespace corvane::http
