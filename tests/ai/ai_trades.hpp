#pragma once
// Closed trades for the AI tests, built field by field from a few numbers.
#include <string>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::testing {

// A EURUSD trade opened `open_min` minutes after 2024-03-15 10:00 UTC and closed `minutes` later.
inline engine::ClosedTrade ai_trade(const std::string& id, int open_min, int minutes, double pnl, double mae = 0.0,
                                    double mfe = 0.0, double volume = 0.1) {
    engine::ClosedTrade t;
    t.position_id = id;
    t.symbol = "EURUSD";
    t.side = engine::OrderSide::buy;
    t.volume = volume;
    t.open_price = 1.1000;
    t.close_price = 1.1010;
    const auto base = common::from_civil({2024, 3, 15, 10, 0, 0, 0});
    t.open_time = base + open_min * common::kMicrosPerMinute;
    t.close_time = t.open_time + minutes * common::kMicrosPerMinute;
    t.pnl_account_currency = pnl;
    t.pnl_gross_account_currency = pnl;
    t.mae_account_currency = mae;
    t.mfe_account_currency = mfe;
    t.mode = "m1";
    return t;
}

}  // namespace corvane::testing
