#pragma once

// The /api/tavine-lab routes: thin handlers over the Tavine Lab manager read from the
// application state at each request. Each validates its body, calls one manager or repository
// operation and maps the lab's errors to its own answers; the two model routes wait for the
// model on the AI manager's model-call threads, never on a request worker.

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

void register_tavine_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
