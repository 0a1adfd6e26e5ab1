#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/port.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "http_client.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

// A loop running on its own thread for the length of a test.
class RunningLoop : public ::testing::Test {
protected:
    RunningLoop() {
        thread_ = std::thread([this] { loop_.run(); });
        while (!loop_.running()) std::this_thread::sleep_for(1ms);
        loop_thread_ = loop_.call([] { return std::this_thread::get_id(); });
    }
    ~RunningLoop() override {
        loop_.stop();
        if (thread_.joinable()) thread_.join();
    }
    EventLoop loop_;
    std::thread thread_;
    std::thread::id loop_thread_;
};

TEST_F(RunningLoop, CallRunsOnTheLoopAndReturnsItsValue) {
    EXPECT_NE(loop_thread_, std::this_thread::get_id());
    EXPECT_EQ(loop_thread_, thread_.get_id());
    EXPECT_EQ(loop_.call([] { return std::string("valor"); }), "valor");
    // A call made on the loop runs at once instead of waiting for itself.
    EXPECT_EQ(loop_.call([this] { return loop_.call([] { return 7; }); }), 7);
}

TEST_F(RunningLoop, CallPropagatesTheException) {
    EXPECT_THROW(loop_.call([]() -> int { throw std::out_of_range("sesión desconocida"); }), std::out_of_range);
    // The loop keeps serving afterwards.
    EXPECT_EQ(loop_.call([] { return 1; }), 1);
}

TEST_F(RunningLoop, CallsWaitingWhenTheLoopStopsRunOnTheCaller) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    loop_.post([released] { released.wait(); });  // the loop is busy

    std::promise<std::thread::id> ran_on;
    std::thread caller([&] { ran_on.set_value(loop_.call([] { return std::this_thread::get_id(); })); });
    std::this_thread::sleep_for(20ms);  // let the call queue up behind the busy task
    loop_.stop();
    release.set_value();
    thread_.join();
    const std::thread::id where = ran_on.get_future().get();
    const std::thread::id caller_id = caller.get_id();
    caller.join();
    EXPECT_EQ(where, caller_id);
}

TEST(EventLoop, CallRunsInlineWhenTheLoopIsNotRunning) {
    EventLoop loop;
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(loop.call([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    EXPECT_THROW(loop.call([] { throw std::runtime_error("x"); }), std::runtime_error);

    std::thread runner([&] { loop.run(); });
    while (!loop.running()) std::this_thread::sleep_for(1ms);
    EXPECT_NE(loop.call([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
    loop.stop();
    runner.join();
    EXPECT_FALSE(loop.running());
    EXPECT_EQ(loop.call([] { return std::this_thread::get_id(); }), std::this_thread::get_id());
}

TEST_F(RunningLoop, DelayedTasksRunUnlessCancelled) {
    std::promise<int> fired;
    loop_.post_after(5ms, [&] { fired.set_value(1); });
    std::atomic<bool> cancelled_ran{false};
    auto task = loop_.post_after(5ms, [&] { cancelled_ran = true; });
    task->cancel();
    EXPECT_EQ(fired.get_future().get(), 1);
    std::promise<void> later;
    loop_.post_after(20ms, [&] { later.set_value(); });
    later.get_future().wait();
    EXPECT_FALSE(cancelled_ran.load());
}

// A live session keeps its play timer's task after the server's loop is gone (the managers outlive
// the server); dropping it then must not touch the loop's freed timer service (ASan sees it).
TEST(EventLoop, DelayedTasksMayOutliveTheirLoop) {
    std::vector<std::shared_ptr<DelayedTask>> kept;
    {
        EventLoop loop;
        std::thread runner([&] { loop.run(); });
        kept.push_back(loop.call([&] { return loop.post_after(std::chrono::hours(1), [] {}); }));
        kept.push_back(loop.post_after(std::chrono::hours(1), [] {}));  // from another thread
        loop.stop();
        runner.join();
        kept.push_back(loop.post_after(std::chrono::hours(1), [] {}));  // never started
    }
    for (auto& task : kept) task->cancel();
    kept.clear();
}

TEST(Ports, PreferredPortUnlessAnotherProgramListensOnIt) {
    const unsigned short preferred = find_free_port();
    ASSERT_NE(preferred, 0);
    EXPECT_EQ(pick_app_port("127.0.0.1", preferred), preferred);

    // A listener counts as taken whether or not it set SO_REUSEADDR itself.
    for (const bool reuse : {true, false}) {
        SCOPED_TRACE(reuse ? "listener with SO_REUSEADDR" : "listener without SO_REUSEADDR");
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor holder(
            io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), preferred), reuse);
        const unsigned short other = pick_app_port("127.0.0.1", preferred);
        EXPECT_NE(other, preferred);
        EXPECT_NE(other, 0);
    }
}

// Whether a socket without SO_REUSEADDR can bind the port, as the probe once did.
bool plain_bind_succeeds(unsigned short port) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(boost::asio::ip::tcp::v4(), ec);
    if (!ec) probe.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
}

TEST(Ports, AQuickRestartGetsThePortOfTheServerThatJustClosed) {
    const unsigned short preferred = find_free_port();
    {
        App app("t", "1");
        app.get("/api/ping", [](Request&) { return Response::no_content(); });
        Server server(app, "127.0.0.1", preferred);
        server.start_background("port-test");
        // The server closes each of these connections after its answer, before the client does,
        // so their sockets stay behind on its port (in TIME_WAIT) once it has stopped.
        for (int i = 0; i < 10; ++i) {
            const auto r = corvane::testing::http_get("http://127.0.0.1:" + std::to_string(preferred) + "/api/ping",
                                                      {"Connection: close"});
            ASSERT_EQ(r.status, 204);
        }
        server.stop();
    }
    ASSERT_FALSE(plain_bind_succeeds(preferred)) << "no connection was left on the port";
    EXPECT_EQ(pick_app_port("127.0.0.1", preferred), preferred);
    // The server can indeed be opened there again.
    App app("t", "1");
    Server again(app, "127.0.0.1", preferred);
    EXPECT_EQ(again.port(), preferred);
}

}  // namespace
}  // namespace corvane::http
