/*
 * Holds the running version and the update cache folder, and decides whether a text names an
 * installer inside that folder.
 */
#include "corvane_backtester/ui/update_manager.hpp"

#include <system_error>

#include "corvane_backtester/paths/paths.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;

UpdateManager::UpdateManager(std::string current_version, std::optional<fs::path> cache_root)
    : current_version_(std::move(current_version)), cache_root_(std::move(cache_root)) {}

fs::path UpdateManager::cache_dir() const { return paths::resolve_update_cache_dir(cache_root_); }

// Both paths are made absolute and canonical, then compared component by component, not as text:
// with a cache of /a/upd, /a/upd/x.exe passes while /a/upd2/x.exe and /a/upd itself give nullopt.
// File system errors also give nullopt.
std::optional<fs::path> UpdateManager::resolve_installer_path(const std::string& text) const {
  if (text.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path cache = fs::weakly_canonical(fs::absolute(cache_dir(), ec), ec);
  if (ec) return std::nullopt;
  const fs::path candidate = fs::weakly_canonical(fs::absolute(fs::path(text), ec), ec);
  if (ec) return std::nullopt;
  auto [cache_end, candidate_it] = std::mismatch(cache.begin(), cache.end(), candidate.begin(), candidate.end());
  if (cache_end != cache.end() || candidate_it == candidate.end()) return std::nullopt;
  if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
  return candidate;
}

void launch_installer(const fs::path&) {
  throw UpdaterPlatformError("La actualización automática solo está disponible en Windows por ahora.");
}

}  // namespace corvane::ui
