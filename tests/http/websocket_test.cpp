#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/http/websocket.hpp"
#include "http_test_support.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

class WsApp : public ::testing::Test {
protected:
    WsApp() : app_("t", "1") {
        app_.websocket("/ws/sessions/{session_id}", [this](std::shared_ptr<WsConnection> conn) {
            ++accepted_;
            const bool on_loop = app_.event_loop()->in_loop_thread();
            conn->send_text("hola " + conn->request().param("session_id") + (on_loop ? " loop" : " other"));
            conn->on_message([this, conn](std::string message) {
                if (message == "burst") {
                    for (int i = 0; i < 200; ++i) conn->send_text(std::to_string(i));
                } else if (message == "from-thread") {
                    // Sends from another thread are handed to the loop.
                    std::thread([conn] { conn->send_text("threaded"); }).join();
                } else if (message == "bye") {
                    conn->send_text("adiós");
                    conn->close();
                } else {
                    conn->send_text("echo:" + message);
                }
            });
            conn->on_close([this] {
                std::lock_guard lock(mutex_);
                ++closed_;
                cv_.notify_all();
            });
        });
        server_ = std::make_unique<testing::LiveServer>(app_);
    }

    bool wait_closed(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return closed_ >= count; });
    }

    App app_;
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    int closed_ = 0;
    std::unique_ptr<testing::LiveServer> server_;
};

TEST_F(WsApp, EchoRoundTripAndCloseFromTheClient) {
    testing::WsClient client;
    ASSERT_TRUE(client.connect(server_->port(), "/ws/sessions/abc123").accepted);
    EXPECT_EQ(client.receive(), "hola abc123 loop");
    client.send("step_bar");
    EXPECT_EQ(client.receive(), "echo:step_bar");
    client.send("from-thread");
    EXPECT_EQ(client.receive(), "threaded");
    client.close();
    EXPECT_TRUE(wait_closed(1));
}

TEST_F(WsApp, QueuedSendsArriveWholeAndInOrder) {
    testing::WsClient client;
    ASSERT_TRUE(client.connect(server_->port(), "/ws/sessions/s").accepted);
    client.receive();
    client.send("burst");
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(client.receive(), std::to_string(i));
    }
}

TEST_F(WsApp, ServerCloseFlushesQueuedMessagesFirst) {
    testing::WsClient client;
    ASSERT_TRUE(client.connect(server_->port(), "/ws/sessions/s").accepted);
    client.receive();
    client.send("bye");
    EXPECT_EQ(client.receive(), "adiós");
    EXPECT_EQ(client.receive(), std::nullopt);
    EXPECT_TRUE(wait_closed(1));
}

TEST_F(WsApp, UpgradesFromForeignOriginsAreRefused) {
    const std::string port = std::to_string(server_->port());
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        bool accepted;
    };
    const Case cases[] = {
        {"evil origin", std::string("http://evil.example"), false},
        {"other port", std::string("http://127.0.0.1:1"), false},
        {"own origin", "http://127.0.0.1:" + port, true},
        {"localhost origin", "http://localhost:" + port, true},
        {"no origin", std::nullopt, true},
    };
    int expected_accepts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::WsClient client;
        const auto handshake = client.connect(server_->port(), "/ws/sessions/x", c.origin);
        EXPECT_EQ(handshake.accepted, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(handshake.status, 403);
        }
        if (c.accepted) ++expected_accepts;
    }
    EXPECT_EQ(accepted_.load(), expected_accepts);
    testing::WsClient unknown;
    EXPECT_EQ(unknown.connect(server_->port(), "/ws/other").status, 404);
}

}  // namespace
}  // namespace corvane::http
