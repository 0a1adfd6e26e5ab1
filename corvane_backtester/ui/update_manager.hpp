#pragma once
// Installer downloads and their launch. The update check, the download jobs and their routes
// come with the updater; the shell already needs the two checks below for its bridge.
#include <filesystem>
#include <optional>
#include <string>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::ui {

class UpdaterError : public common::CorvaneError {
 public:
  using CorvaneError::CorvaneError;
};

// Silent install exists for the Windows installer only.
class UpdaterPlatformError : public UpdaterError {
 public:
  using UpdaterError::UpdaterError;
};

class UpdateManager {
 public:
  UpdateManager(std::string current_version, std::optional<std::filesystem::path> cache_root);

  const std::string& current_version() const { return current_version_; }
  std::filesystem::path cache_dir() const;

  // The page's text is never trusted as a path: it must name an existing regular file inside
  // the cache folder once links and ".." are resolved.
  std::optional<std::filesystem::path> resolve_installer_path(const std::string& text) const;

 private:
  std::string current_version_;
  std::optional<std::filesystem::path> cache_root_;
};

// Starts the installer silently, detached. Raises UpdaterPlatformError on this platform.
void launch_installer(const std::filesystem::path& installer);

}  // namespace corvane::ui
