#pragma once

// The backtests the user launches: the catalogue of strategies that can be backtested, one
// background job per launch with polled progress, and everything read back from a stored run.
//
// Job records live in memory under the manager's one lock, which is never held while a job
// runs, while a strategy is resolved or while files are read or written. Job threads keep the
// records alive through a shared table, so a manager dropped by the wizard's rebuild never
// leaves a running job pointing at freed memory (its records just can no longer be polled).
// Run ids from outside are used only in the run-id form; any other id is a run that does not
// exist, with the same message, and never reaches a path.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::ui {

// The run id is neither in memory nor stored (404).
class BacktestNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

// The strategy name matches no coded strategy, visual strategy or stored version (404).
class UnknownStrategyError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

// The exporter refused a spec; `issues` is the list of the refusal's issues in their map form.
class MqlExportUnsupportedError : public common::UnprocessableError {
public:
    MqlExportUnsupportedError(const std::string& message, common::ojson issues)
        : common::UnprocessableError(message), issues_(std::move(issues)) {}
    const common::ojson& issues() const { return issues_; }

private:
    common::ojson issues_;
};

// The identity of a resolved strategy; it travels with the result, never into the engine.
struct StrategyResolution {
    engine::StrategyClassPtr strategy_cls;
    std::string display_name;
    std::string origin = "python";  // "python" or "visual"
    std::string strategy_id;
    std::optional<std::int64_t> strategy_version;
    std::optional<std::string> strategy_revision;
    std::optional<std::string> strategy_fingerprint;
    // The JSON form of a visual strategy's spec (absent members left out); absent for coded ones.
    std::optional<common::ojson> strategy_spec_json;
};

// A coded strategy, found afresh (built-in ones, then the user strategies folder) so that files
// written since take effect, without waiting for the module code of other user files; shared by
// every manager that launches jobs by name.
struct CodedStrategyLookup {
    std::optional<StrategyResolution> resolution;
    // When there is none: "estrategia desconocida: '{name}' (disponibles: [...])", names sorted.
    std::string unknown_message;
};
CodedStrategyLookup find_coded_strategy(const std::filesystem::path& user_strategies_root,
                                        const std::string& strategy_name);

// A downloadable expert advisor.
struct MqlArtifact {
    std::string filename;
    std::string source;
};

// What the visual strategy builder brings when it is present: its stored strategies in the
// catalogue, the compilation of "visual:" names, and the operations on a tested spec. Without
// it the catalogue lists coded strategies only and the visual operations are refused.
class VisualStrategyToolkit {
public:
    virtual ~VisualStrategyToolkit() = default;

    // Entries of every stored visual strategy, each followed by its stored versions.
    virtual std::vector<common::ojson> catalogue_entries() const = 0;
    // A "visual:{id}" or "visual:{id}@{version_id}" name; UnknownStrategyError when not stored,
    // a BadInputError when the spec does not compile.
    virtual StrategyResolution resolve(std::string_view name) const = 0;
    // Parses a stored spec and answers its fingerprint; ConflictError when it is refused.
    virtual std::string fingerprint(const common::ojson& spec) const = 0;
    // The compatibility payload of a spec for one target ("mql4" or "mql5").
    virtual common::ojson mql_compatibility(const common::ojson& spec, std::string_view target) const = 0;
    // MqlExportUnsupportedError when the exporter refuses.
    virtual MqlArtifact export_mql(const common::ojson& spec, std::string_view target, std::string_view source_run_id,
                                   std::string_view fingerprint) const = 0;
    // The comparison of two stored runs; ConflictError for unlike runs.
    virtual common::ojson compare(const std::filesystem::path& results_root, std::string_view left_run_id,
                                  std::string_view right_run_id) const = 0;
};

inline constexpr const char* kVisualPrefix = "visual:";

class BacktestManager {
public:
    BacktestManager(std::filesystem::path data_root, std::filesystem::path results_root,
                    std::filesystem::path user_strategies_root,
                    std::shared_ptr<const VisualStrategyToolkit> visual = nullptr);
    ~BacktestManager();
    BacktestManager(const BacktestManager&) = delete;
    BacktestManager& operator=(const BacktestManager&) = delete;

    const std::filesystem::path& data_root() const { return data_root_; }
    const std::filesystem::path& results_root() const { return results_root_; }
    const std::filesystem::path& user_strategies_root() const { return user_strategies_root_; }

    // Loads what a first job would otherwise pay for: the interpreter with its imports, the
    // built-in strategy modules and the data root's kept store with a first small read, and
    // starts the user folder's listing without waiting for it. For start-up, on a thread of its
    // own; a job launched meanwhile waits only for what it needs.
    void warm_up() const;

    // Built afresh on every call, sorted by label (else name) after case folding, stable.
    common::ojson strategies_catalog() const;
    // The same catalogue handed to `done` (which throws what building it threw) once the user
    // folder's listing is over, on the listing's thread, which calls that run meanwhile share.
    void strategies_catalog_async(std::function<void(const std::function<common::ojson()>&)> done) const;

    // Resolves the name at once (UnknownStrategyError), then runs the job on a daemon thread and
    // answers the new run id.
    std::string launch(const std::string& strategy_name, const engine::ParamOverrides& params,
                       const engine::BacktestConfig& config);
    StrategyResolution resolve_strategy(const std::string& strategy_name) const;

    // run_id, strategy_name, status, progress, error; a stored run after a restart is "done".
    common::ojson status(const std::string& run_id) const;
    // config (the manifest), metrics, equity_curve, trades.
    common::ojson results(const std::string& run_id) const;
    // Manifests of every stored run, newest first.
    common::ojson list_runs() const;
    common::ojson visual_trace_metadata(const std::string& run_id) const;
    common::ojson visual_trace(const std::string& run_id, std::optional<common::UtcMicros> start,
                               std::optional<common::UtcMicros> end, std::int64_t offset = 0,
                               std::int64_t limit = 500) const;
    // A run whose job is still running cannot be deleted (ConflictError): the finishing job would
    // write its folder again. A well-formed id without a run succeeds.
    void delete_run(const std::string& run_id);

    common::ojson compare(const std::string& left_run_id, const std::string& right_run_id) const;
    common::ojson mql_compatibility(const std::string& run_id) const;
    MqlArtifact export_mql(const std::string& run_id, const std::string& target) const;

    // The folder of a run with stored results; BacktestNotFoundError with `message` otherwise.
    std::filesystem::path stored_run_dir(const std::string& run_id, const std::string& message) const;

    // Waits until no job of this manager runs (tests, orderly tools); jobs never end early.
    void wait_idle() const;

    struct Jobs;

private:
    struct TestedSpec {
        common::ojson manifest;
        common::ojson spec;
        std::string fingerprint;
    };
    TestedSpec tested_spec(const std::string& run_id) const;
    void start_job(std::shared_ptr<Jobs> jobs, const std::string& run_id, StrategyResolution resolution,
                   const engine::ParamOverrides& params, const engine::BacktestConfig& config) const;
    const VisualStrategyToolkit& require_visual() const;

    std::filesystem::path data_root_;
    std::filesystem::path results_root_;
    std::filesystem::path user_strategies_root_;
    std::shared_ptr<const VisualStrategyToolkit> visual_;
    std::shared_ptr<Jobs> jobs_;
};

}  // namespace corvane::ui
