#include "corvane_backtester/common/memory.hpp"

#include <cstdint>

#include <sys/mman.h>

namespace corvane::common {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
    if (data == nullptr || bytes < kHugePageBytes) return;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePageBytes - 1);
    if (last <= first) return;
#ifdef MADV_HUGEPAGE
    // The memory is the caller's own mapping; a refusal (no huge page support) leaves it as it was.
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

}  // namespace corvane::common
