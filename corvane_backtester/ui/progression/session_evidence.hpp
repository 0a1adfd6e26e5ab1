#pragma once

// What the progression services read of replay sessions: the evidence a saved session file
// proves, snapshots of a live session for the campaign and the rewards (taken on the event loop,
// which owns live sessions), and the campaign resync's way to the session manager.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/progression/campaign.hpp"
#include "corvane_backtester/progression/progression.hpp"
#include "corvane_backtester/progression/rewards.hpp"
#include "corvane_backtester/replay/session_store.hpp"

namespace corvane::http {
class App;
}

namespace corvane::ui {

class SessionManager;

namespace replay {
class ReplaySession;
}

progression::SavedSessionEvidence saved_session_evidence_of(const replay::SessionState& state);

// Grants what the saved sessions prove, most recently updated first; reads files only, never a
// live session. Answers the outcomes granted now.
std::vector<progression::AwardOutcome> sync_progress_from_existing_state(progression::ProgressionService& service,
                                                                         const SessionManager& sessions);

// On the event loop only.
progression::CampaignSessionView campaign_view_of(const replay::ReplaySession& session);
progression::RewardSessionView reward_view_of(const replay::ReplaySession& session);

// The saved sessions from their files; each live step handed to the server's event loop and
// waited for, with no store lock held while waiting.
class LiveCampaignSessions final : public progression::CampaignSessionSource {
public:
    LiveCampaignSessions(http::App& app, std::shared_ptr<SessionManager> sessions)
        : app_(app), sessions_(std::move(sessions)) {}

    std::vector<progression::CampaignSavedSession> list_saved() override;
    std::optional<std::vector<progression::CampaignEvent>> sync_live(
        const std::string& session_id,
        const std::function<std::vector<progression::CampaignEvent>(const progression::CampaignSessionView&)>& sync)
        override;

private:
    http::App& app_;
    std::shared_ptr<SessionManager> sessions_;
};

}  // namespace corvane::ui
