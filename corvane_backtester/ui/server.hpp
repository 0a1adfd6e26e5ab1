#pragma once
// The one HTTP application of the process: every storage root resolved, one long-lived instance
// of each manager, the middleware, the routes and the front-end mount.
#include <memory>
#include <string>
#include <vector>

#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::common {
class OwnedScratchDir;
}  // namespace corvane::common

namespace corvane::http {
class App;
class EventLoop;
}  // namespace corvane::http

namespace corvane::ui {

class Application {
public:
    explicit Application(ExplicitRoots roots);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    http::App& http();
    AppState& state() { return state_; }
    // The server's event loop once serving has started, else null.
    http::EventLoop* event_loop();

private:
    std::unique_ptr<http::App> http_;
    AppState state_;
    // This process's upload spool; one left by a killed process is swept at start-up.
    std::unique_ptr<common::OwnedScratchDir> spool_;
};

std::unique_ptr<Application> create_app(ExplicitRoots roots = {});

// Saves every live replay session through the event loop, then builds every manager again on
// the roots resolved now (the wizard has just written a new data-folder pointer).
void refresh_state_roots_after_onboarding(Application& app);

// Pauses and saves every live replay session on the loop that owns them and waits; answers the
// ids saved and each session that could not be saved. Used by the close handler and the rebuild.
SaveAllReport save_live_sessions(Application& app);

}  // namespace corvane::ui
