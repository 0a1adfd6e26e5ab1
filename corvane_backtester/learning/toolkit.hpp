#pragma once

// LearningToolkit: the field guide (field_guide.json): the placement diagnostic, the glossary and
// its source catalogue, the field missions and the practical projects. Validated as strictly as
// the course catalogue, then checked against it when the learning service is built. Immutable
// after construction; every getter hands out a deep copy.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/learning/catalog.hpp"
#include "corvane_backtester/learning/errors.hpp"

namespace corvane::learning {

inline constexpr const char* kFieldGuideFileName = "field_guide.json";

class LearningToolkit {
public:
    // Reads and validates <root>/<locale>/field_guide.json. LearningCatalogError at the first fault.
    explicit LearningToolkit(std::string locale = kDefaultLocale,
                             std::optional<std::filesystem::path> content_root = std::nullopt);

    const std::string& locale() const { return locale_; }
    const std::filesystem::path& content_root() const { return content_root_; }
    const std::string& content_version() const { return content_version_; }

    // The cross-check against a loaded catalogue: courses, lessons and graduation missions named
    // here must exist there. LearningCatalogError at the first fault.
    void validate_references(const LearningCatalog& catalog) const;

    // The diagnostic object with its questions as public copies.
    ojson diagnostic() const;
    // The questions with their answers, for grading.
    std::vector<ojson> diagnostic_questions() const;
    ojson glossary() const;    // list
    ojson sources() const;     // map source id -> source
    ojson missions() const;    // list, file order
    ojson practicals() const;  // list, file order

    // Copies. LearningContentNotFoundError "misión no encontrada: {id}", "proyecto práctico no
    // encontrado: {id}", "tarea no encontrada en la misión: {task_id}".
    ojson mission(std::string_view mission_id) const;
    ojson practical(std::string_view practical_id) const;
    ojson task(std::string_view mission_id, std::string_view task_id) const;

    // Read-only views (no copy), for the service's payloads.
    const ojson& document_view() const { return guide_; }
    const ojson* find_mission(std::string_view mission_id) const;
    const ojson* find_practical(std::string_view practical_id) const;

private:
    std::string locale_;
    std::filesystem::path content_root_;
    ojson guide_;
    std::string content_version_;
    std::unordered_map<std::string, std::size_t> mission_index_;
    std::unordered_map<std::string, std::size_t> practical_index_;
    std::unordered_map<std::string, std::unordered_map<std::string, std::size_t>> task_index_;
};

// A copy of the mission whose tasks are public copies.
ojson public_mission(const ojson& mission);

}  // namespace corvane::learning
