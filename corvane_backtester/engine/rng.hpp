#pragma once

// The slippage generator: xoshiro256** (Blackman and Vigna), seeded through splitmix64.
// It is written here rather than taken from <random> so that one seed gives the same draws with
// every compiler and standard library, and its whole state is four words that a snapshot can
// hold and set back.

#include <array>
#include <cstdint>

namespace corvane::engine {

using RngState = std::array<std::uint64_t, 4>;

class SlippageRng {
public:
    explicit SlippageRng(std::uint64_t seed) { reseed(seed); }

    // splitmix64 expands the seed; it never yields the all-zero state that xoshiro cannot leave.
    void reseed(std::uint64_t seed) {
        std::uint64_t x = seed;
        for (auto& word : state_) {
            x += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            word = z ^ (z >> 31);
        }
    }

    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    // Uniform in [0, 1) from the top 53 bits: every representable step equally likely.
    double next_unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // Uniform in [0, high).
    double uniform(double high) { return next_unit() * high; }

    // Uniform whole number in [0, bound) without modulo bias (Lemire's multiply-and-reject).
    std::uint64_t bounded(std::uint64_t bound) {
        if (bound == 0) return 0;
        for (;;) {
            const unsigned __int128 m = static_cast<unsigned __int128>(next()) * bound;
            const auto low = static_cast<std::uint64_t>(m);
            if (low >= bound || low >= (-bound) % bound) return static_cast<std::uint64_t>(m >> 64);
        }
    }

    const RngState& state() const { return state_; }
    void set_state(const RngState& state) { state_ = state; }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    RngState state_{};
};

// A seed from the system's entropy source, for the runs that name none.
std::uint64_t entropy_seed();

}  // namespace corvane::engine
