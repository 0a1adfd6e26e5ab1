#include "corvane_backtester/workers/line_channel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "corvane_backtester/workers/errors.hpp"

namespace corvane::workers {

namespace {

constexpr std::size_t kChunk = 1 << 16;

}  // namespace

int moved_above_standard_fds(int fd) {
    if (fd > STDERR_FILENO) return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return moved;
}

ChannelEnds make_channel() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        throw WorkerError("No se pudo crear el canal con el proceso de trabajo: " + std::string(std::strerror(errno)) +
                          ".");
    }
    ChannelEnds ends{moved_above_standard_fds(sv[0]), moved_above_standard_fds(sv[1])};
    if (ends.parent_end < 0 || ends.child_end < 0) {
        const int saved = errno;
        if (ends.parent_end >= 0) ::close(ends.parent_end);
        if (ends.child_end >= 0) ::close(ends.child_end);
        throw WorkerError("No se pudo crear el canal con el proceso de trabajo: " + std::string(std::strerror(saved)) +
                          ".");
    }
    return ends;
}

bool send_all(int fd, std::string_view data) {
    bool socket = true;
    while (!data.empty()) {
        ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : -1;
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (!socket) n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

LineReader::LineReader(int fd, std::size_t max_line, bool unended_last_line)
    : fd_(fd), max_line_(max_line), unended_last_line_(unended_last_line) {}

void LineReader::cap_lines_starting(std::string_view prefix, std::size_t max_line) {
    prefix_caps_.push_back(PrefixCap{std::string(prefix), max_line});
}

std::size_t LineReader::cap_here() const {
    const std::string_view rest = std::string_view(buffer_).substr(begin_);
    for (const PrefixCap& cap : prefix_caps_) {
        if (rest.starts_with(cap.prefix)) return std::min(cap.max_line, max_line_);
    }
    return max_line_;
}

bool LineReader::read_once() {
    if (ended_) return false;
    // What was taken goes before the buffer grows again.
    if (begin_ > 0) {
        buffer_.erase(0, begin_);
        scanned_ -= begin_;
        begin_ = 0;
    }
    const std::size_t had = buffer_.size();
    buffer_.resize(had + kChunk);
    ssize_t n;
    do {
        n = ::read(fd_, buffer_.data() + had, kChunk);
    } while (n < 0 && errno == EINTR);
    buffer_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    most_held_ = std::max(most_held_, buffer_.size());
    if (n <= 0) ended_ = true;
    return n > 0;
}

bool LineReader::receive_available() {
    // A writer faster than this reader is read until what is held passes the cap of the line it
    // starts with, and a line past its cap one read at a time, each dropped before the next.
    while (!ended_ && buffer_.size() - begin_ <= (skipping_ ? 0 : cap_here())) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            ended_ = true;
            break;
        }
        if (ready == 0) break;
        const std::size_t before = buffer_.size() - begin_;
        if (!read_once()) break;
        if (buffer_.size() - begin_ - before < kChunk) break;
    }
    return !ended_;
}

LineRead LineReader::take_buffered(std::string& line) {
    for (;;) {
        const std::size_t nl = buffer_.find('\n', std::max(scanned_, begin_));
        if (nl == std::string::npos) {
            scanned_ = buffer_.size();
            const std::size_t unfinished = buffer_.size() - begin_;
            if (skipping_ || unfinished > cap_here()) {
                buffer_.clear();
                begin_ = scanned_ = 0;
                if (!skipping_) {
                    skipping_ = true;
                    return LineRead::too_long;
                }
            }
            if (!ended_) return LineRead::waiting;
            if (unended_last_line_ && !skipping_ && begin_ < buffer_.size()) {
                line.assign(buffer_, begin_);
                buffer_.clear();
                begin_ = scanned_ = 0;
                return LineRead::line;
            }
            buffer_.clear();
            begin_ = scanned_ = 0;
            return LineRead::ended;
        }
        const std::size_t start = begin_;
        const std::size_t cap = cap_here();
        begin_ = scanned_ = nl + 1;
        if (std::exchange(skipping_, false)) continue;
        if (nl - start > cap) return LineRead::too_long;
        line.assign(buffer_, start, nl - start);
        return LineRead::line;
    }
}

LineRead LineReader::next(std::string& line, std::optional<Deadline> deadline) {
    for (;;) {
        const LineRead got = take_buffered(line);
        if (got != LineRead::waiting) return got;
        if (deadline) {
            const auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return LineRead::timed_out;
            // Rounded up: a wait that ends a little early only waits again.
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, INT_MAX)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) continue;
            if (ready < 0) {
                ended_ = true;
                continue;
            }
        }
        read_once();
    }
}

}  // namespace corvane::workers
