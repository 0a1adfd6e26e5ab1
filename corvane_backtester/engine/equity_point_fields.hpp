#pragma once

// A point of the equity curve's stored keys, as the run folder's equity_curve.json and a saved
// session write them.

#include <tuple>

#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/record_fields.hpp"

namespace corvane::engine::fields {

inline constexpr std::tuple kEquityPointFields{
    Required<&EquityPoint::timestamp_utc, Kind::instant>{"timestamp_utc"},
    Required<&EquityPoint::balance, Kind::real>{"balance"},
    Required<&EquityPoint::equity, Kind::real>{"equity"},
    Required<&EquityPoint::used_margin, Kind::real>{"used_margin"},
    Required<&EquityPoint::free_margin, Kind::real>{"free_margin"},
    Present<&EquityPoint::margin_level_pct, Kind::real>{"margin_level_pct"},
};

}  // namespace corvane::engine::fields
