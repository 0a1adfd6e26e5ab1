#pragma once

// What the lab needs to judge a candidate by the ordinary engine: the identity of a backtest
// configuration, the protocol's slices, the semantic difference to a parent, and the candidate
// run itself (compiled by the visual builder, run by the engine, stored like every other run).
// Runs of one generation share one read of the bars, as the combinations of a visual sweep do.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/ai/tavine/evidence.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/history.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::ai::tavine {

inline constexpr std::string_view STAGE_HOLDOUT = "holdout";

// "smoke", "development", "validation", "robustness" or "holdout".
bool is_evaluation_stage(std::string_view stage);

// Every field of the configuration under its name, its instants written as
// "YYYY-MM-DD HH:MM:SS[.ffffff]+00:00".
common::ojson config_fingerprint_form(const engine::BacktestConfig& config);
// The canonical hash of that form.
std::string config_fingerprint(const engine::BacktestConfig& config);

// Whether a slice id belongs to a stage of the protocol: any id when the stage's list is missing
// or empty, else an entry equal to it (text) or carrying it as slice_id (object).
bool slice_belongs_to_stage(const common::ojson& protocol, std::string_view stage, std::string_view slice_id);

// The holdout's slice identity: {"slice_id": id} for a text entry, a copy of an object entry;
// none when slices.holdout does not list the id.
std::optional<common::ojson> holdout_slice_identity(const common::ojson& protocol, std::string_view slice_id);

// The periods [start, end) that the protocol's holdout entries give as their `start` and `end`
// (ISO 8601, UTC when written without an offset); an entry without both, or whose dates do not
// read as a period, only describes its slice and gives none.
std::vector<std::pair<engine::UtcMicros, engine::UtcMicros>> holdout_periods(const common::ojson& protocol);

// parent_candidate_id (null for a candidate without parents), and nodes_delta, indicators_delta
// and rules_delta: the candidate's complexity figures minus the parent's (0 without a parent).
common::ojson semantic_difference(const common::ojson& candidate, const common::ojson* parent);

// The bars candidate backtests read, kept from one backtest to the next while the stored files
// of their symbol stay the same, so that a generation's runs read and resample them once. An
// import, a download or a deletion in between changes the files, and the next run reads afresh.
// At most `max_ranges` distinct reads are kept; a new one beyond them starts the keeping anew.
// Safe to use from many threads.
class EvaluationBars {
public:
    explicit EvaluationBars(std::size_t max_ranges = 4) : max_ranges_(max_ranges) {}

    // The shared bars a run of this symbol and configuration reads through.
    std::shared_ptr<engine::SharedBars> for_run(const std::filesystem::path& data_root, const std::string& symbol,
                                                const engine::BacktestConfig& config);

private:
    std::mutex mutex_;
    std::size_t max_ranges_;
    std::shared_ptr<engine::SharedBars> bars_;
    std::map<std::string, std::string> stamps_;  // data root and symbol -> the stored files' stamp
    std::vector<std::string> ranges_;
};

// A candidate's run as the lab stores it.
struct CandidateRunRequest {
    std::string candidate_id;
    std::string fingerprint;  // the candidate's semantic fingerprint
    std::shared_ptr<const visual::StrategySpec> spec;
    engine::BacktestConfig config;
};

struct CandidateRunOutcome {
    std::string run_id;
    common::ojson metrics;      // as the results store writes them
    TraceSummary trace;         // counted from the run's trace while it was written
    common::ojson diagnostics;  // the strategy's static diagnostics, every severity
};

// Compiles the spec, runs it on the data root with every parameter at its default, and stores
// the run in the results root with the candidate's identity (origin "visual", the spec's id, its
// schema version, revision "tavine-candidate:{candidate_id}", the fingerprint). The trace goes to
// the run's file as the run goes; only its summary is kept. Failures pass as they are.
CandidateRunOutcome run_candidate(const CandidateRunRequest& request, const std::filesystem::path& data_root,
                                  const std::filesystem::path& results_root, EvaluationBars* bars = nullptr);

}  // namespace corvane::ai::tavine
