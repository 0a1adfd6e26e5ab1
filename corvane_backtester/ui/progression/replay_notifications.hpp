#pragma once

// The academy's side of replay work: after each action that can count as evidence, and on each
// play frame with new evidence, the progression, campaign and reward services are asked in that
// order (the rewards read the other two) and what they granted in that very call is added to the
// answer. Each call is guarded on its own: a failure is logged and yields nothing for that call,
// never breaking the action or the calls after it.
//
// The services are read from the application state at every call, so the set rebuilt by the
// first-run wizard is the one asked. Actions and frames arrive on the server's event loop, which
// owns the live sessions; the session routes call the guided-session methods on worker threads,
// and the claim reads the new session on the loop through the one hand-off, holding no store lock
// while it waits.

#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/replay/notifications.hpp"

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

class ProgressionReplayNotifications final : public replay::ReplayNotifications {
public:
    ProgressionReplayNotifications(http::App& app, AppState& state) : app_(app), state_(state) {}

    void after_action(replay::ReplaySession& session, std::string_view type, const common::ojson& message,
                      common::ojson& answer) override;
    void after_play_frame(replay::ReplaySession& session, common::ojson& frame) override;

    bool allows_guided_session(const std::optional<std::string>& mission_id) override;
    bool register_guided_session(const std::string& mission_id, const std::string& session_id) override;
    replay::GuidedSessionKeys guided_session_keys(const std::string& session_id) override;
    void forget_guided_session(const std::string& session_id) override;

private:
    http::App& app_;
    AppState& state_;
};

}  // namespace corvane::ui
