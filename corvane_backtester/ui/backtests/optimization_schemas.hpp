#pragma once

// Request bodies of the optimisation routes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "corvane_backtester/ui/backtests/backtest_schemas.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// One range override of an optimisation.
struct ParamRangeRequest {
    double min = 0.0;
    double max = 0.0;
    double step = 1.0;

    static ParamRangeRequest from_body(http::FieldReader& r) {
        ParamRangeRequest m;
        r.required("min", m.min);
        r.required("max", m.max);
        if (r.optional_default("step", m.step)) r.gt("step", m.step, 0.0);
        return m;
    }
};

// POST /api/optimizations.
struct CreateOptimizationRequest {
    std::string strategy_name;
    // The period and the account; every other setting keeps the engine's default.
    BacktestSettings settings;
    std::string criterion = "net_profit";
    std::map<std::string, ParamRangeRequest> param_overrides;
    std::int64_t max_grid_combinations = 500;
    std::int64_t random_search_samples = 200;
    std::optional<std::uint64_t> seed;
    bool do_walk_forward = true;
    std::int64_t n_windows = 4;
    double oos_fraction = 0.25;
    bool anchored = false;
    std::int64_t top_k = 3;

    static CreateOptimizationRequest from_body(http::FieldReader& r) {
        CreateOptimizationRequest m;
        r.required("strategy_name", m.strategy_name);
        BacktestSettingsReader settings(r, m.settings);
        settings.period();
        settings.account();
        if (r.optional_default("criterion", m.criterion)) {
            r.literal("criterion", m.criterion, {"net_profit", "profit_factor", "sharpe_annualized"});
        }
        r.optional_default("param_overrides", m.param_overrides);
        if (r.optional_default("max_grid_combinations", m.max_grid_combinations)) {
            r.gt("max_grid_combinations", m.max_grid_combinations, std::int64_t{0});
        }
        if (r.optional_default("random_search_samples", m.random_search_samples)) {
            r.gt("random_search_samples", m.random_search_samples, std::int64_t{0});
        }
        detail::read_seed(r, "seed", m.seed);
        r.optional_default("do_walk_forward", m.do_walk_forward);
        if (r.optional_default("n_windows", m.n_windows)) r.ge("n_windows", m.n_windows, std::int64_t{1});
        if (r.optional_default("oos_fraction", m.oos_fraction)) {
            if (r.gt("oos_fraction", m.oos_fraction, 0.0)) r.lt("oos_fraction", m.oos_fraction, 1.0);
        }
        r.optional_default("anchored", m.anchored);
        if (r.optional_default("top_k", m.top_k)) r.ge("top_k", m.top_k, std::int64_t{1});
        settings.check_period();
        return m;
    }
};

}  // namespace corvane::ui::schemas
