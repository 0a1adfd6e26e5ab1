#pragma once

// Request bodies of the backtest and Monte Carlo routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/ui/http/aware_instant.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

using http::AwareInstant;
using http::kEndAfterStartMessage;

namespace detail {

// A seed of the random generators: any whole number from 0 up.
inline void read_seed(http::FieldReader& r, const char* name, std::optional<std::uint64_t>& out) {
    std::optional<long long> seed;
    if (r.optional(name, seed) && seed && r.ge(name, *seed, 0LL)) out = static_cast<std::uint64_t>(*seed);
}

// Refuses a negative value of an optional amount.
inline void read_non_negative(http::FieldReader& r, const char* name, std::optional<double>& out) {
    if (r.optional(name, out) && out) r.ge(name, *out, 0.0);
}

}  // namespace detail

// POST /api/backtests.
struct CreateBacktestRequest {
    std::string strategy_name;
    common::ojson params = common::ojson::object();  // name -> number, whole or fractional as sent
    AwareInstant start;
    AwareInstant end;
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
    double risk_min_lot = 0.01;
    double risk_max_lot = 100.0;
    double risk_lot_step = 0.01;
    int daily_close_hour_utc = 0;
    std::string intrabar_resolution = "path";
    std::string stop_fill_mode = "at_level";

    static CreateBacktestRequest from_body(http::FieldReader& r) {
        CreateBacktestRequest m;
        r.required("strategy_name", m.strategy_name);
        read_params(r, m.params);
        const bool has_start = r.required("start", m.start);
        const bool has_end = r.required("end", m.end);
        if (r.optional_default("mode", m.mode)) r.literal("mode", m.mode, {"tick", "m1"});
        r.optional("symbol", m.symbol);
        r.optional("timeframe", m.timeframe);
        r.optional_default("account_currency", m.account_currency);
        if (r.optional_default("initial_balance", m.initial_balance)) r.gt("initial_balance", m.initial_balance, 0.0);
        if (r.optional_default("leverage", m.leverage)) r.gt("leverage", m.leverage, 0.0);
        r.optional_default("margin_call_level_pct", m.margin_call_level_pct);
        r.optional_default("stop_out_level_pct", m.stop_out_level_pct);
        detail::read_non_negative(r, "spread_override_points", m.spread_override_points);
        if (r.optional_default("slippage_mode", m.slippage_mode)) {
            r.literal("slippage_mode", m.slippage_mode, {"fixed", "random"});
        }
        if (r.optional_default("slippage_points", m.slippage_points)) r.ge("slippage_points", m.slippage_points, 0.0);
        if (r.optional_default("slippage_max_points", m.slippage_max_points)) {
            r.ge("slippage_max_points", m.slippage_max_points, 0.0);
        }
        detail::read_seed(r, "slippage_seed", m.slippage_seed);
        detail::read_non_negative(r, "commission_override_per_lot", m.commission_override_per_lot);
        r.optional_default("risk_min_lot", m.risk_min_lot);
        r.optional_default("risk_max_lot", m.risk_max_lot);
        r.optional_default("risk_lot_step", m.risk_lot_step);
        if (r.optional_default("daily_close_hour_utc", m.daily_close_hour_utc)) {
            if (r.ge("daily_close_hour_utc", m.daily_close_hour_utc, 0))
                r.le("daily_close_hour_utc", m.daily_close_hour_utc, 23);
        }
        if (r.optional_default("intrabar_resolution", m.intrabar_resolution)) {
            r.literal("intrabar_resolution", m.intrabar_resolution, {"path", "worst_case"});
        }
        if (r.optional_default("stop_fill_mode", m.stop_fill_mode)) {
            r.literal("stop_fill_mode", m.stop_fill_mode, {"at_level", "next_event"});
        }
        if (has_start && has_end && r.ok()) r.check(m.end.value > m.start.value, {}, kEndAfterStartMessage);
        return m;
    }

private:
    // Numbers only (never flags); each keeps the kind it was sent with, as the strategy sees it.
    static void read_params(http::FieldReader& r, common::ojson& out) {
        common::ojson params;
        if (!r.optional_default("params", params) || !r.has("params")) return;
        if (!params.is_object()) {
            r.add_problem(r.child_loc("params"), "Input should be a valid dictionary", "dict_type", params);
            return;
        }
        for (auto it = params.begin(); it != params.end(); ++it) {
            if (it.value().is_number()) continue;
            http::Loc loc = r.child_loc("params");
            loc.emplace_back(it.key());
            r.add_problem(std::move(loc), "Input should be a valid number", "float_type", it.value());
        }
        out = std::move(params);
    }
};

// POST /api/backtests/{run_id}/montecarlo.
struct RunMonteCarloRequest {
    std::int64_t n_simulations = 1000;
    std::optional<std::uint64_t> seed;
    std::string resample_method = "bootstrap";
    double extra_slippage_points = 0.0;
    double omission_pct = 0.0;
    double ruin_drawdown_pct = 50.0;
    std::optional<double> prop_daily_loss_limit_pct;
    std::optional<double> prop_max_drawdown_pct;

    static RunMonteCarloRequest from_body(http::FieldReader& r) {
        RunMonteCarloRequest m;
        if (r.optional_default("n_simulations", m.n_simulations)) {
            if (r.ge("n_simulations", m.n_simulations, std::int64_t{1})) {
                r.le("n_simulations", m.n_simulations, std::int64_t{20000});
            }
        }
        detail::read_seed(r, "seed", m.seed);
        if (r.optional_default("resample_method", m.resample_method)) {
            r.literal("resample_method", m.resample_method, {"permutation", "bootstrap"});
        }
        if (r.optional_default("extra_slippage_points", m.extra_slippage_points)) {
            r.ge("extra_slippage_points", m.extra_slippage_points, 0.0);
        }
        if (r.optional_default("omission_pct", m.omission_pct)) {
            if (r.ge("omission_pct", m.omission_pct, 0.0)) r.le("omission_pct", m.omission_pct, 100.0);
        }
        if (r.optional_default("ruin_drawdown_pct", m.ruin_drawdown_pct)) {
            r.gt("ruin_drawdown_pct", m.ruin_drawdown_pct, 0.0);
        }
        if (r.optional("prop_daily_loss_limit_pct", m.prop_daily_loss_limit_pct) && m.prop_daily_loss_limit_pct) {
            r.gt("prop_daily_loss_limit_pct", *m.prop_daily_loss_limit_pct, 0.0);
        }
        if (r.optional("prop_max_drawdown_pct", m.prop_max_drawdown_pct) && m.prop_max_drawdown_pct) {
            r.gt("prop_max_drawdown_pct", *m.prop_max_drawdown_pct, 0.0);
        }
        return m;
    }
};

}  // namespace corvane::ui::schemas
