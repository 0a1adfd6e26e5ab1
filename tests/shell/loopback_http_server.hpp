#pragma once

// A minimal HTTP/1.1 server on a loopback address for driving a real web view in tests: fixed
// pages for GET, and POST bodies collected for the test to wait on.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

class LoopbackHttpServer {
public:
    // Binds an ephemeral port on `address` (any 127.x.y.z) and starts serving.
    explicit LoopbackHttpServer(const std::string& address = "127.0.0.1");
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    unsigned short port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"

    void serve(const std::string& path, const std::string& content_type, const std::string& body);

    // The first body POSTed to `path`, once it arrives.
    std::optional<std::string> wait_for_post(const std::string& path, std::chrono::seconds timeout);

private:
    void accept_loop();
    void handle(int client);

    struct Page {
        std::string content_type;
        std::string body;
    };

    std::string address_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable posted_;
    std::map<std::string, Page> pages_;
    std::map<std::string, std::vector<std::string>> posts_;
    std::mutex clients_mutex_;
    std::set<int> open_clients_;
    std::vector<std::thread> client_threads_;
};

}  // namespace corvane::test
