#include "corvane_backtester/workers/thread_runs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace corvane::workers {

std::optional<ThreadRuns> first_thread_runs(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[96];
    ssize_t n;
    do {
        n = ::read(fd, text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    // "<run nanoseconds> <wait nanoseconds> <runs>\n"
    char* end = nullptr;
    ThreadRuns out;
    out.run_nanos = std::strtoull(text, &end, 10);
    if (end == text) return std::nullopt;
    char* cursor = end;
    std::strtoull(cursor, &end, 10);
    if (end == cursor) return std::nullopt;
    cursor = end;
    out.runs = std::strtoull(cursor, &end, 10);
    if (end == cursor) return std::nullopt;
    // A kernel that keeps no scheduler statistics answers zeros.
    if (out.run_nanos == 0 && out.runs == 0) return std::nullopt;
    return out;
}

}  // namespace corvane::workers
