#pragma once

// Cairo surfaces and Pango text in DejaVu Sans, shared by every layer that draws images (report
// charts and PDF, share cards). Every call makes its own Cairo and Pango objects, so images may
// be drawn on several threads at once.

#include <string>
#include <string_view>

#include <cairo.h>
#include <pango/pangocairo.h>

namespace corvane::drawing {

struct Rgb {
    double r, g, b;
};

// A colour given as 0-255 channels.
constexpr Rgb rgb255(int r, int g, int b) { return Rgb{r / 255.0, g / 255.0, b / 255.0}; }

// Owns a Cairo surface, for std::unique_ptr.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};

// Owns a Cairo context, for std::unique_ptr.
struct ContextDeleter {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};

inline void set_color(cairo_t* cr, const Rgb& c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c.r, c.g, c.b, alpha);
}

// Text kept from being read as Pango markup.
std::string escape_markup(std::string_view text);

// A layout of markup in DejaVu Sans with an em of `size_pt` device units (bold when asked),
// wrapped at `width_pt` when it is above 0. The caller unrefs it.
PangoLayout* make_layout(cairo_t* cr, const std::string& markup, double size_pt, bool bold, double width_pt,
                         PangoAlignment alignment = PANGO_ALIGN_LEFT);

// Width in device units of plain text on one line.
double text_width(cairo_t* cr, const std::string& text, double size_pt, bool bold = false);

// Plain text with its top-left corner (or its anchor: 0 left/top, 0.5 centre, 1 right/bottom)
// at (x, y); answers its width.
double draw_text(cairo_t* cr, const std::string& text, double x, double y, double size_pt, const Rgb& color,
                 double anchor_x = 0.0, double anchor_y = 0.0, bool bold = false, double angle = 0.0);

// The surface encoded as PNG bytes.
std::string png_bytes(cairo_surface_t* surface);

}  // namespace corvane::drawing
