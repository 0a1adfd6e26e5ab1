#pragma once

// The source files of coded classes as this process finds them on disk. A worker runs the code
// that it describes, so nothing it answers may name a file: a class's file is one of these.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::strategies {

// (folder, module path) -> file. The folder as discovery names a class's folder (absolute,
// without a trailing separator), the module path as discovery gives it ("<folder name>.<stem>").
using ModuleFiles = std::map<std::pair<std::string, std::string>, std::filesystem::path>;

// The `*.py` files directly in the folders that are regular files and, resolved, still lie in
// their folder. A folder that cannot be read has none.
ModuleFiles user_module_files(const std::vector<std::filesystem::path>& folders);

// The file a class's module is read from: a built-in's in the built-in folder; a user class's
// among the module files of `user_folders`, when its folder is one of them. None otherwise.
std::optional<std::filesystem::path> class_module_file(const engine::StrategyClass& cls,
                                                       const std::vector<std::filesystem::path>& user_folders);

}  // namespace corvane::strategies
