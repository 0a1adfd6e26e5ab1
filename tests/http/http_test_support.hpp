#pragma once

// A real server on loopback and a blocking WebSocket client (Beast); HTTP requests go through
// the shared test client in http_client.hpp.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"

namespace corvane::http::testing {

// An App served on 127.0.0.1 with an OS-chosen port, on a background thread.
class LiveServer {
public:
    explicit LiveServer(App& app, std::size_t workers = 4);
    ~LiveServer();
    unsigned short port() const { return server_->port(); }
    std::string url(const std::string& path) const;
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }
    Server& server() { return *server_; }

private:
    std::unique_ptr<Server> server_;
};

// A blocking WebSocket client.
class WsClient {
public:
    struct Handshake {
        bool accepted = false;
        int status = 0;
    };
    WsClient();
    ~WsClient();
    // `headers` are added to the upgrade request as (name, value) pairs.
    Handshake connect(unsigned short port, const std::string& target, std::optional<std::string> origin = std::nullopt,
                      std::vector<std::pair<std::string, std::string>> headers = {});
    void send(const std::string& text);
    // nullopt once the server closed the connection.
    std::optional<std::string> receive();
    void close();
    // The code of the server's close frame, once receive() has seen it (0 before).
    int close_code() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A temporary folder removed with the object.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);
// Regular files anywhere under dir (0 when it does not exist).
std::size_t count_files(const std::filesystem::path& dir);

}  // namespace corvane::http::testing
