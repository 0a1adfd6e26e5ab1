#pragma once

// A reproducible comparison of two stored backtests of one visual strategy over one range and
// base configuration. It reads the run folders only and writes the result under the results
// root as "comparisons/{comparison_id}.json".

#include <filesystem>
#include <string_view>

#include "corvane_backtester/common/json.hpp"

namespace corvane::visual {

// The caller has checked that both ids have the run-id form and that both folders hold a
// manifest. Unlike runs (range or base configuration, strategy, a missing stored spec) are a
// ConflictError; nothing is written then.
common::ojson compare_backtest_runs(const std::filesystem::path& results_root, std::string_view left_run_id,
                                    std::string_view right_run_id);

}  // namespace corvane::visual
