#pragma once

// Timeframes and the rule that assigns an instant to its bar. A bar is labelled with the start
// of its bucket. Intraday grids restart at every UTC midnight; day, week and month buckets begin
// at the daily close hour (0-23 UTC), so with 22 a trading day runs from 22:00 to 22:00.

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane_backtester/common/time.hpp"

namespace corvane::data {

using common::UtcMicros;

enum class TimeframeUnit { minute, hour, day, week, month };

struct Timeframe {
    TimeframeUnit unit = TimeframeUnit::minute;
    std::int64_t n = 1;

    // "M", "H", "D", "W" or "MN".
    std::string_view unit_code() const;
    // Unit and multiple: "M7", "H4", "MN1".
    std::string label() const;
    bool is_intraday() const { return unit == TimeframeUnit::minute || unit == TimeframeUnit::hour; }
    // Bucket length of an intraday timeframe; BadInputError "'D1' no es un timeframe intradía"
    // for the others.
    std::int64_t minutes() const;

    bool operator==(const Timeframe&) const = default;
};

// Largest multiple accepted; beyond it every bucket would hold all real data anyway and the
// bucket arithmetic would overflow.
inline constexpr std::int64_t kMaxTimeframeMultiple = 1'000'000;

// "h4" with blanks around it gives H4, "m007" gives M7, "MN1" one calendar month. Anything else
// fails with BadInputError ("Timeframe inválido: 'X1'. Formato esperado: ...").
Timeframe parse_timeframe(std::string_view text);

// BadInputError unless 0 <= hour <= 23.
void check_daily_close_hour(int daily_close_hour_utc);

// The bucket [label, end) that holds an instant. An instant on a boundary belongs to the bucket
// that starts there.
struct Bucket {
    UtcMicros label = 0;
    UtcMicros end = 0;
};
Bucket bucket_of(UtcMicros t, const Timeframe& tf, int daily_close_hour_utc = 0);

inline UtcMicros bar_label(UtcMicros t, const Timeframe& tf, int daily_close_hour_utc = 0) {
    return bucket_of(t, tf, daily_close_hour_utc).label;
}

// Start of the trading day holding t: t minus the close hour, floored to UTC midnight, plus the
// close hour again.
UtcMicros trading_day_start(UtcMicros t, int daily_close_hour_utc);

}  // namespace corvane::data
