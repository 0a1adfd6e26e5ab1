#pragma once
// The AI layer's and the journal's ways into the replay sessions: each read is handed to the
// event loop that owns them (or runs inline when no server loop runs).
#include <memory>

#include "corvane_backtester/ui/ai/replay_source.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"

namespace corvane::http {
class App;
}

namespace corvane::ui {

class SessionManager;

std::shared_ptr<ReplaySessionSource> make_replay_session_source(std::weak_ptr<SessionManager> manager, http::App& app);

// The saved form of a session that is live now; a session that is not live is not resumed.
LiveSessionReader make_live_session_reader(std::weak_ptr<SessionManager> manager, http::App& app);

}  // namespace corvane::ui
