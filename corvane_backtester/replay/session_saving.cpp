/*
 * Flattens a session into a SessionState and rebuilds a session from one. Saving pauses playback
 * first, then copies broker, journal, account, view, alert and prop-rule data. Loading constructs
 * the session and refills those parts through their restore calls, refusing malformed alerts on
 * the way. The event stream is not stored: the last timestamp and the count of events processed at
 * it tell the next read where to resume.
 */
#include "corvane_backtester/replay/session.hpp"

#include <algorithm>
#include <utility>

#include "corvane_backtester/replay/detail/session_parts.hpp"

namespace corvane::ui::replay {

namespace fs = std::filesystem;
using namespace corvane::engine;
using detail::parse_anchor;

// ---- Saving and resuming ------------------------------------------------------------------------

SessionState ReplaySession::to_state() {
    // Building the state also stamps the session's own update time, which is why this method is
    // not const.
    updated_at_ = common::now_utc();
    SessionState s;
    s.session_id = session_id_;
    s.name = name_;
    s.created_at = created_at_;
    s.updated_at = updated_at_;
    s.config = config_;
    s.status = std::string(to_string(status_));
    s.speed = speed_;
    s.last_processed_timestamp = last_processed_;
    s.account_balance = account_->balance;
    for (const Position& p : broker_->positions_view()) s.positions.push_back(position_to_dict(p));
    for (const Order& o : broker_->pending_orders_view()) s.pending_orders.push_back(order_to_dict(o));
    for (const ClosedTrade& t : journal_->trades_view()) s.closed_trades.push_back(closed_trade_to_dict(t));
    for (const EquityPoint& p : account_->equity_curve) s.equity_curve.push_back(equity_point_to_dict(p));
    s.indicators = indicators_;
    s.drawings = drawings_;
    s.price_alerts = price_alerts_json();
    s.drawing_alerts = drawing_alerts_json();
    s.layout = layout_;
    for (const auto& v : views_) s.views.push_back({v->view_id, v->timeframe, v->symbol});
    // Without a quote both prices stay unset, and loading then leaves the previous bids for alerts
    // unset too.
    if (const auto px = broker_->get_bid_ask(symbol_)) {
        s.last_bid = px->bid;
        s.last_ask = px->ask;
    }
    s.prop_peak_equity = prop_.peak_equity;
    s.prop_daily_anchor_equity = prop_.daily_anchor_equity;
    s.prop_daily_anchor_date = prop_.daily_anchor_date;
    s.prop_violated = prop_.violated;
    s.prop_target_reached = prop_.target_reached;
    s.trade_notes = trade_notes_;
    s.last_ai_report_id = last_ai_report_id_;
    s.last_ai_analysis = last_ai_analysis_;
    s.vp_enabled = vp_enabled_;
    s.vp_bin_ticks = vp_bin_ticks_;
    s.vp_value_area_pct = vp_value_area_pct_;
    s.vp_day_key = vp_day_;
    s.vp_buckets = vp_buckets_.buckets();
    s.bracket_config = broker_->bracket_config();
    s.last_rollover_date = broker_->last_rollover_date();
    for (const Fill& f : broker_->fills()) s.fills.push_back(fill_to_dict(f));
    // Goes with the last timestamp: alone, the time could not tell how many of the events sharing
    // it were already applied.
    s.events_at_last_timestamp = events_at_last_;
    return s;
}

fs::path ReplaySession::save() {
    // Must come before to_state so that the stored status is not "playing". A timer still waiting
    // finds the session paused and does not continue the loop.
    pause();
    return save_session_state(sessions_root_, to_state());
}

std::unique_ptr<ReplaySession> ReplaySession::from_state(fs::path data_root, fs::path sessions_root,
                                                         const SessionState& st,
                                                         std::optional<SymbolSpecMap> symbols_spec) {
    // Owned from the start, so an exception thrown by any check below frees the half-built
    // session.
    std::unique_ptr<ReplaySession> s(new ReplaySession(std::move(data_root), std::move(sessions_root), st.session_id,
                                                       st.name, st.config, std::move(symbols_spec), st.created_at,
                                                       true));
    s->updated_at_ = st.updated_at;
    // Any other text, "playing" included, loads as paused, so a restored session does not start
    // moving by itself.
    s->status_ = st.status == "finished" ? SessionStatus::finished
                 : st.status == "idle"   ? SessionStatus::idle
                                         : SessionStatus::paused;
    // Goes through the setter, so a stored speed that is zero, negative or not finite is refused
    // on loading as well.
    s->set_speed(st.speed);
    // The journal receives its past trades before it is attached to the broker; keep this order.
    for (const ojson& t : st.closed_trades) s->journal_->record(closed_trade_from_dict(t));
    s->broker_->attach_journal(*s->journal_);
    for (const ojson& p : st.positions) s->broker_->restore_position(position_from_dict(p));
    for (const ojson& o : st.pending_orders) s->broker_->restore_pending_order(order_from_dict(o));
    std::vector<EquityPoint> points;
    for (const ojson& p : st.equity_curve) points.push_back(equity_point_from_dict(p));
    s->account_->restore_saved(st.account_balance, std::move(points));
    s->indicators_ = st.indicators;
    s->drawings_ = st.drawings;
    for (const ojson& a : st.price_alerts) {
        if (!a.is_object() || !a.contains("id") || !a.contains("price") || !a["price"].is_number()) {
            throw SessionFileError("sesión ilegible: alerta de precio inválida");
        }
        s->price_alerts_.push_back({a["id"].get<std::string>(), a["price"].get<double>()});
    }
    for (const ojson& a : st.drawing_alerts) {
        if (!a.is_object()) throw SessionFileError("sesión ilegible: alerta geométrica inválida");
        const std::string kind = a.value("kind", "");
        const bool line = kind == "line";
        DrawingAlert d;
        // A bad anchor raises SessionError, the type used for refused user actions; here it is
        // turned into a file error that keeps the original text.
        try {
            d.p1 = parse_anchor(a.value("p1", ojson()), "p1", line);
            d.p2 = parse_anchor(a.value("p2", ojson()), "p2", line);
        } catch (const SessionError& e) {
            throw SessionFileError(std::string("sesión ilegible: alerta geométrica inválida: ") + e.what());
        }
        // An unknown kind must not get through, because drawing_levels treats whatever is not
        // "rect" as a line and dereferences the anchor times.
        if (kind != "line" && kind != "rect") throw SessionFileError("sesión ilegible: alerta geométrica inválida");
        d.id = a.value("id", "");
        d.kind = kind;
        d.extend = a.value("extend", false);
        d.p1_raw = a["p1"];
        d.p2_raw = a["p2"];
        s->drawing_alerts_.push_back(std::move(d));
    }
    s->trade_notes_ = st.trade_notes;
    s->last_ai_report_id_ = st.last_ai_report_id;
    s->last_ai_analysis_ = st.last_ai_analysis;
    // A value missing from the state leaves what the constructor set.
    if (st.prop_peak_equity) s->prop_.peak_equity = *st.prop_peak_equity;
    if (st.prop_daily_anchor_equity) s->prop_.daily_anchor_equity = *st.prop_daily_anchor_equity;
    s->prop_.daily_anchor_date = st.prop_daily_anchor_date;
    s->prop_.violated = st.prop_violated;
    s->prop_.target_reached = st.prop_target_reached;
    // Both prices are needed. Otherwise the first event merely records its bid and cannot fire an
    // alert.
    if (st.last_bid && st.last_ask) {
        s->broker_->set_latest_prices(s->symbol_, *st.last_bid, *st.last_ask);
        // The uninterrupted session compared its next event with this bid too.
        s->prev_bid_price_alerts_ = *st.last_bid;
        s->prev_bid_drawing_alerts_ = *st.last_bid;
    }
    for (const auto& [id, settings] : st.bracket_config) s->broker_->restore_bracket_settings(id, settings);
    s->broker_->restore_last_rollover_date(st.last_rollover_date);
    for (const ojson& f : st.fills) s->broker_->restore_fill(fill_from_dict(f));
    s->last_processed_ = st.last_processed_timestamp;
    // A timestamp implies at least one processed event, so a stored count of 0 becomes 1; with 0
    // that event would be applied twice. With no timestamp the count is 0.
    s->events_at_last_ = st.last_processed_timestamp ? std::max<std::size_t>(st.events_at_last_timestamp, 1) : 0;
    s->layout_ = st.layout;
    // The step methods read closed[0], so a session needs at least one view; an empty list gets a
    // "main" view on the configured timeframe.
    if (st.views.empty()) {
        s->views_.push_back(s->build_view("main", s->config_.display_timeframe, std::nullopt, false));
    } else {
        // The stored order is kept, because the view at index 0 decides when a bar step ends.
        for (const StoredView& v : st.views)
            s->views_.push_back(s->build_view(v.view_id, v.timeframe, v.symbol, false));
    }
    s->vp_enabled_ = st.vp_enabled;
    s->vp_bin_ticks_ = st.vp_bin_ticks;
    s->vp_value_area_pct_ = st.vp_value_area_pct;
    // Restored along with the buckets: with the day missing, the next event would count as a new
    // day and empty the profile.
    s->vp_day_ = st.vp_day_key;
    s->vp_buckets_.restore(st.vp_buckets);
    return s;
}

}  // namespace corvane::ui::replay
