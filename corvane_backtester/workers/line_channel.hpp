#pragma once

// The line channel between this process and a worker: messages are lines of text, each ended by
// '\n', over a local socket pair (or a pipe). One side sends whole messages; the other reads one
// line at a time, by a deadline when it must not wait for good, and never holds more than one
// line's cap of what the other side wrote: a worker that writes without end is a line too long,
// not memory without end.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::workers {

// The two ends of a new channel (a local stream socket pair), both at fd 3 or above (so that
// placing one on a child's fd 0 and 1 never meets itself) and close-on-exec. WorkerError when
// it cannot be made.
struct ChannelEnds {
    int parent_end = -1;
    int child_end = -1;
};
ChannelEnds make_channel();

// An fd at 3 or above, the original closed; -1 (errno set) when it cannot be moved.
int moved_above_standard_fds(int fd);

// Writes all of `data` to `fd` (a socket or a pipe), again after interruptions, without SIGPIPE
// on a socket whose other end is gone; false when the descriptor refuses it.
bool send_all(int fd, std::string_view data);
// The same with plain writes, for a pipe (a process that ignores SIGPIPE sees a failed write).
bool write_all(int fd, std::string_view data);

using Deadline = std::chrono::steady_clock::time_point;

enum class LineRead {
    line,       // a whole line, without its end
    waiting,    // no whole line has arrived yet (only without waiting: take_buffered)
    timed_out,  // no whole line by the deadline
    too_long,   // a line passed the cap: it is dropped up to its end, the next one can follow
    ended,      // the other side closed (or the descriptor failed) with no whole line left
};

class LineReader {
public:
    // `unended_last_line`: at the end of input, a last line without its '\n' still counts (a
    // worker reading what its parent sent); otherwise it is dropped (a parent reading a worker
    // that died in the middle of a line).
    LineReader(int fd, std::size_t max_line, bool unended_last_line = false);

    // The next line, waiting for it up to `deadline` (without one: until it comes or the input
    // ends).
    LineRead next(std::string& line, std::optional<Deadline> deadline = std::nullopt);

    // Without waiting: moves what has arrived into the reader; false once the input has ended.
    bool receive_available();
    // The next line among what has arrived, without reading more.
    LineRead take_buffered(std::string& line);

    // The cap of every line from here on, for a reader whose next line is bounded by what it
    // asked (a job's answer by the job's size).
    void set_max_line(std::size_t max_line) { max_line_ = max_line; }
    // Lines that begin with `prefix` (a kind of line that is always short) are held to
    // `max_line` instead, once their beginning has arrived. At most a few kinds.
    void cap_lines_starting(std::string_view prefix, std::size_t max_line);
    // The most this reader has held at once of input not yet taken: never much past one cap
    // and one read.
    std::size_t most_held() const { return most_held_; }

    int fd() const { return fd_; }
    bool ended() const { return ended_; }
    // Whether anything has arrived that is not yet taken (a line or part of one).
    bool holds_input() const { return begin_ < buffer_.size(); }

private:
    // One read of at most a chunk; false at end of input.
    bool read_once();
    // The cap of the line that starts at begin_, as far as it has arrived.
    std::size_t cap_here() const;

    struct PrefixCap {
        std::string prefix;
        std::size_t max_line;
    };

    int fd_;
    std::size_t max_line_;
    std::vector<PrefixCap> prefix_caps_;
    std::size_t most_held_ = 0;
    bool unended_last_line_;
    std::string buffer_;
    std::size_t begin_ = 0;    // where the lines not yet taken start
    std::size_t scanned_ = 0;  // up to here no '\n' after begin_
    bool skipping_ = false;    // inside a line too long, until its end
    bool ended_ = false;
};

}  // namespace corvane::workers
