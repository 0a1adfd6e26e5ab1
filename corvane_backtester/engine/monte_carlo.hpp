#pragma once

// How much of a result was luck in the order of its trades: the closed trades of a finished run
// are reshuffled or resampled many times, optionally worsened by extra slippage or thinned by
// omission, and the spread of net profit, drawdown and losing streaks is reported. Every input
// trade is already closed, so nothing here can look ahead.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/symbols.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::engine {

inline constexpr std::string_view MONTECARLO_FILE = "montecarlo.json";
inline constexpr std::string_view MONTECARLO_CHART_FILE = "montecarlo_fan.png";

inline constexpr std::array<double, 5> kMonteCarloPercentileLevels = {5, 25, 50, 75, 95};
// Fractions of the simulations ranked by net profit whose curves are kept as samples.
inline constexpr std::array<double, 5> kSampleCurveFractions = {0.0, 0.25, 0.5, 0.75, 1.0};

enum class ResampleMethod : std::uint8_t { bootstrap, permutation };
std::string_view to_string(ResampleMethod method);
std::optional<ResampleMethod> parse_resample_method(std::string_view text);

struct MonteCarloConfig {
    std::int64_t n_simulations = 1000;
    std::optional<std::uint64_t> seed;
    ResampleMethod resample_method = ResampleMethod::bootstrap;
    double extra_slippage_points = 0.0;
    double omission_pct = 0.0;
    double ruin_drawdown_pct = 50.0;
    std::optional<double> prop_daily_loss_limit_pct;
    std::optional<double> prop_max_drawdown_pct;
};

common::ojson to_dict(const MonteCarloConfig& config);

struct CurvePoint {
    std::int64_t step = 0;
    double equity = 0.0;
    bool operator==(const CurvePoint&) const = default;
};

struct MonteCarloResult {
    std::int64_t n_simulations = 0;
    MonteCarloConfig config;
    PercentileMap net_profit_percentiles;
    PercentileMap max_drawdown_pct_percentiles;
    PercentileMap max_consecutive_losses_percentiles;
    double probability_of_ruin_pct = 0.0;
    std::optional<double> probability_of_prop_violation_pct;    // absent when no prop limit is set
    std::vector<std::vector<CurvePoint>> sample_equity_curves;  // worst first, at most five
};

common::ojson to_dict(const MonteCarloResult& result);

// Trades ÷ distinct UTC dates of their close times, rounded half to even, at least 1: the
// length of a "day" once resampling has destroyed the calendar. 1 for no trades.
std::int64_t trades_per_day(std::span<const ClosedTrade> trades);

// InvalidArgumentError "no hay trades cerrados sobre los que correr Monte Carlo" for a journal
// without trades, "n_simulations debe ser >= 1" for fewer than one simulation; also for an initial
// balance or a setting that is not a finite number, which could never be stored.
MonteCarloResult run_monte_carlo(const TradeJournal& journal, double initial_balance,
                                 const MonteCarloConfig& config = {},
                                 const std::optional<SymbolSpecMap>& symbols_spec = std::nullopt);

// montecarlo.json in the run folder, replacing an earlier one; answers its path.
std::filesystem::path save_monte_carlo(const MonteCarloResult& result, const std::filesystem::path& run_dir);
// RunFileNotFoundError when no test was stored.
common::ojson load_monte_carlo(const std::filesystem::path& run_dir);

// The fan chart of the sample curves (the first five) as a 1200 x 600 PNG, written atomically;
// answers the path written. IoError when it cannot be drawn or written.
std::filesystem::path render_fan_chart(const MonteCarloResult& result, const std::filesystem::path& output_path);

}  // namespace corvane::engine
