#pragma once

// Request bodies of the backtest and Monte Carlo routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/backtest_settings.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// POST /api/backtests.
struct CreateBacktestRequest {
    std::string strategy_name;
    common::ojson params = common::ojson::object();  // name -> number, whole or fractional as sent
    BacktestSettings settings;

    static CreateBacktestRequest from_body(http::FieldReader& r) {
        CreateBacktestRequest m;
        r.required("strategy_name", m.strategy_name);
        read_params(r, m.params);
        BacktestSettingsReader settings(r, m.settings);
        settings.period();
        settings.account();
        settings.costs(CostSign::non_negative);
        settings.execution();
        settings.check_period();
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
