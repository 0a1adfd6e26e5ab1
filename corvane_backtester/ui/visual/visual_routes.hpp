#pragma once

// The visual builder's routes that need no stored strategy: the block catalogue, the technical
// reference, templates, macros and validation.

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

// Under /api/strategy-tavine: GET catalog, reference, templates, templates/{template_id},
// macros; POST validate, analyze; the stored strategies, their versions, recovery drafts and
// packages through the application's repository.
void register_visual_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
