#pragma once

// The settings of one manual replay, its saved form and the one JSON file per session under the
// sessions folder. Key orders are part of the file format: other subsystems read these files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/records.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::ui::replay {

using common::ojson;
using common::UtcMicros;

// A saved form that cannot be read: bad JSON, a required key missing, a value of the wrong form.
class SessionFileError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

// No saved file for that id; the session manager answers it as "sesión desconocida: {id}".
class SessionFileNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

struct SessionConfig {
    std::string symbol;
    UtcMicros start = 0;
    UtcMicros end = 0;
    engine::PriceMode mode = engine::PriceMode::m1;
    std::string account_currency;
    double initial_balance = 0.0;
    double leverage = 100.0;
    double margin_call_level_pct = 100.0;
    double stop_out_level_pct = 50.0;
    std::optional<double> spread_override_points;
    engine::SlippageMode slippage_mode = engine::SlippageMode::fixed;
    double slippage_points = 0.0;
    double slippage_max_points = 0.0;
    std::optional<std::uint64_t> slippage_seed;
    std::optional<double> commission_override_per_lot;
    std::string display_timeframe = "H1";
    std::string display_tz = "UTC";
    double risk_min_lot = engine::DEFAULT_MIN_LOT;
    double risk_max_lot = engine::DEFAULT_MAX_LOT;
    double risk_lot_step = engine::DEFAULT_LOT_STEP;
    int daily_close_hour_utc = 0;
    engine::IntrabarResolution intrabar_resolution = engine::IntrabarResolution::path;
    engine::StopFillMode stop_fill_mode = engine::StopFillMode::at_level;
    int warmup_lookback_days = 365;
    std::optional<double> prop_daily_loss_limit_pct;
    std::optional<double> prop_max_drawdown_pct;
    std::optional<double> prop_profit_target_pct;

    bool has_prop_rules() const { return prop_daily_loss_limit_pct || prop_max_drawdown_pct || prop_profit_target_pct; }
};

// Every field under its own name in declaration order; start and end as ISO text.
ojson to_dict(const SessionConfig& config);
// A missing required field, an unknown key or a value of the wrong form: SessionFileError.
SessionConfig session_config_from_dict(const ojson& data);

struct IndicatorInstanceState {
    std::string instance_id;
    std::string key;
    ojson params = ojson::object();  // JSON values, so that 20 stays 20 and 2.0 stays 2.0
    std::string panel = "main";
    std::string view_id = "main";
};
ojson to_dict(const IndicatorInstanceState& instance);
IndicatorInstanceState indicator_instance_from_dict(const ojson& data);

// A chart view as stored: its symbol is absent when the view shows the session symbol.
struct StoredView {
    std::string view_id;
    std::string timeframe;
    std::optional<std::string> symbol;
};

struct SessionState {
    std::string session_id;
    std::string name;
    UtcMicros created_at = 0;
    UtcMicros updated_at = 0;
    SessionConfig config;
    std::string status = "idle";
    double speed = 1.0;
    std::optional<UtcMicros> last_processed_timestamp;
    double account_balance = 0.0;
    ojson positions = ojson::array();       // stored position forms
    ojson pending_orders = ojson::array();  // stored order forms
    ojson closed_trades = ojson::array();   // stored closed-trade forms, in closing order
    ojson equity_curve = ojson::array();    // stored equity-point forms
    std::vector<IndicatorInstanceState> indicators;
    ojson drawings = ojson::array();
    ojson price_alerts = ojson::array();
    ojson drawing_alerts = ojson::array();
    std::string layout = "single";
    std::vector<StoredView> views;
    std::optional<double> last_bid;
    std::optional<double> last_ask;
    std::optional<double> prop_peak_equity;
    std::optional<double> prop_daily_anchor_equity;
    std::optional<engine::CivilDay> prop_daily_anchor_date;
    std::optional<std::string> prop_violated;
    bool prop_target_reached = false;
    ojson trade_notes = ojson::object();
    std::optional<std::string> last_ai_report_id;
    ojson last_ai_analysis = nullptr;
    bool vp_enabled = false;
    int vp_bin_ticks = 10;
    double vp_value_area_pct = 70.0;
    std::optional<engine::CivilDay> vp_day_key;
    std::vector<std::pair<double, double>> vp_buckets;  // first-touch order
    // What an uninterrupted run still knows after the last processed event; files written
    // before these keys existed read with the defaults.
    std::vector<std::pair<std::string, engine::BracketSettings>> bracket_config;
    std::optional<engine::CivilDay> last_rollover_date;
    ojson fills = ojson::array();  // stored fill forms
    // Events already processed at the last processed instant, so that a reopened stream skips
    // exactly those of a shared timestamp.
    std::size_t events_at_last_timestamp = 0;
};

// The file's object, keys in the fixed order.
ojson to_json_dict(const SessionState& state);
// Missing optional keys take their defaults; a stored "playing" reads as "paused".
SessionState session_state_from_json_dict(const ojson& data);

// Stored record forms; readers throw SessionFileError.
ojson order_to_dict(const engine::Order& order);
engine::Order order_from_dict(const ojson& data);
ojson position_to_dict(const engine::Position& position);
engine::Position position_from_dict(const ojson& data);
ojson closed_trade_to_dict(const engine::ClosedTrade& trade);
engine::ClosedTrade closed_trade_from_dict(const ojson& data);
ojson equity_point_to_dict(const engine::EquityPoint& point);
engine::EquityPoint equity_point_from_dict(const ojson& data);
ojson fill_to_dict(const engine::Fill& fill);
engine::Fill fill_from_dict(const ojson& data);

// "YYYY-MM-DD" of a day count and back (nullopt for any other text).
std::string iso_date(engine::CivilDay day);
std::optional<engine::CivilDay> parse_iso_date(std::string_view text);
engine::CivilDay utc_day_of(UtcMicros t);

engine::SlippageModel slippage_model_from_config(const SessionConfig& config);

// ---- The folder ----------------------------------------------------------------------------

// 12 lower-case hex digits of a random UUID4.
std::string new_session_id();
std::filesystem::path session_file_path(const std::filesystem::path& sessions_root, std::string_view session_id);
// Two-space indent, non-ASCII kept, written atomically; answers the file's path.
std::filesystem::path save_session_state(const std::filesystem::path& sessions_root, const SessionState& state);
// SessionFileNotFoundError when absent, SessionFileError when unreadable (the file stays).
SessionState load_session_state(const std::filesystem::path& sessions_root, std::string_view session_id);
// Every readable session, newest updated_at first; unreadable and temporary files are skipped.
std::vector<SessionState> list_session_states(const std::filesystem::path& sessions_root);
// A missing file is no error.
void delete_session_state(const std::filesystem::path& sessions_root, std::string_view session_id);

// ---- Trade snapshot images -------------------------------------------------------------------

// An image that is not a Base64 data URL of a PNG: "imagen inválida: {error}".
class SnapshotImageError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

// Longest position id that may name a snapshot file.
inline constexpr std::size_t kMaxPositionIdLength = 64;
// ASCII letters, digits, '-' and '_' only (the broker's ids are "P" and 12 hex digits), at most
// kMaxPositionIdLength: the only form that becomes a file name.
bool is_position_id(std::string_view position_id);
// `{sessions_root}/{session_id}/snapshots/{position_id}_{which}.png`, which being "entry" or "exit".
std::filesystem::path trade_snapshot_path(const std::filesystem::path& sessions_root, std::string_view session_id,
                                          std::string_view position_id, std::string_view which);
// The decoded bytes of a data URL ("data:image/png;base64," and the data). A value without the
// prefix, without the comma, with text that is not Base64, with nothing after decoding or with
// bytes that do not open with the PNG signature is refused rather than written.
std::string decode_image_data_url(std::string_view data_url);
// Writes the given images (entry first; an empty or absent one is skipped) atomically and answers
// which were saved. An entry written before a refused exit image stays.
std::vector<std::string> save_trade_snapshots(const std::filesystem::path& sessions_root, std::string_view session_id,
                                              std::string_view position_id,
                                              const std::optional<std::string>& entry_image,
                                              const std::optional<std::string>& exit_image);

}  // namespace corvane::ui::replay
