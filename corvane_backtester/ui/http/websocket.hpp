#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "corvane_backtester/ui/http/request.hpp"

namespace corvane::http {

// The largest incoming message. It sits a little above the largest message any handler takes
// (1 MiB), so that a message just past that still reaches the handler's own refusal and the
// connection stays; a larger one fails the connection with close code 1009.
inline constexpr std::size_t kWsMessageLimit = 1024 * 1024 + 64 * 1024;
// Past this many queued outgoing bytes the connection stops reading, so a client that sends
// without reading stops its own requests; reading resumes once the client has taken the queue
// down to kWsQueueResumeBytes.
inline constexpr std::size_t kWsQueuePauseBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kWsQueueResumeBytes = 1024 * 1024;
// A queue that would grow past this even so is a client that cannot keep up: what is not yet
// being written is dropped and the connection is closed with close code 1008.
inline constexpr std::size_t kWsQueueLimitBytes = 64 * 1024 * 1024;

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
    virtual std::size_t queued_bytes() const { return 0; }
};
}  // namespace detail

// One accepted WebSocket connection. Callbacks run on the event loop thread. Calls from other
// threads are handed to the loop. Sends are queued and written one after another (see the
// queue bounds above); after the connection ended every call is a no-op.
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
    // Bytes queued and not yet written to the client, from any thread.
    std::size_t queued_bytes() const;

private:
    Request request_;
    std::weak_ptr<detail::WsChannel> channel_;
};

using WsHandler = std::function<void(std::shared_ptr<WsConnection>)>;

}  // namespace corvane::http
