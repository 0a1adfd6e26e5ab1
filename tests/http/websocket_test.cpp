/*
 * Runs a live HTTP server with one WebSocket route and drives it through real client connections,
 * to pin down message order, back-pressure, size limits, close handling and origin checks. The
 * route's message handler treats the incoming text as a command, so a test picks the server
 * behaviour it needs by what it sends. What the handler sees is kept in fixture counters, which
 * the test thread reads while the server is running, hence the atomics and the mutex with its
 * condition variable. A new connection is greeted first, so a test has to take the greeting before
 * it can match later replies.
 */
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

constexpr std::size_t kBigReply = 512 * 1024;
constexpr std::size_t kFloodMessage = 1024 * 1024;
// The division rounds down, so the 8 extra messages put the flood more than 7 MiB past the queue
// limit, whatever that limit is. The surplus leaves room for bytes that drain into the socket
// while the handler is still sending.
constexpr std::size_t kFloodCount = kWsQueueLimitBytes / kFloodMessage + 8;

class WsApp : public ::testing::Test {
protected:
    WsApp() : app_("t", "1") {
        app_.websocket("/ws/sessions/{session_id}", [this](std::shared_ptr<WsConnection> conn) {
            ++accepted_;
            // Sampled inside the accept callback and put into the greeting, so a client can check
            // from outside which thread the callback ran on.
            const bool on_loop = app_.event_loop()->in_loop_thread();
            conn->send_text("hola " + conn->request().param("session_id") + (on_loop ? " loop" : " other"));
            conn->on_message([this, conn](std::string message) {
                if (message == "big") {
                    // What is queued when a message is taken shows whether reading waits.
                    const std::size_t queued = conn->queued_bytes();
                    std::size_t seen = max_queued_at_read_.load();
                    // Raises the stored maximum without a lock. A failed exchange reloads seen, so
                    // the loop ends once this value is stored or a value at least as large is
                    // already there.
                    while (queued > seen && !max_queued_at_read_.compare_exchange_weak(seen, queued)) {
                    }
                    const int n = big_requests_++;
                    std::string reply = std::to_string(n) + ":";
                    // Pads the text to the full size after the number, giving "0:bbb...",
                    // "1:bbb..." and so on. The client reads the order from the part before the
                    // colon.
                    reply.resize(kBigReply, 'b');
                    conn->send_text(std::move(reply));
                    // Checked after the send, so the flag means that this reply took the queue
                    // over the pause mark. The test waits for it before it starts reading.
                    if (conn->queued_bytes() > kWsQueuePauseBytes) {
                        std::lock_guard lock(mutex_);
                        past_pause_mark_ = true;
                        cv_.notify_all();
                    }
                } else if (message == "flood") {
                    for (std::size_t i = 0; i < kFloodCount; ++i) conn->send_text(std::string(kFloodMessage, 'f'));
                    // Taken before close(), to show how much the connection agreed to hold after
                    // being offered more than its limit.
                    queued_after_flood_ = conn->queued_bytes();
                    conn->close();
                } else if (message.size() > 1000) {
                    // Long messages are answered with their length instead of an echo, which keeps
                    // the reply small and records the largest size that got through to the
                    // handler.
                    std::size_t seen = largest_message_.load();
                    while (message.size() > seen && !largest_message_.compare_exchange_weak(seen, message.size())) {
                    }
                    conn->send_text("len:" + std::to_string(message.size()));
                } else if (message == "burst") {
                    for (int i = 0; i < 200; ++i) conn->send_text(std::to_string(i));
                } else if (message == "from-thread") {
                    // Sends from another thread are handed to the loop.
                    std::thread([conn] { conn->send_text("threaded"); }).join();
                } else if (message == "bye") {
                    // The close follows at once, with the text possibly still queued; the client
                    // must get the text before the end of the connection.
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

    // The count is cumulative over the fixture's life, so a test that opens several connections
    // passes 1, 2, 3 in turn. The result is false if the count isn't reached within 5 seconds.
    bool wait_closed(int count) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 5s, [&] { return closed_ >= count; });
    }

    App app_;
    std::atomic<int> accepted_{0};
    std::atomic<int> big_requests_{0};
    std::atomic<std::size_t> max_queued_at_read_{0};
    std::atomic<std::size_t> queued_after_flood_{0};
    std::atomic<std::size_t> largest_message_{0};
    // Guarded by mutex_, as is closed_; the other counters are atomics because they are read
    // without the lock.
    bool past_pause_mark_ = false;
    std::mutex mutex_;
    std::condition_variable cv_;
    int closed_ = 0;
    // Declared last so that it is destroyed first, while app_, the mutex and the counters that the
    // callbacks reach through this still exist.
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

TEST_F(WsApp, AClientThatSendsWithoutReadingIsReadOnlyAsItTakesItsAnswers) {
    testing::WsClient client;
    ASSERT_TRUE(client.connect(server_->port(), "/ws/sessions/s").accepted);
    client.receive();
    // 48 MiB of answers, far more than the socket buffers and the pause mark hold; the requests
    // themselves are small enough to sit in the socket unread.
    constexpr int kRequests = 96;
    for (int i = 0; i < kRequests; ++i) client.send("big");
    {
        std::unique_lock lock(mutex_);
        // Reading may begin only after the queue has passed the mark. Otherwise a quick client
        // could drain each reply as it came and the pause would never be exercised.
        ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return past_pause_mark_; }));
    }
    // A slow but live client still gets every answer, whole and in order.
    for (int i = 0; i < kRequests; ++i) {
        const auto reply = client.receive();
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ(reply->size(), kBigReply);
        ASSERT_EQ(reply->substr(0, reply->find(':')), std::to_string(i));
    }
    client.send("still here");
    EXPECT_EQ(client.receive(), "echo:still here");
    EXPECT_EQ(big_requests_.load(), kRequests);
    // The sample is taken before the new reply is queued, so the queue itself may rise above the
    // mark by a reply. The rule is that no further request is taken while it stands above it.
    EXPECT_LE(max_queued_at_read_.load(), kWsQueuePauseBytes);
}

TEST_F(WsApp, AQueuePastItsLimitDropsTheClientWithPolicyViolation) {
    testing::WsClient client;
    ASSERT_TRUE(client.connect(server_->port(), "/ws/sessions/s").accepted);
    client.receive();
    client.send("flood");
    std::size_t received = 0;
    // Each message that arrives must be whole; the loop ends when receive() gives nullopt, after
    // which the close code can be read.
    while (const auto message = client.receive()) {
        ASSERT_EQ(message->size(), kFloodMessage);
        ++received;
    }
    EXPECT_EQ(client.close_code(), 1008);
    EXPECT_GE(received, 1u);
    EXPECT_LT(received, kFloodCount);
    // The message that would break the limit isn't added to the queue, so the figure stays within
    // the limit even though the loop went on sending.
    EXPECT_LE(queued_after_flood_.load(), kWsQueueLimitBytes);
    EXPECT_TRUE(wait_closed(1));
}

TEST_F(WsApp, IncomingMessagesPastTheLimitCloseTheConnection) {
    struct Case {
        const char* name;
        std::size_t size;
        bool taken;
    };
    const Case cases[] = {
        {"at the limit", kWsMessageLimit, true},
        {"one byte past it", kWsMessageLimit + 1, false},
        {"a large frame", 8 * kWsMessageLimit, false},
    };
    int closed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::WsClient client;
        ASSERT_TRUE(client.connect(server_->port(), "/ws/sessions/s").accepted);
        client.receive();
        if (c.taken) {
            client.send(std::string(c.size, 'm'));
            EXPECT_EQ(client.receive(), "len:" + std::to_string(c.size));
            // A message of exactly the limit must leave the connection usable, not just be
            // answered.
            client.send("ping");
            EXPECT_EQ(client.receive(), "echo:ping");
            client.close();
        } else {
            // The server fails the connection at the limit and may reset it while the rest of
            // the message is still on its way, so the client's own send can fail too.
            try {
                client.send(std::string(c.size, 'm'));
            } catch (const std::exception&) {
            }
            EXPECT_EQ(client.receive(), std::nullopt);
        }
        // Both outcomes end in one close callback, so the expected total grows by one per case.
        EXPECT_TRUE(wait_closed(++closed));
    }
    // Nothing past the limit reached the handler.
    EXPECT_EQ(largest_message_.load(), kWsMessageLimit);
}

TEST_F(WsApp, UpgradesFromForeignOriginsAreRefused) {
    const std::string port = std::to_string(server_->port());
    struct Case {
        const char* name;
        std::optional<std::string> origin;
        bool accepted;
        std::optional<std::string> fetch_site = std::nullopt;
    };
    const Case cases[] = {
        {"evil origin", std::string("http://evil.example"), false},
        {"other port", std::string("http://127.0.0.1:1"), false},
        {"own origin", "http://127.0.0.1:" + port, true},
        {"localhost origin", "http://localhost:" + port, true},
        {"no origin", std::nullopt, true},
        {"cross-site", std::nullopt, false, "cross-site"},
        {"cross-site own origin", "http://127.0.0.1:" + port, false, "cross-site"},
        {"same-origin", "http://127.0.0.1:" + port, true, "same-origin"},
        {"same-origin upper case", "http://127.0.0.1:" + port, true, "SAME-ORIGIN"},
        {"same-site", std::nullopt, false, "same-site"},
        {"cross-site mixed case", std::nullopt, false, "Cross-Site"},
    };
    int expected_accepts = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::WsClient client;
        std::vector<std::pair<std::string, std::string>> headers;
        // Sent only when the case sets it, so the plain origin cases also cover clients that don't
        // send this header.
        if (c.fetch_site) headers.emplace_back("Sec-Fetch-Site", *c.fetch_site);
        const auto handshake = client.connect(server_->port(), "/ws/sessions/x", c.origin, headers);
        EXPECT_EQ(handshake.accepted, c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(handshake.status, 403);
        }
        if (c.accepted) ++expected_accepts;
    }
    // Five of the cases are accepted. Equality shows that a refused handshake gets its 403 without
    // the accept callback ever running.
    EXPECT_EQ(accepted_.load(), expected_accepts);
    testing::WsClient unknown;
    EXPECT_EQ(unknown.connect(server_->port(), "/ws/other").status, 404);
}

}  // namespace
}  // namespace corvane::http
