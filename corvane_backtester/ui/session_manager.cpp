/*
 * Keeps the two root paths it is built with and answers an empty list of saved sessions.
 */
#include "corvane_backtester/ui/session_manager.hpp"

namespace corvane::ui {

SessionManager::SessionManager(std::filesystem::path data_root, std::filesystem::path sessions_root)
    : data_root_(std::move(data_root)), sessions_root_(std::move(sessions_root)) {}

std::vector<std::string> SessionManager::save_all_active() { return {}; }

}  // namespace corvane::ui
