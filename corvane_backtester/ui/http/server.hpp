#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace corvane::http {

class App;

// A task scheduled on the loop; cancel() before it ran keeps it from running.
class DelayedTask {
public:
    virtual ~DelayedTask() = default;
    virtual void cancel() = 0;
};

// The server's one event loop. What it owns (WebSocket connections, live replay sessions) is
// touched only on its thread; other threads hand work to it with post() or call().
class EventLoop {
public:
    EventLoop();
    ~EventLoop();
    EventLoop(const EventLoop&) = delete;
    EventLoop& operator=(const EventLoop&) = delete;

    void post(std::function<void()> fn);
    std::shared_ptr<DelayedTask> post_after(std::chrono::milliseconds delay, std::function<void()> fn);

    // Runs f on the loop and waits for its result; exceptions reach the caller. On the loop
    // thread f runs at once; when the loop is not running (never started, or stopped, also while
    // the call waits) f runs on the caller's thread, which is then the only one left touching
    // what the loop owned.
    template <class F>
    auto call(F&& f) -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (in_loop_thread() || !running()) return std::invoke(std::forward<F>(f));
        if constexpr (std::is_void_v<R>) {
            run_and_wait([&f] { std::invoke(f); });
        } else if constexpr (std::is_reference_v<R>) {
            std::remove_reference_t<R>* result = nullptr;
            run_and_wait([&f, &result] { result = &std::invoke(f); });
            return static_cast<R>(*result);
        } else {
            std::optional<R> result;
            run_and_wait([&f, &result] { result.emplace(std::invoke(f)); });
            return std::move(*result);
        }
    }

    bool running() const;
    bool in_loop_thread() const;

    // Runs the loop on the calling thread until stop().
    void run();
    // Thread-safe; run() returns after the handler in progress.
    void stop();

    struct Impl;
    Impl& impl() { return *impl_; }

private:
    void run_and_wait(std::function<void()> fn);
    std::unique_ptr<Impl> impl_;
};

// Every wait on a peer is bounded, so that connections whose client stopped talking (or reading)
// are dropped instead of piling up. The stall time-outs restart with every byte that moves, so a
// slow but steady transfer of any size completes.
struct ServerSettings {
    static constexpr std::chrono::milliseconds kDefaultIdleTimeout = std::chrono::seconds(300);
    static constexpr std::chrono::milliseconds kDefaultHeaderTimeout = std::chrono::seconds(60);
    static constexpr std::chrono::milliseconds kDefaultBodyStallTimeout = std::chrono::seconds(60);
    static constexpr std::chrono::milliseconds kDefaultSendStallTimeout = std::chrono::seconds(60);

    std::size_t worker_threads = 8;
    // A kept-alive connection waiting for the first byte of its next request.
    std::chrono::milliseconds idle_timeout = kDefaultIdleTimeout;
    // A whole request header, from its first byte.
    std::chrono::milliseconds header_timeout = kDefaultHeaderTimeout;
    // No byte of a request body (in memory or spooled) for this long.
    std::chrono::milliseconds body_stall_timeout = kDefaultBodyStallTimeout;
    // No byte of a response taken by the client for this long.
    std::chrono::milliseconds send_stall_timeout = kDefaultSendStallTimeout;
};

// HTTP/1.1 + WebSocket server for one App. Binds in the constructor (port 0 picks a free one).
// Synchronous handlers run on a worker pool and post their answer back to the connection;
// loop handlers (cheap ones that never block, such as the health check, which must answer while
// every worker is busy) and WebSocket callbacks run on the event loop.
class Server {
public:
    Server(App& app, std::string host, unsigned short port, std::size_t worker_threads = 8);
    Server(App& app, std::string host, unsigned short port, ServerSettings settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves on the calling thread until stop().
    void run();
    // Serves on a named background thread whose unhandled errors are reported.
    void start_background(std::string thread_name);
    // Stops the loop, waits for the background thread and the worker pool. Idempotent.
    void stop();

    unsigned short port() const;
    const std::string& host() const;
    EventLoop& loop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::http
