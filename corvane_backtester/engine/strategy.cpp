/*
 * Fills in a strategy's parameters, gives the running strategy its window on history, account and
 * broker, and turns the calls it makes into JSON and back. Trading calls take one of two paths:
 * straight to the work when no observer is set, or wrapped so that the observer receives the call
 * as a value once it has run. A recorded call can be fed back through the same public methods,
 * which look up its target again in the broker's present lists. The clock moved by
 * advance_extra_histories is shared by order placement, closing and newly opened histories, so it
 * has to be advanced for an event before the strategy acts on it.
 */
#include "corvane_backtester/engine/strategy.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <span>
#include <type_traits>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/data/resample.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/data/timeframe.hpp"
#include "corvane_backtester/engine/order_request_fields.hpp"
#include "corvane_backtester/engine/simulation.hpp"

namespace corvane::engine {

namespace {

std::string number_text(std::optional<double> v) { return v ? common::py_repr(*v) : std::string("None"); }

}  // namespace

// The result follows the order of the specs, not of the overrides. With specs fast=10 and slow=30
// and an override slow=50 it is fast=10, slow=50. An override that no spec declares makes the
// whole call fail.
ParamValues resolve_params(std::string_view class_name, const ParamSpecs& specs, const ParamOverrides& overrides) {
    ParamValues out;
    out.reserve(specs.size());
    std::vector<std::string> declared;
    for (const auto& [name, param] : specs) {
        declared.push_back(name);
        auto it = overrides.find(name);
        out.emplace_back(name, it != overrides.end() ? it->second : param.default_value);
    }
    // Unknown names are gathered before throwing, so one error lists them all.
    std::vector<std::string> unknown;
    for (const auto& [name, value] : overrides) {
        if (std::find(declared.begin(), declared.end(), name) == declared.end()) unknown.push_back(name);
    }
    if (!unknown.empty()) {
        // Sorting serves the message alone; the values in `out` are already placed and keep the
        // order of the specs.
        std::sort(declared.begin(), declared.end());
        throw StrategyError(std::string(class_name) + ": parámetros desconocidos " + common::py_repr_list(unknown) +
                            " (declarados: " + common::py_repr_list(declared) + ")");
    }
    return out;
}

void require_symbol(std::string_view class_name, std::string_view symbol) {
    if (!symbol.empty()) return;
    throw StrategyError(std::string(class_name) +
                        " no declara `symbol` — toda estrategia debe fijar el atributo de clase `symbol` (p. ej. "
                        "symbol = \"EURUSD\")");
}

StrategyContext::StrategyContext(SimBroker& broker, Account& account, RiskManager& risk_manager,
                                 HistoryView& primary_history, StrategyContextConfig config)
    : broker_(broker),
      account_(account),
      risk_manager_(risk_manager),
      primary_(primary_history),
      config_(std::move(config)) {}

StrategyContext::~StrategyContext() = default;

// A symbol and timeframe pair is opened once, and later requests return the same view. Each view
// sits behind its own pointer, so a reference handed out earlier stays valid when the list of
// extras grows.
HistoryView& StrategyContext::get_extra_history(std::string_view symbol, std::string_view timeframe) {
    for (Extra& e : extra_) {
        if (e.symbol == symbol && e.timeframe == timeframe) return *e.view;
    }
    // The whole range, not up to now: init asks before any event.
    const auto load = [&] {
        // Held M1 bars of the symbol's range are the store's M1 bars of it: another timeframe is made
        // from them as the store would make it, so a process that has only their file (and may not
        // read the store) has every timeframe of its symbol.
        const std::shared_ptr<const data::BarColumns> m1 =
            config_.shared_bars ? config_.shared_bars->find(SharedBars::key("m1", symbol, "M1", config_.start,
                                                                            config_.end, config_.daily_close_hour_utc))
                                : nullptr;
        // Missing or empty M1 bars both fall through to the store, so an empty series is not
        // resampled into an empty answer.
        if (m1 && !m1->empty()) {
            const data::Timeframe tf = data::parse_timeframe(timeframe);
            // M1 itself needs no resampling: the held columns are returned as a copy.
            if (tf == data::Timeframe{data::TimeframeUnit::minute, 1}) return *m1;
            return data::resample_m1(*m1, tf, config_.daily_close_hour_utc);
        }
        return data::shared_store(config_.data_root)
            ->get_candles(symbol, timeframe, config_.start, config_.end, config_.daily_close_hour_utc);
    };
    // The key is built from the date range and the daily close hour as well as the symbol and
    // timeframe, because the loaded bars depend on all of them. Without shared bars the load runs
    // right here and the view gets columns of its own.
    auto view = std::make_unique<HistoryView>(
        std::string(symbol),
        config_.shared_bars ? config_.shared_bars->get(SharedBars::key("candles", symbol, timeframe, config_.start,
                                                                       config_.end, config_.daily_close_hour_utc),
                                                       load)
                            : std::make_shared<const data::BarColumns>(load()),
        bar_duration(timeframe), close_time_fn(timeframe));
    // A history first requested in the middle of a run must catch up with the clock at once;
    // otherwise the strategy would read it at its starting position until the next event. During
    // init there is no clock yet and the view stays as constructed.
    if (current_) view->advance_to(*current_);
    extra_.push_back({std::string(symbol), std::string(timeframe), std::move(view)});
    return *extra_.back().view;
}

// Needed at each event even when no extra history is open: the time kept here also stamps orders
// and closes, and now_or_fail refuses orders while it is unset.
void StrategyContext::advance_extra_histories(UtcMicros t) {
    current_ = t;
    for (Extra& e : extra_) e.view->advance_to(t);
}

AccountState StrategyContext::account_state() const {
    const auto positions = broker_.positions_view();
    // Equity and used margin come from one margin calculation, so the free margin derived below
    // agrees with both: equity 10000 with 2500 used leaves 7500 free.
    const MarginState m = account_.margin_state(positions, broker_);
    return {account_.currency, account_.balance,         m.equity,
            m.used_margin,     m.equity - m.used_margin, m.margin_level_pct()};
}

// Returns copies, so a strategy can go through the list while its own calls change the broker's
// positions.
std::vector<Position> StrategyContext::positions_of(std::string_view symbol) const {
    std::vector<Position> out;
    for (const Position& p : broker_.positions_view()) {
        if (p.symbol == symbol) out.push_back(p);
    }
    return out;
}

std::vector<Order> StrategyContext::pending_orders_of(std::string_view symbol) const {
    std::vector<Order> out;
    for (const Order& o : broker_.pending_orders_view()) {
        if (o.symbol == symbol) out.push_back(o);
    }
    return out;
}

// Checks both the clock and a quote for this very symbol: other symbols may have had events
// already while this one still has no price.
UtcMicros StrategyContext::now_or_fail(std::string_view symbol) const {
    if (!current_ || !broker_.get_bid_ask(Symbol(symbol))) {
        throw StrategyError(std::string(symbol) +
                            ": todavía no hay precio conocido — no se puede llamar a buy()/sell() antes de que el "
                            "runner haya procesado al menos un evento (no lo llames desde init())");
    }
    return *current_;
}

// Turns a request in pips and risk into absolute prices, lots and ticks, then hands the broker
// either a bracket or a single order. The checks made here throw before the broker is given
// anything. The result holds the orders returned for the bracket, or exactly one order otherwise.
std::vector<Order> StrategyContext::place_order(std::string_view symbol, OrderSide side, const OrderRequest& r) {
    auto spec_it = config_.symbols_spec.find(symbol);
    if (spec_it == config_.symbols_spec.end()) {
        throw StrategyError("'" + std::string(symbol) +
                            "' no está en la especificación de símbolos (config/symbols.json) — no se puede operar");
    }
    const UtcMicros now = now_or_fail(symbol);
    // The quote can be dereferenced unchecked only because now_or_fail has just confirmed that it
    // exists; keep the two in this order.
    const BidAsk px = *broker_.get_bid_ask(Symbol(symbol));
    const double pip = spec_it->second.pip_size();
    const double tick = spec_it->second.tick_size();

    const double market = side == OrderSide::buy ? px.ask : px.bid;
    // Pending orders measure their pips from the trigger level.
    const double reference = r.order_type != OrderType::market && r.price ? *r.price : market;
    // One formula serves both sides: the sign puts a buy's stop below the reference and its target
    // above, and mirrors them for a sell.
    const double sign = side == OrderSide::buy ? 1.0 : -1.0;

    // These conflicts must be refused up front. Further down an explicit price simply takes
    // precedence over pips, and the bracket branch does not read the single take profit, so one of
    // the two values would be dropped in silence.
    if (r.sl_pips && r.sl_price) throw StrategyError("pasa sl_pips o sl_price, no ambos");
    if (r.tp_pips && r.tp_price) throw StrategyError("pasa tp_pips o tp_price, no ambos");
    if (r.tps && (r.tp_pips || r.tp_price)) throw StrategyError("pasa tp_pips/tp_price o tps (bracket), no ambos");

    std::optional<double> stop_loss = r.sl_price;
    // For a sell at 1.1000 with a pip of 0.0001, 20 stop pips give 1.1000 + 0.0020 = 1.1020, and
    // 30 target pips give 1.0970 below.
    if (!stop_loss && r.sl_pips) stop_loss = reference - sign * *r.sl_pips * pip;
    std::optional<double> take_profit = r.tp_price;
    if (!take_profit && r.tp_pips) take_profit = reference + sign * *r.tp_pips * pip;

    // Counts how many ways of sizing were given; none is refused just as two are.
    const int sizing = (r.lots ? 1 : 0) + (r.risk_pct ? 1 : 0) + (r.risk_amount ? 1 : 0);
    if (sizing != 1) throw StrategyError("pasa exactamente uno de lots, risk_pct o risk_amount");

    std::optional<double> volume = r.lots;
    if (!r.lots) {
        // The stop distance in pips, which sizing by risk needs. Given pips are used as they are;
        // a stop price is converted, so a reference of 1.1000 with a stop at 1.0950 and a pip of
        // 0.0001 gives 50.
        double distance = 0.0;
        if (r.sl_pips) {
            distance = *r.sl_pips;
        } else if (stop_loss) {
            distance = std::fabs(reference - *stop_loss) / pip;
        } else {
            throw StrategyError(
                std::string("risk_pct") +
                " requiere sl_pips o sl_price para poder calcular el lotaje por riesgo (sin stop no hay distancia de "
                "riesgo que medir)");
        }
        // Equity is taken afresh for each order, from the positions open now, so a percentage risk
        // follows the running result.
        const double equity = account_.equity(broker_.positions_view(), broker_);
        const RiskMode mode = r.risk_pct ? RiskMode::percent_equity : RiskMode::fixed_amount;
        volume = risk_manager_
                     .lot_size_for_risk(Symbol(symbol), equity, mode, r.risk_pct ? *r.risk_pct : *r.risk_amount,
                                        distance, broker_)
                     .lots;
    }
    // Written as a negated comparison so that NaN is refused too; a plain `<= 0` test would let it
    // through. An empty volume appears as None in the message.
    if (!volume || !(*volume > 0.0)) throw StrategyError("volumen de orden inválido: " + number_text(volume));

    // Trailing distances go from pips to ticks, the unit the order's `points` fields take: 15 pips
    // with a pip of 0.0001 and a tick of 0.00001 become 150. The trailing distance stays empty
    // when none was asked for, while activation and step are converted regardless.
    std::optional<double> trailing;
    if (r.trailing_pips) trailing = *r.trailing_pips * pip / tick;
    const double activation = r.trailing_activation_pips * pip / tick;
    const double step = r.trailing_step_pips * pip / tick;

    if (r.tps) {
        if (!stop_loss) {
            throw StrategyError(
                "una orden bracket (tps=...) requiere sl_pips o sl_price -- todos los tramos comparten un único "
                "stop_loss");
        }
        // A bracket request is given no stop-limit price below, so this order type cannot be
        // expressed as one.
        if (r.order_type == OrderType::stop_limit) {
            throw StrategyError(
                "order_type='stop_limit' no está soportado dentro de un bracket (tps=...) todavía -- usa una orden "
                "suelta");
        }
        // The volume is the total for all legs, and each leg's target comes from `tps`. Note the
        // units: `be_plus_pips` is passed on in pips, whereas the trailing values have already
        // been converted to ticks.
        BracketRequest b;
        b.symbol = Symbol(symbol);
        b.side = side;
        b.order_type = r.order_type;
        b.total_volume = *volume;
        b.stop_loss = stop_loss;
        b.take_profits = *r.tps;
        b.timestamp = now;
        b.price = r.price;
        b.trailing_stop_points = trailing;
        b.trailing_activation_points = activation;
        b.trailing_step_points = step;
        b.be_on_tp1 = r.be_on_tp1;
        b.be_plus_pips = r.be_plus_pips;
        b.expires_at = r.expires_at;
        b.expires_policy = r.expires_policy;
        b.client_order_id = r.client_order_id;
        b.comment = r.comment;
        return broker_.place_bracket_order(b);
    }

    Order o;
    o.symbol = Symbol(symbol);
    o.side = side;
    o.order_type = r.order_type;
    o.volume = *volume;
    o.price = r.price;
    o.stop_limit_price = r.stop_limit_price;
    o.stop_loss = stop_loss;
    o.take_profit = take_profit;
    o.trailing_stop_points = trailing;
    o.trailing_activation_points = activation;
    o.trailing_step_points = step;
    o.expires_at = r.expires_at;
    o.expires_policy = r.expires_policy;
    o.client_order_id = r.client_order_id;
    o.comment = r.comment;
    // The time is passed beside the order here, while a bracket carries it inside the request.
    return {broker_.place_order(make_order(std::move(o)), now)};
}

// With a position id the symbol plays no part and one fill comes back. Without one, every open
// position of the symbol is closed, and a given volume is applied to each of them separately.
std::vector<Fill> StrategyContext::close_positions(std::string_view symbol,
                                                   const std::optional<std::string>& position_id,
                                                   std::optional<double> volume) {
    // Before the first event the close is stamped 0 instead of being refused, unlike an order,
    // which goes through now_or_fail.
    const UtcMicros now = current_.value_or(0);
    if (position_id) return {broker_.close_position(*position_id, now, volume)};
    // The ids are copied out first because the view looks straight into the broker's list, which
    // closing changes; closing inside this loop would alter the list being walked.
    std::vector<std::string> ids;
    for (const Position& p : broker_.positions_view()) {
        if (p.symbol == symbol) ids.push_back(p.position_id);
    }
    std::vector<Fill> fills;
    for (const std::string& id : ids) fills.push_back(broker_.close_position(id, now, volume));
    return fills;
}

namespace {

// `call` runs; the observer, when there is one, learns of `made` after it, raised or not.
template <class F>
auto observed_call(StrategyCallObserver* observer, const StrategyCall& made, F&& call) -> decltype(call()) {
    try {
        // A call without a result needs its own branch, since there is no value to hold while the
        // observer is told. The observer is not tested for null here: callers must have done so.
        if constexpr (std::is_void_v<decltype(call())>) {
            call();
            observer->made(made, false);
        } else {
            auto result = call();
            observer->made(made, false);
            return result;
        }
    } catch (...) {
        // The original exception travels on after the notice, so the strategy meets the same error
        // whether or not it is observed.
        observer->made(made, true);
        throw;
    }
}

// Finds the position in the list of the first item whose id matches, or nothing. The id member is
// a parameter so that positions and orders share the search.
template <class T>
std::optional<std::size_t> place_of(std::span<const T> items, std::string_view id, std::string T::*field) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].*field == id) return i;
    }
    return std::nullopt;
}

// The id at `at` of a list as it is now; the recorded id when the place is not there.
template <class T>
std::string id_at(std::span<const T> items, const StrategyCall& call, std::string T::*field) {
    // The place outranks the recorded id, which lets a replay work on a broker that hands out
    // other ids, provided its list is in the same order. A call recorded as "P7" at place 1 acts
    // on "B" when the list is now "A", "B", and on "P7" when it holds only "A".
    if (call.at && *call.at < items.size()) return items[*call.at].*field;
    return call.id.value_or("");
}

}  // namespace

// Must be built before the call runs: the place refers to the list as the strategy saw it, and a
// close may remove the position from it.
StrategyCall StrategyContext::named_position_call(StrategyCall::Kind kind, std::string_view position_id) const {
    StrategyCall call;
    call.kind = kind;
    call.id = std::string(position_id);
    call.at = place_of(broker_.positions_view(), position_id, &Position::position_id);
    return call;
}

StrategyCall StrategyContext::named_order_call(StrategyCall::Kind kind, std::string_view order_id) const {
    StrategyCall call;
    call.kind = kind;
    call.id = std::string(order_id);
    call.at = place_of(broker_.pending_orders_view(), order_id, &Order::order_id);
    return call;
}

std::vector<Order> StrategyContext::place(std::string_view symbol, OrderSide side, const OrderRequest& request) {
    if (observer_ == nullptr) return place_order(symbol, side, request);
    StrategyCall call;
    call.kind = StrategyCall::Kind::place;
    call.symbol = std::string(symbol);
    call.side = side;
    // The request is recorded as the strategy gave it, with pips and risk unresolved, so a replay
    // works out prices and volume again from its own quotes and equity.
    call.request = request;
    return observed_call(observer_, call, [&] { return place_order(symbol, side, request); });
}

std::vector<Fill> StrategyContext::close(std::string_view symbol, const std::optional<std::string>& position_id,
                                         std::optional<double> volume) {
    if (observer_ == nullptr) return close_positions(symbol, position_id, volume);
    StrategyCall call;
    // Without a position id both id and place stay empty, which is how a replay recognises a close
    // of the whole symbol. The kind is set again below for that case.
    if (position_id) call = named_position_call(StrategyCall::Kind::close, *position_id);
    call.kind = StrategyCall::Kind::close;
    call.symbol = std::string(symbol);
    call.volume = volume;
    return observed_call(observer_, call, [&] { return close_positions(symbol, position_id, volume); });
}

void StrategyContext::cancel(std::string_view order_id) {
    if (observer_ == nullptr) return broker_.cancel_order(order_id);
    // The order's place is looked up while the arguments are evaluated, so before the cancellation
    // can take it off the pending list.
    observed_call(observer_, named_order_call(StrategyCall::Kind::cancel, order_id),
                  [&] { broker_.cancel_order(order_id); });
}

Position StrategyContext::modify_position(std::string_view position_id, const PositionChanges& changes) {
    if (observer_ == nullptr) return broker_.modify_position(position_id, changes);
    StrategyCall call = named_position_call(StrategyCall::Kind::modify_position, position_id);
    call.position_changes = changes;
    return observed_call(observer_, call, [&] { return broker_.modify_position(position_id, changes); });
}

Order StrategyContext::modify_order(std::string_view order_id, const OrderChanges& changes) {
    if (observer_ == nullptr) return broker_.modify_order(order_id, changes);
    StrategyCall call = named_order_call(StrategyCall::Kind::modify_order, order_id);
    call.order_changes = changes;
    return observed_call(observer_, call, [&] { return broker_.modify_order(order_id, changes); });
}

Position StrategyContext::move_to_breakeven(std::string_view position_id, double extra_pips) {
    if (observer_ == nullptr) return broker_.move_to_breakeven(position_id, extra_pips);
    StrategyCall call = named_position_call(StrategyCall::Kind::move_to_breakeven, position_id);
    call.extra_pips = extra_pips;
    return observed_call(observer_, call, [&] { return broker_.move_to_breakeven(position_id, extra_pips); });
}

// Goes through the public methods, so an observer set on this context is told of replayed calls as
// well. Results are discarded and exceptions reach the caller.
void StrategyContext::replay(const StrategyCall& call) {
    // Looked up only when the case below asks for it, against the broker's list at that moment
    // rather than at recording time.
    const auto position = [&] { return id_at(broker_.positions_view(), call, &Position::position_id); };
    const auto order = [&] { return id_at(broker_.pending_orders_view(), call, &Order::order_id); };
    switch (call.kind) {
        case StrategyCall::Kind::place:
            place(call.symbol, call.side, call.request);
            return;
        case StrategyCall::Kind::close:
            // The missing id has to be kept as missing: turning it into an empty string would ask
            // for one position of that name instead of closing all of the symbol's.
            close(call.symbol, call.id ? std::optional<std::string>(position()) : std::nullopt, call.volume);
            return;
        case StrategyCall::Kind::cancel:
            cancel(order());
            return;
        case StrategyCall::Kind::modify_position:
            modify_position(position(), call.position_changes);
            return;
        case StrategyCall::Kind::modify_order:
            modify_order(order(), call.order_changes);
            return;
        case StrategyCall::Kind::move_to_breakeven:
            move_to_breakeven(position(), call.extra_pips);
            return;
    }
}

// ---- A call as a value ----

namespace {

using common::ojson;

// The order must match StrategyCall::Kind: writing uses the kind as an index here, and reading
// turns the index found back into the kind. A new kind needs its name at the same place.
constexpr std::string_view kCallKinds[] = {"place",           "close",        "cancel",
                                           "modify_position", "modify_order", "move_to_breakeven"};

// A number exactly as it was, non-finite ones as text (JSON has no such number).
ojson call_number(double v) {
    if (std::isfinite(v)) return v;
    if (std::isnan(v)) return "nan";
    return v > 0 ? "inf" : "-inf";
}

// Reverses call_number, accepting only the three texts it writes besides real numbers. `what`
// names the offending key in the error.
double call_number_of(const ojson& v, std::string_view what) {
    if (v.is_number()) return v.get<double>();
    if (v == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (v == "inf") return std::numeric_limits<double>::infinity();
    if (v == "-inf") return -std::numeric_limits<double>::infinity();
    throw StrategyError("llamada registrada no válida: " + std::string(what) + " no es un número");
}

void call_put_number(ojson& out, const char* key, const std::optional<double>& v) {
    if (v) out[key] = call_number(*v);
}

// Absent and null both read as none, which matches call_put_number leaving the key out. A value of
// any other shape goes on to call_number_of and is refused there unless it is a number.
std::optional<double> call_optional_number(const ojson& in, const char* key) {
    const auto it = in.find(key);
    if (it == in.end() || it->is_null()) return std::nullopt;
    return call_number_of(*it, key);
}

double call_number_or(const ojson& in, const char* key, double fallback) {
    return call_optional_number(in, key).value_or(fallback);
}

bool call_flag_of(const ojson& in, const char* key) {
    const auto it = in.find(key);
    return it != in.end() && it->is_boolean() && it->get<bool>();
}

// An absent or misshapen object becomes an empty one, so the readers given it find no keys and
// fall back to their defaults.
ojson call_object_at(const ojson& in, const char* key) {
    const auto it = in.find(key);
    return it != in.end() && it->is_object() ? *it : ojson::object();
}

template <class E, class Parse>
E call_enum_of(const ojson& in, const char* key, E fallback, Parse parse) {
    const auto it = in.find(key);
    // Only a missing key takes the fallback. Unlike the optional numbers, a null here is an error,
    // as is a text the parser does not know.
    if (it == in.end()) return fallback;
    if (it->is_string()) {
        if (const auto v = parse(it->get<std::string>())) return *v;
    }
    throw StrategyError(std::string("llamada registrada no válida: ") + key);
}

// A request's keys as the recorded call writes them: a none left out, numbers exactly as they
// were, an instant as its microseconds.
ojson call_request_dict(const OrderRequest& r) {
    using fields::Kind;
    ojson d = ojson::object();
    // The same field table drives writing here and reading in call_request_of, so a field added to
    // it is covered in both directions under one key.
    common::for_each_field(fields::kOrderRequestFields, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        const auto write = [&](const auto& v) {
            if constexpr (F::kind == Kind::real) {
                d[f.key] = call_number(v);
            } else if constexpr (F::kind == Kind::legs) {
                ojson legs = ojson::array();
                // Each leg becomes a two-element array, fraction first and price second; the
                // reader relies on that order.
                for (const auto& [fraction, price] : v)
                    legs.push_back(ojson::array({call_number(fraction), call_number(price)}));
                d[f.key] = std::move(legs);
            } else if constexpr (F::kind == Kind::enumeration) {
                d[f.key] = std::string(to_string(v));
            } else {
                // Makes a newly added field kind fail to compile until it is decided how to write
                // it, instead of being stored as whatever it converts to.
                static_assert(F::kind == Kind::boolean || F::kind == Kind::instant || F::kind == Kind::text);
                d[f.key] = v;
            }
        };
        const auto& member = r.*F::member;
        if constexpr (F::optional) {
            if (member) write(*member);
        } else {
            write(member);
        }
    });
    return d;
}

// Numbers and the order's kind and expiry rule are refused when they are no such value; a key of
// another shape is passed over, as though it were absent.
OrderRequest call_request_of(const ojson& d) {
    using fields::Kind;
    // Starts from the default request; numbers that are not optional and enumerations pass their
    // present value as the fallback, so a missing key keeps that default.
    OrderRequest r;
    common::for_each_field(fields::kOrderRequestFields, [&](const auto& f) {
        using F = std::decay_t<decltype(f)>;
        auto& member = r.*F::member;
        if constexpr (F::kind == Kind::real) {
            if constexpr (F::optional) {
                member = call_optional_number(d, f.key);
            } else {
                member = call_number_or(d, f.key, member);
            }
        } else if constexpr (F::kind == Kind::legs) {
            if (const auto it = d.find(f.key); it != d.end() && it->is_array()) {
                // Created before the legs are read, so an empty array comes back as an empty list
                // and not as none; place_order chooses the bracket branch by presence alone.
                member.emplace();
                for (const ojson& leg : *it) {
                    if (!leg.is_array() || leg.size() != 2)
                        throw StrategyError(std::string("llamada registrada no válida: ") + f.key);
                    member->emplace_back(call_number_of(leg[0], f.key), call_number_of(leg[1], f.key));
                }
            }
        } else if constexpr (F::kind == Kind::boolean) {
            member = call_flag_of(d, f.key);
        } else if constexpr (F::kind == Kind::enumeration) {
            member = call_enum_of(d, f.key, member, fields::parse_enumeration<typename F::Plain>);
        } else if constexpr (F::kind == Kind::instant) {
            if (const auto it = d.find(f.key); it != d.end() && it->is_number_integer())
                member = it->template get<UtcMicros>();
        } else {
            static_assert(F::kind == Kind::text);
            if (const auto it = d.find(f.key); it != d.end() && it->is_string())
                member = it->template get<std::string>();
        }
    });
    return r;
}

template <class Changes>
ojson call_changes_dict(const Changes& c) {
    ojson d = ojson::object();
    // Lets one template serve both kinds of change: a type without a `price` member skips the two
    // price keys at compile time.
    if constexpr (requires { c.price; }) {
        call_put_number(d, "price", c.price);
        call_put_number(d, "stop_limit_price", c.stop_limit_price);
    }
    call_put_number(d, "stop_loss", c.stop_loss);
    call_put_number(d, "take_profit", c.take_profit);
    call_put_number(d, "trailing_stop_points", c.trailing_stop_points);
    call_put_number(d, "trailing_activation_points", c.trailing_activation_points);
    call_put_number(d, "trailing_step_points", c.trailing_step_points);
    // The flags are written even when false, whereas a number that is none leaves no key.
    d["clear_stop_loss"] = c.clear_stop_loss;
    d["clear_take_profit"] = c.clear_take_profit;
    d["unlink_bracket"] = c.unlink_bracket;
    return d;
}

// Has to mirror call_changes_dict key for key, since a name found on only one side would be read
// as absent without any error.
template <class Changes>
Changes call_changes_of(const ojson& d) {
    Changes c;
    if constexpr (requires { c.price; }) {
        c.price = call_optional_number(d, "price");
        c.stop_limit_price = call_optional_number(d, "stop_limit_price");
    }
    c.stop_loss = call_optional_number(d, "stop_loss");
    c.take_profit = call_optional_number(d, "take_profit");
    c.trailing_stop_points = call_optional_number(d, "trailing_stop_points");
    c.trailing_activation_points = call_optional_number(d, "trailing_activation_points");
    c.trailing_step_points = call_optional_number(d, "trailing_step_points");
    c.clear_stop_loss = call_flag_of(d, "clear_stop_loss");
    c.clear_take_profit = call_flag_of(d, "clear_take_profit");
    c.unlink_bracket = call_flag_of(d, "unlink_bracket");
    return c;
}

}  // namespace

// Writes only what the kind uses. Closing 0.5 lots of position "P1", first in the list, gives kind
// "close", its symbol, id "P1", at 0 and volume 0.5; a cancellation has just its kind, id and
// place.
ojson to_dict(const StrategyCall& call) {
    using Kind = StrategyCall::Kind;
    ojson d = ojson::object();
    d["kind"] = std::string(kCallKinds[static_cast<std::size_t>(call.kind)]);
    if (call.kind == Kind::place || call.kind == Kind::close) d["symbol"] = call.symbol;
    if (call.id) d["id"] = *call.id;
    if (call.at) d["at"] = *call.at;
    switch (call.kind) {
        case Kind::place:
            d["side"] = std::string(to_string(call.side));
            d["request"] = call_request_dict(call.request);
            break;
        case Kind::close:
            call_put_number(d, "volume", call.volume);
            break;
        case Kind::modify_position:
            d["changes"] = call_changes_dict(call.position_changes);
            break;
        case Kind::modify_order:
            d["changes"] = call_changes_dict(call.order_changes);
            break;
        case Kind::move_to_breakeven:
            d["extra_pips"] = call_number(call.extra_pips);
            break;
        case Kind::cancel:
            break;
    }
    return d;
}

// Only a known `kind` is required. The other keys are read whatever the kind, and those that do
// not belong to it are normally absent and leave defaults, so a malformed number under any of them
// is refused even if the kind would not use it.
StrategyCall strategy_call_from_dict(const ojson& d) {
    if (!d.is_object()) throw StrategyError("llamada registrada no válida: no es un objeto");
    StrategyCall call;
    const auto kind = d.find("kind");
    const auto named = kind != d.end() && kind->is_string()
                           ? std::find(std::begin(kCallKinds), std::end(kCallKinds), kind->get<std::string>())
                           : std::end(kCallKinds);
    if (named == std::end(kCallKinds)) throw StrategyError("llamada registrada no válida: kind");
    call.kind = static_cast<StrategyCall::Kind>(named - std::begin(kCallKinds));
    if (const auto it = d.find("symbol"); it != d.end() && it->is_string()) call.symbol = it->get<std::string>();
    if (const auto it = d.find("id"); it != d.end() && it->is_string()) call.id = it->get<std::string>();
    // A negative or fractional place is passed over, and the replay then falls back to the
    // recorded id.
    if (const auto it = d.find("at"); it != d.end() && it->is_number_unsigned()) call.at = it->get<std::size_t>();
    // Kinds other than an order placement carry no side, so the buy fallback merely fills the
    // field for them.
    call.side = call_enum_of(d, "side", OrderSide::buy, parse_order_side);
    call.request = call_request_of(call_object_at(d, "request"));
    call.volume = call_optional_number(d, "volume");
    // Both change types are filled from the same object, and replay reads the one that belongs to
    // the kind.
    call.position_changes = call_changes_of<PositionChanges>(call_object_at(d, "changes"));
    call.order_changes = call_changes_of<OrderChanges>(call_object_at(d, "changes"));
    call.extra_pips = call_number_or(d, "extra_pips", 0.0);
    return call;
}

}  // namespace corvane::engine
