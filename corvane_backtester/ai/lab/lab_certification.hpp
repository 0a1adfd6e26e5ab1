#pragma once

// Certification of a code-lab candidate, without any AI: one run over the reserved out-of-sample
// range, a walk-forward over the whole range and a seeded Monte Carlo of the out-of-sample trades,
// judged against the experiment's thresholds. The candidate never runs in this process: every run
// is a fresh confined worker with a time-out of its own, and what comes back is data (metrics,
// declared parameter ranges, the stored run's files).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/ai/lab/lab_experiment.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"

namespace corvane::ai::lab {

// A certification that could not finish: a run that did not end in its time, a worker that died,
// or an out-of-sample run that failed. The experiment ends without experiment.json.
class LabCertificationError : public strategies::LabError {
public:
    explicit LabCertificationError(const std::string& message) : strategies::LabError(message) {}
};

// Each certification run may take this many times the iteration time-out, scaled up further by
// how much longer its range is than the in-sample range (never below the factor itself).
inline constexpr double CERTIFICATION_TIMEOUT_FACTOR = 3.0;
double certification_timeout_seconds(const LabExperimentConfig& config, common::UtcMicros start, common::UtcMicros end);

// The reasons against certification, in check order: out-of-sample trades, profit factor (absent
// passes) and drawdown; the walk-forward's share of positive windows; the Monte Carlo probability
// of breaking the prop-firm drawdown, when that check is set and the Monte Carlo ran.
std::vector<std::string> certification_reasons(const LabExperimentConfig& config, const common::ojson& oos_metrics,
                                               double pct_windows_oos_positive,
                                               const std::optional<double>& prop_violation_pct);

// Non-finite scores of the walk-forward (a failed run scores minus infinity) cannot be standard
// JSON: the engine's text forms "Infinity" / "-Infinity" become null in the stored experiment.
common::ojson with_null_infinities(common::ojson value);

struct CertificationOutcome {
    common::ojson certification;  // certified, reasons, oos_metrics, walk_forward, walk_forward_aggregates, monte_carlo
    std::string module_name;      // "lab_candidates.lab_candidate_{lab_id}"
};

// Writes lab_candidates/lab_candidate_{lab_id}.py (with the package marker) under the AI root,
// then certifies the source. Scratch runs go to a hidden folder of the experiment, removed at the
// end. LabCertificationError as above; an out-of-sample range that is empty raises the engine's
// InvalidArgumentError before any worker starts.
CertificationOutcome certify_candidate(const std::string& source, const LabExperimentConfig& config,
                                       const std::filesystem::path& data_root, const std::filesystem::path& ai_root,
                                       const std::string& lab_id);

}  // namespace corvane::ai::lab
