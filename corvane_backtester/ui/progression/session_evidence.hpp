#pragma once

// What the progression services read of replay sessions: the evidence a saved session file
// proves, and the resync of the progress profile from every saved session.

#include <vector>

#include "corvane_backtester/progression/progression.hpp"
#include "corvane_backtester/ui/replay/session_store.hpp"

namespace corvane::ui {

class SessionManager;

progression::SavedSessionEvidence saved_session_evidence_of(const replay::SessionState& state);

// Grants what the saved sessions prove, most recently updated first; reads files only, never a
// live session. Answers the outcomes granted now.
std::vector<progression::AwardOutcome> sync_progress_from_existing_state(progression::ProgressionService& service,
                                                                         const SessionManager& sessions);

}  // namespace corvane::ui
