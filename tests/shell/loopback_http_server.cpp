#include "loopback_http_server.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::test {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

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

std::string response(int status, const std::string& reason, const std::string& content_type,
                     const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(const std::string& address) : address_(address) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket() failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("bad address");
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("cannot listen on " + address + ": " + reason);
    }
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    serve("/favicon.ico", "text/plain", "");
    thread_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(clients_mutex_);
        for (int fd : open_clients_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(client_threads_);
    }
    for (auto& t : threads) t.join();
}

std::string LoopbackHttpServer::base_url() const { return "http://" + address_ + ":" + std::to_string(port_); }

void LoopbackHttpServer::serve(const std::string& path, const std::string& content_type, const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    pages_[path] = Page{content_type, body};
}

std::optional<std::string> LoopbackHttpServer::wait_for_post(const std::string& path, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool arrived = posted_.wait_for(lock, timeout, [&] { return !posts_[path].empty(); });
    if (!arrived) return std::nullopt;
    return posts_[path].front();
}

void LoopbackHttpServer::accept_loop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // listener shut down
        }
        timeval timeout{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::lock_guard<std::mutex> lock(clients_mutex_);
        open_clients_.insert(client);
        // One thread per connection: the web view may hold an idle connection open.
        client_threads_.emplace_back([this, client] {
            handle(client);
            std::lock_guard<std::mutex> inner(clients_mutex_);
            open_clients_.erase(client);
            ::close(client);
        });
    }
}

void LoopbackHttpServer::handle(int client) {
    std::string data;
    char buffer[8192];
    std::size_t header_end = std::string::npos;
    while (header_end == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.append(buffer, static_cast<std::size_t>(n));
        header_end = data.find("\r\n\r\n");
    }
    const std::string head = data.substr(0, header_end);
    std::string body = data.substr(header_end + 4);

    const std::size_t first_space = head.find(' ');
    const std::size_t second_space = head.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) return;
    const std::string method = head.substr(0, first_space);
    std::string path = head.substr(first_space + 1, second_space - first_space - 1);
    if (const auto query = path.find('?'); query != std::string::npos) path.resize(query);

    std::size_t content_length = 0;
    const std::string lowered = lower(head);
    if (const auto at = lowered.find("\r\ncontent-length:"); at != std::string::npos) {
        content_length = std::stoul(lowered.substr(at + 17));
    }
    while (body.size() < content_length) {
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        body.append(buffer, static_cast<std::size_t>(n));
    }

    if (method == "POST") {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            posts_[path].push_back(body);
        }
        posted_.notify_all();
        send_all(client, response(200, "OK", "text/plain", "ok"));
        return;
    }
    std::optional<Page> page;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (auto it = pages_.find(path); it != pages_.end()) page = it->second;
    }
    if (!page) {
        send_all(client, response(404, "Not Found", "text/plain", "no encontrado"));
        return;
    }
    send_all(client, response(200, "OK", page->content_type, page->body));
}

}  // namespace corvane::test
