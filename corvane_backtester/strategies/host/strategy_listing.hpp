#pragma once

// The strategy catalogue as the application process sees it: the built-in classes loaded here,
// and the classes of the user strategies folders as a confined worker (`--worker
// list-strategies`) found them by importing the files; their code never runs in this process.
// The worker speaks one line each way: {"folders": [...]} in, {"strategies": [...]} out.

#include <filesystem>
#include <string_view>
#include <vector>

#include "corvane_backtester/strategies/host/discovery.hpp"

namespace corvane::strategies {

inline constexpr std::string_view STRATEGY_LISTING_WORKER_TASK = "list-strategies";

// Built-in classes, then the classes of every user folder that exists, in discovery order (a
// user class replaces a built-in of its name in its place). The folders are read again once a
// file or folder beneath them was added, removed or changed since the last listing. A worker that cannot be started or
// gives no answer leaves the built-ins alone, with the failure in the log.
StrategyCatalog discover_strategies_confined(const std::vector<std::filesystem::path>& user_folders);

// The worker's side: one request from stdin, one answer to stdout; answers the exit code.
int serve_strategy_listing_worker();

}  // namespace corvane::strategies
