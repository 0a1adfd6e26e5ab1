/*
 * Checks the number helpers py_repr, py_round, fixed_text, parse_py_float and parse_py_int against
 * tables of expected results. The text helpers and the parsers are also tied together: random
 * doubles go out through py_repr and must come back through parse_py_float bit for bit. Where a
 * zero's sign matters, the checks compare bits, signbit or text, because == treats 0.0 and -0.0 as
 * equal. The last test switches the whole process to a comma-decimal locale, repeats a few checks
 * there and then restores the C locale.
 */
#include "corvane_backtester/common/numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>

#include "corvane_backtester/common/ids.hpp"

namespace corvane::common {
namespace {

// The table pins the shortest digits that read back to the same double, and the switch between the
// two forms: 0.0001 is positional and 1e-05 is not, 9999999999999998.0 is positional and 1e16 is
// not. The compiler rounds each literal before py_repr sees it, so 9007199254740993.0 (2^53 + 1)
// arrives as 2^53 and prints ending in 992.
TEST(PyRepr, MatchesPythonFloatRepr) {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0.1, "0.1"},
        {0.3, "0.3"},
        {1e-05, "1e-05"},
        {1.5e-05, "1.5e-05"},
        {1e-07, "1e-07"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {12345678901234567.0, "1.2345678901234568e+16"},
        {123456789012345678.0, "1.2345678901234568e+17"},
        {1e22, "1e+22"},
        {1e23, "1e+23"},
        {1.0000000000000002, "1.0000000000000002"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {5e-324, "5e-324"},
        {2.2250738507858975e-308, "2.2250738507858975e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        // Sums and boundaries where the digits or the form change.
        {0.1 + 0.2, "0.30000000000000004"},
        {3 * 1e-4, "0.00030000000000000003"},
        {9.999999999999999e-05, "9.999999999999999e-05"},
        {0.001, "0.001"},
        {-1e-07, "-1e-07"},
        {1234567890123456.8, "1234567890123456.8"},
        {123456789012345.67, "123456789012345.67"},
        {9007199254740993.0, "9007199254740992.0"},
        {99999999999999990.0, "9.999999999999998e+16"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {10023.45, "10023.45"},
        {-12345.678, "-12345.678"},
        // Subnormals keep only the digits they hold.
        {2.225073858507201e-308, "2.225073858507201e-308"},
        {1e-310, "1e-310"},
        {4.9406564584124654e-322, "4.94e-322"},
        {2.5e-320, "2.5e-320"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_repr(c.value), c.text) << c.text;
}

// The LL arguments must reach an integer form of py_repr, which adds no ".0" and never uses an
// exponent. LLONG_MIN has no positive counterpart in 64 bits, so an implementation that negates
// first would overflow on it.
TEST(PyRepr, IntegersStayWhole) {
    EXPECT_EQ(py_repr(100000LL), "100000");
    EXPECT_EQ(py_repr(-7LL), "-7");
    EXPECT_EQ(py_repr(LLONG_MIN), "-9223372036854775808");
}

// Drawing raw bit patterns spreads the samples over all exponents and both signs, where drawing
// from a numeric range would favour large magnitudes. The fixed seed makes a failure repeatable.
TEST(PyRepr, RandomBitPatternsRoundTripThroughParse) {
    std::mt19937_64 gen(20240101);
    int checked = 0;
    while (checked < 100000) {
        const double x = std::bit_cast<double>(gen());
        // Infinities and NaN are skipped without being counted, since parse_py_float refuses them
        // by default; the loop still ends with 100000 finite values checked.
        if (!std::isfinite(x)) continue;
        const std::string text = py_repr(x);
        const auto back = parse_py_float(text);
        ASSERT_TRUE(back.has_value()) << text;
        // Comparing bits also catches a lost minus sign on zero, which a comparison of doubles
        // would accept.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(*back), std::bit_cast<std::uint64_t>(x)) << text;
        ++checked;
    }
}

// Rounding is decided on the value the double really holds, and only an exact tie goes to the even
// neighbour. 0.125 is exact, so two digits leave the tie 12.5 hundredths and give 0.12. With
// negative ndigits, 1250 is a tie between 1200 and 1300 and gives 1200, while 1350 gives 1400.
// Extreme digit counts must not fail: -400 gives zero and 400 returns the value unchanged.
TEST(PyRound, HalvesToEvenOnTheExactBinaryValue) {
    struct Case {
        double x;
        int ndigits;
        double expected;
    };
    const Case cases[] = {
        {2.675, 2, 2.67},  // 2.675 is stored just below the half
        {0.125, 2, 0.12},  // exact half: to even
        {0.285, 2, 0.28},
        {1.005, 2, 1.0},
        {12.5, 0, 12.0},
        {0.5, 0, 0.0},
        {1.5, 0, 2.0},
        {2.5, 0, 2.0},
        {-2.675, 2, -2.67},
        {0.30000000000000004, 15, 0.3},
        {1.23456789e-10, 12, 1.23e-10},
        {5e-324, 2, 0.0},
        {1e300, 2, 1e300},
        {1234.5, -2, 1200.0},
        {1250.0, -2, 1200.0},
        {1350.0, -2, 1400.0},
        {1249.5, -2, 1200.0},        // no double rounding through 1250
        {1250.0000001, -2, 1300.0},  // a fraction past the half rounds up
        {-1234.5, -1, -1230.0},
        {99.5, -2, 100.0},
        {50.0, -2, 0.0},
        {9.5, -1, 10.0},
        {15.0, -1, 20.0},
        {25.0, -1, 20.0},
        {1e22, -22, 1e22},
        {5e22, -23, 0.0},  // the stored value is just below 5e22
        {123.456, -400, 0.0},
        {123.456, 400, 123.456},
    };
    for (const auto& c : cases) {
        // This equality cannot tell 0.0 from -0.0; the next test covers the sign.
        EXPECT_EQ(py_round(c.x, c.ndigits), c.expected) << py_repr(c.x) << " ndigits " << c.ndigits;
    }
}

// A negative value that rounds away to nothing keeps its sign, as -40.0 does at hundreds. NaN
// needs isnan because it is unequal even to itself.
TEST(PyRound, KeepsSignOfZeroAndNonFiniteValues) {
    EXPECT_TRUE(std::signbit(py_round(-0.4, 0)));
    EXPECT_TRUE(std::signbit(py_round(-40.0, -2)));
    EXPECT_TRUE(std::signbit(py_round(-0.0, 3)));
    EXPECT_TRUE(std::isnan(py_round(std::numeric_limits<double>::quiet_NaN(), 2)));
    EXPECT_EQ(py_round(-std::numeric_limits<double>::infinity(), 2), -std::numeric_limits<double>::infinity());
}

// The number of decimals is always honoured: zeros are kept (30.04 gives "30.0"), so is the sign
// of a value that rounds to zero ("-0.00"), and 1e20 is written out with no exponent. Infinities
// and NaN ignore the decimals.
TEST(FixedText, MatchesPythonFixedPointFormat) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    const Case cases[] = {
        {2.675, 2, "2.67"},  // just below the half in binary
        {0.125, 2, "0.12"},  // an exact half goes to even
        {0.375, 2, "0.38"},  // and the other way
        {0.5, 0, "0"},
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {30.04, 1, "30.0"},
        {30.05, 1, "30.1"},  // 30.05 is above the half in binary
        {0.99, 2, "0.99"},
        {-0.001, 2, "-0.00"},
        {1e20, 0, "100000000000000000000"},
        {33.333333333333336, 0, "33"},
        {66.66666666666667, 0, "67"},
    };
    for (const Case& c : cases) EXPECT_EQ(fixed_text(c.value, c.decimals), c.text) << c.value;
    EXPECT_EQ(fixed_text(std::numeric_limits<double>::infinity(), 1), "inf");
    EXPECT_EQ(fixed_text(-std::numeric_limits<double>::infinity(), 1), "-inf");
    EXPECT_EQ(fixed_text(std::nan(""), 2), "nan");
}

// Accepted forms include one sign, an underscore between digits, a point with digits on just one
// side, and surrounding whitespace, here also U+00A0 and U+3000. A value too small for a double,
// such as 1e-400, becomes zero instead of being refused.
TEST(ParsePyFloat, AcceptsPythonFloatSyntax) {
    struct Case {
        const char* text;
        double expected;
    };
    const Case cases[] = {
        {"1.5", 1.5},        {" 1.5 ", 1.5},         {"\t3\n", 3.0}, {"+2", 2.0},        {"-0", -0.0},
        {"1_000.5", 1000.5}, {"1e5", 1e5},           {"1E-3", 1e-3}, {".5", 0.5},        {"5.", 5.0},
        {"1e-400", 0.0},     {"\u00a07\u3000", 7.0}, {"0.1", 0.1},   {"5e-324", 5e-324},
    };
    for (const auto& c : cases) {
        const auto v = parse_py_float(c.text);
        // This has to be an ASSERT, because the next line dereferences the optional.
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(c.expected)) << c.text;
    }
}

// An underscore is valid only between two digits, so "1__0", "_1", "1_" and "1_.5" all fail.
// "1e400" is well formed but overflows to infinity, so it is refused along with the spelled-out
// non-finite values.
TEST(ParsePyFloat, RefusesMalformedTextAndNonFiniteByDefault) {
    for (const char* text : {"",     " ",   "abc", "1__0", "_1", "1_",  "1_.5", "1.2.3", "e5",       "1e",   "1e+",
                             "0x10", "1,5", "- 1", "++1",  ".",  "inf", "-inf", "nan",   "Infinity", "1e400"}) {
        EXPECT_FALSE(parse_py_float(text).has_value()) << text;
    }
}

// The second argument admits infinities and NaN in any of the spellings tried here, and lets an
// overflowing "1e400" through as infinity. It does not loosen the syntax: "infinit" is still
// refused.
TEST(ParsePyFloat, NonFiniteOnlyWhenAllowed) {
    EXPECT_EQ(*parse_py_float(" Infinity ", true), std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_py_float("-inf", true), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(*parse_py_float("1e400", true), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(*parse_py_float("NaN", true)));
    EXPECT_FALSE(parse_py_float("infinit", true).has_value());
}

// An empty optional never equals a number, so these comparisons need no separate has_value check.
// The limits are those of a signed 64-bit integer, and one step past either end is refused, not
// wrapped or clamped. "1.0" and "1e3" fail although they are whole numbers, and "007" is read as
// decimal.
TEST(ParsePyInt, AcceptsPythonIntSyntaxWithinRange) {
    EXPECT_EQ(parse_py_int("42"), 42);
    EXPECT_EQ(parse_py_int(" -7 "), -7);
    EXPECT_EQ(parse_py_int("+0"), 0);
    EXPECT_EQ(parse_py_int("1_000"), 1000);
    EXPECT_EQ(parse_py_int("007"), 7);
    EXPECT_EQ(parse_py_int("9223372036854775807"), LLONG_MAX);
    EXPECT_EQ(parse_py_int("-9223372036854775808"), LLONG_MIN);
    for (const char* text : {"", "-", "9223372036854775808", "-9223372036854775809", "1.0", "1e3", "0x1", "1__0", "_1",
                             "12a", "99999999999999999999"}) {
        EXPECT_FALSE(parse_py_int(text).has_value()) << text;
    }
}

// The window toolkit switches the process to the user's locale; a Spanish one prints "2,67".
TEST(NumberText, IgnoresACommaDecimalLocale) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("corvane-locale-" + random_hex12());
    fs::create_directories(dir);
    // Builds the locale in a temporary directory, so the test does not depend on Spanish being
    // installed.
    const std::string command = "localedef -i es_ES -f UTF-8 " + (dir / "es_ES.UTF-8").string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0 || !fs::exists(dir / "es_ES.UTF-8")) {
        fs::remove_all(dir);
        GTEST_SKIP() << "cannot build a Spanish locale here";
    }
    // glibc looks for locales in LOCPATH, so it has to be set before setlocale asks for the new
    // one.
    setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "es_ES.UTF-8"), nullptr);
    char probe[16];
    // Formats through the C library to prove the switch took effect; if this still printed "1.5",
    // the checks below would show nothing.
    std::snprintf(probe, sizeof(probe), "%.1f", 1.5);

    EXPECT_EQ(std::string(probe), "1,5");  // the locale really is active
    EXPECT_EQ(py_round(2.675, 2), 2.67);
    EXPECT_EQ(py_round(1249.5, -2), 1200.0);
    EXPECT_EQ(parse_py_float("1.5"), 1.5);
    EXPECT_FALSE(parse_py_float("1,5").has_value());
    EXPECT_EQ(py_repr(0.25), "0.25");

    // The locale and the environment belong to the whole process, so leaving them changed would
    // affect later tests in the same binary. The checks above use EXPECT, which lets a failed one
    // still reach this cleanup.
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace corvane::common
