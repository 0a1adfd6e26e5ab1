/*
 * Searches a strategy's parameter space by running one backtest per combination, ranking the
 * results and checking how well they hold up. Parameter ranges become a grid, full or randomly
 * sampled; the grid is evaluated on threads of this process or on worker processes; the best
 * combination is then varied one parameter at a time and finally put through walk-forward windows.
 * A single run that fails becomes a result without a score, so it does not stop a sweep. Ranking
 * relies on a text form of each combination to break ties, and the sensitivity scan uses that same
 * text to recognise runs already done. The last functions keep each experiment in a folder named
 * after its id, and read, list and delete those folders.
 */
#include "corvane_backtester/engine/optimizer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numeric>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/launch_checks.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/rng.hpp"
#include "corvane_backtester/engine/strategy_trace.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::engine {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Score of a profitable run without losses, whose profit factor has no finite value; it ranks
// above every finite score.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Metrics compared between the in-sample and out-of-sample runs of each window's winner; adding a
// key here adds an entry to the walk-forward aggregates.
constexpr std::string_view kDegradationMetrics[] = {"net_profit_pct", "profit_factor", "sharpe_annualized"};

// Non-finite floats become text (infinities) or null (NaN), so dump_pretty never refuses the value.
void make_finite(ojson& value) {
    switch (value.type()) {
        case ojson::value_t::number_float: {
            const double v = value.get<double>();
            if (!std::isfinite(v)) value = score_json(v);
            return;
        }
        case ojson::value_t::array:
        case ojson::value_t::object:
            // Iterating an object yields its values by reference, so nested numbers are replaced
            // in place at any depth.
            for (auto& item : value) make_finite(item);
            return;
        default:
            return;
    }
}

// Looks before it rewrites: a value with only finite numbers is returned as it is, and only
// otherwise is the copy walked and changed. The caller's value is never touched.
ojson finite_copy(const ojson& value) {
    if (!common::has_non_finite(value)) return value;
    ojson out = value;
    make_finite(out);
    return out;
}

// An absent value becomes JSON null rather than a missing key, which keeps the saved objects the
// same shape for failed and successful runs.
ojson optional_finite(const std::optional<ojson>& value) { return value ? finite_copy(*value) : ojson(nullptr); }

// Gives one answer, nullopt, for a non-object, a missing key, a value that is not a number and a
// number that is not finite, so callers need a single check before doing arithmetic. Integers are
// accepted and converted.
std::optional<double> finite_number(const ojson& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double v = it->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Turns a combination into the form run_backtest and the batch jobs take. If a name appears twice,
// its last value wins.
ParamOverrides overrides_of(const ParamCombination& params) {
    ParamOverrides out;
    for (const auto& [name, value] : params) out[name] = ParamValue{value, false};
    return out;
}

// Turns every exception into a failed result instead of letting it out. The sweep calls this from
// plain threads, where an escaping exception would end the whole process. The run id is made
// before the run so that a failure still carries one.
GridResult run_in_process(const StrategyClass& strategy_cls, const ParamCombination& params,
                          const BacktestConfig& config, const fs::path& data_root, OptimizationCriterion criterion,
                          SharedBars* shared_bars = nullptr) {
    GridResult r;
    r.params = params;
    r.run_id = new_run_id();
    try {
        const RunResult run = run_backtest(strategy_cls, overrides_of(params), config, data_root, std::nullopt, {},
                                           r.run_id, std::nullopt, std::nullopt, shared_bars);
        r.metrics = to_dict(run.metrics);
        r.score = score_of(r.metrics, criterion);
        r.equity_curve = equity_curve_json(run.account->equity_curve);
        // Set last: a throw while converting the metrics, scoring or building the curve still
        // counts as a failed run.
        r.ok = true;
    } catch (const std::exception& e) {
        r.error = e.what();
        // Only exceptions that carry a strategy trace are logged; for the others the message in
        // the result is the whole record.
        if (std::string trace = strategy_trace_of(e); !trace.empty()) {
            while (trace.ends_with('\n')) trace.pop_back();
            logging::get_logger("corvane_backtester.engine.optimizer")
                ->error("backtest {} ({}): la estrategia falló: {}\n{}", strategy_cls.name(), r.run_id, e.what(),
                        trace);
        }
    } catch (...) {
        r.error = "Error desconocido en el backtest.";
    }
    // The run may have thrown after some fields were filled, so a failed result is cleared of
    // metrics and curve and cannot be scored or charted by mistake.
    if (!r.ok) {
        r.metrics.reset();
        r.equity_curve.reset();
        r.score = NO_SCORE;
    }
    return r;
}

// One run of a class whose code runs only in a worker: on the kept workers when there are, its
// equity curve coming back with its summary.
GridResult run_in_worker(const StrategyClass& strategy_cls, const ParamCombination& params,
                         const BacktestConfig& config, const fs::path& data_root, OptimizationCriterion criterion,
                         BatchWorkers* workers) {
    GridResult r;
    r.params = params;
    r.run_id = new_run_id();
    BacktestJob job;
    job.strategy_cls = reference_of(strategy_cls);
    job.params = overrides_of(params);
    job.config = config;
    job.data_root = data_root;
    job.run_id = r.run_id;
    // Asks the worker for the curve as well; the walk-forward stitches the curves of these single
    // runs together.
    job.equity_curve = true;
    // A batch of one job on one worker, so the only summary is this run's and no matching by run
    // id is needed. An empty batch result would make at(0) throw.
    const std::vector<BatchJobSummary> summaries = run_batch({job}, 1u, {}, workers);
    const BatchJobSummary& s = summaries.at(0);
    r.ok = s.ok;
    r.error = s.error;
    if (s.ok) {
        r.metrics = s.metrics;
        r.score = score_of(r.metrics, criterion);
        // A successful run without a curve gets an empty array, which the stitching skips.
        r.equity_curve = s.equity_curve.value_or(ojson::array());
    } else {
        r.score = NO_SCORE;
    }
    return r;
}

// Picks the place for a single run: a confined class goes to a worker process, any other runs in
// this process and ignores the workers argument.
GridResult run_one(const StrategyClass& strategy_cls, const ParamCombination& params, const BacktestConfig& config,
                   const fs::path& data_root, OptimizationCriterion criterion, BatchWorkers* workers = nullptr) {
    if (strategy_cls.confined()) return run_in_worker(strategy_cls, params, config, data_root, criterion, workers);
    return run_in_process(strategy_cls, params, config, data_root, criterion);
}

// The walk-forward's view of the store: the refusal of a window part without the stored data its
// mode reads.
std::function<std::optional<std::string>(const BacktestConfig&)> missing_data_of(const StrategyClass& strategy_cls,
                                                                                 const fs::path& data_root) {
    // Captures both arguments by reference, so the returned function must not outlive the strategy
    // class or the data root. A symbol in the config takes precedence over the class's own.
    return [&strategy_cls, &data_root](const BacktestConfig& config) {
        return missing_run_data(data_root, config.symbol.value_or(strategy_cls.symbol()), config);
    };
}

// A run that was not started because its period holds no stored bar.
GridResult not_run(const ParamCombination& params, const std::string& reason) {
    // Leaves ok at its default, as run_in_process does until a run succeeds. The score is left to
    // the walk-forward, which assigns it to every result it receives.
    GridResult r;
    r.params = params;
    r.run_id = new_run_id();
    r.error = reason;
    return r;
}

// Python's _divide_and_round: a / b rounded half to even, b > 0.
std::int64_t divide_half_even(std::int64_t a, std::int64_t b) {
    // Floor division keeps the remainder non-negative for a negative a as well, so the tie test
    // below needs no sign handling.
    std::int64_t q = common::floor_div(a, b);
    const std::int64_t r = a - q * b;  // 0 <= r < b
    // A tie moves q only when it is odd, which makes the result even: 7 / 2 gives q = 3, r = 1 and
    // becomes 4, while 5 / 2 gives q = 2, r = 1 and stays 2.
    if (2 * r > b || (2 * r == b && (q & 1) != 0)) ++q;
    return q;
}

// micros × f, exactly as the ratio of f rounded half to even (timedelta * float).
std::int64_t multiply_half_even(std::int64_t micros, double f) {
    if (f == 0.0 || micros == 0) return 0;
    int exponent = 0;
    const double mantissa = std::frexp(f, &exponent);  // f = mantissa × 2^exponent, 0.5 <= |m| < 1
    // A double has 53 significant bits, so scaling the mantissa by 2^53 gives an integer with
    // nothing lost. For f = 0.25 the mantissa is 0.5 and the exponent -1, hence m = 2^52 and shift
    // = 54.
    const auto m = static_cast<std::int64_t>(std::ldexp(mantissa, 53));
    const int shift = 53 - exponent;  // f = m / 2^shift
    // The product of two 64-bit integers can need up to 127 bits; in 64 bits it would overflow for
    // ordinary time spans.
    __int128 num = static_cast<__int128>(micros) * m;
    // Here f is so large that it has no fractional bits, so the product is already whole and
    // nothing is rounded.
    if (shift <= 0) return static_cast<std::int64_t>(num << -shift);
    // The return also keeps the shifts below under 128 bits, beyond which they are undefined for
    // this type.
    if (shift > 120) return 0;  // |num| < 2^117: below one half
    __int128 q = num >> shift;  // floor
    const __int128 r = num - (q << shift);
    // Half of the divisor 2^shift, compared with the remainder to round. With micros = 10 and f =
    // 0.25, q is 2 and the remainder 2^53 equals half; q is even, so 2.5 becomes 2.
    const __int128 half = static_cast<__int128>(1) << (shift - 1);
    if (r > half || (r == half && (q & 1) != 0)) ++q;
    return static_cast<std::int64_t>(q);
}

// Shared by both size checks of range_values, the estimate made beforehand and the count made
// while filling.
[[noreturn]] void too_many_values(const ParamRange& range) {
    throw InvalidArgumentError("El rango del parámetro " + common::py_repr_str(range.name) + " tiene más de " +
                               std::to_string(MAX_RANGE_VALUES) + " valores; usa un paso mayor.");
}

// Needs at least one value, since an empty list would divide zero by zero. The callers ensure it:
// the degradation tests for empty first, and the stability takes its names from the winners that
// hold the values.
double mean_of(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

// The id becomes a folder name under the optimizations root, so any text that is not exactly an id
// is refused before a path is built from it.
void require_opt_id(std::string_view opt_id) {
    if (!is_valid_opt_id(opt_id)) {
        throw InvalidArgumentError("opt_id no válido: " + common::py_repr_str(opt_id) +
                                   " (se esperan 12 dígitos hexadecimales en minúscula).");
    }
}

}  // namespace

// ---- Names and JSON forms -------------------------------------------------------------------------

std::string_view to_string(OptimizationCriterion criterion) {
    // These names have two uses: they are the saved and parsed form of the criterion, and score_of
    // looks them up as keys in the metrics. Changing one breaks both.
    switch (criterion) {
        case OptimizationCriterion::net_profit:
            return "net_profit";
        case OptimizationCriterion::profit_factor:
            return "profit_factor";
        case OptimizationCriterion::sharpe_annualized:
            return "sharpe_annualized";
    }
    return "net_profit";
}

// Compares against to_string, so writing and reading cannot drift apart. The match is exact, case
// included. A new criterion must also be added to this list or it will not parse.
std::optional<OptimizationCriterion> parse_optimization_criterion(std::string_view text) {
    for (const auto c : {OptimizationCriterion::net_profit, OptimizationCriterion::profit_factor,
                         OptimizationCriterion::sharpe_annualized}) {
        if (to_string(c) == text) return c;
    }
    return std::nullopt;
}

// JSON has no notation for infinities or NaN. Infinities turn into text so their sign survives,
// and NaN turns into null. Parameter values and metrics pass through here too, not only scores.
ojson score_json(double score) {
    if (std::isnan(score)) return nullptr;
    if (std::isinf(score)) return score > 0 ? "Infinity" : "-Infinity";
    return score;
}

// Keeps the order of the combination, which is that of the ranges; param_sort_text is the form
// that does not depend on order.
ojson params_json(const ParamCombination& params) {
    ojson out = ojson::object();
    for (const auto& [name, value] : params) out[name] = score_json(value);
    return out;
}

// Gives a combination one text whatever the order of its parameters: b = 2, a = 1 and a = 1, b = 2
// both list a first. rank_results breaks ties with it, and the sensitivity scan uses it as a key
// to find equal combinations.
std::string param_sort_text(const ParamCombination& params) {
    std::vector<const std::pair<std::string, double>*> sorted;
    sorted.reserve(params.size());
    for (const auto& p : params) sorted.push_back(&p);
    // Sorts pointers, so the names are not copied for the comparison.
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    ojson pairs = ojson::array();
    for (const auto* p : sorted) pairs.push_back(ojson::array({p->first, score_json(p->second)}));
    return common::dump_compact(pairs);
}

// Every key is written for failed runs too, with null where there is no metric, error or curve.
// Metrics and curves go through finite_copy, since a strategy's numbers may include infinities.
ojson to_dict(const GridResult& r) {
    ojson o = ojson::object();
    o["params"] = params_json(r.params);
    o["run_id"] = r.run_id;
    o["ok"] = r.ok;
    o["score"] = score_json(r.score);
    o["metrics"] = optional_finite(r.metrics);
    o["error"] = r.error ? ojson(*r.error) : ojson(nullptr);
    o["equity_curve"] = optional_finite(r.equity_curve);
    return o;
}

ojson to_dict(const SensitivityPoint& p) {
    ojson o = ojson::object();
    o["offset"] = p.offset;
    o["value"] = score_json(p.value);
    o["score"] = score_json(p.score);
    o["metrics"] = optional_finite(p.metrics);
    return o;
}

// Each parameter becomes a key holding its list of points, in the order of the map, which is that
// of the ranges.
ojson to_dict(const SensitivityMap& sensitivity) {
    ojson o = ojson::object();
    for (const auto& [name, points] : sensitivity) {
        ojson list = ojson::array();
        for (const SensitivityPoint& p : points) list.push_back(to_dict(p));
        o[name] = std::move(list);
    }
    return o;
}

ojson to_dict(const WalkForwardWindowResult& w) {
    ojson o = ojson::object();
    o["index"] = w.index;
    o["is_start"] = common::iso_utc(w.is_start);
    o["is_end"] = common::iso_utc(w.is_end);
    o["oos_start"] = common::iso_utc(w.oos_start);
    o["oos_end"] = common::iso_utc(w.oos_end);
    ojson top = ojson::array();
    for (const ParamCombination& p : w.top_k_params) top.push_back(params_json(p));
    o["top_k_params"] = std::move(top);
    ojson oos = ojson::array();
    for (const GridResult& r : w.oos_results) oos.push_back(to_dict(r));
    o["oos_results"] = std::move(oos);
    o["winner_params"] = params_json(w.winner_params);
    o["winner_is_score"] = score_json(w.winner_is_score);
    o["winner_is_metrics"] = optional_finite(w.winner_is_metrics);
    o["winner_oos_score"] = score_json(w.winner_oos_score);
    o["winner_oos_metrics"] = optional_finite(w.winner_oos_metrics);
    o["oos_positive"] = w.oos_positive;
    o["oos_equity_curve"] = finite_copy(w.oos_equity_curve);
    // Unlike the other keys, this one appears only when a part of the window had no stored bars;
    // readers must test for its presence.
    if (w.missing_data) o["missing_data"] = *w.missing_data;
    return o;
}

ojson to_dict(const WalkForwardAggregates& a) {
    ojson o = ojson::object();
    o["n_windows"] = a.n_windows;
    o["pct_windows_oos_positive"] = a.pct_windows_oos_positive;
    ojson degradation = ojson::object();
    for (const auto& [key, value] : a.mean_is_to_oos_degradation) {
        // Null says that no window had the metric on both sides, which differs from a degradation
        // of zero.
        degradation[key] = value ? score_json(*value) : ojson(nullptr);
    }
    o["mean_is_to_oos_degradation"] = std::move(degradation);
    o["param_stability"] = finite_copy(a.param_stability);
    o["stitched_oos_equity_curve"] = finite_copy(a.stitched_oos_equity_curve);
    return o;
}

// The form that save_optimization writes and load_optimization reads back. The strategy's spec is
// not included here, since it is saved in a file of its own.
ojson to_dict(const OptimizationResult& r) {
    ojson o = ojson::object();
    o["opt_id"] = r.opt_id;
    o["strategy_name"] = r.strategy_name;
    o["symbol"] = r.symbol;
    o["timeframe"] = r.timeframe;
    o["criterion"] = std::string(to_string(r.criterion));
    o["created_at"] = common::iso_utc(r.created_at);
    o["is_random_search"] = r.is_random_search;
    ojson grid = ojson::array();
    for (const GridResult& g : r.full_range_grid) grid.push_back(to_dict(g));
    o["full_range_grid"] = std::move(grid);
    o["best_overall"] = r.best_overall ? to_dict(*r.best_overall) : ojson(nullptr);
    o["sensitivity"] = to_dict(r.sensitivity);
    ojson windows = ojson::array();
    for (const WalkForwardWindowResult& w : r.walk_forward) windows.push_back(to_dict(w));
    o["walk_forward"] = std::move(windows);
    o["walk_forward_aggregates"] = r.walk_forward_aggregates ? to_dict(*r.walk_forward_aggregates) : ojson(nullptr);
    o["strategy_origin"] = r.strategy_origin;
    o["strategy_id"] = r.strategy_id;
    o["strategy_version"] = r.strategy_version ? ojson(*r.strategy_version) : ojson(nullptr);
    // Repeats the winner's parameters at the top level. load_optimization derives the same key for
    // files that lack it, so the two must agree.
    o["best_effective_params"] = r.best_overall ? params_json(r.best_overall->params) : ojson(nullptr);
    return o;
}

// ---- Ids and folders ------------------------------------------------------------------------------

std::string new_opt_id() { return common::random_hex12(); }

// Every function below that turns an id into a path passes through this test first, and the
// listing uses it to tell experiment folders from anything else.
bool is_valid_opt_id(std::string_view opt_id) { return common::is_hex_id(opt_id, 12); }

fs::path resolve_optimizations_root(const std::optional<fs::path>& results_root) {
    return resolve_results_root(results_root) / std::string(OPTIMIZATIONS_FOLDER);
}

// ---- Ranges and grids -----------------------------------------------------------------------------

std::vector<ParamRange> param_ranges_from_strategy(const StrategyClass& strategy_cls,
                                                   const std::vector<ParamRange>& overrides) {
    // Walks the class's own parameters rather than the overrides: the ranges follow the declared
    // order, and an override for a name the class does not declare has no effect.
    std::vector<ParamRange> ranges;
    for (const auto& [name, param] : strategy_cls.param_specs()) {
        // Searches from the back, so when a parameter is overridden twice the last override
        // counts.
        const auto override_it =
            std::find_if(overrides.rbegin(), overrides.rend(), [&](const ParamRange& r) { return r.name == name; });
        if (override_it != overrides.rend()) {
            ParamRange r = *override_it;
            r.name = name;
            // A parameter with neither an override nor both limits gets no range at all and is
            // left out of every combination.
            ranges.push_back(std::move(r));
        } else if (param.min && param.max) {
            ranges.push_back(ParamRange{name, param.min->value, param.max->value, param.step.value});
        }
    }
    return ranges;
}

// Lists the values a range stands for, at least one in every case that does not throw;
// build_param_grid depends on that. The maximum is included only when a step lands on it: 0 to 1
// by 0.4 gives 0, 0.4 and 0.8.
std::vector<double> range_values(const ParamRange& range) {
    if (!std::isfinite(range.min) || !std::isfinite(range.max) || !std::isfinite(range.step)) {
        throw InvalidArgumentError("El rango del parámetro " + common::py_repr_str(range.name) +
                                   " necesita min, max y step finitos.");
    }
    // A range that cannot advance, because its step is not positive or its maximum is not above
    // its minimum, is a fixed value.
    if (range.step <= 0.0 || !(range.max > range.min)) return {range.min};
    // Refuses an oversized range by estimate, before any value is stored.
    if ((range.max - range.min) / range.step >= static_cast<double>(MAX_RANGE_VALUES)) too_many_values(range);
    std::vector<double> values;
    // Repeated addition can overshoot the maximum by a last bit: 0.1 + 0.1 + 0.1 is
    // 0.30000000000000004, which a limit of exactly 0.3 would drop. A billionth of a step lets it
    // in without admitting a further step.
    const double limit = range.max + range.step * 1e-9;
    // Accumulated step by step; the rounding keeps 0.1 + 0.2 at 0.3. The size check also ends a
    // step too small to move the value.
    for (double v = range.min; v <= limit; v += range.step) {
        if (values.size() >= MAX_RANGE_VALUES) too_many_values(range);
        values.push_back(common::py_round(v, 10));
    }
    return values;
}

// Returns the combinations and whether they were sampled. The full product is used when it fits in
// max_combinations; otherwise random_samples combinations are drawn.
std::pair<std::vector<ParamCombination>, bool> build_param_grid(const std::vector<ParamRange>& ranges,
                                                                std::int64_t max_combinations,
                                                                std::int64_t random_samples,
                                                                std::optional<std::uint64_t> seed) {
    // With nothing to vary there is still one combination, the empty one, so a sweep runs the
    // strategy once without overrides.
    if (ranges.empty()) return {{ParamCombination{}}, false};
    std::vector<std::vector<double>> values;
    values.reserve(ranges.size());
    double total = 1.0;  // a double cannot overflow here and is exact far beyond any threshold
    for (const ParamRange& r : ranges) {
        values.push_back(range_values(r));
        total *= static_cast<double>(values.back().size());
    }

    std::vector<ParamCombination> grid;
    // Decides on the size alone, before building anything: three ranges of 10 values make 1000
    // combinations, which are listed in full only if max_combinations is at least 1000.
    if (total <= static_cast<double>(max_combinations)) {
        grid.reserve(static_cast<std::size_t>(total));
        // One position per range, counted like an odometer with the last range turning fastest:
        // values {1, 2} and {10, 20} give (1, 10), (1, 20), (2, 10), (2, 20).
        std::vector<std::size_t> at(ranges.size(), 0);
        for (;;) {
            ParamCombination c;
            c.reserve(ranges.size());
            for (std::size_t i = 0; i < ranges.size(); ++i) c.emplace_back(ranges[i].name, values[i][at[i]]);
            grid.push_back(std::move(c));
            // Advances the last position and, whenever one reaches its end, resets it and carries
            // to the range before. Reaching i == 0 means the first range wrapped too, so every
            // combination has been listed.
            std::size_t i = ranges.size();
            while (i > 0 && ++at[i - 1] == values[i - 1].size()) at[--i] = 0;
            if (i == 0) break;
        }
        return {std::move(grid), false};
    }

    // The same seed draws the same combinations again; without one each call differs. Draws are
    // independent, so a combination may appear more than once.
    SlippageRng rng(seed ? *seed : entropy_seed());
    // The test keeps a negative count from turning into a huge unsigned size. Zero or fewer
    // samples give an empty grid.
    if (random_samples > 0) grid.reserve(static_cast<std::size_t>(random_samples));
    for (std::int64_t s = 0; s < random_samples; ++s) {
        ParamCombination c;
        c.reserve(ranges.size());
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            c.emplace_back(ranges[i].name, values[i][rng.bounded(values[i].size())]);
        }
        grid.push_back(std::move(c));
    }
    return {std::move(grid), true};
}

// ---- Scoring and ranking --------------------------------------------------------------------------

double score_of(const std::optional<ojson>& metrics, OptimizationCriterion criterion) {
    // Reads the metric named after the criterion. NO_SCORE stands for anything that cannot be
    // ranked: no metrics, a missing or non-numeric value, or NaN.
    if (!metrics || !metrics->is_object()) return NO_SCORE;
    const std::string_view key = to_string(criterion);
    const auto it = metrics->find(key);
    if (it != metrics->end() && it->is_number()) {
        const double v = it->get<double>();
        return std::isnan(v) ? NO_SCORE : v;
    }
    // Reached when the profit factor is absent or not a number, as happens when there is no loss
    // to divide by. Gross profit 120 with gross loss 0 scores infinity; with both at 0 nothing was
    // won and the run stays without a score.
    if (criterion == OptimizationCriterion::profit_factor) {
        const auto profit = finite_number(*metrics, "gross_profit");
        const auto loss = finite_number(*metrics, "gross_loss");
        if (profit && loss && *profit > 0.0 && *loss == 0.0) return kInfinity;
    }
    return NO_SCORE;
}

// Puts the highest score first and breaks ties by the parameters' text, so the order does not
// depend on which run finished first. The text is compared as characters, not as numbers.
void rank_results(std::vector<GridResult>& results) {
    // Sort key built once per result, which avoids writing the text anew at each comparison and
    // moving whole results, metrics and curves included, while sorting.
    struct Key {
        double score;
        std::string text;
        std::size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        const double s = results[i].score;
        // NaN compares false with everything and would break the ordering std::sort-style
        // algorithms require, so it is replaced before sorting.
        keys.push_back(Key{std::isnan(s) ? NO_SCORE : s, param_sort_text(results[i].params), i});
    }
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.text < b.text;
    });
    std::vector<GridResult> ranked;
    ranked.reserve(results.size());
    // Each index occurs in exactly one key, so every result is moved out once.
    for (const Key& k : keys) ranked.push_back(std::move(results[k.index]));
    results = std::move(ranked);
}

// ---- Evaluation -----------------------------------------------------------------------------------

std::vector<GridResult> evaluate_param_grid(const StrategyClass& strategy_cls,
                                            const std::vector<ParamCombination>& combinations,
                                            const BacktestConfig& config, const fs::path& data_root,
                                            OptimizationCriterion criterion, std::optional<unsigned> max_workers,
                                            const GridResultFn& on_job_done, BatchWorkers* workers) {
    // Returns one result per combination, ranked, not in the order given. on_job_done sees each
    // result before the ranking. An exception from the callback ends the sweep, whereas a failing
    // backtest is just a failed result. Transferable classes go to worker processes as jobs; the
    // rest run on threads here.
    std::vector<GridResult> results(combinations.size());
    if (combinations.empty()) return results;

    if (!strategy_cls.transferable()) {
        // A class built in memory (a compiled visual strategy) runs natively on threads of this
        // process: each run owns its broker, account, history and strategy instance, and the
        // class shares only immutable data with them.
        if (max_workers && *max_workers == 0) throw InvalidArgumentError("max_workers debe ser mayor que 0.");
        // hardware_concurrency may return 0 when the count is unknown, and at least one thread is
        // needed.
        const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
        // More threads than combinations would have nothing to take.
        const std::size_t count = std::min<std::size_t>(max_workers.value_or(hardware), combinations.size());
        // Hands out the combinations: each increment gives an index to exactly one thread, which
        // evens out runs of different length.
        std::atomic<std::size_t> next{0};
        std::mutex done_mutex;
        std::exception_ptr failure;
        // Results are reported in combination order whatever order the threads finish in: the
        // progress and the partial results a caller keeps read as one sweep.
        std::vector<char> finished(combinations.size(), 0);
        std::size_t reported = 0;
        // Every combination covers the same range: its bars are read and resampled once.
        SharedBars shared_bars;
        const auto work = [&] {
            for (std::size_t i = next++; i < combinations.size(); i = next++) {
                // Written without the lock: the vector keeps its size and each slot belongs to the
                // thread that drew its index.
                results[i] = run_in_process(strategy_cls, combinations[i], config, data_root, criterion, &shared_bars);
                // Guards finished, reported and failure, and also keeps the callback from running
                // on two threads at once, so a callback may update plain counters.
                const std::lock_guard lock(done_mutex);
                // If combination 2 ends first it only gets marked. When 0 ends, 0 is reported;
                // when 1 ends, the loop below reports 1 and then 2.
                finished[i] = 1;
                // After a callback has thrown it is not called again, though runs already under
                // way still finish.
                if (failure || !on_job_done) continue;
                try {
                    while (reported < combinations.size() && finished[reported]) on_job_done(results[reported++]);
                } catch (...) {
                    // Stops the sweep: the other threads take no new combination.
                    failure = std::current_exception();
                    next = combinations.size();
                }
            }
        };
        std::vector<std::thread> threads;
        threads.reserve(count > 0 ? count - 1 : 0);
        // Starts one thread fewer than count, because the calling thread does its share in the
        // work() call below.
        for (std::size_t t = 1; t < count; ++t) threads.emplace_back(work);
        work();
        // All threads must be joined before anything here is returned or thrown: they use this
        // function's locals, and destroying a running std::thread ends the process.
        for (std::thread& t : threads) t.join();
        // The callback's exception reaches the caller on its own thread, and without any ranking.
        if (failure) std::rethrow_exception(failure);
        rank_results(results);
        return results;
    }

    // Workers receive a reference from which to load the class, not the class object itself.
    const StrategyClassRef ref = reference_of(strategy_cls);
    std::vector<BacktestJob> jobs;
    jobs.reserve(combinations.size());
    // Summaries come back in completion order; the run id says which combination each one is.
    std::unordered_map<std::string, std::size_t> index_of;
    for (std::size_t i = 0; i < combinations.size(); ++i) {
        std::string run_id = new_run_id();
        while (index_of.contains(run_id)) run_id = new_run_id();
        // The id must be unique within the batch, since it is the key that leads a summary back to
        // its combination; hence the retry above.
        index_of.emplace(run_id, i);
        BacktestJob job;
        job.strategy_cls = ref;
        job.params = overrides_of(combinations[i]);
        job.config = config;
        job.data_root = data_root;
        job.run_id = std::move(run_id);
        jobs.push_back(std::move(job));
    }
    run_batch(
        jobs, max_workers,
        [&](const BatchJobSummary& s) {
            // A summary with an unknown id has no slot to go to, and ignoring it would leave some
            // combination without a result unnoticed.
            const auto it = index_of.find(s.run_id);
            if (it == index_of.end()) {
                throw BatchError("Un proceso de trabajo devolvió el backtest desconocido " +
                                 common::py_repr_str(s.run_id) + ".");
            }
            GridResult& r = results[it->second];
            r.params = combinations[it->second];
            r.run_id = s.run_id;
            r.ok = s.ok;
            // A failed run keeps only its error. The equity curve is not taken over on this path,
            // so these results rank and report by metrics alone.
            r.metrics = s.ok ? s.metrics : std::nullopt;
            r.score = s.ok ? score_of(r.metrics, criterion) : NO_SCORE;
            r.error = s.error;
            if (on_job_done) on_job_done(r);
        },
        workers);
    rank_results(results);
    return results;
}

// Moves one parameter at a time around the best combination, up to n_steps steps each way, and
// records the score at each point. It works in three passes: plan the points, run the combinations
// not yet known, then fill the points from the results.
SensitivityMap run_sensitivity_analysis(const StrategyClass& strategy_cls, const ParamCombination& best_params,
                                        const std::vector<ParamRange>& ranges, const BacktestConfig& config,
                                        const fs::path& data_root, OptimizationCriterion criterion,
                                        std::int64_t n_steps, std::optional<unsigned> max_workers,
                                        BatchWorkers* workers, const std::vector<GridResult>* evaluated) {
    // A point still waiting for its run; text is the key that finds the result afterwards.
    struct Planned {
        std::int64_t offset;
        double value;
        std::string text;
    };
    std::vector<std::pair<std::string, std::vector<Planned>>> plan;
    // Each different combination once. Offset 0 of every parameter is the best combination itself,
    // so with several ranges it would otherwise be run again for each.
    std::vector<ParamCombination> distinct;
    std::unordered_set<std::string> seen;
    for (const ParamRange& range : ranges) {
        const auto best_it =
            std::find_if(best_params.begin(), best_params.end(), [&](const auto& p) { return p.first == range.name; });
        // A range whose parameter is missing from the best combination is scanned from its
        // minimum.
        const double best = best_it != best_params.end() ? best_it->second : range.min;
        // The grid's own tolerance, so that a value the grid holds (0.2 + 0.1 at a maximum of
        // 0.3) is not lost to the last bit of the sum.
        const double tolerance = std::abs(range.step) * 1e-9;
        std::vector<Planned> points;
        for (std::int64_t offset = -n_steps; offset <= n_steps; ++offset) {
            const double raw = best + static_cast<double>(offset) * range.step;
            // Points outside the range are dropped, not clamped. With best 0.2, step 0.1, two
            // steps and a range of 0.1 to 0.3, offsets -1, 0 and 1 remain. Written as negated
            // comparisons so that NaN is dropped as well.
            if (!(raw >= range.min - tolerance) || !(raw <= range.max + tolerance)) continue;
            // The same rounding as range_values, without which a point that lies on the grid would
            // not match the grid's own run.
            const double value = common::py_round(raw, 10);
            ParamCombination c = best_params;
            const auto it = std::find_if(c.begin(), c.end(), [&](const auto& p) { return p.first == range.name; });
            if (it != c.end()) {
                it->second = value;
            } else {
                c.emplace_back(range.name, value);
            }
            std::string text = param_sort_text(c);
            if (seen.insert(text).second) distinct.push_back(std::move(c));
            points.push_back(Planned{offset, value, std::move(text)});
        }
        plan.emplace_back(range.name, std::move(points));
    }
    // No ranges, or no point inside any of them: the map is empty and nothing runs.
    if (distinct.empty()) return {};

    std::unordered_map<std::string, const GridResult*> by_text;
    std::vector<ParamCombination> to_run;
    if (evaluated) {
        std::unordered_map<std::string, const GridResult*> known;
        for (const GridResult& r : *evaluated) {
            // Failed runs are not reused, so their combinations are run again. For repeated
            // combinations the first result is kept, which in a ranked list is the better placed
            // one.
            if (r.ok) known.emplace(param_sort_text(r.params), &r);
        }
        // The text rounds the values: the same text must also be the same numbers.
        const auto same_values = [](const ParamCombination& a, const ParamCombination& b) {
            if (a.size() != b.size()) return false;
            return std::all_of(a.begin(), a.end(), [&](const auto& p) {
                const auto it = std::find_if(b.begin(), b.end(), [&](const auto& q) { return q.first == p.first; });
                return it != b.end() && it->second == p.second;
            });
        };
        for (ParamCombination& c : distinct) {
            std::string text = param_sort_text(c);
            const auto it = known.find(text);
            if (it != known.end() && same_values(c, it->second->params)) {
                // Points into the caller's list, which must stay unchanged until this function
                // returns.
                by_text.emplace(std::move(text), it->second);
            } else {
                to_run.push_back(std::move(c));
            }
        }
    } else {
        to_run = std::move(distinct);
    }
    std::vector<GridResult> results;
    if (!to_run.empty()) {
        // No callback is passed, so the scan reports no progress for single runs.
        results = evaluate_param_grid(strategy_cls, to_run, config, data_root, criterion, max_workers, {}, workers);
    }
    // From here on results must not be changed, because the map holds pointers into it.
    for (const GridResult& r : results) by_text.emplace(param_sort_text(r.params), &r);

    SensitivityMap out;
    out.reserve(plan.size());
    for (auto& [name, planned] : plan) {
        std::vector<SensitivityPoint> points;
        points.reserve(planned.size());
        for (const Planned& p : planned) {
            // at() finds every planned text: each was entered in distinct, and each of those was
            // either reused or run.
            const GridResult& r = *by_text.at(p.text);
            points.push_back(SensitivityPoint{p.offset, p.value, r.score, r.metrics});
        }
        std::stable_sort(points.begin(), points.end(),
                         [](const SensitivityPoint& a, const SensitivityPoint& b) { return a.offset < b.offset; });
        out.emplace_back(name, std::move(points));
    }
    return out;
}

// ---- Walk-forward ---------------------------------------------------------------------------------

std::vector<WalkForwardWindow> walk_forward_windows(UtcMicros start, UtcMicros end, std::int64_t n_windows,
                                                    double oos_fraction, bool anchored) {
    // Splits the period into n_windows equal stretches. The last oos_fraction of each is
    // out-of-sample and what precedes it in-sample. Over 100 days with 4 windows and 0.2, the
    // second window trains on days 25 to 45 and tests on 45 to 50; anchored, it trains on days 0
    // to 45.
    if (n_windows < 1) throw InvalidArgumentError("n_windows debe ser >= 1");
    // The negated form refuses NaN too. Both ends are excluded because either part of a window
    // would otherwise be empty.
    if (!(oos_fraction > 0.0 && oos_fraction < 1.0)) throw InvalidArgumentError("oos_fraction debe estar en (0, 1)");
    // Rounded to whole microseconds, so the last window may end slightly before or after the
    // requested end, by at most half a microsecond per window.
    const std::int64_t length = divide_half_even(end - start, n_windows);
    const std::int64_t oos_length = multiply_half_even(length, oos_fraction);
    std::vector<WalkForwardWindow> windows;
    windows.reserve(static_cast<std::size_t>(n_windows));
    for (std::int64_t i = 0; i < n_windows; ++i) {
        // Computed from the start each time; consecutive windows therefore meet exactly, the end
        // of one being the start of the next.
        const UtcMicros window_start = start + i * length;
        const UtcMicros window_end = start + (i + 1) * length;
        const UtcMicros oos_start = window_end - oos_length;
        // The in-sample end and the out-of-sample start are the same instant.
        windows.push_back(WalkForwardWindow{anchored ? start : window_start, oos_start, oos_start, window_end});
    }
    return windows;
}

// Joins the curves into one index that starts at 100 and carries each curve's relative change on
// to the next, whatever capital each run began with. Curves 1000 to 1100 and 1000 to 900 give 100
// to 110, then 110 to 99.
ojson stitch_oos_equity_curves(const std::vector<ojson>& curves) {
    ojson stitched = ojson::array();
    double index = 100.0;
    for (const ojson& curve : curves) {
        if (!curve.is_array() || curve.empty()) continue;
        const auto first = finite_number(curve.front(), "equity");
        // Dividing by the first equity needs a positive number. A curve without one is left out
        // whole and the index goes on unchanged.
        if (!first || *first <= 0.0) continue;
        for (const ojson& point : curve) {
            ojson p = ojson::object();
            p["timestamp_utc"] = point.contains("timestamp_utc") ? point["timestamp_utc"] : ojson(nullptr);
            const auto it = point.find("equity");
            // A point without a numeric equity counts as 0 rather than being dropped, so the curve
            // keeps all its timestamps.
            const double equity = it != point.end() && it->is_number() ? it->get<double>() : 0.0;
            p["equity"] = index * equity / *first;
            stitched.push_back(std::move(p));
        }
        const auto last = curve.back().find("equity");
        const double last_equity = last != curve.back().end() && last->is_number() ? last->get<double>() : 0.0;
        // The next curve starts from where this one ended. Updated only after the loop, because
        // all points of one curve share the same starting index.
        index = index * last_equity / *first;
    }
    return stitched;
}

// Convenience form that supplies the backtests itself and then calls the overload below. It keeps
// no workers between windows. The lambdas refer to the arguments, which is fine because the runner
// is used only during this call.
std::pair<std::vector<WalkForwardWindowResult>, WalkForwardAggregates> run_walk_forward(
    const StrategyClass& strategy_cls, const BacktestConfig& base_config, const fs::path& data_root,
    const WalkForwardOptions& options, const WindowProgressFn& on_progress) {
    WalkForwardTaskRunner runner;
    runner.run_grid = [&](const std::vector<ParamCombination>& grid, const BacktestConfig& config) {
        return evaluate_param_grid(strategy_cls, grid, config, data_root, options.criterion, options.max_workers);
    };
    runner.run_one = [&](const ParamCombination& params, const BacktestConfig& config) {
        return run_one(strategy_cls, params, config, data_root, options.criterion);
    };
    runner.missing_data = missing_data_of(strategy_cls, data_root);
    const std::vector<ParamRange> ranges = options.ranges ? *options.ranges : param_ranges_from_strategy(strategy_cls);
    return run_walk_forward(runner, ranges, base_config, options, on_progress);
}

// Holds the walk-forward logic and leaves the running of backtests to the runner. In each window
// the grid is ranked on the in-sample part, and only the best top_k combinations are run on the
// out-of-sample part.
std::pair<std::vector<WalkForwardWindowResult>, WalkForwardAggregates> run_walk_forward(
    const WalkForwardTaskRunner& runner, const std::vector<ParamRange>& declared_ranges,
    const BacktestConfig& base_config, const WalkForwardOptions& options, const WindowProgressFn& on_progress) {
    const std::vector<WalkForwardWindow> windows = walk_forward_windows(
        base_config.start, base_config.end, options.n_windows, options.oos_fraction, options.anchored);
    const std::vector<ParamRange>& ranges = options.ranges ? *options.ranges : declared_ranges;
    // Every result from the runner passes through here, so scores follow options.criterion
    // whatever the runner set, and failed runs have neither metrics nor curve.
    const auto scored = [&](GridResult r) {
        if (!r.ok) {
            r.metrics.reset();
            r.equity_curve.reset();
        }
        r.score = r.ok ? score_of(r.metrics, options.criterion) : NO_SCORE;
        return r;
    };
    const auto total = static_cast<std::int64_t>(windows.size());

    std::vector<WalkForwardWindowResult> results;
    results.reserve(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const WalkForwardWindow& window = windows[i];
        WalkForwardWindowResult w;
        w.index = static_cast<std::int64_t>(i);
        w.is_start = window.is_start;
        w.is_end = window.is_end;
        w.oos_start = window.oos_start;
        w.oos_end = window.oos_end;

        // Built anew for each window. When the grid is sampled, a seed gives all windows the same
        // combinations, while without one each window draws its own.
        const auto grid =
            build_param_grid(ranges, options.max_grid_combinations, options.random_search_samples, options.seed).first;
        // Only the period differs between the two configs; all other settings come from the base
        // config.
        BacktestConfig is_config = base_config;
        is_config.start = window.is_start;
        is_config.end = window.is_end;
        BacktestConfig oos_config = base_config;
        oos_config.start = window.oos_start;
        oos_config.end = window.oos_end;
        // A part without stored bars runs nothing: its runs fail with the store's words, and the
        // window names the part (the whole window when neither part has a bar).
        const auto missing = [&](const BacktestConfig& c) {
            return runner.missing_data ? runner.missing_data(c) : std::optional<std::string>{};
        };
        // Both parts are checked before anything runs, since the outcome decides which runs take
        // place and what the window reports.
        const std::optional<std::string> is_missing = missing(is_config);
        const std::optional<std::string> oos_missing = missing(oos_config);
        if (is_missing && oos_missing) {
            BacktestConfig whole = base_config;
            whole.start = window.is_start;
            whole.end = window.oos_end;
            // Both parts being empty is reported as one refusal for the whole window; the
            // in-sample text serves if the whole window gives none.
            w.missing_data = missing(whole).value_or(*is_missing);
        } else {
            w.missing_data = is_missing ? is_missing : oos_missing;
        }

        std::vector<GridResult> is_results;
        if (is_missing) {
            for (const ParamCombination& params : grid) is_results.push_back(not_run(params, *is_missing));
        } else {
            is_results = runner.run_grid(grid, is_config);
        }
        for (GridResult& r : is_results) r = scored(std::move(r));
        // Ranked again even though run_grid may have done so: the scores were just reassigned, and
        // the selection below takes the first entries.
        rank_results(is_results);

        // The best successful combinations; when none succeeded, the first ones all the same.
        std::vector<const GridResult*> candidates;
        // A negative top_k counts as 0, which leaves the window without candidates and without a
        // winner.
        const auto top_k = static_cast<std::size_t>(std::max<std::int64_t>(options.top_k, 0));
        for (const GridResult& r : is_results) {
            if (candidates.size() >= top_k) break;
            if (r.ok) candidates.push_back(&r);
        }
        if (candidates.empty()) {
            for (std::size_t k = 0; k < std::min(top_k, is_results.size()); ++k) candidates.push_back(&is_results[k]);
        }

        // The out-of-sample results follow the order of the candidates and are not ranked, which
        // is what lets the front of both lists be the same combination.
        for (const GridResult* c : candidates) {
            w.top_k_params.push_back(c->params);
            w.oos_results.push_back(
                scored(oos_missing ? not_run(c->params, *oos_missing) : runner.run_one(c->params, oos_config)));
        }
        if (!candidates.empty()) {
            // The winner is chosen on in-sample data alone. Picking it by its out-of-sample score
            // would make the test part of the training.
            const GridResult& winner = *candidates.front();
            const GridResult& oos = w.oos_results.front();
            w.winner_params = winner.params;
            w.winner_is_score = winner.score;
            w.winner_is_metrics = winner.metrics;
            w.winner_oos_score = oos.score;
            w.winner_oos_metrics = oos.metrics;
            // Uses the net profit whatever the criterion; a run without that metric does not count
            // as positive.
            const auto net = oos.metrics ? finite_number(*oos.metrics, "net_profit") : std::nullopt;
            w.oos_positive = net && *net > 0.0;
            w.oos_equity_curve = oos.equity_curve ? *oos.equity_curve : ojson::array();
        }
        results.push_back(std::move(w));
        // Called once the window is stored, counting from 1, so the last call has done equal to
        // total.
        if (on_progress) on_progress(static_cast<std::int64_t>(i) + 1, total);
    }

    WalkForwardAggregates agg;
    agg.n_windows = total;
    const auto positive = std::count_if(results.begin(), results.end(), [](const auto& w) { return w.oos_positive; });
    // total is at least 1, because walk_forward_windows refuses fewer. Windows that could not run
    // stay in the count: 3 positive out of 4 is 75, even if the fourth had no data.
    agg.pct_windows_oos_positive = static_cast<double>(positive) / static_cast<double>(total) * 100.0;

    for (const std::string_view key : kDegradationMetrics) {
        std::vector<double> differences;
        for (const WalkForwardWindowResult& w : results) {
            if (!w.winner_is_metrics || !w.winner_oos_metrics) continue;
            const auto is_value = finite_number(*w.winner_is_metrics, key);
            const auto oos_value = finite_number(*w.winner_oos_metrics, key);
            // In-sample minus out-of-sample, so a positive mean says the metric fell outside the
            // training data: 12 against 5 adds 7. Windows lacking either value are left out of the
            // mean.
            if (is_value && oos_value) differences.push_back(*is_value - *oos_value);
        }
        agg.mean_is_to_oos_degradation.emplace_back(
            std::string(key), differences.empty() ? std::nullopt : std::optional<double>(mean_of(differences)));
    }

    // A set, so each parameter appears once and in alphabetical order. Windows without a winner
    // contribute no names.
    std::set<std::string> names;
    for (const WalkForwardWindowResult& w : results) {
        for (const auto& [name, value] : w.winner_params) names.insert(name);
    }
    for (const std::string& name : names) {
        std::vector<double> values;
        for (const WalkForwardWindowResult& w : results) {
            for (const auto& [n, v] : w.winner_params) {
                if (n == name) values.push_back(v);
            }
        }
        const double mean = mean_of(values);
        double stdev = 0.0;
        // Sample deviation, dividing by n - 1: winners 10 and 14 have mean 12, squares 8 and
        // deviation 2.83. With a single window that divisor would be 0, so the deviation stays 0.
        if (values.size() > 1) {
            double squares = 0.0;
            for (const double v : values) squares += (v - mean) * (v - mean);
            stdev = std::sqrt(squares / static_cast<double>(values.size() - 1));
        }
        agg.param_stability[name] = ojson{{"min", *std::min_element(values.begin(), values.end())},
                                          {"max", *std::max_element(values.begin(), values.end())},
                                          {"mean", mean},
                                          {"stdev", stdev}};
    }

    std::vector<ojson> curves;
    curves.reserve(results.size());
    // Taken in window order, which is also time order, as the stitching requires; windows without
    // a curve are skipped there.
    for (const WalkForwardWindowResult& w : results) curves.push_back(w.oos_equity_curve);
    agg.stitched_oos_equity_curve = stitch_oos_equity_curves(curves);
    return {std::move(results), std::move(agg)};
}

// ---- The whole experiment -------------------------------------------------------------------------

OptimizationResult run_optimization(const StrategyClass& strategy_cls, const BacktestConfig& base_config,
                                    const fs::path& data_root, const OptimizationOptions& options,
                                    const std::optional<std::string>& opt_id, const StageProgressFn& on_progress,
                                    IdleBatchWorkers* idle) {
    // Checks a given id before any backtest starts, so that a bad one does not surface only when
    // the finished result is saved. Then come the grid, the sensitivity scan and the walk-forward,
    // each using what the one before produced.
    if (opt_id) require_opt_id(*opt_id);
    auto progress = [&](const char* stage, double fraction) {
        if (on_progress) on_progress(stage, fraction);
    };

    OptimizationResult result;
    result.strategy_name = strategy_cls.name();
    // The config's symbol and timeframe, when present, replace the class's own, so the result
    // names what was really run.
    result.symbol = base_config.symbol ? *base_config.symbol : strategy_cls.symbol();
    result.timeframe = base_config.timeframe ? *base_config.timeframe : strategy_cls.timeframe();
    result.criterion = options.criterion;
    result.strategy_id = strategy_cls.strategy_id();

    const std::vector<ParamRange> ranges = param_ranges_from_strategy(strategy_cls, options.param_overrides);
    // The sweep's workers stay for the sensitivity scan and the walk-forward windows: each has
    // its interpreter and the strategy loaded and the sweep's bars read already.
    std::optional<BatchWorkers> kept;
    if (strategy_cls.transferable()) {
        kept.emplace();
        // Read once here for every worker, instead of once in each.
        kept->share_bars(strategy_cls);
        if (idle) idle->lend(*kept);
    }
    // Null for a class that cannot be transferred; its sweeps run on threads and need no workers.
    BatchWorkers* const workers = kept ? &*kept : nullptr;

    progress("grid", 0.0);
    auto [grid, is_random] =
        build_param_grid(ranges, options.max_grid_combinations, options.random_search_samples, options.seed);
    result.is_random_search = is_random;
    const std::size_t total = grid.size();
    // A plain counter suffices on the thread path, where the callback runs under a lock.
    std::size_t finished = 0;
    result.full_range_grid = evaluate_param_grid(
        strategy_cls, grid, base_config, data_root, options.criterion, options.max_workers,
        [&](const GridResult&) { progress("grid", static_cast<double>(++finished) / static_cast<double>(total)); },
        workers);
    // An empty grid never calls the callback, so the stage is closed here.
    if (total == 0) progress("grid", 1.0);
    // The grid comes back ranked, so its first entry is the best. An empty grid leaves
    // best_overall unset, which also skips the sensitivity scan.
    if (!result.full_range_grid.empty()) result.best_overall = result.full_range_grid.front();

    progress("sensitivity", 0.0);
    if (result.best_overall && !ranges.empty()) {
        // Hands over the finished grid, so that neighbours of the best combination that were
        // already run are not run again.
        result.sensitivity = run_sensitivity_analysis(strategy_cls, result.best_overall->params, ranges, base_config,
                                                      data_root, options.criterion, options.sensitivity_steps,
                                                      options.max_workers, workers, &result.full_range_grid);
    }
    // Reported even when the scan was skipped, as is the end of the walk-forward below; a listener
    // sees each stage reach 1.
    progress("sensitivity", 1.0);

    if (options.do_walk_forward && !ranges.empty()) {
        WalkForwardOptions wf;
        // The ranges already have the overrides applied, so the windows search the same space as
        // the full sweep.
        wf.ranges = ranges;
        wf.n_windows = options.n_windows;
        wf.oos_fraction = options.oos_fraction;
        wf.anchored = options.anchored;
        wf.criterion = options.criterion;
        wf.top_k = options.top_k;
        wf.max_grid_combinations = options.max_grid_combinations;
        wf.random_search_samples = options.random_search_samples;
        wf.seed = options.seed;
        wf.max_workers = options.max_workers;
        WalkForwardTaskRunner runner;
        // Same work as the runner of the shorter run_walk_forward, but with the workers kept from
        // the sweep.
        runner.run_grid = [&](const std::vector<ParamCombination>& window_grid, const BacktestConfig& config) {
            return evaluate_param_grid(strategy_cls, window_grid, config, data_root, wf.criterion, wf.max_workers, {},
                                       workers);
        };
        runner.run_one = [&](const ParamCombination& params, const BacktestConfig& config) {
            return run_one(strategy_cls, params, config, data_root, wf.criterion, workers);
        };
        runner.missing_data = missing_data_of(strategy_cls, data_root);
        auto [windows, aggregates] =
            run_walk_forward(runner, ranges, base_config, wf, [&](std::int64_t done, std::int64_t count) {
                progress("walk_forward", static_cast<double>(done) / static_cast<double>(count));
            });
        result.walk_forward = std::move(windows);
        result.walk_forward_aggregates = std::move(aggregates);
    }
    progress("walk_forward", 1.0);
    // Only after the last stage, as every stage uses the workers. An exception before this point
    // skips it, and the workers are not handed back.
    if (idle && kept) idle->park(*kept);

    // The id and the time are set at the end, so created_at is when the experiment finished.
    result.opt_id = opt_id ? *opt_id : new_opt_id();
    result.created_at = common::now_utc();
    return result;
}

// ---- Storage --------------------------------------------------------------------------------------

fs::path save_optimization(const OptimizationResult& result, const fs::path& optimizations_root) {
    // The id names the folder, so it is checked before anything is created on disk.
    require_opt_id(result.opt_id);
    const fs::path folder = optimizations_root / result.opt_id;
    std::error_code ec;
    // A folder that exists already is no error: saving under the same id again replaces its files.
    fs::create_directories(folder, ec);
    if (ec) {
        throw common::IoError("no se pudo crear la carpeta " + folder.string() + ": " + ec.message());
    }
    // Written atomically, so a reader does not meet half a result; to_dict has already replaced
    // the non-finite numbers that JSON cannot hold.
    common::write_file_atomic(folder / std::string(OPTIMIZATION_RESULT_FILE), common::dump_pretty(to_dict(result)));
    const fs::path spec = folder / std::string(STRATEGY_SPEC_FILE);
    if (result.strategy_spec_json) {
        common::write_file_atomic(spec, common::dump_pretty(finite_copy(*result.strategy_spec_json)));
    } else {
        // A spec left from an earlier save would be read back as this result's.
        fs::remove(spec, ec);
    }
    return folder;
}

// Returns the saved JSON, with keys that older or shorter files may lack filled in, so callers can
// read them without testing. The file on disk is not changed.
ojson load_optimization(const fs::path& optimizations_root, std::string_view opt_id) {
    if (!is_valid_opt_id(opt_id)) {
        // A malformed id is reported as an experiment that does not exist, where saving treats it
        // as an invalid argument.
        throw RunFileNotFoundError("no existe la optimización " + common::py_repr_str(opt_id));
    }
    const fs::path folder = optimizations_root / std::string(opt_id);
    const fs::path file = folder / std::string(OPTIMIZATION_RESULT_FILE);
    ojson data = read_run_json(file);
    if (!data.is_object()) throw common::IoError("el archivo " + file.string() + " no es un objeto JSON");
    if (!data.contains("strategy_origin")) data["strategy_origin"] = "python";
    // Without an id of its own, the strategy is identified by its name, or null if that is missing
    // too.
    if (!data.contains("strategy_id")) data["strategy_id"] = data.value("strategy_name", ojson(nullptr));
    if (!data.contains("strategy_version")) data["strategy_version"] = nullptr;
    if (!data.contains("best_effective_params")) {
        // value() returns a copy, kept alive by the reference, so it stays valid while a key is
        // added to data.
        const ojson& best = data.value("best_overall", ojson(nullptr));
        data["best_effective_params"] = best.is_object() && best.contains("params") ? best["params"] : ojson(nullptr);
    }
    const fs::path spec = folder / std::string(STRATEGY_SPEC_FILE);
    std::error_code ec;
    // The spec is optional: strategy_spec is present only when the file exists. If it exists but
    // cannot be read, the load fails.
    if (fs::is_regular_file(spec, ec)) data["strategy_spec"] = read_run_json(spec);
    return data;
}

// Gives a short summary of each stored experiment, newest first. Each result file is read in full
// to obtain it.
ojson list_optimizations(const fs::path& optimizations_root) {
    ojson summaries = ojson::array();
    std::error_code ec;
    // A root that does not exist yet simply means no experiments.
    if (!fs::is_directory(optimizations_root, ec)) return summaries;
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(optimizations_root, ec)) {
        if (is_valid_opt_id(entry.path().filename().string()) && entry.is_directory(ec))
            folders.push_back(entry.path());
    }
    // Directory order is unspecified. Sorting here gives experiments with equal dates a fixed
    // order, which the stable sort below preserves.
    std::sort(folders.begin(), folders.end());

    std::vector<ojson> found;
    for (const fs::path& folder : folders) {
        ojson data;
        // One unreadable file costs only its own entry; the rest are still listed.
        try {
            data = read_run_json(folder / std::string(OPTIMIZATION_RESULT_FILE));
        } catch (const std::exception& e) {
            logging::get_logger("corvane_backtester.engine.optimizer")
                ->warn("optimización ilegible en {}, se omite: {}", folder.string(), e.what());
            continue;
        }
        if (!data.is_object()) continue;
        ojson s = ojson::object();
        // Falls back on the folder name, which has been checked to be a valid id.
        s["opt_id"] = data.value("opt_id", ojson(folder.filename().string()));
        for (const char* key : {"strategy_name", "symbol", "timeframe", "criterion", "created_at"}) {
            s[key] = data.value(key, ojson(nullptr));
        }
        found.push_back(std::move(s));
    }
    // Dates are compared as text, which works because they are saved in one ISO form in UTC. An
    // entry without a text date yields an empty string and so comes last.
    auto created = [](const ojson& s) {
        const ojson& v = s["created_at"];
        return v.is_string() ? v.get<std::string>() : std::string();
    };
    std::stable_sort(found.begin(), found.end(),
                     [&](const ojson& a, const ojson& b) { return created(a) > created(b); });
    for (ojson& s : found) summaries.push_back(std::move(s));
    return summaries;
}

// Removes the experiment's folder with everything in it. A malformed id does nothing, and neither
// does one without a folder, so deleting twice is not an error.
void delete_optimization(const fs::path& optimizations_root, std::string_view opt_id) {
    if (!is_valid_opt_id(opt_id)) return;
    const fs::path folder = optimizations_root / std::string(opt_id);
    std::error_code ec;
    fs::remove_all(folder, ec);
    // Only a real failure to remove is reported; part of the folder may already be gone by then.
    if (ec) throw common::IoError("no se pudo borrar la optimización " + std::string(opt_id) + ": " + ec.message());
}

}  // namespace corvane::engine
