/*
 * Ties members of Position to their stored text keys, as one compile-time tuple. Beside the
 * opening terms it covers values that change while a position is open, such as accumulated swap,
 * best and worst price and the trailing state, so that a restored position can carry on from where
 * it stood.
 */
#pragma once

// An open position's stored keys, as a saved session writes them.

#include <tuple>

#include "corvane_backtester/engine/record_fields.hpp"
#include "corvane_backtester/engine/records.hpp"

namespace corvane::engine::fields {

// The spread is stored as a sum and a count, the count being the only whole number in the table;
// both are needed to go on with an average. The stops at open have keys apart from the current
// stop_loss and take_profit, so one pair can change without losing the other.
inline constexpr std::tuple kPositionFields{
    Required<&Position::position_id, Kind::text>{"position_id"},
    Required<&Position::symbol, Kind::symbol>{"symbol"},
    Required<&Position::side, Kind::enumeration>{"side"},
    Required<&Position::volume, Kind::real>{"volume"},
    Required<&Position::open_price, Kind::real>{"open_price"},
    Required<&Position::open_time, Kind::instant>{"open_time"},
    Present<&Position::stop_loss, Kind::real>{"stop_loss"},
    Present<&Position::take_profit, Kind::real>{"take_profit"},
    Present<&Position::trailing_stop_points, Kind::real>{"trailing_stop_points"},
    Defaulted<&Position::trailing_activation_points, Kind::real>{"trailing_activation_points"},
    Defaulted<&Position::trailing_step_points, Kind::real>{"trailing_step_points"},
    Defaulted<&Position::trailing_active, Kind::boolean>{"trailing_active"},
    Present<&Position::origin_order_id, Kind::text>{"origin_order_id"},
    Required<&Position::commission_paid, Kind::real>{"commission_paid"},
    Required<&Position::swap_accumulated, Kind::real>{"swap_accumulated"},
    Required<&Position::worst_price, Kind::real>{"worst_price"},
    Required<&Position::best_price, Kind::real>{"best_price"},
    Required<&Position::spread_sum_price, Kind::real>{"spread_sum_price"},
    Required<&Position::spread_count, Kind::whole>{"spread_count"},
    Optional<&Position::stop_loss_at_open, Kind::real>{"stop_loss_at_open"},
    Optional<&Position::take_profit_at_open, Kind::real>{"take_profit_at_open"},
    Optional<&Position::bracket_id, Kind::text>{"bracket_id"},
    Optional<&Position::client_order_id, Kind::text>{"client_order_id"},
    Defaulted<&Position::comment, Kind::text>{"comment"},
};

}  // namespace corvane::engine::fields
