#pragma once

// A forked child's second tie to its parent, for a parent that confines itself. The kernel sends
// the parent-death signal on behalf of the dying parent, so a parent whose Landlock domain scopes
// signals (the code-lab worker's) cannot deliver it to a child outside that domain, and the child
// would run on under pid 1. A lifeline is a pipe whose writing end only the parent holds: however
// the parent ends, the reading end hangs up, and a thread of the child that needs no interpreter
// and no lock of the code it runs ends the child.

namespace corvane::workers {

struct Lifeline {
    int parent_end = -1;  // the parent's for as long as it lives, close-on-exec
    int child_end = -1;   // the child's; the parent closes its copy after the fork
};

// WorkerError when the pipe cannot be made.
Lifeline make_lifeline();

// In the child, with its confinement in place (the thread is confined with it): a thread that
// kills this process once the parent's end has closed, or once `fd` is no longer that lifeline
// (closed or replaced by the code the child runs), so that letting go of it ends the child too.
// The child must not hold the parent's end. WorkerError when the thread cannot be started.
void watch_lifeline(int fd);

}  // namespace corvane::workers
