#pragma once
// Installer download jobs with polled progress, and the one check the shell's bridge needs
// before it launches an installer. Built once with the application and kept across the
// first-run wizard's rebuild, so download ids stay valid.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/desktop/updater.hpp"
#include "corvane_backtester/ui/job_table.hpp"

namespace corvane::ui {

using updater::launch_installer;
using updater::UpdaterError;
using updater::UpdaterPlatformError;

// A download was asked for while nothing newer (with a published digest) exists.
class NoUpdateAvailableError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

class UpdateDownloadNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

// One download; goes from "running" to "done" or "error" and never changes afterwards.
struct UpdateDownloadRecord {
    std::string download_id;
    std::string version;
    std::string status = "running";
    std::uint64_t bytes_downloaded = 0;
    std::uint64_t bytes_total = 0;  // 0 when the server sent no length
    std::optional<std::string> installer_path;
    std::optional<std::string> error;
};

common::ojson to_json(const UpdateDownloadRecord& record);

class UpdateManager {
public:
    UpdateManager(std::string current_version, std::optional<std::filesystem::path> cache_root);

    const std::string& current_version() const { return current_version_; }
    std::filesystem::path cache_dir() const;

    // Checks again (a client's earlier check is never trusted) and starts the download on a
    // daemon thread; answers the id at once. NoUpdateAvailableError when there is nothing newer
    // or the service published no URL, version or digest.
    std::string start_download();

    // The record as an object; UpdateDownloadNotFoundError for an id never issued.
    common::ojson get_download(const std::string& download_id) const;

    // Blocks until no download runs. For tests and orderly shutdown.
    void wait_idle() const { jobs_->wait_idle(); }

    // The page's text is never trusted as a path: it must name an existing regular file inside
    // the cache folder once links and ".." are resolved.
    std::optional<std::filesystem::path> resolve_installer_path(const std::string& text) const;

private:
    std::string current_version_;
    std::optional<std::filesystem::path> cache_root_;
    std::shared_ptr<JobTable<UpdateDownloadRecord>> jobs_ = std::make_shared<JobTable<UpdateDownloadRecord>>();
};

}  // namespace corvane::ui
