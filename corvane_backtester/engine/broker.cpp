/*
 * Simulates a broker over an account: it checks and rests orders, opens and closes positions, and
 * books commissions and profits. A market order goes from place_order through the volume, stop and
 * margin checks into open_position, while other orders wait in pending_ until they are changed or
 * cancelled. Closes end in close_position_at, which moves the balance, records the trade in the
 * journal and adds a fill. An order needs a known price of its symbol first. Checks come before
 * the changes they guard, since refusals are thrown as exceptions. Snapshots at the end allow a
 * step to be undone.
 */
#include "corvane_backtester/engine/broker.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine {

using common::py_repr;

namespace {

// Measured in lots: two volumes closer than this count as equal, so floating-point residue neither
// breaks a limit nor leaves a sliver of a position open.
constexpr double kVolumeTolerance = 1e-9;
// Measured in steps, not lots: it bounds how far volume / lot_step may lie from a whole number.
constexpr double kStepTolerance = 1e-6;

// Used for money in messages. std::to_chars ignores the locale, so the decimal mark is a point
// everywhere; 1234.5 gives "1234.50".
std::string fixed2(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
    return std::string(buf, res.ptr);
}

// Stop and take-profit levels against their references; levels that would close at once as a
// false hit are refused.
void check_stops(OrderSide side, std::optional<double> sl, std::optional<double> tp, double sl_ref, double tp_ref) {
    // An absent level is skipped. The negated comparison also refuses NaN, which a plain "<= 0"
    // would let through. A level equal to its reference is refused too, as it would be hit at
    // once.
    if (sl) {
        if (!(*sl > 0.0)) throw BrokerError("stop_loss debe ser positivo: " + py_repr(*sl));
        if (side == OrderSide::buy && *sl >= sl_ref) {
            throw BrokerError("stop_loss inválido para compra: " + py_repr(*sl) + " debe quedar por debajo de " +
                              py_repr(sl_ref));
        }
        if (side == OrderSide::sell && *sl <= sl_ref) {
            throw BrokerError("stop_loss inválido para venta: " + py_repr(*sl) + " debe quedar por encima de " +
                              py_repr(sl_ref));
        }
    }
    // The mirror of the stop: a buy's target must lie strictly above its reference and a sell's
    // strictly below.
    if (tp) {
        if (!(*tp > 0.0)) throw BrokerError("take_profit debe ser positivo: " + py_repr(*tp));
        if (side == OrderSide::buy && *tp <= tp_ref) {
            throw BrokerError("take_profit inválido para compra: " + py_repr(*tp) + " debe quedar por encima de " +
                              py_repr(tp_ref));
        }
        if (side == OrderSide::sell && *tp >= tp_ref) {
            throw BrokerError("take_profit inválido para venta: " + py_repr(*tp) + " debe quedar por debajo de " +
                              py_repr(tp_ref));
        }
    }
}

// A buy is closed at the bid, so its stop must lie below the bid, while its target must clear the
// ask it was bought at. With bid 1.1000 and ask 1.1002, a buy refuses a stop at 1.1001 and also a
// target at 1.1001. A sell swaps the two references.
void check_market_stops(OrderSide side, std::optional<double> sl, std::optional<double> tp, const BidAsk& px) {
    if (side == OrderSide::buy) {
        check_stops(side, sl, tp, px.bid, px.ask);
    } else {
        check_stops(side, sl, tp, px.ask, px.bid);
    }
}

// A pending order on the wrong side of the market would execute at once like a market order.
void check_pending_price(OrderSide side, OrderType type, double price, double bid, double ask,
                         std::optional<double> stop_limit_price) {
    // Written as a negation so that NaN is refused along with zero and negative prices.
    if (!(price > 0.0)) throw BrokerError("price debe ser positivo: " + py_repr(price));
    const bool buy = side == OrderSide::buy;
    const std::string p = py_repr(price);
    switch (type) {
        // A limit waits for a better price than the market's: a buy strictly below the ask, a sell
        // strictly above the bid. With ask 1.1002, a buy limit at 1.1002 is already refused.
        case OrderType::limit:
            if (buy && price >= ask) {
                throw BrokerError("buy limit inválido: price=" + p + " debe quedar por debajo del ask actual (" +
                                  py_repr(ask) + ")");
            }
            if (!buy && price <= bid) {
                throw BrokerError("sell limit inválido: price=" + p + " debe quedar por encima del bid actual (" +
                                  py_repr(bid) + ")");
            }
            break;
        // A stop waits for the market to move against the entry: a buy strictly above the ask, a
        // sell strictly below the bid.
        case OrderType::stop:
            if (buy && price <= ask) {
                throw BrokerError("buy stop inválido: price=" + p + " debe quedar por encima del ask actual (" +
                                  py_repr(ask) + ")");
            }
            if (!buy && price >= bid) {
                throw BrokerError("sell stop inválido: price=" + p + " debe quedar por debajo del bid actual (" +
                                  py_repr(bid) + ")");
            }
            break;
        // Two prices are checked here: the trigger follows the rule of a stop order, and the limit
        // that takes over after it must not be worse than the trigger. A buy with trigger 1.1050
        // may have its limit at 1.1050 or 1.1040, but not at 1.1060.
        case OrderType::stop_limit: {
            if (buy && price <= ask) {
                throw BrokerError("buy stop limit inválido: price=" + p +
                                  " (disparo) debe quedar por encima del ask actual (" + py_repr(ask) + ")");
            }
            if (!buy && price >= bid) {
                throw BrokerError("sell stop limit inválido: price=" + p +
                                  " (disparo) debe quedar por debajo del bid actual (" + py_repr(bid) + ")");
            }
            // A missing limit price becomes 0.0, so the positivity check below refuses it with the
            // same message as a bad value.
            const double slp = stop_limit_price.value_or(0.0);
            if (!(slp > 0.0)) throw BrokerError("stop_limit_price debe ser positivo: " + py_repr(slp));
            if (buy && slp > price) {
                throw BrokerError("buy stop limit inválido: stop_limit_price=" + py_repr(slp) +
                                  " debe quedar en o por debajo del disparo (" + p + ")");
            }
            if (!buy && slp < price) {
                throw BrokerError("sell stop limit inválido: stop_limit_price=" + py_repr(slp) +
                                  " debe quedar en o por encima del disparo (" + p + ")");
            }
            break;
        }
        // Market orders have no price to compare; place_order fills them before it reaches this
        // check.
        case OrderType::market:
            break;
    }
}

}  // namespace

// ---- Enumerations of the settings -----------------------------------------------------------

std::string_view to_string(SlippageMode v) { return v == SlippageMode::fixed ? "fixed" : "random"; }
std::string_view to_string(PriceMode v) { return v == PriceMode::tick ? "tick" : "m1"; }
std::string_view to_string(IntrabarResolution v) { return v == IntrabarResolution::path ? "path" : "worst_case"; }
std::string_view to_string(StopFillMode v) { return v == StopFillMode::at_level ? "at_level" : "next_event"; }

// The parsers accept exactly the words that to_string writes, case included, so a setting survives
// a round trip. Any other text gives nullopt and leaves the caller to decide what to do with it.
std::optional<SlippageMode> parse_slippage_mode(std::string_view t) {
    if (t == "fixed") return SlippageMode::fixed;
    if (t == "random") return SlippageMode::random;
    return std::nullopt;
}
std::optional<PriceMode> parse_price_mode(std::string_view t) {
    if (t == "tick") return PriceMode::tick;
    if (t == "m1") return PriceMode::m1;
    return std::nullopt;
}
std::optional<IntrabarResolution> parse_intrabar_resolution(std::string_view t) {
    if (t == "path") return IntrabarResolution::path;
    if (t == "worst_case") return IntrabarResolution::worst_case;
    return std::nullopt;
}
std::optional<StopFillMode> parse_stop_fill_mode(std::string_view t) {
    if (t == "at_level") return StopFillMode::at_level;
    if (t == "next_event") return StopFillMode::next_event;
    return std::nullopt;
}

// Binary search, which relies on seqs_ being in ascending order. The start is clamped to the size,
// so a stale "from" past the end yields npos instead of an invalid iterator. A record that lies
// before "from" is not found.
template <class T>
std::size_t OrderedRecords<T>::find_seq_slow(std::uint64_t seq, std::size_t from) const {
    auto it =
        std::lower_bound(seqs_.begin() + static_cast<std::ptrdiff_t>(std::min(from, seqs_.size())), seqs_.end(), seq);
    if (it == seqs_.end() || *it != seq) return npos;
    return static_cast<std::size_t>(it - seqs_.begin());
}

// The member template above is defined in this source file, so other files can link to it only for
// the types instantiated here. A further record type needs its own line.
template class OrderedRecords<Order>;
template class OrderedRecords<Position>;

// ---- Construction and reading ---------------------------------------------------------------

SimBroker::SimBroker(Account& account, BrokerSettings settings, TradeJournal* journal)
    : account_(account),
      settings_(std::move(settings)),
      specs_(settings_.symbols, account.currency),
      own_journal_(journal ? nullptr : std::make_unique<TradeJournal>()),
      journal_(journal ? journal : own_journal_.get()),
      rng_(settings_.slippage_seed ? *settings_.slippage_seed : entropy_seed()) {}

// Returns copies, so a caller can keep or walk the list while orders and closes change the live
// one.
std::vector<Position> SimBroker::positions() const { return {positions_.items().begin(), positions_.items().end()}; }

std::vector<Order> SimBroker::pending_orders() const { return {pending_.items().begin(), pending_.items().end()}; }

// A linear scan that returns the first match, or npos. The index is a place in the list, not an
// identity: an erase shifts the records behind it, so look it up again after a change.
std::size_t SimBroker::pending_index(std::string_view order_id) const {
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        if (pending_.at(i).order_id == order_id) return i;
    }
    return OrderedRecords<Order>::npos;
}

std::size_t SimBroker::position_index(std::string_view position_id) const {
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        if (positions_.at(i).position_id == position_id) return i;
    }
    return OrderedRecords<Position>::npos;
}

// For callers that treat an unknown id as an error; find_position answers null for the same case.
Position& SimBroker::position(std::string_view position_id) {
    const std::size_t i = position_index(position_id);
    if (i == OrderedRecords<Position>::npos) {
        throw BrokerError("posición desconocida: " + std::string(position_id));
    }
    return positions_.at(i);
}

// The pointer leads into the live list, not to a copy, so it should not be kept across a change to
// the open positions.
const Position* SimBroker::find_position(std::string_view position_id) const {
    const std::size_t i = position_index(position_id);
    return i == OrderedRecords<Position>::npos ? nullptr : &positions_.at(i);
}

const Order* SimBroker::find_pending_order(std::string_view order_id) const {
    const std::size_t i = pending_index(order_id);
    return i == OrderedRecords<Order>::npos ? nullptr : &pending_.at(i);
}

// Null means that no settings were stored under this id. Settings are not removed when the legs of
// a bracket close, so finding them does not prove that a leg is still open.
const BracketSettings* SimBroker::find_bracket(std::string_view bracket_id) const {
    for (const auto& [id, s] : brackets_) {
        if (id == bracket_id) return &s;
    }
    return nullptr;
}

// ---- Checks and slippage --------------------------------------------------------------------

void SimBroker::check_volume(double volume, std::string_view context) const {
    const std::string ctx(context);
    // Also catches NaN, which would pass each of the comparisons below.
    if (!(volume > 0.0)) throw BrokerError(ctx + ": el volumen debe ser positivo: " + py_repr(volume));
    if (volume < settings_.min_lot - kVolumeTolerance) {
        throw BrokerError(ctx + ": volumen " + py_repr(volume) + " por debajo de min_lot (" +
                          py_repr(settings_.min_lot) + ")");
    }
    if (volume > settings_.max_lot + kVolumeTolerance) {
        throw BrokerError(ctx + ": volumen " + py_repr(volume) + " por encima de max_lot (" +
                          py_repr(settings_.max_lot) + ")");
    }
    // The quotient is compared with its nearest whole number because decimal lots are not exact in
    // binary. With lot_step 0.01, a volume of 0.07 gives a value within rounding error of 7 and
    // passes, while 0.015 gives 1.5 and is refused.
    const double steps = volume / settings_.lot_step;
    if (std::abs(steps - std::round(steps)) > kStepTolerance) {
        throw BrokerError(ctx + ": volumen " + py_repr(volume) + " no es múltiplo de lot_step (" +
                          py_repr(settings_.lot_step) + ")");
    }
}

void SimBroker::require_price_known(const Symbol& symbol) const {
    if (!get_bid_ask(symbol)) throw BrokerError("no hay precio conocido de " + symbol.name() + " todavía");
}

// Fixed mode takes nothing from the generator; random mode takes one draw per call. An added,
// dropped or reordered call therefore changes the later slippage of a seeded run.
double SimBroker::sample_slippage_points() {
    if (settings_.slippage.mode == SlippageMode::fixed) return settings_.slippage.points;
    return rng_.uniform(settings_.slippage.max_points);
}

// Slippage works against the trader: a buy pays more and a sell receives less. Two points at a
// tick size of 0.00001 move the price by 0.00002.
double SimBroker::apply_slippage(double price, OrderSide side, double tick_size) {
    const double slip = sample_slippage_points() * tick_size;
    return side == OrderSide::buy ? price + slip : price - slip;
}

// Must append at the end: restore_state undoes finished orders by cutting the list back to an
// earlier length.
void SimBroker::finish_order(Order order) { finished_.push_back(std::move(order)); }

// ---- Order entry ----------------------------------------------------------------------------

Order SimBroker::place_order(Order order, UtcMicros timestamp) {
    // The refusals that need no price come first, and none of them leaves a trace in the broker.
    // During a margin call, pending orders are turned away as well as market orders.
    validate_order(order);
    if (margin_call_active_) throw MarginCallActiveError("no se aceptan órdenes nuevas: margin call activo");
    check_volume(order.volume, "orden");
    const auto px = get_bid_ask(order.symbol);
    if (!px) throw BrokerError("no hay precio conocido de " + order.symbol.name() + " todavía");

    // A market order is filled within this call and never enters pending_. Its stops are checked
    // against the quote before slippage.
    if (order.order_type == OrderType::market) {
        check_market_stops(order.side, order.stop_loss, order.take_profit, *px);
        const double tick = specs_.get(order.symbol).spec.tick_size;
        const double base = order.side == OrderSide::buy ? px->ask : px->bid;
        // Worked out here rather than through apply_slippage because the amount itself is also
        // recorded in the fill.
        const double slip = sample_slippage_points() * tick;
        const double executed = order.side == OrderSide::buy ? base + slip : base - slip;
        // Throws when the margin does not suffice, so the order is marked as filled and listed as
        // finished only once the position exists. A random slippage draw has been spent by then
        // even if the order is refused.
        open_position(order, base, executed, timestamp, px->ask - px->bid, slip, "market_fill");
        order.status = OrderStatus::filled;
        finish_order(order);
        return order;
    }

    // Changes and cancellations find an order by its id and take the first match, so a second
    // resting order with the same id could not be reached.
    if (pending_index(order.order_id) != OrderedRecords<Order>::npos) {
        throw BrokerError("order_id ya existe: " + order.order_id +
                          " — no se puede colocar una orden pendiente nueva con un ID en uso");
    }
    // The price is dereferenced without a test here, so a pending order must carry one by this
    // point.
    check_pending_price(order.side, order.order_type, *order.price, px->bid, px->ask, order.stop_limit_price);
    // A pending order's levels are measured from its own price, where it is meant to enter, not
    // from today's market. A buy limit at 1.0950 may carry a stop at 1.0900 wherever the bid is
    // now.
    check_stops(order.side, order.stop_loss, order.take_profit, *order.price, *order.price);
    // A creation time supplied by the caller is kept.
    if (!order.created_at) order.created_at = timestamp;
    order.status = OrderStatus::pending;
    // The list gets its own copy, so changing the returned order does not change the resting one;
    // that takes modify_order.
    pending_.push(order);
    return order;
}

Order SimBroker::modify_order(std::string_view order_id, const OrderChanges& ch) {
    const std::size_t i = pending_index(order_id);
    if (i == OrderedRecords<Order>::npos) throw BrokerError("orden pendiente desconocida: " + std::string(order_id));
    Order& o = pending_.at(i);
    if (ch.unlink_bracket) o.bracket_id.reset();  // takes effect even when the change is refused

    // The change is first merged with the present values into locals and checked as a whole; the
    // order's prices and levels are written only after the checks, so a refusal leaves them as
    // they were.
    const std::optional<double> price = ch.price ? ch.price : o.price;
    const std::optional<double> slp = ch.stop_limit_price ? ch.stop_limit_price : o.stop_limit_price;
    // Clearing wins over a new level given in the same change, and with neither the present stop
    // stays.
    const std::optional<double> sl = ch.clear_stop_loss ? std::nullopt : (ch.stop_loss ? ch.stop_loss : o.stop_loss);
    const std::optional<double> tp =
        ch.clear_take_profit ? std::nullopt : (ch.take_profit ? ch.take_profit : o.take_profit);

    // The market comparison is made only when a price changes. An order whose stop alone is edited
    // is not refused because the market has since moved past its entry price. Without a known
    // quote the comparison is skipped.
    if (const auto px = get_bid_ask(o.symbol); px && (ch.price || ch.stop_limit_price) && price) {
        check_pending_price(o.side, o.order_type, *price, px->bid, px->ask, slp);
    }
    // Runs even when only the price moves, since the old levels may no longer fit it: a buy limit
    // moved from 1.0950 to 1.0890 with its stop at 1.0900 is refused.
    if (price) check_stops(o.side, sl, tp, *price, *price);

    if (ch.price) o.price = ch.price;
    // Once triggered a stop_limit is a plain limit and has no stop-limit price to change.
    if (ch.stop_limit_price && o.order_type == OrderType::stop_limit) o.stop_limit_price = ch.stop_limit_price;
    o.stop_loss = sl;
    o.take_profit = tp;
    if (ch.trailing_stop_points) o.trailing_stop_points = ch.trailing_stop_points;
    // Negative distances are taken as zero rather than refused.
    if (ch.trailing_activation_points) o.trailing_activation_points = std::max(0.0, *ch.trailing_activation_points);
    if (ch.trailing_step_points) o.trailing_step_points = std::max(0.0, *ch.trailing_step_points);

    Order result = o;
    // Only an explicit stop change spreads to the bracket; a new price or target stays with this
    // order. Unlinking in the same change has already emptied bracket_id, so the siblings are then
    // left alone.
    if ((ch.stop_loss || ch.clear_stop_loss) && result.bracket_id) {
        propagate_bracket_stop(*result.bracket_id, sl, &result.order_id, nullptr);
    }
    return result;
}

void SimBroker::cancel_order(std::string_view order_id) {
    const std::size_t i = pending_index(order_id);
    if (i == OrderedRecords<Order>::npos) throw BrokerError("orden pendiente desconocida: " + std::string(order_id));
    // The order is moved out before the erase, because the slot at this index is gone or belongs
    // to another order afterwards. Other legs of its bracket stay in place.
    Order o = std::move(pending_.at(i));
    pending_.erase(i);
    o.status = OrderStatus::cancelled;
    finish_order(std::move(o));
}

Position SimBroker::modify_position(std::string_view position_id, const PositionChanges& ch) {
    const std::size_t i = position_index(position_id);
    if (i == OrderedRecords<Position>::npos) {
        throw BrokerError("posición desconocida: " + std::string(position_id));
    }
    Position& p = positions_.at(i);
    // Done before the lookup of levels and the checks, so the unlinking holds even when the rest
    // of the change is refused.
    if (ch.unlink_bracket) p.bracket_id.reset();

    const std::optional<double> sl = ch.clear_stop_loss ? std::nullopt : (ch.stop_loss ? ch.stop_loss : p.stop_loss);
    const std::optional<double> tp =
        ch.clear_take_profit ? std::nullopt : (ch.take_profit ? ch.take_profit : p.take_profit);
    // Levels are compared with the current market, not with the open price, so a buy's stop may be
    // raised above its entry once the bid is higher still. The check covers the kept levels too,
    // and is skipped without a known price.
    if (const auto px = get_bid_ask(p.symbol)) check_market_stops(p.side, sl, tp, *px);

    p.stop_loss = sl;
    p.take_profit = tp;
    if (ch.trailing_stop_points) p.trailing_stop_points = ch.trailing_stop_points;
    if (ch.trailing_activation_points) {
        p.trailing_activation_points = std::max(0.0, *ch.trailing_activation_points);
        p.trailing_active = p.trailing_activation_points == 0.0;  // a new distance re-arms the trailing
    }
    if (ch.trailing_step_points) p.trailing_step_points = std::max(0.0, *ch.trailing_step_points);

    Position result = p;
    // The same stop, or its absence, goes to the other legs, whether they are open or still
    // pending. The copy taken above is what the caller gets.
    if ((ch.stop_loss || ch.clear_stop_loss) && result.bracket_id) {
        propagate_bracket_stop(*result.bracket_id, sl, nullptr, &result.position_id);
    }
    return result;
}

void SimBroker::propagate_bracket_stop(const std::string& bracket_id, std::optional<double> stop_loss,
                                       const std::string* except_order, const std::string* except_position) {
    // All legs share symbol and side, so the siblings need no check of their own.
    for (std::size_t i = 0; i < positions_.size(); ++i) {
        Position& p = positions_.at(i);
        // bracket_id is optional, and an empty optional never equals a string, so positions
        // outside a bracket are passed over.
        if (p.bracket_id != bracket_id) continue;
        if (except_position && p.position_id == *except_position) continue;
        // Written straight to the field: going through modify_position would spread the stop again
        // from each sibling. An empty value removes the sibling's stop.
        p.stop_loss = stop_loss;
    }
    for (std::size_t i = 0; i < pending_.size(); ++i) {
        Order& o = pending_.at(i);
        if (o.bracket_id != bracket_id) continue;
        if (except_order && o.order_id == *except_order) continue;
        o.stop_loss = stop_loss;
    }
}

Fill SimBroker::close_position(std::string_view position_id, UtcMicros timestamp, std::optional<double> volume) {
    const std::size_t i = position_index(position_id);
    if (i == OrderedRecords<Position>::npos) {
        throw BrokerError("posición desconocida: " + std::string(position_id));
    }
    const Position& p = positions_.at(i);
    // Both parts of a partial close must be tradable volumes. With min_lot 0.05 and 0.10 lots
    // open, closing 0.07 is refused because 0.03 would remain. Without a volume the whole position
    // closes and no lot rule applies.
    if (volume) {
        check_volume(*volume, "cierre parcial");
        if (*volume > p.volume + kVolumeTolerance) {
            throw BrokerError("cierre parcial: volumen " + py_repr(*volume) + " excede el volumen abierto (" +
                              py_repr(p.volume) + ")");
        }
        const double remainder = p.volume - *volume;
        // A remainder within the tolerance is not checked, since close_position_at treats such a
        // close as a whole one.
        if (remainder > kVolumeTolerance) check_volume(remainder, "cierre parcial (volumen restante)");
    }
    const auto px = get_bid_ask(p.symbol);
    if (!px) throw BrokerError("no hay precio conocido de " + p.symbol.name() + " todavía");
    // The opposite side of the entry: a bought position is sold at the bid and a sold one is
    // bought back at the ask.
    const double price = p.side == OrderSide::buy ? px->bid : px->ask;
    // The requested and executed prices are the same because a manual close takes no slippage.
    return close_position_at(i, volume.value_or(p.volume), price, price, timestamp, CloseReason::manual);
}

std::vector<Order> SimBroker::place_bracket_order(const BracketRequest& r) {
    if (!r.stop_loss) throw BrokerError("una orden bracket requiere stop_loss");
    if (r.take_profits.empty()) throw BrokerError("una orden bracket requiere al menos un take_profit");
    double total_fraction = 0.0;
    for (const auto& [fraction, tp] : r.take_profits) total_fraction += fraction;
    // The tolerance admits fractions such as three thirds, whose binary sum may not be exactly 1.
    if (std::abs(total_fraction - 1.0) > 1e-6) {
        throw BrokerError("las fracciones de take_profits deben sumar 1.0 (suman " + py_repr(total_fraction) + ")");
    }
    const std::string bracket_id = new_bracket_id();
    // Stored before the legs are placed, so the settings can be found under the id as soon as the
    // first leg exists, and they stay if a leg is refused.
    brackets_.emplace_back(bracket_id, BracketSettings{r.be_on_tp1, r.be_plus_pips});

    std::vector<Order> legs;
    legs.reserve(r.take_profits.size());
    double remaining = r.total_volume;
    // No rollback: a refused leg reaches the caller and the legs already placed stay.
    for (std::size_t i = 0; i < r.take_profits.size(); ++i) {
        const auto& [fraction, tp] = r.take_profits[i];
        double volume;
        if (i + 1 < r.take_profits.size()) {
            // Rounds each leg but the last down to a whole lot step. The 1e-9 keeps a quotient
            // like 2.9999999999 from falling to 2, and py_round to 8 decimals removes the residue
            // of the multiplication.
            volume = common::py_round(
                std::floor(r.total_volume * fraction / settings_.lot_step + 1e-9) * settings_.lot_step, 8);
            remaining = common::py_round(remaining - volume, 8);
        } else {
            // The last leg takes what is left, so the legs add up to the total. For 0.05 lots
            // split in halves with lot_step 0.01, the first leg is floor(2.5) steps, or 0.02, and
            // the last is 0.03.
            volume = common::py_round(remaining, 8);
        }
        // The legs differ in volume, target and the suffix of the client id: "abc" becomes
        // "abc:1", "abc:2" and so on.
        Order leg{
            .symbol = r.symbol,
            .side = r.side,
            .order_type = r.order_type,
            .volume = volume,
            .price = r.price,
            .stop_loss = r.stop_loss,
            .take_profit = tp,
            .trailing_stop_points = r.trailing_stop_points,
            .trailing_activation_points = r.trailing_activation_points,
            .trailing_step_points = r.trailing_step_points,
            .bracket_id = bracket_id,
            .expires_at = r.expires_at,
            .expires_policy = r.expires_policy,
            .client_order_id = r.client_order_id
                                   ? std::optional<std::string>(*r.client_order_id + ":" + std::to_string(i + 1))
                                   : std::nullopt,
            .comment = r.comment,
        };
        // Each leg passes the full checks of place_order, so one whose fraction was rounded down
        // to zero lots is refused there.
        legs.push_back(place_order(std::move(leg), r.timestamp));
    }
    return legs;
}

Position SimBroker::move_to_breakeven(std::string_view position_id, double extra_pips) {
    const std::size_t i = position_index(position_id);
    if (i == OrderedRecords<Position>::npos) {
        throw BrokerError("posición desconocida: " + std::string(position_id));
    }
    const Position& p = positions_.at(i);
    const ResolvedSpec& rs = specs_.get(p.symbol);
    // The worth of one pip for one lot, converted to the account currency. The position's volume
    // is left out because it would cancel against the commission, which is also per lot.
    const double value_per_pip =
        rs.quote_to_account.convert(rs.spec.pip_size / rs.spec.tick_size * rs.spec.tick_value, *this);
    // Round-turn commission as the spec states it, so a stop hit at break-even loses
    // nothing.
    const double commission_pips = value_per_pip > 0.0 ? rs.spec.commission_per_lot * 2.0 / value_per_pip : 0.0;
    // With a commission of 3.5 per lot and side and a pip worth 10, the cost is 7 / 10 = 0.7 pips.
    // One extra pip makes 1.7, so with a pip_size of 0.0001 a buy opened at 1.10000 gets its stop
    // at 1.10017. Negative extra_pips count as zero.
    const double offset = (commission_pips + std::max(extra_pips, 0.0)) * rs.spec.pip_size;
    const double stop = p.side == OrderSide::buy ? p.open_price + offset : p.open_price - offset;
    PositionChanges ch;
    ch.stop_loss = stop;
    // Goes through modify_position, so it throws if the market has not yet moved beyond the new
    // stop, and it carries the stop to the other legs of the bracket.
    return modify_position(std::string(position_id), ch);
}

// ---- Execution primitives ---------------------------------------------------------------------

Fill SimBroker::open_position(const Order& order, double requested, double executed, UtcMicros timestamp, double spread,
                              double slippage, std::string reason) {
    const ResolvedSpec& rs = specs_.get(order.symbol);
    const double margin = account_.required_margin(order.symbol, order.volume, executed, *this);
    // The new margin is added to that of the positions already open, and the sum may reach the
    // equity but not exceed it. With equity 1000 and 800 in use, a position needing 200 opens and
    // one needing 250 is refused.
    const MarginState st = account_.margin_state(positions_.items(), *this);
    const double projected = st.used_margin + margin;
    if (projected > st.equity) {
        throw InsufficientMarginError("margen insuficiente para abrir " + py_repr(order.volume) + " lotes de " +
                                      order.symbol.name() + ": se necesitarían " + fixed2(projected) + " " +
                                      account_.currency + " de margen con solo " + fixed2(st.equity) +
                                      " de equity disponible");
    }
    Position pos{
        .symbol = order.symbol,
        .side = order.side,
        .volume = order.volume,
        .open_price = executed,
        .open_time = timestamp,
        .stop_loss = order.stop_loss,
        .take_profit = order.take_profit,
        .trailing_stop_points = order.trailing_stop_points,
        .trailing_activation_points = order.trailing_activation_points,
        .trailing_step_points = order.trailing_step_points,
        .trailing_active = order.trailing_activation_points == 0.0,
    };
    // The id comes with the new Position rather than from the order. It must be unique because
    // lookups stop at the first match.
    if (position_index(pos.position_id) != OrderedRecords<Position>::npos) {
        throw BrokerError("position_id ya existe: " + pos.position_id +
                          " — no se puede abrir una posición nueva con un ID en uso");
    }
    // Converted before the balance is touched, so a conversion that throws leaves the account
    // unchanged.
    const double commission = rs.commission_to_account.convert(rs.spec.commission_per_lot * order.volume, *this);
    // The entry side of the commission is charged now and remembered in the position, so that the
    // close can report it in the trade without charging it again.
    account_.balance -= commission;
    pos.origin_order_id = order.order_id;
    pos.commission_paid = commission;
    pos.bracket_id = order.bracket_id;
    pos.client_order_id = order.client_order_id;
    pos.comment = order.comment;

    Fill fill{
        .symbol = order.symbol,
        .side = order.side,
        .volume = order.volume,
        .requested_price = requested,
        .executed_price = executed,
        .spread_applied = spread,
        .slippage_applied = slippage,
        .commission = commission,
        .timestamp_utc = timestamp,
        .reason = std::move(reason),
        .order_id = order.order_id,
        .position_id = pos.position_id,
    };
    // The fill has already copied the position id; pos must not be read after this move.
    positions_.push(std::move(pos));
    fills_.push_back(fill);
    return fill;
}

Fill SimBroker::close_position_at(std::size_t index, double volume, double requested, double executed,
                                  UtcMicros timestamp, CloseReason reason) {
    Position& p = positions_.at(index);
    if (!(volume > 0.0) || volume > p.volume + kVolumeTolerance) {
        throw BrokerError("volumen de cierre inválido: " + py_repr(volume) + " (la posición tiene " +
                          py_repr(p.volume) + ")");
    }
    // A volume within the tolerance of the whole closes the position entirely, with a fraction of
    // exactly 1, so no rest of commission or swap stays behind.
    const bool whole = volume >= p.volume - kVolumeTolerance;
    const double fraction = whole ? 1.0 : volume / p.volume;
    const ResolvedSpec& rs = specs_.get(p.symbol);
    const double s = sign(p.side);
    // Turns a price difference into account money: ticks moved, times the value of a tick, times
    // the closed volume, with s giving the direction of the side. For a buy of 0.5 lots, a rise of
    // 0.0010 at tick size 0.00001 and tick value 1 is 100 ticks, or 50 in the quote currency
    // before conversion.
    auto money = [&](double difference) {
        return rs.quote_to_account.convert(difference * s / rs.spec.tick_size * rs.spec.tick_value * volume, *this);
    };
    // Every conversion happens before anything changes, so a missing price leaves no half-close.
    const double gross = money(executed - p.open_price);
    const double closing_commission = rs.commission_to_account.convert(rs.spec.commission_per_lot * volume, *this);
    const double mae_money = money(p.worst_price - p.open_price);
    const double mfe_money = money(p.best_price - p.open_price);

    // A partial close takes its part of what the position has accumulated. Closing 0.4 of 1.0 lots
    // that paid 3.5 at entry takes 1.4 and leaves 2.1 for the rest.
    const double commission_share = p.commission_paid * fraction;
    const double swap_share = p.swap_accumulated * fraction;
    const double net = gross - commission_share - closing_commission + swap_share;
    // The mean of the sampled spreads, turned from price into ticks; without samples it is 0
    // instead of a division by zero.
    const double avg_spread =
        p.spread_count > 0 ? p.spread_sum_price / static_cast<double>(p.spread_count) / rs.spec.tick_size : 0.0;
    // Only a position that opened with a stop and does not trail can count as moved; a trailing
    // stop changes by itself. Removing the original stop counts too.
    const bool sl_moved = !p.is_trailing() && p.stop_loss_at_open.has_value() && p.stop_loss != p.stop_loss_at_open;

    // Differs from net on purpose: the entry commission left the balance at the opening, so only
    // the closing one is taken here. The swap share appears in the trade's net result but not in
    // this line.
    account_.balance += gross - closing_commission;
    ClosedTrade trade{
        .position_id = p.position_id,
        .symbol = p.symbol.name(),
        .side = p.side,
        .volume = volume,
        .open_price = p.open_price,
        .close_price = executed,
        .open_time = p.open_time,
        .close_time = timestamp,
        .pnl_account_currency = net,
        .commission_paid = commission_share + closing_commission,
        .swap_paid = swap_share,
        .mae_price = p.worst_price,
        .mfe_price = p.best_price,
        .mae_account_currency = mae_money,
        .mfe_account_currency = mfe_money,
        .close_reason = reason,
        .mode = std::string(to_string(settings_.mode)),
        .avg_spread_points = avg_spread,
        .stop_loss_at_open = p.stop_loss_at_open,
        .take_profit_at_open = p.take_profit_at_open,
        .sl_moved = sl_moved,
        .pnl_gross_account_currency = gross,
    };
    journal_->record(std::move(trade));

    // Built before the position is erased or reduced, because p refers to the live record and is
    // no longer valid after the erase.
    Fill fill{
        .symbol = p.symbol,
        .side = opposite(p.side),
        .volume = volume,
        .requested_price = requested,
        .executed_price = executed,
        .spread_applied = 0.0,
        .slippage_applied = 0.0,
        .commission = closing_commission,
        .timestamp_utc = timestamp,
        .reason = std::string(to_string(reason)),
        .order_id = std::nullopt,
        .position_id = p.position_id,
    };
    if (whole) {
        positions_.erase(index);
    } else {
        // The rest keeps its id, open price and levels; only the volume and the accumulated costs
        // shrink, so later closes share out what remains.
        p.volume -= volume;
        p.commission_paid -= commission_share;
        p.swap_accumulated -= swap_share;
    }
    fills_.push_back(fill);
    return fill;
}

// ---- Undo and resume --------------------------------------------------------------------------

BrokerSnapshot SimBroker::capture_state() const {
    BrokerSnapshot s;
    s.positions = positions();
    s.pending_orders = pending_orders();
    s.bracket_config = brackets_;
    s.latest_prices.reserve(price_order_.size());
    // Prices are saved in the order in which their symbols were first seen, so that a restore
    // rebuilds the same order.
    for (SymbolId id : price_order_) s.latest_prices.emplace_back(Symbol::from_id(id), prices_[id].px);
    s.margin_call_active = margin_call_active_;
    s.last_rollover_date = last_rollover_date_;
    s.rng_state = rng_.state();
    // Fills and finished orders are saved as lengths only, which is cheap but relies on both lists
    // growing at the end. The account's balance and the journal are not captured here.
    s.fills_len = fills_.size();
    s.finished_orders_len = finished_.size();
    return s;
}

void SimBroker::restore_state(const BrokerSnapshot& s) {
    positions_.assign(s.positions);
    pending_.assign(s.pending_orders);
    brackets_ = s.bracket_config;
    // The flags must be cleared before the list. set_latest_prices adds a symbol to price_order_
    // only when it is not yet known, so a flag left set would keep that symbol out of the list and
    // out of the next snapshot.
    for (SymbolId id : price_order_) prices_[id].known = false;
    price_order_.clear();
    for (const auto& [symbol, px] : s.latest_prices) set_latest_prices(symbol, px.bid, px.ask);
    margin_call_active_ = s.margin_call_active;
    last_rollover_date_ = s.last_rollover_date;
    // Puts the generator back as well, so a step run again after the undo draws the same slippage.
    rng_.set_state(s.rng_state);
    // Cuts off what was added since the snapshot. A list shorter than the saved length is left as
    // it is, as its lost entries cannot be rebuilt from a number.
    if (fills_.size() > s.fills_len) fills_.resize(s.fills_len);
    if (finished_.size() > s.finished_orders_len) finished_.resize(s.finished_orders_len);
}

// Puts a position back as given: no margin check, commission or fill. One with the same id is
// replaced in its place, so restoring twice does not duplicate it.
void SimBroker::restore_position(Position position) {
    const std::size_t i = position_index(position.position_id);
    if (i != OrderedRecords<Position>::npos) {
        positions_.at(i) = std::move(position);
    } else {
        positions_.push(std::move(position));
    }
}

// Skips the price and stop checks of place_order, so an order can return even when the market has
// moved past it. An order with the same id is overwritten.
void SimBroker::restore_pending_order(Order order) {
    const std::size_t i = pending_index(order.order_id);
    if (i != OrderedRecords<Order>::npos) {
        pending_.at(i) = std::move(order);
    } else {
        pending_.push(std::move(order));
    }
}

void SimBroker::set_latest_prices(const Symbol& symbol, double bid, double ask) {
    const SymbolId id = symbol.id();
    // prices_ is indexed directly by symbol id and grows on demand; the slots skipped on the way
    // must stay unknown until they get a price of their own.
    if (id >= prices_.size()) prices_.resize(id + 1);
    if (!prices_[id].known) {
        price_order_.push_back(id);
        prices_[id].known = true;
    }
    prices_[id].px = BidAsk{bid, ask};
}

// Replaces the settings of a known id rather than adding a second entry, which find_bracket would
// never reach because it returns the first match.
void SimBroker::restore_bracket_settings(std::string bracket_id, BracketSettings settings) {
    for (auto& [id, s] : brackets_) {
        if (id == bracket_id) {
            s = settings;
            return;
        }
    }
    brackets_.emplace_back(std::move(bracket_id), settings);
}

}  // namespace corvane::engine
