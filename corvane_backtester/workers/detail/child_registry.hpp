#pragma once

// The children of this process still alive, for end_every_child.

#include <sys/types.h>

namespace corvane::workers::detail {

void register_child(pid_t pid);
void forget_child(pid_t pid);
// In a child right after a fork: the parent's children are not its own.
void forget_every_child_after_fork();

}  // namespace corvane::workers::detail
