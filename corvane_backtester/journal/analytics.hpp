#pragma once

// Trade analytics over a plain list of journal trades: counts, results, R and MAE/MFE
// distributions, breakdowns by session, hour and weekday, and the dashboard's daily series,
// R histogram, heat map and per-playbook totals. Pure functions; the trades may come from
// many accounts and sources, so nothing here assumes one continuous equity curve.

#include <optional>
#include <span>

#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

// "Closed" for analytics, the dashboard, the calendar and the insight floor: the net P&L in
// account currency is known, whether or not an exit time is stored.
inline bool has_result(const TradeRecord& t) { return t.pnl_account_currency.has_value(); }

// The UTC hour (0..23) of an instant.
inline int utc_hour(UtcMicros t) {
    return static_cast<int>(common::floor_mod(t, common::kMicrosPerDay) / common::kMicrosPerHour);
}

// The analytics object (total_trades, closed_trades, net_profit, ... followed_plan_distribution).
ojson compute_trade_analytics(std::span<const TradeRecord> trades);
// The same over a selection of trades held elsewhere.
ojson compute_trade_analytics(std::span<const TradeRecord* const> trades);

// One row per trade with an R value (closed or not), in entry-time order (stable):
// trade_id, entry_time, r_multiple (3 decimals), cumulative_r (sum of unrounded R, 3 decimals).
ojson cumulative_r_series(std::span<const TradeRecord> trades);

// Plain mean of the present execution scores, 1 decimal; nullopt when none has one.
std::optional<double> average_execution_score(std::span<const TradeRecord> trades);

// Per key of the first non-empty breakdown, the mean over all present breakdowns, 1 decimal;
// null when no trade has a breakdown.
ojson average_execution_score_breakdown(std::span<const TradeRecord> trades);
// The same over a selection of trades held elsewhere (the dashboard's closed trades).
std::optional<double> average_execution_score(std::span<const TradeRecord* const> trades);
ojson average_execution_score_breakdown(std::span<const TradeRecord* const> trades);

// The dashboard visuals object (series, counts, histogram, heatmap, playbooks, pending).
ojson dashboard_visuals(std::span<const TradeRecord> trades);

}  // namespace corvane::journal
