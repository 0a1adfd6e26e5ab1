#include "corvane_backtester/workers/worker_channel.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace corvane::workers {

bool take_worker_channel(const char* who, int lowest_fd, WorkerChannel& channel) {
    channel.out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, lowest_fd);
    channel.in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, lowest_fd);
    if (channel.out < 0 || channel.in < 0) {
        std::fprintf(stderr, "%s: no se pudo apartar la entrada o la salida estándar: %s\n", who, std::strerror(errno));
        return false;
    }
    std::fflush(stdout);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        ::dup2(null_fd, STDIN_FILENO);
        ::close(null_fd);
    }
    ::signal(SIGPIPE, SIG_IGN);
    return true;
}

}  // namespace corvane::workers
