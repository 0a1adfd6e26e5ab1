// The Monte Carlo fan chart, drawn off-screen with cairo: an 8 x 4 inch figure at 150 dots per
// inch, one line per sample curve, legend upper left, light grid, small margins.

#include <cairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/engine/monte_carlo.hpp"

namespace corvane::engine {

namespace fs = std::filesystem;

namespace {

// Sizes further down are written in points or inches and multiplied into pixels, the unit of the
// surface.
constexpr double kDpi = 150.0;
constexpr double kPx = kDpi / 72.0;  // pixels per typographic point
// 1200 by 600 pixels. The 150 is written out as a whole number, so a change of kDpi has to be made
// here as well.
constexpr int kWidth = 8 * 150;
constexpr int kHeight = 4 * 150;

constexpr const char* kFont = "DejaVu Sans";
// With 150 / 72 pixels to a point, 10 points come to about 20.8 pixels.
constexpr double kTickFont = 10.0 * kPx;
constexpr double kLabelFont = 10.0 * kPx;
constexpr double kTitleFont = 12.0 * kPx;
constexpr double kLegendFont = 8.0 * kPx;
constexpr double kCurveWidth = 1.2 * kPx;
constexpr double kFrameWidth = 0.8 * kPx;
constexpr double kTickLength = 3.5 * kPx;
constexpr double kTickPad = 3.5 * kPx;
constexpr double kLabelPad = 4.0 * kPx;
constexpr double kPad = 0.1 * kDpi;  // margin left around the drawing

struct Rgb {
    double r, g, b;
};
// Splits 0xRRGGBB into the 0 to 1 channels cairo takes: 0xf59e0b gives 245 / 255, 158 / 255 and 11
// / 255.
constexpr Rgb hex(unsigned v) { return Rgb{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0}; }

// Labels and colours are matched to the sample curves by index, so the curves must arrive in this
// order, worst first. The array's length also caps how many curves are drawn.
constexpr std::array<const char*, 5> kLabels = {"peor (p0)", "p25", "mediana (p50)", "p75", "mejor (p100)"};
constexpr std::array<Rgb, 5> kColours = {hex(0xdc2626), hex(0xf59e0b), hex(0x1d4ed8), hex(0x16a34a), hex(0x059669)};
constexpr Rgb kGrid = hex(0xb0b0b0);

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// The range shown, in data units, with its ticks. place_ticks appends to both vectors together, so
// labels[i] belongs to ticks[i].
struct Axis {
    double lo = 0.0;
    double hi = 1.0;
    std::vector<double> ticks;
    std::vector<std::string> labels;
};

// Data limits widened by 5 % on each side; a single value gets a span of its own.
void widen(double& lo, double& hi, double flat_half_span) {
    // Without a span the pixel mapping would divide by zero. A flat equity of 10000 with a half
    // span of 500 shows 9500 to 10500; a flat equity of 0 has a half span of 0 and falls back to
    // 1.
    if (!(hi > lo)) {
        const double half = flat_half_span > 0.0 ? flat_half_span : 1.0;
        lo -= half;
        hi += half;
        return;
    }
    // Limits of 0 and 100 become -5 and 105.
    const double margin = (hi - lo) * 0.05;
    lo -= margin;
    hi += margin;
}

// Round-number ticks inside [lo, hi]: a step of 1, 2, 2.5 or 5 times a power of ten giving at
// most max_ticks intervals; whole_steps keeps the step a whole number (trade numbers).
void place_ticks(Axis& axis, int max_ticks, bool whole_steps) {
    // Needs hi above lo, which widen provides, since the logarithm of the raw step is taken. For
    // -5 to 105 and 6 intervals raw is 18.33 and magnitude 10, so 10 is too small and 20 is
    // chosen, with ticks from 0 to 100.
    const double raw = (axis.hi - axis.lo) / max_ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10.0 * magnitude;
    for (const double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        const double candidate = m * magnitude;
        // For a raw step of 0.125 the candidates 0.1, 0.2, 0.25 and 0.5 are passed over and 1 is
        // taken.
        if (whole_steps && (candidate < 1.0 || candidate != std::floor(candidate))) continue;
        // The small tolerance keeps a candidate that equals raw but for rounding noise from losing
        // to the next larger one.
        if (candidate >= raw * (1.0 - 1e-9)) {
            step = candidate;
            break;
        }
    }
    // With a raw step below 0.1 no candidate is whole, and the fallback of ten magnitudes is still
    // a fraction.
    if (whole_steps) step = std::max(step, 1.0);

    // Finds the fewest decimals that write the step exactly, so that labels neither repeat nor
    // trail zeros: 20 needs none, 2.5 needs one and 0.25 needs two. The cap ends the search for a
    // step that never comes out whole.
    int decimals = 0;
    while (decimals < 12) {
        const double scaled = step * std::pow(10.0, decimals);
        if (std::abs(scaled - std::round(scaled)) < 1e-6 * std::max(1.0, scaled)) break;
        ++decimals;
    }
    // Ticks are whole multiples of the step, counted by k. The tolerance keeps a tick that falls
    // on a limit, and multiplying k by step avoids the error that repeated addition would build
    // up.
    const double first = std::ceil(axis.lo / step - 1e-9);
    const double last = std::floor(axis.hi / step + 1e-9);
    for (double k = first; k <= last; k += 1.0) {
        const double value = k * step;
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        std::string label(text);
        // A tick at zero can carry a minus sign: ceil(-0.25) is negative zero and prints as "-0".
        // Text made only of zeros, point and sign loses the sign.
        if (label.find_first_not_of("-0.") == std::string::npos && label.front() == '-') label.erase(0, 1);
        axis.ticks.push_back(value);
        axis.labels.push_back(std::move(label));
    }
}

// Height comes from the font and not from the letters, so texts of one size line up whatever they
// contain.
struct TextBox {
    double width = 0.0;
    double ascent = 0.0;
    double descent = 0.0;
    double height() const { return ascent + descent; }
};

// Leaves the font size set on the context, which text_at relies on when it shows the text right
// after measuring. The width is the advance, so it includes the space around the letters.
TextBox measure(cairo_t* cr, double size, const std::string& text) {
    cairo_set_font_size(cr, size);
    cairo_text_extents_t te;
    cairo_text_extents(cr, text.c_str(), &te);
    cairo_font_extents_t fe;
    cairo_font_extents(cr, &fe);
    return TextBox{te.x_advance, fe.ascent, fe.descent};
}

// Draws text whose box's left edge is at x and whose top is at y.
void text_at(cairo_t* cr, double size, const std::string& text, double x, double top) {
    // cairo places text by its baseline, so the ascent is added to get from the top of the box to
    // it.
    const TextBox box = measure(cr, size, text);
    cairo_move_to(cr, x, top + box.ascent);
    cairo_show_text(cr, text.c_str());
}

// cairo calls this once for each piece of the encoded image; closure is the string that collects
// them in order.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Turns a cairo status into the engine's IoError; it does not return, so callers need no branch
// after it.
[[noreturn]] void fail(const fs::path& path, cairo_status_t status) {
    throw common::IoError("no se pudo dibujar el abanico de Monte Carlo en " + path.string() + ": " +
                          cairo_status_to_string(status));
}

}  // namespace

// Works from the data outwards: limits, then ticks, then margins, because the margins depend on
// how wide the tick labels are. Drawing follows from back to front: grid, curves, frame and texts,
// legend. Curves beyond the fifth are ignored, and cairo failures are thrown as IoError.
fs::path render_fan_chart(const MonteCarloResult& result, const fs::path& output_path) {
    const std::size_t n_curves = std::min(result.sample_equity_curves.size(), kLabels.size());

    Axis x, y;
    // Starting from reversed infinities lets the first finite point set all four limits; if x_lo
    // is still above x_hi afterwards, no such point was found.
    double x_lo = std::numeric_limits<double>::infinity(), x_hi = -x_lo;
    double y_lo = x_lo, y_hi = -x_lo;
    for (std::size_t c = 0; c < n_curves; ++c) {
        for (const CurvePoint& p : result.sample_equity_curves[c]) {
            // One infinite equity would stretch the axis without end, so such points count for
            // neither axis.
            if (!std::isfinite(p.equity)) continue;
            x_lo = std::min(x_lo, static_cast<double>(p.step));
            x_hi = std::max(x_hi, static_cast<double>(p.step));
            y_lo = std::min(y_lo, p.equity);
            y_hi = std::max(y_hi, p.equity);
        }
    }
    if (x_lo > x_hi) {  // nothing to draw: an empty frame over [0, 1]
        x_lo = 0.0, x_hi = 1.0, y_lo = 0.0, y_hi = 1.0;
    }
    x.lo = x_lo, x.hi = x_hi, y.lo = y_lo, y.hi = y_hi;
    // A lone step gets half a step on each side; a flat equity gets 5 % of its own size.
    widen(x.lo, x.hi, 0.5);
    widen(y.lo, y.hi, std::abs(y.lo) * 0.05);
    place_ticks(x, 8, true);
    place_ticks(y, 6, false);

    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight), cairo_surface_destroy);
    // cairo reports a failed creation through the status of the surface it returns, not through a
    // null pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        fail(output_path, cairo_surface_status(surface.get()));
    // Declared after the surface, so it is destroyed before it.
    Context context(cairo_create(surface.get()), cairo_destroy);
    cairo_t* cr = context.get();
    cairo_select_font_face(cr, kFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    // A new image surface starts out black, so the white background has to be painted first.
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    // Margins follow the text around the plot so that nothing is cut off and little is wasted.
    const std::string title = "Monte Carlo — abanico de " + std::to_string(result.n_simulations) + " simulaciones";
    const TextBox title_box = measure(cr, kTitleFont, title);
    const TextBox x_title_box = measure(cr, kLabelFont, "Trade #");
    const TextBox y_title_box = measure(cr, kLabelFont, "Equity");
    double y_label_width = 0.0;
    for (const std::string& label : y.labels)
        y_label_width = std::max(y_label_width, measure(cr, kTickFont, label).width);
    double x_label_width = 0.0;
    for (const std::string& label : x.labels)
        x_label_width = std::max(x_label_width, measure(cr, kTickFont, label).width);
    const double tick_text_height = measure(cr, kTickFont, "0").height();

    // Adds up what stands left of the plot, from the image edge inwards: padding, rotated axis
    // title, gap, widest tick label, gap and tick mark.
    const double left = kPad + y_title_box.height() + kLabelPad + y_label_width + kTickPad + kTickLength;
    // Labels are centred on their ticks, so one near the right edge can reach out by half its
    // width.
    const double right = kWidth - kPad - x_label_width / 2.0;
    const double top = kPad + title_box.height() + 6.0 * kPx;
    const double bottom =
        kHeight - (kPad + x_title_box.height() + kLabelPad + tick_text_height + kTickPad + kTickLength);
    const double plot_w = right - left;
    const double plot_h = bottom - top;
    // px and py map data to pixels linearly. py is measured down from y.hi because cairo's y grows
    // downwards: y.hi lands on top and y.lo on bottom.
    auto px = [&](double v) { return left + (v - x.lo) / (x.hi - x.lo) * plot_w; };
    auto py = [&](double v) { return top + (y.hi - v) / (y.hi - y.lo) * plot_h; };

    // Grid
    cairo_set_line_width(cr, kFrameWidth);
    cairo_set_source_rgba(cr, kGrid.r, kGrid.g, kGrid.b, 0.3);
    for (const double t : x.ticks) {
        // The tick marks below use the same rounding to a half pixel, so that each continues its
        // grid line.
        cairo_move_to(cr, std::round(px(t)) + 0.5, top);
        cairo_line_to(cr, std::round(px(t)) + 0.5, bottom);
    }
    for (const double t : y.ticks) {
        cairo_move_to(cr, left, std::round(py(t)) + 0.5);
        cairo_line_to(cr, right, std::round(py(t)) + 0.5);
    }
    cairo_stroke(cr);

    // Curves, worst first so that the best ends on top.
    cairo_save(cr);
    // The clip keeps thick strokes inside the plot; cairo_restore after the loop lifts it for the
    // tick marks and labels, which lie outside.
    cairo_rectangle(cr, left, top, plot_w, plot_h);
    cairo_clip(cr);
    cairo_set_line_width(cr, kCurveWidth);
    cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
    for (std::size_t c = 0; c < n_curves; ++c) {
        const auto& curve = result.sample_equity_curves[c];
        // False while the next finite point must start a new stretch, so a non-finite equity
        // leaves a gap instead of a line across it.
        bool open = false;
        std::size_t points = 0;
        for (const CurvePoint& p : curve) {
            if (!std::isfinite(p.equity)) {
                open = false;
                continue;
            }
            const double cx = px(static_cast<double>(p.step));
            const double cy = py(p.equity);
            if (open) {
                cairo_line_to(cr, cx, cy);
            } else {
                cairo_move_to(cr, cx, cy);
                open = true;
            }
            ++points;
        }
        // A curve of one point (every trade omitted) shows as a dot rather than vanishing.
        if (points == 1) {
            double cx = 0.0, cy = 0.0;
            // A line from the point to itself has no length, and cairo draws it only with round
            // caps, as a dot as wide as the curve.
            cairo_get_current_point(cr, &cx, &cy);
            cairo_line_to(cr, cx, cy);
        }
        cairo_set_line_cap(cr, points == 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
        cairo_set_source_rgb(cr, kColours[c].r, kColours[c].g, kColours[c].b);
        cairo_stroke(cr);
    }
    cairo_restore(cr);

    // Frame, tick marks and tick labels
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, kFrameWidth);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
    cairo_rectangle(cr, left, top, plot_w, plot_h);
    // Tick marks join the frame's path, so one stroke draws both with the same width and colour.
    for (const double t : x.ticks) {
        cairo_move_to(cr, std::round(px(t)) + 0.5, bottom);
        cairo_line_to(cr, std::round(px(t)) + 0.5, bottom + kTickLength);
    }
    for (const double t : y.ticks) {
        cairo_move_to(cr, left, std::round(py(t)) + 0.5);
        cairo_line_to(cr, left - kTickLength, std::round(py(t)) + 0.5);
    }
    cairo_stroke(cr);
    for (std::size_t i = 0; i < x.ticks.size(); ++i) {
        const TextBox box = measure(cr, kTickFont, x.labels[i]);
        text_at(cr, kTickFont, x.labels[i], px(x.ticks[i]) - box.width / 2.0, bottom + kTickLength + kTickPad);
    }
    for (std::size_t i = 0; i < y.ticks.size(); ++i) {
        const TextBox box = measure(cr, kTickFont, y.labels[i]);
        text_at(cr, kTickFont, y.labels[i], left - kTickLength - kTickPad - box.width,
                py(y.ticks[i]) - box.height() / 2.0);
    }

    // Axis titles and chart title
    text_at(cr, kLabelFont, "Trade #", left + (plot_w - x_title_box.width) / 2.0,
            bottom + kTickLength + kTickPad + tick_text_height + kLabelPad);
    cairo_save(cr);
    // The origin moves to where the rotated text starts, half its width below the plot's middle.
    // After the quarter turn the text runs upwards with its top towards the left edge, so it is
    // drawn at 0, 0.
    cairo_translate(cr, kPad, top + (plot_h + y_title_box.width) / 2.0);
    cairo_rotate(cr, -M_PI / 2.0);
    text_at(cr, kLabelFont, "Equity", 0.0, 0.0);
    cairo_restore(cr);
    text_at(cr, kTitleFont, title, left + (plot_w - title_box.width) / 2.0, kPad);

    // Legend, upper left inside the plot
    if (n_curves > 0) {
        // Legend distances are multiples of its font size, so they scale with it.
        const double em = kLegendFont;
        const double row = measure(cr, kLegendFont, "Mg").height();
        const double spacing = 0.5 * em;
        const double handle = 2.0 * em;
        const double gap = 0.8 * em;
        const double inner = 0.4 * em;
        double widest = 0.0;
        for (std::size_t c = 0; c < n_curves; ++c)
            widest = std::max(widest, measure(cr, kLegendFont, kLabels[c]).width);
        const double box_x = left + 0.5 * em;
        const double box_y = top + 0.5 * em;
        const double box_w = inner * 2 + handle + gap + widest;
        // There is one gap fewer than rows; the check for n_curves above keeps the unsigned
        // subtraction from wrapping.
        const double box_h =
            inner * 2 + row * static_cast<double>(n_curves) + spacing * static_cast<double>(n_curves - 1);
        const double radius = 0.2 * em;
        // Text drawing leaves a current point behind; without a new sub-path the first arc would
        // be joined to it by a line.
        cairo_new_sub_path(cr);
        // Four quarter circles, clockwise from the top right corner; cairo adds the straight sides
        // between them.
        cairo_arc(cr, box_x + box_w - radius, box_y + radius, radius, -M_PI / 2.0, 0.0);
        cairo_arc(cr, box_x + box_w - radius, box_y + box_h - radius, radius, 0.0, M_PI / 2.0);
        cairo_arc(cr, box_x + radius, box_y + box_h - radius, radius, M_PI / 2.0, M_PI);
        cairo_arc(cr, box_x + radius, box_y + radius, radius, M_PI, 1.5 * M_PI);
        cairo_close_path(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.8);
        // Keeps the path, which the border's stroke uses next.
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 0.8, 0.8, 0.8, 0.8);
        cairo_set_line_width(cr, kFrameWidth);
        cairo_stroke(cr);
        for (std::size_t c = 0; c < n_curves; ++c) {
            const double row_top = box_y + inner + static_cast<double>(c) * (row + spacing);
            const double mid = row_top + row / 2.0;
            cairo_set_source_rgb(cr, kColours[c].r, kColours[c].g, kColours[c].b);
            cairo_set_line_width(cr, kCurveWidth);
            cairo_move_to(cr, box_x + inner, mid);
            cairo_line_to(cr, box_x + inner + handle, mid);
            cairo_stroke(cr);
            cairo_set_source_rgb(cr, 0, 0, 0);
            text_at(cr, kLegendFont, kLabels[c], box_x + inner + handle + gap, row_top);
        }
    }

    cairo_surface_flush(surface.get());
    // A cairo context holds on to its first error, so this one check covers all the drawing calls
    // above.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) fail(output_path, cairo_status(cr));
    std::string png;
    // The image is encoded in memory first, so a failed encoding never touches the output file.
    const cairo_status_t written = cairo_surface_write_to_png_stream(surface.get(), append_png, &png);
    if (written != CAIRO_STATUS_SUCCESS) fail(output_path, written);
    common::write_file_atomic(output_path, png);
    return output_path;
}

}  // namespace corvane::engine
