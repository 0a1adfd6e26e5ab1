// The report's two PNG charts, drawn off-screen with Cairo: equity over drawdown on a shared time
// axis, and net P&L per UTC hour.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "corvane_backtester/ai/report_drawing.hpp"
#include "corvane_backtester/ai/reports.hpp"
#include "corvane_backtester/common/errors.hpp"

namespace corvane::ai {

namespace fs = std::filesystem;
using common::ojson;
using namespace report_drawing;

namespace {

// 8 × 4.5 and 8 × 3 inches at 150 dots per inch.
constexpr int kWidth = 1200;
constexpr int kEquityHeight = 675;
constexpr int kHourlyHeight = 450;
// An 8-point label becomes 8 × 150 / 72, about 16.7 pixels.
constexpr double kPointScale = 150.0 / 72.0;  // pixels per typographic point

struct ContextDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// The surface is declared before the context because the context is created from it. Members are
// destroyed in reverse order, so the context also goes first.
struct Canvas {
    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface;
    std::unique_ptr<cairo_t, ContextDeleter> cr;

    Canvas(int width, int height)
        : surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height)), cr(cairo_create(surface.get())) {
        // A new ARGB32 surface is fully transparent; without this the chart would have no
        // background.
        set_color(cr.get(), kWhite);
        cairo_paint(cr.get());
    }

    void save(const fs::path& path) {
        // Finishes any pending drawing before the pixels are read.
        cairo_surface_flush(surface.get());
        const cairo_status_t status = cairo_surface_write_to_png(surface.get(), path.c_str());
        // Cairo reports through a status, not an exception. A surface that could not be created
        // and a file that could not be written both end here.
        if (status != CAIRO_STATUS_SUCCESS) {
            throw common::IoError("no se pudo guardar el gráfico " + path.string() + ": " +
                                  cairo_status_to_string(status));
        }
    }
};

struct Box {
    double x0, y0, x1, y1;  // pixels, y grows downwards
};

// About `count` round steps that cover [lo, hi].
std::vector<double> nice_ticks(double lo, double hi, int count) {
    // Written as a negation so that equal and reversed limits both get in. A flat 10000 widens to
    // 9500–10500, and a flat 0 to -1–1, so the logarithm below gets a positive number.
    if (!(hi > lo)) {
        const double pad = std::fabs(lo) > 0 ? std::fabs(lo) * 0.05 : 1.0;
        lo -= pad;
        hi += pad;
    }
    const double raw = (hi - lo) / count;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    double step = magnitude;
    // Takes the first round multiple that is not smaller than the raw step. For 9870 to 10340 and
    // count 5, raw is 94 and magnitude 10, so 10, 20, 25 and 50 fail and the step is 100.
    for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
        step = m * magnitude;
        if (step >= raw) break;
    }
    std::vector<double> ticks;
    // Starts at the first multiple of the step inside the range: 9900 up to 10300 in the example
    // above. The small allowance keeps a last tick that repeated addition pushed just past hi.
    for (double v = std::ceil(lo / step) * step; v <= hi + step * 1e-9; v += step) ticks.push_back(v);
    return ticks;
}

// Every label of an axis with the decimals its step needs.
std::string tick_text(double v, double step) {
    char buffer[64];
    int decimals = 0;
    // Multiplies by ten until the step is whole: 0.25, 2.5, 25 gives two decimals. The tolerance
    // absorbs rounding, as the step comes from subtracting two ticks, and the count stops at six.
    for (double scaled = step; decimals < 6 && std::fabs(scaled - std::round(scaled)) > 1e-9 * std::max(1.0, scaled);
         scaled *= 10) {
        ++decimals;
    }
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, v);
    return buffer;
}

void draw_frame(cairo_t* cr, const Box& box) {
    set_color(cr, kText);
    cairo_set_line_width(cr, 1.0);
    cairo_rectangle(cr, box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0);
    cairo_stroke(cr);
}

void draw_grid_line(cairo_t* cr, double x0, double y0, double x1, double y1) {
    set_color(cr, kText, 0.3 * 0.5);
    cairo_set_line_width(cr, 1.0);
    cairo_move_to(cr, x0, y0);
    cairo_line_to(cr, x1, y1);
    cairo_stroke(cr);
}

// Horizontal grid lines with their labels on the left; `inverted` puts larger values lower.
struct YScale {
    // The limits must differ, since at() divides by their distance; draw_y_axis makes sure of it.
    double lo, hi;
    bool inverted = false;
    double at(const Box& box, double v) const {
        // The share of the way from lo to hi. In a box from y 50 to 390 with limits 0 and 100, the
        // value 25 lands at 305, or at 135 when inverted.
        const double f = (v - lo) / (hi - lo);
        return inverted ? box.y0 + f * (box.y1 - box.y0) : box.y1 - f * (box.y1 - box.y0);
    }
};

// Draws the grid and labels and returns the scale they used. Data must be placed with that scale,
// because its limits can be wider than the ones passed in.
YScale draw_y_axis(cairo_t* cr, const Box& box, double lo, double hi, bool inverted, const std::string& label) {
    const std::vector<double> ticks = nice_ticks(lo, hi, 5);
    // For flat data the ticks lie around the single value, so the limits stretch to take them in:
    // 10000 alone gives 9600 to 10400, with the line in the middle.
    YScale scale{std::min(lo, ticks.front()), std::max(hi, ticks.back()), inverted};
    if (!(scale.hi > scale.lo)) scale.hi = scale.lo + 1.0;
    const double step = ticks.size() > 1 ? ticks[1] - ticks[0] : 1.0;
    for (double t : ticks) {
        const double y = scale.at(box, t);
        draw_grid_line(cr, box.x0, y, box.x1, y);
        draw_text(cr, tick_text(t, step), box.x0 - 8, y, 8 * kPointScale, kText, 1.0, 0.5);
    }
    draw_text(cr, label, box.x0 - 95, (box.y0 + box.y1) / 2, 9 * kPointScale, kText, 0.5, 0.5, false, -M_PI / 2);
    return scale;
}

// A path through point(0) ... point(n - 1).
template <class PointAt>
void trace_line(cairo_t* cr, std::size_t n, PointAt point) {
    // Only adds to the path; the caller sets colour and width and then strokes. Starting with a
    // move keeps the line from being joined to an earlier point.
    for (std::size_t i = 0; i < n; ++i) {
        const auto [x, y] = point(i);
        if (i == 0) {
            cairo_move_to(cr, x, y);
        } else {
            cairo_line_to(cr, x, y);
        }
    }
}

void draw_equity_chart(const ReportData& data, const fs::path& path) {
    Canvas canvas(kWidth, kEquityHeight);
    cairo_t* cr = canvas.cr.get();
    // Both panels have the same left and right edges, so an instant falls on the same x in each.
    const Box upper{130, 50, 1170, 390};
    const Box lower{130, 410, 1170, 580};
    draw_text(cr, "Curva de equity y drawdown", (upper.x0 + upper.x1) / 2, 14, 11 * kPointScale, kText, 0.5, 0.0);

    std::vector<double> times;
    std::vector<double> equity;
    for (const ojson& point : data.equity_curve) {
        // An unusable point is skipped whole. Times and equity grow together, so one index means
        // the same point in both.
        if (!point.is_object()) continue;
        const auto t = point.find("timestamp_utc");
        const auto e = point.find("equity");
        if (t == point.end() || e == point.end() || !t->is_string() || !e->is_number()) continue;
        const auto instant = common::parse_iso_instant(t->get<std::string>(), common::OffsetRule::assume_utc);
        if (!instant) continue;
        // A double holds whole microseconds exactly up to 2^53, about 285 years from the epoch.
        times.push_back(static_cast<double>(*instant));
        equity.push_back(e->get<double>());
    }
    // The code below reads first and last elements, which an empty list lacks. An image is still
    // saved, so the chart file exists either way.
    if (times.empty()) {
        draw_frame(cr, upper);
        draw_frame(cr, lower);
        draw_text(cr, "Sin datos de equity", (upper.x0 + upper.x1) / 2, (upper.y0 + upper.y1) / 2, 12 * kPointScale,
                  kText, 0.5, 0.5);
        canvas.save(path);
        return;
    }
    std::vector<double> drawdown(equity.size());
    // Drawdown is measured from the highest equity so far: after 10000 and 10500, a value of 10290
    // is 2 % down. A peak of zero or less gives 0 instead of a division by it.
    double peak = equity.front();
    for (std::size_t i = 0; i < equity.size(); ++i) {
        peak = std::max(peak, equity[i]);
        drawdown[i] = peak > 0 ? (peak - equity[i]) / peak * 100.0 : 0.0;
    }
    // The curve is not sorted here, so its points must come in time order; the running peak above
    // relies on this too.
    const double t0 = times.front();
    // One point, or equal first and last times, gets an artificial span so that x_at does not
    // divide by zero.
    const double t1 = times.back() > t0 ? times.back() : t0 + 1.0;
    const auto x_at = [&](const Box& box, double t) { return box.x0 + (t - t0) / (t1 - t0) * (box.x1 - box.x0); };

    const auto [emin, emax] = std::minmax_element(equity.begin(), equity.end());
    const YScale ey = draw_y_axis(cr, upper, *emin, *emax, false, "Equity");
    // With no drawdown at all the axis runs from 0 to 1.
    const double dmax = *std::max_element(drawdown.begin(), drawdown.end());
    const YScale dy = draw_y_axis(cr, lower, 0.0, dmax > 0 ? dmax : 1.0, true, "Drawdown %");

    // Shared time axis: vertical grid lines through both panels, dates slanted under the lower.
    const double span_days = (t1 - t0) / static_cast<double>(common::kMicrosPerDay);
    for (int i = 0; i <= 6; ++i) {
        const double t = t0 + (t1 - t0) * i / 6.0;
        const double x = x_at(lower, t);
        draw_grid_line(cr, x, upper.y0, x, upper.y1);
        draw_grid_line(cr, x, lower.y0, x, lower.y1);
        const common::CivilDateTime c = common::to_civil(static_cast<common::UtcMicros>(t));
        char label[32];
        // Seven labels over less than three days are under half a day apart, so bare dates would
        // repeat; the time is shown instead.
        if (span_days >= 3) {
            std::snprintf(label, sizeof label, "%04d-%02d-%02d", c.year, c.month, c.day);
        } else {
            std::snprintf(label, sizeof label, "%02d/%02d %02d:%02d", c.day, c.month, c.hour, c.minute);
        }
        draw_text(cr, label, x, lower.y1 + 8, 8 * kPointScale, kText, 1.0, 0.0, false, -M_PI / 6);
    }

    set_color(cr, kAccent);
    cairo_set_line_width(cr, 1.3 * kPointScale);
    trace_line(cr, times.size(),
               [&](std::size_t i) { return std::pair(x_at(upper, times[i]), ey.at(upper, equity[i])); });
    cairo_stroke(cr);

    // The lower axis is inverted, so zero lies at the top and the shaded area hangs from it.
    const double base = dy.at(lower, 0.0);
    cairo_move_to(cr, x_at(lower, times.front()), base);
    for (std::size_t i = 0; i < times.size(); ++i) cairo_line_to(cr, x_at(lower, times[i]), dy.at(lower, drawdown[i]));
    cairo_line_to(cr, x_at(lower, times.back()), base);
    cairo_close_path(cr);
    set_color(cr, kDrawdown, 0.4);
    // Filling uses up the path, so the same line is traced again below for its outline.
    cairo_fill(cr);
    set_color(cr, kDrawdown);
    cairo_set_line_width(cr, 0.8 * kPointScale);
    trace_line(cr, times.size(),
               [&](std::size_t i) { return std::pair(x_at(lower, times[i]), dy.at(lower, drawdown[i])); });
    cairo_stroke(cr);
    // Drawn last, so the borders lie over the curves and the shading.
    draw_frame(cr, upper);
    draw_frame(cr, lower);
    canvas.save(path);
}

// Hours are looked up without padding, as "7" and not "07". A missing bucket or a value that is
// not a number counts as zero.
double hour_pnl(const ojson& metrics, int hour) {
    if (!metrics.is_object()) return 0.0;
    const auto buckets = metrics.find("by_hour_of_day_utc");
    if (buckets == metrics.end() || !buckets->is_object()) return 0.0;
    const auto bucket = buckets->find(std::to_string(hour));
    if (bucket == buckets->end() || !bucket->is_object()) return 0.0;
    const auto value = bucket->find("net_pnl");
    return value != bucket->end() && value->is_number() ? value->get<double>() : 0.0;
}

void draw_hourly_chart(const ReportData& data, const fs::path& path) {
    Canvas canvas(kWidth, kHourlyHeight);
    cairo_t* cr = canvas.cr.get();
    const Box box{130, 50, 1170, 370};
    draw_text(cr, "Distribución de P&L por hora del día (UTC)", (box.x0 + box.x1) / 2, 14, 11 * kPointScale, kText, 0.5,
              0.0);
    double values[24];
    // Both limits start at zero so that the bars' baseline is always within the axis, even when
    // every hour has the same sign.
    double lo = 0.0;
    double hi = 0.0;
    for (int h = 0; h < 24; ++h) {
        values[h] = hour_pnl(data.metrics, h);
        lo = std::min(lo, values[h]);
        hi = std::max(hi, values[h]);
    }
    if (lo == hi) hi = lo + 1.0;
    const YScale scale = draw_y_axis(cr, box, lo, hi, false, "P&L neto");
    const double slot = (box.x1 - box.x0) / 24.0;
    const double zero = scale.at(box, 0.0);
    for (int h = 0; h < 24; ++h) {
        // A slot is 1040 / 24, about 43 pixels; a tenth is left free on each side of the bar.
        const double x = box.x0 + slot * h + slot * 0.1;
        const double y = scale.at(box, values[h]);
        set_color(cr, values[h] >= 0 ? kPositive : kNegative);
        // The rectangle starts at the higher of the two edges, so gains rise from the zero line
        // and losses hang below it.
        cairo_rectangle(cr, x, std::min(y, zero), slot * 0.8, std::fabs(zero - y));
        cairo_fill(cr);
        draw_text(cr, std::to_string(h), x + slot * 0.4, box.y1 + 6, 8 * kPointScale, kText, 0.5, 0.0);
    }
    draw_text(cr, "Hora UTC", (box.x0 + box.x1) / 2, box.y1 + 40, 9 * kPointScale, kText, 0.5, 0.0);
    draw_frame(cr, box);
    canvas.save(path);
}

}  // namespace

// The folder must already exist, as it is not created here. The two map keys are the ones
// render_pdf looks up, so they must change together.
ReportPaths generate_charts(const ReportData& data, const fs::path& folder) {
    const fs::path equity = folder / EQUITY_CHART_FILE;
    const fs::path hourly = folder / HOURLY_CHART_FILE;
    draw_equity_chart(data, equity);
    draw_hourly_chart(data, hourly);
    return {{"equity_drawdown", equity}, {"hourly_distribution", hourly}};
}

}  // namespace corvane::ai
