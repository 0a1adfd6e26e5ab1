#pragma once
// Test support: a child process with its standard error readable line by line, and an
// isolated copy of the application binary that runs as the installed application.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

class ChildProcess {
public:
    ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for a stderr line containing needle; answers the whole line.
    std::optional<std::string> wait_for_line(const std::string& needle, std::chrono::milliseconds timeout);
    void send_signal(int sig);
    // Exit status, or nullopt when it did not end in time (it is then killed).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    const std::string& output() const { return output_; }
    pid_t pid() const { return pid_; }

private:
    bool read_some(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int stderr_fd_ = -1;
    std::string output_;
    std::size_t scanned_ = 0;
    bool exited_ = false;
};

// The text of a file under /proc of a process that may end while it is read (the read then
// fails with ESRCH, which the stream buffer throws): empty once the process is gone.
std::string read_proc_text(const std::filesystem::path& path);

// A temporary folder removed at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Copies the built application into dir/bin with the installed-application marker beside it, so
// that a test run keeps every file (log included) under LOCALAPPDATA instead of the checkout.
std::filesystem::path install_app_copy(const std::filesystem::path& dir);

// The port in a "Backend arrancando en http://127.0.0.1:PORT/" line.
int port_from_startup_line(const std::string& line);

// Sets an environment variable (or unsets it, for nullopt) for the life of the object and
// restores the former state.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

}  // namespace corvane::testing
