#pragma once

// The academy's routes under /api/learning: thin, each calls one operation of the learning
// service or the learning-evidence manager read from the application state at each request, and
// the error families pick the status (unknown ids 404, prerequisites 409, answers and evidence
// 422).

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

void register_learning_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
