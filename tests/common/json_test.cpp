#include "corvane_backtester/common/json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace corvane::common {
namespace {

// Mixed document: insertion order, empty containers, escapes, the float forms, big unsigned.
ojson sample() {
    ojson d = ojson::object();
    d["b"] = 1;
    d["a"] = ojson::array({1, 2.0, ojson{{"x", nullptr}, {"y", true}}});
    d["e"] = ojson::object();
    d["l"] = ojson::array();
    d["s"] = "ñ😀\x7f\x01\"\\\n\r\t\b\f";
    d["f"] = 1e16;
    d["g"] = -0.0;
    d["h"] = 0.1;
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
    EXPECT_NE(text.find("\"s\": \"\\u00f1\\ud83d\\ude00\\u007f\\u0001\\\"\\\\\\n\\r\\t\\b\\f\""), std::string::npos)
        << text;
    for (unsigned char c : text) EXPECT_LT(c, 0x80);
    EXPECT_EQ(dump_compact(ojson("€ü"), true), "\"\\u20ac\\u00fc\"");
}

TEST(JsonDump, OneLineForms) {
    EXPECT_EQ(dump_compact(sample()),
              "{\"b\": 1, \"a\": [1, 2.0, {\"x\": null, \"y\": true}], \"e\": {}, \"l\": [], "
              "\"s\": \"ñ😀\x7f\\u0001\\\"\\\\\\n\\r\\t\\b\\f\", \"f\": 1e+16, \"g\": -0.0, \"h\": 0.1, "
              "\"u\": 18446744073709551615}");
    EXPECT_EQ(dump_tight(sample()),
              "{\"b\":1,\"a\":[1,2.0,{\"x\":null,\"y\":true}],\"e\":{},\"l\":[],"
              "\"s\":\"ñ😀\x7f\\u0001\\\"\\\\\\n\\r\\t\\b\\f\",\"f\":1e+16,\"g\":-0.0,\"h\":0.1,"
              "\"u\":18446744073709551615}");
}

TEST(JsonDump, EmptyContainersAndScalarsAtTheTop) {
    EXPECT_EQ(dump_pretty(ojson::array()), "[]");
    EXPECT_EQ(dump_pretty(ojson::object()), "{}");
    EXPECT_EQ(dump_pretty(ojson::array({ojson::array()})), "[\n  []\n]");
    EXPECT_EQ(dump_pretty(ojson(12)), "12");
    EXPECT_EQ(dump_pretty(ojson(12.0)), "12.0");
    EXPECT_EQ(dump_pretty(ojson(-3)), "-3");
    EXPECT_EQ(dump_pretty(ojson(1e-05)), "1e-05");
}

TEST(JsonDump, KeepsNumericKindOfParsedValues) {
    const ojson parsed = ojson::parse(R"({"whole": 12, "float": 12.0, "neg": -4, "small": 1.5e-07})");
    EXPECT_EQ(dump_compact(parsed), R"({"whole": 12, "float": 12.0, "neg": -4, "small": 1.5e-07})");
    EXPECT_EQ(ojson::parse(dump_pretty(sample())), sample());
}

TEST(JsonDump, RefusesWhatPythonJsonCouldNotReadBack) {
    ojson doc = {{"ok", 1.0}, {"nested", {{"bad", std::numeric_limits<double>::quiet_NaN()}}}};
    EXPECT_TRUE(has_non_finite(doc));
    EXPECT_THROW(dump_pretty(doc), std::invalid_argument);
    EXPECT_THROW(dump_tight(ojson::array({std::numeric_limits<double>::infinity()})), std::invalid_argument);
    EXPECT_FALSE(has_non_finite(sample()));
    EXPECT_THROW(dump_compact(ojson("a\xff")), std::invalid_argument);
    EXPECT_THROW(dump_pretty(ojson("\xed\xa0\x80")), std::invalid_argument);  // encoded surrogate
}

}  // namespace
}  // namespace corvane::common
