// Price-event processing: the order of the steps within one event and the price of every fill
// are what make backtests and replays reproducible and comparable.

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>

#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine {

namespace {

constexpr double kEpsilon = 1e-12;

// A position's excursions and the spread it has seen, at every event of its symbol.
void track_prices(Position& p, const PriceEvent& event) {
    if (p.side == OrderSide::buy) {
        p.worst_price = std::min(p.worst_price, event.bid);
        p.best_price = std::max(p.best_price, event.bid);
    } else {
        p.worst_price = std::max(p.worst_price, event.ask);
        p.best_price = std::min(p.best_price, event.ask);
    }
    p.spread_sum_price += event.ask - event.bid;
    p.spread_count += 1;
}

// Inside an M1 bar the interpolated path crossed every level continuously; the bar's first
// sub-event carries any gap from the previous bar, as a tick does.
bool crossed_within_bar(const PriceEvent& event) {
    return event.source_bar_timestamp && event.timestamp_utc != *event.source_bar_timestamp;
}

// The fill of a limit order or a take-profit exit: a level met along the bar's own path is no
// better than the level; only a gap (a tick, or the bar's first sub-event) can give more.
double limit_fill_price(double level, double touched, bool better_is_below, const PriceEvent& event) {
    if (crossed_within_bar(event)) return level;
    return better_is_below ? std::min(level, touched) : std::max(level, touched);
}

// Monday = 0; day 0 (1970-01-01) was a Thursday.
int weekday_of_day(CivilDay day) { return static_cast<int>(common::floor_mod(day + 3, 7)); }

}  // namespace

std::vector<Fill> SimBroker::on_price_event(const PriceEvent& event) {
    std::vector<Fill> out;
    on_price_event(event, out);
    return out;
}

void SimBroker::on_price_event(const PriceEvent& event, std::vector<Fill>& out) {
    charge_rollover(event.timestamp_utc);
    set_latest_prices(event.symbol, event.bid, event.ask);
    process_pending(event, out);
    process_positions(event, out);
    apply_margin_rules(event.timestamp_utc, out);
}

bool SimBroker::on_quiet_price_event(const PriceEvent& event) {
    if (!pending_.empty() || !last_rollover_date_) return false;
    if (rollover_day(event.timestamp_utc) > *last_rollover_date_) return false;
    for (const Position& p : positions_.items()) {
        if (p.symbol != event.symbol || p.is_trailing() || exit_check(p, event)) return false;
    }
    // The prices go first, as in on_price_event; when the margin decides against, that event
    // sets them again to the same values.
    set_latest_prices(event.symbol, event.bid, event.ask);
    if (!positions_.empty() && !margin_clearly_above_lines()) return false;
    take_quiet_event(event);
    return true;
}

void SimBroker::take_quiet_event(const PriceEvent& event) {
    for (std::size_t i = 0; i < positions_.size(); ++i) track_prices(positions_.at(i), event);
    margin_call_active_ = false;
}

std::optional<QuietPriceBounds> SimBroker::quiet_bounds(SymbolId symbol) const {
    if (!pending_.empty() || !last_rollover_date_ || symbol >= prices_.size() || !prices_[symbol].known) {
        return std::nullopt;
    }
    QuietPriceBounds b;
    b.symbol = symbol;
    b.until = (*last_rollover_date_ + 1) * common::kMicrosPerDay + settings_.rollover_hour_utc * common::kMicrosPerHour;
    // A target that the worst-case rule would pass by still bounds here: such an event goes
    // through the whole check.
    for (const Position& p : positions_.items()) {
        if (p.symbol.id() != symbol || p.is_trailing()) return std::nullopt;
        if (p.side == OrderSide::buy) {
            if (p.stop_loss) b.bid_above = std::max(b.bid_above, *p.stop_loss);
            if (p.take_profit) b.bid_below = std::min(b.bid_below, *p.take_profit);
        } else {
            if (p.stop_loss) b.ask_below = std::min(b.ask_below, *p.stop_loss);
            if (p.take_profit) b.ask_above = std::max(b.ask_above, *p.take_profit);
        }
    }
    if (!positions_.empty()) {
        if (!margin_clear_box_current(margin_line()) || margin_clear_.symbol != symbol) return std::nullopt;
        b.margin = margin_clear_.box;
    }
    return b;
}

bool SimBroker::on_quiet_price_event(const PriceEvent& event, const QuietPriceBounds& bounds) {
    if (event.symbol.id() != bounds.symbol || !bounds.hold(event)) return false;
    prices_[bounds.symbol].px = BidAsk{event.bid, event.ask};
    take_quiet_event(event);
    return true;
}

// ---- Rollover and swap ----------------------------------------------------------------------

CivilDay SimBroker::rollover_day(UtcMicros timestamp) const {
    return common::floor_div(timestamp - settings_.rollover_hour_utc * common::kMicrosPerHour, common::kMicrosPerDay);
}

void SimBroker::charge_rollover(UtcMicros timestamp) {
    const CivilDay day = rollover_day(timestamp);
    if (!last_rollover_date_) {
        last_rollover_date_ = day;
        return;
    }
    if (day <= *last_rollover_date_) return;
    if (!positions_.empty()) {
        // Work out every amount first: a conversion without a price then charges nothing at all,
        // and the date stays, so the next event charges the same days again.
        const std::size_t n = positions_.size();
        swap_buffer_.assign(2 * n, 0.0);
        bool triple_needed = false;
        for (std::size_t i = 0; i < n; ++i) {
            const ResolvedSpec& rs = specs_.get(positions_.at(i).symbol);
            if (rs.spec.triple_swap_weekday >= 0) triple_needed = true;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const Position& p = positions_.at(i);
            const ResolvedSpec& rs = specs_.get(p.symbol);
            const double swap = p.side == OrderSide::buy ? rs.spec.swap_long : rs.spec.swap_short;
            swap_buffer_[2 * i] = rs.quote_to_account.convert(swap * rs.spec.tick_value * p.volume * 1.0, *this);
            if (triple_needed && rs.spec.triple_swap_weekday >= 0) {
                swap_buffer_[2 * i + 1] =
                    rs.quote_to_account.convert(swap * rs.spec.tick_value * p.volume * 3.0, *this);
            }
        }
        for (CivilDay d = *last_rollover_date_ + 1; d <= day; ++d) {
            const int wd = weekday_of_day(d);
            if (wd >= 5) continue;  // Saturdays and Sundays charge nothing
            for (std::size_t i = 0; i < n; ++i) {
                Position& p = positions_.at(i);
                const ResolvedSpec& rs = specs_.get(p.symbol);
                const double amount = rs.spec.triple_swap_weekday == wd ? swap_buffer_[2 * i + 1] : swap_buffer_[2 * i];
                account_.balance += amount;
                p.swap_accumulated += amount;
            }
        }
    }
    last_rollover_date_ = day;
}

// ---- Pending orders ---------------------------------------------------------------------------

double SimBroker::stop_fill_price(double level, double touched, bool worse_is_below, const PriceEvent& event) const {
    if (settings_.stop_fill_mode == StopFillMode::at_level && crossed_within_bar(event)) return level;
    return worse_is_below ? std::min(level, touched) : std::max(level, touched);
}

void SimBroker::process_pending(const PriceEvent& event, std::vector<Fill>& out) {
    if (pending_.empty()) return;
    handle_buffer_.clear();
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_.at(i).symbol == event.symbol) handle_buffer_.push_back(pending_.seq_at(i));
    }
    const UtcMicros ts = event.timestamp_utc;
    std::size_t cursor = 0;  // where the next handle's item can be at the earliest
    for (const std::uint64_t seq : handle_buffer_) {
        const std::size_t idx = pending_.find_seq(seq, cursor);
        if (idx == OrderedRecords<Order>::npos) continue;
        cursor = idx;  // stays right when this order leaves the list
        Order& o = pending_.at(idx);

        if (o.expires_at && ts >= *o.expires_at) {
            Order done = std::move(o);
            pending_.erase(idx);
            done.status = OrderStatus::cancelled;
            done.cancel_reason = "expired";
            finish_order(std::move(done));
            continue;
        }
        if (!o.price) {  // a pending order always has a level; nothing to trigger on
            cursor = idx + 1;
            continue;
        }
        const double level = *o.price;
        const bool buy = o.side == OrderSide::buy;

        if (o.order_type == OrderType::stop_limit) {
            // Triggering turns it into a limit order; it never fills in the event that triggers it.
            if (buy ? event.ask >= level : event.bid <= level) {
                o.order_type = OrderType::limit;
                o.price = o.stop_limit_price;
                o.stop_limit_price.reset();
            }
            cursor = idx + 1;
            continue;
        }

        std::optional<double> fill_price;
        if (o.order_type == OrderType::limit) {
            if (buy && event.ask <= level) fill_price = limit_fill_price(level, event.ask, true, event);
            if (!buy && event.bid >= level) fill_price = limit_fill_price(level, event.bid, false, event);
        } else if (o.order_type == OrderType::stop) {
            if (buy && event.ask >= level) fill_price = stop_fill_price(level, event.ask, false, event);
            if (!buy && event.bid <= level) fill_price = stop_fill_price(level, event.bid, true, event);
        }
        if (!fill_price) {
            cursor = idx + 1;
            continue;
        }

        Order order = std::move(o);
        pending_.erase(idx);
        // Whatever refuses the fill (the broker's rules, a conversion without a price, an unknown
        // instrument), the order is kept as rejected with the reason and the event goes on.
        try {
            double executed = *fill_price;
            if (order.order_type == OrderType::stop) {
                executed = apply_slippage(executed, order.side, specs_.get(order.symbol).spec.tick_size);
            }
            const std::string reason = std::string(to_string(order.order_type)) + "_fill";
            Fill fill = open_position(order, level, executed, ts, event.ask - event.bid, executed - level, reason);
            order.status = OrderStatus::filled;
            finish_order(std::move(order));
            out.push_back(std::move(fill));
        } catch (const std::exception& e) {
            order.status = OrderStatus::rejected;
            order.cancel_reason = e.what();
            finish_order(std::move(order));
        }
    }
}

// ---- Open positions ---------------------------------------------------------------------------

void SimBroker::update_trailing(Position& p, const ResolvedSpec& rs, const PriceEvent& event) const {
    const double tick = rs.spec.tick_size;
    const bool buy = p.side == OrderSide::buy;
    if (!p.trailing_active) {
        const double activation = p.trailing_activation_points * tick;
        const double favourable = buy ? event.bid - p.open_price : p.open_price - event.ask;
        if (favourable + kEpsilon < activation) return;
        p.trailing_active = true;
    }
    const double distance = *p.trailing_stop_points * tick;
    const double min_step = p.trailing_step_points * tick;
    const double candidate = buy ? event.bid - distance : event.ask + distance;
    const double improvement = !p.stop_loss ? std::numeric_limits<double>::infinity()
                                            : (buy ? candidate - *p.stop_loss : *p.stop_loss - candidate);
    // A trailing stop only ever tightens.
    if (improvement > kEpsilon && improvement + kEpsilon >= min_step) p.stop_loss = candidate;
}

std::optional<SimBroker::ExitDecision> SimBroker::exit_check(const Position& p, const PriceEvent& event) const {
    const CloseReason stop_reason = p.is_trailing() ? CloseReason::trailing_stop : CloseReason::stop_loss;
    bool ignore_tp = false;
    if (settings_.intrabar_resolution == IntrabarResolution::worst_case && p.stop_loss && p.take_profit &&
        event.bar_high && event.bar_low) {
        const double lo = *event.bar_low;
        const double hi = *event.bar_high;
        // Both levels inside the bar: the stop, which the bar's path also reaches, decides.
        ignore_tp = lo <= *p.stop_loss && *p.stop_loss <= hi && lo <= *p.take_profit && *p.take_profit <= hi;
    }
    const bool buy = p.side == OrderSide::buy;
    if (p.stop_loss) {
        const double sl = *p.stop_loss;
        if (buy && event.bid <= sl) return ExitDecision{stop_reason, sl, stop_fill_price(sl, event.bid, true, event)};
        if (!buy && event.ask >= sl) {
            return ExitDecision{stop_reason, sl, stop_fill_price(sl, event.ask, false, event)};
        }
    }
    if (p.take_profit && !ignore_tp) {
        const double tp = *p.take_profit;
        if (buy && event.bid >= tp) {
            return ExitDecision{CloseReason::take_profit, tp, limit_fill_price(tp, event.bid, false, event)};
        }
        if (!buy && event.ask <= tp) {
            return ExitDecision{CloseReason::take_profit, tp, limit_fill_price(tp, event.ask, true, event)};
        }
    }
    return std::nullopt;
}

void SimBroker::process_positions(const PriceEvent& event, std::vector<Fill>& out) {
    if (positions_.empty()) return;
    handle_buffer_.clear();
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        if (positions_.at(i).symbol == event.symbol) handle_buffer_.push_back(positions_.seq_at(i));
    }
    std::size_t cursor = 0;
    for (const std::uint64_t seq : handle_buffer_) {
        const std::size_t idx = positions_.find_seq(seq, cursor);
        if (idx == OrderedRecords<Position>::npos) continue;
        cursor = idx + 1;  // set back below when this position closes
        Position& p = positions_.at(idx);
        const ResolvedSpec& rs = specs_.get(p.symbol);

        track_prices(p, event);

        if (p.is_trailing()) update_trailing(p, rs, event);

        const auto exit = exit_check(p, event);
        if (!exit) continue;
        double executed = exit->executed;
        if (exit->reason != CloseReason::take_profit) {
            executed = apply_slippage(executed, opposite(p.side), rs.spec.tick_size);
        }
        const std::optional<std::string> bracket = p.bracket_id;
        out.push_back(close_position_at(idx, p.volume, exit->requested, executed, event.timestamp_utc, exit->reason));
        cursor = idx;

        if (exit->reason != CloseReason::take_profit || !bracket) continue;
        const BracketSettings* bs = find_bracket(*bracket);
        if (!bs || !bs->be_on_tp1) continue;
        const double plus_pips = bs->be_plus_pips;
        bracket_buffer_.clear();
        for (std::size_t i = 0; i < positions_.size(); ++i) {
            if (positions_.at(i).bracket_id == bracket) bracket_buffer_.push_back(positions_.seq_at(i));
        }
        for (const std::uint64_t leg : bracket_buffer_) {
            const std::size_t li = positions_.find_seq(leg);
            if (li == OrderedRecords<Position>::npos) continue;
            try {
                move_to_breakeven(positions_.at(li).position_id, plus_pips);
            } catch (const BrokerError&) {
                // The price has not cleared the break-even level yet: the leg keeps its stop.
            }
        }
    }
}

// ---- Margin call and stop-out -------------------------------------------------------------------

bool SimBroker::margin_clear_box_current(double line) const {
    const MarginClearMemo& memo = margin_clear_;
    if (!memo.valid || memo.balance != account_.balance || memo.leverage != account_.leverage || memo.line != line ||
        memo.terms.size() != positions_.size()) {
        return false;
    }
    for (std::size_t i = 0; i < memo.terms.size(); ++i) {
        const Position& p = positions_.at(i);
        const MarginClearMemo::Term& t = memo.terms[i];
        if (p.symbol.id() != memo.symbol || p.side != t.side || p.volume != t.volume || p.open_price != t.open_price) {
            return false;
        }
    }
    return true;
}

double SimBroker::margin_line() const { return std::max(account_.margin_call_level_pct, account_.stop_out_level_pct); }

bool SimBroker::margin_clearly_above_lines() const {
    const double line = margin_line();
    if (margin_clear_box_current(line)) {
        const std::optional<BidAsk> px = get_bid_ask(margin_clear_.symbol);
        if (px && margin_clear_.box.holds(*px)) return true;
    }
    MarginClearMemo& memo = margin_clear_;
    memo.valid = false;
    if (!account_.margin_level_clearly_above(positions_.items(), *this, line)) return false;
    // Clear now: remember the prices around these within which it stays so.
    const SymbolId symbol = positions_.at(0).symbol.id();
    const std::optional<BidAsk> px = get_bid_ask(symbol);
    const std::optional<MarginClearBox> box =
        px ? account_.margin_clear_box(positions_.items(), *px, line) : std::nullopt;
    if (box) {
        memo.valid = true;
        memo.symbol = symbol;
        memo.balance = account_.balance;
        memo.leverage = account_.leverage;
        memo.line = line;
        memo.box = *box;
        memo.terms.clear();
        for (const Position& p : positions_.items()) memo.terms.push_back({p.side, p.volume, p.open_price});
    }
    return true;
}

void SimBroker::apply_margin_rules(UtcMicros timestamp, std::vector<Fill>& out) {
    if (positions_.empty()) {
        margin_call_active_ = false;
        return;
    }
    // Nearly always far above the line: the exact level is only worked out near it.
    if (margin_clearly_above_lines()) {
        margin_call_active_ = false;
        return;
    }
    std::optional<double> level = account_.margin_state(positions_.items(), *this).margin_level_pct();
    margin_call_active_ = level && *level <= account_.margin_call_level_pct;
    while (level && *level <= account_.stop_out_level_pct) {
        std::size_t worst = 0;
        double worst_pnl = std::numeric_limits<double>::infinity();
        for (std::size_t i = 0; i < positions_.size(); ++i) {
            const double pnl = account_.position_pnl(positions_.at(i), *this);
            if (pnl < worst_pnl) {
                worst_pnl = pnl;
                worst = i;
            }
        }
        const Position& p = positions_.at(worst);
        const auto px = get_bid_ask(p.symbol);
        if (!px) break;  // a position without a price cannot be closed by the stop-out
        const double price = p.side == OrderSide::buy ? px->bid : px->ask;
        out.push_back(close_position_at(worst, p.volume, price, price, timestamp, CloseReason::stop_out));
        level = positions_.empty() ? std::nullopt : account_.margin_state(positions_.items(), *this).margin_level_pct();
    }
}

}  // namespace corvane::engine
