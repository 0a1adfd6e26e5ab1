#pragma once

// The /api/ai routes: settings, the API key, the token budget, analyses, run and replay chats
// and reports. Thin handlers over the AI manager read from the application state at each
// request; only the chat message and the key test wait on the network inside the request.

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

void register_ai_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
