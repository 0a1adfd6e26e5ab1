#pragma once

// The guided campaign: seven missions that lead a new trader through the replay, from a first
// session to a replay done alone. It only observes evidence the replay has already confirmed (a
// snapshot of the live session and three events the router checked) and records which objectives
// are done; it grants no experience. Missions 1 to 6 follow the primary guided session, mission 7
// the independent one; both slots live in the campaign document's tracking notes.
//
// A primary session deleted during missions 2 to 6 is replaced by the next session synced, and the
// current mission's baselines are taken again from it, so the campaign can never get stuck. The
// notes of mission 7 are dropped whenever its slot is freed, claimed or adopted, so a session's
// earlier trades never count for it.

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/progression/document_store.hpp"

namespace corvane::progression {

// ---- Missions ----------------------------------------------------------------------------------

struct ObjectiveSpec {
    std::string_view objective_id;
    std::string_view description_key;
};

struct MissionSpec {
    std::string_view mission_id;
    int order = 0;  // 1 to 7
    std::string_view title_key;
    std::string_view description_key;
    std::string_view cta_key;
    std::span<const ObjectiveSpec> objectives;  // in order
};

inline constexpr std::string_view kIgniteMissionId = "tavine.ignite";
inline constexpr std::string_view kIndependentMissionId = "tavine.independent_replay";

// The two missions that have a session of their own: mission 1 (the primary session, which also
// serves missions 2 to 6) and mission 7 (the independent session).
inline constexpr std::array<std::string_view, 2> GUIDED_SESSION_MISSIONS = {kIgniteMissionId, kIndependentMissionId};

// Bars to advance in mission 2 and in mission 7.
inline constexpr long long kReadMarketBars = 5;
inline constexpr long long kIndependentBars = 10;

// The answer of the session-creation route when a claim the campaign allowed then fails.
inline constexpr const char* kGuidedSessionTakenMessage = "la misión guiada ya tiene una sesión asociada";

// The seven missions in order.
std::span<const MissionSpec> campaign_missions();
const MissionSpec* find_mission(std::string_view mission_id);

// ---- What the campaign reads of a live session ------------------------------------------------

struct CampaignPosition {
    std::string position_id;
    std::optional<double> stop_loss_at_open;
};

struct CampaignClosedTrade {
    std::string position_id;
    common::UtcMicros close_time = 0;  // compared as the system's instant text (common::iso_utc)
    std::optional<double> stop_loss_at_open;
};

// A snapshot of a live replay session, taken on the event loop by the caller.
struct CampaignSessionView {
    std::string session_id;
    std::size_t visible_bars = 0;  // bars of the session's primary chart view
    std::optional<common::UtcMicros> last_processed_time;
    std::size_t indicator_count = 0;
    std::size_t drawing_count = 0;
    std::size_t drawing_activity_count = 0;          // new drawings the client reported in this live session
    std::vector<CampaignPosition> open_positions;    // in opening order
    std::vector<CampaignClosedTrade> closed_trades;  // in closing order
};

// An event the router checked before it calls `sync`.
struct CampaignSyncEvent {
    enum class Kind { risk_preview_valid, debrief_opened, note_saved, drawing_created };
    Kind kind = Kind::drawing_created;
    std::optional<double> lots;  // risk_preview_valid
    std::string position_id;     // debrief_opened, note_saved
    std::string close_time;      // debrief_opened, as the client sent it
};

// A transition made in this very call.
struct CampaignEvent {
    std::string kind;  // objective_completed, mission_completed, campaign_completed
    std::string mission_id;
    std::optional<std::string> objective_id;  // objective_completed only

    bool operator==(const CampaignEvent&) const = default;
};

// {kind, mission_id} plus objective_id when set: the items of a reply's `campaign_events`.
ojson campaign_event_json(const CampaignEvent& event);
ojson campaign_events_json(const std::vector<CampaignEvent>& events);

// The guided-session flags of one session, merged into each row of the session list.
struct GuidedSessionPolicy {
    bool is_demo = false;
    std::optional<std::string> demo_role;  // "primary" or "independent"
    bool demo_finished = false;
    bool deletable = true;
    bool requires_finished_demo_confirmation = false;
};
ojson guided_session_policy_json(const GuidedSessionPolicy& policy);

// schema_version, campaign {id, status, dismissed, started_at_utc, completed_at_utc, completed,
// total, progress_pct}, current_mission, missions: keys, ids, statuses and times only.
ojson build_campaign_payload(const CampaignState& state);

// ---- The service -----------------------------------------------------------------------------

class CampaignService {
public:
    // has_market_data: whether any symbol has stored market data.
    CampaignService(std::shared_ptr<CampaignStore> store, std::function<bool()> has_market_data);

    CampaignStore& store() const { return *store_; }

    ojson payload() const;
    // Each answers the payload after it, whether or not anything changed. A campaign is started
    // once: an active, paused or completed one is never restarted.
    ojson start();
    ojson pause();
    ojson resume();

    // Records what the session proves for the current mission and moves on through as many
    // missions as the evidence already completes; the events in the order they happened. Writes
    // only when an objective, a mission, the campaign or a guided slot changed.
    std::vector<CampaignEvent> sync(const CampaignSessionView& session,
                                    const std::optional<CampaignSyncEvent>& event = std::nullopt);
    std::vector<CampaignEvent> sync_risk_preview(const CampaignSessionView& session, std::optional<double> lots);
    std::vector<CampaignEvent> sync_debrief_opened(const CampaignSessionView& session, std::string_view position_id,
                                                   std::string_view close_time);
    std::vector<CampaignEvent> sync_note_saved(const CampaignSessionView& session, std::string_view position_id);

    // Whether a session being created for that mission (null for an ordinary session) will be
    // the mission's guided session: a guided-session mission that is the current one of an
    // active campaign, with its slot empty. Reads only.
    bool allows_guided_session(const std::optional<std::string>& mission_id) const;
    // Claims the slot for the session just created, under the same conditions, atomically; false
    // when refused (the caller then removes the new session and answers 409).
    bool register_guided_session(std::string_view mission_id, std::string_view session_id, std::size_t visible_bars);
    GuidedSessionPolicy guided_session_deletion_policy(std::string_view session_id) const;
    // After a guided session was deleted: frees each slot that holds it; true when one was freed.
    bool forget_completed_guided_session(std::string_view session_id);

private:
    std::shared_ptr<CampaignStore> store_;
    std::function<bool()> has_market_data_;
};

// ---- The resync from saved sessions -----------------------------------------------------------

struct CampaignSavedSession {
    std::string session_id;
    common::UtcMicros created_at = 0;
    bool has_last_processed_time = false;
};

// What the resync needs of the session manager. The live steps run on the server's event loop:
// the implementation hands them there and waits.
class CampaignSessionSource {
public:
    virtual ~CampaignSessionSource() = default;
    // The saved sessions, in the manager's listed order.
    virtual std::vector<CampaignSavedSession> list_saved() = 0;
    // Gets the live session by id (resuming a saved one) and runs `sync` on its view, both on the
    // event loop; nullopt (or an exception) when the session cannot be got or resumed.
    virtual std::optional<std::vector<CampaignEvent>> sync_live(
        const std::string& session_id,
        const std::function<std::vector<CampaignEvent>(const CampaignSessionView&)>& sync) = 0;
};

// The lazy resync of the campaign routes: syncs the primary session (in mission 1 without one,
// the earliest-created saved session that has processed a bar), then in mission 7 the
// independent session; a session that cannot be got is skipped. Only an active campaign.
std::vector<CampaignEvent> sync_campaign_from_existing_evidence(CampaignService& service,
                                                                CampaignSessionSource& sessions);

}  // namespace corvane::progression
