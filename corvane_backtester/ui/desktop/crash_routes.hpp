/*
 * Declares the function that adds the crash-reporting routes to an app.
 */
#pragma once

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

void register_crash_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
