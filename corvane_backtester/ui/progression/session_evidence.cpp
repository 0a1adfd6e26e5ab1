#include "corvane_backtester/ui/progression/session_evidence.hpp"

#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::ui {

progression::SavedSessionEvidence saved_session_evidence_of(const replay::SessionState& state) {
    std::vector<std::string> instance_ids;
    instance_ids.reserve(state.indicators.size());
    for (const auto& instance : state.indicators) instance_ids.push_back(instance.instance_id);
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

}  // namespace corvane::ui
