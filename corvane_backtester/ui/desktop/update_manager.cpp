/*
 * Downloads installers on background threads and keeps one record per download in a job table that
 * pollers read. start_download checks for an update, enters the record and starts the thread; the
 * thread writes progress and the final state, and get_download reads them back by id. A job must
 * be entered before its thread starts and closed once, by job_finished or by abandon.
 * resolve_installer_path stands apart from the jobs and confines a path to the cache folder.
 */
#include "corvane_backtester/ui/desktop/update_manager.hpp"

#include <algorithm>
#include <system_error>

#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/desktop/update_check.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Must match the length of the ids start_download takes from random_hex12; otherwise get_download
// would refuse ids that were really issued.
constexpr std::size_t kDownloadIdLength = 12;
constexpr const char* kNoUpdate = "No hay una actualización disponible.";
constexpr const char* kUnknownDownload = "descarga de actualización desconocida: ";

auto manager_log() { return logging::get_logger("corvane_backtester.ui.update_manager"); }

}  // namespace

// Every key is written in each state; installer_path and error are null until the download ends
// one way or the other.
ojson to_json(const UpdateDownloadRecord& record) {
    ojson out;
    out["download_id"] = record.download_id;
    out["version"] = record.version;
    out["status"] = record.status;
    out["bytes_downloaded"] = record.bytes_downloaded;
    out["bytes_total"] = record.bytes_total;
    out["installer_path"] = common::value_or_null(record.installer_path);
    out["error"] = common::value_or_null(record.error);
    return out;
}

UpdateManager::UpdateManager(std::string current_version, std::optional<fs::path> cache_root)
    : current_version_(std::move(current_version)), cache_root_(std::move(cache_root)) {}

fs::path UpdateManager::cache_dir() const { return paths::resolve_update_cache_dir(cache_root_); }

std::string UpdateManager::start_download() {
    const auto check = update_check::check_for_update(current_version_);
    // A digest made only of whitespace counts as missing, so no download starts without something
    // to verify against.
    const bool has_digest = check.sha256 && !common::strip(*check.sha256).empty();
    if (!check.has_update || !check.download_url || !check.latest_version || !has_digest) {
        throw NoUpdateAvailableError(kNoUpdate);
    }
    const std::string id = common::random_hex12();
    UpdateDownloadRecord record;
    record.download_id = id;
    record.version = *check.latest_version;
    // Entered before the thread starts, so the thread's first update already has a record to
    // change.
    jobs_->begin(id, std::move(record));

    // The thread gets copies and a share of the table instead of this, so a download that outlives
    // the manager still has valid data to work on.
    auto jobs = jobs_;
    const std::string url = *check.download_url;
    const std::string version = *check.latest_version;
    const std::string digest = *check.sha256;
    const auto cache_root = cache_root_;
    try {
        logging::start_daemon_thread("actualizacion-" + id, [jobs, id, url, version, digest, cache_root] {
            try {
                const auto progress = [&jobs, &id](std::uint64_t done, std::uint64_t total) {
                    jobs->update(id, [&](UpdateDownloadRecord& r) {
                        r.bytes_downloaded = done;
                        r.bytes_total = total;
                    });
                };
                const fs::path installer = updater::download_installer(url, version, digest, cache_root,
                                                                       updater::DEFAULT_TIMEOUT_SECONDS, progress);
                // Status and path go in through one update, so "done" is not published as a
                // separate step ahead of its path.
                jobs->update(id, [&](UpdateDownloadRecord& r) {
                    r.status = "done";
                    r.installer_path = installer.string();
                });
            } catch (const updater::UpdaterError& failure) {
                // A failure the updater foresees is logged as a warning with its message; anything
                // else falls to the next handler and is logged as an error with the exception.
                // Both end the record at "error", so a poller is not left watching "running".
                manager_log()->warn("descarga de actualización {}: {}", id, failure.what());
                const std::string text = failure.what();
                jobs->update(id, [&](UpdateDownloadRecord& r) {
                    r.status = "error";
                    r.error = text;
                });
            } catch (...) {
                const auto error = std::current_exception();
                logging::log_exception(*manager_log(), spdlog::level::err,
                                       "descarga de actualización " + id + ": fallo inesperado", error);
                const std::string text = logging::exception_text(error);
                jobs->update(id, [&](UpdateDownloadRecord& r) {
                    r.status = "error";
                    r.error = text;
                });
            }
            // Reached after success and after either handler, so a failed download also stops
            // counting as running for wait_idle.
            jobs->job_finished();
        });
    } catch (...) {
        // With no thread, nobody would call job_finished. The job is withdrawn here, and the
        // caller gets the exception instead of an id.
        jobs_->abandon(id);
        throw;
    }
    return id;
}

ojson UpdateManager::get_download(const std::string& download_id) const {
    // An id not of our form cannot name a job and is never looked up.
    if (!common::is_hex_id(download_id, kDownloadIdLength))
        throw UpdateDownloadNotFoundError(kUnknownDownload + download_id);
    // An unknown id gets the same error as a malformed one.
    const auto record = jobs_->find(download_id);
    if (!record) throw UpdateDownloadNotFoundError(kUnknownDownload + download_id);
    return to_json(*record);
}

std::optional<fs::path> UpdateManager::resolve_installer_path(const std::string& text) const {
    if (text.empty()) return std::nullopt;
    std::error_code ec;
    // Both paths are brought to the same resolved form before they are compared. weakly_canonical
    // accepts a tail that does not exist yet, so a cache folder not created so far is no error
    // here.
    const fs::path cache = fs::weakly_canonical(fs::absolute(cache_dir(), ec), ec);
    if (ec) return std::nullopt;
    const fs::path candidate = fs::weakly_canonical(fs::absolute(fs::path(text), ec), ec);
    if (ec) return std::nullopt;
    // Compares whole path components, not characters: with the cache at /c/up, /c/up/a.exe passes,
    // while /c/up-old/a.exe differs at "up-old". A candidate used up together with the cache path
    // is the folder itself and is refused too.
    auto [cache_end, candidate_it] = std::mismatch(cache.begin(), cache.end(), candidate.begin(), candidate.end());
    if (cache_end != cache.end() || candidate_it == candidate.end()) return std::nullopt;
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    // Answers the resolved path, not the caller's text, so the file used is the one that was
    // checked.
    return candidate;
}

}  // namespace corvane::ui
