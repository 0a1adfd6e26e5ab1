#include "corvane_backtester/workers/stderr_log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/workers/errors.hpp"
#include "corvane_backtester/workers/line_channel.hpp"

namespace corvane::workers {

WorkerStderr::WorkerStderr(std::string who) : who_(std::move(who)) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw WorkerError(
            "No se pudo crear la salida de error del proceso de trabajo: " + std::string(std::strerror(errno)) + ".");
    }
    read_end_ = moved_above_standard_fds(ends[0]);
    child_end_ = moved_above_standard_fds(ends[1]);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (read_end_ < 0 || child_end_ < 0 || wake_ < 0) {
        const int saved = errno;
        for (const int fd : {read_end_, child_end_, wake_}) {
            if (fd >= 0) ::close(fd);
        }
        throw WorkerError(
            "No se pudo crear la salida de error del proceso de trabajo: " + std::string(std::strerror(saved)) + ".");
    }
}

WorkerStderr::~WorkerStderr() {
    if (reader_.joinable()) {
        stopping_.store(true);
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
        reader_.join();
    }
    for (const int fd : {read_end_, child_end_, wake_}) {
        if (fd >= 0) ::close(fd);
    }
}

void WorkerStderr::start() {
    if (reader_.joinable()) return;
    ::close(child_end_);
    child_end_ = -1;
    reader_ = std::thread([this] { read_until_end(); });
}

void WorkerStderr::read_until_end() {
    // Once asked to stop, what is already in the pipe is read, but no more than this: a process
    // that inherited the end from the worker may go on writing.
    constexpr std::size_t kDrainOnStop = 1 << 20;
    std::size_t drained = 0;
    char buffer[1 << 14];
    for (;;) {
        const bool stopping = stopping_.load();
        pollfd fds[2] = {{read_end_, POLLIN, 0}, {wake_, POLLIN, 0}};
        const int ready = ::poll(fds, stopping ? 1 : 2, stopping ? 0 : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if (fds[0].revents == 0) continue;  // woken to stop
        const ssize_t n = ::read(read_end_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        take(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (stopping && (drained += static_cast<std::size_t>(n)) > kDrainOnStop) break;
    }
    if (!pending_.empty()) log_line(pending_);
    pending_.clear();
}

void WorkerStderr::take(std::string_view bytes) {
    if (dropping_) return;
    pending_.append(bytes);
    std::size_t start = 0;
    for (std::size_t nl; !dropping_ && (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
        log_line(std::string_view(pending_).substr(start, nl - start));
    }
    pending_.erase(0, dropping_ ? pending_.size() : start);
    // A line without end is cut where the room ends.
    if (!dropping_ && logged_ + pending_.size() >= WORKER_STDERR_LOG_LIMIT) {
        log_line(pending_);
        pending_.clear();
    }
}

void WorkerStderr::log_line(std::string_view line) {
    if (dropping_) return;
    // The name the log has always shown these lines under.
    static const auto log = logging::get_logger("corvane_backtester.engine.worker_process");
    const pid_t pid = pid_.load();
    const std::string who = pid > 0 ? who_ + " " + std::to_string(pid) : who_;
    const std::size_t room = WORKER_STDERR_LOG_LIMIT - logged_;
    if (line.size() < room) {
        logged_ += line.size() + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        log->info("{}: {}", who, line);
        return;
    }
    if (room > 0) log->info("{}: {}", who, line.substr(0, room));
    logged_ = WORKER_STDERR_LOG_LIMIT;
    dropping_ = true;
    log->warn("{}: el resto de su salida de error se descarta (pasa de {} bytes).", who, WORKER_STDERR_LOG_LIMIT);
}

}  // namespace corvane::workers
