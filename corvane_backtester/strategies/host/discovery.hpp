#pragma once

// Finding coded strategy classes: the built-in strategy source files shipped in the package
// folder `strategies` (package "corvane_backtester.strategies") and the user strategies folders.
// Every source file is compiled from its text, never from a cached byte-code file. Built-in
// modules load once per process; user modules are read again on every discovery, so that files
// written or changed since take effect. A user file that fails to load is skipped and logged as
// a warning with its traceback on "corvane_backtester.engine.runner".
//
// A module is a `*.py` file directly in the folder whose name is a Python identifier; modules
// whose name starts with "_" are support libraries and define no strategy; sub-folders are no
// modules. Files import their siblings through the package ("from ._helpers import x",
// "from strategies_user._helpers import x", "from corvane_backtester.strategies._sqx_indicators
// import x"); a user folder needs no __init__.py (one there is not run). A user folder whose
// name is not a Python identifier, or is already the name of another Python module ("json"),
// cannot be a package: it is skipped with a warning.
//
// Loading a module runs under the strategy watchdog (hook_watch.hpp): a file that loops at
// import fails after the hook limit instead of holding discovery.
//
// Discovery changes process-wide interpreter state; one lock serialises it, and the GIL is taken
// only inside it (a caller that holds the GIL lets go of it while it waits for the lock). Every
// function here starts the Python host when needed.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::strategies {

inline constexpr std::string_view BUILTIN_STRATEGIES_PACKAGE = "corvane_backtester.strategies";

// Class name -> class, in discovery order; a later class of the same name replaces the earlier
// one in its place.
class StrategyCatalog {
public:
    void put(engine::StrategyClassPtr cls);
    engine::StrategyClassPtr find(std::string_view name) const;
    const std::vector<std::pair<std::string, engine::StrategyClassPtr>>& entries() const { return entries_; }
    std::vector<std::string> names() const;
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<std::pair<std::string, engine::StrategyClassPtr>> entries_;
};

// The folder of the built-in strategy source files.
std::filesystem::path builtin_strategies_dir();

// Makes the built-in package importable in the interpreter without loading its modules: a
// module loads from its text on its first import. Discovery and load_strategy_class do it
// themselves.
void register_builtin_strategies_package();

// Asked before each file of an extra folder loads, with its path (GIL held): false skips the
// file, which then loads only as a sibling that another file imports, and adds no class.
using ExtraFileGate = std::function<bool(const std::filesystem::path& file)>;

// Built-in classes, then the classes of every extra folder that exists (each a package named
// after the folder). A built-in module that fails to load fails discovery.
StrategyCatalog discover_strategies(std::string_view package_name = BUILTIN_STRATEGIES_PACKAGE,
                                    const std::vector<std::filesystem::path>& extra_folders = {},
                                    const ExtraFileGate& gate = {});

// Drops a loaded package of that name, with every module under it, when none of its folders is
// `expected_folder` (both compared as resolved paths); nothing happens otherwise. Only packages
// that discovery registered are ever dropped, never another module of the same name.
void evict_stale_package_cache(std::string_view package_name, const std::filesystem::path& expected_folder);

// Loads a class again by reference (in a worker process): a built-in module (loaded once), or
// the module of the reference's folder, read again from its text, the folder becoming the
// package named after it. StrategyError "no se encuentra la estrategia '{module}.{class}'" when
// the module or the class is not there; a module that fails to load fails with its error.
engine::StrategyClassPtr load_strategy_class(const engine::StrategyClassRef& ref);

}  // namespace corvane::strategies
