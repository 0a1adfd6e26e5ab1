#pragma once

// LearningCatalog: the academy's courses, modules, lessons and activities, read once from the
// shipped Spanish JSON files (catalog.json and the optional advanced_catalog.json), validated
// strictly and indexed. Immutable after construction and shared by every thread without a lock;
// every getter hands out a deep copy. Answers, feedback and explanations never leave the backend:
// payloads are built from the public copies below.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/learning/errors.hpp"

namespace corvane::learning {

using common::ojson;

inline constexpr const char* kDefaultLocale = "es";
inline constexpr const char* kCatalogFileName = "catalog.json";
inline constexpr const char* kAdvancedCatalogFileName = "advanced_catalog.json";

// The shipped content folder: `learning_content` in the package's resource folder.
std::filesystem::path default_content_root();

// An activity as the catalogue indexes it: the lesson that holds it and the activity itself.
struct ActivityEntry {
    std::string lesson_id;
    ojson activity;
};

class LearningCatalog {
public:
    // Reads <root>/<locale>/catalog.json (and advanced_catalog.json beside it when present),
    // merges, validates and indexes. LearningCatalogError at the first fault.
    explicit LearningCatalog(std::string locale = kDefaultLocale,
                             std::optional<std::filesystem::path> content_root = std::nullopt);

    const std::string& locale() const { return locale_; }
    const std::filesystem::path& content_root() const { return content_root_; }
    const std::string& content_version() const { return content_version_; }

    // Copies. LearningContentNotFoundError "curso no encontrado: {id}", "lección no encontrada:
    // {id}", "actividad no encontrada: {id}".
    ojson course(std::string_view course_id) const;
    // The lesson with `course_id`, `course_title`, `module_id` and `module_title` added.
    ojson lesson(std::string_view lesson_id) const;
    ActivityEntry activity(std::string_view activity_id) const;
    // The whole validated (merged) catalogue.
    ojson raw_payload() const;
    // Every indexed lesson in file order (courses, their modules, their lessons).
    std::vector<ojson> lessons() const;

    // Read-only views into the immutable content, for the service's payloads (no copy).
    bool has_course(std::string_view course_id) const;
    bool has_lesson(std::string_view lesson_id) const;
    const ojson* find_course(std::string_view course_id) const;
    const ojson* find_lesson(std::string_view lesson_id) const;  // the indexed lesson
    const ojson& courses_view() const { return catalog_["courses"]; }
    const ojson& catalog_view() const { return catalog_; }

private:
    std::string locale_;
    std::filesystem::path content_root_;
    ojson catalog_;
    std::string content_version_;
    std::unordered_map<std::string, std::size_t> course_index_;  // position in courses
    std::vector<ojson> lessons_;                                 // indexed lessons, file order
    std::unordered_map<std::string, std::size_t> lesson_index_;  // position in lessons_
    struct ActivitySlot {
        std::size_t lesson;    // position in lessons_
        std::size_t activity;  // position in that lesson's activities
    };
    std::unordered_map<std::string, ActivitySlot> activity_index_;
};

// ---- Public copies (no catalogue state; serve any activity-shaped object) ---------------------

// A deep copy without `correct_answer`, `feedback_correct`, `feedback_incorrect` and
// `explanation`; the options of choice and ordering activities in their fixed shuffled order.
ojson public_activity(const ojson& activity);
// A deep copy whose activities are their public copies.
ojson public_lesson(const ojson& lesson);

// The option order shown for an activity: it depends on the activity id alone (seeded from
// SHA-256 of the id), the same on every call, in every run and on every platform. An ordering
// activity is shuffled again while the order equals its answer, 8 shuffles in all at most.
ojson shuffled_options(const ojson& activity);

// The seed of an activity id: the first 8 bytes of SHA-256 of its UTF-8 bytes, big-endian.
std::uint64_t option_shuffle_seed(std::string_view activity_id);

}  // namespace corvane::learning
