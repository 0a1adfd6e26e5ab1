#pragma once

// The share card of a documented practical project: a 1200 x 630 PNG drawn from five texts. The
// layout is a pure function of the texts and a text measure, so where each line lands can be
// checked without decoding pixels.

#include <functional>
#include <string>
#include <vector>

namespace corvane::ui {

inline constexpr int kShareCardWidth = 1200;
inline constexpr int kShareCardHeight = 630;
inline constexpr const char* kShareCardKicker = "ACADEMIA CORVANE · PORTAFOLIO";
inline constexpr const char* kShareCardDisclaimer =
    "Evidencia de práctica documentada en la Academia Corvane. No es una certificación profesional ni garantiza "
    "rentabilidad futura.";

struct ShareCardTexts {
    std::string course_title;
    std::string project_title;
    std::string artifact_label;
    std::string submitted_at;  // ISO 8601 text as stored
    std::string disclaimer = kShareCardDisclaimer;
};

enum class CardFont { kicker, title, body, small };
enum class CardColor { gold, text, muted };

// One text of the card with the top-left corner of its ascender line at (x, y).
struct CardLine {
    std::string text;
    double x = 0;
    double y = 0;
    CardFont font = CardFont::body;
    CardColor color = CardColor::text;
};

// Width of a text on one line in a card font, in pixels.
using CardMeasure = std::function<double(const std::string& text, CardFont font)>;

// Splits at runs of blanks; a word joins the line while the line stays within `width`, a word
// wider than `width` stands alone and overflows. An empty text gives no line.
std::vector<std::string> wrap_card_text(const std::string& text, CardFont font, double width,
                                        const CardMeasure& measure);

// "05/03/2026" from an ISO 8601 time; text that does not read as one is kept as it is.
std::string card_date_text(const std::string& iso_text);

// Every text of the card in drawing order.
std::vector<CardLine> share_card_lines(const ShareCardTexts& texts, const CardMeasure& measure);

// The measure of the fonts the card is drawn with (DejaVu Sans).
CardMeasure dejavu_card_measure();

// The card as PNG bytes (RGB, 8 bits a channel).
std::string draw_share_card(const ShareCardTexts& texts);

}  // namespace corvane::ui
