#pragma once

// GET /api/indicators/catalog: the chart indicator catalogue for the front end's panel.

namespace corvane::http {
class App;
}

namespace corvane::ui {

void register_indicator_routes(http::App& app);

}  // namespace corvane::ui
