#pragma once

// A worker's standard error, kept in the log.

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <thread>

namespace corvane::workers {

// The most of one worker's standard error that reaches the log.
inline constexpr std::size_t WORKER_STDERR_LOG_LIMIT = 64 * 1024;

// A worker's standard error: a pipe whose writing end the worker gets as its fd 2, read here by a
// thread of its own into the log line by line, up to WORKER_STDERR_LOG_LIMIT bytes. The rest is
// read and dropped, noted once: a worker writing without end never blocks on it, and never
// writes into this process's own standard error or terminal.
class WorkerStderr {
public:
    // `who` names the worker in the log ("proceso de trabajo"). WorkerError when the pipe cannot
    // be made.
    explicit WorkerStderr(std::string who);
    // Reads what the worker left in the pipe (a bounded amount), then stops.
    ~WorkerStderr();
    WorkerStderr(const WorkerStderr&) = delete;
    WorkerStderr& operator=(const WorkerStderr&) = delete;

    // The end to place on the worker's fd 2 (close-on-exec here); -1 once reading started.
    int child_end() const { return child_end_; }
    // Once the worker holds its end: closes it here and starts reading.
    void start();
    // The worker's pid, for the log lines, when it is known only later (a forked worker).
    void set_pid(pid_t pid) { pid_.store(pid); }

private:
    void read_until_end();
    void take(std::string_view bytes);
    void log_line(std::string_view line);

    std::string who_;
    std::atomic<pid_t> pid_{-1};
    int read_end_ = -1;
    int child_end_ = -1;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread reader_;
    std::string pending_;
    std::size_t logged_ = 0;
    bool dropping_ = false;
};

}  // namespace corvane::workers
