#pragma once

// The progression layer's one notion of now. A store and the service over it share the store's
// clock, so every time a service stamps and every time the store stamps come from one source
// (tests inject a fixed or stepping clock).

#include <functional>

#include "corvane_backtester/common/time.hpp"

namespace corvane::progression {

using Clock = std::function<common::UtcMicros()>;

inline Clock system_clock() {
    return [] { return common::now_utc(); };
}

}  // namespace corvane::progression
