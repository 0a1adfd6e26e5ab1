// Connections under pressure: loop routes answer while every worker is busy, and clients that stop
// talking (or reading) are dropped after the server's time-outs instead of piling up.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "http_client.hpp"
#include "http_test_support.hpp"

namespace corvane::http {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;

// Handlers that block until released, and a way to wait until n of them have started.
class Gate {
public:
    void enter() {
        std::unique_lock lock(mutex_);
        ++inside_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    bool wait_inside(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, 20s, [&] { return inside_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int inside_ = 0;
    bool open_ = false;
};

TEST(LoopRoutes, AnswerWhileEveryWorkerIsHeld) {
    constexpr int kWorkers = 2;
    App app("t", "1");
    Gate gate;
    app.get("/api/hold", [&](Request&) {
        gate.enter();
        return Response::no_content();
    });
    app.get_async("/api/health", [](Request&) { return Response::text("ok", "text/plain"); });
    Server server(app, "127.0.0.1", 0, kWorkers);
    server.start_background("http-test");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    // One more than the pool holds, so that a pool route would queue behind them.
    std::vector<std::thread> holders;
    std::atomic<int> held_answers{0};
    for (int i = 0; i < kWorkers + 1; ++i) {
        holders.emplace_back([&] {
            if (corvane::testing::http_get(base + "/api/hold").status == 204) ++held_answers;
        });
    }
    ASSERT_TRUE(gate.wait_inside(kWorkers));
    corvane::testing::HttpResult health;
    try {
        health = corvane::testing::http_get(base + "/api/health");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    gate.open();
    for (auto& thread : holders) thread.join();
    server.stop();
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(held_answers.load(), kWorkers + 1);
}

#if defined(__linux__)
// The pool's long work yields the processor to the loop (and so to health and live sessions), also
// when the program itself was started under nice (CI, a trader's launcher): then an absolute
// worker priority would lift the pool above the loop.
TEST(LoopRoutes, WorkersRunBelowTheLoopsPriority) {
    const auto own_nice = [](Request&) {
        errno = 0;
        const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
        return Response::text(std::to_string(nice), "text/plain");
    };
    for (const int started_at : {0, 10}) {
        SCOPED_TRACE("started at nice +" + std::to_string(started_at));
        // Threads inherit the nice of the thread that starts them, so the server starts on one
        // whose nice is raised (and which ends with the case).
        std::thread([&] {
            const auto self = static_cast<id_t>(syscall(SYS_gettid));
            setpriority(PRIO_PROCESS, self, getpriority(PRIO_PROCESS, self) + started_at);
            App app("t", "1");
            app.get("/api/pool", own_nice);
            app.get_async("/api/loop", own_nice);
            testing::LiveServer server(app, 3);
            const int loop = std::stoi(corvane::testing::http_get(server.url("/api/loop")).body);
            // Five steps below the loop, or the lowest priority there is when the loop is near it.
            for (int i = 0; i < 6; ++i) {  // more than one worker answers
                EXPECT_EQ(std::stoi(corvane::testing::http_get(server.url("/api/pool")).body), std::min(loop + 5, 19));
            }
        }).join();
    }
}
#endif

#if defined(__linux__)
// The server's end of a loopback connection: the socket of this process whose peer is `client`.
std::optional<int> server_end_of(tcp::socket& client) {
    const tcp::endpoint client_end = client.local_endpoint();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        struct stat info {};
        if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
        if (ntohs(peer.sin_port) == client_end.port() && fd != client.native_handle()) return fd;
    }
    return std::nullopt;
}

// An answer written right after another write must not wait for the client's delayed
// acknowledgement of the first.
TEST(AcceptedConnections, SendWithoutDelay) {
    App app("t", "1");
    app.get_async("/api/health", [](Request&) { return Response::text("ok", "text/plain"); });
    testing::LiveServer server(app, 1);
    net::io_context io;
    tcp::socket client(io);
    client.connect({net::ip::make_address("127.0.0.1"), server.port()});
    // An answer read back: the server has accepted the connection by then.
    const std::string request = "GET /api/health HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
    net::write(client, net::buffer(request));
    std::array<char, 1024> answer{};
    const std::size_t n = client.read_some(net::buffer(answer));
    ASSERT_TRUE(std::string_view(answer.data(), n).starts_with("HTTP/1.1 200"));

    const auto fd = server_end_of(client);
    ASSERT_TRUE(fd);
    int no_delay = 0;
    socklen_t length = sizeof no_delay;
    ASSERT_EQ(getsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
    EXPECT_NE(no_delay, 0);
}
#endif

// A raw client that can stop talking (or reading) at any point.
class RawClient {
public:
    explicit RawClient(unsigned short port, std::optional<int> receive_buffer = std::nullopt) : socket_(io_) {
        socket_.open(tcp::v4());
        if (receive_buffer) socket_.set_option(net::socket_base::receive_buffer_size(*receive_buffer));
        socket_.connect({net::ip::make_address("127.0.0.1"), port});
    }
    void send(const std::string& bytes) { net::write(socket_, net::buffer(bytes)); }

    struct Outcome {
        bool closed = false;  // by the server, within the wait
        std::string received;
    };
    // Reads whatever arrives until the server closes the connection or `limit` passes.
    Outcome read_until_closed(std::chrono::milliseconds limit) {
        Outcome out;
        std::array<char, 64 * 1024> chunk{};
        std::function<void()> read = [&] {
            socket_.async_read_some(net::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
                out.received.append(chunk.data(), n);
                if (ec == net::error::operation_aborted) return;
                if (ec) {
                    out.closed = true;
                    return;
                }
                read();
            });
        };
        read();
        io_.restart();
        io_.run_for(limit);
        if (!out.closed) {
            socket_.cancel();
            io_.restart();
            io_.run();
        }
        return out;
    }

private:
    net::io_context io_;
    tcp::socket socket_;
};

template <class Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 2000; ++i) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

// Every time-out long enough never to fire within a test, unless a case shortens it.
ServerSettings patient_settings() {
    ServerSettings settings;
    settings.worker_threads = 2;
    settings.idle_timeout = 10min;
    settings.header_timeout = 10min;
    settings.body_stall_timeout = 10min;
    settings.send_stall_timeout = 10min;
    return settings;
}

class StalledClients : public ::testing::Test {
protected:
    // A fresh application and server for each call.
    void serve(const ServerSettings& settings) {
        if (server_) server_->stop();
        server_.reset();
        app_ = std::make_unique<App>("t", "1");
        app_->set_spool_dir(scratch_.path() / "spool");
        app_->get("/api/ok", [](Request&) { return Response::text("ok", "text/plain"); });
        app_->post("/api/echo", [this](Request& r) {
            ++handled_;
            return Response::text(std::to_string(r.body.size()), "text/plain");
        });
        app_->post_upload("/api/upload", [this](Request& r) {
            ++handled_;
            return Response::text(std::to_string(fs::file_size(*r.body_file)), "text/plain");
        });
        app_->get("/api/download", [this](Request&) {
            return Response::file_download(scratch_.path() / "big.bin", "application/octet-stream");
        });
        server_ = std::make_unique<Server>(*app_, "127.0.0.1", 0, settings);
        server_->start_background("http-test");
    }
    void TearDown() override {
        if (server_) server_->stop();
    }
    // The server closes the connection after its answer, so that a reader sees the end at once.
    std::string head(const std::string& method, const std::string& path, std::size_t length) const {
        return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) +
               "\r\nConnection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
               std::to_string(length) + "\r\n\r\n";
    }

    static constexpr std::size_t kDownloadSize = 48u * 1024 * 1024;
    testing::ScratchDir scratch_;
    std::unique_ptr<App> app_;
    std::atomic<int> handled_{0};
    std::unique_ptr<Server> server_;
};

TEST_F(StalledClients, AreDroppedAfterTheTimeOutOfTheirPhase) {
    struct Case {
        const char* name;
        std::chrono::milliseconds ServerSettings::*timeout;
        std::function<std::string()> bytes;  // then the client goes quiet
        bool answered;                       // the request before the stall
    };
    const std::vector<Case> cases = {
        {"idle keep-alive", &ServerSettings::idle_timeout,
         [this] { return "GET /api/ok HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n\r\n"; },
         true},
        {"header", &ServerSettings::header_timeout,
         [this] { return "GET /api/ok HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n"; },
         false},
        {"body in memory", &ServerSettings::body_stall_timeout,
         [this] { return head("POST", "/api/echo", 1000) + std::string(10, 'a'); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerSettings settings = patient_settings();
        settings.*c.timeout = 200ms;
        serve(settings);
        RawClient client(server_->port());
        client.send(c.bytes());
        const auto outcome = client.read_until_closed(20s);
        EXPECT_TRUE(outcome.closed);
        EXPECT_EQ(outcome.received.rfind("HTTP/1.1 200", 0) == 0, c.answered) << outcome.received;
        EXPECT_EQ(handled_.load(), 0);
    }
}

TEST_F(StalledClients, AStalledUploadIsDroppedWithItsSpooledFile) {
    ServerSettings settings = patient_settings();
    settings.body_stall_timeout = 200ms;
    serve(settings);
    const fs::path spool = scratch_.path() / "spool";
    RawClient client(server_->port());
    client.send(head("POST", "/api/upload", 1'000'000) + std::string(50'000, 'a'));
    ASSERT_TRUE(eventually([&] { return testing::count_files(spool) == 1; }));
    const auto outcome = client.read_until_closed(20s);
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.received, "");
    EXPECT_TRUE(eventually([&] { return testing::count_files(spool) == 0; }));
    EXPECT_EQ(handled_.load(), 0);
}

TEST_F(StalledClients, ADownloadTheClientStopsReadingIsDropped) {
    ServerSettings settings = patient_settings();
    settings.send_stall_timeout = 100ms;
    testing::write_text(scratch_.path() / "big.bin", std::string(kDownloadSize, 'x'));
    serve(settings);
    // A small receive window, so that the server's writes stall long before the file is sent.
    RawClient client(server_->port(), 4096);
    client.send("GET /api/download HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server_->port()) + "\r\n\r\n");
    // Thirty time-outs of not reading; then whatever the kernels hold arrives, and no more.
    std::this_thread::sleep_for(3s);
    const auto outcome = client.read_until_closed(20s);
    EXPECT_TRUE(outcome.closed);
    EXPECT_EQ(outcome.received.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_LT(outcome.received.size(), kDownloadSize);
}

// The stall time-outs restart with every read: a body that keeps coming completes however long it
// takes in all.
TEST_F(StalledClients, SlowButSteadyBodiesComplete) {
    ServerSettings settings = patient_settings();
    settings.body_stall_timeout = 1s;
    serve(settings);
    constexpr int kPieces = 25;  // one every 100 ms: 2.5 s in all
    constexpr std::size_t kPiece = 1024;
    for (const char* path : {"/api/echo", "/api/upload"}) {
        SCOPED_TRACE(path);
        RawClient client(server_->port());
        client.send(head("POST", path, kPieces * kPiece));
        for (int i = 0; i < kPieces; ++i) {
            std::this_thread::sleep_for(100ms);
            client.send(std::string(kPiece, 'a'));
        }
        const auto outcome = client.read_until_closed(20s);
        EXPECT_TRUE(outcome.closed);
        EXPECT_EQ(outcome.received.rfind("HTTP/1.1 200", 0), 0u) << outcome.received;
        EXPECT_NE(outcome.received.find("\r\n\r\n" + std::to_string(kPieces * kPiece)), std::string::npos)
            << outcome.received;
    }
    EXPECT_EQ(handled_.load(), 2);
    EXPECT_EQ(testing::count_files(scratch_.path() / "spool"), 0u);
}

}  // namespace
}  // namespace corvane::http
