#pragma once
// The AI layer's way into the replay sessions: each read is handed to the event loop that owns
// them (or runs inline when no server loop runs).
#include <memory>

#include "corvane_backtester/ui/ai/replay_source.hpp"

namespace corvane::http {
class App;
}

namespace corvane::ui {

class SessionManager;

std::shared_ptr<ReplaySessionSource> make_replay_session_source(std::weak_ptr<SessionManager> manager, http::App& app);

}  // namespace corvane::ui
