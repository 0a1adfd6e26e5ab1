#include "dukascopy_feed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvane::testing {

namespace {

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

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

FeedStandIn::FeedStandIn() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw std::runtime_error("socket() failed");
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 64) != 0) {
        const std::string why = std::strerror(errno);
        ::close(listener_);
        throw std::runtime_error("cannot listen on loopback: " + why);
    }
    socklen_t length = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

FeedStandIn::~FeedStandIn() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> threads;
    {
        const std::lock_guard<std::mutex> lock(clients_mutex_);
        for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(client_threads_);
    }
    for (auto& t : threads) t.join();
}

std::string FeedStandIn::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/datafeed";
}

void FeedStandIn::answer(const std::string& path, std::vector<Answer> answers) {
    const std::lock_guard<std::mutex> lock(mutex_);
    answers_[path] = std::move(answers);
    served_[path] = 0;
}

void FeedStandIn::answer_others(Answer answer) {
    const std::lock_guard<std::mutex> lock(mutex_);
    others_ = std::move(answer);
}

std::size_t FeedStandIn::requests(const std::string& path) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = log_.find(path);
    return it == log_.end() ? 0 : it->second.size();
}

std::size_t FeedStandIn::total_requests() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::size_t n = 0;
    for (const auto& [path, times] : log_) n += times.size();
    return n;
}

std::vector<FeedStandIn::Clock::time_point> FeedStandIn::arrivals(const std::string& path) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto it = log_.find(path);
    return it == log_.end() ? std::vector<Clock::time_point>{} : it->second;
}

void FeedStandIn::forget_requests() {
    const std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
}

FeedStandIn::Answer FeedStandIn::next_answer(const std::string& path) {
    const std::lock_guard<std::mutex> lock(mutex_);
    log_[path].push_back(Clock::now());
    const auto it = answers_.find(path);
    if (it == answers_.end() || it->second.empty()) return others_;
    std::size_t& served = served_[path];
    const Answer a = it->second[std::min(served, it->second.size() - 1)];
    ++served;
    return a;
}

void FeedStandIn::accept_loop() {
    for (;;) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // listener shut down
        }
        timeval timeout{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const std::lock_guard<std::mutex> lock(clients_mutex_);
        clients_.insert(client);
        client_threads_.emplace_back([this, client] {
            serve_connection(client);
            const std::lock_guard<std::mutex> inner(clients_mutex_);
            clients_.erase(client);
            ::close(client);
        });
    }
}

// Requests on one connection one after another until the client closes it.
void FeedStandIn::serve_connection(int client) {
    std::string pending;
    char buffer[8192];
    for (;;) {
        std::size_t header_end = pending.find("\r\n\r\n");
        while (header_end == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            pending.append(buffer, static_cast<std::size_t>(n));
            header_end = pending.find("\r\n\r\n");
        }
        const std::string head = pending.substr(0, header_end);
        pending.erase(0, header_end + 4);  // GET requests carry no body

        const std::size_t first = head.find(' ');
        const std::size_t second = head.find(' ', first + 1);
        if (first == std::string::npos || second == std::string::npos) return;
        std::string path = head.substr(first + 1, second - first - 1);
        if (const auto query = path.find('?'); query != std::string::npos) path.resize(query);
        const bool close_after = lower(head).find("\r\nconnection: close") != std::string::npos;

        const Answer a = next_answer(path);
        const std::string response = "HTTP/1.1 " + std::to_string(a.status) + " " +
                                     reason(a.status) +
                                     "\r\nContent-Type: application/octet-stream"
                                     "\r\nContent-Length: " +
                                     std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
        if (!send_all(client, response) || close_after) return;
    }
}

}  // namespace corvane::testing
