#pragma once

// The visual builder's routes that need no stored strategy: the block catalogue, the technical
// reference, templates, macros and validation.

namespace corvane::http {
class App;
}

namespace corvane::ui {

// Under /api/strategy-tavine: GET catalog, reference, templates, templates/{template_id},
// macros; POST validate.
void register_visual_routes(http::App& app);

}  // namespace corvane::ui
