#pragma once

// What the report's charts and PDF share: colours, the time text and Pango text drawing. Every
// call makes its own Cairo and Pango objects, so reports may render on several threads at once.

#include <string>
#include <string_view>

#include <cairo.h>
#include <pango/pangocairo.h>

#include "corvane_backtester/common/time.hpp"

namespace corvane::ai::report_drawing {

struct Rgb {
    double r, g, b;
};

inline constexpr Rgb kAccent{0x1d / 255.0, 0x4e / 255.0, 0xd8 / 255.0};
inline constexpr Rgb kMuted{0x6b / 255.0, 0x72 / 255.0, 0x80 / 255.0};
inline constexpr Rgb kStripe{0xf3 / 255.0, 0xf4 / 255.0, 0xf6 / 255.0};
inline constexpr Rgb kGrid{0xd1 / 255.0, 0xd5 / 255.0, 0xdb / 255.0};
inline constexpr Rgb kPositive{0x16 / 255.0, 0xa3 / 255.0, 0x4a / 255.0};
inline constexpr Rgb kNegative{0xdc / 255.0, 0x26 / 255.0, 0x26 / 255.0};
inline constexpr Rgb kDrawdown{0xef / 255.0, 0x44 / 255.0, 0x44 / 255.0};
inline constexpr Rgb kText{0.1, 0.1, 0.1};
inline constexpr Rgb kWhite{1.0, 1.0, 1.0};

// Owns a Cairo surface, for std::unique_ptr.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

inline void set_color(cairo_t* cr, const Rgb& c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// "YYYY-MM-DD HH:MM", seconds cut.
std::string report_time_text(common::UtcMicros t);

// Model and user text kept from being read as Pango markup.
std::string escape_markup(std::string_view text);

// A layout of markup in the sans-serif face at `size_pt` (bold when asked), wrapped at
// `width_pt` when it is above 0. The caller unrefs it.
PangoLayout* make_layout(cairo_t* cr, const std::string& markup, double size_pt, bool bold, double width_pt,
                         PangoAlignment alignment = PANGO_ALIGN_LEFT);

// Plain text with its top-left corner (or its anchor: 0 left/top, 0.5 centre, 1 right/bottom)
// at (x, y); answers its width.
double draw_text(cairo_t* cr, const std::string& text, double x, double y, double size_pt, const Rgb& color,
                 double anchor_x = 0.0, double anchor_y = 0.0, bool bold = false, double angle = 0.0);

}  // namespace corvane::ai::report_drawing
