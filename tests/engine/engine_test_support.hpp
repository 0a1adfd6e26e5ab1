#pragma once

// Instruments, instants and event builders shared by the engine tests.

#include <optional>
#include <string>
#include <utility>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/broker.hpp"

namespace corvane::engine::testing {

// A catalogue spec built from its JSON fields.
inline config::SymbolSpec spec_of(std::string symbol, common::ojson fields) {
    return config::SymbolSpec(std::move(symbol), std::move(fields));
}

// A copy of a spec with some fields replaced or added.
inline config::SymbolSpec with_fields(const config::SymbolSpec& spec, const common::ojson& changes) {
    common::ojson raw = spec.raw();
    for (auto it = changes.begin(); it != changes.end(); ++it) raw[it.key()] = it.value();
    return config::SymbolSpec(spec.symbol(), std::move(raw));
}

inline void set_fields(SymbolSpecMap& specs, const std::string& symbol, const common::ojson& changes) {
    specs.insert_or_assign(symbol, with_fields(specs.at(symbol), changes));
}

// EURUSD-like: 5 digits, pip 0.0001, one tick of one lot worth 1 USD, 10 USD per pip.
inline config::SymbolSpec eurusd_spec() {
    return spec_of("EURUSD", {{"digits", 5},
                              {"pip_size", 0.0001},
                              {"tick_size", 0.00001},
                              {"tick_value", 1.0},
                              {"contract_size", 100000.0},
                              {"base_currency", "EUR"},
                              {"quote_currency", "USD"}});
}

// USDJPY-like: quoted in JPY, so a USD account converts through the pair itself.
inline config::SymbolSpec usdjpy_spec() {
    return spec_of("USDJPY", {{"digits", 3},
                              {"pip_size", 0.01},
                              {"tick_size", 0.001},
                              {"tick_value", 100.0},
                              {"contract_size", 100000.0},
                              {"base_currency", "USD"},
                              {"quote_currency", "JPY"}});
}

// GBPJPY-like: quoted in JPY, whose conversion needs a pair the simulation may not know.
inline config::SymbolSpec gbpjpy_spec() {
    common::ojson raw = usdjpy_spec().raw();
    raw["base_currency"] = "GBP";
    return spec_of("GBPJPY", std::move(raw));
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
    explicit BrokerFixture(BrokerSettings settings = base_settings(), double balance = 10000.0, double leverage = 100.0)
        : account("USD", balance, leverage, 100.0, 50.0, default_specs()), broker(account, std::move(settings)) {}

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
    return Order{.symbol = symbol,
                 .side = side,
                 .order_type = OrderType::market,
                 .volume = volume,
                 .stop_loss = sl,
                 .take_profit = tp};
}

inline Order pending(OrderSide side, OrderType type, double volume, double price,
                     std::optional<double> stop_limit_price = std::nullopt, const Symbol& symbol = "EURUSD") {
    return Order{.symbol = symbol,
                 .side = side,
                 .order_type = type,
                 .volume = volume,
                 .price = price,
                 .stop_limit_price = stop_limit_price};
}

}  // namespace corvane::engine::testing
