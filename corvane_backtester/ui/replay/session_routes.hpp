#pragma once

// The HTTP side of replay sessions: create, list, delete, and the chart images captured at a
// trade's entry and exit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane_backtester/replay/notifications.hpp"
#include "corvane_backtester/replay/session_store.hpp"
#include "corvane_backtester/ui/backtest_settings.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

namespace schemas {

// POST /api/sessions.
struct CreateSessionRequest {
    std::string name;
    std::string symbol;
    // Neither a symbol nor a timeframe override: the session names its symbol, the views their
    // timeframes.
    BacktestSettings settings;
    std::string display_timeframe = "H1";
    std::string display_tz = "UTC";
    int warmup_lookback_days = 365;
    std::optional<double> prop_daily_loss_limit_pct;
    std::optional<double> prop_max_drawdown_pct;
    std::optional<double> prop_profit_target_pct;
    std::optional<std::string> campaign_mission_id;

    static CreateSessionRequest from_body(http::FieldReader& r);
};

// POST /api/sessions/{session_id}/trade-snapshots.
struct TradeSnapshotRequest {
    std::string position_id;
    std::optional<std::string> entry_image_base64;
    std::optional<std::string> exit_image_base64;

    static TradeSnapshotRequest from_body(http::FieldReader& r);
};

}  // namespace schemas

// Every field but the name and the mission, one to one.
replay::SessionConfig config_from_request(const schemas::CreateSessionRequest& request);

void register_session_routes(http::App& app, AppState& state,
                             std::shared_ptr<replay::ReplayNotifications> notifications);

}  // namespace corvane::ui
