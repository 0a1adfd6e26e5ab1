#pragma once

// The first-run wizard: the completion marker `onboarding.json`, the data-folder choice with its
// write probe, the API-key test, and the first market-data import (a StrategyQuant X export or
// a short Dukascopy download), both run inside the request. The backend keeps no wizard state
// beyond the marker and the data-folder pointer.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/data/dukascopy.hpp"

namespace corvane::http {
class App;
}

namespace corvane::ui {

struct AppState;

inline constexpr std::string_view WRITE_PROBE_FILE_NAME = ".corvane_write_test";
inline constexpr std::string_view SQX_UPLOAD_FILE_NAME = "import.csv";

struct DataRootChoice {
    std::string path;  // as sent
    bool writable = false;
    std::optional<std::string> error;

    common::ojson to_json() const;
};

// Path of the completion marker for the current run mode and user data root.
std::filesystem::path onboarding_marker_path();

// True while the marker does not exist.
bool needs_onboarding();

// Writes the marker ({completed_at, data_root, skipped}, indented by two, non-ASCII escaped, no
// final line end) atomically, creating its folder, and answers its content. Without data_root
// the market-data root is resolved now.
common::ojson mark_onboarding_complete(bool skipped = false,
                                       const std::optional<std::filesystem::path>& data_root = std::nullopt);

// Creates the folder, writes and removes the probe file; when that works the folder becomes the
// user data root (the pointer is written as an absolute path). A file-system failure is
// answered with writable false and the system's text; the pointer is then left alone.
DataRootChoice choose_data_root(const std::string& candidate);

// Imports a StrategyQuant X export into data_root inside the call and answers the import
// summary {symbol, granularity, rows_read, rows_written, min_timestamp, max_timestamp,
// unexpected_gaps, warnings}. The importer's invalid-input errors pass on (400).
common::ojson import_first_dataset_from_sqx(const std::filesystem::path& csv_path, const std::string& symbol,
                                            double tz_offset_hours, const std::optional<std::string>& price_side,
                                            const std::filesystem::path& data_root);

// Downloads every hour of [start, end] of the instrument's feed name (its dukascopy_symbol, else
// the symbol), stores ticks under the symbol in data_root inside the call and answers the
// download summary {symbol, hours_total, hours_ok, hours_empty, hours_not_found, hours_error,
// ticks_downloaded, rows_written}. Hours that fail are counted, not raised.
common::ojson import_first_dataset_from_dukascopy(const std::string& symbol, const data::CalendarDate& start,
                                                  const data::CalendarDate& end,
                                                  const std::filesystem::path& data_root);

// GET /api/onboarding/status and the POST routes of the wizard. refresh_roots saves the live
// sessions and builds every manager again once a new data folder has been chosen.
void register_onboarding_routes(http::App& app, AppState& state, std::function<void()> refresh_roots);

}  // namespace corvane::ui
