#pragma once

// The broker's records: an order, an open position and the audit record of one execution.
// Field names and the stored texts of the enumerations are part of stored file formats.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/symbols.hpp"

namespace corvane::engine {

using common::UtcMicros;

enum class OrderSide : std::uint8_t { buy, sell };
enum class OrderType : std::uint8_t { market, limit, stop, stop_limit };
enum class OrderStatus : std::uint8_t { pending, filled, cancelled, rejected };
enum class CloseReason : std::uint8_t { manual, stop_loss, take_profit, trailing_stop, stop_out };
// Which rule produced an order's expiry instant; the broker acts on the instant alone.
enum class ExpiryPolicy : std::uint8_t { gtc, timestamp, bars, session_end, hourly_window };

// Stored values ("buy", "stop_limit", "sl_hit", "hourly_window", ...).
std::string_view to_string(OrderSide v);
std::string_view to_string(OrderType v);
std::string_view to_string(OrderStatus v);
std::string_view to_string(CloseReason v);
std::string_view to_string(ExpiryPolicy v);

// Reads a stored value; nullopt for any other text.
std::optional<OrderSide> parse_order_side(std::string_view text);
std::optional<OrderType> parse_order_type(std::string_view text);
std::optional<OrderStatus> parse_order_status(std::string_view text);
std::optional<CloseReason> parse_close_reason(std::string_view text);
std::optional<ExpiryPolicy> parse_expiry_policy(std::string_view text);

// Direction factor of every profit computation: +1 buy, -1 sell.
constexpr int sign(OrderSide side) { return side == OrderSide::buy ? 1 : -1; }
// The side of the transaction that closes a position of this side.
constexpr OrderSide opposite(OrderSide side) { return side == OrderSide::buy ? OrderSide::sell : OrderSide::buy; }

// Random identifiers: prefix + 12 lowercase hex digits of a fresh UUID4. Never counters, so
// objects restored from a saved session can never collide with ones made after the resume.
std::string new_order_id();     // "O..."
std::string new_position_id();  // "P..."
std::string new_fill_id();      // "F..."
std::string new_bracket_id();   // "BR..."

struct Order {
    Symbol symbol;
    OrderSide side = OrderSide::buy;
    OrderType order_type = OrderType::market;
    double volume = 0.0;                     // lots or contracts
    std::optional<double> price;             // trigger level of limit, stop and stop_limit orders
    std::optional<double> stop_limit_price;  // level of the limit a stop_limit becomes
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<double> trailing_stop_points;  // absent: no trailing
    double trailing_activation_points = 0.0;
    double trailing_step_points = 0.0;
    std::string order_id = new_order_id();
    OrderStatus status = OrderStatus::pending;
    std::optional<UtcMicros> created_at;
    std::optional<std::string> bracket_id;
    std::optional<UtcMicros> expires_at;
    ExpiryPolicy expires_policy = ExpiryPolicy::gtc;
    std::optional<std::string> cancel_reason;  // "expired", or the text of the refusal
    std::optional<std::string> client_order_id;
    std::string comment;

    bool operator==(const Order&) const = default;
};

// The construction checks of an order, in their fixed order; InvalidArgumentError on failure.
void validate_order(const Order& order);

// The order after validate_order: the checked way to build one.
Order make_order(Order order);

struct Position {
    Symbol symbol;
    OrderSide side = OrderSide::buy;
    double volume = 0.0;  // open volume, reduced by partial closes
    double open_price = 0.0;
    UtcMicros open_time = 0;
    std::optional<double> stop_loss;
    std::optional<double> take_profit;
    std::optional<double> trailing_stop_points;
    double trailing_activation_points = 0.0;
    double trailing_step_points = 0.0;
    bool trailing_active = false;
    std::string position_id = new_position_id();
    std::optional<std::string> origin_order_id;
    double commission_paid = 0.0;   // opening commission not yet attributed to a closed part
    double swap_accumulated = 0.0;  // swap not yet attributed to a closed part (negative: cost)
    double worst_price = open_price;
    double best_price = open_price;
    double spread_sum_price = 0.0;
    std::int64_t spread_count = 0;
    std::optional<double> stop_loss_at_open = stop_loss;
    std::optional<double> take_profit_at_open = take_profit;
    std::optional<std::string> bracket_id;
    std::optional<std::string> client_order_id;
    std::string comment;

    bool is_trailing() const { return trailing_stop_points.has_value(); }
    bool operator==(const Position&) const = default;
};

struct Fill {
    Symbol symbol;
    OrderSide side = OrderSide::buy;  // of this transaction
    double volume = 0.0;
    double requested_price = 0.0;
    double executed_price = 0.0;
    double spread_applied = 0.0;
    double slippage_applied = 0.0;
    double commission = 0.0;
    UtcMicros timestamp_utc = 0;
    std::string reason;  // "market_fill", "limit_fill", "stop_fill" or a close reason's value
    std::optional<std::string> order_id;
    std::optional<std::string> position_id;
    std::string fill_id = new_fill_id();

    bool operator==(const Fill&) const = default;
};

}  // namespace corvane::engine
