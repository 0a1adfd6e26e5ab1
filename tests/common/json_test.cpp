/*
 * Fixes the exact text of the JSON writers and the behaviour of the bounded ordered parser. One
 * mixed document runs through the indented, spaced, tight and ASCII-escaped forms, so they can
 * differ in layout and escaping but not in content. The parser is compared with the JSON library's
 * own ordered parse for accepted values and error positions, then tested on its depth and key
 * limits.
 */
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/json_stream.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::common {
namespace {

// Mixed document: insertion order, empty containers, escapes, the float forms, big unsigned.
ojson sample() {
    ojson d = ojson::object();
    // "b" goes in before "a", so a writer that sorted its keys would be caught.
    d["b"] = 1;
    d["a"] = ojson::array({1, 2.0, ojson{{"x", nullptr}, {"y", true}}});
    d["e"] = ojson::object();
    d["l"] = ojson::array();
    // DEL (0x7f) and 0x01 are side by side because they differ: the default form escapes just the
    // second, the ASCII form both.
    d["s"] = "ñ😀\x7f\x01\"\\\n\r\t\b\f";
    // Python's float repr switches to exponent form at 1e16.
    d["f"] = 1e16;
    d["g"] = -0.0;
    d["h"] = 0.1;
    // Too large for a signed 64-bit integer, so it must stay unsigned all the way to the text.
    d["u"] = std::numeric_limits<std::uint64_t>::max();
    return d;
}

TEST(JsonDump, PrettyMatchesPythonIndent2) {
    const char* expected =
        "{\n"
        "  \"b\": 1,\n"
        "  \"a\": [\n"
        "    1,\n"
        "    2.0,\n"
        "    {\n"
        "      \"x\": null,\n"
        "      \"y\": true\n"
        "    }\n"
        "  ],\n"
        "  \"e\": {},\n"
        "  \"l\": [],\n"
        "  \"s\": \"ñ😀\x7f\\u0001\\\"\\\\\\n\\r\\t\\b\\f\",\n"
        "  \"f\": 1e+16,\n"
        "  \"g\": -0.0,\n"
        "  \"h\": 0.1,\n"
        "  \"u\": 18446744073709551615\n"
        "}";
    EXPECT_EQ(dump_pretty(sample()), expected);
}

TEST(JsonDump, EnsureAsciiEscapesEveryNonAsciiCodePoint) {
    const std::string text = dump_pretty(sample(), true);
    // The emoji is U+1F600, beyond four hex digits, so it becomes a surrogate pair: 0xF600 remains
    // after subtracting 0x10000, giving d83d from the high ten bits and de00 from the low ten.
    EXPECT_NE(text.find("\"s\": \"\\u00f1\\ud83d\\ude00\\u007f\\u0001\\\"\\\\\\n\\r\\t\\b\\f\""), std::string::npos)
        << text;
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass.
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_EQ(dump_compact(ojson("€ü"), true), "\"\\u20ac\\u00fc\"");
}

TEST(JsonDump, OneLineForms) {
    // The compact form keeps a space after each comma and colon; the tight form below has none.
    EXPECT_EQ(dump_compact(sample()),
              "{\"b\": 1, \"a\": [1, 2.0, {\"x\": null, \"y\": true}], \"e\": {}, \"l\": [], "
              "\"s\": \"ñ😀\x7f\\u0001\\\"\\\\\\n\\r\\t\\b\\f\", \"f\": 1e+16, \"g\": -0.0, \"h\": 0.1, "
              "\"u\": 18446744073709551615}");
    EXPECT_EQ(dump_tight(sample()),
              "{\"b\":1,\"a\":[1,2.0,{\"x\":null,\"y\":true}],\"e\":{},\"l\":[],"
              "\"s\":\"ñ😀\x7f\\u0001\\\"\\\\\\n\\r\\t\\b\\f\",\"f\":1e+16,\"g\":-0.0,\"h\":0.1,"
              "\"u\":18446744073709551615}");
    // Appended to a reused buffer: what is there stays, the dump follows it.
    std::string buffer = "[";
    json_text::append_compact(buffer, sample());
    EXPECT_EQ(buffer, "[" + dump_compact(sample()));
}

TEST(JsonDump, EmptyContainersAndScalarsAtTheTop) {
    EXPECT_EQ(dump_pretty(ojson::array()), "[]");
    EXPECT_EQ(dump_pretty(ojson::object()), "{}");
    // The outer array breaks over lines because it has an element, while the empty one inside
    // stays as a bare pair.
    EXPECT_EQ(dump_pretty(ojson::array({ojson::array()})), "[\n  []\n]");
    EXPECT_EQ(dump_pretty(ojson(12)), "12");
    EXPECT_EQ(dump_pretty(ojson(12.0)), "12.0");
    EXPECT_EQ(dump_pretty(ojson(-3)), "-3");
    EXPECT_EQ(dump_pretty(ojson(1e-05)), "1e-05");
}

TEST(JsonDump, KeepsNumericKindOfParsedValues) {
    const ojson parsed = ojson::parse(R"({"whole": 12, "float": 12.0, "neg": -4, "small": 1.5e-07})");
    EXPECT_EQ(dump_compact(parsed), R"({"whole": 12, "float": 12.0, "neg": -4, "small": 1.5e-07})");
    // Equality in the library treats 12 and 12.0 as the same number, so this round trip covers the
    // values and the text comparison above covers their kinds.
    EXPECT_EQ(ojson::parse(dump_pretty(sample())), sample());
}

TEST(JsonDump, RefusesWhatPythonJsonCouldNotReadBack) {
    // The NaN sits inside a nested object, so the search has to go below the top level.
    ojson doc = {{"ok", 1.0}, {"nested", {{"bad", std::numeric_limits<double>::quiet_NaN()}}}};
    EXPECT_TRUE(has_non_finite(doc));
    EXPECT_THROW(dump_pretty(doc), std::invalid_argument);
    EXPECT_THROW(dump_tight(ojson::array({std::numeric_limits<double>::infinity()})), std::invalid_argument);
    EXPECT_FALSE(has_non_finite(sample()));
    EXPECT_THROW(dump_compact(ojson("a\xff")), std::invalid_argument);
    EXPECT_THROW(dump_pretty(ojson("\xed\xa0\x80")), std::invalid_argument);  // encoded surrogate
}

// Forty keys with repeats spread over them: both the short search and the hash index.
std::string wide_object_with_repeats() {
    std::string text = "{";
    // Uses 25 different keys: k0 to k14 come round again from i = 25, so k0 first holds 0 and then
    // 25. The object under "z" adds a small repeat whose two values differ in type.
    for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i % 25) + "\": " + std::to_string(i) + ", ";
    return text + "\"z\": {\"b\": 1, \"a\": 2, \"b\": [3, {\"c\": null}]}}";
}

TEST(JsonParseOrdered, BuildsWhatOrderedJsonParseBuilds) {
    const std::vector<std::string> texts = {
        R"({"b": 1, "a": 2, "b": 3})",
        R"([1, -2, 18446744073709551615, 2.0, 1e-400, "\u00f1\ud83d\ude00", true, false, null, [], {}])",
        R"({"x": [{"y": {"z": []}}, [[[]]]], "": "empty key"})",
        R"("top-level text")",
        " 12 ",
        wide_object_with_repeats(),
    };
    for (const auto& text : texts) {
        const ojson expected = ojson::parse(text);
        // Both limits are far above what these texts need, so they cannot affect the comparison.
        const ojson parsed = parse_ordered(text, 64, 1000);
        EXPECT_EQ(parsed, expected) << text;
        EXPECT_EQ(parsed.dump(), expected.dump()) << text;  // key order and numeric kinds too
    }
}

TEST(JsonParseOrdered, SyntaxErrorsStopWhereOrderedJsonParseStops) {
    const std::vector<std::string> texts = {"",          "{",           "[1,]", "{\"a\" 1}", "[1] x",
                                            "\"a\xff\"", "\"\\ud800\"", "nul",  "[1e400]"};
    for (const auto& text : texts) {
        std::size_t expected = 0;
        try {
            [[maybe_unused]] const ojson parsed = ojson::parse(text);
            ADD_FAILURE() << "ojson::parse accepted " << text;
        } catch (const ojson::exception& e) {
            const auto* parse = dynamic_cast<const ojson::parse_error*>(&e);
            // The library counts bytes from one, so one is subtracted to get a zero-based offset.
            // A number too large for a double raises a different exception type with no position,
            // and then 0 is expected.
            expected = parse != nullptr && parse->byte > 0 ? parse->byte - 1 : 0;
        }
        try {
            [[maybe_unused]] const ojson parsed = parse_ordered(text, 64, 1000);
            ADD_FAILURE() << "parse_ordered accepted " << text;
        } catch (const JsonParseError& e) {
            EXPECT_EQ(e.reason(), JsonParseError::Reason::syntax) << text;
            EXPECT_EQ(e.offset(), expected) << text;
            // Overflow is still reported with the syntax reason; this flag is what sets it apart.
            EXPECT_EQ(e.number_overflow(), text == "[1e400]") << text;
        }
    }
}

TEST(JsonParseOrdered, DepthAndKeysAreBoundedWhileParsing) {
    const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Turns the outcome into one integer, -1 for accepted text and the reason's value otherwise,
    // so both can be checked in a single comparison.
    const auto reason_of = [](const std::string& text, std::size_t depth, std::size_t keys) {
        try {
            [[maybe_unused]] const ojson parsed = parse_ordered(text, depth, keys);
        } catch (const JsonParseError& e) {
            return static_cast<int>(e.reason());
        }
        return -1;
    };
    EXPECT_EQ(reason_of(nested(8), 8, 10), -1);
    EXPECT_EQ(reason_of(nested(9), 8, 10), static_cast<int>(JsonParseError::Reason::too_deep));
    // Two objects and one array use exactly the three levels allowed, so counting even one of the
    // quoted brackets would refuse the text.
    EXPECT_EQ(reason_of("{\"a\": {\"b\": [\"[[[[[[[[\"]}}", 3, 10), -1);  // brackets inside text do not count
    // Far deeper than any stack could walk, and refused before it is built.
    EXPECT_EQ(reason_of(std::string(1000000, '['), 256, 10), static_cast<int>(JsonParseError::Reason::too_deep));

    EXPECT_EQ(reason_of(R"({"a": 1, "b": 2, "a": 3})", 8, 2), -1);  // a repeat is no new key
    // The third distinct key passes a limit of two, with the same number of members as the
    // accepted text above.
    EXPECT_EQ(reason_of(R"({"a": 1, "b": 2, "c": 3})", 8, 2), static_cast<int>(JsonParseError::Reason::too_many_keys));
    EXPECT_EQ(reason_of(R"([{"a": 1, "b": 2}, {"a": 1, "b": 2}])", 8, 2), -1);  // counted per object
}

}  // namespace
}  // namespace corvane::common
