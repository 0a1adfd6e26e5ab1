/*
 * Screens trading requests and alert edits, then hands them to the session's broker or alert
 * lists. New orders pass three gates before the broker is called: finite numbers, the prop-rule
 * block, and the time of the last processed event. Edits, cancellations and closes skip the
 * prop-rule block, so exposure can still be reduced after a limit has tripped. Alerts added here
 * wait in two vectors that the per-event checks scan against each new bid. The alert JSON builders
 * also supply the form in which alerts are saved.
 */
#include "corvane_backtester/replay/session.hpp"

#include <utility>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/replay/detail/session_parts.hpp"

namespace corvane::ui::replay {

using namespace corvane::engine;
using detail::parse_anchor;
using detail::require_finite;

// ---- Orders ------------------------------------------------------------------------------------

UtcMicros ReplaySession::now_or_refuse() const {
    // Orders carry simulated time, the timestamp of the last processed event, not the wall clock.
    // Before the first event there is no such time, so the request is refused.
    if (!last_processed_) throw SessionError("todavía no hay precio: avanza al menos un evento antes de operar");
    return *last_processed_;
}

// The violation is a latch: the per-event check sets it and does not clear it when equity
// recovers. Restoring an undo snapshot from before the violation lifts the block.
void ReplaySession::check_prop_block() const {
    if (!prop_.violated) return;
    if (*prop_.violated == "daily_loss") {
        throw SessionError("pérdida diaria máxima alcanzada (regla de prop-firm de la sesión)");
    }
    // Every reason other than "daily_loss" ends here; the per-event check writes just one other,
    // "max_drawdown".
    throw SessionError("drawdown máximo alcanzado (regla de prop-firm de la sesión)");
}

Order ReplaySession::place_market_order(OrderSide side, double volume, std::optional<double> stop_loss,
                                        std::optional<double> take_profit, std::optional<double> trailing) {
    require_finite("volume", volume);
    require_finite("stop_loss", stop_loss);
    require_finite("take_profit", take_profit);
    require_finite("trailing_stop_points", trailing);
    // Runs after the number checks, so a malformed number is reported first even while the session
    // is blocked.
    check_prop_block();
    Order order = make_order(Order{.symbol = symbol_,
                                   .side = side,
                                   .order_type = OrderType::market,
                                   .volume = volume,
                                   .stop_loss = stop_loss,
                                   .take_profit = take_profit,
                                   .trailing_stop_points = trailing});
    // now_or_refuse is evaluated as an argument, so if it throws the broker has not been entered
    // and the local order is simply discarded.
    return broker_->place_order(std::move(order), now_or_refuse());
}

Order ReplaySession::place_pending_order(const PendingOrderRequest& r) {
    require_finite("volume", r.volume);
    require_finite("price", r.price);
    require_finite("stop_limit_price", r.stop_limit_price);
    require_finite("stop_loss", r.stop_loss);
    require_finite("take_profit", r.take_profit);
    require_finite("trailing_stop_points", r.trailing_stop_points);
    check_prop_block();
    // Designated initialisers must follow the declaration order of Order, so a new field has to be
    // inserted at its declared position. The symbol comes from the session, not from the request.
    Order order = make_order(Order{.symbol = symbol_,
                                   .side = r.side,
                                   .order_type = r.order_type,
                                   .volume = r.volume,
                                   .price = r.price,
                                   .stop_limit_price = r.stop_limit_price,
                                   .stop_loss = r.stop_loss,
                                   .take_profit = r.take_profit,
                                   .trailing_stop_points = r.trailing_stop_points,
                                   .expires_at = r.expires_at,
                                   .expires_policy = r.expires_policy});
    return broker_->place_order(std::move(order), now_or_refuse());
}

std::vector<Order> ReplaySession::place_bracket_order(const BracketOrderRequest& r) {
    require_finite("total_volume", r.total_volume);
    require_finite("stop_loss", r.stop_loss);
    require_finite("price", r.price);
    require_finite("trailing_stop_points", r.trailing_stop_points);
    require_finite("be_plus_pips", r.be_plus_pips);
    // Both halves of a leg are checked, the fraction and its price. An empty list passes this
    // loop.
    for (const auto& [fraction, price] : r.take_profits) {
        require_finite("take_profits", fraction);
        require_finite("take_profits", price);
    }
    check_prop_block();
    BracketRequest req;
    req.symbol = symbol_;
    req.side = r.side;
    req.order_type = r.order_type;
    req.total_volume = r.total_volume;
    req.stop_loss = r.stop_loss;
    req.take_profits = r.take_profits;
    req.price = r.price;
    req.trailing_stop_points = r.trailing_stop_points;
    req.be_on_tp1 = r.be_on_tp1;
    req.be_plus_pips = r.be_plus_pips;
    req.expires_at = r.expires_at;
    req.expires_policy = r.expires_policy;
    // Taken last, directly before the broker call: without a processed event this throws and no
    // leg has been placed.
    req.timestamp = now_or_refuse();
    return broker_->place_bracket_order(req);
}

// Needs neither the prop-rule check nor the clock, so a resting order can still be changed after a
// violation.
Order ReplaySession::modify_order(std::string_view order_id, const OrderChanges& c) {
    require_finite("price", c.price);
    require_finite("stop_limit_price", c.stop_limit_price);
    require_finite("stop_loss", c.stop_loss);
    require_finite("take_profit", c.take_profit);
    require_finite("trailing_stop_points", c.trailing_stop_points);
    require_finite("trailing_activation_points", c.trailing_activation_points);
    require_finite("trailing_step_points", c.trailing_step_points);
    return broker_->modify_order(order_id, c);
}

void ReplaySession::cancel_order(std::string_view order_id) { broker_->cancel_order(order_id); }

Position ReplaySession::modify_position(std::string_view position_id, const PositionChanges& c) {
    require_finite("stop_loss", c.stop_loss);
    require_finite("take_profit", c.take_profit);
    require_finite("trailing_stop_points", c.trailing_stop_points);
    require_finite("trailing_activation_points", c.trailing_activation_points);
    require_finite("trailing_step_points", c.trailing_step_points);
    return broker_->modify_position(position_id, c);
}

Position ReplaySession::move_to_breakeven(std::string_view position_id, double extra_pips) {
    require_finite("extra_pips", extra_pips);
    return broker_->move_to_breakeven(position_id, extra_pips);
}

// Closing is stamped with simulated time like an opening order, but is not subject to the
// prop-rule block. An absent volume is handed to the broker as it is.
Fill ReplaySession::close_position(std::string_view position_id, std::optional<double> volume) {
    require_finite("volume", volume);
    return broker_->close_position(position_id, now_or_refuse(), volume);
}

// Sizes a hypothetical trade from current equity without placing anything. The lot fields are
// filled in each time, while the margin fields need a quote for the symbol.
ojson ReplaySession::preview_risk(RiskMode risk_mode, double risk_value, double sl_distance_pips) const {
    require_finite("risk_value", risk_value);
    require_finite("sl_distance_pips", sl_distance_pips);
    const auto positions = broker_->positions_view();
    const double equity = account_->equity(positions, *broker_);
    const LotSizeResult r =
        risk_manager_->lot_size_for_risk(symbol_, equity, risk_mode, risk_value, sl_distance_pips, *broker_);
    ojson d = ojson::object();
    d["lots"] = r.lots;
    d["risk_money_account_currency"] = r.risk_money_account_currency;
    d["risk_money_actual_account_currency"] = r.risk_money_actual_account_currency;
    d["value_per_pip_account_currency"] = r.value_per_pip_account_currency;
    d["rounded_down"] = r.rounded_down;
    d["clamped_to_min"] = r.clamped_to_min;
    d["clamped_to_max"] = r.clamped_to_max;
    // Without a quote these keys are absent rather than null, so a reader must test for them.
    if (const auto px = broker_->get_bid_ask(symbol_)) {
        const double required = account_->required_margin(symbol_, r.lots, px->mid(), *broker_);
        const double used_before = account_->used_margin(positions, *broker_);
        const double used_after = used_before + required;
        // Example: equity 10000, margin in use 1500 and 500 more required give 10000 / 2000 * 100
        // = 500 percent. With no margin in use afterwards the ratio is undefined and the field
        // becomes null.
        const std::optional<double> projected =
            used_after > 0.0 ? std::optional<double>(equity / used_after * 100.0) : std::nullopt;
        const double threshold = account_->margin_call_level_pct * MARGIN_WARNING_BUFFER;
        d["required_margin_account_currency"] = required;
        d["free_margin_before_account_currency"] = equity - used_before;
        d["free_margin_after_account_currency"] = equity - used_after;
        d["projected_margin_level_pct"] = common::value_or_null(projected);
        // An undefined level gives no warning; a level equal to the threshold does.
        d["margin_call_warning"] = projected.has_value() && *projected <= threshold;
    }
    return d;
}

// ---- Alerts ---------------------------------------------------------------------------------------

std::string ReplaySession::add_price_alert(double price) {
    require_finite("price", price);
    PriceAlert a{common::random_hex12(), price};
    // The stored previous bid is left alone, so the next event is compared with the last processed
    // one. With that bid at 1.0990, an alert at 1.1000 fires if the next bid is 1.1005.
    price_alerts_.push_back(a);
    return a.id;
}

void ReplaySession::remove_price_alert(std::string_view id) {
    // An unknown id removes nothing and raises no error, which also covers an alert that has
    // already fired and been erased.
    std::erase_if(price_alerts_, [&](const PriceAlert& a) { return a.id == id; });
}

std::string ReplaySession::add_drawing_alert(std::string_view kind, const ojson& p1, const ojson& p2, bool extend) {
    if (kind != "line" && kind != "rect") {
        throw SessionError("tipo de alerta geométrica desconocido: " + std::string(kind));
    }
    // Tells parse_anchor which kind it reads. A line is later interpolated in time, so its anchors
    // need timestamps, whereas a rectangle uses just the two prices.
    const bool line = kind == "line";
    DrawingAlert a;
    a.p1 = parse_anchor(p1, "p1", line);
    a.p2 = parse_anchor(p2, "p2", line);
    a.id = common::random_hex12();
    a.kind = std::string(kind);
    a.extend = extend;
    // The JSON as received is kept beside the parsed anchors, because it is what gets listed,
    // saved and parsed again on loading.
    a.p1_raw = p1;
    a.p2_raw = p2;
    drawing_alerts_.push_back(std::move(a));
    // The local alert has been moved from, so the id is read from the stored element.
    return drawing_alerts_.back().id;
}

void ReplaySession::remove_drawing_alert(std::string_view id) {
    std::erase_if(drawing_alerts_, [&](const DrawingAlert& a) { return a.id == id; });
}

ojson ReplaySession::price_alerts_json() const {
    ojson out = ojson::array();
    // Loading a saved session looks up these same keys, so renaming one would make existing saves
    // unreadable.
    for (const auto& a : price_alerts_) out.push_back(ojson{{"id", a.id}, {"price", a.price}});
    return out;
}

ojson ReplaySession::drawing_alerts_json() const {
    ojson out = ojson::array();
    for (const auto& a : drawing_alerts_) {
        out.push_back(ojson{{"id", a.id}, {"kind", a.kind}, {"p1", a.p1_raw}, {"p2", a.p2_raw}, {"extend", a.extend}});
    }
    return out;
}

}  // namespace corvane::ui::replay
