#pragma once

// Finding coded strategy classes: the built-in strategy source files shipped in the package
// folder `strategies` (package "corvane_backtester.strategies") and the user strategies folders.
// Every source file is compiled from its text, never from a cached byte-code file. Built-in
// modules load once per process; user modules are read again on every discovery, so that files
// written or changed since take effect. A user file that fails to load is skipped and logged.
//
// Discovery changes process-wide interpreter state; one lock serialises it.

#include <filesystem>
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

// Built-in classes, then the classes of every extra folder that exists (each a package named
// after the folder). A built-in module that fails to load fails discovery.
StrategyCatalog discover_strategies(std::string_view package_name = BUILTIN_STRATEGIES_PACKAGE,
                                    const std::vector<std::filesystem::path>& extra_folders = {});

// Drops a loaded package of that name, with every module under it, when none of its folders is
// `expected_folder`; nothing happens otherwise.
void evict_stale_package_cache(std::string_view package_name, const std::filesystem::path& expected_folder);

// Loads a class again by reference (in a worker process): the built-in package, or the package
// of the reference's folder. StrategyError when the module or the class is not there.
engine::StrategyClassPtr load_strategy_class(const engine::StrategyClassRef& ref);

}  // namespace corvane::strategies
