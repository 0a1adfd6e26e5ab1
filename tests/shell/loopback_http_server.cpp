/*
 * Answers GET requests from a table of pages and keeps POST bodies by path, waking tests that wait
 * for one. Server callbacks and test calls share both maps under one mutex.
 */
#include "loopback_http_server.hpp"

namespace corvane::test {

// pages_ is declared before server_, so the table exists before the first request can arrive.
LoopbackHttpServer::LoopbackHttpServer(const std::string& address)
    : pages_{{"/favicon.ico", {200, "text/plain", ""}}},
      server_([this](const testing::LoopbackRequest& request) { return answer(request); }, address) {}

void LoopbackHttpServer::serve(const std::string& path, const std::string& content_type, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = testing::LoopbackResponse{200, content_type, body};
}

std::optional<std::string> LoopbackHttpServer::wait_for_post(const std::string& path, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate also finds a body that arrived before the wait began.
    const bool arrived = posted_.wait_for(lock, timeout, [&] { return !posts_[path].empty(); });
    if (!arrived) return std::nullopt;
    return posts_[path].front();
}

testing::LoopbackResponse LoopbackHttpServer::answer(const testing::LoopbackRequest& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (request.method == "POST") {
        posts_[request.path].push_back(request.body);
        posted_.notify_all();
        return {200, "text/plain", "ok"};
    }
    if (auto it = pages_.find(request.path); it != pages_.end()) return it->second;
    return {404, "text/plain", "no encontrado"};
}

}  // namespace corvane::test
