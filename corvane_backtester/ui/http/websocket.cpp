/*
 * Forwards every call to a channel held by weak pointer, so a handler that keeps its connection
 * object neither prolongs the transport's life nor reaches a freed one. Each call here locks that
 * pointer anew; once the channel is gone, commands do nothing and queries report closed and empty.
 */
#include "corvane_backtester/ui/http/websocket.hpp"

namespace corvane::http {

WsConnection::WsConnection(Request request, std::weak_ptr<detail::WsChannel> channel)
    : request_(std::move(request)), channel_(std::move(channel)) {}

void WsConnection::send_text(std::string text) {
    if (auto channel = channel_.lock()) channel->send_text(std::move(text));
}

void WsConnection::close() {
    if (auto channel = channel_.lock()) channel->close();
}

void WsConnection::on_message(std::function<void(std::string)> callback) {
    if (auto channel = channel_.lock()) channel->set_on_message(std::move(callback));
}

void WsConnection::on_close(std::function<void()> callback) {
    if (auto channel = channel_.lock()) {
        channel->set_on_close(std::move(callback));
    } else if (callback) {
        // Already gone: tell the caller at once, as promised.
        callback();
    }
}

void WsConnection::when_drained(std::function<void()> callback) {
    if (auto channel = channel_.lock()) {
        channel->when_drained(std::move(callback));
    } else if (callback) {
        // Nothing is left to write, so a waiting producer goes on instead of hanging. This runs in
        // the caller's thread, inside the call.
        callback();
    }
}

bool WsConnection::is_open() const {
    auto channel = channel_.lock();
    return channel && channel->is_open();
}

std::size_t WsConnection::queued_bytes() const {
    auto channel = channel_.lock();
    return channel ? channel->queued_bytes() : 0;
}

}  // namespace corvane::http
