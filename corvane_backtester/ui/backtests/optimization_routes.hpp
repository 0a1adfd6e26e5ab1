#pragma once

// The optimisation routes. Thin: they validate the request, call the optimisation job manager
// read from the application state at each request (so the wizard's rebuild is followed at once)
// and let the error families pick the status.

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

// Everything under /api/optimizations.
void register_optimization_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
