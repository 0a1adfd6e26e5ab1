#pragma once

// The HTTP side of replay sessions: create, list, delete, and the chart images captured at a
// trade's entry and exit.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvane_backtester/ui/http/aware_instant.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/replay/notifications.hpp"
#include "corvane_backtester/ui/replay/session_store.hpp"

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
    http::AwareInstant start;
    http::AwareInstant end;
    std::string mode = "m1";
    std::string account_currency = "USD";
    double initial_balance = 0.0;
    double leverage = 100.0;
    double margin_call_level_pct = 100.0;
    double stop_out_level_pct = 50.0;
    std::optional<double> spread_override_points;
    std::string slippage_mode = "fixed";
    double slippage_points = 0.0;
    double slippage_max_points = 0.0;
    std::optional<long long> slippage_seed;
    std::optional<double> commission_override_per_lot;
    std::string display_timeframe = "H1";
    std::string display_tz = "UTC";
    double risk_min_lot = 0.01;
    double risk_max_lot = 100.0;
    double risk_lot_step = 0.01;
    int daily_close_hour_utc = 0;
    std::string intrabar_resolution = "path";
    std::string stop_fill_mode = "at_level";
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
