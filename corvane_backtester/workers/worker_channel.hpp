#pragma once

// The first step of a worker process of our own: the protocol's descriptors are set aside before
// anything else runs, so that nothing a strategy or a library prints or reads can touch them.

namespace corvane::workers {

struct WorkerChannel {
    int in = -1;   // the parent's messages
    int out = -1;  // our answers
};

// Copies of stdin and stdout at `lowest_fd` or above (close-on-exec), then fd 1 shows stderr and
// fd 0 is /dev/null, and SIGPIPE is ignored (a parent that went away is a failed write). Writes
// "{who}: no se pudo apartar la entrada o la salida estándar: ..." to stderr and answers false
// when the copies cannot be made.
bool take_worker_channel(const char* who, int lowest_fd, WorkerChannel& channel);

}  // namespace corvane::workers
