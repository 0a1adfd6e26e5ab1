/*
 * Lays out and paints the card shown for a documented project. `share_card_lines` turns the texts
 * into positioned lines, asking a `CardMeasure` for widths, and `draw_share_card` paints the
 * gradient, draws those lines over it and encodes the PNG. Measuring and drawing both take their
 * font size from `card_font_size`, so a line wrapped to the width is drawn at the size it was
 * measured with. `dejavu_card_measure` offers the same measure without a card, which lets the
 * layout run on its own.
 */
#include "corvane_backtester/ui/learning/share_card.hpp"

#include <memory>
#include <stdexcept>

#include <glib.h>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/drawing/text_drawing.hpp"

namespace corvane::ui {

namespace {

constexpr double kCardMargin = 80;
// 1200 - 2 * 80 leaves 1040 pixels for wrapped text.
constexpr double kCardWrapWidth = kShareCardWidth - 2 * kCardMargin;
constexpr std::size_t kMaxTitleLines = 3;
constexpr double kTitleTop = 168;
constexpr double kTitleLineStep = 58;
constexpr double kEvidenceGap = 22;
constexpr double kDateGap = 44;
constexpr double kDisclaimerBottom = 34;
constexpr double kDisclaimerLineStep = 24;

constexpr drawing::Rgb kCardGold = drawing::rgb255(214, 168, 75);
constexpr drawing::Rgb kCardText = drawing::rgb255(237, 233, 224);
constexpr drawing::Rgb kCardMuted = drawing::rgb255(150, 156, 168);
constexpr int kGradientTop[3] = {7, 17, 31};
constexpr int kGradientBottom[3] = {15, 17, 21};

double card_font_size(CardFont font) {
    switch (font) {
        case CardFont::kicker:
            return 22;
        case CardFont::title:
            return 46;
        case CardFont::body:
            return 26;
        case CardFont::small:
            return 20;
    }
    // Reached only by a value outside the enumerators; a new font needs its own case above or it
    // silently takes this size.
    return 20;
}

const drawing::Rgb& card_color(CardColor color) {
    switch (color) {
        case CardColor::gold:
            return kCardGold;
        case CardColor::text:
            return kCardText;
        case CardColor::muted:
            return kCardMuted;
    }
    return kCardText;
}

// Full Unicode upper-casing ("ß" becomes "SS").
std::string card_upper(const std::string& text) {
    // GLib returns a newly allocated string that the caller owns, so it is copied before being
    // released with `g_free`.
    gchar* upper = g_utf8_strup(text.c_str(), static_cast<gssize>(text.size()));
    std::string out(upper);
    g_free(upper);
    return out;
}

// The bound is tested before each character is read, so a text shorter than the range gives false
// instead of a read past its end.
bool is_ascii_digits(const std::string& s, std::size_t from, std::size_t count) {
    for (std::size_t i = from; i < from + count; ++i) {
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

void paint_card_gradient(cairo_t* cr) {
    for (int y = 0; y < kShareCardHeight; ++y) {
        // `t` runs from 0 to 629/630 and never reaches 1, and channels are truncated to whole
        // numbers. Halfway down, at row 315, red is 7 + 8 * 0.5 = 11 and blue is 31 - 10 * 0.5 =
        // 26; on the last row red is 14, one short of the bottom colour.
        const double t = static_cast<double>(y) / kShareCardHeight;
        int channel[3];
        for (int c = 0; c < 3; ++c) {
            channel[c] = static_cast<int>(kGradientTop[c] + (kGradientBottom[c] - kGradientTop[c]) * t);
        }
        drawing::set_color(cr, drawing::rgb255(channel[0], channel[1], channel[2]));
        cairo_rectangle(cr, 0, y, kShareCardWidth, 1);
        cairo_fill(cr);
    }
}

}  // namespace

// Greedy wrapping. With 10 pixels a character and a width of 100, "uno dos tres cuatro" gives "uno
// dos" (70), "tres" and "cuatro", because "uno dos tres" would take 120 and "tres cuatro" 110.
std::vector<std::string> wrap_card_text(const std::string& text, CardFont font, double width,
                                        const CardMeasure& measure) {
    std::vector<std::string> lines;
    const std::string words = common::collapse_whitespace(text);
    std::string line;
    std::size_t start = 0;
    while (start < words.size()) {
        std::size_t end = words.find(' ', start);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(start, end - start);
        start = end + 1;
        // The first word of the text is taken unmeasured, so a word that is too wide never puts an
        // empty line before it.
        if (line.empty()) {
            line = word;
            continue;
        }
        std::string joined = line + " " + word;
        if (measure(joined, font) <= width) {
            line = std::move(joined);
        } else {
            lines.push_back(std::move(line));
            line = word;
        }
    }
    // The loop stores a line when the next word does not fit, so the last one is still pending
    // here.
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string card_date_text(const std::string& iso_text) {
    // The date as the text writes it, in its own offset, once the whole text reads as an instant.
    if (!common::parse_iso_instant(iso_text, common::OffsetRule::assume_utc)) return iso_text;
    // The slices below read fixed positions, so digits and hyphens must stand exactly there. The
    // length test comes before the direct reads at 4 and 7.
    if (!is_ascii_digits(iso_text, 0, 4) || iso_text.size() < 10 || iso_text[4] != '-' || iso_text[7] != '-' ||
        !is_ascii_digits(iso_text, 5, 2) || !is_ascii_digits(iso_text, 8, 2)) {
        return iso_text;
    }
    // "2026-03-05T23:30:00-05:00" gives "05/03/2026", although in UTC that instant already falls
    // on 6 March.
    return iso_text.substr(8, 2) + "/" + iso_text.substr(5, 2) + "/" + iso_text.substr(0, 4);
}

std::vector<CardLine> share_card_lines(const ShareCardTexts& texts, const CardMeasure& measure) {
    std::vector<CardLine> out;
    out.push_back({kShareCardKicker, kCardMargin, 66, CardFont::kicker, CardColor::gold});
    out.push_back({card_upper(texts.course_title), kCardMargin, 104, CardFont::small, CardColor::muted});
    double y = kTitleTop;
    const auto title = wrap_card_text(texts.project_title, CardFont::title, kCardWrapWidth, measure);
    // Title lines past the third are dropped, which bounds how far the rest moves down. One title
    // line puts the evidence at 168 + 58 + 22 = 248 and the date at 292; three put them at 364 and
    // 408.
    for (std::size_t i = 0; i < title.size() && i < kMaxTitleLines; ++i) {
        out.push_back({title[i], kCardMargin, y, CardFont::title, CardColor::text});
        y += kTitleLineStep;
    }
    y += kEvidenceGap;
    out.push_back({"Evidencia: " + texts.artifact_label, kCardMargin, y, CardFont::body, CardColor::text});
    y += kDateGap;
    out.push_back(
        {"Documentado el " + card_date_text(texts.submitted_at), kCardMargin, y, CardFont::small, CardColor::muted});
    const auto disclaimer = wrap_card_text(texts.disclaimer, CardFont::small, kCardWrapWidth, measure);
    // The disclaimer is placed from the bottom edge upwards, so more lines start higher: two lines
    // start at 630 - 34 - 48 = 548 and 572.
    const double first =
        kShareCardHeight - kDisclaimerBottom - kDisclaimerLineStep * static_cast<double>(disclaimer.size());
    for (std::size_t i = 0; i < disclaimer.size(); ++i) {
        out.push_back({disclaimer[i], kCardMargin, first + kDisclaimerLineStep * static_cast<double>(i),
                       CardFont::small, CardColor::muted});
    }
    return out;
}

// `std::function` must be copyable, hence shared pointers captured by value, which keep the
// surface and context alive as long as any copy of the measure. One pixel is enough because
// nothing is painted. The copies share one cairo context, so they must not be called from several
// threads at once.
CardMeasure dejavu_card_measure() {
    std::shared_ptr<cairo_surface_t> surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1),
                                             drawing::SurfaceDeleter{});
    std::shared_ptr<cairo_t> cr(cairo_create(surface.get()), drawing::ContextDeleter{});
    return [surface, cr](const std::string& text, CardFont font) {
        return drawing::text_width(cr.get(), text, card_font_size(font));
    };
}

std::string draw_share_card(const ShareCardTexts& texts) {
    std::unique_ptr<cairo_surface_t, drawing::SurfaceDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, kShareCardWidth, kShareCardHeight));
    // Cairo reports a failed creation through the status of the returned surface, not through a
    // null pointer.
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
        throw std::runtime_error("no se pudo preparar la imagen de la tarjeta");
    }
    std::unique_ptr<cairo_t, drawing::ContextDeleter> cr(cairo_create(surface.get()));
    // The gradient covers the whole card, so it has to be painted before any text.
    paint_card_gradient(cr.get());
    const CardMeasure measure = [&cr](const std::string& text, CardFont font) {
        return drawing::text_width(cr.get(), text, card_font_size(font));
    };
    for (const CardLine& line : share_card_lines(texts, measure)) {
        drawing::draw_text(cr.get(), line.text, line.x, line.y, card_font_size(line.font), card_color(line.color));
    }
    return drawing::png_bytes(surface.get());
}

}  // namespace corvane::ui
