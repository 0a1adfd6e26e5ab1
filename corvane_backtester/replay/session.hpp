#pragma once

// One live manual replay: the trader steps, plays or jumps through stored market data and trades
// by hand against the same simulated broker that runs automated backtests. One simulation clock
// (the session mode) drives the broker; chart views only project the processed events into
// wider candles.
//
// A session belongs to the server's event loop: every call happens on that thread and none of
// them waits for the loop. The play loop is a step function (play_frame) that a timer of the
// loop calls again after the wait its pacing rules answer.

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/data/timeframe.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/history.hpp"
#include "corvane_backtester/engine/price_stream.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"
#include "corvane_backtester/replay/indicators.hpp"
#include "corvane_backtester/replay/play_pacing.hpp"
#include "corvane_backtester/replay/session_store.hpp"
#include "corvane_backtester/replay/volume_profile.hpp"

namespace corvane::ui::replay {

// A control that the session's state does not allow, or an unknown id; Spanish text for the user.
class SessionError : public common::ConflictError {
public:
    using ConflictError::ConflictError;
};

inline constexpr std::size_t INDICATOR_LOOKBACK_BARS = 500;
inline constexpr std::size_t INDICATOR_LOOKBACK_HARD_CAP = 5000;
inline constexpr std::size_t SNAPSHOT_BARS_HARD_CAP = 5000;
inline constexpr std::size_t UNDO_MAX_SNAPSHOTS = 5000;
// The account's equity curve gets a point per closed bar of the primary view; past this many the
// oldest points are thinned, so a long session at M1 keeps a file and a report of bounded size.
inline constexpr std::size_t EQUITY_CURVE_MAX_POINTS = 20000;
inline constexpr double MARGIN_WARNING_BUFFER = 1.2;
// More views than a chart layout can show would only multiply the memory each one holds.
inline constexpr std::size_t MAX_VIEWS_PER_SESSION = 8;

enum class SessionStatus { idle, playing, paused, finished };
std::string_view to_string(SessionStatus status);

// The display candle still forming (bid prices).
struct FormingBar {
    UtcMicros timestamp_utc = 0;
    double open_bid = 0.0;
    double high_bid = 0.0;
    double low_bid = 0.0;
    double close_bid = 0.0;
    double volume = 0.0;

    void update(double price, double vol) {
        if (price > high_bid) high_bid = price;
        if (price < low_bid) low_bid = price;
        close_bid = price;
        volume += vol;
    }
    ojson to_dict() const;
    bool operator==(const FormingBar&) const = default;
};

struct ViewRequest {
    std::string view_id;
    std::string timeframe;
    std::optional<std::string> symbol;
};

// A view list already accepted, with what must be read before it can replace the session's
// views. Loading touches no session state, so it may run on any thread.
struct ViewsPlan {
    struct Load {
        std::size_t index = 0;  // into requests
        std::string symbol;
        std::string timeframe;
    };
    std::vector<ViewRequest> requests;
    std::vector<Load> loads;
    std::filesystem::path data_root;
    UtcMicros from = 0;
    UtcMicros to = 0;
    int daily_close_hour_utc = 0;
};

// The bars of every load of the plan, in its order.
std::vector<data::BarColumns> load_view_bars(const ViewsPlan& plan);

struct ViewState {
    std::string view_id;
    std::string timeframe;  // as the client gave it
    data::Timeframe tf;
    std::string symbol;
    bool other_symbol = false;  // read-only: no ticks of its own, never a forming candle
    std::unique_ptr<engine::HistoryView> history;
    std::optional<FormingBar> forming_bar;
};

struct PriceAlert {
    std::string id;
    double price = 0.0;
    bool operator==(const PriceAlert&) const = default;
};

struct AlertAnchor {
    double price = 0.0;
    std::optional<UtcMicros> t;
    bool operator==(const AlertAnchor&) const = default;
};

struct DrawingAlert {
    std::string id;
    std::string kind;  // "line" or "rect"
    AlertAnchor p1;
    AlertAnchor p2;
    bool extend = false;
    ojson p1_raw;  // the anchors as the client sent them, returned as they came
    ojson p2_raw;
    bool operator==(const DrawingAlert&) const = default;
};

struct PropMemory {
    double peak_equity = 0.0;
    double daily_anchor_equity = 0.0;
    std::optional<engine::CivilDay> daily_anchor_date;
    std::optional<std::string> violated;  // "daily_loss" or "max_drawdown"
    bool target_reached = false;
    bool operator==(const PropMemory&) const = default;
};

struct TradeNoteUpdate {
    std::optional<std::string> note;
    std::optional<std::vector<std::string>> tags;
    std::optional<std::string> playbook_id;  // empty text removes it
    std::optional<ojson> followed_plan;      // empty text removes it
};

struct PendingOrderRequest {
    engine::OrderSide side = engine::OrderSide::buy;
    engine::OrderType order_type = engine::OrderType::limit;
    double volume = 0.0;
    std::optional<double> price;
    std::optional<double> stop_limit_price;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<double> trailing_stop_points;
    std::optional<UtcMicros> expires_at;
    engine::ExpiryPolicy expires_policy = engine::ExpiryPolicy::gtc;
};

struct BracketOrderRequest {
    engine::OrderSide side = engine::OrderSide::buy;
    engine::OrderType order_type = engine::OrderType::market;
    double total_volume = 0.0;
    std::optional<double> stop_loss;
    std::vector<std::pair<double, double>> take_profits;  // (fraction, price)
    std::optional<double> price;
    std::optional<double> trailing_stop_points;
    bool be_on_tp1 = false;
    double be_plus_pips = 0.0;
    std::optional<UtcMicros> expires_at;
    engine::ExpiryPolicy expires_policy = engine::ExpiryPolicy::gtc;
};

// Where frames go: the connected client's outbound queue. It must not block.
using FrameSink = std::function<void(const ojson&)>;
using FrameEnricher = std::function<ojson(ojson)>;
// Schedules fn after a delay on the event loop; answers a function that cancels it.
using PlayTimer = std::function<std::function<void()>(std::chrono::milliseconds, std::function<void()>)>;

struct PlayFrameOutcome {
    bool keep_playing = false;
    double wait_seconds = 0.0;
};

class ReplaySession {
public:
    // Builds a new idle session over stored data (warm-up included). `symbols_spec` replaces the
    // instrument catalogue for this session.
    ReplaySession(std::filesystem::path data_root, std::filesystem::path sessions_root, std::string session_id,
                  std::string name, SessionConfig config,
                  std::optional<engine::SymbolSpecMap> symbols_spec = std::nullopt,
                  std::optional<UtcMicros> created_at = std::nullopt);
    ~ReplaySession();
    ReplaySession(const ReplaySession&) = delete;
    ReplaySession& operator=(const ReplaySession&) = delete;

    static std::unique_ptr<ReplaySession> from_state(std::filesystem::path data_root,
                                                     std::filesystem::path sessions_root, const SessionState& state,
                                                     std::optional<engine::SymbolSpecMap> symbols_spec = std::nullopt);

    // ---- Read view ----
    const std::string& session_id() const { return session_id_; }
    const std::string& name() const { return name_; }
    const SessionConfig& config() const { return config_; }
    const std::filesystem::path& data_root() const { return data_root_; }
    const std::filesystem::path& sessions_root() const { return sessions_root_; }
    SessionStatus status() const { return status_; }
    double speed() const { return speed_; }
    const engine::Account& account() const { return *account_; }
    const engine::SimBroker& broker() const { return *broker_; }
    const engine::TradeJournal& journal() const { return *journal_; }
    const engine::HistoryView& history() const { return *views_.front()->history; }
    const std::vector<std::unique_ptr<ViewState>>& views() const { return views_; }
    const std::string& primary_view_id() const { return views_.front()->view_id; }
    std::optional<UtcMicros> last_processed_timestamp() const { return last_processed_; }
    const std::vector<IndicatorInstanceState>& indicators() const { return indicators_; }
    const ojson& drawings() const { return drawings_; }
    std::size_t drawing_activity_count() const { return drawing_activity_count_; }
    const ojson& trade_notes() const { return trade_notes_; }
    const std::vector<PriceAlert>& price_alerts() const { return price_alerts_; }
    const std::vector<DrawingAlert>& drawing_alerts() const { return drawing_alerts_; }
    const PropMemory& prop_memory() const { return prop_; }
    std::size_t undo_depth() const;
    const std::string& layout() const { return layout_; }
    UtcMicros created_at() const { return created_at_; }
    UtcMicros updated_at() const { return updated_at_; }
    const engine::SymbolSpecMap& symbols_spec() const { return *specs_; }
    const std::optional<std::string>& last_ai_report_id() const { return last_ai_report_id_; }
    const ojson& last_ai_analysis() const { return last_ai_analysis_; }

    // ---- Views ----
    void set_views(const std::vector<ViewRequest>& views);
    // set_views in its three stages, so that the reading can leave the loop: plan_views refuses a
    // list set_views would refuse, apply_views replaces the views with bars read for the plan (a
    // view the session changed since is read again here).
    ViewsPlan plan_views(std::vector<ViewRequest> views) const;
    void apply_views(const ViewsPlan& plan, std::vector<data::BarColumns> bars);
    void set_layout(std::string layout) { layout_ = std::move(layout); }

    // ---- Time ----
    void play(std::optional<double> speed = std::nullopt);
    void pause();
    void set_speed(double speed);
    ojson step_event();
    ojson step_bar();
    std::optional<ojson> step_back_bar();
    ojson seek(UtcMicros target);
    // One play frame, sent to the sink; the driver waits wait_seconds before the next one. Not
    // playing: nothing happens and the loop ends.
    PlayFrameOutcome play_frame();
    // With a timer set, play() drives play_frame itself on the loop; without one the caller does.
    void set_play_timer(PlayTimer timer) { play_timer_ = std::move(timer); }
    bool play_task_active() const { return static_cast<bool>(cancel_play_); }
    // Pauses and ends the play loop; a pending frame never runs.
    void stop();

    // ---- Orders ----
    engine::Order place_market_order(engine::OrderSide side, double volume, std::optional<double> stop_loss = {},
                                     std::optional<double> take_profit = {},
                                     std::optional<double> trailing_stop_points = {});
    engine::Order place_pending_order(const PendingOrderRequest& request);
    std::vector<engine::Order> place_bracket_order(const BracketOrderRequest& request);
    engine::Order modify_order(std::string_view order_id, const engine::OrderChanges& changes);
    void cancel_order(std::string_view order_id);
    engine::Position modify_position(std::string_view position_id, const engine::PositionChanges& changes);
    engine::Position move_to_breakeven(std::string_view position_id, double extra_pips = 0.0);
    engine::Fill close_position(std::string_view position_id, std::optional<double> volume = std::nullopt);
    ojson preview_risk(engine::RiskMode risk_mode, double risk_value, double sl_distance_pips) const;

    // ---- Alerts ----
    std::string add_price_alert(double price);
    void remove_price_alert(std::string_view alert_id);
    // p1, p2: objects with a numeric "price" and, for a line, an ISO instant "t".
    std::string add_drawing_alert(std::string_view kind, const ojson& p1, const ojson& p2, bool extend = false);
    void remove_drawing_alert(std::string_view alert_id);

    // ---- Chart work ----
    void add_indicator(std::string instance_id, std::string key, const ojson& params, std::string panel = "main",
                       std::string view_id = "main");
    void remove_indicator(std::string_view instance_id);
    void update_indicator_params(std::string_view instance_id, const ojson& params);
    void change_timeframe(std::string_view timeframe);
    void change_display_tz(std::string tz) { config_.display_tz = std::move(tz); }
    void set_drawings(const ojson& drawings);
    void note_drawing_created() { ++drawing_activity_count_; }
    void set_trade_note(const std::string& position_id, const TradeNoteUpdate& update);
    void set_last_ai_report_id(std::optional<std::string> id) { last_ai_report_id_ = std::move(id); }
    void set_last_ai_analysis(ojson analysis) { last_ai_analysis_ = std::move(analysis); }
    bool volume_profile_enabled() const { return vp_enabled_; }
    void set_volume_profile_config(bool enabled, std::optional<int> bin_ticks = std::nullopt,
                                   std::optional<double> value_area_pct = std::nullopt);
    ojson compute_volume_profile_range(UtcMicros start, UtcMicros end, std::optional<int> bin_ticks = std::nullopt,
                                       std::optional<double> value_area_pct = std::nullopt) const;
    // The last max(1, min(look-back, visible)) closed bars plus the forming candle.
    BarTable indicator_input(const ViewState& view) const;
    std::size_t indicator_lookback(const ViewState& view) const;

    // ---- Frames ----
    void set_emit_callback(FrameSink sink) { emit_ = std::move(sink); }
    void set_play_frame_enricher(FrameEnricher enricher) { enricher_ = std::move(enricher); }
    // A forced frame with no fills and no view closed, pushed to the sink.
    void emit_state_frame(std::size_t closed_trades_before, bool full_series = false);
    ojson snapshot(std::optional<std::size_t> history_bars = std::nullopt,
                   std::optional<std::string> view_id = std::nullopt);
    ojson get_trade_execution(std::string_view position_id, std::string_view close_time) const;

    // ---- Saving ----
    SessionState to_state();
    std::filesystem::path save();

private:
    struct Step;
    struct UndoSnapshot;

    // Resuming builds no view and reads no event: the saved state supplies both.
    ReplaySession(std::filesystem::path data_root, std::filesystem::path sessions_root, std::string session_id,
                  std::string name, SessionConfig config, std::optional<engine::SymbolSpecMap> symbols_spec,
                  std::optional<UtcMicros> created_at, bool resuming);

    std::unique_ptr<ViewState> build_view(std::string view_id, std::string timeframe, std::optional<std::string> symbol,
                                          bool seed_forming) const;
    std::unique_ptr<ViewState> view_from_bars(std::string view_id, std::string timeframe, std::string symbol,
                                              data::BarColumns bars, bool seed_forming) const;
    UtcMicros warmup_from() const;
    bool next_event(engine::PriceEvent& out);
    void open_stream();
    void close_stream();
    // The one per-event pipeline: views, broker, clock, alerts, prop-firm rules, volume profile,
    // forming candles.
    void process_event(const engine::PriceEvent& event, Step& step);
    void check_price_alerts(double bid);
    void check_drawing_alerts(double bid, UtcMicros t);
    void check_prop_rules(UtcMicros t);
    void accumulate_volume_profile(const engine::PriceEvent& event);
    void mark_finished(Step& step);

    void refuse_while_playing() const;
    void begin_manual();
    void take_undo_snapshot();
    void restore(const UndoSnapshot& snapshot);
    UtcMicros now_or_refuse() const;
    void check_prop_block() const;
    ojson checked_indicator_params(const std::string& key, const ojson& params, const ViewState& view) const;

    ojson build_frame(Step& step, bool force, bool full_series = false);
    void send_frame(Step& step, bool force, bool enrich, bool full_series = false);
    ojson account_summary() const;
    ojson prop_report(double equity) const;
    ojson position_payload(const engine::Position& p) const;
    ojson closed_trade_payload(const engine::ClosedTrade& t) const;
    ojson exposure_payload() const;
    ojson bid_ask_payload() const;
    ojson view_block(const ViewState& view, bool closed, bool full_series) const;
    ojson indicator_series(const ViewState& view, std::optional<std::size_t> points) const;
    ojson volume_profile_message() const;
    ojson price_alerts_json() const;
    ojson drawing_alerts_json() const;
    ojson symbol_spec_json(const std::string& symbol, bool with_limits) const;
    const ViewState* find_view(std::string_view view_id) const;
    std::size_t primary_visible() const { return views_.front()->history->size(); }
    void schedule_play(std::chrono::milliseconds delay);

    std::filesystem::path data_root_;
    std::filesystem::path sessions_root_;
    std::string session_id_;
    std::string name_;
    SessionConfig config_;
    std::shared_ptr<const engine::SymbolSpecMap> specs_;
    std::shared_ptr<const data::MarketDataStore> store_;
    engine::Symbol symbol_;
    config::VolumeLimits volume_limits_;
    double tick_size_ = 0.0;

    std::unique_ptr<engine::Account> account_;
    std::unique_ptr<engine::TradeJournal> journal_;
    std::unique_ptr<engine::SimBroker> broker_;
    std::unique_ptr<engine::RiskManager> risk_manager_;

    // Event source.
    std::optional<engine::SymbolEventStream> stream_;
    std::optional<engine::PriceEvent> peeked_;
    std::size_t skip_at_last_ = 0;
    std::optional<UtcMicros> last_processed_;
    std::size_t events_at_last_ = 0;
    std::optional<UtcMicros> last_paced_;

    std::vector<std::unique_ptr<ViewState>> views_;  // primary first
    std::deque<UndoSnapshot> undo_;
    std::string layout_ = "single";
    SessionStatus status_ = SessionStatus::idle;
    double speed_ = 1.0;

    std::vector<IndicatorInstanceState> indicators_;
    ojson drawings_ = ojson::array();
    std::size_t drawing_activity_count_ = 0;
    std::vector<PriceAlert> price_alerts_;
    std::vector<DrawingAlert> drawing_alerts_;
    std::optional<double> prev_bid_price_alerts_;
    std::optional<double> prev_bid_drawing_alerts_;
    ojson triggered_alerts_ = ojson::array();
    PropMemory prop_;
    bool vp_enabled_ = false;
    int vp_bin_ticks_ = 10;
    double vp_value_area_pct_ = 70.0;
    VolumeProfile vp_buckets_;
    std::optional<engine::CivilDay> vp_day_;
    ojson trade_notes_ = ojson::object();
    std::optional<std::string> last_ai_report_id_;
    ojson last_ai_analysis_ = nullptr;

    FrameSink emit_;
    FrameEnricher enricher_;
    PlayTimer play_timer_;
    std::function<void()> cancel_play_;
    UtcMicros created_at_ = 0;
    UtcMicros updated_at_ = 0;

    std::vector<engine::Fill> fill_buffer_;  // reused by the play loop
};

}  // namespace corvane::ui::replay
