#include "corvane_backtester/common/memory.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace corvane::common {
namespace {

// kB of anonymous huge pages in the mappings that overlap [begin, end), from /proc/self/smaps.
std::size_t huge_kb_in(std::uintptr_t begin, std::uintptr_t end) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool overlaps = false;
    std::size_t kb = 0;
    while (std::getline(smaps, line)) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
            overlaps = lo < end && begin < hi;
        } else if (overlaps && line.rfind("AnonHugePages:", 0) == 0) {
            kb += std::stoull(line.substr(14));
        }
    }
    return kb;
}

bool kernel_offers_huge_pages() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    std::getline(in, modes);
    return !modes.empty() && modes.find("[never]") == std::string::npos;
}

TEST(HugePages, AReserveKeepsTheValuesAndTheMeaningOfAVector) {
    std::vector<double> small{1.0, 2.0, 3.0};
    reserve_huge(small, 10);
    EXPECT_EQ(small, (std::vector<double>{1.0, 2.0, 3.0}));
    EXPECT_GE(small.capacity(), 10u);

    // A large reserve on a vector that already holds values moves them once.
    std::vector<std::int64_t> large(1000);
    std::iota(large.begin(), large.end(), 0);
    const std::size_t n = 3 * kHugePageBytes / sizeof(std::int64_t);
    reserve_huge(large, n);
    ASSERT_EQ(large.size(), 1000u);
    EXPECT_EQ(large[999], 999);
    EXPECT_GE(large.capacity(), n);

    // Advice on nothing, on a few bytes and on an unaligned middle is harmless.
    advise_huge_pages(nullptr, kHugePageBytes * 4);
    advise_huge_pages(small.data(), sizeof(double));
    advise_huge_pages(reinterpret_cast<const char*>(large.data()) + 1, 2 * kHugePageBytes);
    EXPECT_EQ(large[0], 0);
}

TEST(HugePages, AReservedBufferFilledOnceLiesInHugePages) {
    if (!kernel_offers_huge_pages()) GTEST_SKIP() << "el núcleo no ofrece páginas grandes";
    const std::size_t n = 8 * kHugePageBytes / sizeof(double);
    std::vector<double> values;
    reserve_huge(values, n);
    values.resize(n, 1.5);
    const auto begin = reinterpret_cast<std::uintptr_t>(values.data());
    const std::size_t kb = huge_kb_in(begin, begin + n * sizeof(double));
    // The head before the first 2 MiB boundary stays in small pages; the rest should not.
    EXPECT_GE(kb, 6 * kHugePageBytes / 1024) << "kB en páginas grandes: " << kb;
}

// Pages that [data, data + bytes) spans, and how many of them are resident now (mincore).
struct Residency {
    std::size_t spanned = 0;
    std::size_t resident = 0;
};
Residency residency(const void* data, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
    Residency r;
    std::vector<unsigned char> in((end - begin) / page);
    r.spanned = in.size();
    if (::mincore(reinterpret_cast<void*>(begin), end - begin, in.data()) != 0) return r;
    for (unsigned char c : in) r.resident += c & 1U;
    return r;
}

TEST(PopulatedPages, AReservedBufferIsMappedBeforeItsFirstWriteAndKeepsItsValues) {
    // Probed on a mapping of its own: a kernel without the call leaves the pages to fault later.
    const std::size_t probe_bytes = 16 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* probe = ::mmap(nullptr, probe_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool supported = ::madvise(probe, probe_bytes, MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, probe_bytes);
    if (!supported) GTEST_SKIP() << "el núcleo no mapea páginas por adelantado";

    std::vector<std::int64_t> values(1000);
    std::iota(values.begin(), values.end(), 0);
    const std::size_t n = 3 * kHugePageBytes / sizeof(std::int64_t) + 123;
    reserve_populated(values, n);
    ASSERT_EQ(values.size(), 1000u);
    EXPECT_EQ(values[999], 999);
    ASSERT_GE(values.capacity(), n);
    // Every page of the storage, the stretch in small pages before the first 2 MiB boundary too.
    const Residency mapped = residency(values.data(), values.capacity() * sizeof(std::int64_t));
    EXPECT_EQ(mapped.resident, mapped.spanned);
    values.resize(n, 7);
    EXPECT_EQ(values[998], 998);
    EXPECT_EQ(values[n - 1], 7);

    // Nothing, or a range that starts and ends inside pages, is harmless and changes no byte.
    populate_pages(nullptr, 4096);
    populate_pages(values.data() + 3, 0);
    populate_pages(reinterpret_cast<const char*>(values.data()) + 5, 3 * 4096 + 7);
    EXPECT_EQ(values[0], 0);
    EXPECT_EQ(values[n - 1], 7);
}

}  // namespace
}  // namespace corvane::common
