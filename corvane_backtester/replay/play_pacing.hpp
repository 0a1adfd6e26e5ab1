#pragma once

// The pacing rules of the play loop as pure functions: how many events one frame groups and how
// long the loop waits before the next frame. A timer of the server's event loop applies them.

#include <algorithm>
#include <cstddef>
#include <optional>

#include "corvane_backtester/common/time.hpp"

namespace corvane::ui::replay {

inline constexpr double FRAME_INTERVAL_SECONDS = 0.05;
inline constexpr std::size_t MAX_EVENTS_PER_FRAME = 20000;
inline constexpr double MAX_SIM_SECONDS_PER_EVENT = 3600.0;
inline constexpr double MAX_FRAME_SLEEP_SECONDS = 3.0;

// One frame's budget and what it has spent so far.
struct FramePacer {
    double budget = 0.0;  // simulated seconds
    double spent = 0.0;
    std::size_t events = 0;
    bool never_paced = false;

    static FramePacer start(double speed, const std::optional<common::UtcMicros>& last_paced) {
        return FramePacer{FRAME_INTERVAL_SECONDS * speed, 0.0, 0, !last_paced.has_value()};
    }

    // Counts one processed event at t and moves the pacing memory; answers whether the frame is
    // full (budget spent, event cap reached, or the first event of a session never paced).
    bool add_event(common::UtcMicros t, std::optional<common::UtcMicros>& last_paced) {
        if (last_paced) {
            const double gap = static_cast<double>(t - *last_paced) / static_cast<double>(common::kMicrosPerSecond);
            spent += std::min(std::max(gap, 0.0), MAX_SIM_SECONDS_PER_EVENT);
        }
        last_paced = t;
        ++events;
        return spent >= budget || events >= MAX_EVENTS_PER_FRAME || never_paced;
    }
};

// Real seconds to wait after a frame: a single event across a gap longer than the budget waits
// for the gap at the play speed (at most MAX_FRAME_SLEEP_SECONDS), every other frame the frame
// interval.
inline double wait_after_frame(const FramePacer& frame, double speed) {
    if (frame.events == 1 && frame.spent > frame.budget) {
        return std::min(frame.spent / speed, MAX_FRAME_SLEEP_SECONDS);
    }
    return FRAME_INTERVAL_SECONDS;
}

}  // namespace corvane::ui::replay
