#pragma once

// What the report's charts and PDF share: colours and the time text, over the shared text
// drawing of the drawing layer.

#include <string>
#include <string_view>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/drawing/text_drawing.hpp"

namespace corvane::ai::report_drawing {

using drawing::draw_text;
using drawing::escape_markup;
using drawing::make_layout;
using drawing::Rgb;
using drawing::set_color;
using drawing::SurfaceDeleter;

inline constexpr Rgb kAccent{0x1d / 255.0, 0x4e / 255.0, 0xd8 / 255.0};
inline constexpr Rgb kMuted{0x6b / 255.0, 0x72 / 255.0, 0x80 / 255.0};
inline constexpr Rgb kStripe{0xf3 / 255.0, 0xf4 / 255.0, 0xf6 / 255.0};
inline constexpr Rgb kGrid{0xd1 / 255.0, 0xd5 / 255.0, 0xdb / 255.0};
inline constexpr Rgb kPositive{0x16 / 255.0, 0xa3 / 255.0, 0x4a / 255.0};
inline constexpr Rgb kNegative{0xdc / 255.0, 0x26 / 255.0, 0x26 / 255.0};
inline constexpr Rgb kDrawdown{0xef / 255.0, 0x44 / 255.0, 0x44 / 255.0};
inline constexpr Rgb kText{0.1, 0.1, 0.1};
inline constexpr Rgb kWhite{1.0, 1.0, 1.0};

// "YYYY-MM-DD HH:MM", seconds cut.
std::string report_time_text(common::UtcMicros t);

}  // namespace corvane::ai::report_drawing
