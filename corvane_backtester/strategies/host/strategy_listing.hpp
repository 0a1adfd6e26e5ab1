#pragma once

// The strategy catalogue as the application process sees it: the built-in classes loaded here,
// and the classes of the user strategies folders as a confined batch worker found them by
// importing the files; their code never runs in this process.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"

namespace corvane::strategies {

// Built-in classes, then the classes of every user folder that exists, in discovery order (a
// user class replaces a built-in of its name in its place). The folders are read again once a
// file or folder beneath them was added, removed or changed since the last listing. A worker that cannot be started or
// gives no answer leaves the built-ins alone, with the failure in the log.
StrategyCatalog discover_strategies_confined(const std::vector<std::filesystem::path>& user_folders);

// The worker's side: the answer line to a listing request ({"list_strategies": {"folders":
// [...]}}), after confining this process to the folders; null for a request of another kind.
std::optional<std::string> answer_strategy_listing(const common::ojson& request);

}  // namespace corvane::strategies
