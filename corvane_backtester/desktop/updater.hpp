#pragma once

// Whole-installer updates: the cache folder, the verified download and the silent launch.
// A downloaded file is run only after its SHA-256 digest matched the one the service published.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::updater {

inline constexpr long DEFAULT_TIMEOUT_SECONDS = 30;  // connecting, and each read
inline constexpr std::size_t CHUNK_SIZE = 1'048'576;
inline constexpr long MAX_REDIRECTS = 10;
inline constexpr std::string_view INSTALLER_PREFIX = "CorvaneBacktester-Setup-";
inline constexpr std::string_view INSTALLER_SUFFIX = ".exe";
inline constexpr std::array<std::string_view, 3> SILENT_INSTALL_ARGS = {"/VERYSILENT", "/SUPPRESSMSGBOXES",
                                                                        "/NORESTART"};

class UpdaterError : public common::CorvaneError {
public:
    using CorvaneError::CorvaneError;
};

// No connection, a time-out, or a status other than 200.
class UpdaterNetworkError : public UpdaterError {
public:
    using UpdaterError::UpdaterError;
};

// The digest did not match: the file was discarded and is never run.
class UpdaterIntegrityError : public UpdaterError {
public:
    using UpdaterError::UpdaterError;
};

// Silent install exists for the Windows installer only.
class UpdaterPlatformError : public UpdaterError {
public:
    using UpdaterError::UpdaterError;
};

// "CorvaneBacktester-Setup-<version>.exe", the same name on every platform.
std::string installer_file_name(std::string_view version);

// Bytes done and bytes total (0 when the server sent no length), after each written chunk.
using ProgressCallback = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Lowercase hex SHA-256 of a file, read in CHUNK_SIZE pieces; IoError when unreadable.
std::string sha256_file(const std::filesystem::path& file);

// Streams url into the cache folder (created when missing), checks it against expected_sha256
// and renames it to installer_file_name(version), replacing an earlier file of that version.
// The bytes go to a temporary file of this download alone ("<installer>.<12 hex>.part"), so two
// downloads of one version at the same time never write or delete each other's file; the last
// verified one to finish is the one left in place. Raises UpdaterNetworkError,
// UpdaterIntegrityError or UpdaterError; no partial file stays behind.
std::filesystem::path download_installer(const std::string& url, const std::string& version,
                                         const std::string& expected_sha256,
                                         const std::optional<std::filesystem::path>& cache_dir = std::nullopt,
                                         long timeout_seconds = DEFAULT_TIMEOUT_SECONDS,
                                         const ProgressCallback& progress = {});

// Starts the installer silently and detached. Raises UpdaterPlatformError on every platform
// but Windows, UpdaterError when the file is gone or cannot be started.
void launch_installer(const std::filesystem::path& installer);

}  // namespace corvane::updater
