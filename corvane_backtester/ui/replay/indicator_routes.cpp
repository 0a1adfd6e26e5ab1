#include "corvane_backtester/ui/replay/indicator_routes.hpp"

#include "corvane_backtester/replay/indicators.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/response.hpp"

namespace corvane::ui {

void register_indicator_routes(http::App& app) {
    // The catalogue never changes while the program runs: its text is built once.
    app.get("/api/indicators/catalog", [](http::Request&) {
        static const common::ojson body = replay::catalog();
        return http::Response::json(body);
    });
}

}  // namespace corvane::ui
