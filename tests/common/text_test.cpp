/*
 * Checks the UTF-8, Python-style repr, whitespace, case and Base64 helpers against fixed tables.
 * Malformed bytes run through several of the tests, and the helpers differ on them: py_repr_str
 * escapes them, replace_invalid_utf8 substitutes U+FFFD, and strip and casefold leave them in
 * place. py_repr_str also labels failures in the UTF-8 test, so that broken input can be read.
 */
#include "corvane_backtester/common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace corvane::common {
namespace {

// Limits count code points, not bytes: a limit of 2 keeps "añ", which is three bytes, and 4 keeps
// ten bytes. A limit past the end returns the whole text.
TEST(CodePoints, CountAndCutNeverSplitASequence) {
    const std::string text = "añ€😀b";  // 1, 2, 3, 4 and 1 bytes
    EXPECT_EQ(code_point_length(text), 5u);
    EXPECT_EQ(code_point_length(""), 0u);
    EXPECT_EQ(truncate_code_points(text, 0), "");
    EXPECT_EQ(truncate_code_points(text, 2), "añ");
    EXPECT_EQ(truncate_code_points(text, 4), "añ€😀");
    EXPECT_EQ(truncate_code_points(text, 5), text);
    EXPECT_EQ(truncate_code_points(text, 99), text);
}

TEST(PyReprStr, MatchesPythonQuotingAndEscapes) {
    struct Case {
        const char* text;
        const char* repr;
    };
    const Case cases[] = {
        {"lots", "'lots'"},
        {"", "''"},
        {"it's", "\"it's\""},
        {"say \"hi\"", "'say \"hi\"'"},
        {"both ' and \"", "'both \\' and \"'"},
        {"tab\there", "'tab\\there'"},
        {"nl\n\r", "'nl\\n\\r'"},
        {"back\\slash", "'back\\\\slash'"},
        {"\x01\x7f", "'\\x01\\x7f'"},
        {"ñandú €", "'ñandú €'"},
        {"\u00a0nbsp", "'\\xa0nbsp'"},
        {"\u0085", "'\\x85'"},
        {"\u200bzw", "'\\u200bzw'"},
        {"\ue000", "'\\ue000'"},
        {"😀", "'😀'"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_repr_str(c.text), c.repr) << c.text;
}

TEST(PyReprStr, InvalidBytesAreEscapedNotPassedOn) {
    // The literal is split because a hex escape takes every hex digit that follows, so "\xffb"
    // would be read as one escape.
    EXPECT_EQ(py_repr_str("a\xff"
                          "b"),
              "'a\\xffb'");
    EXPECT_EQ(py_repr_str("\xe2\x82"), "'\\xe2\\x82'");  // truncated sequence
}

TEST(Utf8Check, RefusesAndReplacesEveryMalformedForm) {
    // Each malformed byte yields its own U+FFFD, so the three bytes of an encoded surrogate give
    // three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"ñ€😀 ascii", "ñ€😀 ascii"},
        {"a\xff", "a\uFFFD"},                              // a byte that starts nothing
        {"\xe2\x82", "\uFFFD\uFFFD"},                      // a sequence cut short
        {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong '/'
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
        {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
    };
    for (const auto& [bytes, replaced] : cases) {
        // Text is valid exactly when replacement leaves it unchanged, so one table serves both
        // functions.
        EXPECT_EQ(is_valid_utf8(bytes), bytes == replaced) << py_repr_str(bytes);
        EXPECT_EQ(replace_invalid_utf8(bytes), replaced) << py_repr_str(bytes);
        EXPECT_TRUE(is_valid_utf8(replace_invalid_utf8(bytes)));
    }
}

TEST(PyReprList, JoinsItemReprs) {
    EXPECT_EQ(py_repr_list({"bid", "ask"}), "['bid', 'ask']");
    EXPECT_EQ(py_repr_list({}), "[]");
    EXPECT_EQ(py_repr_list({"it's"}), "[\"it's\"]");
}

TEST(Strip, RemovesPythonWhitespaceOnly) {
    EXPECT_EQ(strip(" \t\u3000x y\u00a0\n"), "x y");
    EXPECT_EQ(strip("   "), "");
    EXPECT_EQ(strip(""), "");
    EXPECT_EQ(strip("€"), "€");  // shares no bytes with a space, must survive
    // é (C3 A9) and U+2029 (E2 80 A9) end in the same byte, so trimming byte by byte would damage
    // the é.
    EXPECT_EQ(strip("\u2003é\u2029"), "é");
    EXPECT_EQ(strip("a\xff "), "a\xff");  // invalid bytes are not whitespace
}

TEST(ToLowerAscii, LeavesNonAsciiAlone) { EXPECT_EQ(to_lower_ascii("EURUSD Ñ"), "eurusd Ñ"); }

// "[" and "{" differ only in the bit that separates upper from lower case, as do the last bytes of
// Ñ and ñ. Folding must therefore test for a letter first and not just set that bit.
TEST(IequalsAscii, FoldsOnlyAsciiLettersAndNeedsTheSameLength) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Content-Length", "content-length", true},
        {"100-CONTINUE", "100-continue", true},
        {"", "", true},
        {"Host", "Hosts", false},
        {"ÑAME", "ñame", false},
        {"a[", "A{", false},
    };
    for (const auto& c : cases) EXPECT_EQ(iequals_ascii(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

// Folding can change the length, as ß becomes "ss", and a final Σ becomes σ, not ς.
TEST(Casefold, FoldsLatinGreekAndCyrillicAndKeepsTheRest) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"EmaCross", "emacross"}, {"ÉVOLUTION Ñ", "évolution ñ"},
        {"Straße", "strasse"},    {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
        {"ПРОБА", "проба"},       {"🧱 Mi estrategia", "🧱 mi estrategia"},
        {"a\xff", "a\xff"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(casefold(in), out) << in;
}

}  // namespace
}  // namespace corvane::common

#include "corvane_backtester/common/base64.hpp"

namespace {

TEST(Base64, EncodesWithPaddingAndReadsBackStrictly) {
    // One, two and three input bytes cover both paddings and none. The explicit length on the last
    // entry keeps its zero byte, which would otherwise end the string.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(corvane::common::encode_base64(bytes), text);
        EXPECT_EQ(corvane::common::decode_base64_strict(text), bytes);
    }
    std::string all;
    // Covers every byte value; 256 is 85 groups of three plus one, so the result is padded as
    // well.
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    EXPECT_EQ(corvane::common::decode_base64_strict(corvane::common::encode_base64(all)), all);
}

}  // namespace
