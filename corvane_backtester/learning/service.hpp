#pragma once

// LearningService: the academy's use cases over the catalogue, the field guide and the store:
// unlocking by prerequisites, grading (one rule for lesson activities, diagnostic questions,
// mission tasks and rank-test questions), lesson starts and attempts, the catalogue, course,
// lesson and progress payloads with the next-lesson recommendation, the rank test's question
// bank, and (on the field guide) the diagnostic, glossary search and field missions.
// Progress lives in the store; the catalogue payload is kept for the store's revision it was
// built at (the rewards read it after every replay step), every other payload is built afresh.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/learning/catalog.hpp"
#include "corvane_backtester/learning/errors.hpp"
#include "corvane_backtester/learning/store.hpp"
#include "corvane_backtester/learning/toolkit.hpp"

namespace corvane::learning {

inline constexpr const char* kPrerequisiteMessage = "Completa primero las lecciones anteriores de esta ruta.";
inline constexpr const char* kMissionPrerequisiteMessage =
    "Domina primero las lecciones requeridas para esta misión de campo.";

// Grades an answer against an activity by its type. LearningAnswerError when the answer's shape
// does not fit ("la respuesta debe ser una opción", ...) or the type is unknown.
bool grade_answer(const ojson& activity, const ojson& answer);

// The glossary search key: full case folding, compatibility decomposition (NFKD), combining
// marks removed ("Ñandú" and "nandu" share one key). Invalid UTF-8 bytes read as U+FFFD.
std::string search_key(std::string_view text);

class LearningService {
public:
    // Without a field guide, the one of the catalogue's locale is loaded from the default content
    // root. The field guide is then checked against the catalogue (LearningCatalogError).
    LearningService(std::shared_ptr<const LearningCatalog> catalog, std::shared_ptr<LearningStore> store,
                    std::shared_ptr<const LearningToolkit> toolkit = nullptr);

    const LearningCatalog& catalog() const { return *catalog_; }
    const LearningToolkit& toolkit() const { return *toolkit_; }
    LearningStore& store() const { return *store_; }

    // ---- Lessons --------------------------------------------------------------------------------
    ojson catalog_payload() const;
    ojson course_payload(std::string_view course_id) const;
    ojson lesson_payload(std::string_view lesson_id) const;
    ojson start_lesson(std::string_view lesson_id) const;
    ojson submit_attempt(std::string_view activity_id, const ojson& answer) const;
    ojson progress_payload() const;
    // Whether every prerequisite lesson has the stored status `mastered`.
    bool lesson_unlocked(std::string_view lesson_id) const;

    // ---- The rank test's question bank (never touches lesson progress) --------------------------
    // False for an answer of the wrong shape; LearningContentNotFoundError for an unknown id.
    bool evaluate_answer_only(std::string_view activity_id, const ojson& answer) const;
    // Course id -> required activity ids of mastered lessons; courses in the order their mastered
    // lessons are read (most recently updated first), ids in content order.
    std::vector<std::pair<std::string, std::vector<std::string>>> mastered_activity_pool() const;
    // The public copy of a catalogue activity with `lesson_id` added.
    ojson public_activity_for_trial(std::string_view activity_id) const;

    // ---- Diagnostic, glossary, field missions ---------------------------------------------------
    ojson diagnostic_payload() const;
    ojson submit_diagnostic(const ojson& answers) const;
    ojson glossary_payload(std::string_view query = {},
                           const std::optional<std::string>& course_id = std::nullopt) const;
    ojson field_missions_payload() const;
    ojson field_mission_payload(std::string_view mission_id) const;
    ojson submit_field_mission_attempt(std::string_view mission_id, std::string_view task_id,
                                       const ojson& answer) const;
    // Whether every prerequisite lesson of the mission is mastered (not-found for an unknown id).
    bool mission_unlocked(std::string_view mission_id) const;

private:
    // Every lesson of the holder's prerequisite_lesson_ids has the stored status `mastered`.
    bool prerequisites_mastered(const ojson& holder) const;

    ojson build_catalog_payload() const;

    std::shared_ptr<const LearningCatalog> catalog_;
    std::shared_ptr<LearningStore> store_;
    std::shared_ptr<const LearningToolkit> toolkit_;
    mutable std::mutex catalog_cache_mutex_;
    mutable std::shared_ptr<const ojson> catalog_cache_;
    mutable std::uint64_t catalog_cache_revision_ = 0;
};

}  // namespace corvane::learning
