#pragma once

// A code-lab experiment: the model writes, runs and corrects a coded strategy over several turns
// (each run in a fresh confined worker), then the last version that ran is certified on the
// out-of-sample range the model never saw, and the whole experiment is stored under the AI root.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/ai/ai_settings.hpp"
#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::ai::lab {

// The settings of one experiment; `to_dict` keeps this field order, the four date-times as
// ISO 8601 text.
struct LabExperimentConfig {
    std::string symbol;
    std::string timeframe;
    common::UtcMicros is_start = 0;
    common::UtcMicros is_end = 0;
    common::UtcMicros oos_start = 0;
    common::UtcMicros oos_end = 0;
    std::optional<std::string> thesis;
    std::optional<std::string> allowed_indicator_hint;
    std::int64_t max_iterations = 8;
    double timeout_seconds_per_backtest = 30.0;
    std::int64_t deep_model_last_n_iterations = 2;
    std::string account_currency = "USD";
    double initial_balance = 10000.0;
    std::string mode = "m1";  // "tick" or "m1"
    std::int64_t min_trades = 20;
    double min_oos_profit_factor = 1.0;
    double max_oos_drawdown_pct = 30.0;
    double min_pct_windows_oos_positive = 50.0;
    std::optional<double> max_prop_violation_pct;
    std::int64_t n_windows = 3;
    double oos_fraction = 0.25;
    std::int64_t n_monte_carlo_simulations = 500;
    std::optional<std::string> origin_playbook_id;
};

common::ojson to_dict(const LabExperimentConfig& config);

// The launch body's rules, shared by every caller that builds an experiment from outside input:
// the field rules and the three date checks, each broken rule as one "field: message" text.
// Empty when the config is acceptable.
std::vector<std::string> lab_config_problems(const LabExperimentConfig& config);

// One model turn, serialised in this field order.
struct LabIteration {
    std::int64_t index = 0;
    std::string model;
    std::string reasoning;
    std::string code;
    std::string action;  // "iterate", "declare_candidate" or "give_up"
    bool ok = false;
    std::optional<common::ojson> metrics;
    std::optional<common::ojson> strategy_params;
    std::optional<std::string> error;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

common::ojson to_dict(const LabIteration& iteration);

// The system prompt of every turn, built once; it embeds the shipped source of the built-in
// EMA-cross strategy (strategies/ema_cross.py beside the program). IoError when that file cannot
// be read.
const std::string& lab_system_prompt();

// The schema of one answer: reasoning, code and action ("iterate", "declare_candidate",
// "give_up"), all required, nothing else.
const common::ojson& lab_iteration_schema();

// Most output tokens of one turn.
inline constexpr int LAB_ITERATION_MAX_TOKENS = 4000;

// The user message of one turn, from the settings and the previous turn's outcome only: its
// error, or its in-sample metrics, or neither on the first turn.
std::string lab_user_message(const LabExperimentConfig& config, const std::optional<std::string>& previous_error,
                             const std::optional<common::ojson>& previous_metrics);

// Turn `index` (0-based) uses the deep model iff index >= max_iterations - deep_model_last_n_iterations.
const std::string& lab_model_for_turn(std::int64_t index, const LabExperimentConfig& config, const AIConfig& ai_config);

// Called on the experiment's thread after each iteration's files are written.
using OnLabIteration = std::function<void(const LabIteration&)>;

// Runs the loop and certification and writes experiment.json; answers the stored experiment
// (its JSON form, as experiment.json holds it). AI errors leave at once, uncaught: the
// iterations written so far stay and no experiment.json is written. So do the failures of
// certification (lab_certification.hpp), a time-out or a dead worker there included. A given
// lab id not of the lab-id form is refused (LabError) before anything is created.
common::ojson run_lab_experiment(const LabExperimentConfig& config, AIClient& client, const AIConfig& ai_config,
                                 const std::filesystem::path& data_root, const std::filesystem::path& ai_root,
                                 const std::optional<std::string>& lab_id = std::nullopt,
                                 const OnLabIteration& on_iteration = {});

}  // namespace corvane::ai::lab
