#pragma once

// Bars of any timeframe built in memory from M1 bars or ticks; never written to disk. Input
// rows need not be sorted. Buckets without rows give no bar; the output is sorted by label.

#include <string_view>

#include "corvane_backtester/data/schema.hpp"
#include "corvane_backtester/data/timeframe.hpp"

namespace corvane::data {

// Per side: open of the first row, largest high, smallest low, close of the last row; volume
// is summed. A side that is null in every row of a bucket stays null.
BarColumns resample_m1(const BarColumns& bars, const Timeframe& tf, int daily_close_hour_utc = 0);
BarColumns resample_m1(const BarColumns& bars, std::string_view timeframe, int daily_close_hour_utc = 0);

// First, largest, smallest and last bid (and ask); volume = sum of bid_volume + ask_volume.
BarColumns resample_ticks(const TickColumns& ticks, const Timeframe& tf, int daily_close_hour_utc = 0);
BarColumns resample_ticks(const TickColumns& ticks, std::string_view timeframe, int daily_close_hour_utc = 0);

// resample_ticks with M1.
BarColumns generate_m1_from_ticks(const TickColumns& ticks);

}  // namespace corvane::data
