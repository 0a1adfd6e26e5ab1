#pragma once

// Practical projects: the artefacts of real work that qualify for a project (closed journal
// trades with a meaningful plan, replay sessions actually played, stored backtest runs), the
// submissions that document one with a passive snapshot of its provenance and a written
// reflection, and the project's share card. It lives in the web layer because it alone reads the
// academy, the journal, saved replay sessions and backtest results. It holds no lock and no
// state: the store and the journal manager serialise their own calls.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::learning {
class LearningService;
}

namespace corvane::ui {

class SessionManager;
class BacktestManager;
class JournalManager;

using common::ojson;

inline constexpr const char* kEvidenceJournalTrade = "journal_trade";
inline constexpr const char* kEvidenceReplaySession = "replay_session";
inline constexpr const char* kEvidenceBacktestRun = "backtest_run";
inline constexpr const char* kPracticalDocumentedMessage =
    "Evidencia registrada. Esto documenta la práctica; no certifica rentabilidad ni calidad profesional.";

// A project used before its course's graduation mission is mastered (409).
class LearningPracticalPrerequisiteError : public common::ConflictError {
public:
    using ConflictError::ConflictError;
};

// An artefact that does not qualify, a backtest that lost its results, or an invalid
// reflection (422).
class LearningEvidenceError : public common::UnprocessableError {
public:
    using UnprocessableError::UnprocessableError;
};

// A share card asked of a project without a submission (409).
class LearningShareCardNotReadyError : public common::ConflictError {
public:
    using ConflictError::ConflictError;
};

// One artefact that qualifies for a project of its evidence kind.
struct EvidenceCandidate {
    std::string artifact_id;
    std::string label;
    ojson metadata = ojson::object();

    ojson to_json() const;
};

// A plan that exists and holds rules, a checklist or any planned value (0 included).
bool is_meaningful_plan(const ojson& plan);

// Every journal trade, newest entry first, that is closed (exit time and price) and planned.
std::vector<EvidenceCandidate> journal_trade_candidates(JournalManager& journal);
// Every saved session, most recently updated first, played past its configured start. Saved
// files only: a live session advanced but not saved does not count yet.
std::vector<EvidenceCandidate> replay_session_candidates(const SessionManager& sessions);
// Every stored run, newest first, whose manifest names its run id.
std::vector<EvidenceCandidate> backtest_run_candidates(const BacktestManager& backtests);

// The three reflection parts, in the order they are checked.
inline constexpr const char* kReflectionKeys[] = {"decision_review", "evidence_review", "next_step"};

// Each part trimmed of surrounding blanks and 20 to 1200 code points long; LearningEvidenceError.
ojson checked_reflection(const ojson& reflection);

class LearningEvidenceManager {
public:
    LearningEvidenceManager(std::shared_ptr<const learning::LearningService> learning,
                            std::shared_ptr<SessionManager> sessions, std::shared_ptr<BacktestManager> backtests,
                            std::shared_ptr<JournalManager> journal);

    // Every project by `order` (ties in file order), with `content_version` and
    // `documented_projects`.
    ojson practicals_payload() const;
    // LearningContentNotFoundError "proyecto práctico no encontrado: {id}".
    ojson practical_payload(std::string_view practical_id) const;
    // Checks the artefact again (never trusting an earlier listing) and the reflection, then
    // records the submission (a later one replaces it and keeps its creation time).
    ojson submit(std::string_view practical_id, std::string_view artifact_id, const ojson& reflection) const;
    // Draws the card afresh from the stored submission, writes it in one rename and answers its
    // path (`share_cards/<practical_id>.png` under the learning root).
    std::filesystem::path share_card_path(std::string_view practical_id) const;

private:
    bool project_unlocked(const ojson& project) const;
    std::vector<EvidenceCandidate> candidates(const std::string& evidence_kind) const;
    ojson project_payload(const ojson& project) const;
    ojson backtest_metrics(const std::string& run_id) const;

    std::shared_ptr<const learning::LearningService> learning_;
    std::shared_ptr<SessionManager> sessions_;
    std::shared_ptr<BacktestManager> backtests_;
    std::shared_ptr<JournalManager> journal_;
};

}  // namespace corvane::ui
