#include "corvane_backtester/ai/lab/lab_experiment.hpp"

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/common/numbers.hpp"

namespace corvane::ai::lab {

using common::ojson;

namespace {

// The launch body's field rules, in the wording the request validator uses for the same bounds,
// so a refusal reads the same whether it came from the body or from a caller's own config.
class LabConfigRules {
public:
    explicit LabConfigRules(std::vector<std::string>& out) : out_(out) {}

    bool finite(const char* name, double value) {
        if (std::isfinite(value)) return true;
        add(name, "Input should be a finite number");
        return false;
    }
    template <class N>
    void ge(const char* name, N value, long long bound) {
        if (!(static_cast<double>(value) >= static_cast<double>(bound)))
            add(name, "Input should be greater than or equal to " + std::to_string(bound));
    }
    template <class N>
    void gt(const char* name, N value, long long bound) {
        if (!(static_cast<double>(value) > static_cast<double>(bound)))
            add(name, "Input should be greater than " + std::to_string(bound));
    }
    template <class N>
    void le(const char* name, N value, long long bound) {
        if (!(static_cast<double>(value) <= static_cast<double>(bound)))
            add(name, "Input should be less than or equal to " + std::to_string(bound));
    }
    template <class N>
    void lt(const char* name, N value, long long bound) {
        if (!(static_cast<double>(value) < static_cast<double>(bound)))
            add(name, "Input should be less than " + std::to_string(bound));
    }
    // A real field with both bounds; each bound reported on its own, as the validator does.
    void real(const char* name, double value, std::optional<long long> gt_bound, std::optional<long long> ge_bound,
              std::optional<long long> lt_bound, std::optional<long long> le_bound) {
        if (!finite(name, value)) return;
        const std::size_t before = out_.size();
        if (gt_bound) gt(name, value, *gt_bound);
        if (ge_bound) ge(name, value, *ge_bound);
        if (out_.size() != before) return;
        if (lt_bound) lt(name, value, *lt_bound);
        if (le_bound) le(name, value, *le_bound);
    }
    void add(const char* name, const std::string& message) { out_.push_back(std::string(name) + ": " + message); }

private:
    std::vector<std::string>& out_;
};

}  // namespace

ojson to_dict(const LabExperimentConfig& c) {
    ojson out = ojson::object();
    out["symbol"] = c.symbol;
    out["timeframe"] = c.timeframe;
    out["is_start"] = common::iso_utc(c.is_start);
    out["is_end"] = common::iso_utc(c.is_end);
    out["oos_start"] = common::iso_utc(c.oos_start);
    out["oos_end"] = common::iso_utc(c.oos_end);
    out["thesis"] = common::value_or_null(c.thesis);
    out["allowed_indicator_hint"] = common::value_or_null(c.allowed_indicator_hint);
    out["max_iterations"] = c.max_iterations;
    out["timeout_seconds_per_backtest"] = c.timeout_seconds_per_backtest;
    out["deep_model_last_n_iterations"] = c.deep_model_last_n_iterations;
    out["account_currency"] = c.account_currency;
    out["initial_balance"] = c.initial_balance;
    out["mode"] = c.mode;
    out["min_trades"] = c.min_trades;
    out["min_oos_profit_factor"] = c.min_oos_profit_factor;
    out["max_oos_drawdown_pct"] = c.max_oos_drawdown_pct;
    out["min_pct_windows_oos_positive"] = c.min_pct_windows_oos_positive;
    out["max_prop_violation_pct"] = common::value_or_null(c.max_prop_violation_pct);
    out["n_windows"] = c.n_windows;
    out["oos_fraction"] = c.oos_fraction;
    out["n_monte_carlo_simulations"] = c.n_monte_carlo_simulations;
    out["origin_playbook_id"] = common::value_or_null(c.origin_playbook_id);
    return out;
}

std::vector<std::string> lab_config_problems(const LabExperimentConfig& c) {
    std::vector<std::string> problems;
    LabConfigRules rules(problems);

    // A later date is compared only with an earlier one that passed its own check.
    bool is_end_valid = true;
    if (c.is_end <= c.is_start) {
        rules.add("is_end", "is_end debe ser posterior a is_start");
        is_end_valid = false;
    }
    bool oos_start_valid = true;
    if (is_end_valid && c.oos_start < c.is_end) {
        rules.add("oos_start",
                  "oos_start no puede ser anterior a is_end (el OOS debe quedar reservado, nunca visto durante la "
                  "iteración)");
        oos_start_valid = false;
    }
    if (oos_start_valid && c.oos_end <= c.oos_start) rules.add("oos_end", "oos_end debe ser posterior a oos_start");

    rules.ge("max_iterations", c.max_iterations, 1);
    rules.le("max_iterations", c.max_iterations, 30);
    rules.real("timeout_seconds_per_backtest", c.timeout_seconds_per_backtest, 0, {}, {}, {});
    rules.ge("deep_model_last_n_iterations", c.deep_model_last_n_iterations, 0);
    rules.real("initial_balance", c.initial_balance, 0, {}, {}, {});
    if (c.mode != "tick" && c.mode != "m1") rules.add("mode", "Input should be 'tick' or 'm1'");
    rules.ge("min_trades", c.min_trades, 0);
    rules.real("min_oos_profit_factor", c.min_oos_profit_factor, {}, 0, {}, {});
    rules.real("max_oos_drawdown_pct", c.max_oos_drawdown_pct, 0, {}, {}, {});
    rules.real("min_pct_windows_oos_positive", c.min_pct_windows_oos_positive, {}, 0, {}, 100);
    if (c.max_prop_violation_pct) rules.real("max_prop_violation_pct", *c.max_prop_violation_pct, {}, 0, {}, 100);
    rules.ge("n_windows", c.n_windows, 1);
    rules.real("oos_fraction", c.oos_fraction, 0, {}, 1, {});
    rules.ge("n_monte_carlo_simulations", c.n_monte_carlo_simulations, 1);
    return problems;
}

ojson to_dict(const LabIteration& it) {
    ojson out = ojson::object();
    out["index"] = it.index;
    out["model"] = it.model;
    out["reasoning"] = it.reasoning;
    out["code"] = it.code;
    out["action"] = it.action;
    out["ok"] = it.ok;
    out["metrics"] = it.metrics ? *it.metrics : ojson(nullptr);
    out["strategy_params"] = it.strategy_params ? *it.strategy_params : ojson(nullptr);
    out["error"] = common::value_or_null(it.error);
    out["input_tokens"] = it.input_tokens;
    out["output_tokens"] = it.output_tokens;
    return out;
}

}  // namespace corvane::ai::lab

namespace corvane::ai::lab {

common::ojson run_lab_experiment(const LabExperimentConfig&, AIClient&, const AIConfig&, const std::filesystem::path&,
                                 const std::filesystem::path&, const std::optional<std::string>&,
                                 const OnLabIteration&) {
    throw std::logic_error("el bucle del laboratorio todavía no está disponible");
}

}  // namespace corvane::ai::lab
