#pragma once

// Whether the rows of a bar file are one-minute bars. The store keeps bars as M1 and builds every
// other timeframe from them, so coarser bars, a file that turns coarser half-way, or ticks written
// as bar rows would all be served as if each row were one minute long.
//
// The bars are one minute long when their stamps sit on whole minutes and, day by day, they follow
// each other one minute apart apart from holes. Real one-minute data has holes of every length
// (weekends, holidays, session breaks, thin nights of bars three to ten minutes apart), but its
// bars come in runs, and where they are sparse their minutes fall anywhere. Coarse bars leave
// runs of one bar (or of two, when a stray bar follows each one a minute later) whose starts all
// sit on one grid of several minutes. A UTC day, or the whole file, is coarse when its runs are
// that short and the steps between their starts share a factor of at least two minutes so often
// that chance would give it less than once in a million days of sparse one-minute data.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/data/schema.hpp"

namespace corvane::data {

class M1SpacingCheck {
public:
    // tz_offset_micros: the file's clock ahead of UTC, so that whole minutes are those of its
    // own stamps.
    explicit M1SpacingCheck(std::int64_t tz_offset_micros = 0) : offset_(tz_offset_micros) {}

    // One row's UTC stamp, in file order. Runs are read in either direction, so a file written
    // newest first is judged as one written oldest first.
    void add(UtcMicros t);

    // The finished Spanish message that refuses the file, or nullopt for one-minute bars.
    std::optional<std::string> refusal() const;

private:
    // Rows grouped into runs of bars one minute apart.
    struct Runs {
        std::int64_t bars = 0;
        std::int64_t minute_steps = 0;
        std::int64_t start_steps = 0;  // steps between consecutive run starts
        std::int64_t grid = 0;         // their greatest common divisor, in minutes
        std::int64_t last = 0;
        std::int64_t last_start = 0;

        void add(std::int64_t minute);
        // The grid of a scope whose rows look like coarse bars.
        std::optional<std::int64_t> coarse_grid() const;
    };

    void close_day();
    std::optional<UtcMicros> typical_step() const;

    std::int64_t offset_;
    std::int64_t rows_ = 0;
    std::int64_t off_minute_ = 0;
    UtcMicros first_off_minute_ = 0;
    // The most common step within one UTC day, or across days when no two rows share one.
    std::map<std::int64_t, std::int64_t> within_day_;
    std::map<std::int64_t, std::int64_t> across_days_;
    UtcMicros prev_ = 0;
    bool has_prev_ = false;

    Runs file_;
    Runs day_;
    std::int64_t day_index_ = 0;
    std::int64_t days_ = 0;
    // The first coarse day, and how many days share its grid.
    std::optional<std::int64_t> first_coarse_day_;
    std::int64_t coarse_grid_ = 0;
    std::int64_t coarse_days_ = 0;
};

// The check over a whole series of stamps.
std::optional<std::string> m1_spacing_refusal(const std::vector<UtcMicros>& stamps, std::int64_t tz_offset_micros = 0);

}  // namespace corvane::data
