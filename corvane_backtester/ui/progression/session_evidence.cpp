/*
 * Turns replay sessions into the plain values that the progression, campaign and reward services
 * read. Saved states, loaded from files, become evidence for a resync, while a live session is
 * copied field by field into a campaign or reward view. sync_live ties this to the session
 * manager: it moves to the event loop, gets or resumes the session, builds its view there and
 * hands that view to the caller's function. The view builders neither lock nor change thread, so
 * whoever calls them must already be on the loop.
 */
#include "corvane_backtester/ui/progression/session_evidence.hpp"

#include "corvane_backtester/replay/session.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::ui {

progression::SavedSessionEvidence saved_session_evidence_of(const replay::SessionState& state) {
    std::vector<std::string> instance_ids;
    instance_ids.reserve(state.indicators.size());
    for (const auto& instance : state.indicators) instance_ids.push_back(instance.instance_id);
    // Drawings that are not a JSON array count as none: the size of an object, for instance, would
    // be its number of keys.
    const std::size_t drawings = state.drawings.is_array() ? state.drawings.size() : 0;
    return progression::saved_session_evidence(state.session_id, state.last_processed_timestamp.has_value(),
                                               state.positions, state.closed_trades, std::move(instance_ids), drawings,
                                               state.trade_notes);
}

std::vector<progression::AwardOutcome> sync_progress_from_existing_state(progression::ProgressionService& service,
                                                                         const SessionManager& sessions) {
    std::vector<progression::SavedSessionEvidence> evidence;
    for (const auto& state : sessions.list_saved()) evidence.push_back(saved_session_evidence_of(state));
    return service.sync_progress_from_saved_sessions(evidence);
}

progression::CampaignSessionView campaign_view_of(const replay::ReplaySession& session) {
    progression::CampaignSessionView view;
    view.session_id = session.session_id();
    view.visible_bars = session.history().size();
    view.last_processed_time = session.last_processed_timestamp();
    view.indicator_count = session.indicators().size();
    view.drawing_count = session.drawings().is_array() ? session.drawings().size() : 0;
    view.drawing_activity_count = session.drawing_activity_count();
    for (const auto& p : session.broker().positions_view())
        view.open_positions.push_back({p.position_id, p.stop_loss_at_open});
    for (const auto& t : session.journal().trades_view()) {
        view.closed_trades.push_back({t.position_id, t.close_time, t.stop_loss_at_open});
    }
    return view;
}

progression::RewardSessionView reward_view_of(const replay::ReplaySession& session) {
    progression::RewardSessionView view;
    view.open_position_count = session.broker().positions_view().size();
    view.closed_trade_count = session.journal().size();
    // An empty timeframe is not copied, so the view's field keeps its initial value.
    if (!session.config().display_timeframe.empty()) view.display_timeframe = session.config().display_timeframe;
    // Only the notes of this evidence are used, so the other arguments are neutral: no positions,
    // trades or indicator ids, and zero drawings. Going through the same function gives live notes
    // the same treatment as notes read from a file.
    view.trade_notes = progression::saved_session_evidence(session.session_id(), false, common::ojson::array(),
                                                           common::ojson::array(), {}, 0, session.trade_notes())
                           .trade_notes;
    return view;
}

std::vector<progression::CampaignSavedSession> LiveCampaignSessions::list_saved() {
    std::vector<progression::CampaignSavedSession> out;
    for (const auto& state : sessions_->list_saved()) {
        // The flag is true once the state holds a last processed timestamp; the time itself is not
        // passed on.
        out.push_back({state.session_id, state.created_at, state.last_processed_timestamp.has_value()});
    }
    return out;
}

std::optional<std::vector<progression::CampaignEvent>> LiveCampaignSessions::sync_live(
    const std::string& session_id,
    const std::function<std::vector<progression::CampaignEvent>(const progression::CampaignSessionView&)>& sync) {
    // Getting (or resuming) the session and reading it both belong to the loop; the campaign's
    // own lock is taken there, inside the sync, and never held by a thread that waits for it.
    return on_session_loop(app_, [&]() -> std::optional<std::vector<progression::CampaignEvent>> {
        // May load the session from its file and register it as live, and throws
        // SessionNotFoundError for an unknown id. The pointer held here keeps the session alive
        // until sync returns.
        const auto session = sessions_->get(session_id);
        return sync(campaign_view_of(*session));
    });
}

}  // namespace corvane::ui
