#pragma once

// The environment every worker process of the program starts with, whatever code it runs: only
// what the interpreter and the program need. Nothing else of ours reaches it: no session bus, no
// runtime folder, no display, no user site folder, no key or token a variable may hold.

#include <string>
#include <vector>

namespace corvane::common {

// "NAME=value" entries: a fixed PATH, a UTF-8 locale, no user site folder, one thread for the
// numeric libraries; and from this process's environment, where set, HOME, LOCALAPPDATA and
// TMPDIR (the program's folders are found through them), the CORVANE_*_ROOT folders, the
// strategy hook limit and the sanitizers' options.
std::vector<std::string> worker_environment();

}  // namespace corvane::common
