#pragma once

// Instruments, instants and event builders shared by the engine tests.

#include <optional>
#include <string>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/broker.hpp"

namespace corvane::engine::testing {

// EURUSD-like: 5 digits, pip 0.0001, one tick of one lot worth 1 USD, 10 USD per pip.
inline SymbolSpec eurusd_spec() {
    SymbolSpec s;
    s.digits = 5;
    s.pip_size = 0.0001;
    s.tick_size = 0.00001;
    s.tick_value = 1.0;
    s.contract_size = 100000.0;
    s.base_currency = "EUR";
    s.quote_currency = "USD";
    return s;
}

// USDJPY-like: quoted in JPY, so a USD account converts through the pair itself.
inline SymbolSpec usdjpy_spec() {
    SymbolSpec s;
    s.digits = 3;
    s.pip_size = 0.01;
    s.tick_size = 0.001;
    s.tick_value = 100.0;
    s.contract_size = 100000.0;
    s.base_currency = "USD";
    s.quote_currency = "JPY";
    return s;
}

// GBPJPY-like: quoted in JPY, whose conversion needs a pair the simulation may not know.
inline SymbolSpec gbpjpy_spec() {
    SymbolSpec s = usdjpy_spec();
    s.base_currency = "GBP";
    return s;
}

inline SymbolSpecMap default_specs() {
    return SymbolSpecMap{{"EURUSD", eurusd_spec()}, {"USDJPY", usdjpy_spec()}, {"GBPJPY", gbpjpy_spec()}};
}

inline common::UtcMicros at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return common::from_civil(common::CivilDateTime{y, mo, d, h, mi, s, 0});
}

inline constexpr common::UtcMicros kSecond = common::kMicrosPerSecond;

inline PriceEvent tick(const Symbol& symbol, common::UtcMicros ts, double bid, double ask) {
    PriceEvent e;
    e.symbol = symbol;
    e.timestamp_utc = ts;
    e.bid = bid;
    e.ask = ask;
    return e;
}

// One of the four sub-events of an M1 bar opened at bar_open.
inline PriceEvent sub_event(const Symbol& symbol, common::UtcMicros bar_open, int index, double bid, double spread,
                            double high, double low) {
    PriceEvent e = tick(symbol, bar_open + index * 15 * kSecond, bid, bid + spread);
    e.is_synthetic = true;
    e.source_bar_timestamp = bar_open;
    e.bar_high = high;
    e.bar_low = low;
    return e;
}

// A broker over a USD account with the default instruments; settings may be adjusted first.
struct BrokerFixture {
    explicit BrokerFixture(BrokerSettings settings = base_settings(), double balance = 10000.0,
                           double leverage = 100.0)
        : account("USD", balance, leverage, 100.0, 50.0, default_specs()),
          broker(account, std::move(settings)) {}

    static BrokerSettings base_settings() {
        BrokerSettings s;
        s.mode = PriceMode::tick;
        s.symbols = default_specs();
        s.slippage_seed = 7;
        return s;
    }

    std::vector<Fill> price(double bid, double ask, common::UtcMicros ts, const Symbol& symbol = "EURUSD") {
        return broker.on_price_event(tick(symbol, ts, bid, ask));
    }

    Account account;
    SimBroker broker;
};

inline Order market(OrderSide side, double volume, std::optional<double> sl = std::nullopt,
                    std::optional<double> tp = std::nullopt, const Symbol& symbol = "EURUSD") {
    return Order{.symbol = symbol, .side = side, .order_type = OrderType::market, .volume = volume,
                 .stop_loss = sl, .take_profit = tp};
}

inline Order pending(OrderSide side, OrderType type, double volume, double price,
                     std::optional<double> stop_limit_price = std::nullopt, const Symbol& symbol = "EURUSD") {
    return Order{.symbol = symbol, .side = side, .order_type = type, .volume = volume, .price = price,
                 .stop_limit_price = stop_limit_price};
}

}  // namespace corvane::engine::testing
