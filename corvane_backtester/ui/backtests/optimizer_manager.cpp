#include "corvane_backtester/ui/backtests/optimizer_manager.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "corvane_backtester/engine/launch_checks.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/job_table.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;

namespace {

std::shared_ptr<spdlog::logger> optimizer_log() {
    return logging::get_logger("corvane_backtester.ui.optimizer_manager");
}

// A trader adjusting the ranges runs the next sweep within a minute or so; one worker per core.
constexpr std::chrono::seconds kIdleWorkerLinger{60};

inline constexpr const char* kUnknownOptimization = "optimización desconocida: ";
inline constexpr const char* kNoStoredOptimization = "todavía no hay resultados persistidos para ";

// _ActiveOptimization.
struct OptimizationRecord {
    std::string opt_id;
    std::string strategy_name;
    std::string status = "running";
    std::string stage = "grid";
    double progress = 0.0;
    std::optional<std::string> error;

    ojson to_json() const {
        ojson out;
        out["opt_id"] = opt_id;
        out["strategy_name"] = strategy_name;
        out["status"] = status;
        out["stage"] = stage;
        out["progress"] = progress;
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        return out;
    }
};

// The folder of a stored optimisation, only for a well-formed id whose result.json exists.
std::optional<fs::path> stored_folder(const fs::path& optimizations_root, const std::string& opt_id) {
    if (!engine::is_valid_opt_id(opt_id)) return std::nullopt;
    fs::path folder = optimizations_root / opt_id;
    std::error_code ec;
    if (!fs::is_regular_file(folder / std::string(engine::OPTIMIZATION_RESULT_FILE), ec)) return std::nullopt;
    return folder;
}

}  // namespace

struct OptimizerManager::Jobs : JobTable<OptimizationRecord> {};

OptimizerManager::OptimizerManager(fs::path data_root, fs::path results_root, fs::path user_strategies_root,
                                   std::shared_ptr<const VisualStrategyToolkit> visual)
    : data_root_(std::move(data_root)),
      optimizations_root_(engine::resolve_optimizations_root(std::move(results_root))),
      user_strategies_root_(std::move(user_strategies_root)),
      visual_(std::move(visual)),
      idle_workers_(std::make_shared<engine::IdleBatchWorkers>(std::max(1u, std::thread::hardware_concurrency()),
                                                               kIdleWorkerLinger)),
      jobs_(std::make_shared<Jobs>()) {}

OptimizerManager::~OptimizerManager() = default;

StrategyResolution OptimizerManager::resolve_strategy(const std::string& strategy_name) const {
    if (visual_ && strategy_name.starts_with(kVisualPrefix)) {
        // Only the current document is optimised: "{id}@{version}" is an id that no document has.
        const std::string strategy_id = strategy_name.substr(std::string_view(kVisualPrefix).size());
        const std::string unknown = "estrategia visual desconocida: '" + strategy_id + "'";
        if (strategy_id.find('@') != std::string::npos) throw UnknownStrategyError(unknown);
        StrategyResolution resolution;
        try {
            resolution = visual_->resolve(strategy_name);
        } catch (const ui::UnknownStrategyError&) {
            throw UnknownStrategyError(unknown);
        }
        // This manager records no revision and no fingerprint.
        resolution.strategy_revision.reset();
        resolution.strategy_fingerprint.reset();
        return resolution;
    }
    CodedStrategyLookup lookup = find_coded_strategy(user_strategies_root_, strategy_name);
    if (!lookup.resolution) throw UnknownStrategyError(lookup.unknown_message);
    return std::move(*lookup.resolution);
}

std::string OptimizerManager::launch(const std::string& strategy_name, const engine::BacktestConfig& config,
                                     const engine::OptimizationOptions& options) {
    StrategyResolution resolution = resolve_strategy(strategy_name);
    // The sweep's ranges name parameters as a run's overrides do: one the strategy does not
    // declare is refused as its runs would refuse it.
    engine::ParamOverrides swept;
    for (const engine::ParamRange& range : options.param_overrides) swept[range.name] = {range.min, false};
    engine::require_launchable(data_root_, *resolution.strategy_cls, swept, config);
    const std::string opt_id = engine::new_opt_id();
    OptimizationRecord record;
    record.opt_id = opt_id;
    record.strategy_name = resolution.display_name;
    jobs_->begin(opt_id, std::move(record));
    try {
        start_job(opt_id, std::move(resolution), config, options);
    } catch (...) {
        jobs_->abandon(opt_id);
        throw;
    }
    return opt_id;
}

void OptimizerManager::start_job(const std::string& opt_id, StrategyResolution resolution,
                                 const engine::BacktestConfig& config,
                                 const engine::OptimizationOptions& options) const {
    logging::start_daemon_thread("optimization-" + opt_id, [jobs = jobs_, opt_id, resolution = std::move(resolution),
                                                            config, options, data_root = data_root_,
                                                            optimizations_root = optimizations_root_,
                                                            idle = idle_workers_] {
        try {
            const engine::StageProgressFn on_progress = [&jobs, &opt_id](const std::string& stage, double fraction) {
                jobs->update(opt_id, [&stage, fraction](OptimizationRecord& r) {
                    r.stage = stage;
                    r.progress = fraction;
                });
            };
            engine::OptimizationResult result = engine::run_optimization(*resolution.strategy_cls, config, data_root,
                                                                         options, opt_id, on_progress, idle.get());
            result.strategy_name = resolution.display_name;
            result.strategy_origin = resolution.origin;
            result.strategy_id = resolution.strategy_id;
            result.strategy_version = resolution.strategy_version;
            result.strategy_spec_json = resolution.strategy_spec_json;
            engine::save_optimization(result, optimizations_root);
            jobs->update(opt_id, [](OptimizationRecord& r) {
                r.status = "done";
                r.progress = 1.0;
            });
        } catch (...) {
            const auto error = std::current_exception();
            logging::log_exception(*optimizer_log(), spdlog::level::err,
                                   "optimización " + opt_id + ": fallo en segundo plano", error);
            const std::string text = logging::exception_text(error);
            jobs->update(opt_id, [&text](OptimizationRecord& r) {
                r.status = "error";
                r.error = text;
            });
        }
        jobs->job_finished();
    });
}

ojson OptimizerManager::status(const std::string& opt_id) const {
    if (!engine::is_valid_opt_id(opt_id)) throw OptimizationNotFoundError(kUnknownOptimization + opt_id);
    if (const auto record = jobs_->find(opt_id)) return record->to_json();
    if (!stored_folder(optimizations_root_, opt_id)) throw OptimizationNotFoundError(kUnknownOptimization + opt_id);
    ojson stored_result;
    try {
        stored_result = engine::load_optimization(optimizations_root_, opt_id);
    } catch (const common::NotFoundError&) {
        // Deleted between the check and the read.
        throw OptimizationNotFoundError(kUnknownOptimization + opt_id);
    }
    OptimizationRecord stored;
    stored.opt_id = opt_id;
    stored.strategy_name = stored_result.value("strategy_name", std::string());
    stored.status = "done";
    stored.stage = "walk_forward";
    stored.progress = 1.0;
    return stored.to_json();
}

ojson OptimizerManager::results(const std::string& opt_id) const {
    if (!stored_folder(optimizations_root_, opt_id)) throw OptimizationNotFoundError(kNoStoredOptimization + opt_id);
    try {
        return engine::load_optimization(optimizations_root_, opt_id);
    } catch (const common::NotFoundError&) {
        throw OptimizationNotFoundError(kNoStoredOptimization + opt_id);
    }
}

ojson OptimizerManager::list_all() const { return engine::list_optimizations(optimizations_root_); }

void OptimizerManager::delete_optimization(const std::string& opt_id) {
    if (!engine::is_valid_opt_id(opt_id)) throw OptimizationNotFoundError(kUnknownOptimization + opt_id);
    jobs_->erase_finished(opt_id, "la optimización " + opt_id + " sigue en curso; espera a que termine para borrarla");
    engine::delete_optimization(optimizations_root_, opt_id);
}

void OptimizerManager::wait_idle() const { jobs_->wait_idle(); }

}  // namespace corvane::ui
