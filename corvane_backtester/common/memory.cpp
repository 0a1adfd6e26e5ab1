#include "corvane_backtester/common/memory.hpp"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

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

void populate_pages(const void* data, std::size_t bytes) noexcept {
    if (data == nullptr || bytes == 0) return;
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The pages holding the range are the caller's own: widened to whole pages, nothing outside
    // the caller's mapping is reached.
    const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
#ifdef MADV_POPULATE_WRITE
    // Kernels before 5.14 refuse it; the pages then fault one by one as before.
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#endif
}

}  // namespace corvane::common
