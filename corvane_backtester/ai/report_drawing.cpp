#include "corvane_backtester/ai/report_drawing.hpp"

#include <cmath>
#include <cstdio>

namespace corvane::ai::report_drawing {

std::string report_time_text(common::UtcMicros t) {
    const common::CivilDateTime c = common::to_civil(t);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d", c.year, c.month, c.day, c.hour, c.minute);
    return buffer;
}

std::string escape_markup(std::string_view text) {
    gchar* escaped = g_markup_escape_text(text.data(), static_cast<gssize>(text.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

PangoLayout* make_layout(cairo_t* cr, const std::string& markup, double size_pt, bool bold, double width_pt,
                         PangoAlignment alignment) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, size_pt * PANGO_SCALE);
    if (bold) pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    if (width_pt > 0) {
        pango_layout_set_width(layout, static_cast<int>(width_pt * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_alignment(layout, alignment);
    pango_layout_set_markup(layout, markup.c_str(), -1);
    return layout;
}

double draw_text(cairo_t* cr, const std::string& text, double x, double y, double size_pt, const Rgb& color,
                 double anchor_x, double anchor_y, bool bold, double angle) {
    PangoLayout* layout = make_layout(cr, escape_markup(text), size_pt, bold, 0);
    int w = 0;
    int h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    if (angle != 0.0) cairo_rotate(cr, angle);
    cairo_move_to(cr, -anchor_x * w, -anchor_y * h);
    set_color(cr, color);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
    return w;
}

}  // namespace corvane::ai::report_drawing
