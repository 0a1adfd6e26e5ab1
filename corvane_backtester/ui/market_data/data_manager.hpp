#pragma once

// The front end's gateway to market data: what is stored, what can be downloaded, Dukascopy
// downloads, incremental updates and dataset-bundle downloads as background jobs polled by id,
// and deletion. Job records live in memory only, under the manager's one lock, which is never
// held while a job works or files are read or written. Job threads keep the records alive
// through a shared table, so a manager dropped by the wizard's rebuild never leaves a running
// job pointing at freed memory (its records just can no longer be polled).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/dukascopy.hpp"

namespace corvane::ui {

// An unknown job id (404 with the message alone).
class DownloadNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

// The stored-symbols list of a data root (answer of GET /api/symbols): one entry per stored
// symbol, sorted, with its granularities, time range and the catalogue's trading fields.
common::ojson stored_symbols(const std::filesystem::path& data_root);

// Seams for what lies outside the machine; the defaults call the real feed and bundle host.
struct DataManagerOptions {
    // Bundle host base URL; the environment or built-in default when absent.
    std::optional<std::string> bundles_base_url;
    // The current instant, for the incremental update's range; common::now_utc when empty.
    std::function<common::UtcMicros()> now;
};

class DataManager {
public:
    explicit DataManager(std::filesystem::path data_root, DataManagerOptions options = {});
    ~DataManager();
    DataManager(const DataManager&) = delete;
    DataManager& operator=(const DataManager&) = delete;

    const std::filesystem::path& data_root() const { return data_root_; }

    // Stored symbols with catalogue description, per-granularity rows, bytes, years and range.
    common::ojson inventory() const;
    // Every catalogue symbol with description, asset class and feed name, sorted by symbol.
    common::ojson downloadable_symbols() const;

    // Validates and starts a download job; answers its id at once. BadInputError for an unknown
    // symbol, a reversed range or an unknown granularity.
    std::string start_download(const std::string& symbol, const data::CalendarDate& start,
                               const data::CalendarDate& end, const std::string& granularity = "tick",
                               const std::string& kind = "download");
    // From the UTC day of the newest stored row to yesterday (UTC), in the stored granularities.
    std::string start_update(const std::string& symbol);
    // The record as a map; DownloadNotFoundError "descarga desconocida: {id}".
    common::ojson get_download(const std::string& download_id) const;

    // The bundle host's manifest; an empty list when it cannot be had.
    common::ojson bundles_manifest() const;
    // Learns the symbol from the manifest when the catalogue lacks it, then starts the job.
    std::string start_bundle_download(const std::string& symbol);
    // DownloadNotFoundError "descarga de paquete desconocida: {id}".
    common::ojson get_bundle_download(const std::string& download_id) const;

    // "tick" or "m1" deletes that granularity, none deletes both; any other text is refused with
    // BadInputError before anything is deleted.
    common::ojson delete_data(const std::string& symbol, const std::optional<std::string>& granularity);

    // Waits until no job of this manager runs (tests, orderly tools); jobs never end early.
    void wait_idle() const;

    struct Jobs;

private:
    std::filesystem::path data_root_;
    DataManagerOptions options_;
    std::shared_ptr<Jobs> jobs_;
};

}  // namespace corvane::ui
