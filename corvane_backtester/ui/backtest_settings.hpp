#pragma once

// The settings of one simulated run as the request bodies send them: the backtest, the
// optimisation, the Tavine Lab's candidate runs and the replay session each take a part of them.

#include <cstdint>
#include <optional>
#include <string>

#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/ui/http/aware_instant.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

namespace detail {

// A seed of the random generators: any whole number from 0 up.
void read_seed(http::FieldReader& r, const char* name, std::optional<std::uint64_t>& out);

}  // namespace detail

struct BacktestSettings {
    http::AwareInstant start;
    http::AwareInstant end;
    std::string mode = "m1";
    std::optional<std::string> symbol;
    std::optional<std::string> timeframe;
    std::string account_currency = "USD";
    double initial_balance = 10000.0;
    double leverage = 100.0;
    double margin_call_level_pct = 100.0;
    double stop_out_level_pct = 50.0;
    std::optional<double> spread_override_points;
    std::string slippage_mode = "fixed";
    double slippage_points = 0.0;
    double slippage_max_points = 0.0;
    std::optional<std::uint64_t> slippage_seed;
    std::optional<double> commission_override_per_lot;
    double risk_min_lot = engine::DEFAULT_MIN_LOT;
    double risk_max_lot = engine::DEFAULT_MAX_LOT;
    double risk_lot_step = engine::DEFAULT_LOT_STEP;
    int daily_close_hour_utc = 0;
    std::string intrabar_resolution = "path";
    std::string stop_fill_mode = "at_level";

    // Every field; the rollover hour keeps the engine's default.
    engine::BacktestConfig config() const;
};

// A run's account names the symbol and timeframe it overrides and may leave the opening balance
// at its default; a replay session names its symbol itself and must state its balance.
enum class AccountFields { run, session };

// Backtests refuse negative spread, slippage and commission; the other bodies take them as sent.
enum class CostSign { non_negative, as_sent };

// A body checks its dates once every field was read without a problem, or beside the others.
enum class DateCheck { when_clean, always };

// Reads the settings into `out` in the order the bodies list them, one run of fields a step; a
// body reads its own fields between the steps it takes, and skips those it has not.
class BacktestSettingsReader {
public:
    BacktestSettingsReader(http::FieldReader& r, BacktestSettings& out) : r_(r), s_(out) {}

    // start, end.
    void period();
    // mode, the symbol and timeframe of a run, account currency, opening balance, leverage.
    void account(AccountFields fields = AccountFields::run);
    // Margin levels, spread, slippage and commission.
    void costs(CostSign sign);
    // Lot limits, the daily close and the fill rules.
    void execution();
    // end after start, when both were read.
    void check_period(DateCheck when = DateCheck::when_clean);

private:
    http::FieldReader& r_;
    BacktestSettings& s_;
    bool has_start_ = false;
    bool has_end_ = false;
};

}  // namespace corvane::ui::schemas
