/*
 * Runs a small HTTP server on a loopback address, with a handler callback supplying the responses.
 * The constructor listens before it starts the accept thread, so clients can connect as soon as it
 * returns. accept_loop gives each connection its own thread, in which serve_connection reads a
 * request, calls the handler and replies, over and over. The handler can therefore run on several
 * threads at once, and no lock is held around it. clients_mutex_ guards the open descriptors and
 * the thread list, which the destructor needs to wake and join everything.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

namespace corvane::testing {

namespace {

// Tested before each further read, so the buffer can pass this limit by up to one 8192-byte read
// before the 431 reply.
constexpr std::size_t kMaxHead = 64 * 1024;

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// send() may accept only part of the data, so the loop continues from the first unsent byte.
// MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the test
// program.
bool send_all(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Appends what the peer sends next; false once it closed, failed or the receive time-out ran out.
bool receive_more(int fd, std::string& into) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
}

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// Content-Length always states the size of the body, even for a HEAD reply, where the body itself
// is not sent.
std::string head_of(const LoopbackResponse& response, bool keep_alive) {
    return "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) +
           "\r\nContent-Type: " + response.content_type +
           "\r\nContent-Length: " + std::to_string(response.body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: " + (keep_alive ? "keep-alive" : "close") + "\r\n\r\n";
}

// The request line and header fields; nullopt when they are not HTTP.
std::optional<LoopbackRequest> parse_head(const std::string& head, std::string& version) {
    const std::size_t line_end = std::min(head.find("\r\n"), head.size());
    const std::string line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    // If there is no first space the search is skipped, since npos + 1 would wrap round to 0.
    const std::size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos || first == 0) return std::nullopt;
    LoopbackRequest request;
    request.method = line.substr(0, first);
    request.path = line.substr(first + 1, second - first - 1);
    version = line.substr(second + 1);
    if (request.path.empty() || version.rfind("HTTP/", 0) != 0) return std::nullopt;
    // "/a?b=1" becomes path "/a" and query "b=1"; the query is copied before the path is cut.
    if (const auto q = request.path.find('?'); q != std::string::npos) {
        request.query = request.path.substr(q + 1);
        request.path.resize(q);
    }
    // at rests on the line break before the next field, which is why each round starts two
    // characters further on. It equals the size of the head after the last field.
    std::size_t at = line_end;
    while (at < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = std::min(head.find("\r\n", start), head.size());
        const std::string field = head.substr(start, end - start);
        at = end;
        if (field.empty()) continue;
        const auto colon = field.find(':');
        if (colon == std::string::npos || colon == 0) return std::nullopt;
        // Lower-case names let the later lookups ignore the case the client used. A repeated field
        // keeps its last value.
        request.headers[lower(field.substr(0, colon))] = trim(field.substr(colon + 1));
    }
    return request;
}

}  // namespace

LoopbackServer::LoopbackServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)), address_(address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
        throw std::invalid_argument("not a loopback address: " + address);
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket() failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
        // The text is taken before close(), which may overwrite errno. The destructor does not run
        // when a constructor throws, so the socket is closed here.
        const std::string why = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("cannot listen on " + address + ": " + why);
    }
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackServer::~LoopbackServer() {
    ::shutdown(listener_, SHUT_RDWR);  // wakes accept()
    // Once the acceptor has ended, no further client can be added, so the set and the list below
    // are complete.
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(clients_mutex_);
        // A client thread erases and closes its descriptor under this same lock, so no number in
        // the set has been closed and reused.
        for (int fd : open_clients_) ::shutdown(fd, SHUT_RDWR);  // wakes recv() on idle keep-alive connections
        // The threads are moved out and joined after the lock is released: each needs the lock to
        // finish, and joining while holding it would deadlock.
        threads.swap(client_threads_);
    }
    for (auto& t : threads) t.join();
}

std::string LoopbackServer::base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }

void LoopbackServer::accept_loop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // listener shut down
        }
        // Each recv waits ten seconds at most, so a silent connection is dropped after that.
        timeval timeout{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const std::lock_guard lock(clients_mutex_);
        // Registered before its thread starts, so the destructor can find every connection that
        // has a thread.
        open_clients_.insert(client);
        client_threads_.emplace_back([this, client] {
            serve_connection(client);
            const std::lock_guard inner(clients_mutex_);
            open_clients_.erase(client);
            ::close(client);
        });
    }
}

// Requests on one connection one after another until either side closes it.
void LoopbackServer::serve_connection(int client) {
    // Holds bytes received beyond the current request, so a client may send the next one without
    // waiting for the reply.
    std::string pending;
    for (;;) {
        std::size_t head_end = pending.find("\r\n\r\n");
        while (head_end == std::string::npos) {
            if (pending.size() > kMaxHead) {
                send_all(client, head_of({431, "text/plain", ""}, false));
                return;
            }
            if (!receive_more(client, pending)) return;
            head_end = pending.find("\r\n\r\n");
        }
        std::string version;
        auto request = parse_head(pending.substr(0, head_end), version);
        pending.erase(0, head_end + 4);
        if (!request) {
            send_all(client, head_of({400, "text/plain", "bad request"}, false));
            return;
        }
        // Chunked request bodies are not needed by any stand-in; refusing them keeps the framing sound.
        if (request->headers.count("transfer-encoding") != 0) {
            send_all(client, head_of({501, "text/plain", "chunked bodies are not supported"}, false));
            return;
        }
        std::size_t length = 0;
        if (const auto it = request->headers.find("content-length"); it != request->headers.end()) {
            const std::string& text = it->second;
            // The whole value must be a number that fits: "12x" stops early, while an empty value,
            // "-1" or an overflow gives an error. Each gets a 400.
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
            if (error != std::errc{} || end != text.data() + text.size()) {
                send_all(client, head_of({400, "text/plain", "bad content-length"}, false));
                return;
            }
        }
        // A peer that stops before the full body gets no reply, and the handler is not called.
        while (pending.size() < length) {
            if (!receive_more(client, pending)) return;
        }
        request->body = pending.substr(0, length);
        pending.erase(0, length);

        const std::string connection =
            lower(request->headers.count("connection") ? request->headers["connection"] : "");
        // HTTP/1.0 connections stay open only on request; other versions stay open unless the
        // client asks to close.
        const bool keep_alive = version == "HTTP/1.0" ? connection.find("keep-alive") != std::string::npos
                                                      : connection.find("close") == std::string::npos;
        LoopbackResponse response;
        try {
            response = handler_(*request);
        } catch (const std::exception& e) {
            // The exception text becomes the body of a 500, so it reaches the client and the
            // connection can go on.
            response = {500, "text/plain", e.what()};
        }
        std::string wire = head_of(response, keep_alive);
        // A body after a HEAD reply would be read as the start of the next response.
        if (request->method != "HEAD") wire += response.body;
        if (!send_all(client, wire) || !keep_alive) return;
    }
}

}  // namespace corvane::testing
