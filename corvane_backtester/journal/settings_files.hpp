#pragma once

// The journal's small settings files (execution-score weights, insight thresholds): absent means
// defaults, a file that is not JSON is refused rather than silently replaced by defaults.

#include <filesystem>
#include <optional>

#include "corvane_backtester/common/json.hpp"

namespace corvane::journal {

// The parsed file; null when it does not exist. JournalValueError "el archivo {name} no es JSON
// válido" when it cannot be parsed within the settings' depth and size bounds.
std::optional<common::ojson> read_settings_file(const std::filesystem::path& file);

void write_settings_file(const std::filesystem::path& file, const common::ojson& settings);

}  // namespace corvane::journal
