#pragma once

// The code lab's guard around model-written strategy code. The code never enters the server
// process: the server only parses it (the static check and the class-name readers below), and
// every run happens in a fresh, confined worker process of the program itself (`--worker
// code-lab`, workers/lab_sandbox.hpp) that speaks the batch workers' line protocol: one {"job": ...,
// "source": ...} line in, one {"summary": ...} line out. The worker forks the process that runs
// the code, confined further (it writes nowhere and holds neither the answer channel nor the
// progress cell): that process checks the code again, loads it with builtins whose imports obey
// the same whitelist and runs it once, sending its decisions to the worker (decision_stream.hpp),
// whose own engine makes them and alone writes the result and the run's folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/optimizer.hpp"
#include "corvane_backtester/engine/runner.hpp"

namespace corvane::strategies {

// Errors of the code lab; the routes answer them as bad input.
class LabError : public common::BadInputError {
public:
    explicit LabError(const std::string& message) : common::BadInputError(message) {}
};

// The static check's and the class lookup's refusal.
class SandboxViolationError : public LabError {
public:
    explicit SandboxViolationError(const std::string& message) : LabError(message) {}
};

// The task argument after engine::WORKER_ARGUMENT that starts a code-lab worker.
inline constexpr std::string_view CODE_LAB_WORKER_TASK = "code-lab";

// The run id of every in-worker run: its files lie in the folder "run" of the iteration folder.
inline constexpr std::string_view ITERATION_RUN_ID = "run";

// Raises SandboxViolationError with the check's message when the source is refused.
void validate_generated_code(std::string_view source);

// Name of the first top-level class statement; null when the source does not parse or has none.
std::optional<std::string> extract_class_name(std::string_view source);

// Name of the first top-level class that derives from Strategy, directly or through another
// top-level class; null when there is none or the source does not parse.
std::optional<std::string> extract_strategy_class_name(std::string_view source);

// The source text of the top-level class `class_name` alone (its decorators and body, whole
// lines), read by parsing; null when the source does not parse or has no such class.
std::optional<std::string> class_source_segment(std::string_view source, std::string_view class_name);

// What one run hands back.
struct LabWorkerResult {
    bool ok = false;
    std::optional<common::ojson> metrics;          // ok
    std::optional<common::ojson> strategy_params;  // ok: name -> value
    std::string error;                             // not ok
    std::string error_type;                        // not ok
    // The class's optimisable parameters (declared with a minimum and a maximum), in declaration
    // order, whenever the worker got as far as finding the class; read from the worker so the
    // server never loads the code to learn them. Not part of the record's dictionary form.
    std::vector<engine::ParamRange> param_ranges;
};

common::ojson to_dict(const LabWorkerResult& result);

// How a worker is confined beyond its folders; tests lower the limits.
struct LabRunLimits {
    std::uint64_t address_space_bytes = 4ULL << 30;
    std::uint64_t open_files = 256;
    std::uint64_t file_size_bytes = 256ULL << 20;
    // All that the run's folder may hold at once; past it the run is stopped and the folder removed.
    std::uint64_t folder_bytes = 512ULL << 20;
};

// Runs the source once in a fresh worker and waits at most timeout_seconds (then terminate,
// 5 s of grace, kill). Never raises for anything the code does; `iter_dir` is where the worker
// stores the run ("run" inside it) and the only folder it may write (the code itself writes
// none). A run that fills `iter_dir` past limits.folder_bytes fails (error_type
// "FolderQuotaExceeded") and `iter_dir` is removed.
LabWorkerResult run_iteration_backtest(std::string_view source, const std::optional<engine::ParamOverrides>& params,
                                       const engine::BacktestConfig& config, const std::filesystem::path& data_root,
                                       double timeout_seconds,
                                       const std::optional<std::filesystem::path>& iter_dir = std::nullopt,
                                       const LabRunLimits& limits = {});

// Parses the source in a confined worker (nothing of it runs); null when it parses, else the
// "error de sintaxis: ..." message or the worker's failure.
std::optional<std::string> syntax_error_in_worker(std::string_view source, double timeout_seconds = 30.0);

// The worker's side: one job from stdin, one summary to stdout; answers the exit code.
int serve_code_lab_worker();

}  // namespace corvane::strategies
