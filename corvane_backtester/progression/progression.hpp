#pragma once

// Experience from a fixed catalogue of nine milestones, each granted at most once per profile on
// evidence the caller has already checked against the live replay. Levels, ranks and branch
// figures are never stored: they are derived from the stored awards each time a payload is built,
// so they can never disagree with them. Nothing here reads a profit figure.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/progression/document_store.hpp"

namespace corvane::progression {

inline constexpr std::array<std::string_view, 4> BRANCHES = {"execution", "risk", "analysis", "discipline"};

struct MilestoneSpec {
    std::string_view milestone_id;
    std::string_view branch;
    long long xp = 0;
    std::string_view evidence_type;
};

// In catalogue order, the order of every catalogue list in payloads. 250 XP in all.
inline constexpr std::array<MilestoneSpec, 9> MILESTONES = {{
    {"execution.replay_ready", "execution", 20, "session"},
    {"execution.first_trade_opened", "execution", 30, "position"},
    {"execution.first_trade_closed", "execution", 40, "closed_trade"},
    {"risk.first_risk_preview", "risk", 20, "risk_preview"},
    {"risk.first_trade_with_initial_sl", "risk", 40, "closed_trade_or_position"},
    {"analysis.first_indicator_added", "analysis", 20, "indicator"},
    {"analysis.first_drawing_saved", "analysis", 20, "drawing"},
    {"discipline.first_debrief_reviewed", "discipline", 20, "closed_trade"},
    {"discipline.first_reflection_saved", "discipline", 40, "note"},
}};

// The one milestone the client may report itself: opening a debrief leaves no trace in the
// backend, so the router checks the trade it names before granting it.
inline constexpr std::array<std::string_view, 1> FRONTEND_REPORTABLE_MILESTONES = {"discipline.first_debrief_reviewed"};

struct LevelThreshold {
    int level;
    long long min_xp;
};
inline constexpr std::array<LevelThreshold, 11> LEVEL_THRESHOLDS = {
    {{1, 0}, {2, 75}, {3, 175}, {4, 300}, {5, 450}, {6, 650}, {7, 900}, {8, 1200}, {9, 1600}, {10, 2100}, {11, 2500}}};

struct RankThreshold {
    std::string_view key;
    long long min_xp;
};
// Also the rank order of the rank test and the rewards.
inline constexpr std::array<RankThreshold, 5> RANK_THRESHOLDS = {
    {{"apprentice", 0}, {"operator", 250}, {"analyst", 600}, {"strategist", 1200}, {"tavine_master", 2500}}};

const MilestoneSpec* find_milestone(std::string_view milestone_id);
bool is_frontend_reportable(std::string_view milestone_id);
// The position of a rank key in the rank order; nullopt for a key the ladder does not know.
std::optional<std::size_t> rank_index(std::string_view rank_key);

// ---- The payload's pieces (pure) ---------------------------------------------------------------

struct LevelProgress {
    int current = 1;
    long long current_min_xp = 0;
    std::optional<int> next;
    std::optional<long long> next_min_xp;
    double progress_pct = 0.0;
};

struct RankProgress {
    std::string key;
    long long min_xp = 0;
    std::optional<std::string> next_key;
    std::optional<long long> next_min_xp;
    double progress_pct = 0.0;
};

// Negative totals count as 0; progress to the next step in percent, one decimal, halves to even;
// 100.0 at the last step.
LevelProgress compute_level(long long total_xp);
RankProgress compute_rank(long long total_xp);
ojson level_json(const LevelProgress& level);
ojson rank_json(const RankProgress& rank);
// Sum of `xp` over the awards (stored awards may carry any value; the sum saturates).
long long total_xp(const std::vector<AwardRecord>& awards);
// One entry per branch in branch order: xp, completed, total, unlocked_milestones,
// available_milestones.
ojson compute_branches(const std::vector<AwardRecord>& awards);
// schema_version, profile_id, updated_at_utc, total_xp, level, rank, branches, milestones,
// catalog, recent_awards (ten newest by `occurred_at_utc` text, ties in stored order).
ojson build_profile_payload(const ProgressionProfile& profile);

// ---- Awards ------------------------------------------------------------------------------------

struct AwardOutcome {
    bool awarded = false;  // granted by this very call
    MilestoneSpec milestone;
    ojson profile_payload;
};

// What a reply announces of an outcome: milestone_id, branch, xp.
ojson award_announcement(const AwardOutcome& outcome);

// What a saved replay session proves, as its file stores it.
struct SavedPosition {
    std::string position_id;
    std::optional<double> stop_loss_at_open;
};
struct SavedTradeNote {
    std::string position_id;
    std::optional<std::string> note;  // nullopt when the stored note is not text
};
struct SavedSessionEvidence {
    std::string session_id;
    bool has_last_processed_time = false;
    std::vector<SavedPosition> open_positions;  // in opening order
    std::vector<SavedPosition> closed_trades;   // in closing order
    std::vector<std::string> indicator_instance_ids;
    std::size_t drawing_count = 0;
    std::vector<SavedTradeNote> trade_notes;  // in stored order
};

// The evidence of a saved session from its stored forms: positions and closed trades as stored
// objects (`position_id`, `stop_loss_at_open`), trade notes as the object of position id to
// {`note`, ...}. What is not of the expected kind counts as absent.
SavedSessionEvidence saved_session_evidence(std::string session_id, bool has_last_processed_time,
                                            const ojson& positions, const ojson& closed_trades,
                                            std::vector<std::string> indicator_instance_ids, std::size_t drawing_count,
                                            const ojson& trade_notes);

class ProgressionService {
public:
    explicit ProgressionService(std::shared_ptr<ProgressionStore> store);

    ProgressionStore& store() const { return *store_; }
    ojson profile_payload() const;

    // Each takes the session id first and checks only the shape of its evidence: nullopt, with
    // nothing touched, when the evidence is missing; otherwise the outcome of the attempt.
    std::optional<AwardOutcome> award_replay_ready(std::string_view session_id,
                                                   std::optional<common::UtcMicros> last_processed_time);
    std::optional<AwardOutcome> award_first_trade_opened(std::string_view session_id,
                                                         const std::optional<std::string>& position_id);
    std::optional<AwardOutcome> award_first_trade_closed(std::string_view session_id,
                                                         const std::optional<std::string>& position_id);
    std::optional<AwardOutcome> award_first_risk_preview(std::string_view session_id, std::optional<double> lots);
    // A stop loss of 0 counts; only a missing one does not.
    std::optional<AwardOutcome> award_first_trade_with_initial_sl(std::string_view session_id,
                                                                  const std::optional<std::string>& position_id,
                                                                  std::optional<double> stop_loss_at_open);
    std::optional<AwardOutcome> award_first_indicator_added(std::string_view session_id,
                                                            const std::optional<std::string>& instance_id);
    std::optional<AwardOutcome> award_first_drawing_saved(std::string_view session_id, long long drawing_count);
    std::optional<AwardOutcome> award_first_debrief_reviewed(std::string_view session_id,
                                                             const std::optional<std::string>& position_id);
    std::optional<AwardOutcome> award_first_reflection_saved(std::string_view session_id,
                                                             const std::optional<std::string>& position_id,
                                                             const std::optional<std::string>& note);

    // Grants what saved sessions prove, visiting them in the order given (the session manager's:
    // most recently updated first); answers the outcomes granted now. Idempotent. A risk preview
    // and an opened debrief leave no trace in a saved session, so they are never granted here.
    std::vector<AwardOutcome> sync_progress_from_saved_sessions(const std::vector<SavedSessionEvidence>& sessions);

    // Looks the milestone up (std::invalid_argument "hito de progresión desconocido: {id}" outside
    // the catalogue) and adds its award once.
    AwardOutcome attempt_award(std::string_view milestone_id, std::string_view session_id,
                               const std::optional<std::string>& trade_id);

private:
    std::shared_ptr<ProgressionStore> store_;
};

}  // namespace corvane::progression
