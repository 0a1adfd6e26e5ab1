#pragma once

// The progression layer's routes: the progress panel (/api/progression), the guided campaign
// (/api/campaign), the rewards panel (/api/rewards) and the rank test (/api/ascension). Each is a
// thin call into the service of the application state read at each request. The progress and
// rewards panels never answer an error for an unexpected failure: they answer an empty payload
// marked `degraded`, so that a fault here can never break the panel. The campaign panel serves its
// stored state when its resync fails.

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

void register_progression_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
