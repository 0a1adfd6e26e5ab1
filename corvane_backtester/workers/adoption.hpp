#pragma once

// Children made this process's by adoption: a fork server's middle process forks them and
// leaves, and the kernel hands its orphans to the nearest subreaper above it, this process while
// it expects them. It is a subreaper only while a fork is outstanding: an orphan of anything else
// below it would otherwise become a child that nobody reaps. A child adopted whose pid never came
// (its fork server died before answering) is a stray: reaped here once it has ended, so that no
// zombie of it stays below the program: at the next request or reap, and from a thread of its own
// every quarter of a second while one may still be running.

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace corvane::workers {

// Before a request for a child from a fork server of `program` (its file name): this process
// adopts orphans from now on. False when it cannot.
bool expect_adopted_child(std::string_view program);

// A request answered with `pid` (not positive when nothing was forked). The pid is owned from
// here on, as a ChildProcess's: the caller adopts it (ChildProcess::adopt) or hands it back with
// adopted_child_unclaimed.
void adopted_child_answered(pid_t pid);

// `count` requests that will never be answered.
void adoptions_abandoned(std::size_t count);

// An answered pid that no ChildProcess will take: a stray once it ends.
void adopted_child_unclaimed(pid_t pid);

// Reaps the ended children of this process that no ChildProcess owns and that a fork server
// forked (group leaders named as the program that expect_adopted_child named), once a request
// or an answer went astray; only while no fork is outstanding, when every answered pid is owned.
// Answers how many. Cheap otherwise: each reap of a ChildProcess calls it.
std::size_t reap_stray_children();

}  // namespace corvane::workers
