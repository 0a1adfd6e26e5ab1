#pragma once

// The journal's AI routes: the coach chat (/api/journal/coach/...), weekly reviews
// (/api/journal/weekly-review...), the search translation (/api/journal/search/translate) and a
// playbook sent to the code lab (/api/journal/playbooks/{playbook_id}/lab/...). Calls that wait on
// the model are answered later, holding no request worker while they wait.

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

void register_journal_ai_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
