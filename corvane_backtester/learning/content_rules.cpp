/*
 * Holds the rules for single values and activities that the catalogue validator applies, along
 * with the reader for content files. The validator checks the type and the presence of an answer
 * first, then calls one of the two answer checks, which read those keys without testing for them.
 * Failures surface as LearningCatalogError.
 */
#include "corvane_backtester/learning/content_rules.hpp"

#include <cmath>
#include <set>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/learning/errors.hpp"

namespace corvane::learning::detail {

namespace {

// Content files are ours and small; the limits only keep a damaged file from exhausting memory.
constexpr std::size_t kContentMaxDepth = 256;
constexpr std::size_t kContentMaxKeys = 100000;

}  // namespace

// Text made only of whitespace counts as empty.
bool is_required_text(const ojson& value) {
    return value.is_string() && !common::strip(value.get_ref<const std::string&>()).empty();
}

// Returns a reference into the object, so the text is valid only while that object lives
// unchanged.
const std::string& require_text(const ojson& object, const char* key, const std::string& field) {
    const auto it = object.find(key);
    if (it == object.end() || !is_required_text(*it)) throw LearningCatalogError("campo obligatorio vacío: " + field);
    return it->get_ref<const std::string&>();
}

std::string message_text(const ojson& value) {
    if (value.is_string()) return value.get<std::string>();
    // Null and booleans get fixed words; numbers, lists and objects fall through to compact JSON.
    if (value.is_null()) return "None";
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return common::dump_compact(value);
}

bool is_activity_type(const ojson& type) {
    if (!type.is_string()) return false;
    for (const char* known : kActivityTypes)
        if (type.get_ref<const std::string&>() == known) return true;
    return false;
}

bool has_options(const ojson& type) {
    return type.is_string() && type.get_ref<const std::string&>() != "numeric" && is_activity_type(type);
}

bool activity_required(const ojson& activity) {
    const auto it = activity.find("required");
    // Required unless stated otherwise, but a present value must be the boolean true: 1 or "true"
    // counts as not required.
    return it == activity.end() || (it->is_boolean() && it->get<bool>());
}

// Numbers may also be written as strings. Booleans, null, lists and objects give no value.
std::optional<double> to_number(const ojson& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) return common::parse_py_float(value.get_ref<const std::string&>(), true);
    return std::nullopt;
}

// With options a, b, c, the answer [c, a] passes for multiple choice but fails for ordering, where
// 2 ids seen do not match 3 known.
void check_option_answer(const ojson& activity, const std::string& activity_id, const std::vector<std::string>& ids) {
    const std::set<std::string> known(ids.begin(), ids.end());
    const std::string& type = activity["type"].get_ref<const std::string&>();
    const ojson& answer = activity["correct_answer"];
    if (type == "single_choice") {
        if (!answer.is_string() || !known.count(answer.get<std::string>()))
            throw LearningCatalogError("respuesta fuera de las opciones: " + activity_id);
        return;
    }
    // A list of option ids without repeats: non-empty for multiple choice, every option for ordering.
    bool valid = answer.is_array() && !answer.empty();
    std::set<std::string> seen;
    if (valid) {
        for (const auto& item : answer) {
            if (!item.is_string() || !known.count(item.get<std::string>()) ||
                !seen.insert(item.get<std::string>()).second) {
                valid = false;
                break;
            }
        }
    }
    if (type == "multiple_choice") {
        if (!valid) throw LearningCatalogError("respuesta múltiple inválida: " + activity_id);
        return;
    }
    // The ids seen are distinct and known, so equal counts mean that each option appears once.
    if (!valid || seen.size() != known.size())
        throw LearningCatalogError("respuesta de ordenamiento inválida: " + activity_id);
}

void check_numeric_activity(const ojson& activity, const std::string& activity_id) {
    const auto answer = to_number(activity["correct_answer"]);
    // Parsed text may yield infinity or NaN, hence the finite test here and for the tolerance,
    // which may be absent or zero but not negative.
    bool valid = answer && std::isfinite(*answer);
    if (valid) {
        const auto it = activity.find("tolerance");
        if (it != activity.end()) {
            const auto tolerance = to_number(*it);
            valid = tolerance && std::isfinite(*tolerance) && *tolerance >= 0;
        }
    }
    if (!valid) throw LearningCatalogError("actividad numérica inválida: " + activity_id);
}

ojson read_content_file(const std::filesystem::path& path, const std::string& unreadable_prefix) {
    try {
        return common::parse_ordered(common::read_file(path), kContentMaxDepth, kContentMaxKeys);
    } catch (const std::exception&) {
        // Read errors, bad JSON and exceeded limits end as one error type with the path; the
        // caller's prefix tells which catalogue failed.
        throw LearningCatalogError(unreadable_prefix + path.string());
    }
}

}  // namespace corvane::learning::detail
