// StrategyQuant X indicator kernels and the helper library strategies import: values at the
// points where these indicators differ from textbook ones, agreement with TA-Lib where they are
// built on it, causality of every kernel, and the helpers' bar lengths, predicates and
// pending-order replacement over a real broker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/engine/sqx_indicators.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "error_of.hpp"
#include "tests/engine/market_data_fixture.hpp"
#include "tests/strategies/python_test_support.hpp"

namespace corvane::strategies {
namespace {

namespace py = pybind11;
namespace sqx = engine::sqx;

using corvane::testing::error_of;
using ::testing::HasSubstr;
using testing::random_bars;
using testing::run_python;
using testing::to_numpy;

// Marks a position where an indicator has no value yet. It compares unequal even to itself, so the
// tests look for it with isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Vec = std::vector<double>;

// Returns the index of the first value that is not NaN, or the length when there is none: {NaN,
// NaN, 5} gives 2. It says nothing about NaNs after that first value.
std::size_t defined_from(const Vec& v) {
    return static_cast<std::size_t>(std::find_if(v.begin(), v.end(), [](double x) { return !std::isnan(x); }) -
                                    v.begin());
}

// ---- Kernels ----

TEST(SqxKernels, CciNeedsAFullWindowIsZeroOnAFlatPriceAndUsesThePriceMode) {
    // One bar short of the period of 40, so no position has a full window. The output starts as
    // zeros, so finding NaN shows that the kernel writes undefined positions itself.
    const Vec short_close(39, 1.1);
    Vec out(39);
    sqx::sq_cci(short_close, short_close, short_close, short_close, 40, sqx::PRICE_CLOSE, out);
    EXPECT_EQ(defined_from(out), out.size());

    const Vec flat(60, 1.1);
    out.assign(60, 0.0);
    sqx::sq_cci(flat, flat, flat, flat, 40, sqx::PRICE_CLOSE, out);
    // The first window of 40 bars ends at index 39. From there the mean deviation of a flat price
    // is 0, and the kernel gives 0 instead of dividing by it.
    EXPECT_EQ(defined_from(out), 39u);
    for (std::size_t i = 39; i < out.size(); ++i) EXPECT_EQ(out[i], 0.0) << i;

    // For CCI a period of 0 makes the whole output undefined, overwriting the earlier results,
    // whereas sq_atr refuses such a period with an error.
    sqx::sq_cci(flat, flat, flat, flat, 0, sqx::PRICE_CLOSE, out);
    EXPECT_EQ(defined_from(out), out.size());

    // Window 1, 2, 3: mean 2, mean deviation 2/3, so CCI = (3 - 2) / (0.015 * 2/3) = 100.
    const Vec close = {1, 2, 3, 4};
    // Constant filler for the other prices, so that a changing result can come from the close
    // alone.
    const Vec ignored = {9, 9, 9, 9};
    out.assign(4, 0.0);
    sqx::sq_cci(ignored, ignored, ignored, close, 3, sqx::PRICE_CLOSE, out);
    EXPECT_NEAR(out[2], 100.0, 1e-9);
    // The window 2, 3, 4 has mean 3 and the same mean deviation 2/3, so the result is again 100.
    EXPECT_NEAR(out[3], 100.0, 1e-9);
    // Typical price (h + l + c) / 3 with h = l = 9: 6, 6.333.., 6.666.., 7 -> the same shape.
    sqx::sq_cci(ignored, ignored, ignored, close, 3, sqx::PRICE_TYPICAL, out);
    // The last window is 6.333, 6.667, 7: mean 6.667 and mean deviation 2/9, so (1/3) / (0.015 *
    // 2/9) = 100. A change of scale cancels out.
    EXPECT_NEAR(out[3], 100.0, 1e-9);
    // Open as the price: flat, so zero.
    sqx::sq_cci(ignored, ignored, ignored, close, 3, sqx::PRICE_OPEN, out);
    EXPECT_EQ(out[3], 0.0);
}

TEST(SqxKernels, AtrGrowsItsDivisorUpToThePeriodAndCountsAnUndefinedPredecessorAsZero) {
    const testing::Bars b = random_bars(40, 5);
    // Reads the previous close, so it is valid from index 1 on; bar 0 has just its high minus low.
    const auto true_range = [&](std::size_t i) {
        return std::max(
            {b.high[i] - b.low[i], std::fabs(b.low[i] - b.close[i - 1]), std::fabs(b.high[i] - b.close[i - 1])});
    };
    Vec out(40);
    sqx::sq_atr(b.high, b.low, b.close, 14, out);
    EXPECT_DOUBLE_EQ(out[0], b.high[0] - b.low[0]);
    EXPECT_DOUBLE_EQ(out[1], (out[0] + true_range(1)) / 2.0);
    // The divisor is the number of bars so far, capped at the period: 6 at index 5, 14 at index
    // 13, and still 14 at index 20. The previous average is weighted by the divisor minus one.
    EXPECT_DOUBLE_EQ(out[5], (5.0 * out[4] + true_range(5)) / 6.0);
    EXPECT_DOUBLE_EQ(out[13], (13.0 * out[12] + true_range(13)) / 14.0);
    EXPECT_DOUBLE_EQ(out[20], (13.0 * out[19] + true_range(20)) / 14.0);

    Vec high = b.high;
    high[0] = kNaN;
    sqx::sq_atr(high, b.low, b.close, 14, out);
    EXPECT_TRUE(std::isnan(out[0]));
    // The undefined average of bar 0 enters as 0 but still counts in the divisor, giving (0 +
    // range) / 2.
    EXPECT_DOUBLE_EQ(out[1], true_range(1) / 2.0);

    Vec empty;
    // Zero bars are valid input as long as the lengths agree.
    EXPECT_NO_THROW(sqx::sq_atr(empty, empty, empty, 14, empty));
}

TEST(SqxKernels, StochasticStartsAtFiftyAndSmoothsWithExpandingThenRollingMeans) {
    const testing::Bars b = random_bars(80, 9);
    Vec main(80), signal(80);
    sqx::sq_stochastic(b.high, b.low, b.close, 21, 3, 1, main, signal);
    // Covers indices 0 to 21. A window of 21 bars would already fit at index 20, but the first
    // computed value comes at index 22.
    for (std::size_t i = 0; i < 22; ++i) EXPECT_EQ(main[i], 50.0) << i;
    // From K + 1 on: the 21 bars ending at i.
    for (std::size_t i : {22u, 40u, 79u}) {
        // The end of the range is exclusive, so at i = 22 this spans bars 2 to 22, which is 21
        // bars.
        const double hh = *std::max_element(b.high.begin() + (i - 20), b.high.begin() + (i + 1));
        const double ll = *std::min_element(b.low.begin() + (i - 20), b.low.begin() + (i + 1));
        EXPECT_NEAR(main[i], 100.0 * (b.close[i] - ll) / (hh - ll), 1e-3) << i;  // inputs rounded to 8 decimals
    }
    EXPECT_EQ(signal[0], main[0]);
    // Until three main values exist, the signal averages those there are; from index 2 it is the
    // mean of the last three.
    EXPECT_DOUBLE_EQ(signal[1], (main[0] + main[1]) / 2.0);
    EXPECT_DOUBLE_EQ(signal[40], (main[38] + main[39] + main[40]) / 3.0);

    // Slowing 154 over fewer values: each main value is the mean of every raw value so far.
    Vec slow_main(80), slow_signal(80);
    sqx::sq_stochastic(b.high, b.low, b.close, 21, 3, 154, slow_main, slow_signal);
    // The mean of the 22 leading fifties.
    EXPECT_EQ(slow_main[21], 50.0);
    double sum = 0.0;
    // The first run used a slowing of 1, so its main values are the raw ones, and they can be
    // averaged here to predict the slowed result: indices 0 to 50 make 51 values.
    for (std::size_t i = 0; i <= 50; ++i) sum += main[i];
    EXPECT_NEAR(slow_main[50], sum / 51.0, 1e-9);
    EXPECT_EQ(std::count_if(slow_signal.begin(), slow_signal.end(), [](double v) { return std::isnan(v); }), 0);

    // A flat stretch (no range) keeps the last raw value instead of dividing by zero.
    testing::Bars flat = random_bars(40, 9);
    // Adds 30 flat bars after the 40 random ones. Just the three series the kernel reads are
    // extended, so open and volume stay at 40.
    for (int i = 0; i < 30; ++i) {
        flat.high.push_back(1.2);
        flat.low.push_back(1.2);
        flat.close.push_back(1.2);
    }
    Vec fm(70), fs(70);
    sqx::sq_stochastic(flat.high, flat.low, flat.close, 5, 3, 1, fm, fs);
    // With a window of 5, the last one to include a random bar ends at index 43 (bars 39 to 43).
    // Later windows have no range, so the value found there is carried to the end.
    for (std::size_t i = 46; i < 70; ++i) EXPECT_EQ(fm[i], fm[45]) << i;
    EXPECT_EQ(fm[45], 100.0);  // the close sits at the top of the range when the market goes flat at 1.2
}

TEST(SqxKernels, ParabolicSarNeedsThreeValuesAndReversesToTheExtremeSinceTheLastReversal) {
    Vec out(2);
    sqx::sq_parabolic_sar(Vec{1.2, 1.3}, Vec{1.0, 1.1}, 0.02, 0.2, out);
    // Two bars are too few, so both positions must be undefined; the index returned equals the
    // length.
    EXPECT_EQ(defined_from(out), 2u);

    // Starts short at high[0]; the rally of bar 3 turns it long at the lowest low since bar 0.
    const Vec high = {1.2, 1.3, 1.25, 1.4, 1.45};
    const Vec low = {1.0, 1.1, 1.05, 1.32, 1.38};
    out.assign(5, 0.0);
    sqx::sq_parabolic_sar(high, low, 0.02, 0.2, out);
    EXPECT_DOUBLE_EQ(out[0], 1.2);
    EXPECT_DOUBLE_EQ(out[1], 1.3);
    EXPECT_DOUBLE_EQ(out[2], 1.3);  // 1.296 raised to the prior two highs
    // The high of 1.4 passes the SAR of 1.3, which ends the short side. The new value is the
    // lowest low so far, 1.0 from bar 0.
    EXPECT_DOUBLE_EQ(out[3], 1.0);
    // After the reversal the SAR moves by the starting step of 0.02 towards the new extreme, the
    // high of 1.4, which gives 1.008.
    EXPECT_DOUBLE_EQ(out[4], 1.0 + 0.02 * (1.4 - 1.0));

    Vec three(3);
    // Three bars is the shortest input that gives values, and they match the first three of the
    // longer series.
    sqx::sq_parabolic_sar(Vec(high.begin(), high.begin() + 3), Vec(low.begin(), low.begin() + 3), 0.02, 0.2, three);
    EXPECT_EQ(three, (Vec{1.2, 1.3, 1.3}));

    // Over a random walk every bar sees the SAR on the side of its trend.
    const testing::Bars b = random_bars(500, 3);
    Vec sar(500);
    sqx::sq_parabolic_sar(b.high, b.low, 0.02, 0.2, sar);
    // Leaves out the last position, which is a projection for a bar that does not exist yet; that
    // one just has to be defined. Touching the bar's high or low counts as being on the right
    // side, since the SAR is limited by earlier highs and lows.
    for (std::size_t i = 1; i + 1 < sar.size(); ++i) {
        EXPECT_TRUE(sar[i] <= b.low[i] || sar[i] >= b.high[i]) << i;
    }
    EXPECT_FALSE(std::isnan(sar.back()));
}

TEST(SqxKernels, KeltnerIchimokuAndAwesomeOscillatorWindows) {
    const Vec high = {3, 4, 5, 6, 7};
    const Vec low = {1, 2, 3, 2, 1};
    const Vec close = {2, 3, 4, 5, 6};
    Vec upper(5), middle(5), lower(5);
    sqx::sq_keltner_channel(high, low, close, 3, 2.0, upper, middle, lower);
    // The bands need a full window of 3 bars, so the first value is at index 2.
    EXPECT_EQ(defined_from(middle), 2u);
    EXPECT_EQ(defined_from(lower), 2u);
    // Typical 2, 3, 4 -> 3; ranges 2, 2, 2 -> 2.
    EXPECT_DOUBLE_EQ(middle[2], 3.0);
    // The middle plus the multiplier times the mean range: 3 + 2 * 2 = 7. The lower band mirrors
    // it, 3 - 4 = -1.
    EXPECT_DOUBLE_EQ(upper[2], 7.0);
    EXPECT_DOUBLE_EQ(lower[2], -1.0);
    // Typical 4, 13/3, 14/3; ranges 2, 4, 6.
    EXPECT_DOUBLE_EQ(middle[4], (4.0 + 13.0 / 3.0 + 14.0 / 3.0) / 3.0);
    // The ranges 2, 4 and 6 average 4, so the band sits 8 above the middle.
    EXPECT_DOUBLE_EQ(upper[4], middle[4] + 2.0 * 4.0);

    Vec tenkan(5), kijun(5), senkou_a(5), senkou_b(5), lagging(5);
    sqx::sq_ichimoku(high, low, close, 2, 3, 6, tenkan, kijun, senkou_a, senkou_b, lagging);
    EXPECT_EQ(defined_from(tenkan), 1u);
    // Each line is the midpoint between the highest high and the lowest low of its window. For
    // bars 0 and 1 that is (4 + 1) / 2 = 2.5.
    EXPECT_DOUBLE_EQ(tenkan[1], (4.0 + 1.0) / 2.0);
    EXPECT_DOUBLE_EQ(kijun[4], (7.0 + 1.0) / 2.0);
    EXPECT_DOUBLE_EQ(kijun[3], (6.0 + 2.0) / 2.0);
    // The average is taken from the same bar: both lines are 4 at index 3, so this is 4. The
    // kernel does not shift it forward as charts of this indicator do.
    EXPECT_DOUBLE_EQ(senkou_a[3], (tenkan[3] + kijun[3]) / 2.0);
    // Defined where both of its inputs are. At index 1 the 2-bar line exists but the 3-bar line
    // does not.
    EXPECT_TRUE(std::isnan(senkou_a[1]));
    EXPECT_EQ(defined_from(senkou_b), 5u);  // 6 bars never fit in 5
    // The closes come back unshifted; moving them back in time would place later prices on earlier
    // bars.
    EXPECT_EQ(lagging, close);

    const testing::Bars b = random_bars(40, 2);
    Vec ao(40);
    sqx::sq_awesome_oscillator(b.high, b.low, ao);
    // The slower of the two averages spans 34 bars, so the first full window ends at index 33.
    EXPECT_EQ(defined_from(ao), 33u);
}

// Every kernel over a prefix of the data gives the prefix of its output over the whole data:
// nothing reads a later bar. The SAR's last value is its projection for the next bar, which the
// reversal test of that bar, once it exists, may replace.
TEST(SqxKernels, EveryKernelIsCausal) {
    const testing::Bars b = random_bars(300, 17);
    using Kernel = std::function<std::vector<Vec>(std::size_t)>;
    struct Case {
        const char* name;
        Kernel kernel;
        // Set where the final output position is a projection; the comparison then skips the last
        // position of the shorter run.
        bool projects_last = false;
    };
    // Gives the kernel the first n values by pointer and length. The longer and the shorter run
    // read the same arrays, and just the length differs.
    const auto in = [&](const Vec& v, std::size_t n) { return sqx::Input(v.data(), n); };
    // Wraps a kernel with a single output in the list form that the kernels with several outputs
    // return, so one loop can compare them all.
    const auto one = [](std::size_t n, auto&& fill) {
        std::vector<Vec> out(1, Vec(n));
        fill(out[0]);
        return out;
    };
    const std::vector<Case> kernels = {
        {"cci",
         [&](std::size_t n) {
             return one(
                 n, [&](Vec& o) { sqx::sq_cci(in(b.open, n), in(b.high, n), in(b.low, n), in(b.close, n), 20, 5, o); });
         }},
        {"bulls",
         [&](std::size_t n) {
             return one(n, [&](Vec& o) {
                 sqx::sq_bulls_power(in(b.open, n), in(b.high, n), in(b.low, n), in(b.close, n), 13, 3, o);
             });
         }},
        {"bears",
         [&](std::size_t n) {
             return one(n, [&](Vec& o) {
                 sqx::sq_bears_power(in(b.open, n), in(b.high, n), in(b.low, n), in(b.close, n), 13, 6, o);
             });
         }},
        {"sar",
         [&](std::size_t n) {
             return one(n, [&](Vec& o) { sqx::sq_parabolic_sar(in(b.high, n), in(b.low, n), 0.02, 0.2, o); });
         },
         true},
        {"atr",
         [&](std::size_t n) {
             return one(n, [&](Vec& o) { sqx::sq_atr(in(b.high, n), in(b.low, n), in(b.close, n), 14, o); });
         }},
        {"ao",
         [&](std::size_t n) {
             return one(n, [&](Vec& o) { sqx::sq_awesome_oscillator(in(b.high, n), in(b.low, n), o); });
         }},
        {"keltner",
         [&](std::size_t n) {
             std::vector<Vec> out(3, Vec(n));
             sqx::sq_keltner_channel(in(b.high, n), in(b.low, n), in(b.close, n), 20, 2.25, out[0], out[1], out[2]);
             return out;
         }},
        {"ichimoku",
         [&](std::size_t n) {
             std::vector<Vec> out(5, Vec(n));
             // The longest window, 52 bars, is well inside the 200-bar prefix, so defined values
             // of each line are compared and not just leading NaNs.
             sqx::sq_ichimoku(in(b.high, n), in(b.low, n), in(b.close, n), 9, 26, 52, out[0], out[1], out[2], out[3],
                              out[4]);
             return out;
         }},
        {"stochastic",
         [&](std::size_t n) {
             std::vector<Vec> out(2, Vec(n));
             sqx::sq_stochastic(in(b.high, n), in(b.low, n), in(b.close, n), 21, 3, 15, out[0], out[1]);
             return out;
         }},
    };
    for (const auto& [name, kernel, projects_last] : kernels) {
        const std::vector<Vec> whole = kernel(300);
        const std::vector<Vec> part = kernel(200);
        for (std::size_t k = 0; k < whole.size(); ++k) {
            for (std::size_t i = 0; i < (projects_last ? 199u : 200u); ++i) {
                // NaN is tested first because it never equals itself. The rest is compared without
                // a tolerance: the same steps over the same bars must give identical values, and
                // any difference means a later bar had an influence.
                const bool same = std::isnan(whole[k][i]) ? std::isnan(part[k][i]) : whole[k][i] == part[k][i];
                ASSERT_TRUE(same) << name << " output " << k << " position " << i;
            }
        }
    }
}

TEST(SqxKernels, MismatchedLengthsAndEmptyPeriodsAreRefused) {
    const Vec a(10, 1.0), b(9, 1.0);
    Vec out(10);
    // The full text is compared, with both lengths in it. Python callers see this same message, as
    // WrongInputsSurfaceAsPythonErrors checks.
    EXPECT_EQ(error_of<engine::InvalidArgumentError>([&] { sqx::sq_atr(a, b, a, 14, out); }),
              "sq_atr: las entradas deben tener la misma longitud (10 y 9)");
    // The output's length is checked as well as the inputs', since the caller provides the buffer
    // that the kernel fills.
    Vec short_out(9);
    EXPECT_EQ(error_of<engine::InvalidArgumentError>([&] { sqx::sq_awesome_oscillator(a, a, short_out); }),
              "sq_awesome_oscillator: la salida debe tener la longitud de las entradas (10, no 9)");
    EXPECT_EQ(error_of<engine::InvalidArgumentError>([&] { sqx::sq_atr(a, a, a, 0, out); }),
              "sq_atr: el período debe ser al menos 1 (recibido 0)");
}

// ---- The helper library, as strategy code imports it ----

class SqxHelpers : public ::testing::Test {
protected:
    // Runs before the first fixture object is built. The interpreter must exist by then, because
    // constructing the gil_ member already takes the GIL.
    static void SetUpTestSuite() { PythonHost::instance(); }

    void SetUp() override {
        const testing::Bars b = random_bars(400, 23);
        ns_["o"] = to_numpy(b.open);
        ns_["h"] = to_numpy(b.high);
        ns_["l"] = to_numpy(b.low);
        ns_["c"] = to_numpy(b.close);
        // Must come before the import below, which looks for the helper module inside this
        // package.
        register_builtin_strategies_package();
        // The dictionary is passed by value, but that copies the reference and not the contents,
        // so the names the snippet defines stay in ns_ for later snippets.
        run_python("import corvane_backtester.strategies._sqx_indicators as sqx\n", ns_);
    }

    py::dict run(const std::string& code) { return run_python(code, ns_); }

    // Declared before ns_ so that the GIL is held when the dictionary is created and still held
    // when it is destroyed.
    py::gil_scoped_acquire gil_;
    py::dict ns_;
};

TEST_F(SqxHelpers, PowersAndAveragesMatchTalibBitForBit) {
    // The comparison treats NaN as equal to NaN, so the undefined leading positions must match
    // too. A period of 1 has its own check against (h + l) / 2, because TA-Lib's MAX and MIN need
    // at least 2.
    py::dict ns = run(
        "same = lambda a, b: bool(np.array_equal(a, b, equal_nan=True))\n"
        "typical = (h + l + c) / 3\n"
        "checks = {\n"
        "  'bulls close': same(sqx.sq_bulls_power(o, h, l, c, 13), h - talib.EMA(c, timeperiod=13)),\n"
        "  'bears close': same(sqx.sq_bears_power(o, h, l, c, 20), l - talib.EMA(c, timeperiod=20)),\n"
        "  'bulls typical': same(sqx.sq_bulls_power(o, h, l, c, 7, 5), h - talib.EMA(typical, timeperiod=7)),\n"
        "  'bears open': same(sqx.sq_bears_power(o, h, l, c, 7, 0), l - talib.EMA(o, timeperiod=7)),\n"
        "  'ao': same(sqx.sq_awesome_oscillator(h, l),\n"
        "             talib.SMA((h + l) / 2, timeperiod=5) - talib.SMA((h + l) / 2, timeperiod=34)),\n"
        "  'keltner middle': same(sqx.sq_keltner_channel(h, l, c, 20, 2.25)[1], talib.SMA(typical, timeperiod=20)),\n"
        "  'donchian 1': same(sqx.sq_ichimoku(h, l, c, 1, 2, 3)[0], (h + l) / 2),\n"
        "}\n"
        "for p in (2, 9, 26, 52, 105):\n"
        "  tenkan = sqx.sq_ichimoku(h, l, c, p, 3, 4)[0]\n"
        "  checks[f'donchian {p}'] = same(tenkan, (talib.MAX(h, timeperiod=p) + talib.MIN(l, timeperiod=p)) / 2)\n"
        "nan_head = int(np.isnan(sqx.sq_bulls_power(o, h, l, c, 13)).sum())\n");
    // One expectation per entry, so a failure names the formula that differs.
    for (auto [name, ok] : ns["checks"].cast<py::dict>()) EXPECT_TRUE(ok.cast<bool>()) << name.cast<std::string>();
    // An average over 13 bars has its first value at index 12, leaving 12 undefined positions
    // before it.
    EXPECT_EQ(ns["nan_head"].cast<int>(), 12);
}

TEST_F(SqxHelpers, FractionalPeriodsActAsWholeOnesAndFractionsTruncate) {
    // Results for 40.9 must equal those for 40, which rounding to 41 would break. The derived
    // arguments follow the same rule: p / 10 = 4.09 acts as 4, and p / 2 = 20.45 acts as 20.
    py::dict ns =
        run("calls = [\n"
            "  lambda p: sqx.sq_cci(o, h, l, c, p),\n"
            "  lambda p: sqx.sq_bulls_power(o, h, l, c, p, 3.0),\n"
            "  lambda p: sqx.sq_bears_power(o, h, l, c, p),\n"
            "  lambda p: sqx.sq_atr(h, l, c, p),\n"
            "  lambda p: sqx.sq_keltner_channel(h, l, c, p, 2.25),\n"
            "  lambda p: sqx.sq_ichimoku(h, l, c, p, p + 1, p + 2),\n"
            "  lambda p: sqx.sq_stochastic(h, l, c, p, p / 10, p / 2),\n"
            "]\n"
            "def same(a, b):\n"
            "    a, b = (a if isinstance(a, tuple) else (a,)), (b if isinstance(b, tuple) else (b,))\n"
            "    return all(np.array_equal(x, y, equal_nan=True) for x, y in zip(a, b))\n"
            "whole = [same(f(40), f(40.0)) for f in calls]\n"
            "truncated = [same(f(40), f(40.9)) for f in calls]\n"
            "length = len(sqx.sq_cci(o, h, l, c, 40.0))\n");
    // Seven matches the number of lambdas in the snippet, so adding a call there means changing
    // this count as well.
    EXPECT_EQ(ns["whole"].cast<std::vector<bool>>(), std::vector<bool>(7, true));
    EXPECT_EQ(ns["truncated"].cast<std::vector<bool>>(), std::vector<bool>(7, true));
    EXPECT_EQ(ns["length"].cast<int>(), 400);
}

TEST_F(SqxHelpers, PredicatesNeedEveryValueAndAStrictCross) {
    // Starting on the level or merely reaching it is not a cross: 0.0 to 1.0 and -1.0 to 0.0 both
    // fail at level 0. The identity tests demand a real Python bool even for NumPy inputs, whose
    // own comparisons give a NumPy type. For changes_down, 1.0, 2.0, 1.5 counts, while the equal
    // pair in 1.0, 2.0, 2.0 does not.
    py::dict ns =
        run("nan = float('nan')\n"
            "cases = [\n"
            "  sqx.crosses_up(-1.0, 1.0, 0) is True,\n"
            "  sqx.crosses_up(0.0, 1.0, 0) is False,\n"
            "  sqx.crosses_up(-1.0, 0.0, 0) is False,\n"
            "  sqx.crosses_up(None, 1.0, 0) is False,\n"
            "  sqx.crosses_up(nan, 1.0, 0) is False,\n"
            "  sqx.crosses_down(1.0, -1.0, 0) is True,\n"
            "  sqx.crosses_down(0.0, -1.0, 0) is False,\n"
            "  sqx.crosses_down(1.0, None, 0) is False,\n"
            "  sqx.changes_down(1.0, 2.0, 1.5) is True,\n"
            "  sqx.changes_down(1.0, 2.0, 2.0) is False,\n"
            "  sqx.changes_down(None, 2.0, 1.0) is False,\n"
            "  sqx.changes_up(2.0, 1.0, 1.5) is True,\n"
            "  sqx.changes_up(2.0, 1.0, 1.0) is False,\n"
            "  sqx.changes_up(2.0, nan, 3.0) is False,\n"
            "  sqx.crosses_up(np.float64(-1), np.float64(1), 0) is True,\n"
            "]\n");
    const auto cases = ns["cases"].cast<std::vector<bool>>();
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(cases[i]) << "case " << i;
}

TEST_F(SqxHelpers, BarLengthsComeFromTheTableAndExpiriesAddToBarTimes) {
    // The loop stores an entry just for the timeframes that raise KeyError, so the size check
    // below fails if one of the three is accepted.
    py::dict ns =
        run("import datetime as dt\n"
            "h4 = sqx.bar_duration('H4')\n"
            "refused = {}\n"
            "for tf in ('H2', 'W1', 'MN1'):\n"
            "    try:\n"
            "        sqx.bar_duration(tf)\n"
            "    except KeyError as e:\n"
            "        refused[tf] = str(e)\n"
            "engine_h2 = sqx.engine_bar_duration('H2')\n"
            "ts = np.array(['2024-01-05T16:00:00'], dtype='datetime64[us]')[0]\n"
            "expiry = sqx.utc_datetime(ts) + 6 * sqx.bar_duration('H1')\n"
            "modes = [sqx.MQL5_PRICE_TO_MODE[k] for k in range(7)]\n");
    EXPECT_EQ(ns["h4"].attr("total_seconds")().cast<double>(), 240 * 60.0);
    const auto refused = ns["refused"].cast<std::map<std::string, std::string>>();
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_THAT(refused.at("H2"), HasSubstr("'H2'"));
    EXPECT_THAT(refused.at("MN1"), HasSubstr("'MN1'"));
    // H2 is refused by bar_duration but accepted by engine_bar_duration, which gives two hours.
    EXPECT_EQ(ns["engine_h2"].attr("total_seconds")().cast<double>(), 7200.0);
    // 16:00 plus six one-hour bars is 22:00 on the same day.
    EXPECT_EQ(pyhost::from_datetime(ns["expiry"], "expiry"), engine::testing::at(2024, 1, 5, 22));
    // The position in the list is the key looked up: 0 maps to 3, 1 to 3 each move down by one,
    // and 4 to 6 stay as they are.
    EXPECT_EQ(ns["modes"].cast<std::vector<int>>(), (std::vector<int>{3, 0, 1, 2, 4, 5, 6}));
}

TEST_F(SqxHelpers, WrongInputsSurfaceAsPythonErrors) {
    py::dict ns =
        run("errors = []\n"
            "for call in (lambda: sqx.sq_atr(h, l[:-1], c, 14), lambda: sqx.sq_atr(h, l, c, 0),\n"
            "             lambda: sqx.sq_atr(np.ones((2, 2)), l, c, 14), lambda: sqx.sq_atr('x', l, c, 14)):\n"
            "    try:\n"
            "        call()\n"
            "    except (ValueError, TypeError) as e:\n"
            "        errors.append(type(e).__name__ + ': ' + str(e))\n");
    const auto errors = ns["errors"].cast<std::vector<std::string>>();
    // A call that raises nothing adds no entry, so the count must be confirmed before the list is
    // indexed.
    ASSERT_EQ(errors.size(), 4u);
    EXPECT_EQ(errors[0], "ValueError: sq_atr: las entradas deben tener la misma longitud (400 y 399)");
    EXPECT_EQ(errors[1], "ValueError: sq_atr: el período debe ser al menos 1 (recibido 0)");
    // The array's shape is checked before lengths are compared, as this input would also fail the
    // length check.
    EXPECT_EQ(errors[2], "ValueError: sq_atr: 'high' debe ser un array de una dimensión (tiene 2)");
    EXPECT_THAT(errors[3], HasSubstr("TypeError: sq_atr: 'high' debe ser un array de números"));
}

// replace_pending over a real broker: a live previous order is cancelled, a filled one is
// left alone without error, and the new order is what comes back either way.
class ReplacePending : public SqxHelpers {
protected:
    void SetUp() override {
        // The base set-up comes first, since it prepares the namespace and the helper import that
        // the test's snippets use.
        SqxHelpers::SetUp();
        using engine::testing::spread_specs;
        // The bars are written before the simulation is created over the same root. They cover 30
        // minutes of the one-hour run.
        fx_.store.write_partition("EURUSD", engine::testing::minute_bars(t0_, 30));
        sim_.emplace(fx_.root(), broker_, std::vector<std::string>{"EURUSD"}, t0_, t0_ + common::kMicrosPerHour,
                     engine::PriceMode::m1, "M1", spread_specs());
        // Needs the simulation to exist already, because the price history comes from it.
        ctx_.emplace(broker_, account_, risk_, sim_->histories().get("EURUSD"),
                     engine::StrategyContextConfig{.data_root = fx_.root(),
                                                   .mode = engine::PriceMode::m1,
                                                   .start = t0_,
                                                   .end = t0_ + common::kMicrosPerHour,
                                                   .symbols_spec = spread_specs()});
    }

    // Plays the given number of events and moves the context's clock to each one's time. The
    // result of each step is used directly, so callers must not ask for more events than remain.
    void step(int events) {
        for (int i = 0; i < events; ++i) ctx_->set_current_timestamp(sim_->step()->event.timestamp_utc);
    }

    static engine::BrokerSettings settings() {
        engine::BrokerSettings s;
        s.mode = engine::PriceMode::m1;
        // The account, risk manager, simulation and context get their symbol data from the same
        // function, so they all work with the same figures.
        s.symbols = engine::testing::spread_specs();
        return s;
    }

    const common::UtcMicros t0_ = engine::testing::at(2024, 1, 2, 10);
    engine::testing::StoreFixture fx_;
    // Declared before the broker, which is built from it; swapping the two would hand over an
    // account not yet constructed.
    engine::Account account_{"USD", 10000.0, 100.0, 100.0, 50.0, engine::testing::spread_specs()};
    engine::SimBroker broker_{account_, settings()};
    engine::RiskManager risk_{"USD", engine::DEFAULT_MIN_LOT, engine::DEFAULT_MAX_LOT, engine::DEFAULT_LOT_STEP,
                              engine::testing::spread_specs()};
    // Optional because it cannot be built with the other members: SetUp has to write the bars
    // first. Being declared before the context, it is also destroyed after it.
    std::optional<engine::Simulation> sim_;
    std::optional<engine::StrategyContext> ctx_;
};

TEST_F(ReplacePending, CancelsALivePreviousOrderAndIgnoresAFilledOne) {
    run("class Holder(s.Strategy):\n"
        "    symbol = 'EURUSD'\n"
        "    def on_bar(self, bar):\n"
        "        pass\n"
        "st = Holder()\n");
    // The reference policy makes Python use the fixture's own context without copying it or taking
    // ownership, so the steps played from C++ are visible to the strategy.
    ns_["st"].attr("_bind")(py::cast(&*ctx_, py::return_value_policy::reference));
    step(1);  // the open of the first minute: ask 1.10002, dipping to 1.09982 within the minute
    // The first limit, 1.0999, lies between the ask of 1.10002 and the dip to 1.09982, so it fills
    // within the minute. The second, 1.0, is far below and stays pending.
    py::dict ns =
        run("filled = st.buy(lots=0.1, order_type='limit', price=1.0999)\n"
            "live = st.buy(lots=0.1, order_type='limit', price=1.0)\n");
    step(3);
    // Exactly one position confirms the starting point of the test: the first order filled and the
    // second did not.
    ASSERT_EQ(broker_.positions().size(), 1u);
    run("newer = st.buy(lots=0.1, order_type='limit', price=1.05)\n"
        "kept = sqx.replace_pending(st, filled, newer)\n"
        "newest = st.buy(lots=0.1, order_type='limit', price=1.04)\n"
        "after_live = sqx.replace_pending(st, live, newest)\n"
        "none_given = sqx.replace_pending(st, None, newest)\n"
        "pending = sorted(o.price for o in st.pending_orders)\n");
    // These compare identity, not equality: the helper must hand back the very order object it was
    // given.
    EXPECT_TRUE(ns["kept"].is(ns["newer"]));
    EXPECT_TRUE(ns["after_live"].is(ns["newest"]));
    EXPECT_TRUE(ns["none_given"].is(ns["newest"]));
    // The limit at 1.0 is gone, while both new orders remain: neither the filled order nor None as
    // the previous one disturbs what is pending.
    EXPECT_EQ(ns["pending"].cast<std::vector<double>>(), (std::vector<double>{1.04, 1.05}));
    const auto& finished = broker_.finished_orders();
    const auto live_id = ns["live"].attr("order_id").cast<std::string>();
    // Found by its id, and then checked for its status, because vanishing from the pending list
    // would not tell a cancelled order from a filled one.
    const auto it =
        std::find_if(finished.begin(), finished.end(), [&](const engine::Order& o) { return o.order_id == live_id; });
    ASSERT_NE(it, finished.end());
    EXPECT_EQ(it->status, engine::OrderStatus::cancelled);
}

}  // namespace
}  // namespace corvane::strategies
