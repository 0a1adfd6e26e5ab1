/*
 * Closes a range of descriptors with one close_range call, or one at a time when that call fails;
 * the open-ended form is the same range ending at INT_MAX.
 */
#include "corvane_backtester/workers/descriptors.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace corvane::workers {

void close_descriptors(int lowest, int highest) {
    if (lowest < 0 || lowest > highest) return;
    if (::close_range(static_cast<unsigned>(lowest), static_cast<unsigned>(highest), 0) == 0) return;
    // A kernel without close_range: one by one, up to the descriptor limit.
    rlimit limit{};
    const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? std::min<rlim_t>(limit.rlim_cur, 1 << 20)
                           : 1 << 16;
    // With a soft limit of 1024 and `highest` at INT_MAX, the loop ends at min(1023, INT_MAX) =
    // 1023.
    const rlim_t last = std::min<rlim_t>(top - 1, static_cast<rlim_t>(highest));
    for (rlim_t fd = static_cast<rlim_t>(lowest); fd <= last; ++fd) ::close(static_cast<int>(fd));
}

void close_descriptors_from(int lowest) { close_descriptors(lowest, INT_MAX); }

}  // namespace corvane::workers
