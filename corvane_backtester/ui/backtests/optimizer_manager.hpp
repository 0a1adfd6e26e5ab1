#pragma once

// The walk-forward optimisations the user launches: one background job each, polled by stage and
// fraction, and everything read back from a stored optimisation.
//
// Records live in a shared job table (job_table.hpp) like the backtest manager's: the lock is
// never held while a strategy resolves, the optimiser runs (its worker processes are started and
// joined inside the job thread) or files are read or written. Optimisation ids from outside are
// used only in the optimisation-id form; any other id is an optimisation that does not exist.

#include <filesystem>
#include <memory>
#include <string>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/optimizer.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"

namespace corvane::ui {

// The optimisation id is neither in memory nor stored (404).
class OptimizationNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

class OptimizerManager {
public:
    // The strategy name matches no coded strategy or current visual document (404). A class of
    // its own, apart from the backtest manager's UnknownStrategyError.
    class UnknownStrategyError : public common::NotFoundError {
    public:
        using NotFoundError::NotFoundError;
    };

    OptimizerManager(std::filesystem::path data_root, std::filesystem::path results_root,
                     std::filesystem::path user_strategies_root,
                     std::shared_ptr<const VisualStrategyToolkit> visual = nullptr);
    ~OptimizerManager();
    OptimizerManager(const OptimizerManager&) = delete;
    OptimizerManager& operator=(const OptimizerManager&) = delete;

    const std::filesystem::path& data_root() const { return data_root_; }
    // {results root}/optimizations.
    const std::filesystem::path& optimizations_root() const { return optimizations_root_; }

    // Resolves the name at once (UnknownStrategyError; BadInputError when a visual spec does not
    // compile), then runs the optimisation on a daemon thread and answers the new id.
    std::string launch(const std::string& strategy_name, const engine::BacktestConfig& config,
                       const engine::OptimizationOptions& options = {});
    // A "visual:" name, when the visual builder is present, is the current document of the id
    // after the prefix; stored versions ("visual:{id}@{version}") are not optimised.
    StrategyResolution resolve_strategy(const std::string& strategy_name) const;

    // opt_id, strategy_name, status, stage, progress, error; a stored optimisation after a restart
    // is "done" at stage "walk_forward".
    common::ojson status(const std::string& opt_id) const;
    // The stored result as the optimiser reads it back.
    common::ojson results(const std::string& opt_id) const;
    // Summaries of every stored optimisation, newest first.
    common::ojson list_all() const;
    // A running optimisation cannot be deleted (ConflictError): the finishing job would write its
    // folder again. A well-formed id without an optimisation succeeds.
    void delete_optimization(const std::string& opt_id);

    // Waits until no job of this manager runs (tests, orderly tools); jobs never end early.
    void wait_idle() const;

    struct Jobs;

private:
    void start_job(const std::string& opt_id, StrategyResolution resolution, const engine::BacktestConfig& config,
                   const engine::OptimizationOptions& options) const;

    std::filesystem::path data_root_;
    std::filesystem::path optimizations_root_;
    std::filesystem::path user_strategies_root_;
    std::shared_ptr<const VisualStrategyToolkit> visual_;
    // Coded sweeps' workers between two optimisations; the job threads share it.
    std::shared_ptr<engine::IdleBatchWorkers> idle_workers_;
    std::shared_ptr<Jobs> jobs_;
};

}  // namespace corvane::ui
