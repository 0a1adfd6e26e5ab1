#pragma once

// The walk-forward optimiser: a sweep of a strategy's optimisable parameters over the whole
// range (a full grid, or a seeded random search when the grid is too large), a sensitivity scan
// around the best combination, and an optional walk-forward test that re-optimises on rolling or
// anchored in-sample windows and runs the best candidates out of sample. Sweep combinations run
// in worker processes through run_batch; out-of-sample and in-memory classes run in the calling
// process. Only the experiment's result is stored, under optimizations/{opt_id}/.
//
// Scores are floats in which both infinities take part in the ranking; in JSON a non-finite
// score is written as the text "Infinity" or "-Infinity" (which a browser's Number() reads
// back), so every file and answer stays standard JSON. The same holds for any other non-finite
// number in the dictionary forms (metrics, curves); a NaN is written as null.
//
// Parameter values are doubles throughout: a sweep hands each one to its run fractional-typed
// (ParamValue{v, false}, 40.0; strategies read a period with int()), and the dictionary forms
// write them as JSON floats (40.0).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::engine {

inline constexpr std::int64_t DEFAULT_GRID_EXPLOSION_THRESHOLD = 500;
inline constexpr std::int64_t DEFAULT_RANDOM_SEARCH_SAMPLES = 200;
inline constexpr std::string_view OPTIMIZATION_RESULT_FILE = "result.json";
inline constexpr std::string_view OPTIMIZATIONS_FOLDER = "optimizations";
// A range with more values than this is refused rather than expanded.
inline constexpr std::size_t MAX_RANGE_VALUES = 100000;

// "net_profit", "profit_factor" or "sharpe_annualized": the metric key that scores a run.
enum class OptimizationCriterion : std::uint8_t { net_profit, profit_factor, sharpe_annualized };
std::string_view to_string(OptimizationCriterion criterion);
std::optional<OptimizationCriterion> parse_optimization_criterion(std::string_view text);

struct ParamRange {
    std::string name;
    double min = 0.0;
    double max = 0.0;
    double step = 1.0;
};

// One parameter combination, in range order.
using ParamCombination = std::vector<std::pair<std::string, double>>;

inline constexpr double NO_SCORE = -std::numeric_limits<double>::infinity();

struct GridResult {
    ParamCombination params;
    std::string run_id;
    bool ok = false;
    double score = NO_SCORE;
    std::optional<common::ojson> metrics;  // to_dict(Metrics) as the run gave it
    std::optional<std::string> error;
    std::optional<common::ojson> equity_curve;  // [{timestamp_utc, equity}], in-process runs only
};

struct WalkForwardWindowResult {
    std::int64_t index = 0;
    UtcMicros is_start = 0;
    UtcMicros is_end = 0;
    UtcMicros oos_start = 0;
    UtcMicros oos_end = 0;
    std::vector<ParamCombination> top_k_params;
    std::vector<GridResult> oos_results;
    ParamCombination winner_params;
    double winner_is_score = NO_SCORE;
    std::optional<common::ojson> winner_is_metrics;
    double winner_oos_score = NO_SCORE;
    std::optional<common::ojson> winner_oos_metrics;
    bool oos_positive = false;
    common::ojson oos_equity_curve = common::ojson::array();
    // The store's refusal of the part (IS, OOS, or the whole window) that holds no stored bar;
    // that part's runs were not started and failed with the same text. Written only when set.
    std::optional<std::string> missing_data;
};

struct WalkForwardAggregates {
    std::int64_t n_windows = 0;
    double pct_windows_oos_positive = 0.0;
    // net_profit_pct, profit_factor, sharpe_annualized, in this order.
    std::vector<std::pair<std::string, std::optional<double>>> mean_is_to_oos_degradation;
    common::ojson param_stability = common::ojson::object();  // name -> {min, max, mean, stdev}
    common::ojson stitched_oos_equity_curve = common::ojson::array();
};

struct SensitivityPoint {
    std::int64_t offset = 0;
    double value = 0.0;
    double score = NO_SCORE;
    std::optional<common::ojson> metrics;
};

using SensitivityMap = std::vector<std::pair<std::string, std::vector<SensitivityPoint>>>;

struct OptimizationResult {
    std::string opt_id;
    std::string strategy_name;
    std::string symbol;
    std::string timeframe;
    OptimizationCriterion criterion = OptimizationCriterion::net_profit;
    UtcMicros created_at = 0;
    bool is_random_search = false;
    std::vector<GridResult> full_range_grid;
    std::optional<GridResult> best_overall;
    SensitivityMap sensitivity;
    std::vector<WalkForwardWindowResult> walk_forward;
    std::optional<WalkForwardAggregates> walk_forward_aggregates;
    std::string strategy_origin = "python";
    std::string strategy_id;  // run_optimization: the class's strategy_id()
    std::optional<std::int64_t> strategy_version;
    std::optional<common::ojson> strategy_spec_json;
};

// A score as JSON: the number, or "Infinity" / "-Infinity" (null for NaN).
common::ojson score_json(double score);
// name -> value (JSON floats), in combination order.
common::ojson params_json(const ParamCombination& params);
// The ranking tie-break: the [name, value] pairs sorted by name, as compact JSON text
// ('[["fast", 5.0], ["slow", 20.0]]').
std::string param_sort_text(const ParamCombination& params);

common::ojson to_dict(const GridResult& result);
common::ojson to_dict(const SensitivityPoint& point);
common::ojson to_dict(const SensitivityMap& sensitivity);
common::ojson to_dict(const WalkForwardWindowResult& window);
common::ojson to_dict(const WalkForwardAggregates& aggregates);
// The result.json form (without the spec, which is written beside it).
common::ojson to_dict(const OptimizationResult& result);

// 12 lowercase hex digits; an id from outside is used in a path only in this form.
std::string new_opt_id();
bool is_valid_opt_id(std::string_view opt_id);
// {results root}/optimizations.
std::filesystem::path resolve_optimizations_root(
    const std::optional<std::filesystem::path>& results_root = std::nullopt);

// Declared parameters in declaration order; an override (the last one for a name) replaces a
// parameter, bounded or not; overrides for undeclared names are ignored.
std::vector<ParamRange> param_ranges_from_strategy(const StrategyClass& strategy_cls,
                                                   const std::vector<ParamRange>& overrides = {});
// The values of one range, each rounded to 10 decimals; just the minimum for a step of 0 or
// less or a maximum not above the minimum. InvalidArgumentError for a non-finite bound or step
// and for more than MAX_RANGE_VALUES values.
std::vector<double> range_values(const ParamRange& range);
// The combinations and whether they are a random search: the full product (last range fastest)
// up to max_combinations, else random_samples draws from a SlippageRng seeded with `seed` (the
// system's entropy when absent); the same seed always gives the same table.
std::pair<std::vector<ParamCombination>, bool> build_param_grid(
    const std::vector<ParamRange>& ranges, std::int64_t max_combinations = DEFAULT_GRID_EXPLOSION_THRESHOLD,
    std::int64_t random_samples = DEFAULT_RANDOM_SEARCH_SAMPLES, std::optional<std::uint64_t> seed = std::nullopt);

// The criterion's metric; +infinity for a profit factor without losses but with profit;
// -infinity for a failed run (no metrics) and an absent or NaN metric.
double score_of(const std::optional<common::ojson>& metrics, OptimizationCriterion criterion);
// Highest score first; ties by param_sort_text, ascending.
void rank_results(std::vector<GridResult>& results);

using GridResultFn = std::function<void(const GridResult&)>;

// A class that cannot be sent to a worker runs every combination in this process, one after
// another (those results carry their equity curves), and on_job_done follows in combination
// order; any other class goes through run_batch (nothing stored, the symbol catalogue) and
// on_job_done runs in completion order. The answer is ranked; a BatchError passes through.
// `workers`, when given, runs the batch on kept workers (see BatchWorkers).
std::vector<GridResult> evaluate_param_grid(const StrategyClass& strategy_cls,
                                            const std::vector<ParamCombination>& combinations,
                                            const BacktestConfig& config, const std::filesystem::path& data_root,
                                            OptimizationCriterion criterion = OptimizationCriterion::net_profit,
                                            std::optional<unsigned> max_workers = std::nullopt,
                                            const GridResultFn& on_job_done = {}, BatchWorkers* workers = nullptr);

// For each range, the best combination with that parameter moved by -n_steps..+n_steps steps
// (values outside the range, with the range's own step x 1e-9 tolerance, are skipped); every
// distinct combination runs once. Empty when no range has a point. `evaluated`: results of the
// same class, config, data and criterion (the sweep's grid); a combination among their
// successful ones, with exactly the same values, takes that result instead of running again.
SensitivityMap run_sensitivity_analysis(const StrategyClass& strategy_cls, const ParamCombination& best_params,
                                        const std::vector<ParamRange>& ranges, const BacktestConfig& config,
                                        const std::filesystem::path& data_root,
                                        OptimizationCriterion criterion = OptimizationCriterion::net_profit,
                                        std::int64_t n_steps = 3, std::optional<unsigned> max_workers = std::nullopt,
                                        BatchWorkers* workers = nullptr,
                                        const std::vector<GridResult>* evaluated = nullptr);

struct WalkForwardOptions {
    std::optional<std::vector<ParamRange>> ranges;  // absent: the strategy's
    std::int64_t n_windows = 4;
    double oos_fraction = 0.25;
    bool anchored = false;
    OptimizationCriterion criterion = OptimizationCriterion::net_profit;
    std::int64_t top_k = 3;
    std::int64_t max_grid_combinations = DEFAULT_GRID_EXPLOSION_THRESHOLD;
    std::int64_t random_search_samples = DEFAULT_RANDOM_SEARCH_SAMPLES;
    std::optional<std::uint64_t> seed;
    std::optional<unsigned> max_workers;
};

// The boundaries of one window; the in-sample part is [is_start, is_end), is_end == oos_start.
struct WalkForwardWindow {
    UtcMicros is_start = 0;
    UtcMicros is_end = 0;
    UtcMicros oos_start = 0;
    UtcMicros oos_end = 0;
    bool operator==(const WalkForwardWindow&) const = default;
};

// n_windows windows of (end - start) / n_windows over [start, end), each ending in its last
// oos_fraction; the in-sample part starts at the window (rolling) or at `start` (anchored).
// Durations are rounded half to even to the microsecond. InvalidArgumentError as run_walk_forward.
std::vector<WalkForwardWindow> walk_forward_windows(UtcMicros start, UtcMicros end, std::int64_t n_windows,
                                                    double oos_fraction, bool anchored);

// The OOS curves ([{timestamp_utc, equity}]) joined by compounding on an index from 100.0;
// empty curves and curves starting at an equity of 0 or less are skipped.
common::ojson stitch_oos_equity_curves(const std::vector<common::ojson>& curves);

// (windows done, windows total)
using WindowProgressFn = std::function<void(std::int64_t, std::int64_t)>;

// InvalidArgumentError "n_windows debe ser >= 1" / "oos_fraction debe estar en (0, 1)".
std::pair<std::vector<WalkForwardWindowResult>, WalkForwardAggregates> run_walk_forward(
    const StrategyClass& strategy_cls, const BacktestConfig& base_config, const std::filesystem::path& data_root,
    const WalkForwardOptions& options = {}, const WindowProgressFn& on_progress = {});

// Who runs the walk-forward's backtests, for a strategy that must not run in this process.
// `run_grid` answers one result per combination of a window's in-sample part, in any order;
// `run_one` runs one combination out of sample, with its equity curve when it has one. Each sets
// params, ok, metrics and error (scores and ranking are the walk-forward's); what they raise
// ends the walk-forward. `missing_data`, when set, answers the refusal of a period without the
// stored data its mode reads (missing_run_data) or nothing: such a part runs nothing.
struct WalkForwardTaskRunner {
    std::function<std::vector<GridResult>(const std::vector<ParamCombination>&, const BacktestConfig&)> run_grid;
    std::function<GridResult(const ParamCombination&, const BacktestConfig&)> run_one;
    std::function<std::optional<std::string>(const BacktestConfig&)> missing_data;
};

// The same walk-forward over `ranges` (options.ranges, when set, wins), every run through `runner`.
std::pair<std::vector<WalkForwardWindowResult>, WalkForwardAggregates> run_walk_forward(
    const WalkForwardTaskRunner& runner, const std::vector<ParamRange>& ranges, const BacktestConfig& base_config,
    const WalkForwardOptions& options = {}, const WindowProgressFn& on_progress = {});

struct OptimizationOptions {
    OptimizationCriterion criterion = OptimizationCriterion::net_profit;
    std::vector<ParamRange> param_overrides;
    std::int64_t max_grid_combinations = DEFAULT_GRID_EXPLOSION_THRESHOLD;
    std::int64_t random_search_samples = DEFAULT_RANDOM_SEARCH_SAMPLES;
    std::optional<std::uint64_t> seed;
    std::int64_t sensitivity_steps = 3;
    bool do_walk_forward = true;
    std::int64_t n_windows = 4;
    double oos_fraction = 0.25;
    bool anchored = false;
    std::int64_t top_k = 3;
    std::optional<unsigned> max_workers;
};

// (stage "grid" | "sensitivity" | "walk_forward", fraction of that stage)
using StageProgressFn = std::function<void(const std::string& stage, double fraction)>;

// InvalidArgumentError for a given opt_id without the id form, before anything runs. With `idle`,
// a coded strategy's workers start from those parked there and are parked there again after a
// finished optimisation.
OptimizationResult run_optimization(const StrategyClass& strategy_cls, const BacktestConfig& base_config,
                                    const std::filesystem::path& data_root, const OptimizationOptions& options = {},
                                    const std::optional<std::string>& opt_id = std::nullopt,
                                    const StageProgressFn& on_progress = {}, IdleBatchWorkers* idle = nullptr);

// Writes {root}/{opt_id}/result.json atomically (and strategy_spec.json when the result has a
// spec; a stale one is removed); answers the folder. InvalidArgumentError for a malformed opt_id.
std::filesystem::path save_optimization(const OptimizationResult& result,
                                        const std::filesystem::path& optimizations_root);
// The stored map with defaults for older files (and the spec under "strategy_spec");
// RunFileNotFoundError when it is not stored or the id has not the id form, IoError when it is
// no JSON object.
common::ojson load_optimization(const std::filesystem::path& optimizations_root, std::string_view opt_id);
// {opt_id, strategy_name, symbol, timeframe, criterion, created_at}, newest first; folders
// without the id form or without a readable result.json object are skipped.
common::ojson list_optimizations(const std::filesystem::path& optimizations_root);
// Removes the folder; nothing happens when it is missing or the id has not the id form.
void delete_optimization(const std::filesystem::path& optimizations_root, std::string_view opt_id);

}  // namespace corvane::engine
