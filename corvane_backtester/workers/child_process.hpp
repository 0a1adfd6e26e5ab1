#pragma once

// The one owner of a child process's life. A child is spawned (a program started with
// posix_spawn), forked here, or adopted (forked by a fork server and made our child as its
// orphan); either way it lives in a process group of its own, holds of our descriptors only the
// ones it was given (its channel, its standard error, one more on fd 3), and dies with this
// process: a spawned program ties itself to us at its start (tie_to_parent), a forked one right
// after the fork, both with the parent-death signal SIGKILL, and this process's exit paths kill
// every group still alive (end_every_child). Ending a child is TERM to its group, a grace, then
// KILL to its group; reaping it also kills what is left of its group, so that nothing it started
// stays behind.
//
// Spawns run on a thread that lasts as long as this process: the parent-death signal follows the
// thread that started a child, and a child started by a request's or a job's thread would
// otherwise die with that thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/workers/exit_status.hpp"

namespace corvane::workers {

// The variable by which a spawned worker learns the pid of the process that started it.
inline constexpr const char* WORKER_PARENT_VARIABLE = "CORVANE_WORKER_PARENT_PID";

struct SpawnOptions {
    std::filesystem::path executable;
    std::vector<std::string> args;  // after argv[0], which is the executable
    int channel = -1;               // placed on its fd 0 and 1 when not negative
    int stderr_end = -1;            // placed on its fd 2; this process's own when negative
    int fd_on_3 = -1;               // placed on its fd 3 when not negative
    // Its whole environment; this process's when absent. WORKER_PARENT_VARIABLE is added.
    std::optional<std::vector<std::string>> environment;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // A child not reaped yet is killed (its group) and reaped; its channel is closed.
    ~ChildProcess();
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program in a session (and group) of its own, without a controlling terminal,
    // signals unblocked and at their defaults, and no descriptor of ours but the ones given.
    // WorkerError when it cannot be started.
    static ChildProcess spawn(const SpawnOptions& options);
    // A process that has become this one's child (a fork server's worker, adopted), in a group of
    // its own; the channel held already stays.
    void adopt(pid_t pid);
    // Forks this process (the caller prepares its libraries for a fork). In the child answers
    // true, in a group of its own and tied to this process (it is killed when this one dies);
    // in the parent false, with `child` holding it. WorkerError when the fork fails.
    static bool fork(ChildProcess& child);

    // The parent's end of its channel, owned from here on (closed with it); -1 for none.
    void hold_channel(int fd);
    int channel() const { return channel_; }
    void close_channel();

    pid_t pid() const { return pid_; }
    bool started() const { return pid_ > 0; }
    bool reaped() const { return reaped_; }
    // How it ended, once reaped.
    const ExitStatus& status() const { return status_; }
    // Marks a child that never came to be (a fork server that could not fork it) as ended
    // with `status`.
    void never_started(ExitStatus status);

    // Reaps it when it has ended, without waiting; answers whether it has.
    bool poll_exit();
    // Waits for its end up to `deadline`; answers whether it ended (and was reaped).
    bool wait_until(std::chrono::steady_clock::time_point deadline);
    // Waits for its end without limit.
    void wait();
    // `signal` to its whole group.
    void signal_group(int signal);
    // TERM to its group, up to `grace` to leave, then KILL; reaped either way.
    void stop(std::chrono::milliseconds grace);
    // KILL to its group, then reaped.
    void kill();

private:
    // Once it has ended: what is left of its group is killed, then it is reaped.
    void reap_ended();

    pid_t pid_ = -1;
    int channel_ = -1;
    bool reaped_ = false;
    ExitStatus status_;
};

// In a spawned worker, before anything else: the parent-death signal set, then the parent
// checked against the one that started it (a parent that died first is noticed here). False
// when the parent is gone: the worker must leave at once. True for a program started otherwise.
bool tie_to_parent();

// Kills the group of every child of this process still alive, without reaping (their owners
// reap them). For the program's exit paths; safe to call more than once.
void end_every_child();

}  // namespace corvane::workers
