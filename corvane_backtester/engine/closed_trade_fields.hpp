#pragma once

// A closed trade's stored keys. The run folder (trades.json and the columns of trades.parquet)
// and a saved session place the gross result differently, so each has its own list.

#include <tuple>

#include "corvane_backtester/engine/record_fields.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::engine::fields {

// In the order of the struct, duration_seconds last.
inline constexpr std::tuple kRunFolderTrade{
    Required<&ClosedTrade::position_id, Kind::text>{"position_id"},
    Required<&ClosedTrade::symbol, Kind::text>{"symbol"},
    Required<&ClosedTrade::side, Kind::enumeration>{"side"},
    Required<&ClosedTrade::volume, Kind::real>{"volume"},
    Required<&ClosedTrade::open_price, Kind::real>{"open_price"},
    Required<&ClosedTrade::close_price, Kind::real>{"close_price"},
    Required<&ClosedTrade::open_time, Kind::instant>{"open_time"},
    Required<&ClosedTrade::close_time, Kind::instant>{"close_time"},
    Required<&ClosedTrade::pnl_account_currency, Kind::real>{"pnl_account_currency"},
    Required<&ClosedTrade::commission_paid, Kind::real>{"commission_paid"},
    Required<&ClosedTrade::swap_paid, Kind::real>{"swap_paid"},
    Required<&ClosedTrade::mae_price, Kind::real>{"mae_price"},
    Required<&ClosedTrade::mfe_price, Kind::real>{"mfe_price"},
    Required<&ClosedTrade::mae_account_currency, Kind::real>{"mae_account_currency"},
    Required<&ClosedTrade::mfe_account_currency, Kind::real>{"mfe_account_currency"},
    Required<&ClosedTrade::close_reason, Kind::enumeration>{"close_reason"},
    Required<&ClosedTrade::mode, Kind::text>{"mode"},
    Required<&ClosedTrade::avg_spread_points, Kind::real>{"avg_spread_points"},
    Optional<&ClosedTrade::stop_loss_at_open, Kind::real>{"stop_loss_at_open"},
    Optional<&ClosedTrade::take_profit_at_open, Kind::real>{"take_profit_at_open"},
    Defaulted<&ClosedTrade::sl_moved, Kind::boolean>{"sl_moved"},
    Defaulted<&ClosedTrade::pnl_gross_account_currency, Kind::real, &ClosedTrade::pnl_account_currency>{
        "pnl_gross_account_currency"},
    Computed<&ClosedTrade::duration_seconds, Kind::real>{"duration_seconds"},
};

// The gross beside the net, no duration.
inline constexpr std::tuple kSessionTrade{
    Required<&ClosedTrade::position_id, Kind::text>{"position_id"},
    Required<&ClosedTrade::symbol, Kind::text>{"symbol"},
    Required<&ClosedTrade::side, Kind::enumeration>{"side"},
    Required<&ClosedTrade::volume, Kind::real>{"volume"},
    Required<&ClosedTrade::open_price, Kind::real>{"open_price"},
    Required<&ClosedTrade::close_price, Kind::real>{"close_price"},
    Required<&ClosedTrade::open_time, Kind::instant>{"open_time"},
    Required<&ClosedTrade::close_time, Kind::instant>{"close_time"},
    Required<&ClosedTrade::pnl_account_currency, Kind::real>{"pnl_account_currency"},
    Defaulted<&ClosedTrade::pnl_gross_account_currency, Kind::real, &ClosedTrade::pnl_account_currency>{
        "pnl_gross_account_currency"},
    Required<&ClosedTrade::commission_paid, Kind::real>{"commission_paid"},
    Required<&ClosedTrade::swap_paid, Kind::real>{"swap_paid"},
    Required<&ClosedTrade::mae_price, Kind::real>{"mae_price"},
    Required<&ClosedTrade::mfe_price, Kind::real>{"mfe_price"},
    Required<&ClosedTrade::mae_account_currency, Kind::real>{"mae_account_currency"},
    Required<&ClosedTrade::mfe_account_currency, Kind::real>{"mfe_account_currency"},
    Required<&ClosedTrade::close_reason, Kind::enumeration>{"close_reason"},
    Required<&ClosedTrade::mode, Kind::text>{"mode"},
    Required<&ClosedTrade::avg_spread_points, Kind::real>{"avg_spread_points"},
    Optional<&ClosedTrade::stop_loss_at_open, Kind::real>{"stop_loss_at_open"},
    Optional<&ClosedTrade::take_profit_at_open, Kind::real>{"take_profit_at_open"},
    Defaulted<&ClosedTrade::sl_moved, Kind::boolean>{"sl_moved"},
};

}  // namespace corvane::engine::fields
