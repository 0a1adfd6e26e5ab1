/*
 * Builds a 64-bit seed from two 32-bit draws of the system's entropy source.
 */
#include "corvane_backtester/engine/rng.hpp"

#include <random>

namespace corvane::engine {

std::uint64_t entropy_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
}

}  // namespace corvane::engine
