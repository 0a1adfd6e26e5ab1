#include "corvane_backtester/workers/lifeline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "corvane_backtester/workers/errors.hpp"

namespace corvane::workers {

namespace {

struct Watched {
    int fd;
    dev_t device;
    ino_t inode;
};

bool still_the_lifeline(const Watched& w) {
    struct stat st {};
    return ::fstat(w.fd, &st) == 0 && st.st_dev == w.device && st.st_ino == w.inode;
}

[[noreturn]] void end_this_process() {
    ::kill(::getpid(), SIGKILL);
    ::_exit(128 + SIGKILL);
}

void* watch(void* arg) {
    const Watched w = *static_cast<Watched*>(arg);
    delete static_cast<Watched*>(arg);
    // A wait holds the pipe itself, so the hang-up arrives even when the descriptor was closed
    // meanwhile; the descriptor is checked again at every wake, whatever woke it.
    for (;;) {
        if (!still_the_lifeline(w)) end_this_process();
        pollfd p{w.fd, POLLIN, 0};
        const int n = ::poll(&p, 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) end_this_process();
        // Nobody writes into it: data means it is no longer ours.
        if ((p.revents & POLLIN) != 0) end_this_process();
    }
}

}  // namespace

Lifeline make_lifeline() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        throw WorkerError("No se pudo crear el enlace con el proceso hijo: " + std::string(std::strerror(errno)) + ".",
                          errno);
    }
    return Lifeline{ends[1], ends[0]};
}

void watch_lifeline(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) end_this_process();
    auto* watched = new Watched{fd, st.st_dev, st.st_ino};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // It only waits: a small stack keeps it out of the child's address-space bound.
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    const int rc = ::pthread_create(&thread, &attr, watch, watched);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete watched;
        throw WorkerError("No se pudo vigilar el proceso padre: " + std::string(std::strerror(rc)) + ".", rc);
    }
}

}  // namespace corvane::workers
