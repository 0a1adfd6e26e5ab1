/*
 * Builds fixed engine records in functions that take no input, and holds serialized bytes up
 * against a stored file. Each builder returns fresh values on each call, so a caller may change
 * its copy without affecting another. The records refer to one another by id: order O0123456789ab
 * and position Paabbccddeeff recur in the orders, positions, fills and strategy calls, so an id
 * has to be changed in all of them together. expect_golden receives only a file name and finished
 * bytes, which leaves turning the records into bytes to its caller.
 */
#pragma once

// A small fixed set of the engine's records (every optional both present and absent, both sides,
// a stop-limit order, a trade whose gross differs from its net) and the files made from them
// under tests/golden/. A stored form that changes by one byte fails the comparison; a deliberate
// change of format rewrites the files with CORVANE_WRITE_GOLDEN=1 and shows in review.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/records.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::golden {

using namespace corvane::engine;

// Adds whole days, seconds of the day and microseconds, with no range check on the clock parts.
// For 14:05:17.250000 the seconds are 14*3600 + 5*60 + 17 = 50717, giving 50,717,250,000
// microseconds past midnight. The cast comes before the multiplication by a million because 50717
// * 1,000,000 would not fit a 32-bit int.
inline UtcMicros at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0, int micros = 0) {
    return common::days_from_civil(y, mo, d) * common::kMicrosPerDay +
           static_cast<UtcMicros>(h * 3600 + mi * 60 + s) * 1'000'000 + micros;
}

// The trades are in order of closing time, and their net results add up to the change in
// equity_curve(). Fields left out of an initializer keep the defaults of ClosedTrade, and those
// given must stay in the order the struct declares them.
inline std::vector<ClosedTrade> closed_trades() {
    std::vector<ClosedTrade> out;
    // A winner closed exactly at its take-profit level. Net is gross less commission: 90.5 - 1.75
    // = 88.75. The close time carries a quarter of a second, so a stored form that keeps whole
    // seconds only would show up.
    out.push_back(ClosedTrade{.position_id = "P0a1b2c3d4e5f",
                              .symbol = "EURUSD",
                              .side = OrderSide::buy,
                              .volume = 0.25,
                              .open_price = 1.10512,
                              .close_price = 1.10893,
                              .open_time = at(2024, 3, 4, 9, 30),
                              .close_time = at(2024, 3, 4, 14, 5, 17, 250000),
                              .pnl_account_currency = 88.75,
                              .commission_paid = 1.75,
                              .swap_paid = 0.0,
                              .mae_price = 0.00061,
                              .mfe_price = 0.00402,
                              .mae_account_currency = -15.25,
                              .mfe_account_currency = 100.5,
                              .close_reason = CloseReason::take_profit,
                              .mode = "m1",
                              .avg_spread_points = 7.5,
                              .stop_loss_at_open = 1.1031,
                              .take_profit_at_open = 1.10893,
                              .sl_moved = true,
                              .pnl_gross_account_currency = 90.5});
    // A loser closed at its stop. Commission is a positive cost while the swap here is signed, so
    // net is -268.185 - 7.0 - 4.125 = -279.31. Change one of these amounts and the others must
    // follow for the record to stay consistent.
    out.push_back(ClosedTrade{.position_id = "P112233445566",
                              .symbol = "USDJPY",
                              .side = OrderSide::sell,
                              .volume = 1.0,
                              .open_price = 151.204,
                              .close_price = 151.618,
                              .open_time = at(2024, 3, 5, 22, 0),
                              .close_time = at(2024, 3, 6, 1, 45),
                              .pnl_account_currency = -279.31,
                              .commission_paid = 7.0,
                              .swap_paid = -4.125,
                              .mae_price = 0.52,
                              .mfe_price = 0.0,
                              .mae_account_currency = -342.97,
                              .mfe_account_currency = 0.0,
                              .close_reason = CloseReason::stop_loss,
                              .mode = "tick",
                              .avg_spread_points = 12.0,
                              .stop_loss_at_open = 151.618,
                              .take_profit_at_open = std::nullopt,
                              .sl_moved = false,
                              .pnl_gross_account_currency = -268.185});
    // No levels at open and a net equal to the gross (the default).
    out.push_back(ClosedTrade{.position_id = "Pffeeddccbbaa",
                              .symbol = "EURUSD",
                              .side = OrderSide::sell,
                              .volume = 0.1,
                              .open_price = 1.0875,
                              .close_price = 1.0875,
                              .open_time = at(2024, 3, 7, 8, 0),
                              .close_time = at(2024, 3, 7, 8, 0, 59),
                              .pnl_account_currency = 0.0,
                              .close_reason = CloseReason::manual,
                              .mode = "m1",
                              .avg_spread_points = 0.0});
    return out;
}

// Initialized by position, so two swapped numbers would still compile. The fourth number is the
// second less the third: 10052.125 - 275.5 = 9776.625. The last value is absent in the rows where
// the third is zero. The first number follows closed_trades(): 10000 + 88.75 = 10088.75, then less
// 279.31 gives 9809.44; it is still 10088.75 at midnight on 6 March because the losing trade
// closes at 01:45.
inline std::vector<EquityPoint> equity_curve() {
    return {
        {at(2024, 3, 4, 0, 0), 10000.0, 10000.0, 0.0, 10000.0, std::nullopt},
        {at(2024, 3, 4, 12, 0), 10000.0, 10052.125, 275.5, 9776.625, 3648.5},
        {at(2024, 3, 5, 0, 0), 10088.75, 10088.75, 0.0, 10088.75, std::nullopt},
        {at(2024, 3, 6, 0, 0), 10088.75, 9901.0, 1000.0, 8901.0, 990.1},
        {at(2024, 3, 7, 12, 0), 9809.44, 9809.44, 0.0, 9809.44, std::nullopt},
    };
}

// The two orders complement each other: the first sets fixed levels, a bracket, an expiry and
// client texts, the second sets the trailing distances, the stop-limit price and a cancellation.
// What one sets beyond the basics, the other leaves at its default.
inline std::vector<Order> orders() {
    Order limit;
    limit.symbol = "EURUSD";
    limit.side = OrderSide::buy;
    limit.order_type = OrderType::limit;
    limit.volume = 0.5;
    limit.price = 1.0801;
    limit.stop_loss = 1.0771;
    limit.take_profit = 1.0861;
    limit.order_id = "O0123456789ab";
    limit.created_at = at(2024, 3, 4, 10, 0);
    limit.bracket_id = "BR0123456789ab";
    limit.expires_at = at(2024, 3, 4, 20, 0);
    limit.expires_policy = ExpiryPolicy::timestamp;
    // The accented letter is deliberate test data: a change in how non-ASCII text is encoded or
    // escaped alters the bytes.
    limit.client_order_id = "mío-1";
    limit.comment = "retroceso";
    Order stop;
    stop.symbol = "USDJPY";
    stop.side = OrderSide::sell;
    stop.order_type = OrderType::stop_limit;
    stop.volume = 2.0;
    stop.price = 150.9;
    stop.stop_limit_price = 150.85;
    stop.trailing_stop_points = 150.0;
    stop.trailing_activation_points = 50.0;
    stop.trailing_step_points = 10.0;
    stop.order_id = "Oba9876543210";
    stop.status = OrderStatus::cancelled;
    stop.cancel_reason = "expired";
    return {limit, stop};
}

// The first position matches the first entry of fills() in volume, open price, time, commission
// and ids. The second has no fixed levels, bracket or client texts and carries the trailing fields
// instead.
inline std::vector<Position> positions() {
    Position a;
    a.symbol = "EURUSD";
    a.side = OrderSide::buy;
    a.volume = 0.3;
    a.open_price = 1.0912;
    // The 500 is microseconds, so a stored form cut to milliseconds would lose it.
    a.open_time = at(2024, 3, 4, 11, 15, 0, 500);
    // Differs from stop_loss_at_open below (1.0892 against 1.0882), so a writer that mixes up the
    // two fields changes the output.
    a.stop_loss = 1.0892;
    a.take_profit = 1.0952;
    a.position_id = "Paabbccddeeff";
    a.origin_order_id = "O0123456789ab";
    a.commission_paid = 2.1;
    a.swap_accumulated = -0.35;
    // For a buy the worst price lies below the open and the best above it. The sell further down
    // has them the other way round: worst 151.3, best 150.71, open 151.0.
    a.worst_price = 1.0899;
    a.best_price = 1.0931;
    // A running sum with its count: 0.00042 / 6 = 0.00007, the spread_applied of the matching
    // fill.
    a.spread_sum_price = 0.00042;
    a.spread_count = 6;
    a.stop_loss_at_open = 1.0882;
    a.take_profit_at_open = 1.0952;
    a.bracket_id = "BR0123456789ab";
    a.client_order_id = "mío-1";
    a.comment = "entrada";
    Position b;
    b.symbol = "USDJPY";
    b.side = OrderSide::sell;
    b.volume = 1.5;
    b.open_price = 151.0;
    b.open_time = at(2024, 3, 5, 3, 0);
    b.trailing_stop_points = 200.0;
    b.trailing_activation_points = 100.0;
    b.trailing_step_points = 20.0;
    b.trailing_active = true;
    b.position_id = "P001122334455";
    b.worst_price = 151.3;
    b.best_price = 150.71;
    // Averages to 0.036 / 3 = 0.012.
    b.spread_sum_price = 0.036;
    b.spread_count = 3;
    return {a, b};
}

// The first fill opens Paabbccddeeff. The second is the buy that closes the sell trade
// P112233445566 of closed_trades(), with the same volume, price 151.618 and time; it has no order
// id, and its commission of 3.5 is half of the trade's 7.0.
inline std::vector<Fill> fills() {
    return {
        Fill{.symbol = "EURUSD",
             .side = OrderSide::buy,
             .volume = 0.3,
             .requested_price = 1.0911,
             .executed_price = 1.0912,
             .spread_applied = 0.00007,
             .slippage_applied = 0.00001,
             .commission = 2.1,
             .timestamp_utc = at(2024, 3, 4, 11, 15, 0, 500),
             .reason = "limit_fill",
             .order_id = "O0123456789ab",
             .position_id = "Paabbccddeeff",
             .fill_id = "F0a0b0c0d0e0f"},
        Fill{.symbol = "USDJPY",
             .side = OrderSide::buy,
             .volume = 1.0,
             .requested_price = 151.618,
             .executed_price = 151.618,
             .spread_applied = 0.012,
             .slippage_applied = 0.0,
             .commission = 3.5,
             .timestamp_utc = at(2024, 3, 6, 1, 45),
             .reason = "sl_hit",
             .order_id = std::nullopt,
             .position_id = "P112233445566",
             .fill_id = "F1a1b1c1d1e1f"},
    };
}

// One call of each kind, a full order request among them and a non-finite number kept as text.
inline std::vector<StrategyCall> strategy_calls() {
    // The order of the calls is part of the stored form, so a new call inserted in the middle
    // moves the ones after it.
    std::vector<StrategyCall> out;
    StrategyCall place;
    place.kind = StrategyCall::Kind::place;
    place.symbol = "EURUSD";
    place.side = OrderSide::sell;
    // Sized by risk percentage and a stop distance in pips, where the next request gives lots and
    // a stop price.
    place.request.risk_pct = 1.5;
    place.request.sl_pips = 20.0;
    // The first halves of the pairs sum to 1, and both prices lie below the 1.0901 entry, as fits
    // a sell.
    place.request.tps = std::vector<std::pair<double, double>>{{0.5, 1.0851}, {0.5, 1.0821}};
    place.request.be_on_tp1 = true;
    place.request.be_plus_pips = 1.0;
    place.request.trailing_pips = 15.0;
    place.request.trailing_activation_pips = 10.0;
    place.request.trailing_step_pips = 2.5;
    place.request.price = 1.0901;
    place.request.order_type = OrderType::stop_limit;
    place.request.stop_limit_price = 1.0899;
    place.request.expires_at = at(2024, 3, 4, 18, 0);
    place.request.expires_policy = ExpiryPolicy::bars;
    place.request.client_order_id = "señal-7";
    place.request.comment = "ruptura";
    out.push_back(place);
    StrategyCall market;
    market.kind = StrategyCall::Kind::place;
    market.symbol = "USDJPY";
    market.request.lots = 0.2;
    // JSON numbers, for one, cannot express infinity, so this value exercises the special case for
    // non-finite numbers.
    market.request.tp_price = std::numeric_limits<double>::infinity();
    market.request.sl_price = 150.5;
    out.push_back(market);
    StrategyCall close;
    close.kind = StrategyCall::Kind::close;
    close.symbol = "EURUSD";
    close.id = "Paabbccddeeff";
    close.at = 0;
    close.volume = 0.1;
    out.push_back(close);
    StrategyCall cancel;
    cancel.kind = StrategyCall::Kind::cancel;
    cancel.id = "O0123456789ab";
    cancel.at = 1;
    out.push_back(cancel);
    StrategyCall modify_position;
    modify_position.kind = StrategyCall::Kind::modify_position;
    modify_position.id = "Paabbccddeeff";
    modify_position.at = 0;
    modify_position.position_changes.stop_loss = 1.0905;
    modify_position.position_changes.trailing_step_points = 5.0;
    modify_position.position_changes.clear_take_profit = true;
    out.push_back(modify_position);
    StrategyCall modify_order;
    modify_order.kind = StrategyCall::Kind::modify_order;
    modify_order.id = "Oba9876543210";
    // Both prices of the stop-limit order from orders() move up by 0.05: 150.9 to 150.95 here and
    // 150.85 to 150.9 on the next line, which keeps the gap between them.
    modify_order.order_changes.price = 150.95;
    modify_order.order_changes.stop_limit_price = 150.9;
    modify_order.order_changes.unlink_bracket = true;
    out.push_back(modify_order);
    StrategyCall breakeven;
    breakeven.kind = StrategyCall::Kind::move_to_breakeven;
    breakeven.id = "P001122334455";
    breakeven.at = 1;
    // NaN is unequal to itself, so comparing records field by field would fail even for a perfect
    // copy; comparing bytes does not have that problem.
    breakeven.extra_pips = std::numeric_limits<double>::quiet_NaN();
    out.push_back(breakeven);
    return out;
}

// CORVANE_TEST_SOURCE_DIR has to be defined as a string when the including test is compiled.
inline std::filesystem::path golden_path(const std::string& name) {
    return std::filesystem::path(CORVANE_TEST_SOURCE_DIR) / "tests" / "golden" / name;
}

// The bytes against tests/golden/{name}; with CORVANE_WRITE_GOLDEN=1 they become the file.
inline void expect_golden(const std::string& name, const std::string& bytes) {
    const std::filesystem::path path = golden_path(name);
    // Only the exact value "1" switches to writing; "0", "true" or an empty value still compares.
    if (const char* write = std::getenv("CORVANE_WRITE_GOLDEN"); write && std::string(write) == "1") {
        // Writing returns before any comparison, so in this mode a differing result does not fail
        // the test.
        std::filesystem::create_directories(path.parent_path());
        common::write_file_atomic(path, bytes);
        return;
    }
    // ASSERT_TRUE returns from this function only, and needs it to return void; the calling test
    // carries on after the failure.
    ASSERT_TRUE(std::filesystem::is_regular_file(path)) << path;
    const std::string stored = common::read_file(path);
    // EXPECT_EQ prints both strings, which helps with short text. With a zero byte, or from
    // 100,000 bytes up, only the sizes are reported.
    if (bytes.size() < 100'000 && bytes.find('\0') == std::string::npos) {
        EXPECT_EQ(bytes, stored) << name;
    } else {
        EXPECT_TRUE(bytes == stored) << name << ": " << bytes.size() << " bytes against " << stored.size();
    }
}

}  // namespace corvane::golden
