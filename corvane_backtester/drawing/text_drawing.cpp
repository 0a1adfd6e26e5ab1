/*
 * Escapes plain strings, lays them out with Pango, measures and paints them on a Cairo context,
 * and encodes surfaces as PNG. Measuring and drawing build their layout through the same function,
 * so font, size and weight agree between them. That function hands its layout to the caller to
 * release; the measuring and drawing functions release theirs before they return.
 */
#include "corvane_backtester/drawing/text_drawing.hpp"

#include <stdexcept>

namespace corvane::drawing {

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
    // An absolute size bypasses the font map's resolution, and Pango counts in 1/1024 units: 12
    // becomes 12288.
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

double text_width(cairo_t* cr, const std::string& text, double size_pt, bool bold) {
    PangoLayout* layout = make_layout(cr, escape_markup(text), size_pt, bold, 0);
    PangoRectangle logical{};
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    return static_cast<double>(logical.width) / PANGO_SCALE;
}

double draw_text(cairo_t* cr, const std::string& text, double x, double y, double size_pt, const Rgb& color,
                 double anchor_x, double anchor_y, bool bold, double angle) {
    PangoLayout* layout = make_layout(cr, escape_markup(text), size_pt, bold, 0);
    int w = 0;
    int h = 0;
    // Whole pixels here, while text_width keeps the fraction, so the two widths can differ
    // slightly for the same text.
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_save(cr);
    cairo_translate(cr, x, y);
    if (angle != 0.0) cairo_rotate(cr, angle);
    // Moved after the translation and rotation, so the anchor offset turns with the text and (x,
    // y) stays the pivot: anchor_x 0.5 with a width of 80 starts the text at -40.
    cairo_move_to(cr, -anchor_x * w, -anchor_y * h);
    set_color(cr, color);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
    g_object_unref(layout);
    return w;
}

namespace {

cairo_status_t append_png_chunk(void* closure, const unsigned char* data, unsigned int length) {
    // PNG data holds zero bytes, so the length must be passed.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string png_bytes(cairo_surface_t* surface) {
    std::string out;
    cairo_surface_flush(surface);
    if (cairo_surface_write_to_png_stream(surface, append_png_chunk, &out) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("no se pudo codificar la imagen PNG");
    }
    return out;
}

}  // namespace corvane::drawing
