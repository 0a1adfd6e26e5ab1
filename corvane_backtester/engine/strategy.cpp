#include "corvane_backtester/engine/strategy.hpp"

#include <algorithm>
#include <cmath>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/data/resample.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/data/timeframe.hpp"
#include "corvane_backtester/engine/simulation.hpp"

namespace corvane::engine {

namespace {

std::string number_text(std::optional<double> v) { return v ? common::py_repr(*v) : std::string("None"); }

}  // namespace

ParamValues resolve_params(std::string_view class_name, const ParamSpecs& specs, const ParamOverrides& overrides) {
    ParamValues out;
    out.reserve(specs.size());
    std::vector<std::string> declared;
    for (const auto& [name, param] : specs) {
        declared.push_back(name);
        auto it = overrides.find(name);
        out.emplace_back(name, it != overrides.end() ? it->second : param.default_value);
    }
    std::vector<std::string> unknown;
    for (const auto& [name, value] : overrides) {
        if (std::find(declared.begin(), declared.end(), name) == declared.end()) unknown.push_back(name);
    }
    if (!unknown.empty()) {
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
        if (m1 && !m1->empty()) {
            const data::Timeframe tf = data::parse_timeframe(timeframe);
            if (tf == data::Timeframe{data::TimeframeUnit::minute, 1}) return *m1;
            return data::resample_m1(*m1, tf, config_.daily_close_hour_utc);
        }
        return data::shared_store(config_.data_root)
            ->get_candles(symbol, timeframe, config_.start, config_.end, config_.daily_close_hour_utc);
    };
    auto view = std::make_unique<HistoryView>(
        std::string(symbol),
        config_.shared_bars ? config_.shared_bars->get(SharedBars::key("candles", symbol, timeframe, config_.start,
                                                                       config_.end, config_.daily_close_hour_utc),
                                                       load)
                            : std::make_shared<const data::BarColumns>(load()),
        bar_duration(timeframe), close_time_fn(timeframe));
    if (current_) view->advance_to(*current_);
    extra_.push_back({std::string(symbol), std::string(timeframe), std::move(view)});
    return *extra_.back().view;
}

void StrategyContext::advance_extra_histories(UtcMicros t) {
    current_ = t;
    for (Extra& e : extra_) e.view->advance_to(t);
}

AccountState StrategyContext::account_state() const {
    const auto positions = broker_.positions_view();
    const MarginState m = account_.margin_state(positions, broker_);
    return {account_.currency, account_.balance,         m.equity,
            m.used_margin,     m.equity - m.used_margin, m.margin_level_pct()};
}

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

UtcMicros StrategyContext::now_or_fail(std::string_view symbol) const {
    if (!current_ || !broker_.get_bid_ask(Symbol(symbol))) {
        throw StrategyError(std::string(symbol) +
                            ": todavía no hay precio conocido — no se puede llamar a buy()/sell() antes de que el "
                            "runner haya procesado al menos un evento (no lo llames desde init())");
    }
    return *current_;
}

std::vector<Order> StrategyContext::place(std::string_view symbol, OrderSide side, const OrderRequest& r) {
    auto spec_it = config_.symbols_spec.find(symbol);
    if (spec_it == config_.symbols_spec.end()) {
        throw StrategyError("'" + std::string(symbol) +
                            "' no está en la especificación de símbolos (config/symbols.json) — no se puede operar");
    }
    const UtcMicros now = now_or_fail(symbol);
    const BidAsk px = *broker_.get_bid_ask(Symbol(symbol));
    const double pip = spec_it->second.pip_size();
    const double tick = spec_it->second.tick_size();

    const double market = side == OrderSide::buy ? px.ask : px.bid;
    // Pending orders measure their pips from the trigger level.
    const double reference = r.order_type != OrderType::market && r.price ? *r.price : market;
    const double sign = side == OrderSide::buy ? 1.0 : -1.0;

    if (r.sl_pips && r.sl_price) throw StrategyError("pasa sl_pips o sl_price, no ambos");
    if (r.tp_pips && r.tp_price) throw StrategyError("pasa tp_pips o tp_price, no ambos");
    if (r.tps && (r.tp_pips || r.tp_price)) throw StrategyError("pasa tp_pips/tp_price o tps (bracket), no ambos");

    std::optional<double> stop_loss = r.sl_price;
    if (!stop_loss && r.sl_pips) stop_loss = reference - sign * *r.sl_pips * pip;
    std::optional<double> take_profit = r.tp_price;
    if (!take_profit && r.tp_pips) take_profit = reference + sign * *r.tp_pips * pip;

    const int sizing = (r.lots ? 1 : 0) + (r.risk_pct ? 1 : 0) + (r.risk_amount ? 1 : 0);
    if (sizing != 1) throw StrategyError("pasa exactamente uno de lots, risk_pct o risk_amount");

    std::optional<double> volume = r.lots;
    if (!r.lots) {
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
        const double equity = account_.equity(broker_.positions_view(), broker_);
        const RiskMode mode = r.risk_pct ? RiskMode::percent_equity : RiskMode::fixed_amount;
        volume = risk_manager_
                     .lot_size_for_risk(Symbol(symbol), equity, mode, r.risk_pct ? *r.risk_pct : *r.risk_amount,
                                        distance, broker_)
                     .lots;
    }
    if (!volume || !(*volume > 0.0)) throw StrategyError("volumen de orden inválido: " + number_text(volume));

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
        if (r.order_type == OrderType::stop_limit) {
            throw StrategyError(
                "order_type='stop_limit' no está soportado dentro de un bracket (tps=...) todavía -- usa una orden "
                "suelta");
        }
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
    return {broker_.place_order(make_order(std::move(o)), now)};
}

std::vector<Fill> StrategyContext::close(std::string_view symbol, const std::optional<std::string>& position_id,
                                         std::optional<double> volume) {
    const UtcMicros now = current_.value_or(0);
    if (position_id) return {broker_.close_position(*position_id, now, volume)};
    std::vector<std::string> ids;
    for (const Position& p : broker_.positions_view()) {
        if (p.symbol == symbol) ids.push_back(p.position_id);
    }
    std::vector<Fill> fills;
    for (const std::string& id : ids) fills.push_back(broker_.close_position(id, now, volume));
    return fills;
}

void StrategyContext::cancel(std::string_view order_id) { broker_.cancel_order(order_id); }

}  // namespace corvane::engine
