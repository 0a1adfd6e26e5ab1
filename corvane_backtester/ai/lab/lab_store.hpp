#pragma once

// The code lab's files under the AI root: one folder per experiment ("lab_runs/{lab_id}") with
// one folder per iteration, the finished experiment as experiment.json, and the promotion of a
// certified candidate into the user strategies folder. Every file is written through a temporary
// sibling, so a reader never meets half a file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ai::lab {

std::string new_lab_id();
bool is_valid_lab_id(std::string_view lab_id);

std::filesystem::path resolve_lab_runs_root(const std::filesystem::path& ai_root);
std::filesystem::path resolve_lab_candidates_root(const std::filesystem::path& ai_root);

// Creates iter_{index} (with parents) and writes code.py, reasoning.txt and result.json.
void persist_iteration(const std::filesystem::path& experiment_dir, const common::ojson& iteration);

// Writes experiment.json; answers its path.
std::filesystem::path save_experiment(const std::filesystem::path& experiment_dir, const common::ojson& experiment);

// The stored experiment; null for an id of another form, a missing file, or one that cannot be
// read or parsed as an object (a damaged file reads as absent everywhere).
std::optional<common::ojson> load_lab_experiment(const std::filesystem::path& ai_root, std::string_view lab_id);

// Summary rows, newest first; unreadable experiments are skipped.
common::ojson list_lab_experiments(const std::filesystem::path& ai_root);

// `config`, `metrics`, `equity_curve` and `trades` of an iteration's stored run; null when there
// is none or it is incomplete.
std::optional<common::ojson> load_iteration_results(const std::filesystem::path& ai_root, std::string_view lab_id,
                                                    std::int64_t index);

// The text of lab_promoted_{lab_id}.py: the generated header, then the candidate unchanged.
// LabError when the experiment has no certified candidate.
std::string promoted_file_text(const common::ojson& experiment);

// Writes lab_promoted_{lab_id}.py into `target_dir` and answers its path. `taken_class_names`
// are the class names other strategy files already provide (built-in or user files other than
// this experiment's own promoted file); a candidate whose class is among them is refused, as is
// a file that would not parse. Nothing is written on refusal.
std::filesystem::path promote_candidate(const common::ojson& experiment, const std::filesystem::path& target_dir,
                                        const std::set<std::string>& taken_class_names);

}  // namespace corvane::ai::lab
