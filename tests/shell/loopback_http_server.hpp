#pragma once

// A loopback HTTP server for driving a real web view in tests: fixed pages for GET, and POST
// bodies collected for the test to wait on.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "loopback_server.hpp"

namespace corvane::test {

class LoopbackHttpServer {
public:
    // Binds an ephemeral port on `address` (any 127.x.y.z) and starts serving.
    explicit LoopbackHttpServer(const std::string& address = "127.0.0.1");
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    unsigned short port() const { return server_.port(); }
    std::string base_url() const { return server_.base_url(); }  // "http://127.0.0.1:<port>"

    void serve(const std::string& path, const std::string& content_type, const std::string& body);

    // The first body POSTed to `path`, once it arrives.
    std::optional<std::string> wait_for_post(const std::string& path, std::chrono::seconds timeout);

private:
    testing::LoopbackResponse answer(const testing::LoopbackRequest& request);

    std::mutex mutex_;
    std::condition_variable posted_;
    std::map<std::string, testing::LoopbackResponse> pages_;
    std::map<std::string, std::vector<std::string>> posts_;
    testing::LoopbackServer server_;  // last: its threads stop before the pages they read go away
};

}  // namespace corvane::test
