#include "corvane_backtester/workers/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "corvane_backtester/workers/adoption.hpp"
#include "corvane_backtester/workers/detail/child_registry.hpp"
#include "corvane_backtester/workers/detail/process_starter.hpp"
#include "corvane_backtester/workers/errors.hpp"

extern char** environ;

namespace corvane::workers {

namespace {

// The environment a spawned child gets: the given one (or ours) and the pid it is tied to.
std::vector<std::string> child_environment(const SpawnOptions& options) {
    std::vector<std::string> env;
    const std::string_view ours = WORKER_PARENT_VARIABLE;
    const auto add = [&](std::string_view entry) {
        if (entry.starts_with(ours) && entry.size() > ours.size() && entry[ours.size()] == '=') return;
        env.emplace_back(entry);
    };
    if (options.environment) {
        for (const std::string& e : *options.environment) add(e);
    } else {
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) add(*e);
    }
    env.push_back(std::string(ours) + "=" + std::to_string(::getpid()));
    return env;
}

int spawn_program(const SpawnOptions& options, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.channel >= 0) {
        posix_spawn_file_actions_adddup2(&actions, options.channel, STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, options.channel, STDOUT_FILENO);
    }
    if (options.stderr_end >= 0) posix_spawn_file_actions_adddup2(&actions, options.stderr_end, STDERR_FILENO);
    if (options.fd_on_3 >= 0) posix_spawn_file_actions_adddup2(&actions, options.fd_on_3, 3);
    // Whatever else this process holds without close-on-exec (a library's descriptor, one opened
    // by another thread a moment ago) is not the child's.
    const int first_closed = options.fd_on_3 >= 0 ? 4 : 3;
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
#else
    for (int fd = first_closed, top = static_cast<int>(std::min(::sysconf(_SC_OPEN_MAX), 1L << 16)); fd < top; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) posix_spawn_file_actions_addclose(&actions, fd);
    }
#endif
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The asking thread may block or ignore signals; the child starts with defaults.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Its own session, so its own group: no controlling terminal to type into, no signal from the
    // terminal's keys, and one group to end whatever it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);

    std::string exe = options.executable.string();
    std::vector<std::string> args = options.args;
    std::vector<char*> argv = {exe.data()};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Registered as it is made: a sweep of strays running meanwhile must not reap it.
    const int rc = detail::start_on_lasting_thread([&] {
        int spawned = 0;
        detail::register_started([&] {
            spawned = ::posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), envp.data());
            return spawned == 0 ? pid : pid_t{-1};
        });
        return spawned;
    });
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return rc;
}

}  // namespace

ChildProcess::~ChildProcess() {
    close_channel();
    if (started() && !reaped_) kill();
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      channel_(std::exchange(other.channel_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        close_channel();
        if (started() && !reaped_) kill();
        pid_ = std::exchange(other.pid_, -1);
        channel_ = std::exchange(other.channel_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess ChildProcess::spawn(const SpawnOptions& options) {
    pid_t pid = -1;
    const int rc = spawn_program(options, pid);
    if (rc != 0) {
        throw WorkerError(
            "No se pudo iniciar el proceso de trabajo " + options.executable.string() + ": " + std::strerror(rc) + ".",
            rc);
    }
    ChildProcess child;
    child.adopt(pid);
    return child;
}

void ChildProcess::adopt(pid_t pid) {
    pid_ = pid;
    reaped_ = false;
    detail::register_child(pid);
}

bool ChildProcess::fork(ChildProcess& child) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        detail::forget_every_child_after_fork();
        // Its own group, then gone with this process whatever ends it (a parent that died before
        // the signal was set is noticed by the check).
        if (::setpgid(0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(2);
        return true;
    }
    if (pid < 0) throw WorkerError("No se pudo crear el proceso: " + std::string(std::strerror(errno)) + ".");
    // Here too, so that a signal to its group reaches it even before it set the group itself.
    ::setpgid(pid, pid);
    child.adopt(pid);
    return false;
}

void ChildProcess::hold_channel(int fd) {
    close_channel();
    channel_ = fd;
}

void ChildProcess::close_channel() {
    if (channel_ >= 0) ::close(channel_);
    channel_ = -1;
}

void ChildProcess::never_started(ExitStatus status) {
    reaped_ = true;
    status_ = status;
}

void ChildProcess::reap_ended() {
    // The zombie still holds its pid, so the group id cannot have passed to anyone else.
    if (::kill(-pid_, SIGKILL) != 0 && errno != ESRCH) ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped_ = true;
    status_.raw = r == pid_ ? status : 0;
    detail::forget_child(pid_);
    // A worker ending is also the moment to reap the strays of a fork server that died.
    reap_stray_children();
}

bool ChildProcess::poll_exit() {
    if (reaped_) return true;
    if (!started()) return false;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // Reaped by someone else: nothing of it is left to wait for.
        reaped_ = true;
        detail::forget_child(pid_);
        return true;
    }
    if (info.si_pid == 0) return false;
    reap_ended();
    return true;
}

bool ChildProcess::wait_until(std::chrono::steady_clock::time_point deadline) {
    auto pause = std::chrono::microseconds(200);
    while (!poll_exit()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
    return true;
}

void ChildProcess::wait() {
    if (reaped_ || !started()) return;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        reaped_ = true;
        detail::forget_child(pid_);
        return;
    }
    reap_ended();
}

void ChildProcess::signal_group(int signal) {
    if (!started() || reaped_) return;
    if (::kill(-pid_, signal) != 0 && errno == ESRCH) ::kill(pid_, signal);
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!started() || reaped_) return;
    signal_group(SIGTERM);
    if (!wait_until(std::chrono::steady_clock::now() + grace)) kill();
}

void ChildProcess::kill() {
    if (!started() || reaped_) return;
    signal_group(SIGKILL);
    wait();
}

bool tie_to_parent() {
    const char* text = std::getenv(WORKER_PARENT_VARIABLE);
    if (text == nullptr) return true;
    pid_t expected = 0;
    const std::string_view value(text);
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), expected);
    const bool readable = ec == std::errc() && end == value.data() + value.size() && expected > 0;
    // Nothing the worker later runs needs to see it.
    ::unsetenv(WORKER_PARENT_VARIABLE);
    if (!readable) return true;
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == expected;
}

}  // namespace corvane::workers
