/*
 * Serves the app over HTTP and WebSocket with one event loop and a pool of workers. An accepted
 * socket becomes a session that reads a header, checks and routes it, takes in the body, and runs
 * the handler on the pool, on the loop or as a deferred route. The response is written on the
 * loop, after which the session reads its next request or shuts the connection. A WebSocket
 * upgrade moves the stream into another kind of session. Sessions have no owner: the completions
 * of their pending work hold shared pointers, and results from other threads are posted back to
 * the loop.
 */
#include "corvane_backtester/ui/http/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/errors.hpp"
#include "corvane_backtester/ui/http/guard.hpp"
#include "corvane_backtester/ui/http/log.hpp"
#include "corvane_backtester/ui/http/server_impl.hpp"

#if defined(__linux__)
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace corvane::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using tcp = net::ip::tcp;

// 65536 bytes for a request header; a longer one is answered with 431 in on_header().
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
constexpr std::size_t kFirstReadSize = 4096;

constexpr const char* kBodyTooLarge = "El cuerpo de la solicitud es demasiado grande.";

// Connections waiting for a deferred answer. The answer may come from any thread, even after
// the server stopped: it is handed to the loop only while the server still serves, and the
// waiting connections are let go while the loop they belong to still exists.
class DeferredReplies : public std::enable_shared_from_this<DeferredReplies> {
public:
    explicit DeferredReplies(net::io_context& io) : io_(io) {}

    // Ids start at 1 and are not reused, so a late second answer cannot reach another request's
    // connection.
    std::uint64_t add(std::function<void(Response)> send) {
        std::lock_guard lock(mutex_);
        const std::uint64_t id = ++next_;
        waiting_.emplace(id, std::move(send));
        return id;
    }

    void deliver(std::uint64_t id, Response response) {
        // The lock is held through the post: stop() cannot finish in between, so io_ is touched
        // only while the server has not let go of it.
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        net::post(io_, [self = shared_from_this(), id, response = std::move(response)]() mutable {
            std::function<void(Response)> send;
            {
                std::lock_guard inner(self->mutex_);
                // The first answer takes the entry out; a later one for the same id finds nothing
                // and is ignored.
                const auto it = self->waiting_.find(id);
                if (it == self->waiting_.end()) return;
                send = std::move(it->second);
                self->waiting_.erase(it);
            }
            // Called with the mutex free, so whatever the send leads to may use this object again.
            send(std::move(response));
        });
    }

    void stop() {
        // Declared before the lock and so destroyed after it: the callbacks hold sessions, and
        // those are let go with the mutex free.
        std::map<std::uint64_t, std::function<void(Response)>> dropped;
        std::lock_guard lock(mutex_);
        stopped_ = true;
        dropped.swap(waiting_);
    }

private:
    net::io_context& io_;
    std::mutex mutex_;
    bool stopped_ = false;
    std::uint64_t next_ = 0;
    std::map<std::uint64_t, std::function<void(Response)>> waiting_;
};

// What the sessions share. It lives in Server::Impl and refers to the loop and pool there, so it
// must not be used after them; port stays 0 until the constructor has bound the socket.
struct ServerCore {
    App& app;
    EventLoop& loop;
    net::thread_pool& pool;
    ServerSettings settings;
    unsigned short port = 0;
    std::shared_ptr<DeferredReplies> deferred;
};

// A response with its serializer, written a piece at a time so that each piece gets the stall
// time-out.
template <class Body>
struct Outgoing {
    explicit Outgoing(bhttp::response<Body>&& m) : message(std::move(m)), serializer(message) {}
    // Declared before the serializer, which keeps a reference to it. The pair must stay at one
    // address while it is written, so the sessions hold it through a shared pointer.
    bhttp::response<Body> message;
    bhttp::response_serializer<Body> serializer;
};

// Pool work yields the processor to the loop: what the loop answers is short and must not wait
// (health, live sessions), while pool handlers may compute for seconds on every core (and the
// threads they start inherit the lower priority).
void lower_worker_priority(net::thread_pool& pool, std::size_t workers) {
    // Shared: threads still leaving arrive_and_wait() touch it after wait() below has returned.
    auto all_in = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(workers));
    // workers has to be the pool's thread count: each task blocks its thread, so with one task
    // more than threads the latch would not reach zero and wait() would block for good.
    for (std::size_t i = 0; i < workers; ++i) {
        // Each task holds its thread until all have started, so every thread gets one.
        net::post(pool, [all_in] {
#if defined(__linux__)
            // Relative to how the program was started: a program launched under nice keeps its
            // workers below its loop rather than lifting them above it.
            const auto self = static_cast<id_t>(syscall(SYS_gettid));
            // getpriority may rightly return -1, so errno, cleared first, is what tells a failure.
            errno = 0;
            const int started_at = getpriority(PRIO_PROCESS, self);
            // A larger value means less priority: started at 0 the workers run at 5, started at 17
            // they stop at 19, the lowest level, instead of 22.
            if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(started_at + 5, 19));
#elif defined(_WIN32)
            SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#endif
            all_in->arrive_and_wait();
        });
    }
    all_in->wait();
}

// The spooled body of an upload; the file goes with the last owner.
struct SpoolFile {
    fs::path path;
    // The error code form keeps the destructor from throwing; a file that is already gone is no
    // error.
    ~SpoolFile() {
        std::error_code ec;
        fs::remove(path, ec);
    }
};

// Beast's file wrappers take UTF-8 paths on every platform.
std::string utf8_path(const fs::path& path) {
    // In C++20 u8string() holds char8_t, so the bytes are copied one by one into a plain string.
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// One WebSocket connection. Its state changes on the loop thread, where the public methods move
// their work; is_open() and queued_bytes() read atomics instead and do not need the loop. At most
// one read and one write started here run at a time. Closing goes in steps that are not undone:
// requested (new messages are ignored), started (the close handshake is under way) and finished
// (the callbacks are released).
class WsSession : public detail::WsChannel, public std::enable_shared_from_this<WsSession> {
public:
    WsSession(beast::tcp_stream&& stream, ServerCore& core) : ws_(std::move(stream)), core_(core) {}

    void accept(bhttp::request<bhttp::empty_body> upgrade, Request request, WsHandler handler) {
        upgrade_ = std::move(upgrade);
        // The websocket stream brings its own time-outs, and the deadline left by the HTTP session
        // would otherwise still cut the connection.
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(bhttp::field::cache_control, "no-store"); }));
        ws_.read_message_max(kWsMessageLimit);
        ws_.async_accept(upgrade_, [self = shared_from_this(), request = std::move(request),
                                    handler = std::move(handler)](beast::error_code ec) mutable {
            if (ec) return;
            self->open_.store(true);
            auto connection = std::make_shared<WsConnection>(std::move(request), self->weak_from_this());
            try {
                // Runs on the loop before the first read, so callbacks set in it are in place when
                // the first message arrives. If it throws, the close is requested and the read
                // below still starts.
                handler(connection);
            } catch (...) {
                detail::log_error("error en el manejador WebSocket", std::current_exception());
                self->request_close();
            }
            self->do_read();
        });
    }

    void send_text(std::string text) override {
        on_loop([self = shared_from_this(), text = std::move(text)]() mutable {
            if (self->finished_ || self->close_requested_) return;
            // Counts the new message too, so the queue does not pass the limit; a client that
            // would exceed it is dropped, and this message with it.
            if (self->queued_ + text.size() > kWsQueueLimitBytes) {
                self->drop_slow_client();
                return;
            }
            self->queued_ += text.size();
            self->queued_bytes_.store(self->queued_);
            self->queue_.push_back(std::move(text));
            // With a write under way, its completion takes up the new message.
            if (!self->writing_) self->do_write();
        });
    }

    void close() override {
        on_loop([self = shared_from_this()] { self->request_close(); });
    }

    void set_on_message(std::function<void(std::string)> callback) override {
        on_loop([self = shared_from_this(), callback = std::move(callback)]() mutable {
            // A callback set after the end is not kept: finish() has already released the old one
            // and does its work only once.
            if (!self->finished_) self->on_message_ = std::move(callback);
        });
    }

    void set_on_close(std::function<void()> callback) override {
        on_loop([self = shared_from_this(), callback = std::move(callback)]() mutable {
            if (self->finished_) {
                // The connection ended before the callback was set; it runs now, so its owner
                // still hears of the close.
                if (callback) self->run_callback(callback);
            } else {
                self->on_close_ = std::move(callback);
            }
        });
    }

    // Runs the callback once: now if nothing is queued, else when the queue empties, a write fails
    // or the connection ends.
    void when_drained(std::function<void()> callback) override {
        on_loop([self = shared_from_this(), callback = std::move(callback)]() mutable {
            if (!callback) return;
            if (self->finished_ || (!self->writing_ && self->queue_.empty())) {
                self->run_callback(callback);
            } else {
                self->drained_.push_back(std::move(callback));
            }
        });
    }

    bool is_open() const override { return open_.load(); }
    std::size_t queued_bytes() const override { return queued_bytes_.load(); }

private:
    void run_drained() {
        // Moved aside first, since a callback may send and wait again, which would add to drained_
        // during the loop.
        auto waiting = std::move(drained_);
        drained_.clear();
        for (const auto& callback : waiting) run_callback(callback);
    }

    // Runs fn at once on the loop thread, so a callback sees the effect of its own calls, and
    // posts it from other threads. The lambdas passed in hold the session alive until they have
    // run.
    template <class F>
    void on_loop(F&& fn) {
        if (core_.loop.in_loop_thread()) {
            fn();
        } else {
            net::post(ws_.get_executor(), std::forward<F>(fn));
        }
    }

    void run_callback(const std::function<void()>& callback) {
        try {
            callback();
        } catch (...) {
            detail::log_error("error en el cierre de una conexión WebSocket", std::current_exception());
        }
    }

    void request_close() {
        if (finished_) return;
        close_requested_ = true;
        // With a write under way the close waits: do_write() goes on until the queue is empty and
        // then closes, so messages queued before the request are still sent.
        if (!writing_) do_close();
    }

    void drop_slow_client() {
        // Logged before the queue is cut, which resets the count; the close code is set before
        // request_close(), which may send it at once.
        detail::log_warning("conexión WebSocket cerrada: el cliente no recoge lo que se le envía (" +
                            std::to_string(queued_) + " bytes en cola)");
        drop_unsent();
        close_code_ = websocket::close_code::policy_error;
        request_close();
    }

    // The message being written stays: the write still reads its buffer.
    void drop_unsent() {
        // With 10, 20 and 30 bytes queued and the first being written, the other two go and
        // queued_ becomes 10. Removing from the tail of a deque leaves the first string where it
        // is.
        const auto keep = writing_ && !queue_.empty() ? queue_.begin() + 1 : queue_.begin();
        queue_.erase(keep, queue_.end());
        queued_ = queue_.empty() ? 0 : queue_.front().size();
        queued_bytes_.store(queued_);
    }

    void do_read() {
        // reading_ keeps a second read from starting, which the websocket stream does not allow.
        if (finished_ || reading_) return;
        reading_ = true;
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void resume_reading_if_due() {
        // Called after each successful write. Reading restarts at the resume mark, not at the
        // pause mark, and stays off once the close has started.
        if (!read_paused_ || queued_ > kWsQueueResumeBytes || close_started_) return;
        read_paused_ = false;
        do_read();
    }

    void on_read(beast::error_code ec) {
        reading_ = false;
        // A failed read is how the end of the connection is noticed, a normal close by the client
        // included.
        if (ec) {
            finish();
            return;
        }
        std::string message = beast::buffers_to_string(buffer_.data());
        // Emptied before the next read, which would append to what is left.
        buffer_.consume(buffer_.size());
        if (on_message_ && !close_requested_) {
            auto callback = on_message_;  // the callback may replace itself
            try {
                callback(std::move(message));
            } catch (...) {
                detail::log_error("error al atender un mensaje WebSocket", std::current_exception());
            }
        }
        // A client that sends faster than it reads waits for its answers before it is read again.
        if (queued_ > kWsQueuePauseBytes) {
            read_paused_ = true;
            return;
        }
        do_read();
    }

    void do_write() {
        writing_ = true;
        ws_.text(true);
        // The buffer refers to the string inside the queue, so the front entry must stay until the
        // completion; messages added at the back do not move it.
        ws_.async_write(net::buffer(queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) {
                // Nothing more can be sent, so the queue goes and those waiting for it to drain
                // are released.
                self->queue_.clear();
                self->queued_ = 0;
                self->queued_bytes_.store(0);
                self->run_drained();
                // A pending read sees the broken connection and finishes it; a paused one never will.
                if (!self->reading_) self->finish();
                return;
            }
            self->queued_ -= self->queue_.front().size();
            self->queued_bytes_.store(self->queued_);
            self->queue_.pop_front();
            self->resume_reading_if_due();
            // The close and the drained callbacks wait until the last message is out.
            if (!self->queue_.empty()) {
                self->do_write();
                return;
            }
            if (self->close_requested_) self->do_close();
            self->run_drained();
        });
    }

    void do_close() {
        if (close_started_ || finished_) return;
        // The close handshake is started once only, though both a write completion and
        // request_close() can lead here.
        close_started_ = true;
        ws_.async_close(close_code_, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                // The close handshake failed; closing the socket ends a read that is still
                // pending.
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws_).socket().close(ignored);
            }
            // With reading paused no read is left to see the end.
            self->finish();
        });
    }

    void finish() {
        if (finished_) return;
        // Set before the callbacks run, so calls they make back into the session see it as ended.
        // Both stored callbacks are released here, which frees what they captured, and the drained
        // ones run before the close one.
        finished_ = true;
        open_.store(false);
        drop_unsent();
        on_message_ = nullptr;
        run_drained();
        auto callback = std::move(on_close_);
        on_close_ = nullptr;
        if (callback) run_callback(callback);
    }

    websocket::stream<beast::tcp_stream> ws_;
    ServerCore& core_;
    bhttp::request<bhttp::empty_body> upgrade_;
    beast::flat_buffer buffer_;
    std::deque<std::string> queue_;
    std::size_t queued_ = 0;  // bytes in queue_, the one being written included
    // Copy of queued_ for other threads; queued_ itself belongs to the loop.
    std::atomic<std::size_t> queued_bytes_{0};
    // Sent with the close frame; drop_slow_client() changes it to policy_error.
    websocket::close_code close_code_ = websocket::close_code::normal;
    bool writing_ = false;
    bool reading_ = false;
    // Set by on_read() when the queue is too full; a later write clears it once enough has gone
    // out.
    bool read_paused_ = false;
    bool close_requested_ = false;
    bool close_started_ = false;
    bool finished_ = false;
    std::atomic<bool> open_{false};
    std::function<void(std::string)> on_message_;
    std::function<void()> on_close_;
    std::vector<std::function<void()>> drained_;
};

// One HTTP connection, serving its requests one after another: do_read(), read_header(),
// on_header(), the body, dispatch(), send(), and do_read() again. The next request is not read
// until the response is written, so a worker can use request_ without a lock.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket&& socket, ServerCore& core) : stream_(std::move(socket)), core_(core) {}

    void start() { do_read(); }

private:
    void do_read() {
        // A parser serves one message, so each request gets a new one; buffer_ stays, as it may
        // hold the start of the next request.
        header_.emplace();
        header_->header_limit(kHeaderLimit);
        // Each body kind sets its own limit once the route is known. (Boost 1.74 compares an empty
        // limit as smaller than any length, so "no limit" has to be spelled as the largest one.)
        header_->body_limit(std::numeric_limits<std::uint64_t>::max());
        string_parser_.reset();
        file_parser_.reset();
        spool_.reset();
        if (buffer_.size() > 0) {  // a pipelined request has begun already
            read_header();
            return;
        }
        // Idle until the next request starts; its header then has a deadline of its own.
        stream_.expires_after(core_.settings.idle_timeout);
        stream_.async_read_some(buffer_.prepare(kFirstReadSize),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->buffer_.commit(n);
                                    if (ec) {
                                        self->do_close();
                                        return;
                                    }
                                    self->read_header();
                                });
    }

    void read_header() {
        stream_.expires_after(core_.settings.header_timeout);
        bhttp::async_read_header(
            stream_, buffer_, *header_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                // Set by hand, since there is no complete header to take them from and the values
                // of the previous request would remain. The connection cannot go on after a header
                // that was cut off.
                keep_alive_ = false;
                version_ = 11;
                head_ = false;
                common::ojson body = common::ojson::object();
                body["detail"] = "Request Header Fields Too Large";
                Response response = Response::json(body, 431);
                App::finish_response(response);
                send(std::move(response));
                return;
            }
            do_close();
            return;
        }
        auto& message = header_->get();
        request_ = Request{};
        // Copied, because the parser that owns this message is moved from further down.
        request_.method = std::string(message.method_string());
        request_.target = std::string(message.target());
        for (const auto& field : message) {
            request_.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        split_target(request_);
        version_ = message.version();
        keep_alive_ = message.keep_alive();
        head_ = request_.method == "HEAD";

        const bool upgrade = websocket::is_upgrade(message);
        if (auto refusal = refuse_foreign_request(request_, core_.port, upgrade)) {
            // The body has not been read; on a kept connection its bytes would be taken for the
            // next request. The check comes before routing and covers upgrades too.
            keep_alive_ = false;
            App::finish_response(*refusal);
            send(std::move(*refusal));
            return;
        }
        if (upgrade) {
            start_websocket();
            return;
        }

        // The route is looked up before the body is read, as it decides where the body goes and
        // how long it may be.
        match_ = core_.app.router().match(request_.method, request_.path);
        const bool spool = match_.kind == RouteMatch::Kind::route && match_.route->options.body == BodyMode::spool;
        const auto declared = header_->content_length();
        const std::uint64_t limit = spool ? core_.app.upload_limit() : core_.app.body_limit();
        // A declared length is refused without waiting for the body; a chunked body declares none
        // and is stopped by the parser's limit while it arrives.
        if (declared && *declared > limit) {
            refuse_too_large();
            return;
        }
        if (spool) {
            file_parser_.emplace(std::move(*header_));
            file_parser_->body_limit(limit);
            // Opened before the test for an empty body, so an upload of zero bytes also gives the
            // handler a file.
            if (!open_spool_file()) return;
            if (file_parser_->is_done()) {
                on_body({});
            } else {
                continue_then([self = shared_from_this()] { self->read_file_body(); });
            }
        } else {
            string_parser_.emplace(std::move(*header_));
            string_parser_->body_limit(limit);
            if (string_parser_->is_done()) {
                on_body({});
            } else {
                continue_then([self = shared_from_this()] { self->read_string_body(); });
            }
        }
    }

    bool open_spool_file() {
        std::error_code fs_ec;
        const fs::path dir = core_.app.spool_dir();
        // The result is not looked at here: without the directory, opening the file below fails
        // and is answered.
        fs::create_directories(dir, fs_ec);
        spool_ = std::make_shared<SpoolFile>();
        spool_->path = dir / ("body-" + common::random_hex12() + ".part");
        beast::error_code ec;
        file_parser_->get().body().open(utf8_path(spool_->path).c_str(), beast::file_mode::write, ec);
        if (ec) {
            keep_alive_ = false;
            Response response = error_response(
                std::make_exception_ptr(
                    common::IoError("no se pudo crear el archivo temporal de la subida: " + spool_->path.string())),
                &request_);
            App::finish_response(response);
            send(std::move(response));
            return false;
        }
        return true;
    }

    // Clients that wait for "100 Continue" before sending a body get it at once.
    void continue_then(std::function<void()> next) {
        std::string expect;
        if (string_parser_) expect = std::string(string_parser_->get()[bhttp::field::expect]);
        if (file_parser_) expect = std::string(file_parser_->get()[bhttp::field::expect]);
        if (!common::iequals_ascii(expect, "100-continue")) {
            next();
            return;
        }
        auto response = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
        stream_.expires_after(core_.settings.send_stall_timeout);
        bhttp::async_write(
            stream_, *response,
            [self = shared_from_this(), response, next = std::move(next)](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->do_close();
                    return;
                }
                next();
            });
    }

    void read_string_body() { read_body_part(*string_parser_); }
    void read_file_body() { read_body_part(*file_parser_); }

    // One read at a time, each with the stall time-out: uploads of several gigabytes may take
    // their time, but a body that stops arriving is dropped.
    template <class Parser>
    void read_body_part(Parser& parser) {
        stream_.expires_after(core_.settings.body_stall_timeout);
        bhttp::async_read_some(stream_, buffer_, parser,
                               [self = shared_from_this(), &parser](beast::error_code ec, std::size_t) {
                                   // The parser is a member that do_read() resets only after the
                                   // response, so the reference stays good across reads.
                                   if (ec || parser.is_done()) {
                                       self->on_body(ec);
                                   } else {
                                       self->read_body_part(parser);
                                   }
                               });
    }

    // The spooled part of a body that will not be handled; closed first, as an open file cannot be
    // removed everywhere.
    void drop_spool() {
        if (file_parser_) {
            beast::error_code ec;
            file_parser_->get().body().file().close(ec);
        }
        spool_.reset();
    }

    void refuse_too_large() {
        drop_spool();
        // Part of the body may still be unread, so the connection cannot serve another request.
        keep_alive_ = false;
        common::ojson body = common::ojson::object();
        body["detail"] = kBodyTooLarge;
        Response response = Response::json(body, 413);
        App::finish_response(response);
        send(std::move(response));
    }

    void on_body(beast::error_code ec) {
        if (ec == bhttp::error::body_limit) {
            refuse_too_large();
            return;
        }
        if (ec) {
            drop_spool();
            do_close();
            return;
        }
        if (string_parser_) {
            request_.body = std::move(string_parser_->get().body());
        } else if (file_parser_) {
            beast::error_code close_ec;
            // Closed before the handler gets the path, so it opens a complete file that the
            // session no longer writes.
            file_parser_->get().body().file().close(close_ec);
            request_.body_file = spool_->path;
        }
        dispatch();
    }

    void dispatch() {
        if (match_.kind != RouteMatch::Kind::route) {
            // The body was read first even for an unknown path, so a kept connection can go on.
            send(core_.app.unrouted_response(request_, match_));
            return;
        }
        request_.path_params = std::move(match_.params);
        const Route* route = match_.route;
        if (route->deferred) {
            dispatch_deferred(route);
            return;
        }
        if (route->options.run_on == RunOn::loop) {
            // The handler runs to its end here and holds up the other connections meanwhile.
            send(core_.app.run_handler(*route, request_));
            return;
        }
        net::post(core_.pool, [self = shared_from_this(), route] {
            Response response = self->core_.app.run_handler(*route, self->request_);
            // Without chunked framing (HTTP/1.0) or without a body (HEAD) the length is told first.
            if (response.pieces && (self->head_ || self->version_ < 11)) gather_or_fail(response);
            // The handler is done with the upload; the file goes on the worker, before the client
            // sees the answer.
            self->spool_.reset();
            net::post(self->stream_.get_executor(),
                      [self, response = std::move(response)]() mutable { self->send(std::move(response)); });
        });
    }

    // The connection waits, holding neither a worker nor the loop, until the route replies.
    void dispatch_deferred(const Route* route) {
        const auto replies = core_.deferred;
        // Registered before the handler starts, so an answer given at once finds it. This entry
        // keeps the session alive while it waits; the callback given to run_deferred() holds the
        // replies object and an id, not the session.
        const std::uint64_t id = replies->add([self = shared_from_this()](Response response) {
            self->spool_.reset();
            self->send(std::move(response));
        });
        auto start = [self = shared_from_this(), route, replies, id] {
            self->core_.app.run_deferred(*route, self->request_, [replies, id](Response response) {
                replies->deliver(id, std::move(response));
            });
        };
        if (route->options.run_on == RunOn::loop) {
            start();
        } else {
            net::post(core_.pool, std::move(start));
        }
    }

    void start_websocket() {
        std::map<std::string, std::string> params;
        const WsRoute* route = core_.app.match_websocket(request_.path, params);
        if (route == nullptr) {
            keep_alive_ = false;
            Response response = not_found_response();
            App::finish_response(response);
            send(std::move(response));
            return;
        }
        request_.path_params = std::move(params);
        auto upgrade = header_->release();
        // The stream leaves this session, which starts no further work and goes when its last
        // completion returns.
        auto session = std::make_shared<WsSession>(std::move(stream_), core_);
        session->accept(std::move(upgrade), std::move(request_), route->handler);
    }

    template <class Message>
    void apply_headers(Message& message, const Response& response) {
        message.keep_alive(keep_alive_);
        // Set before the other headers, and set() replaces: a Content-Type among response.headers
        // wins.
        if (!response.content_type.empty()) message.set(bhttp::field::content_type, response.content_type);
        for (const auto& [name, value] : response.headers) message.set(name, value);
    }

    void send(Response response) {
        spool_.reset();
        if (response.pieces) {
            if (!head_ && version_ >= 11) {
                send_streamed(std::move(response));
                return;
            }
            gather_or_fail(response);
        }
        const auto status = static_cast<bhttp::status>(response.status);
        if (response.file) {
            bhttp::response<bhttp::file_body> message{status, version_};
            beast::error_code ec;
            message.body().open(utf8_path(*response.file).c_str(), beast::file_mode::scan, ec);
            if (!ec) {
                apply_headers(message, response);
                message.prepare_payload();
                if (head_) {
                    bhttp::response<bhttp::empty_body> head{status, version_};
                    apply_headers(head, response);
                    // HEAD tells the size of the file and sends none of it.
                    head.content_length(message.body().size());
                    write(std::move(head));
                } else {
                    write(std::move(message));
                }
                return;
            }
            // A file that cannot be opened is answered as not found. The message below reads
            // response.status again, since status still holds the old one.
            response = not_found_response();
            App::finish_response(response);
        }
        bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), version_};
        apply_headers(message, response);
        // Kept before the move, because a HEAD answer states the length of the body it leaves out.
        const std::size_t size = response.body.size();
        message.body() = std::move(response.body);
        message.prepare_payload();
        if (head_ && size > 0) {
            message.body().clear();
            message.content_length(size);
        }
        write(std::move(message));
    }

    // A body produced piece by piece: each piece is made on the pool and written as one chunk,
    // the next one made once the connection took it, so an export of any size holds one piece.
    struct Streamed {
        std::function<bool(std::string&)> pieces;
        std::string piece;
        bool more = true;
    };

    // A streamed body gathered whole; a piece that throws answers the error instead.
    static void gather_or_fail(Response& response) {
        try {
            response.gather_pieces();
        } catch (...) {
            // Replaces the whole response, pieces gathered so far included.
            response = error_response(std::current_exception(), nullptr);
            App::finish_response(response);
        }
    }

    void send_streamed(Response response) {
        bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(response.status), version_};
        apply_headers(head, response);
        head.chunked(true);
        auto streamed = std::make_shared<Streamed>();
        streamed->pieces = std::move(response.pieces);
        auto outgoing = std::make_shared<Outgoing<bhttp::empty_body>>(std::move(head));
        const bool close = !keep_alive_;
        stream_.expires_after(core_.settings.send_stall_timeout);
        bhttp::async_write_header(
            stream_, outgoing->serializer,
            [self = shared_from_this(), outgoing, streamed, close](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->do_close();
                    return;
                }
                self->make_piece(streamed, close);
            });
    }

    void make_piece(std::shared_ptr<Streamed> streamed, bool close) {
        net::post(core_.pool, [self = shared_from_this(), streamed = std::move(streamed), close]() mutable {
            bool failed = false;
            // The text is reused: the previous piece has been written by now.
            streamed->piece.clear();
            try {
                streamed->more = streamed->pieces(streamed->piece);
            } catch (...) {
                detail::log_error("error al producir una respuesta por partes", std::current_exception());
                failed = true;
            }
            // What the pieces hold goes as soon as the last one is made.
            if (failed || !streamed->more) streamed->pieces = nullptr;
            net::post(self->stream_.get_executor(), [self, streamed = std::move(streamed), close, failed]() mutable {
                if (failed) {
                    // The head is gone already: only a connection cut short tells the client.
                    self->do_close();
                    return;
                }
                self->write_piece(std::move(streamed), close);
            });
        });
    }

    void write_piece(std::shared_ptr<Streamed> streamed, bool close) {
        // An empty chunk would mark the end of the body, so an empty piece is not written; the
        // next one is made, or the end is sent.
        if (streamed->piece.empty()) {
            if (streamed->more) {
                make_piece(std::move(streamed), close);
            } else {
                write_last_chunk(close);
            }
            return;
        }
        stream_.expires_after(core_.settings.send_stall_timeout);
        net::async_write(stream_, bhttp::make_chunk(net::buffer(streamed->piece)),
                         [self = shared_from_this(), streamed, close](beast::error_code ec, std::size_t) {
                             if (ec) {
                                 self->do_close();
                             } else if (streamed->more) {
                                 self->make_piece(streamed, close);
                             } else {
                                 streamed->piece = std::string();
                                 self->write_last_chunk(close);
                             }
                         });
    }

    void write_last_chunk(bool close) {
        stream_.expires_after(core_.settings.send_stall_timeout);
        net::async_write(stream_, bhttp::make_chunk_last(),
                         [self = shared_from_this(), close](beast::error_code ec, std::size_t) {
                             if (ec || close) {
                                 self->do_close();
                             } else {
                                 self->do_read();
                             }
                         });
    }

    template <class Body>
    void write(bhttp::response<Body>&& message) {
        auto outgoing = std::make_shared<Outgoing<Body>>(std::move(message));
        // A message without a length or chunks ends with the connection, so need_eof() forces the
        // close.
        const bool close = outgoing->message.need_eof() || !keep_alive_;
        write_part(std::move(outgoing), close);
    }

    // Downloads of any size may take their time; a client that stops reading is dropped.
    template <class Body>
    void write_part(std::shared_ptr<Outgoing<Body>> outgoing, bool close) {
        stream_.expires_after(core_.settings.send_stall_timeout);
        // Taken before outgoing is moved into the completion, which keeps the message and its
        // serializer alive.
        auto& serializer = outgoing->serializer;
        bhttp::async_write_some(
            stream_, serializer,
            [self = shared_from_this(), outgoing = std::move(outgoing), close](beast::error_code ec, std::size_t) {
                if (ec) {
                    self->do_close();
                } else if (!outgoing->serializer.is_done()) {
                    self->write_part(outgoing, close);
                } else if (close) {
                    self->do_close();
                } else {
                    self->do_read();
                }
            });
    }

    void do_close() {
        beast::error_code ec;
        // Ends the sending side, so the client sees the end after what was written; the socket
        // itself closes when the last shared pointer to the session goes.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    beast::tcp_stream stream_;
    ServerCore& core_;
    // Outlives a request: it may hold bytes read past its end.
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::empty_body>> header_;
    std::optional<bhttp::request_parser<bhttp::string_body>> string_parser_;
    std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
    std::shared_ptr<SpoolFile> spool_;
    Request request_;
    RouteMatch match_;
    unsigned version_ = 11;
    bool keep_alive_ = true;
    bool head_ = false;
};

}  // namespace

// Members are built in the order declared and destroyed in reverse: the loop comes before the
// acceptor, the timer and the deferred replies, which work on its io_context. The constructor
// binds and listens, so a taken port throws there, and clients that connect before run() wait in
// the system's queue.
struct Server::Impl {
    Impl(App& app_ref, std::string host_text, unsigned short wanted_port, const ServerSettings& settings)
        : app(app_ref),
          host(std::move(host_text)),
          acceptor(loop.impl().io),
          pool(settings.worker_threads == 0 ? 1 : settings.worker_threads),
          retry_timer(loop.impl().io),
          core{app_ref, loop, pool, settings, 0, std::make_shared<DeferredReplies>(loop.impl().io)} {
        const tcp::endpoint endpoint = detail::resolve_endpoint(loop.impl().io, host, wanted_port);
        boost::system::error_code ec;
        open_acceptor(endpoint.protocol(), ec);
#if !defined(_WIN32)
        // On Windows this option would let another process take the port.
        if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
#endif
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            throw std::runtime_error("No se pudo abrir el servidor en " + host + ":" + std::to_string(wanted_port) +
                                     ": " + ec.message());
        }
        // With wanted_port 0 the system picked the number; the acceptor knows it.
        port = acceptor.local_endpoint().port();
        // The count has to equal the one given to the pool above, the change of 0 to 1 included.
        lower_worker_priority(pool, settings.worker_threads == 0 ? 1 : settings.worker_threads);
        core.port = port;
    }

    // Close-on-exec from the start: a process started meanwhile by any thread inherits neither the
    // listening socket nor a connection.
    void open_acceptor(const tcp& protocol, boost::system::error_code& ec) {
        // Kept for accept_next(), which needs it to wrap a raw descriptor in a socket.
        accepted_protocol = protocol;
#if !defined(__linux__)
        acceptor.open(protocol, ec);
#else
        const int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, protocol.protocol());
        if (fd < 0) {
            ec.assign(errno, boost::system::system_category());
            return;
        }
        acceptor.assign(protocol, fd, ec);
        // A failed assign does not take over the descriptor, so it is closed by hand.
        if (ec) ::close(fd);
        // A connection the client dropped between readiness and accept must not hold the loop.
        if (!ec) acceptor.non_blocking(true, ec);
#endif
    }

    // The next connection, on the loop.
    void accept_next(std::function<void(boost::system::error_code, tcp::socket)> handler) {
#if !defined(__linux__)
        acceptor.async_accept(std::move(handler));
#else
        // Waits until a connection is ready and then accepts it with accept4, which can set
        // close-on-exec in the same step.
        acceptor.async_wait(tcp::acceptor::wait_read, [this,
                                                       handler = std::move(handler)](boost::system::error_code ec) {
            tcp::socket socket(loop.impl().io);
            if (!ec) {
                const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
                // Here the connection has gone again or the call was interrupted: no error for the
                // handler, just another wait.
                if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR)) {
                    if (acceptor.is_open()) accept_next(handler);
                    return;
                }
                if (fd < 0) {
                    ec.assign(errno, boost::system::system_category());
                } else {
                    socket.assign(accepted_protocol, fd, ec);
                    if (ec) ::close(fd);
                }
            }
            handler(ec, std::move(socket));
        });
#endif
    }

    void do_accept() {
        accept_next([this](boost::system::error_code ec, tcp::socket socket) {
            // Closing the acceptor ends the chain here; nothing starts the next accept.
            if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors and the like: wait a little instead of spinning.
                detail::log_warning("error al aceptar una conexión: " + ec.message());
                retry_timer.expires_after(std::chrono::milliseconds(100));
                retry_timer.async_wait([this](boost::system::error_code wait_ec) {
                    if (!wait_ec) do_accept();
                });
                return;
            }
            // Every write leaves at once: a message written right after another (a state frame and
            // its answer, a header and its body) would otherwise wait for the client's delayed
            // acknowledgement of the first.
            boost::system::error_code option_ec;
            socket.set_option(tcp::no_delay(true), option_ec);
            std::make_shared<HttpSession>(std::move(socket), core)->start();
            do_accept();
        });
    }

    void close_acceptor() {
        boost::system::error_code ec;
        acceptor.close(ec);
        // A retry that is still waiting would otherwise start accepting again.
        retry_timer.cancel();
    }

    App& app;
    std::string host;
    EventLoop loop;
    tcp::acceptor acceptor;
    tcp accepted_protocol = tcp::v4();
    net::thread_pool pool;
    net::steady_timer retry_timer;
    ServerCore core;
    unsigned short port = 0;
    std::thread thread;
    // Guards stopped, pool_joined and the thread handle.
    std::mutex stop_mutex;
    bool stopped = false;
    bool pool_joined = false;
};

Server::Server(App& app, std::string host, unsigned short port, std::size_t worker_threads)
    : Server(app, std::move(host), port, ServerSettings{worker_threads}) {}

Server::Server(App& app, std::string host, unsigned short port, ServerSettings settings)
    : impl_(std::make_unique<Impl>(app, std::move(host), port, settings)) {}

Server::~Server() {
    stop();
    // stop() skips this while the loop still runs; by now the io_context is about to go, so late
    // answers have to be cut off.
    impl_->core.deferred->stop();
    // Another server may have registered its loop since; that one is left in place.
    if (impl_->app.event_loop() == &impl_->loop) impl_->app.set_event_loop(nullptr);
}

void Server::run() {
    impl_->app.set_event_loop(&impl_->loop);
    // Posted so that the first accept starts on the loop; a stop() before run() may have closed
    // the acceptor already.
    net::post(impl_->loop.impl().io, [impl = impl_.get()] {
        if (impl->acceptor.is_open()) impl->do_accept();
    });
    impl_->loop.run();
}

void Server::start_background(std::string thread_name) {
    std::lock_guard lock(impl_->stop_mutex);
    // A second start and a start after stop() do nothing.
    if (impl_->thread.joinable() || impl_->stopped) return;
    // Recorded before the thread starts so that callers see it as soon as this returns.
    impl_->app.set_event_loop(&impl_->loop);
    impl_->thread = logging::start_guarded_thread(std::move(thread_name), [this] { run(); });
}

// Written to be called more than once, also from the loop or a worker: a thread does not join
// itself, so what cannot be done from there is left to a later call, such as the destructor's.
void Server::stop() {
    std::thread to_join;
    {
        std::lock_guard lock(impl_->stop_mutex);
        if (!impl_->stopped) {
            impl_->stopped = true;
            // The acceptor must not be used from two threads at once, so while the loop runs
            // elsewhere the close is posted to it.
            if (impl_->loop.in_loop_thread() || !impl_->loop.running()) {
                impl_->close_acceptor();
            } else {
                net::post(impl_->loop.impl().io, [impl = impl_.get()] { impl->close_acceptor(); });
            }
            impl_->loop.stop();
        }
        if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
            to_join = std::move(impl_->thread);
        }
    }
    // Joined with the mutex free, since the thread being joined may itself call stop().
    if (to_join.joinable()) to_join.join();
    // The loop still runs when, for one, stop() was called from it; the waiting connections are
    // then left to the destructor.
    if (!impl_->loop.running()) {
        impl_->close_acceptor();
        impl_->core.deferred->stop();
    }
    const bool on_pool = impl_->pool.get_executor().running_in_this_thread();
    std::lock_guard lock(impl_->stop_mutex);
    if (!impl_->pool_joined && !on_pool) {
        impl_->pool_joined = true;
        // Drops tasks that have not started; join() then waits for those that run.
        impl_->pool.stop();
        impl_->pool.join();
    }
}

unsigned short Server::port() const { return impl_->port; }

const std::string& Server::host() const { return impl_->host; }

EventLoop& Server::loop() { return impl_->loop; }

}  // namespace corvane::http
