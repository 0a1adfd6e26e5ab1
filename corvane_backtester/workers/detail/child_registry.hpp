#pragma once

// The children of this process still alive, for end_every_child and the sweep of strays.

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace corvane::workers::detail {

void register_child(pid_t pid);
// Runs `start`, which answers the pid of a child it made or -1, with the registry held, and
// registers that child before letting go: a sweep of strays never sees it unowned.
pid_t register_started(const std::function<pid_t()>& start);
// With the registry held: every ended child of this process that is not registered and that
// `is_stray` takes is reaped. Answers how many.
std::size_t reap_unregistered(const std::function<bool(pid_t)>& is_stray);
void forget_child(pid_t pid);
// In a child right after a fork: the parent's children are not its own.
void forget_every_child_after_fork();

}  // namespace corvane::workers::detail
