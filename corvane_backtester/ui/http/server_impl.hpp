#pragma once

// Asio internals of the event loop, for code that needs the loop's io_context itself (timers,
// sockets). Include only from .cpp files.

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "corvane_backtester/ui/http/server.hpp"

namespace corvane::http {

namespace detail {

// host may be an address or a name; throws std::runtime_error in Spanish when it resolves to nothing.
boost::asio::ip::tcp::endpoint resolve_endpoint(boost::asio::io_context& io, const std::string& host,
                                                unsigned short port);

// One EventLoop::call waiting for the loop. If the loop stops before it ran, the caller gets it
// back and runs it itself.
struct PendingCall {
    enum class Status { waiting, running, done, abandoned };
    std::mutex mutex;
    std::condition_variable cv;
    Status status = Status::waiting;
    std::function<void()> fn;
    std::exception_ptr error;
};

}  // namespace detail

struct EventLoop::Impl {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::atomic<bool> is_running{false};
    bool stop_requested = false;  // a stop() that the next (or current) run() consumes
    std::atomic<std::thread::id> loop_thread{};
    std::mutex mutex;  // guards is_running transitions and pending
    std::set<std::shared_ptr<detail::PendingCall>> pending;
};

}  // namespace corvane::http
