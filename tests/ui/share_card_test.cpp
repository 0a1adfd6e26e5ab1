// The share card: word wrapping, where each text lands, the date line, and the drawn PNG read
// back pixel by pixel where no text falls.
#include <gtest/gtest.h>

#include <cairo.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/ui/learning/share_card.hpp"

using corvane::ui::CardFont;
using corvane::ui::CardLine;
using corvane::ui::ShareCardTexts;

namespace {

// Ten pixels a code point, whatever the font.
double fixed_measure(const std::string& text, CardFont) {
    // Counting code points and not bytes is what lets the accented cases tell the two apart:
    // "ñandú ñandú" has 11 code points, so 110 px, but 15 bytes in UTF-8.
    return 10.0 * static_cast<double>(corvane::common::code_point_length(text));
}

// Keeps the order of the list, so a comparison with the result checks the order of the lines as
// well as their heights.
std::vector<double> ys_of(const std::vector<CardLine>& lines, CardFont font) {
    std::vector<double> out;
    for (const auto& line : lines) {
        if (line.font == font) out.push_back(line.y);
    }
    return out;
}

// The search from position 0 matches a prefix and not text further in. The pointer goes into
// `lines`, so it is good only while that vector lives unchanged; null when nothing matches.
const CardLine* line_starting(const std::vector<CardLine>& lines, const std::string& prefix) {
    for (const auto& line : lines) {
        if (line.text.rfind(prefix, 0) == 0) return &line;
    }
    return nullptr;
}

// The closure cairo hands back on each read: `at` is the next unread byte of `data`, which is
// borrowed and must outlive the reading.
struct PngReader {
    const std::string* data;
    std::size_t at = 0;
};

cairo_status_t read_png_chunk(void* closure, unsigned char* out, unsigned int length) {
    auto* r = static_cast<PngReader*>(closure);
    // Cairo wants exactly `length` bytes and has no way to learn of a shorter read, so running
    // past the end has to be an error.
    if (r->at + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
    std::copy_n(r->data->data() + r->at, length, out);
    r->at += length;
    return CAIRO_STATUS_SUCCESS;
}

}  // namespace

TEST(ShareCard, WordsWrapWithinTheWidthAndAWideWordStandsAlone) {
    struct Case {
        std::string text;
        double width;
        std::vector<std::string> lines;
    };
    // The limit is inclusive: "uno dos" is 7 code points, exactly 70 px, and fits; with " tres" it
    // would be 120. Runs of blanks become one space, and blanks alone give no line at all.
    const std::vector<Case> cases = {
        {"", 100, {}},
        {"  \t \n", 100, {}},
        {"uno dos tres", 70, {"uno dos", "tres"}},
        {"uno   dos\ttres", 120, {"uno dos tres"}},
        {"a supercalifragilistico b", 50, {"a", "supercalifragilistico", "b"}},
        {"ñandú ñandú", 110, {"ñandú ñandú"}},  // code points, not bytes: 11 wide
        {"ñandú ñandú", 100, {"ñandú", "ñandú"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(corvane::ui::wrap_card_text(c.text, CardFont::title, c.width, fixed_measure), c.lines)
            << "'" << c.text << "' at " << c.width;
    }
}

TEST(ShareCard, DatesReadAsIsoAreWrittenDayMonthYearAndOthersStayAsTheyAre) {
    // 30 February has the ISO shape but is no date, so that text comes back whole, time and offset
    // included.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2026-03-05T10:00:00.123456+00:00", "05/03/2026"},
        {"2026-12-31T23:30:00-05:00", "31/12/2026"},  // the date the text writes, in its own offset
        {"2026-03-05", "05/03/2026"},
        {"ayer por la tarde", "ayer por la tarde"},
        {"2026-02-30T10:00:00+00:00", "2026-02-30T10:00:00+00:00"},
        {"", ""},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(corvane::ui::card_date_text(text), expected) << text;
}

TEST(ShareCard, ALongTitleShowsThreeLinesAndTheEvidenceFollowsTheLastOne) {
    ShareCardTexts texts;
    texts.course_title = "Gestión del riesgo: straße";
    texts.artifact_label = "EURUSD · long · 2024-03-05";
    texts.submitted_at = "2026-03-05T10:00:00+00:00";
    // 104 code points a word: one word a line at the card's 1040 px of width.
    const std::string word(104, 'w');
    // One word is exactly 1040 px and two with their space are 2090, so the five words would take
    // five lines; the expected heights below show that the last two are dropped.
    texts.project_title = word + " " + word + " " + word + " " + word + " " + word;
    const auto lines = corvane::ui::share_card_lines(texts, fixed_measure);

    // The first two lines are read by index, so they must exist before anything else is checked.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "ACADEMIA CORVANE · PORTAFOLIO");
    EXPECT_EQ(lines[0].x, 80);
    EXPECT_EQ(lines[0].y, 66);
    EXPECT_EQ(lines[0].color, corvane::ui::CardColor::gold);
    EXPECT_EQ(lines[1].text, "GESTIÓN DEL RIESGO: STRASSE");  // full upper-casing, never wrapped
    EXPECT_EQ(lines[1].y, 104);
    EXPECT_EQ(ys_of(lines, CardFont::title), (std::vector<double>{168, 226, 284}));
    const CardLine* evidence = line_starting(lines, "Evidencia: ");
    ASSERT_NE(evidence, nullptr);
    EXPECT_EQ(evidence->text, "Evidencia: EURUSD · long · 2024-03-05");
    // One title step of 58 below the last title line and a gap of 22: 364 here, which puts the
    // date at 408.
    EXPECT_EQ(evidence->y, 284 + 58 + 22);
    const CardLine* date = line_starting(lines, "Documentado el ");
    ASSERT_NE(date, nullptr);
    EXPECT_EQ(date->text, "Documentado el 05/03/2026");
    EXPECT_EQ(date->y, evidence->y + 44);
    EXPECT_EQ(date->color, corvane::ui::CardColor::muted);

    // A one-line title moves both up; the disclaimer sits above the bottom edge whatever its lines.
    texts.project_title = "Una operación";
    const auto short_lines = corvane::ui::share_card_lines(texts, fixed_measure);
    // With one title line at 168 the evidence rises to 248, and a date 44 below it would be at
    // 292.
    EXPECT_EQ(line_starting(short_lines, "Evidencia: ")->y, 168 + 58 + 22);
    std::vector<double> disclaimer;
    for (const auto& line : short_lines) {
        // 450 parts the disclaimer from the rest: the evidence and date of this short card end
        // well above it, and the disclaimer starts at 548.
        if (line.y > 450) disclaimer.push_back(line.y);
    }
    // 127 code points at 10 px over 1040 px: two lines.
    ASSERT_EQ(disclaimer.size(), 2u);
    EXPECT_EQ(disclaimer, (std::vector<double>{630 - 34 - 48, 630 - 34 - 24}));
}

TEST(ShareCard, TheCardIsAnRgbPngOverTheExactGradient) {
    ShareCardTexts texts;
    texts.course_title = "Gestión del riesgo";
    texts.project_title = "Una operación planificada";
    texts.artifact_label = "EURUSD · long · 2024-03-05";
    texts.submitted_at = "2026-03-05T10:00:00+00:00";
    const std::string png = corvane::ui::draw_share_card(texts);
    // 33 bytes are the 8 of the signature and the 25 of the IHDR chunk, so the colour type at byte
    // 25 can be read.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png[25], 2) << "colour type: RGB without alpha";

    PngReader reader{&png};
    // Cairo reads the whole image during this call and reports a failure through the surface's
    // status, not through null. The deleter frees the surface also when an assertion leaves the
    // test early.
    std::unique_ptr<cairo_surface_t, void (*)(cairo_surface_t*)> surface(
        cairo_image_surface_create_from_png_stream(read_png_chunk, &reader), cairo_surface_destroy);
    ASSERT_EQ(cairo_surface_status(surface.get()), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(surface.get()), 1200);
    ASSERT_EQ(cairo_image_surface_get_height(surface.get()), 630);
    const unsigned char* data = cairo_image_surface_get_data(surface.get());
    const int stride = cairo_image_surface_get_stride(surface.get());
    // The stride is in bytes and may exceed four times the width, so the row is found on the byte
    // pointer before the cast. Cairo's pixel is a native 32-bit word with red in bits 16 to 23;
    // the top byte is ignored.
    const auto pixel = [&](int x, int y) {
        const auto* p = reinterpret_cast<const std::uint32_t*>(data + y * stride) + x;
        return std::array<int, 3>{static_cast<int>((*p >> 16) & 0xff), static_cast<int>((*p >> 8) & 0xff),
                                  static_cast<int>(*p & 0xff)};
    };
    // The right margin holds no text: every row is the gradient, each channel truncated.
    for (int y : {0, 1, 62, 63, 100, 314, 315, 500, 629}) {
        // The height divides, not the last row's index, so row 629 stays just short of the end
        // colour. Row 315 has t = 0.5 and gives 11, 17, 26; row 62 has a red of 7.79, which must
        // be 7 and not 8.
        const double t = y / 630.0;
        const std::array<int, 3> expected{static_cast<int>(7 + 8 * t), 17, static_cast<int>(31 - 10 * t)};
        EXPECT_EQ(pixel(1199, y), expected) << "row " << y;
        // Text starts at 80 and is at most 1040 wide, so it ends by 1120 and column 1130 is still
        // bare gradient.
        EXPECT_EQ(pixel(1130, y), expected) << "row " << y;
    }
    // The kicker is drawn in gold at the top left.
    bool gold = false;
    for (int y = 66; y < 92 && !gold; ++y) {
        for (int x = 80; x < 500 && !gold; ++x) {
            const auto p = pixel(x, y);
            // Glyph edges are blended with the background, so one pixel near the full colour is
            // enough, within 2 a channel.
            gold = std::abs(p[0] - 214) <= 2 && std::abs(p[1] - 168) <= 2 && std::abs(p[2] - 75) <= 2;
        }
    }
    EXPECT_TRUE(gold);
}
