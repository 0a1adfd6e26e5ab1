#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvane_backtester/ui/http/request.hpp"

namespace corvane::http {

namespace detail {
// The transport behind a WsConnection; the server's implementation lives on the event loop.
class WsChannel {
public:
    virtual ~WsChannel() = default;
    virtual void send_text(std::string text) = 0;
    virtual void close() = 0;
    virtual void set_on_message(std::function<void(std::string)> callback) = 0;
    virtual void set_on_close(std::function<void()> callback) = 0;
    virtual void when_drained(std::function<void()> callback) = 0;
    virtual bool is_open() const = 0;
};
}  // namespace detail

// One accepted WebSocket connection. Callbacks run on the event loop thread. Calls from other
// threads are handed to the loop. Sends are queued and written one after another; after the
// connection ended every call is a no-op.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    WsConnection(Request request, std::weak_ptr<detail::WsChannel> channel);

    void send_text(std::string text);
    // Closes after the queued messages were written.
    void close();
    void on_message(std::function<void(std::string)> callback);
    // Called once when the connection ended, whoever closed it; at once when it already has.
    void on_close(std::function<void()> callback);
    // Runs callback on the loop once every queued message was written (at once when none is
    // queued, or when the connection has ended): producers that must not outrun the client wait
    // for it before queueing more.
    void when_drained(std::function<void()> callback);
    const Request& request() const { return request_; }
    bool is_open() const;

private:
    Request request_;
    std::weak_ptr<detail::WsChannel> channel_;
};

using WsHandler = std::function<void(std::shared_ptr<WsConnection>)>;

}  // namespace corvane::http
