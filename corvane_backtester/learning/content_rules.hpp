#pragma once

// Internal to corvane_learning: the checks that the course catalogue and the field guide share
// (required texts, the activity contract, numeric values), and the reading of a content file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::learning::detail {

using common::ojson;

inline constexpr const char* kActivityTypes[] = {"single_choice", "multiple_choice", "ordering", "numeric"};

// A text with at least one non-blank character.
bool is_required_text(const ojson& value);
// The value of `key` when the object holds a required text there, else LearningCatalogError
// "campo obligatorio vacío: {field}".
const std::string& require_text(const ojson& object, const char* key, const std::string& field);
// A value as Python's str() shows it in a message: a text as it stands, null as None, others
// in their JSON form.
std::string message_text(const ojson& value);

bool is_activity_type(const ojson& type);
bool has_options(const ojson& type);  // single_choice, multiple_choice, ordering
// `required` absent or true.
bool activity_required(const ojson& activity);
// Python float() of a content or answer value: a JSON number (never a boolean) or a numeric
// text (blanks, sign, fraction, exponent, inf/infinity/nan). May be infinite or NaN.
std::optional<double> to_number(const ojson& value);

// The answer checks of an option activity whose option ids are already known valid; throws the
// catalogue's messages ("respuesta fuera de las opciones: {id}", ...).
void check_option_answer(const ojson& activity, const std::string& activity_id, const std::vector<std::string>& ids);
// A numeric activity's answer and tolerance: "actividad numérica inválida: {id}".
void check_numeric_activity(const ojson& activity, const std::string& activity_id);

// Reads and parses a content file; LearningCatalogError `unreadable_prefix + path` when it cannot
// be read or is not JSON.
ojson read_content_file(const std::filesystem::path& path, const std::string& unreadable_prefix);

}  // namespace corvane::learning::detail
