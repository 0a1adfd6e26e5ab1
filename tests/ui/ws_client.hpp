#pragma once

// A WebSocket client for the ui tests whose every wait is bounded: a read that times out answers
// nothing instead of hanging the test.

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::testing {

class TestWsClient {
public:
    struct Handshake {
        bool accepted = false;
        int status = 0;
    };

    // `host` replaces the Host header ("127.0.0.1:{port}" by default); `headers` are added as given.
    Handshake connect(unsigned short port, const std::string& target, std::optional<std::string> origin = std::nullopt,
                      std::optional<std::string> host = std::nullopt,
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
        namespace beast = boost::beast;
        boost::asio::ip::tcp::resolver resolver(io_);
        boost::asio::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
        if (origin) headers.emplace_back("Origin", *origin);
        if (!headers.empty()) {
            ws_.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
                for (const auto& [name, value] : headers) req.set(name, value);
            }));
        }
        beast::websocket::response_type response;
        beast::error_code ec = boost::asio::error::timed_out;
        ws_.async_handshake(response, host.value_or("127.0.0.1:" + std::to_string(port)), target,
                            [&ec](beast::error_code e) { ec = e; });
        run_for(std::chrono::seconds(10));
        open_ = !ec;
        ws_.read_message_max(256 * 1024 * 1024);
        return {open_, static_cast<int>(response.result_int())};
    }

    void send(const std::string& text) {
        ws_.text(true);
        ws_.write(boost::asio::buffer(text));
    }
    void send(const common::ojson& message) { send(message.dump()); }

    // The next message, or nothing after `timeout` (closed() tells whether the server closed).
    std::optional<std::string> receive(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        if (!open_) return std::nullopt;
        if (!reading_) {
            reading_ = true;
            done_ = false;
            ws_.async_read(buffer_, [this](boost::beast::error_code ec, std::size_t) {
                reading_ = false;
                done_ = true;
                read_error_ = ec;
            });
        }
        run_for(timeout);
        if (!done_) return std::nullopt;
        done_ = false;
        if (read_error_) {
            open_ = false;
            return std::nullopt;
        }
        std::string text = boost::beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        return text;
    }
    std::optional<common::ojson> receive_json(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        auto text = receive(timeout);
        if (!text) return std::nullopt;
        return common::ojson::parse(*text);
    }
    // Messages until one of `type` (and, for an ack or error, of `for`), which is answered.
    std::optional<common::ojson> receive_until(const std::string& type, const std::string& for_type = {},
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto message = receive_json(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
            if (!message) return std::nullopt;
            if ((*message)["type"] == type && (for_type.empty() || message->value("for", "") == for_type)) {
                return message;
            }
        }
        return std::nullopt;
    }

    bool closed() const { return !open_; }

    void close() {
        if (!open_) return;
        open_ = false;
        boost::beast::error_code ec;
        ws_.async_close(boost::beast::websocket::close_code::normal, [](boost::beast::error_code) {});
        run_for(std::chrono::seconds(5));
    }

    ~TestWsClient() { close(); }

private:
    void run_for(std::chrono::milliseconds timeout) {
        io_.restart();
        io_.run_for(timeout);
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
    boost::beast::flat_buffer buffer_;
    bool open_ = false;
    bool reading_ = false;
    bool done_ = false;
    boost::beast::error_code read_error_;
};

}  // namespace corvane::testing
