#pragma once

// Large buffers that a run fills once (bar columns, the equity curve, indicator outputs).
//
// The first write to each fresh 4 KiB page is a kernel fault; on a virtual machine one costs
// tens of microseconds, more than filling the page, and a year of M1 bars touches tens of
// thousands of pages. Memory advised for transparent huge pages faults once per 2 MiB instead.
// Advice only: where the kernel has none to give, the pages stay 4 KiB and nothing else changes.
// A buffer's storage rarely starts on a 2 MiB boundary, so its head stays in small pages; those
// are mapped in one call ahead of the writes (about a fifteenth of the cost of faulting them).

#include <cstddef>
#include <vector>

namespace corvane::common {

// Smaller buffers hold no whole huge page.
inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the whole 2 MiB pages inside [data, data + bytes). Pages already written keep their
// size; call it before the first write.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Maps the pages of [data, data + bytes) writable now, in one call, instead of one fault at each
// first write. For memory that will be written soon: what is mapped stays resident. The bytes
// are left as they are; where the kernel cannot do it, the pages fault on first write as before.
void populate_pages(const void* data, std::size_t bytes) noexcept;

// reserve(n), with the reserved storage advised for huge pages before anything is written. The
// stretch before the first 2 MiB boundary stays in small pages (malloc has written there already).
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

// reserve_huge for storage that will be filled whole: the reserved stretch is also mapped at once.
template <class T>
void reserve_populated(std::vector<T>& v, std::size_t n) {
    reserve_huge(v, n);
    populate_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

}  // namespace corvane::common
