#pragma once
// Test support: a plain HTTP/1.1 server on a loopback address, for stand-ins that must not share
// code with the program's own HTTP framework. Keep-alive, one thread per connection (a web view
// may hold idle connections open), every request answered by one handler.
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

struct LoopbackRequest {
    std::string method;
    std::string path;                            // without the query
    std::string query;                           // after '?', empty when there is none
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
};

struct LoopbackResponse {
    int status = 200;
    std::string content_type = "text/plain";
    std::string body;
};

class LoopbackServer {
public:
    // Called on the connection's thread, so concurrently for parallel connections.
    using Handler = std::function<LoopbackResponse(const LoopbackRequest&)>;

    // Binds an ephemeral port on `address` (any 127.x.y.z) and starts serving.
    explicit LoopbackServer(Handler handler, const std::string& address = "127.0.0.1");
    // Closes the listener and every open connection, and joins their threads.
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    const std::string& address() const { return address_; }
    unsigned short port() const { return port_; }
    std::string base_url() const;  // "http://127.0.0.1:<port>"

private:
    void accept_loop();
    void serve_connection(int client);

    Handler handler_;
    std::string address_;
    int listener_ = -1;
    unsigned short port_ = 0;
    std::thread acceptor_;

    std::mutex clients_mutex_;
    std::set<int> open_clients_;
    std::vector<std::thread> client_threads_;
};

}  // namespace corvane::testing
