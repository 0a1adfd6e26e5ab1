#pragma once
// Registry of live replay sessions. It belongs to the server's event loop: other threads reach
// it only through EventLoop::call. Replay sessions fill it in; until then it holds none.
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::ui {

class SessionManager {
public:
    SessionManager(std::filesystem::path data_root, std::filesystem::path sessions_root);

    const std::filesystem::path& data_root() const { return data_root_; }
    const std::filesystem::path& sessions_root() const { return sessions_root_; }

    // Pauses every playing session and saves every live one; answers the ids saved.
    std::vector<std::string> save_all_active();

private:
    std::filesystem::path data_root_;
    std::filesystem::path sessions_root_;
};

}  // namespace corvane::ui
