#pragma once

// Metrics of a run or a session: pure calculation over closed trades and an equity curve. Every
// ratio that would need a risk-free rate takes it as 0.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::engine {

struct DrawdownInfo {
    double max_drawdown_abs = 0.0;
    double max_drawdown_pct = 0.0;
    std::optional<UtcMicros> peak_timestamp;
    std::optional<UtcMicros> trough_timestamp;
    std::optional<UtcMicros> recovery_timestamp;
    bool operator==(const DrawdownInfo&) const = default;
};

struct HourBucketStats {
    std::int64_t count = 0;
    double net_pnl = 0.0;
    std::optional<double> win_rate;  // absent for an empty bucket
    bool operator==(const HourBucketStats&) const = default;
};

// "p{level}" -> value, in the order of the levels asked for.
using PercentileMap = std::vector<std::pair<std::string, double>>;

inline constexpr std::array<double, 6> kDefaultPercentileLevels = {10, 25, 50, 75, 90, 100};

// Linear-interpolation percentiles; 0.0 for every level when there are no values.
PercentileMap percentiles(std::span<const double> values, std::span<const double> levels = kDefaultPercentileLevels);

struct Metrics {
    std::int64_t total_trades = 0;
    std::int64_t winning_trades = 0;
    std::int64_t losing_trades = 0;
    double net_profit = 0.0;
    double net_profit_pct = 0.0;
    double gross_profit = 0.0;
    double gross_loss = 0.0;
    std::optional<double> profit_factor;
    std::optional<double> win_rate;
    double expectancy = 0.0;
    double avg_win = 0.0;
    double avg_loss = 0.0;
    std::optional<double> payoff_ratio;
    std::int64_t max_consecutive_wins = 0;
    std::int64_t max_consecutive_losses = 0;
    std::optional<double> sharpe_annualized;
    std::optional<double> sortino_annualized;
    std::optional<double> cagr;
    double exposure_pct = 0.0;
    DrawdownInfo drawdown;
    PercentileMap mae_distribution_account_currency;
    PercentileMap mfe_distribution_account_currency;
    std::array<HourBucketStats, 24> by_hour_of_day_utc{};
    std::array<HourBucketStats, 7> by_day_of_week{};  // Monday first

    bool operator==(const Metrics&) const = default;
};

Metrics compute_metrics(std::span<const ClosedTrade> trades, std::span<const EquityPoint> equity_curve,
                        double initial_balance, UtcMicros start, UtcMicros end);
inline Metrics compute_metrics(const TradeJournal& journal, std::span<const EquityPoint> equity_curve,
                               double initial_balance, UtcMicros start, UtcMicros end) {
    return compute_metrics(journal.trades_view(), equity_curve, initial_balance, start, end);
}

// The episode with the largest percentage fall from an equity peak.
DrawdownInfo compute_drawdown(std::span<const EquityPoint> equity_curve);

// The content of metrics.json.
common::ojson to_dict(const Metrics& metrics);
common::ojson to_dict(const PercentileMap& values);

// The stored form of an equity point (an element of equity_curve.json).
common::ojson to_dict(const EquityPoint& point);

}  // namespace corvane::engine
