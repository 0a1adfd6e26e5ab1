/*
 * Turns the replay session's live state into the JSON the client receives, in two forms: a full
 * snapshot and an incremental frame. Both read the views, broker, account and journal through the
 * same payload helpers, so a position or an indicator looks alike in either. A frame is built from
 * a Step, which carries the fills, the closed flag per view and the number of closed trades before
 * the step, and then passes through the optional enricher to the sink. Building a frame also
 * empties the queue of triggered alerts, whereas a snapshot leaves that queue alone. A separate
 * lookup finds the fills behind one closed trade.
 */
#include "corvane_backtester/replay/session.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/replay/detail/session_parts.hpp"

namespace corvane::ui::replay {

using namespace corvane::engine;
using common::kMicrosPerDay;

namespace {

// Reasons that mark a fill as opening a position. get_trade_execution treats every other reason as
// a closing one, so a new kind of opening fill has to be listed here or it could be returned as a
// close.
constexpr const char* kOpenFillReasons[] = {"stop_fill", "limit_fill", "market_fill"};

ojson bar_client_form(const Bar& b) {
    ojson d = ojson::object();
    d["timestamp_utc"] = common::iso_utc(b.timestamp_utc);
    d["open"] = b.open_bid;
    d["high"] = b.high_bid;
    d["low"] = b.low_bid;
    d["close"] = b.close_bid;
    // JSON has no number for NaN or infinity, so such a volume goes out as null.
    d["volume"] = std::isfinite(b.volume) ? ojson(b.volume) : ojson(nullptr);
    return d;
}

ojson fill_payload(const Fill& f) { return fill_to_dict(f); }

}  // namespace

// ---- Payloads, frames and snapshots -------------------------------------------------------------

ojson ReplaySession::prop_report(double equity) const {
    if (!config_.has_prop_rules()) return nullptr;
    // A ratio over a zero or negative base is reported as null instead of dividing. With a daily
    // anchor of 10000 and equity of 9600 the daily loss is 4.0; equity above the anchor gives a
    // negative loss.
    const auto pct = [](double num, double den) { return den > 0.0 ? ojson(num / den * 100.0) : ojson(nullptr); };
    ojson d = ojson::object();
    d["daily_loss_pct"] = pct(prop_.daily_anchor_equity - equity, prop_.daily_anchor_equity);
    d["daily_loss_limit_pct"] = common::value_or_null(config_.prop_daily_loss_limit_pct);
    d["drawdown_pct"] = pct(prop_.peak_equity - equity, prop_.peak_equity);
    d["max_drawdown_pct"] = common::value_or_null(config_.prop_max_drawdown_pct);
    d["profit_pct"] = pct(equity - config_.initial_balance, config_.initial_balance);
    d["profit_target_pct"] = common::value_or_null(config_.prop_profit_target_pct);
    d["violated"] = common::value_or_null(prop_.violated);
    d["target_reached"] = prop_.target_reached;
    return d;
}

// The margin state is computed once and its equity is passed on to prop_report, so the rule
// percentages and the equity shown beside them come from the same figure.
ojson ReplaySession::account_summary() const {
    const MarginState m = account_->margin_state(broker_->positions_view(), *broker_);
    ojson d = ojson::object();
    d["currency"] = account_->currency;
    d["balance"] = account_->balance;
    d["equity"] = m.equity;
    d["used_margin"] = m.used_margin;
    d["free_margin"] = m.equity - m.used_margin;
    d["margin_level_pct"] = common::value_or_null(m.margin_level_pct());
    d["margin_call_active"] = broker_->margin_call_active();
    d["prop_rules"] = prop_report(m.equity);
    return d;
}

ojson ReplaySession::position_payload(const Position& p) const {
    ojson d = position_to_dict(p);
    const double pnl = account_->position_pnl(p, *broker_);
    const double pip = broker_->specs().get(p.symbol).spec.pip_size;
    const auto px = broker_->get_bid_ask(p.symbol);
    const double vpp = risk_manager_->value_per_pip_per_lot(p.symbol, *broker_);
    d["pnl_account_currency"] = pnl;
    if (px) {
        // A position is valued at the price that would close it: a buy at the bid, a sell at the
        // ask.
        const double current = p.side == OrderSide::buy ? px->bid : px->ask;
        // The side's sign makes a gain positive both ways. A sell opened at 1.1000 with the ask at
        // 1.0980 and a pip of 0.0001 gives (-0.0020) * -1 / 0.0001 = 20 pips.
        d["pnl_pips"] = (current - p.open_price) * sign(p.side) / pip;
        d["sl_distance_pips"] = p.stop_loss ? ojson(std::fabs(current - *p.stop_loss) / pip) : ojson(nullptr);
        d["tp_distance_pips"] = p.take_profit ? ojson(std::fabs(current - *p.take_profit) / pip) : ojson(nullptr);
        // Measured from the current price to the present stop, not from the open. With 20 pips to
        // the stop, 10 per pip per lot and 0.5 lots the figure is 100. The distance is absolute,
        // so it does not tell on which side of the price the stop lies.
        d["remaining_risk_account_currency"] =
            p.stop_loss ? ojson(std::fabs(current - *p.stop_loss) / pip * vpp * p.volume) : ojson(nullptr);
    } else {
        d["pnl_pips"] = nullptr;
        d["sl_distance_pips"] = nullptr;
        d["tp_distance_pips"] = nullptr;
        d["remaining_risk_account_currency"] = nullptr;
    }
    ojson r = nullptr;
    // The R multiple uses the stop held at the open, so moving the stop later does not change its
    // base. A position opened without a stop has no R, and a stop equal to the open price gives
    // zero risk, which stays null instead of being divided by.
    if (p.stop_loss_at_open) {
        const double initial = std::fabs(p.open_price - *p.stop_loss_at_open) / pip * vpp * p.volume;
        if (initial != 0.0) r = pnl / initial;
    }
    d["r_multiple"] = r;
    return d;
}

ojson ReplaySession::closed_trade_payload(const ClosedTrade& t) const {
    ojson d = closed_trade_to_dict(t);
    ojson r = nullptr, initial_risk = nullptr;
    // Checking the catalogue first leaves both risk fields null for a trade whose symbol the
    // session does not know, and the rest of the payload is still built.
    if (t.stop_loss_at_open && specs_->contains(t.symbol)) {
        const Symbol s(t.symbol);
        const double pip = broker_->specs().get(s).spec.pip_size;
        // The pip value is asked for while the payload is built; it is not stored with the trade.
        const double vpp = risk_manager_->value_per_pip_per_lot(s, *broker_);
        const double initial = std::fabs(t.open_price - *t.stop_loss_at_open) / pip * vpp * t.volume;
        if (initial != 0.0) {
            r = t.pnl_account_currency / initial;
            initial_risk = initial;
        }
    }
    d["r_multiple"] = r;
    d["initial_risk_account_currency"] = initial_risk;
    // Notes are keyed by position id, so closed trades that share a position also share its note.
    // A missing or malformed entry falls back to empty text, no tags and nulls, which keeps the
    // four keys present for the client.
    const auto note = trade_notes_.find(t.position_id);
    const bool has = note != trade_notes_.end() && note->is_object();
    d["note"] = has ? note->value("note", ojson("")) : ojson("");
    d["tags"] = has ? note->value("tags", ojson::array()) : ojson::array();
    d["playbook_id"] = has ? note->value("playbook_id", ojson(nullptr)) : ojson(nullptr);
    d["followed_plan"] = has ? note->value("followed_plan", ojson(nullptr)) : ojson(nullptr);
    return d;
}

ojson ReplaySession::exposure_payload() const {
    const auto positions = broker_->positions_view();
    // Null means no open position. Opposite positions that cancel out still produce two entries,
    // with a net of zero.
    if (positions.empty()) return nullptr;
    const config::SymbolSpec& spec = specs_->at(config_.symbol);
    double net = 0.0;
    for (const Position& p : positions) net += p.volume * sign(p.side);
    // Lots become base currency units, and the quote side is the opposite amount at the mid price.
    // Buying 1.0 and selling 0.4 lots nets 0.6; with a contract of 100000 that is 60000 base, and
    // at a mid of 1.10 it is -66000 quote.
    const double base = net * spec.contract_size();
    const auto px = broker_->get_bid_ask(symbol_);
    const std::optional<double> quote = px ? std::optional<double>(-base * px->mid()) : std::nullopt;
    const auto entry = [&](const std::string& currency, std::optional<double> amount) {
        // Stays null in two cases: the amount itself is unknown because there is no price yet, or
        // no conversion to the account currency can be made.
        ojson equivalent = nullptr;
        if (amount) {
            try {
                equivalent = convert_amount(*amount, currency, account_->currency, *broker_);
            } catch (const ConversionError&) {
                // The panel never fails for lack of a conversion price.
            }
        }
        return ojson{{"currency", currency},
                     {"net_exposure", common::value_or_null(amount)},
                     {"account_currency_equivalent", equivalent}};
    };
    return ojson::array({entry(spec.base_currency(), base), entry(spec.quote_currency(), quote)});
}

ojson ReplaySession::bid_ask_payload() const {
    const auto px = broker_->get_bid_ask(symbol_);
    if (!px) return ojson{{"bid", nullptr}, {"ask", nullptr}};
    return ojson{{"bid", px->bid}, {"ask", px->ask}};
}

ojson ReplaySession::view_block(const ViewState& v, bool closed, bool full_series) const {
    ojson d = ojson::object();
    d["timeframe"] = v.timeframe;
    d["symbol"] = v.symbol;
    d["closed_bar"] = closed && !v.history->empty() ? bar_client_form(v.history->bar(0)) : ojson(nullptr);
    d["forming_bar"] = v.forming_bar ? v.forming_bar->to_dict() : ojson(nullptr);
    d["bar_closed"] = closed;
    // A closed bar needs two indicator points, the final value of the candle that just closed and
    // the value of the one now forming. Otherwise the last point is enough, and no limit asks for
    // the full series.
    d["indicators"] = indicator_series(v, full_series ? std::nullopt : std::optional<std::size_t>(closed ? 2 : 1));
    return d;
}

ojson ReplaySession::build_frame(Step& step, bool force, bool full_series) {
    ojson views = ojson::object();
    for (std::size_t i = 0; i < views_.size(); ++i) {
        // The closed flags are matched to views by position, so the step must hold one flag per
        // view in the order of views_.
        views[views_[i]->view_id] = view_block(*views_[i], step.closed[i] != 0, full_series);
    }
    // This refers into views, so no key may be added to views and it must not be moved from while
    // primary is still read. That is why the frame takes a copy of it below.
    const ojson& primary = views[views_.front()->view_id];
    ojson f = ojson::object();
    f["type"] = "frame";
    f["status"] = std::string(to_string(status_));
    f["closed_bar"] = primary["closed_bar"];
    f["forming_bar"] = primary["forming_bar"];
    f["bar_closed"] = primary["bar_closed"];
    f["views"] = views;
    f["primary_view_id"] = views_.front()->view_id;
    f["last_timestamp_utc"] = last_processed_ ? ojson(common::iso_utc(*last_processed_)) : ojson(nullptr);
    f["indicators"] = primary["indicators"];
    ojson fills = ojson::array();
    for (const Fill& fl : step.fills) fills.push_back(fill_payload(fl));
    f["fills"] = std::move(fills);
    ojson positions = ojson::array();
    for (const Position& p : broker_->positions_view()) positions.push_back(position_payload(p));
    f["positions"] = std::move(positions);
    ojson pending = ojson::array();
    for (const Order& o : broker_->pending_orders_view()) pending.push_back(order_to_dict(o));
    f["pending_orders"] = std::move(pending);
    ojson delta = ojson::array();
    const auto& trades = journal_->trades_view();
    // Sends the trades added since the step began: with 3 before and 5 now, those at index 3 and
    // 4. The clamp covers a journal that has become shorter than the earlier count, where the
    // delta is simply empty.
    for (std::size_t i = std::min(step.trades_before, trades.size()); i < trades.size(); ++i) {
        delta.push_back(closed_trade_payload(trades[i]));
    }
    f["closed_trades_delta"] = std::move(delta);
    f["account"] = account_summary();
    f["bid_ask"] = bid_ask_payload();
    f["exposure"] = exposure_payload();
    f["price_alerts"] = price_alerts_json();
    f["drawing_alerts"] = drawing_alerts_json();
    // Hands the crossed alerts over and leaves an empty list, so an alert is reported in one
    // frame. A frame that is built and then dropped would lose them.
    f["triggered_alerts"] = std::exchange(triggered_alerts_, ojson::array());
    f["volume_profile"] = volume_profile_message();
    f["force"] = force;
    updated_at_ = common::now_utc();
    return f;
}

void ReplaySession::send_frame(Step& step, bool force, bool enrich, bool full_series) {
    // Stamped before the check for a client, so the session's update time advances even when
    // nobody is connected.
    updated_at_ = common::now_utc();
    // Without a client nothing is built, so crossed alerts wait for the next connected frame.
    if (!emit_) return;
    ojson frame = build_frame(step, force, full_series);
    if (enrich && enricher_) frame = enricher_(std::move(frame));
    emit_(frame);
}

void ReplaySession::emit_state_frame(std::size_t closed_trades_before, bool full_series) {
    // The flags are sized to the views because build_frame indexes them without a check. The
    // caller's trade count decides which closed trades the frame reports, so it has to be taken
    // before the action that may close some.
    Step step{{}, std::vector<char>(views_.size(), 0), closed_trades_before};
    send_frame(step, true, false, full_series);
}

ojson ReplaySession::symbol_spec_json(const std::string& symbol, bool with_limits) const {
    const auto it = specs_->find(symbol);
    if (it == specs_->end()) return nullptr;
    ojson d = it->second.raw();
    // The limits held are those of the session's own symbol, so the snapshot requests them for
    // that one and not for the views. They are written to a copy, and the catalogue entry stays as
    // it was.
    if (with_limits) {
        d["min_lot"] = volume_limits_.min;
        d["max_lot"] = volume_limits_.max;
        d["lot_step"] = volume_limits_.step;
    }
    return d;
}

ojson ReplaySession::snapshot(std::optional<std::size_t> history_bars, std::optional<std::string> view_id) {
    const auto bars_for = [&](const ViewState& v) {
        std::size_t n;
        // A requested count applies to the named view, or to every view when none is named; the
        // remaining views use the default below.
        if (history_bars && (!view_id || *view_id == v.view_id)) {
            n = std::min(*history_bars, SNAPSHOT_BARS_HARD_CAP);
        } else {
            const UtcMicros len =
                v.tf.is_intraday() || v.tf.unit == data::TimeframeUnit::day ? v.history->bar_length() : 0;
            const std::size_t per_day = len > 0 ? static_cast<std::size_t>(kMicrosPerDay / len) : 0;
            // Beyond 24 bars a day, or without a usable bar length, the default is 300 bars.
            // Coarser views cover the warm-up days: 30 days at H1 want 24 * 30 = 720 bars, while
            // at H4 the 180 wanted are raised to 300. M30 has 48 a day and so gets 300.
            if (len <= 0 || per_day > 24) {
                n = 300;
            } else {
                const std::size_t want = static_cast<std::size_t>(config_.warmup_lookback_days) * per_day;
                n = std::max<std::size_t>(300, std::min(want, SNAPSHOT_BARS_HARD_CAP));
            }
        }
        // A request for zero bars still yields one. The loop below follows the window's own size
        // and not this count.
        const std::size_t count = std::max<std::size_t>(1, std::min(n, v.history->size()));
        ojson bars = ojson::array();
        const BarWindow w = v.history->window(static_cast<std::int64_t>(count));
        for (std::size_t i = 0; i < w.size(); ++i) bars.push_back(bar_client_form(w[i]));
        return bars;
    };
    ojson views = ojson::object();
    for (const auto& v : views_) {
        ojson block = ojson::object();
        block["timeframe"] = v->timeframe;
        block["symbol"] = v->symbol;
        block["symbol_spec"] = symbol_spec_json(v->symbol, false);
        block["bars"] = bars_for(*v);
        block["forming_bar"] = v->forming_bar ? v->forming_bar->to_dict() : ojson(nullptr);
        block["indicators"] = indicator_series(*v, std::nullopt);
        views[v->view_id] = std::move(block);
    }
    const ojson& primary = views[views_.front()->view_id];
    ojson s = ojson::object();
    s["type"] = "snapshot";
    s["session_id"] = session_id_;
    s["name"] = name_;
    s["status"] = std::string(to_string(status_));
    s["speed"] = speed_;
    s["config"] = to_dict(config_);
    s["symbol_spec"] = symbol_spec_json(config_.symbol, true);
    s["layout"] = layout_;
    s["primary_view_id"] = views_.front()->view_id;
    s["views"] = views;
    s["bars"] = primary["bars"];
    s["forming_bar"] = primary["forming_bar"];
    s["indicators"] = primary["indicators"];
    s["last_timestamp_utc"] = last_processed_ ? ojson(common::iso_utc(*last_processed_)) : ojson(nullptr);
    s["account"] = account_summary();
    s["bid_ask"] = bid_ask_payload();
    s["exposure"] = exposure_payload();
    ojson positions = ojson::array();
    for (const Position& p : broker_->positions_view()) positions.push_back(position_payload(p));
    s["positions"] = std::move(positions);
    ojson pending = ojson::array();
    for (const Order& o : broker_->pending_orders_view()) pending.push_back(order_to_dict(o));
    s["pending_orders"] = std::move(pending);
    ojson trades = ojson::array();
    for (const ClosedTrade& t : journal_->trades_view()) trades.push_back(closed_trade_payload(t));
    s["closed_trades"] = std::move(trades);
    ojson curve = ojson::array();
    const auto& points = account_->equity_curve;
    // Keeps the newest 200 points: 950 points start at index 750. The comparison comes first
    // because the subtraction is unsigned and would wrap around on a shorter curve.
    for (std::size_t i = points.size() > 200 ? points.size() - 200 : 0; i < points.size(); ++i) {
        curve.push_back(equity_point_to_dict(points[i]));
    }
    s["equity_curve"] = std::move(curve);
    s["drawings"] = drawings_;
    s["price_alerts"] = price_alerts_json();
    s["drawing_alerts"] = drawing_alerts_json();
    s["last_ai_report_id"] = common::value_or_null(last_ai_report_id_);
    s["last_ai_analysis"] = last_ai_analysis_;
    s["volume_profile"] = volume_profile_message();
    s["volume_profile_config"] =
        ojson{{"enabled", vp_enabled_}, {"bin_ticks", vp_bin_ticks_}, {"value_area_pct", vp_value_area_pct_}};
    return s;
}

ojson ReplaySession::get_trade_execution(std::string_view position_id, std::string_view close_time) const {
    ojson open = nullptr, close = nullptr;
    for (const Fill& f : broker_->fills()) {
        if (!f.position_id || *f.position_id != position_id) continue;
        const bool opening = std::any_of(std::begin(kOpenFillReasons), std::end(kOpenFillReasons),
                                         [&](const char* r) { return f.reason == r; });
        if (opening) {
            // The first opening fill of the position is kept and later ones are ignored.
            if (open.is_null()) open = fill_payload(f);
        } else if (close.is_null() && common::iso_utc(f.timestamp_utc) == close_time) {
            close = fill_payload(f);
        }
    }
    return ojson{{"open_fill", open}, {"close_fill", close}};
}

}  // namespace corvane::ui::replay
