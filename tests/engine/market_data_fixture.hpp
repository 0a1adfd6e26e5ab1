#pragma once

// A real market-data store in a temporary folder, and builders of the rows written into it.

#include <initializer_list>
#include <string>

#include "corvane_backtester/data/schema.hpp"
#include "corvane_backtester/data/store.hpp"
#include "engine_test_support.hpp"
#include "process.hpp"

namespace corvane::engine::testing {

struct BidBar {
    common::UtcMicros open_time;
    double open;
    double high;
    double low;
    double close;
    double volume = 10.0;
};

// M1 bars with the given bid side and an ask 0.0002 above it.
inline data::BarColumns m1_bars(std::initializer_list<BidBar> bars) {
    data::BarColumns out;
    for (const BidBar& b : bars) {
        out.push_back(b.open_time, {b.open, b.high, b.low, b.close},
                      {b.open + 0.0002, b.high + 0.0002, b.low + 0.0002, b.close + 0.0002}, b.volume);
    }
    return out;
}

// `count` consecutive M1 bars from `first`, drifting gently so that no two bars are alike.
inline data::BarColumns minute_bars(common::UtcMicros first, std::size_t count) {
    data::BarColumns out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double o = 1.1 + 0.00001 * static_cast<double>(i % 97);
        out.push_back(first + static_cast<common::UtcMicros>(i) * common::kMicrosPerMinute,
                      {o, o + 0.0003, o - 0.0002, o + 0.0001}, {o + 0.0002, o + 0.0005, o, o + 0.0003}, 4.0);
    }
    return out;
}

struct StoreFixture {
    corvane::testing::TempDir dir;
    data::MarketDataStore store{dir.path()};

    const std::filesystem::path& root() const { return dir.path(); }
};

// Specs with a typical spread of 2 points on a tick of 0.00001 (0.00002 in price).
inline SymbolSpecMap spread_specs() {
    SymbolSpecMap specs = default_specs();
    set_fields(specs, "EURUSD", {{"spread_typical_points", 2}});
    specs.emplace("GBPUSD", spec_of("GBPUSD", with_fields(specs.at("EURUSD"), {{"base_currency", "GBP"}}).raw()));
    return specs;
}

}  // namespace corvane::engine::testing
