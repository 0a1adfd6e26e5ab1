#pragma once

// The strategy catalogue as the application process sees it: the built-in classes loaded here,
// and the classes of the user strategies folders as a confined batch worker found them by
// importing the files; their code never runs in this process.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"

namespace corvane::strategies {

// Built-in classes, then the classes of every user folder that exists, in discovery order (a
// user class replaces a built-in of its name in its place). The folders are read again once a
// file or folder beneath them was added, removed or changed since the last listing. A file whose
// load passes the listing limit (CORVANE_STRATEGY_LISTING_TIMEOUT_SECONDS, 120 s by default) or
// ends its worker is left out, logged, and its worker killed. A worker that cannot be started or
// gives no answer leaves the built-ins alone, with the failure in the log.
StrategyCatalog discover_strategies_confined(const std::vector<std::filesystem::path>& user_folders);

// The catalogue, or the failure to load the built-ins, once called.
using CatalogOutcome = std::function<StrategyCatalog()>;
using CatalogDone = std::function<void(const CatalogOutcome&)>;

// The same catalogue, handed to `done` instead of waited for: at once, on the calling thread,
// while the last listing holds; otherwise on the thread of the listing in flight for the folders
// as they are now, which every call meanwhile shares (a listing that began before a change
// beneath the folders is not shared). `done` should return soon: the listing's other waiters
// come after it.
void discover_strategies_confined_async(const std::vector<std::filesystem::path>& user_folders, CatalogDone done);

// For the program's end, before its workers are killed: a listing in flight then ends with its
// worker, and none starts another, so that nothing waits for a user file's load.
void end_strategy_listings();

// A class by name, as discover_strategies_confined would find it, without waiting for a listing
// or for any file but those that define a class of that name.
struct ConfinedLookup {
    engine::StrategyClassPtr cls;  // null when there is none
    // Without one: the names there are, in discovery order, and each user file whose text does
    // not parse, as "mi_estrategia.py: invalid syntax (línea 3)".
    std::vector<std::string> known_names;
    std::vector<std::string> unreadable;
};

// The last listing while it holds; otherwise the syntax tree of each user file names its classes,
// and only the files that define one of that name are listed, by a worker of their own. Without
// such a user class, a built-in one. The names of an unknown one are then the built-ins and the
// classes that the files' syntax trees show deriving from Strategy.
ConfinedLookup find_strategy_confined(const std::vector<std::filesystem::path>& user_folders, const std::string& name);

// The worker's side: the answer line to a listing request ({"list_strategies": {"folders":
// [...], "skip": [files], "only": [files]}}), after confining this process to the folders; a
// note ({"loading": file}) ahead of each file's load. Null for a request of another kind.
std::optional<std::string> answer_strategy_listing(const common::ojson& request, const engine::WorkerNoteFn& note);

}  // namespace corvane::strategies
