/*
 * Gives the broker records' enumerations their stored texts in both directions, makes the random
 * identifiers and checks an order's fields. Each enumeration has one table of texts indexed by the
 * enumerator's numeric value: to_string() indexes it and the parse functions search it, so a text
 * written by one is read back by the other.
 */
#include "corvane_backtester/engine/records.hpp"

#include <array>
#include <utility>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine {

namespace {

// Each table follows the declaration order of its enumeration in records.hpp. Moving an entry
// would change what already stored files mean.
constexpr std::array<std::string_view, 2> kSides = {"buy", "sell"};
constexpr std::array<std::string_view, 4> kTypes = {"market", "limit", "stop", "stop_limit"};
constexpr std::array<std::string_view, 4> kStatuses = {"pending", "filled", "cancelled", "rejected"};
// The first three texts differ from their enumerators: manual is stored as "manual_close",
// stop_loss as "sl_hit", take_profit as "tp_hit".
constexpr std::array<std::string_view, 5> kReasons = {"manual_close", "sl_hit", "tp_hit", "trailing_stop", "stop_out"};
constexpr std::array<std::string_view, 5> kPolicies = {"gtc", "timestamp", "bars", "session_end", "hourly_window"};

template <class E, std::size_t N>
std::optional<E> parse_from(const std::array<std::string_view, N>& names, std::string_view text) {
    // The index of the exact match becomes the enumerator: "stop" is at index 2 of kTypes, hence
    // OrderType::stop.
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(OrderSide v) { return kSides[static_cast<std::size_t>(v)]; }
std::string_view to_string(OrderType v) { return kTypes[static_cast<std::size_t>(v)]; }
std::string_view to_string(OrderStatus v) { return kStatuses[static_cast<std::size_t>(v)]; }
std::string_view to_string(CloseReason v) { return kReasons[static_cast<std::size_t>(v)]; }
std::string_view to_string(ExpiryPolicy v) { return kPolicies[static_cast<std::size_t>(v)]; }

std::optional<OrderSide> parse_order_side(std::string_view t) { return parse_from<OrderSide>(kSides, t); }
std::optional<OrderType> parse_order_type(std::string_view t) { return parse_from<OrderType>(kTypes, t); }
std::optional<OrderStatus> parse_order_status(std::string_view t) { return parse_from<OrderStatus>(kStatuses, t); }
std::optional<CloseReason> parse_close_reason(std::string_view t) { return parse_from<CloseReason>(kReasons, t); }
std::optional<ExpiryPolicy> parse_expiry_policy(std::string_view t) { return parse_from<ExpiryPolicy>(kPolicies, t); }

std::string new_order_id() { return "O" + common::random_hex12(); }
std::string new_position_id() { return "P" + common::random_hex12(); }
std::string new_fill_id() { return "F" + common::random_hex12(); }
std::string new_bracket_id() { return "BR" + common::random_hex12(); }

void validate_order(const Order& order) {
    if (order.order_type != OrderType::market && !order.price) {
        throw InvalidArgumentError("una orden " + std::string(to_string(order.order_type)) + " requiere `price`");
    }
    if (order.order_type == OrderType::stop_limit && !order.stop_limit_price) {
        throw InvalidArgumentError("una orden stop_limit requiere `stop_limit_price`");
    }
    // Written as a negated comparison so that a NaN volume is refused along with zero and negative
    // ones.
    if (!(order.volume > 0.0)) throw InvalidArgumentError("volume debe ser positivo");
}

Order make_order(Order order) {
    validate_order(order);
    return order;
}

}  // namespace corvane::engine
