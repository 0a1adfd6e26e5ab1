#pragma once

// The strategy, backtest and Monte Carlo routes. Thin: they validate the request, call the
// backtest job manager read from the application state at each request (so the wizard's rebuild
// is followed at once) and let the error families pick the status. Only the Monte Carlo run
// computes inside the request.

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

// GET /api/strategies and everything under /api/backtests (Monte Carlo of a run included).
void register_backtest_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
