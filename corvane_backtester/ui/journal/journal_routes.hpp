#pragma once

// The journal's account, trade, plan and screenshot routes under /api/journal. Thin: each
// validates its input, calls one operation of the journal manager read from the application state
// at each request, and lets the error families pick the status (journal lookups 404, bad values
// 400, refused bodies 422).

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

void register_journal_trade_routes(http::App& app, AppState& state);
// The CSV and MetaTrader uploads with their previews, the session and backtest imports and the
// import batches.
void register_journal_import_routes(http::App& app, AppState& state);
// Habit rules, check-ins and the habits summary, missed trades, goals, progress and milestones.
void register_journal_coaching_routes(http::App& app, AppState& state);
// The dashboard, trade chart, calendar, analytics, insights, their settings and the exports.
void register_journal_view_routes(http::App& app, AppState& state);
// Playbooks with their statistics, practice sessions and scenarios, hypotheses with their
// backtest investigation, and opening a trade in a replay.
void register_journal_practice_routes(http::App& app, AppState& state);

}  // namespace corvane::ui
