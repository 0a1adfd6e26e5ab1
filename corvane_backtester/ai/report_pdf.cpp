// The report's PDF, laid out by hand on an A4 Cairo PDF surface with Pango text: a cover page,
// configuration, the metrics table, the charts and the analysis, paginated line by line so that
// long analyses flow onto further pages.

#include <cairo-pdf.h>

#include <memory>
#include <system_error>
#include <vector>

#include "corvane_backtester/ai/report_drawing.hpp"
#include "corvane_backtester/ai/reports.hpp"
#include "corvane_backtester/common/errors.hpp"

namespace corvane::ai {

namespace fs = std::filesystem;
using namespace report_drawing;

namespace {

constexpr double kPageWidth = 595.2756;  // A4 in points
constexpr double kPageHeight = 841.8898;
// One centimetre is about 28.35 points, the unit of the PDF surface.
constexpr double kCm = 72.0 / 2.54;
constexpr double kMargin = 2 * kCm;
// Comes to 17 cm, so the 16 cm charts and the 14 cm table both fit and are centred in it.
constexpr double kContentWidth = kPageWidth - 2 * kMargin;

// Lengths are in points. The leading is the fixed step from one line to the next, whatever height
// Pango measures.
struct Style {
    double size;
    bool bold;
    Rgb color;
    double leading;
    double space_before = 0;
    double space_after = 0;
    double indent = 0;
    PangoAlignment alignment = PANGO_ALIGN_LEFT;
};

const Style kCoverTitle{26, true, kAccent, 32, 0, 12, 0, PANGO_ALIGN_CENTER};
const Style kCoverSubtitle{13, false, kMuted, 18, 0, 0, 0, PANGO_ALIGN_CENTER};
const Style kHeading1{18, true, kAccent, 22, 16, 6};
const Style kHeading2{14, true, kAccent, 18, 10, 4};
const Style kBody{10, false, kText, 14};
const Style kBullet{10, false, kText, 14, 0, 0, 12};

// Owns the surface and the context, and keeps y_ as the cursor from the top of the page. Content
// is placed at the cursor and moves it down, so the order of calls is the order on paper. finish
// must come last, since it closes the surface. Copying is disabled because two owners would
// release the same Cairo objects twice.
class PdfFlow {
public:
    explicit PdfFlow(const fs::path& target)
        : surface_(cairo_pdf_surface_create(target.c_str(), kPageWidth, kPageHeight)), cr_(cairo_create(surface_)) {}
    // Also runs when image or finish throws, so both objects are released on every way out.
    ~PdfFlow() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    PdfFlow(const PdfFlow&) = delete;
    PdfFlow& operator=(const PdfFlow&) = delete;

    // Does not check the page end; if the cursor goes past the bottom margin, the next ensure
    // starts a new page.
    void space(double points) { y_ += points; }

    void page_break() {
        cairo_show_page(cr_);
        y_ = kMargin;
    }

    // Line by line: a paragraph taller than what is left of the page goes on over the next.
    void paragraph(const std::string& markup, const Style& style) {
        // At the top of a page the space before is dropped, so headings start right at the margin.
        if (y_ > kMargin) y_ += style.space_before;
        PangoLayout* layout =
            make_layout(cr_, markup, style.size, style.bold, kContentWidth - style.indent, style.alignment);
        PangoLayoutIter* iter = pango_layout_get_iter(layout);
        do {
            PangoLayoutLine* line = pango_layout_iter_get_line_readonly(iter);
            PangoRectangle logical;
            pango_layout_iter_get_line_extents(iter, nullptr, &logical);
            // Pango measures in units of 1/PANGO_SCALE, from the top of the whole layout.
            // Subtracting the line's own top leaves its ascent: a baseline at 24 in a line
            // starting at 14 gives 10. That lets each line be placed on its own, even on another
            // page.
            const double baseline = pango_layout_iter_get_baseline(iter) / static_cast<double>(PANGO_SCALE);
            const double top = logical.y / static_cast<double>(PANGO_SCALE);
            const double ascent = baseline - top;
            // Checked for each line before it is drawn, which is what lets a paragraph split
            // across pages.
            ensure(style.leading);
            set_color(cr_, style.color);
            // logical.x holds the offset that the alignment gives the line; without it centred
            // cover lines would start at the left margin.
            cairo_move_to(cr_, kMargin + style.indent + logical.x / static_cast<double>(PANGO_SCALE), y_ + ascent);
            pango_cairo_show_layout_line(cr_, line);
            y_ += style.leading;
        } while (pango_layout_iter_next_line(iter));
        pango_layout_iter_free(iter);
        g_object_unref(layout);
        y_ += style.space_after;
    }

    void image(const fs::path& path, double width, double height) {
        std::error_code ec;
        // A chart that is not there is left out without an error, and the error_code form keeps
        // the check itself from throwing. A file that exists but cannot be read as PNG does throw.
        if (!fs::is_regular_file(path, ec)) return;
        std::unique_ptr<cairo_surface_t, SurfaceDeleter> png(cairo_image_surface_create_from_png(path.c_str()));
        // Cairo returns an error surface, never a null pointer, so the status has to be asked.
        if (cairo_surface_status(png.get()) != CAIRO_STATUS_SUCCESS) {
            throw common::IoError("no se pudo leer el gráfico " + path.string());
        }
        // An image is not split, so its whole height must fit or it moves to the next page.
        ensure(height);
        cairo_save(cr_);
        // Moves first and scales second, so the offset stays in points. A 1200-pixel chart at 16
        // cm is scaled by about 0.378; the save and restore around it keep that from shrinking
        // later content.
        cairo_translate(cr_, kMargin + (kContentWidth - width) / 2, y_);
        cairo_scale(cr_, width / cairo_image_surface_get_width(png.get()),
                    height / cairo_image_surface_get_height(png.get()));
        cairo_set_source_surface(cr_, png.get(), 0, 0);
        cairo_paint(cr_);
        cairo_restore(cr_);
        y_ += height;
    }

    void table(const std::vector<std::pair<std::string, std::string>>& rows) {
        const double column = 7 * kCm;
        const double x0 = kMargin + (kContentWidth - 2 * column) / 2;
        const double padding = 4;
        // The heading is row 0 and goes through the same measuring and drawing as the data. It is
        // drawn once and not repeated when the table runs onto another page.
        std::vector<std::pair<std::string, std::string>> all = {{"Métrica", "Valor"}};
        all.insert(all.end(), rows.begin(), rows.end());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const bool header = i == 0;
            PangoLayout* left = make_layout(cr_, escape_markup(all[i].first), 9, header, column - 8);
            PangoLayout* right = make_layout(cr_, escape_markup(all[i].second), 9, header, column - 8);
            int lw, lh, rw, rh;
            pango_layout_get_size(left, &lw, &lh);
            pango_layout_get_size(right, &rw, &rh);
            // The taller cell sets the row height, so wrapped text on one side enlarges both
            // cells.
            const double text_height = std::max(lh, rh) / static_cast<double>(PANGO_SCALE);
            const double row_height = text_height + 2 * padding;
            // A row is kept whole; page breaks fall between rows.
            ensure(row_height);
            if (header) {
                set_color(cr_, kAccent);
            } else {
                set_color(cr_, i % 2 == 0 ? kStripe : kWhite);
            }
            cairo_rectangle(cr_, x0, y_, 2 * column, row_height);
            cairo_fill(cr_);
            const Rgb text = header ? kWhite : kText;
            const std::pair<PangoLayout*, double> cells[] = {{left, lh / static_cast<double>(PANGO_SCALE)},
                                                             {right, rh / static_cast<double>(PANGO_SCALE)}};
            for (int c = 0; c < 2; ++c) {
                set_color(cr_, text);
                // Centres each cell by its own text height, so a one-line value sits midway beside
                // a label of several lines.
                cairo_move_to(cr_, x0 + c * column + 4, y_ + (row_height - cells[c].second) / 2);
                pango_cairo_show_layout(cr_, cells[c].first);
            }
            // The borders follow the fill, which would otherwise cover their inner half. Both
            // cells form one path and need one stroke.
            set_color(cr_, kGrid);
            cairo_set_line_width(cr_, 0.5);
            cairo_rectangle(cr_, x0, y_, column, row_height);
            cairo_rectangle(cr_, x0 + column, y_, column, row_height);
            cairo_stroke(cr_);
            g_object_unref(left);
            g_object_unref(right);
            y_ += row_height;
        }
    }

    // Finishing writes out the rest of the document, so a write failure may only show in the
    // status afterwards. The check is here rather than in the destructor, which must not throw.
    void finish(const fs::path& target) {
        cairo_surface_finish(surface_);
        const cairo_status_t status = cairo_surface_status(surface_);
        if (status != CAIRO_STATUS_SUCCESS) {
            throw common::IoError("no se pudo escribir el PDF " + target.string() + ": " +
                                  cairo_status_to_string(status));
        }
    }

private:
    void ensure(double height) {
        // Without the second condition, a block taller than a page would leave a blank page before
        // it when already at the top.
        if (y_ + height > kPageHeight - kMargin && y_ > kMargin) page_break();
    }

    // Declared before cr_, because members are initialised in this order and the context is
    // created from the surface.
    cairo_surface_t* surface_;
    cairo_t* cr_;
    double y_ = kMargin;
};

// Escapes first and adds the tags after, so "<" or "&" in the text cannot break the markup. The
// result must not be escaped again.
std::string bold(const std::string& text) { return "<b>" + escape_markup(text) + "</b>"; }

struct PdfGroup {
    // Plain text, unlike the items: render_pdf escapes the name but passes the items on as they
    // are.
    std::string name;
    std::vector<std::string> items;  // markup
};

// Accepts a strategy or a journal analysis. With an empty variant std::get would throw, so
// render_pdf rules that case out before calling. Groups without findings are still returned.
std::vector<PdfGroup> pdf_groups(const ReportAnalysis& analysis) {
    const auto plain = [](const std::vector<Finding>& list) {
        std::vector<std::string> out;
        for (const auto& f : list) out.push_back(bold(f.title) + ": " + escape_markup(f.detail));
        return out;
    };
    const auto suggestions = [](const std::vector<Suggestion>& list) {
        std::vector<std::string> out;
        for (const auto& s : list) out.push_back(bold(s.suggestion) + " — " + escape_markup(s.rationale));
        return out;
    };
    if (const auto* s = std::get_if<StrategyAnalysis>(&analysis)) {
        const auto severity = [](const std::vector<SeverityFinding>& list) {
            std::vector<std::string> out;
            for (const auto& f : list) {
                out.push_back(bold("[" + f.severity + "] " + f.title) + ": " + escape_markup(f.detail));
            }
            return out;
        };
        return {{"Fortalezas", plain(s->strengths)},
                {"Debilidades", plain(s->weaknesses)},
                {"Señales de overfitting", severity(s->overfitting_signals)},
                {"Riesgos estructurales", severity(s->structural_risks)},
                {"Sugerencias de robustez", suggestions(s->robustness_suggestions)}};
    }
    const auto& j = std::get<JournalAnalysis>(analysis);
    std::vector<std::string> biases;
    for (const auto& b : j.biases) {
        biases.push_back(bold(b.title) + " (" + escape_markup(b.evidence) + "): " + escape_markup(b.detail));
    }
    return {{"Errores recurrentes", plain(j.recurring_errors)},
            {"Gestión de riesgo inconsistente", plain(j.risk_inconsistency)},
            {"Sesgos detectados", biases},
            {"Recomendaciones", suggestions(j.recommendations)}};
}

}  // namespace

// Lays out the cover, configuration, metrics, charts and analysis in that order on one PdfFlow.
// The path is returned only after finish has found no error.
fs::path render_pdf(const ReportData& data, const ReportPaths& charts, const fs::path& target) {
    PdfFlow pdf(target);
    pdf.space(6 * kCm);
    pdf.paragraph(escape_markup(data.title), kCoverTitle);
    pdf.paragraph(escape_markup(data.subtitle), kCoverSubtitle);
    pdf.space(1 * kCm);
    pdf.paragraph(
        escape_markup("Informe generado el " + report_time_text(data.generated_at) + " UTC — Corvane Backtester"),
        kCoverSubtitle);
    pdf.page_break();

    pdf.paragraph("Configuración", kHeading1);
    for (const auto& [label, value] : data.config_lines)
        pdf.paragraph(bold(label) + ": " + escape_markup(value), kBody);
    pdf.space(10);

    pdf.paragraph("Métricas", kHeading1);
    pdf.table(metric_rows(data.metrics));
    pdf.space(12);

    pdf.paragraph("Gráficos", kHeading1);
    // A chart missing from the map is skipped, while the heading stays. The sizes keep the
    // proportions of the images: 16 × 9 cm for 1200 × 675 pixels, and 16 × 6 for 1200 × 450.
    if (const auto it = charts.find("equity_drawdown"); it != charts.end()) {
        pdf.image(it->second, 16 * kCm, 9 * kCm);
        pdf.space(8);
    }
    if (const auto it = charts.find("hourly_distribution"); it != charts.end())
        pdf.image(it->second, 16 * kCm, 6 * kCm);

    pdf.page_break();
    pdf.paragraph("Análisis IA", kHeading1);
    if (std::holds_alternative<std::monostate>(data.ai_analysis)) {
        pdf.paragraph(
            "Análisis IA no disponible para este informe (sin API key configurada, sin conexión, o no solicitado).",
            kBody);
    } else {
        // Past the check above, the variant holds one of two types, each with its own summary, so
        // a choice between them is enough.
        const std::string summary = std::holds_alternative<StrategyAnalysis>(data.ai_analysis)
                                        ? std::get<StrategyAnalysis>(data.ai_analysis).summary
                                        : std::get<JournalAnalysis>(data.ai_analysis).summary;
        pdf.paragraph(escape_markup(summary), kBody);
        pdf.space(8);
        for (const PdfGroup& group : pdf_groups(data.ai_analysis)) {
            pdf.paragraph(escape_markup(group.name), kHeading2);
            // An empty group gets a sentence, so the reader can tell that nothing was found from a
            // section left out.
            if (group.items.empty()) {
                pdf.paragraph("Sin hallazgos en esta categoría.", kBullet);
            } else {
                for (const std::string& item : group.items) pdf.paragraph("• " + item, kBullet);
            }
            pdf.space(6);
        }
    }
    // Must follow all drawing, as a finished surface takes no more.
    pdf.finish(target);
    return target;
}

}  // namespace corvane::ai
