/*
 * Ties members of Order to the text keys they are stored under. The whole mapping is one
 * compile-time tuple, so code that includes it can walk the entries instead of naming fields by
 * hand.
 */
#pragma once

// An order's stored keys, as a saved session writes them.

#include <tuple>

#include "corvane_backtester/engine/record_fields.hpp"
#include "corvane_backtester/engine/records.hpp"

namespace corvane::engine::fields {

// Every entry has its own type, so the tuple must be unpacked at compile time; a runtime index
// cannot reach it. The key is a literal separate from the member pointer: renaming a member leaves
// stored keys as they are, while editing the literal changes the stored name.
inline constexpr std::tuple kOrderFields{
    Required<&Order::order_id, Kind::text>{"order_id"},
    Required<&Order::symbol, Kind::symbol>{"symbol"},
    Required<&Order::side, Kind::enumeration>{"side"},
    Required<&Order::order_type, Kind::enumeration>{"order_type"},
    Required<&Order::volume, Kind::real>{"volume"},
    Present<&Order::price, Kind::real>{"price"},
    Optional<&Order::stop_limit_price, Kind::real>{"stop_limit_price"},
    Present<&Order::stop_loss, Kind::real>{"stop_loss"},
    Present<&Order::take_profit, Kind::real>{"take_profit"},
    Present<&Order::trailing_stop_points, Kind::real>{"trailing_stop_points"},
    Required<&Order::status, Kind::enumeration>{"status"},
    Defaulted<&Order::trailing_activation_points, Kind::real>{"trailing_activation_points"},
    Defaulted<&Order::trailing_step_points, Kind::real>{"trailing_step_points"},
    Present<&Order::created_at, Kind::instant>{"created_at"},
    Optional<&Order::bracket_id, Kind::text>{"bracket_id"},
    Optional<&Order::expires_at, Kind::instant>{"expires_at"},
    Defaulted<&Order::expires_policy, Kind::enumeration>{"expires_policy"},
    Optional<&Order::cancel_reason, Kind::text>{"cancel_reason"},
    Optional<&Order::client_order_id, Kind::text>{"client_order_id"},
    Defaulted<&Order::comment, Kind::text>{"comment"},
};

}  // namespace corvane::engine::fields
