#pragma once

// The academy's seeded generator and shuffle (option order, and the draws of the rank test and
// weekly objectives). Written here rather than taken from <random>, whose shuffle and
// distributions differ between standard libraries: one seed must give the same order on every
// platform and in every run. Frozen: changing it reorders every activity for every learner.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::learning {

// SplitMix64 (Steele, Lea and Flood): one 64-bit word of state, full period.
class SeededRandom {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Uniform in [0, bound) without modulo bias: draws above the largest multiple of bound are
    // rejected. bound 0 gives 0.
    std::uint64_t below(std::uint64_t bound) {
        if (bound == 0) return 0;
        const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
        for (;;) {
            const std::uint64_t x = next();
            if (x < limit) return x % bound;
        }
    }

    // Fisher-Yates from the last element down: a uniform random permutation.
    template <class T>
    void shuffle(std::vector<T>& items) {
        for (std::size_t i = items.size(); i > 1; --i) {
            const auto j = static_cast<std::size_t>(below(i));
            if (j != i - 1) std::swap(items[i - 1], items[j]);
        }
    }

private:
    std::uint64_t state_;
};

// The seed of a text: the first 8 bytes of SHA-256 of its UTF-8 bytes, read big-endian.
std::uint64_t seed_from_text(std::string_view text);

}  // namespace corvane::learning
