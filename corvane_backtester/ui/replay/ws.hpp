#pragma once

// The replay screen's WebSocket, /ws/sessions/{session_id}: small JSON control messages in,
// answers, frames and snapshots out. Everything here runs on the server's event loop.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/replay/notifications.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

// Larger messages are answered with an error and dropped; the connection stays open. The
// largest legitimate one is a `save` carrying the chart's drawings.
inline constexpr std::size_t kMaxSessionMessageBytes = 1024 * 1024;

namespace replay {

// Turns one message into session calls. Answers the reply to send, or nothing (a step back
// with nothing to undo). A refused message answers an `error` and leaves the session as the
// refusal left it.
std::optional<common::ojson> dispatch(SessionManager& manager, LiveSession& live, const common::ojson& message,
                                      ReplayNotifications* notifications);

// A play frame with the notification keys of what it newly earned.
common::ojson enrich_play_activity_frame(ReplaySession& session, common::ojson frame,
                                         ReplayNotifications* notifications);

}  // namespace replay

void register_session_ws(http::App& app, AppState& state, std::shared_ptr<replay::ReplayNotifications> notifications);

}  // namespace corvane::ui
