#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {

namespace fs = std::filesystem;

ChildProcess::ChildProcess(std::vector<std::string> argv, std::map<std::string, std::string> extra_env) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [k, v] : extra_env) env[k] = v;
    std::vector<std::string> env_entries;
    for (auto& [k, v] : env) env_entries.push_back(k + "=" + v);

    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(pipe_fds[1], STDERR_FILENO);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, STDIN_FILENO);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    stderr_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !exited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stderr_fd_ >= 0) close(stderr_fd_);
}

bool ChildProcess::read_some(std::chrono::milliseconds timeout) {
    pollfd pfd{stderr_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = read(stderr_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> ChildProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        auto pos = output_.find(needle, 0);
        if (pos != std::string::npos) {
            auto end = output_.find('\n', pos);
            if (end != std::string::npos) {
                auto start = output_.rfind('\n', pos);
                start = start == std::string::npos ? 0 : start + 1;
                return output_.substr(start, end - start);
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        if (!read_some(std::min(left, std::chrono::milliseconds(200)))) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                while (read_some(std::chrono::milliseconds(0))) {
                }
                if (output_.find(needle) == std::string::npos) return std::nullopt;
            }
        }
    }
}

void ChildProcess::send_signal(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        read_some(std::chrono::milliseconds(50));
        int status = 0;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            while (read_some(std::chrono::milliseconds(0))) {
            }
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            return 128 + WTERMSIG(status);
        }
    }
    return std::nullopt;
}

TempDir::TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("corvane-test-" + std::to_string(rd()) + std::to_string(getpid()));
    fs::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path install_app_copy(const fs::path& dir) {
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path target = bin / "corvane_backtester";
    fs::copy_file(fs::path(CORVANE_TEST_BINARY_DIR) / "bin" / "corvane_backtester", target,
                  fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::add);
    std::FILE* marker = std::fopen((bin / "corvane_packaged").c_str(), "w");
    if (marker != nullptr) std::fclose(marker);
    return target;
}

int port_from_startup_line(const std::string& line) {
    const std::string prefix = "http://127.0.0.1:";
    auto pos = line.find(prefix);
    if (pos == std::string::npos) return -1;
    return std::atoi(line.c_str() + pos + prefix.size());
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
        setenv(name_.c_str(), value->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        unsetenv(name_.c_str());
    }
}

std::string read_proc_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace corvane::testing
