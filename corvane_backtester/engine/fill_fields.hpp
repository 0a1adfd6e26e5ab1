/*
 * Ties members of Fill to the key texts and value kinds they are stored under, as one compile-time
 * tuple with no logic of its own.
 */
#pragma once

// An execution's stored keys, as a saved session writes them.

#include <tuple>

#include "corvane_backtester/engine/record_fields.hpp"
#include "corvane_backtester/engine/records.hpp"

namespace corvane::engine::fields {

// The key text stands apart from the member pointer: renaming a member leaves the stored format
// alone, while editing a quoted key changes it. Only the order and position ids are declared
// Optional.
inline constexpr std::tuple kFillFields{
    Required<&Fill::fill_id, Kind::text>{"fill_id"},
    Required<&Fill::symbol, Kind::symbol>{"symbol"},
    Required<&Fill::side, Kind::enumeration>{"side"},
    Required<&Fill::volume, Kind::real>{"volume"},
    Required<&Fill::requested_price, Kind::real>{"requested_price"},
    Required<&Fill::executed_price, Kind::real>{"executed_price"},
    Required<&Fill::spread_applied, Kind::real>{"spread_applied"},
    Required<&Fill::slippage_applied, Kind::real>{"slippage_applied"},
    Required<&Fill::commission, Kind::real>{"commission"},
    Required<&Fill::timestamp_utc, Kind::instant>{"timestamp_utc"},
    Required<&Fill::reason, Kind::text>{"reason"},
    Optional<&Fill::order_id, Kind::text>{"order_id"},
    Optional<&Fill::position_id, Kind::text>{"position_id"},
};

}  // namespace corvane::engine::fields
