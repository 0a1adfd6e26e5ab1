#pragma once

// One strategy over stored market data through the simulated broker, as fast as the events can
// be processed. The runner's loop, the broker, the histories and the metrics are C++; the
// strategy is reached only through its StrategyClass, whatever language it is written in.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::engine {

// The settings of one run apart from the strategy.
struct BacktestConfig {
    UtcMicros start = 0;
    UtcMicros end = 0;
    PriceMode mode = PriceMode::m1;
    std::optional<std::string> symbol;     // replaces the strategy's symbol for this run
    std::optional<std::string> timeframe;  // replaces the strategy's timeframe for this run
    std::string account_currency = "USD";
    double initial_balance = 10000.0;
    double leverage = 100.0;
    double margin_call_level_pct = 100.0;
    double stop_out_level_pct = 50.0;
    std::optional<double> spread_override_points;
    SlippageMode slippage_mode = SlippageMode::fixed;
    double slippage_points = 0.0;
    double slippage_max_points = 0.0;
    std::optional<std::uint64_t> slippage_seed;
    std::optional<double> commission_override_per_lot;
    double risk_min_lot = DEFAULT_MIN_LOT;
    double risk_max_lot = DEFAULT_MAX_LOT;
    double risk_lot_step = DEFAULT_LOT_STEP;
    int rollover_hour_utc = 0;
    int daily_close_hour_utc = 0;
    IntrabarResolution intrabar_resolution = IntrabarResolution::path;
    StopFillMode stop_fill_mode = StopFillMode::at_level;

    // InvalidArgumentError "start ({start}) debe ser anterior a end ({end})" unless start < end.
    void validate() const;
};

// The config as a map with every field, and back (the worker protocol carries it this way).
common::ojson to_dict(const BacktestConfig& config);
BacktestConfig backtest_config_from_dict(const common::ojson& data);

// The complete result of one run as live engine objects. The engine objects sit behind
// pointers so that the broker's references to account and journal stay valid when the result
// moves.
struct RunResult {
    std::string run_id;
    std::string strategy_name;
    ParamValues strategy_params;  // every declared parameter, in declaration order
    std::string symbol;
    std::string timeframe;
    BacktestConfig config;
    std::unique_ptr<Account> account;
    std::unique_ptr<TradeJournal> journal;
    std::unique_ptr<SimBroker> broker;
    Metrics metrics;
    std::optional<std::string> split;  // "in_sample" or "out_of_sample"
    std::string strategy_origin = "python";
    std::string strategy_id;
    std::optional<std::int64_t> strategy_version;
    std::optional<std::string> strategy_revision;
    std::optional<std::string> strategy_fingerprint;
    std::optional<std::vector<VisualTraceRecord>> visual_trace;
    std::unique_ptr<VisualTraceSpool> visual_trace_spool;  // in place of visual_trace, finished
    std::unique_ptr<EquityCurveSpool> equity_curve_spool;  // account->equity_curve's file, as it grew
    std::optional<common::ojson> strategy_spec_json;
};

// A fraction from 0 to 1, called on the running thread after every event; must be cheap.
using ProgressFn = std::function<void(double)>;
using LabelledProgressFn = std::function<void(const std::string& label, double fraction)>;

// With trace_spool_root (the results root the run will be saved under), a strategy that keeps a
// trace writes it into a VisualTraceSpool there as the run goes (RunResult::visual_trace_spool),
// and the equity curve's file is written there as its points come (RunResult::equity_curve_spool).
// Runs over the same data (the combinations of a sweep) may share their bars (shared_bars).
RunResult run_backtest(const StrategyClass& strategy_cls, const ParamOverrides& params, const BacktestConfig& config,
                       const std::filesystem::path& data_root,
                       const std::optional<SymbolSpecMap>& symbols_spec = std::nullopt,
                       const ProgressFn& on_progress = {}, const std::optional<std::string>& run_id = std::nullopt,
                       const std::optional<std::string>& split = std::nullopt,
                       const std::optional<std::filesystem::path>& trace_spool_root = std::nullopt,
                       SharedBars* shared_bars = nullptr);

// Refuses, before a run is started, a period in which the symbol has no stored tick or M1 row,
// with NoStoredDataError: "No hay datos almacenados para '{symbol}' (ni tick ni m1) en {root}"
// when it has none at all, else "No hay datos almacenados para '{symbol}' entre {start} y {end};
// los datos almacenados van de {first} a {last}." (also for a hole inside the stored range). The
// year files' footers rule out most periods; one that meets a file is settled by a read of one
// row of its time column. An empty symbol is left to the run, which names the strategy that
// lacks it.
void require_stored_data(const std::filesystem::path& data_root, std::string_view symbol, UtcMicros start,
                         UtcMicros end);
// The same judgement as a text: the refusal's message, or nothing when the period holds a row.
std::optional<std::string> missing_stored_data(const std::filesystem::path& data_root, std::string_view symbol,
                                               UtcMicros start, UtcMicros end);

// Two independent runs, start to split ("in_sample") and split to end ("out_of_sample").
// InvalidArgumentError "split_at (...) debe estar estrictamente entre start (...) y end (...)".
std::pair<RunResult, RunResult> run_in_sample_out_of_sample(
    const StrategyClass& strategy_cls, const ParamOverrides& params, const BacktestConfig& config, UtcMicros split_at,
    const std::filesystem::path& data_root, const std::optional<SymbolSpecMap>& symbols_spec = std::nullopt,
    const LabelledProgressFn& on_progress = {});

// The manifest of a result, as persist writes it.
RunManifest manifest_of(const RunResult& result);

// Writes the run folder and answers its path.
std::filesystem::path persist(const RunResult& result, const std::filesystem::path& results_root);

// The parameters as the manifest stores them: name -> number, whole values as integers.
common::ojson params_to_json(const ParamValues& params);

// The equity curve as the optimiser keeps it: [{"timestamp_utc": ISO text, "equity": x}, ...].
common::ojson equity_curve_json(const std::vector<EquityPoint>& curve);
// Request parameters: numbers only, their kind kept. InvalidArgumentError otherwise.
ParamOverrides params_from_json(const common::ojson& params);

}  // namespace corvane::engine
