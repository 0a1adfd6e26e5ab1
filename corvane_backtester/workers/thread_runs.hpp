#pragma once

// How much a process's first thread has run, as the kernel counts it. A parent reads it from
// outside: while that thread is blocked (asleep in C, waiting on a lock, stopped) the count stays
// still, whatever the process's other threads do or write.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace corvane::workers {

struct ThreadRuns {
    std::uint64_t run_nanos = 0;  // time on a processor
    std::uint64_t runs = 0;       // times it was put on one

    bool operator==(const ThreadRuns&) const = default;
};

// Of the thread whose id is the process's own (the one a fork or a spawn left running); nothing
// when the process is gone or the kernel keeps no such count.
std::optional<ThreadRuns> first_thread_runs(pid_t pid);

}  // namespace corvane::workers
