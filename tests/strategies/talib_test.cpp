// The `talib` module as strategy code calls it: values against independent references and
// against TA-Lib's own C functions, the NaN-padded output form, defaults and keywords, the
// whole function table, and refusals of malformed calls.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ta_func.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane_backtester/engine/talib.hpp"
#include "tests/strategies/python_test_support.hpp"

namespace corvane::strategies {
namespace {

namespace py = pybind11;

using testing::from_numpy;
using ::testing::HasSubstr;
using testing::random_bars;
using testing::run_python;
using ::testing::StartsWith;
using testing::to_numpy;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

class TalibTest : public ::testing::Test {
protected:
    // Runs before any fixture object is constructed, because acquiring gil_ in the constructor
    // needs the interpreter to be up.
    static void SetUpTestSuite() { PythonHost::instance(); }

    void SetUp() override {
        // The 400 bars are relied on elsewhere: the expected CDLDOJI length and the CORREL length
        // message both spell out 400.
        bars_ = random_bars(400, 11);
        ns_ = py::dict();
        ns_["o"] = to_numpy(bars_.open);
        ns_["h"] = to_numpy(bars_.high);
        ns_["l"] = to_numpy(bars_.low);
        ns_["c"] = to_numpy(bars_.close);
        ns_["v"] = to_numpy(bars_.volume);
    }
    void TearDown() override { ns_ = py::dict(); }

    // Stores the value under `result` in the shared namespace, so each call overwrites the
    // previous one. The numbers are copied into a vector before that can matter.
    std::vector<double> eval(const std::string& expression) {
        run_python("result = " + expression, ns_);
        return from_numpy(ns_["result"]);
    }

    // TA-Lib's C output placed at its begin index in an array of n NaN.
    static std::vector<double> padded(const std::vector<double>& raw, int begin, int count, std::size_t n) {
        // TA-Lib writes its results from index 0 of the buffer and reports separately which input
        // bar the first one belongs to. For a 5-bar BBANDS over 400 bars, begin is 4 and count is
        // 396, so positions 0 to 3 stay NaN and raw[0] lands at 4.
        std::vector<double> out(n, kNaN);
        for (int i = 0; i < count; ++i) out[static_cast<std::size_t>(begin + i)] = raw[static_cast<std::size_t>(i)];
        return out;
    }

    static void expect_same(const std::vector<double>& got, const std::vector<double>& want, double tolerance = 0.0) {
        // Stops this helper before the loop can index past a shorter result. NaN never compares
        // equal to itself, so expected NaN positions get their own test; a NaN where a number is
        // wanted fails in both of the other branches. A tolerance of zero demands exact equality.
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(got[i])) << "position " << i << " should be NaN, is " << got[i];
            } else if (tolerance == 0.0) {
                EXPECT_EQ(got[i], want[i]) << "position " << i;
            } else {
                EXPECT_NEAR(got[i], want[i], tolerance) << "position " << i;
            }
        }
    }

    // Held from construction to destruction, so that every Python object of the fixture lives
    // and dies under it.
    py::gil_scoped_acquire gil_;
    testing::Bars bars_;
    py::dict ns_;
};

// ---- Independent references ----

std::vector<double> reference_sma(const std::vector<double>& x, int period) {
    std::vector<double> out(x.size(), kNaN);
    // The first full window ends at period - 1. Since i + 1 is never below period here, the
    // unsigned start index cannot wrap: with period 20 and i = 19 the sum covers 0 to 19. Each
    // window is summed afresh, so no rounding error carries from one bar to the next.
    for (std::size_t i = period - 1; i < x.size(); ++i) {
        double sum = 0.0;
        for (std::size_t k = i + 1 - period; k <= i; ++k) sum += x[k];
        out[i] = sum / period;
    }
    return out;
}

// Seeded with the simple average of the first `period` values.
std::vector<double> reference_ema(const std::vector<double>& x, int period) {
    // Needs at least `period` values, since the seed reads them without a check. With period 12
    // the seed lands at index 11 and alpha is 2 / 13, about 0.154.
    std::vector<double> out(x.size(), kNaN);
    double value = 0.0;
    for (int k = 0; k < period; ++k) value += x[k];
    value /= period;
    out[period - 1] = value;
    const double alpha = 2.0 / (period + 1.0);
    for (std::size_t i = period; i < x.size(); ++i) {
        value = (x[i] - value) * alpha + value;
        out[i] = value;
    }
    return out;
}

// Wilder's RSI: simple averages of the first `period` changes, then Wilder smoothing.
std::vector<double> reference_rsi(const std::vector<double>& x, int period) {
    // Needs more than `period` values: 14 changes take 15 prices, so the first result is at index
    // 14, one later than for a moving average of the same period.
    std::vector<double> out(x.size(), kNaN);
    double gain = 0.0;
    double loss = 0.0;
    for (int i = 1; i <= period; ++i) {
        const double d = x[i] - x[i - 1];
        (d > 0 ? gain : loss) += std::fabs(d);
    }
    gain /= period;
    loss /= period;
    // Equal to the usual 100 - 100 / (1 + gain / loss), but it needs no special case when loss
    // alone is zero. An average gain of 0.3 against a loss of 0.1 gives 75.
    out[period] = 100.0 * gain / (gain + loss);
    for (std::size_t i = period + 1; i < x.size(); ++i) {
        const double d = x[i] - x[i - 1];
        // The old average keeps a weight of (period - 1) / period, so with 14 the latest change
        // counts for one fourteenth. A falling bar still shrinks the average gain, because it
        // contributes zero.
        gain = (gain * (period - 1) + (d > 0 ? d : 0.0)) / period;
        loss = (loss * (period - 1) + (d < 0 ? -d : 0.0)) / period;
        out[i] = 100.0 * gain / (gain + loss);
    }
    return out;
}

TEST_F(TalibTest, MovingAveragesAndRsiMatchIndependentReferences) {
    struct Case {
        std::string expression;
        std::vector<double> expected;
    };
    // The rows without a period check the defaults, 30 for SMA and 14 for RSI, and EMA(c, 50)
    // checks the positional form.
    const std::vector<Case> cases = {
        {"talib.SMA(c, timeperiod=20)", reference_sma(bars_.close, 20)},
        {"talib.SMA(c)", reference_sma(bars_.close, 30)},
        {"talib.EMA(c, timeperiod=12)", reference_ema(bars_.close, 12)},
        {"talib.EMA(c, 50)", reference_ema(bars_.close, 50)},
        {"talib.RSI(c, timeperiod=14)", reference_rsi(bars_.close, 14)},
        {"talib.RSI(c)", reference_rsi(bars_.close, 14)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        // A small tolerance is needed because the references may add the same numbers in a
        // different order from TA-Lib and so round differently.
        expect_same(eval(c.expression), c.expected, 1e-10);
    }
    // numpy's own rolling mean as a second witness for SMA.
    run_python(
        "ref = np.convolve(c, np.ones(20) / 20, mode='valid')\n"
        "got = talib.SMA(c, 20)\n"
        "ok = bool(np.allclose(got[19:], ref, rtol=0, atol=1e-12)) and bool(np.isnan(got[:19]).all())",
        ns_);
    EXPECT_TRUE(ns_["ok"].cast<bool>());
}

TEST_F(TalibTest, AtrBbandsAndMacdEqualTheCFunctions) {
    const int n = static_cast<int>(bars_.close.size());
    std::vector<double> raw(n), raw2(n), raw3(n);
    int begin = 0;
    int count = 0;

    // The end index is inclusive, hence n - 1. begin, count and the raw buffers are reused by
    // every C call in this test, so each block must finish its comparisons before the next call
    // overwrites them.
    ASSERT_EQ(TA_ATR(0, n - 1, bars_.high.data(), bars_.low.data(), bars_.close.data(), 14, &begin, &count, raw.data()),
              TA_SUCCESS);
    // No tolerance is passed: the binding is expected to return exactly the C library's numbers.
    // The keyword call after it omits the period and so also checks the default of 14.
    expect_same(eval("talib.ATR(h, l, c, timeperiod=14)"), padded(raw, begin, count, n));
    expect_same(eval("talib.ATR(high=h, low=l, close=c)"), padded(raw, begin, count, n));

    ASSERT_EQ(TA_BBANDS(0, n - 1, bars_.close.data(), 5, 2.0, 2.0, TA_MAType_SMA, &begin, &count, raw.data(),
                        raw2.data(), raw3.data()),
              TA_SUCCESS);
    run_python("bands = talib.BBANDS(c)", ns_);
    auto bands = ns_["bands"].cast<py::tuple>();
    ASSERT_EQ(bands.size(), 3u);
    expect_same(from_numpy(bands[0]), padded(raw, begin, count, n));
    expect_same(from_numpy(bands[1]), padded(raw2, begin, count, n));
    expect_same(from_numpy(bands[2]), padded(raw3, begin, count, n));

    // Different upper and lower widths and a non-default average make swapped or ignored options
    // visible, which the symmetric defaults above could not do.
    ASSERT_EQ(TA_BBANDS(0, n - 1, bars_.close.data(), 20, 1.5, 2.5, TA_MAType_EMA, &begin, &count, raw.data(),
                        raw2.data(), raw3.data()),
              TA_SUCCESS);
    run_python("bands = talib.BBANDS(c, timeperiod=20, nbdevup=1.5, nbdevdn=2.5, matype=talib.MA_Type.EMA)", ns_);
    bands = ns_["bands"].cast<py::tuple>();
    expect_same(from_numpy(bands[0]), padded(raw, begin, count, n));
    expect_same(from_numpy(bands[2]), padded(raw3, begin, count, n));

    ASSERT_EQ(TA_MACD(0, n - 1, bars_.close.data(), 12, 26, 9, &begin, &count, raw.data(), raw2.data(), raw3.data()),
              TA_SUCCESS);
    run_python("m = talib.MACD(c)", ns_);
    auto macd = ns_["m"].cast<py::tuple>();
    ASSERT_EQ(macd.size(), 3u);
    expect_same(from_numpy(macd[0]), padded(raw, begin, count, n));
    expect_same(from_numpy(macd[1]), padded(raw2, begin, count, n));
    expect_same(from_numpy(macd[2]), padded(raw3, begin, count, n));
}

TEST_F(TalibTest, OutputsKeepTheInputLengthWithTheLookbackAsNan) {
    // A 30-bar average first has a value at index 29, so 50 inputs give 29 NaN and 21 numbers. The
    // other snippets cover a series shorter than the lookback and an empty one.
    run_python(
        "x = c[:50]\n"
        "sma = talib.SMA(x, 30)\n"
        "short = talib.SMA(c[:10], 30)\n"
        "empty = talib.SMA(np.array([], dtype=float), 5)\n"
        "doji = talib.CDLDOJI(o, h, l, c)\n",
        ns_);
    const auto sma = from_numpy(ns_["sma"]);
    ASSERT_EQ(sma.size(), 50u);
    for (int i = 0; i < 29; ++i) EXPECT_TRUE(std::isnan(sma[i])) << i;
    for (int i = 29; i < 50; ++i) EXPECT_FALSE(std::isnan(sma[i])) << i;
    // Candlestick functions produce integers in the C library, yet doji must be float64 like the
    // rest, since an integer array could not hold the NaN padding.
    run_python("kinds = (sma.dtype.name, doji.dtype.name, len(doji), len(short), len(empty))", ns_);
    EXPECT_EQ(py::repr(ns_["kinds"]).cast<std::string>(), "('float64', 'float64', 400, 10, 0)");
    // A series shorter than the lookback is all NaN, not an error.
    for (double v : from_numpy(ns_["short"])) EXPECT_TRUE(std::isnan(v));
}

TEST_F(TalibTest, LeadingNanIsSkippedAndTheLookbackCountsFromTheFirstNumber) {
    // Seven leading NaN plus the four-bar lookback of SMA(5) put the first number at 11. For
    // MAXINDEX the numbers start at 2, so the first window is 2 to 4 with values 1, 5, 3 and its
    // maximum sits at caller position 3; the last window, 4 to 6, peaks at 4.
    run_python(
        "x = c.copy()\n"
        "x[:7] = np.nan\n"
        "got = talib.SMA(x, 5)\n"
        "tail = talib.SMA(c[7:], 5)\n"
        "ok = bool(np.isnan(got[:11]).all()) and bool(np.array_equal(got[7:], tail, equal_nan=True))\n"
        "chained = talib.EMA(talib.SMA(c, 10), 5)\n"
        "direct_tail = talib.EMA(talib.SMA(c, 10)[9:], 5)\n"
        "ok_chain = bool(np.array_equal(chained[9:], direct_tail, equal_nan=True)) and not np.isnan(chained[13])\n"
        "all_nan = bool(np.isnan(talib.RSI(np.full(40, np.nan))).all())\n"
        "hlc = talib.ATR(np.r_[np.nan, h[1:]], l, np.r_[np.nan, np.nan, c[2:]], 14)\n"
        "ok_multi = bool(np.isnan(hlc[:16]).all()) and not np.isnan(hlc[16])\n"
        "idx = talib.MAXINDEX(np.array([np.nan, np.nan, 1.0, 5.0, 3.0, 2.0, 1.0]), 3)\n",
        ns_);
    EXPECT_TRUE(ns_["ok"].cast<bool>());
    // SMA(10) starts at 9 and EMA(5) needs four more bars, so the chained series has its first
    // number at 13. Without skipping the leading NaN, chaining would make the seed, and everything
    // after it, NaN.
    EXPECT_TRUE(ns_["ok_chain"].cast<bool>());
    EXPECT_TRUE(ns_["all_nan"].cast<bool>());
    // With several inputs the count starts where all of them have a number. The high begins at 1
    // and the close at 2, so 14 bars of ATR lookback put the first value at 16.
    EXPECT_TRUE(ns_["ok_multi"].cast<bool>());
    // Positions count from the start of the caller's array, leading NaN included.
    EXPECT_EQ(py::repr(ns_["idx"].attr("tolist")()).cast<std::string>(), "[nan, nan, nan, nan, 3.0, 3.0, 4.0]");
}

TEST_F(TalibTest, DefaultsKeywordsAndPositionalOptionsAgree) {
    // equal_nan is required because both sides carry NaN padding. The pairs also show which inputs
    // are accepted: 10.0 and a numpy integer as a period, a plain list or an integer array as a
    // series, and 2 as the number for WMA.
    run_python(
        "same = lambda a, b: bool(np.array_equal(a, b, equal_nan=True))\n"
        "checks = [\n"
        "  same(talib.SMA(c), talib.SMA(c, timeperiod=30)),\n"
        "  same(talib.SMA(c, 10), talib.SMA(real=c, timeperiod=10)),\n"
        "  same(talib.SMA(c, 10), talib.SMA(c, timeperiod=10.0)),\n"
        "  same(talib.SMA(c, 10), talib.SMA(c, timeperiod=np.int64(10))),\n"
        "  same(talib.SMA(list(c), 10), talib.SMA(c, 10)),\n"
        "  same(talib.STOCH(h, l, c)[0], talib.STOCH(h, l, c, fastk_period=5, slowk_period=3, slowk_matype=0,"
        " slowd_period=3, slowd_matype=0)[0]),\n"
        "  same(talib.MA(c, 20, talib.MA_Type.EMA), talib.EMA(c, 20)),\n"
        "  same(talib.MA(c, 20, matype=2), talib.WMA(c, 20)),\n"
        "  same(talib.SMA(np.arange(60), 5), talib.SMA(np.arange(60, dtype=float), 5)),\n"
        "]\n"
        "names = (talib.SMA.__name__, talib.BBANDS.__doc__.splitlines()[0], talib.MA_Type.SMA, talib.MA_Type.EMA)\n",
        ns_);
    // Comparing the whole list shows in the failure text which pair disagreed.
    EXPECT_EQ(py::repr(ns_["checks"]).cast<std::string>(), "[True, True, True, True, True, True, True, True, True]");
    EXPECT_EQ(py::repr(ns_["names"]).cast<std::string>(),
              "('SMA', 'BBANDS(real, timeperiod=5, nbdevup=2.0, nbdevdn=2.0, matype=0)', 0, 1)");
}

TEST_F(TalibTest, EveryFunctionOfTheTableRunsOnValidInput) {
    const auto& table = engine::talib::talib_functions();
    run_python("names = talib.get_functions()\ngroups = talib.get_function_groups()", ns_);
    std::vector<std::string> names = ns_["names"].cast<std::vector<std::string>>();
    // Must hold before the loop below, which reads names[k] for every row of the table and expects
    // both lists in the same order.
    ASSERT_EQ(names.size(), table.size());
    EXPECT_THAT(names, ::testing::IsSupersetOf({"SMA", "EMA", "WMA", "RSI", "ATR", "BBANDS", "MACD", "STOCH",
                                                "STOCHRSI", "ADX", "CCI", "SAR", "OBV", "LINEARREG", "CDLENGULFING",
                                                "HT_TRENDLINE", "MAVP", "MINMAXINDEX"}));

    testing::Draws draws(5);
    std::vector<double> periods;
    // For a draw in [0, 1) this gives whole periods from 2 to 29; a draw of 0.5 gives 16. MAVP
    // takes such a period for each bar.
    for (std::size_t i = 0; i < bars_.close.size(); ++i) periods.push_back(2.0 + std::floor(draws.next() * 28.0));
    // Plain real inputs stay inside (0, 1) so that ACOS, ASIN, LN and the like all have a domain.
    std::vector<double> unit;
    // A close of 1.1 becomes 0.5. The shift works only while the generated closes stay between 0.6
    // and 1.6.
    for (double c : bars_.close) unit.push_back(c - 0.6);
    // Maps the table's input names to data of the right kind. It holds pointers, so the vectors
    // must outlive it and must not be replaced during the loop.
    const std::map<std::string, std::vector<double>*> by_name = {
        {"open", &bars_.open},   {"high", &bars_.high},     {"low", &bars_.low},
        {"close", &bars_.close}, {"volume", &bars_.volume}, {"real", &unit},
        {"real0", &bars_.close}, {"real1", &bars_.open},    {"periods", &periods}};

    py::module_ talib = py::module_::import("talib");
    for (std::size_t k = 0; k < table.size(); ++k) {
        const engine::talib::TalibFunction& fn = table[k];
        SCOPED_TRACE(fn.name);
        EXPECT_EQ(names[k], fn.name);
        py::dict kwargs;
        for (const engine::talib::TalibInput& in : fn.inputs) {
            // A table input with a name not listed above ends the test here, so a new kind of
            // input needs an entry in by_name. Options are left out of kwargs on purpose of the
            // check: every function must run on its defaults.
            auto it = by_name.find(in.name);
            ASSERT_NE(it, by_name.end()) << "input " << in.name;
            kwargs[py::str(in.name)] = to_numpy(*it->second);
        }
        py::object result;
        try {
            // The exception is turned into a recorded failure and the loop continues, so one
            // broken function does not hide the results of those after it.
            result = talib.attr(fn.name.c_str())(**kwargs);
        } catch (const py::error_already_set& e) {
            ADD_FAILURE() << e.what();
            continue;
        }
        std::vector<py::object> outputs;
        // A function with one output returns the array itself and others return a tuple, so both
        // shapes are brought into one list. Items are borrowed from the tuple, and each stored
        // object takes its own reference.
        if (fn.outputs.size() == 1) {
            outputs.push_back(result);
        } else {
            auto tuple = result.cast<py::tuple>();
            ASSERT_EQ(tuple.size(), fn.outputs.size());
            for (auto item : tuple) outputs.push_back(py::reinterpret_borrow<py::object>(item));
        }
        bool any_number = false;
        for (const py::object& out : outputs) {
            auto array = py::array::ensure(out);
            ASSERT_TRUE(array) << "not an array";
            EXPECT_EQ(py::str(array.dtype()).cast<std::string>(), "float64");
            const auto values = from_numpy(out);
            ASSERT_EQ(values.size(), bars_.close.size());
            // Accumulates over all outputs, so one number in any of them is enough. Without this
            // check an all-NaN result would pass the type and length tests.
            for (double v : values) any_number = any_number || !std::isnan(v);
        }
        EXPECT_TRUE(any_number) << "no output value over 400 bars";
    }
}

TEST_F(TalibTest, MalformedCallsAreRefusedWithClearMessages) {
    struct Case {
        std::string call;
        std::string type;
        std::string message;
    };
    // Each row breaks one rule of a call and expects the function name in the message. The matype
    // row stops after the first admitted value, which the prefix comparison below allows. Type
    // errors cover wrong arguments and non-numeric data, while value errors cover numbers, lengths
    // and shapes that do not fit.
    const std::vector<Case> cases = {
        {"talib.ATR(h[:10], l[:9], c[:10])", "ValueError",
         "ATR: las entradas deben tener la misma longitud (high: 10, low: 9, close: 10)"},
        {"talib.CORREL(c, o[:-1])", "ValueError",
         "CORREL: las entradas deben tener la misma longitud (real0: 400, real1: 399)"},
        {"talib.SMA(c, timeperiod=1)", "ValueError", "SMA: timeperiod = 1 fuera de rango [2, 100000]"},
        {"talib.SMA(c, timeperiod=2.5)", "ValueError", "SMA: timeperiod = 2.5 debe ser un número entero"},
        {"talib.SMA(c, timeperiod='10')", "TypeError", "SMA: timeperiod debe ser un número, no <class 'str'>"},
        {"talib.MA(c, 10, matype=9)", "ValueError", "MA: matype = 9 no es válido (admitidos: 0 (SMA)"},
        {"talib.SMA(c, periodo=10)", "TypeError",
         "SMA() no admite el argumento 'periodo' (admitidos: real, timeperiod)"},
        {"talib.SMA(c, 10, timeperiod=10)", "TypeError", "SMA() recibió dos veces el argumento 'timeperiod'"},
        {"talib.SMA()", "TypeError", "SMA() requiere el argumento 'real'"},
        {"talib.SMA(c, 10, 3)", "TypeError", "SMA() admite como mucho 2 argumentos (3 dados)"},
        {"talib.SMA(np.ones((4, 4)), 2)", "ValueError", "SMA: 'real' debe ser un array de una dimensión (tiene 2)"},
        {"talib.SMA(['a', 'b'], 2)", "TypeError", "SMA: 'real' debe ser un array de números"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // `outcome` is assigned on both paths, so a call that wrongly succeeds leaves None and not
        // the tuple of the previous row in the shared namespace.
        run_python("try:\n    " + c.call +
                       "\n    outcome = None\n"
                       "except Exception as e:\n    outcome = (type(e).__name__, str(e))\n",
                   ns_);
        // Has to stop the test, because None could not be cast to the pair below.
        ASSERT_FALSE(ns_["outcome"].is_none()) << "no error";
        auto outcome = ns_["outcome"].cast<std::pair<std::string, std::string>>();
        EXPECT_EQ(outcome.first, c.type);
        EXPECT_THAT(outcome.second, StartsWith(c.message));
    }
}

}  // namespace
}  // namespace corvane::strategies
