/*
 * Passes open descriptors between processes as SCM_RIGHTS control data riding on one byte of
 * ordinary data. The sender packs them into a single control record; the receiver walks the
 * records it gets, keeps the first `max` descriptors and closes the others. Neither side holds
 * state between calls, and both repeat a call that a signal interrupted.
 */
#include "corvane_backtester/workers/descriptor_passing.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::workers {

bool send_descriptors(int socket, const std::vector<int>& fds) {
    if (fds.size() > kMaxPassedDescriptors) return false;
    char byte = 'w';
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (!fds.empty()) {
        msg.msg_control = control;
        // Only the part in use is announced: two descriptors of four bytes give CMSG_SPACE(8), not
        // the size of the whole buffer.
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    ssize_t n;
    do {
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == 1;
}

DescriptorsReceived receive_descriptors(int socket, bool wait, std::size_t max, std::vector<int>& fds) {
    fds.clear();
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxPassedDescriptors)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC | (wait ? 0 : MSG_DONTWAIT));
    } while (n < 0 && errno == EINTR);
    if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return DescriptorsReceived::none_waiting;
    // Zero bytes mean the peer closed its end; a failure not answered above as none_waiting counts
    // as closed too.
    if (n <= 0) return DescriptorsReceived::closed;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The record's length less its header: CMSG_LEN(12) leaves 12 bytes, so 12 / 4 = 3
        // descriptors.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // Anything past what the receiver takes is not its to keep.
            if (fds.size() < max) {
                fds.push_back(fd);
            } else {
                ::close(fd);
            }
        }
    }
    return DescriptorsReceived::message;
}

}  // namespace corvane::workers
