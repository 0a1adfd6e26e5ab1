#pragma once

// Runs `start` (a posix_spawn) on a thread that lasts as long as this process, and answers its
// result: the parent-death signal of a child follows the thread that started it.

#include <functional>

namespace corvane::workers::detail {

int start_on_lasting_thread(const std::function<int()>& start);

}  // namespace corvane::workers::detail
