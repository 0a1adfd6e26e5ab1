#pragma once

// The double fork of a fork server. A middle process (a ChildProcess of the server, tied to it)
// forks one child per request and leaves at once, so that its children are adopted by the nearest
// subreaper above the server: the process that asked for them, which expects them
// (adoption.hpp) and reaps them as its own. The copy of the server is paid once for all of them.

#include <sys/types.h>

#include <functional>
#include <vector>

namespace corvane::workers {

// What one child is given: its channel, placed on fd 0 and 1, and its standard error, on fd 2
// (the server's own when negative). A request without a channel forks nothing.
struct OrphanEnds {
    int channel = -1;
    int stderr_end = -1;
};

// The bookkeeping of the code the server runs (an interpreter's) around each fork; any may be empty.
struct ForkAround {
    std::function<void()> before;
    std::function<void()> in_parent;
    std::function<void()> in_child;
};

// Forks a child per entry of `ends` through one middle process, from a process with one thread.
// Each child holds of our descriptors only its own ends from its first instruction, takes a
// session of its own, waits to be adopted and ties itself to `adopter` (parent-death signal,
// then its parent checked), then runs `around.in_child` and `child_main`, whose answer is its exit
// code. Answers each child's pid, -1 for one that was not forked; the pids come only once every
// child holds nothing else of ours, and once the middle process has left (so each pid is the
// adopter's child by then).
std::vector<pid_t> fork_orphans(const std::vector<OrphanEnds>& ends, pid_t adopter, const ForkAround& around,
                                const std::function<int()>& child_main);

}  // namespace corvane::workers
