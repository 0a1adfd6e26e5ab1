#pragma once

// The one input of the broker (a real tick or one of the four sub-events of an M1 bar) and the
// source of latest prices that money computations read.

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/symbols.hpp"

namespace corvane::engine {

// Where events come from: every stored tick ("tick"), or four sub-events per M1 bar ("m1").
enum class PriceMode : std::uint8_t { tick, m1 };
std::string_view to_string(PriceMode v);
std::optional<PriceMode> parse_price_mode(std::string_view text);

struct PriceEvent {
    Symbol symbol;
    common::UtcMicros timestamp_utc = 0;
    double bid = 0.0;
    double ask = 0.0;
    double volume = 0.0;
    bool is_synthetic = false;
    // M1 sub-events only: the bar's open time and its bid high and low.
    std::optional<common::UtcMicros> source_bar_timestamp;
    std::optional<double> bar_high;
    std::optional<double> bar_low;

    bool operator==(const PriceEvent&) const = default;
};

struct BidAsk {
    double bid = 0.0;
    double ask = 0.0;

    double mid() const { return (bid + ask) / 2.0; }
    bool operator==(const BidAsk&) const = default;
};

// Latest bid and ask of a symbol at the simulation's current instant, or nothing when unknown.
class PriceProvider {
public:
    virtual ~PriceProvider() = default;
    virtual std::optional<BidAsk> get_bid_ask(SymbolId symbol) const = 0;
    std::optional<BidAsk> get_bid_ask(const Symbol& symbol) const { return get_bid_ask(symbol.id()); }
};

// A provider that never knows a price: conversions succeed only between equal currencies.
class NoPrices final : public PriceProvider {
public:
    std::optional<BidAsk> get_bid_ask(SymbolId) const override { return std::nullopt; }
};

}  // namespace corvane::engine
