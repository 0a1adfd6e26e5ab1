#pragma once

// The rank test: experience only makes the next rank eligible; the confirmed rank rises one step
// at a time when the learner passes a test for the very next rank. A test is up to 12 questions
// drawn, with a seeded generator, from the required activities of lessons the learner has
// mastered, spread as evenly as possible over the courses; two thirds right answers pass. The
// test is graded by the academy's rule without touching any lesson's attempts or scores.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/progression/document_store.hpp"

namespace corvane::learning {
class LearningService;
}

namespace corvane::progression {

inline constexpr std::size_t TRIAL_TARGET_QUESTIONS = 12;
inline constexpr std::size_t TRIAL_MIN_QUESTIONS = 6;

inline constexpr const char* kUnknownRankPrefix = "rango desconocido o no ascendible: ";
inline constexpr const char* kRankOutOfOrderMessage =
    "Solo puedes rendir la Prueba de Ascenso del siguiente rango inmediato.";
inline constexpr const char* kRankNotEligibleMessage = "Todavía no alcanzas el Renombre necesario para este rango.";
inline constexpr const char* kInsufficientContentMessage =
    "Todavía no dominas suficientes lecciones de la Academia para armar un consolidado justo. Sigue estudiando y "
    "vuelve a intentarlo.";
inline constexpr const char* kNoPendingAttemptMessage = "No hay ninguna Prueba de Ascenso en curso.";
inline constexpr const char* kAttemptMismatchMessage = "Ese intento ya no está vigente.";

// The family of the rank test's refusals, to catch them as one; each also derives from the
// category that gives its HTTP status (400 or 409).
class AscensionError {
public:
    virtual ~AscensionError() = default;
};

class UnknownRankError : public common::BadInputError, public AscensionError {
public:
    explicit UnknownRankError(std::string_view rank_key) : BadInputError(kUnknownRankPrefix + std::string(rank_key)) {}
};
class RankOutOfOrderError : public common::BadInputError, public AscensionError {
public:
    RankOutOfOrderError() : BadInputError(kRankOutOfOrderMessage) {}
};
class RankNotEligibleError : public common::BadInputError, public AscensionError {
public:
    RankNotEligibleError() : BadInputError(kRankNotEligibleMessage) {}
};
class InsufficientContentError : public common::ConflictError, public AscensionError {
public:
    InsufficientContentError() : ConflictError(kInsufficientContentMessage) {}
};
class NoPendingAttemptError : public common::ConflictError, public AscensionError {
public:
    NoPendingAttemptError() : ConflictError(kNoPendingAttemptMessage) {}
};
class AttemptMismatchError : public common::ConflictError, public AscensionError {
public:
    AttemptMismatchError() : ConflictError(kAttemptMismatchMessage) {}
};

// Course id -> the required activity ids of its mastered lessons, courses in the order the
// learner's mastered lessons are read (most recently updated first).
using QuestionPool = std::vector<std::pair<std::string, std::vector<std::string>>>;

// What the rank test needs of the academy.
class TrialQuestionBank {
public:
    virtual ~TrialQuestionBank() = default;
    virtual QuestionPool mastered_activity_pool() const = 0;
    // False for a wrong answer or one of the wrong shape; a question the content no longer
    // holds may throw, and counts as wrong.
    virtual bool evaluate_answer_only(std::string_view activity_id, const ojson& answer) const = 0;
    // The public copy of an activity (no answer) with its `lesson_id`.
    virtual ojson public_activity_for_trial(std::string_view activity_id) const = 0;
};

// The academy's own question bank: the learning service, which records nothing for a test.
std::shared_ptr<const TrialQuestionBank> academy_question_bank(
    std::shared_ptr<const learning::LearningService> learning);

// Right answers needed to pass n questions: the smallest whole number not below two thirds of
// n, at least 1.
std::size_t required_correct(std::size_t questions);

// The seeded draw: per course in pool order, its distinct ids sorted ascending and shuffled by
// the one generator seeded from seed_text; then round after round over the courses in ascending
// course id, one id each, until `count` ids are taken or every course is exhausted.
std::vector<std::string> draw_trial_activity_ids(const QuestionPool& pool, std::string_view seed_text,
                                                 std::size_t count);

class AscensionService {
public:
    // profile_payload: the progression payload, whose `rank.key` makes ranks eligible.
    AscensionService(std::shared_ptr<AscensionStore> store, std::function<ojson()> profile_payload,
                     std::shared_ptr<const TrialQuestionBank> questions);

    // confirmed_rank_key, eligible_rank_key, ranks (each ascendable rank: rank_key, confirmed,
    // eligible, available, attempts, passed_at_utc), pending_attempt ({attempt_id, rank_key} or null).
    ojson status() const;
    // Draws and stores a new test (replacing any pending one): attempt_id, rank_key, total,
    // required_correct, activities. UnknownRankError, RankOutOfOrderError, RankNotEligibleError,
    // InsufficientContentError.
    ojson start_trial(std::string_view rank_key) const;
    // Grades the pending test: rank_key, passed, score, total, required_correct, results.
    // NoPendingAttemptError, AttemptMismatchError; a submission whose attempt stopped being the
    // pending one while it was graded is refused the same way and changes nothing.
    ojson submit_trial(std::string_view attempt_id, const ojson& answers) const;

private:
    std::size_t eligible_index() const;

    std::shared_ptr<AscensionStore> store_;
    std::function<ojson()> profile_payload_;
    std::shared_ptr<const TrialQuestionBank> questions_;
};

}  // namespace corvane::progression
