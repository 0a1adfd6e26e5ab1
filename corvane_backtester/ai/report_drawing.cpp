/*
 * Turns an instant into report text by splitting it into calendar fields and printing them
 * zero-padded, down to the minute.
 */
#include "corvane_backtester/ai/report_drawing.hpp"

#include <cstdio>

namespace corvane::ai::report_drawing {

std::string report_time_text(common::UtcMicros t) {
    const common::CivilDateTime c = common::to_civil(t);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
    return buffer;
}

}  // namespace corvane::ai::report_drawing
