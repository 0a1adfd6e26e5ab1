// The catalogue as the front end receives it, the generic entries against TA-Lib called
// directly, and the StrategyQuant-family entries against small tables worked by hand.

#include <gtest/gtest.h>
#include <ta_func.h>

#include <functional>

#include "corvane_backtester/common/json.hpp"
#include "indicator_tables.hpp"

namespace corvane::replay_testing {
namespace {

using ui::replay::catalog;
using ui::replay::indicator_catalog;

// Pins the catalogue's JSON and the numbers its entries produce. A typical test builds a small bar
// table, lets run() merge overrides into the defaults and compute, copies a named series with
// output() and compares it row by row with expect_series(), where N stands for a null. For the
// generic entries the expected series come from direct(), which calls TA-Lib on the same table and
// moves its packed output to the matching rows. The other expectations are written out as
// arithmetic, so changing a table or a default means working the numbers again. The tests share no
// data, so their order does not matter.
TEST(IndicatorCatalog, ListsEveryEntryInOrderWithParametersAsTheTableWritesThem) {
    const ojson list = catalog();
    // Fatal on a mismatch, because the lines below index the list up to 56 and a const JSON array
    // does not check its bounds.
    ASSERT_EQ(list.size(), 57u);
    EXPECT_EQ(list.front()["key"], "sma");
    EXPECT_EQ(list.back()["key"], "sq_ulcerindex");
    // The position matters beyond display: the checks below pick entries by index (3, 12, 15, 28,
    // 48, 56), so inserting an entry shifts them too.
    const std::vector<std::string> order = {"sma",
                                            "ema",
                                            "wma",
                                            "bollinger",
                                            "rsi",
                                            "macd",
                                            "stochastic",
                                            "atr",
                                            "adx",
                                            "cci",
                                            "ichimoku",
                                            "psar",
                                            "vwap",
                                            "volume",
                                            "prev_levels",
                                            "equal_highs_lows",
                                            "sq_highest",
                                            "sq_lowest",
                                            "sq_highestindex",
                                            "sq_lowestindex",
                                            "sq_highestinrange",
                                            "sq_lowestinrange",
                                            "sq_truerange",
                                            "sq_atr",
                                            "sq_roc",
                                            "sq_cci",
                                            "sq_adx",
                                            "sq_aroon",
                                            "sq_avgvolume",
                                            "sq_wpr",
                                            "sq_bullspower",
                                            "sq_bearspower",
                                            "sq_keltnerchannel",
                                            "sq_mtkeltnerchannel",
                                            "sq_bbwidthratio",
                                            "sq_vortex",
                                            "sq_gannhilo",
                                            "sq_linreg",
                                            "sq_kama",
                                            "sq_hullma",
                                            "sq_ichimoku",
                                            "sq_parabolicsar",
                                            "sq_stochastic",
                                            "sq_vwap",
                                            "sq_efficiencyratio",
                                            "sq_fibo",
                                            "sq_fractal",
                                            "sq_heikenashi",
                                            "sq_laguerrersi",
                                            "sq_pivots",
                                            "sq_qqe",
                                            "sq_reflex",
                                            "sq_srpercentrank",
                                            "sq_schafftrendcycle",
                                            "sq_sessionohlc",
                                            "sq_supertrend",
                                            "sq_ulcerindex"};
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(list[i]["key"], order[i]) << i;

    // Key order, kinds kept (20 whole, 2.0 and 1e-05 as floats), parameters in declaration order.
    EXPECT_EQ(common::dump_compact(list[3]),
              R"x({"key": "bollinger", "label": "Bollinger Bands", "kind": "overlay", "outputs": ["upper", "middle", )x"
              R"x("lower"], "params": [{"name": "period", "label": "Período", "default": 20, "min": 2, "max": 500, )x"
              R"x("step": 1}, {"name": "std_dev", "label": "Desv. estándar", "default": 2.0, "min": 0.5, "max": 5.0, )x"
              R"x("step": 0.1}]})x");
    // Entry 15 is equal_highs_lows and this is its fourth parameter. It holds both float
    // spellings: 0.0003 in plain decimals, 1e-05 with an exponent of two digits.
    EXPECT_EQ(common::dump_compact(list[15]["params"][3]),
              R"x({"name": "tolerance_price", "label": "Tolerancia (precio)", "default": 0.0003, "min": 1e-05, )x"
              R"x("max": 0.05, "step": 1e-05})x");
    // An entry without parameters still carries the "params" key, as an empty list.
    EXPECT_EQ(common::dump_compact(list[12]), R"x({"key": "vwap", "label": "VWAP", "kind": "overlay", )x"
                                              R"x("outputs": ["value"], "params": []})x");
    // Entry 28 is sq_avgvolume.
    EXPECT_EQ(list[28]["kind"], "volume");
    // Entry 48 is sq_laguerrersi. Its default has to print as 0.7, without a tail of binary
    // rounding digits.
    EXPECT_EQ(list[48]["params"][0]["default"].dump(), "0.7");
    EXPECT_EQ(
        common::dump_compact(list[56]["params"]),
        R"x([{"name": "mode", "label": "Modo (1=precio,2=inverso)", "default": 1, "min": 1, "max": 2, )x"
        R"x("step": 1}, {"name": "period", "label": "Período", "default": 24, "min": 2, "max": 500, "step": 1}])x");
    for (const auto& spec : indicator_catalog()) {
        for (const auto& p : spec.params) {
            // Compared as doubles, since a parameter may be stored whole or as a float. A default
            // outside its own bounds would make the entry unusable without overrides.
            EXPECT_TRUE(p.min_value() <= p.default_value.get<double>() &&
                        p.default_value.get<double>() <= p.max_value())
                << spec.key << "." << p.name;
        }
    }
}

TEST(IndicatorCatalog, EmptyTableGivesEmptySeriesAndUnknownKeyNamesTheKey) {
    for (const auto& spec : indicator_catalog()) {
        // No rows must still give the full set of named outputs in their declared order, each with
        // an empty series, so a reader of the result needs no special case.
        const IndicatorResult r = run(spec.key, BarTable{});
        ASSERT_EQ(r.size(), spec.outputs.size()) << spec.key;
        for (std::size_t k = 0; k < r.size(); ++k) {
            EXPECT_EQ(r[k].name, spec.outputs[k]);
            EXPECT_TRUE(r[k].values.empty());
        }
    }
    try {
        // run() would validate first and throw from there; the direct call shows that the
        // computation also names the unknown key.
        ui::replay::compute_indicator("sq_nada", wave_table(5), ojson::object());
        FAIL();
    } catch (const ui::replay::UnknownIndicatorError& e) {
        EXPECT_STREQ(e.what(), "indicador desconocido: sq_nada");
    }
}

TEST(IndicatorCatalog, WireFormWritesNullForMissingValues) {
    // The means of two closes are 1.5 and 2.5, and row 0 has no full window. The missing value is
    // a NaN in memory and has to leave as a JSON null.
    const IndicatorResult r = run("sma", closes_table({1, 2, 3}), {{"period", 2}});
    EXPECT_EQ(common::dump_compact(ui::replay::result_to_json(r)), R"({"value": [null, 1.5, 2.5]})");
    // With 2 as second argument the first two rows are dropped and only row 2 remains, so the null
    // goes with them.
    EXPECT_EQ(common::dump_compact(ui::replay::result_to_json(r, 2)), R"({"value": [2.5]})");
}

// ---------------------------------------------------------------------------------------------
// Generic entries against TA-Lib itself.

using TalibCall = std::function<TA_RetCode(const BarTable&, int*, int*, std::vector<double*>&)>;

// TA-Lib's outputs placed at their rows, NaN before.
std::vector<std::vector<double>> direct(const BarTable& t, std::size_t outputs, const TalibCall& call) {
    const std::size_t n = t.size();
    // TA-Lib writes its results packed from index 0, and never more than one per input row, so n
    // slots are enough for any period.
    std::vector<std::vector<double>> raw(outputs, std::vector<double>(n, N));
    std::vector<double*> ptrs;
    // The pointers stay valid because raw already has its final size; growing it after this point
    // would leave them dangling.
    for (auto& r : raw) ptrs.push_back(r.data());
    // TA-Lib sets begin to the input row of its first result and count to the number of results.
    int begin = 0, count = 0;
    EXPECT_EQ(call(t, &begin, &count, ptrs), TA_SUCCESS);
    std::vector<std::vector<double>> placed(outputs, std::vector<double>(n, N));
    for (std::size_t k = 0; k < outputs; ++k) {
        // For an SMA of 7 over 400 rows begin is 6 and count 394: raw[0] goes to row 6 and
        // raw[393] to row 399, while rows 0 to 5 keep their NaN.
        for (int i = 0; i < count; ++i)
            placed[k][static_cast<std::size_t>(begin + i)] = raw[k][static_cast<std::size_t>(i)];
    }
    return placed;
}

// One catalogue entry paired with the TA-Lib call it must reproduce.
struct GenericCase {
    std::string key;
    // Only the overrides. The call below has to spell out the defaults for the rest: wma passes
    // none here and 20 there.
    ojson params;
    // Listed in the order of TA-Lib's output arrays, since name k is compared with p[k].
    std::vector<std::string> outputs;
    TalibCall call;
};

TEST(GenericIndicators, MatchTalibCalledDirectly) {
    const BarTable t = wave_table(400);
    // TA-Lib's end index is inclusive, hence 399 for 400 rows.
    const int end = static_cast<int>(t.size()) - 1;
    // The calls below capture these helpers and end by reference, so the cases must not outlive
    // this test body.
    const auto c = [](const BarTable& b) { return b.close_bid.data(); };
    const auto h = [](const BarTable& b) { return b.high_bid.data(); };
    const auto l = [](const BarTable& b) { return b.low_bid.data(); };
    const std::vector<GenericCase> cases = {
        {"sma",
         {{"period", 7}},
         {"value"},
         [&](const BarTable& b, int* o, int* n, auto& p) { return TA_SMA(0, end, c(b), 7, o, n, p[0]); }},
        {"ema",
         {{"period", 30}},
         {"value"},
         [&](const BarTable& b, int* o, int* n, auto& p) { return TA_EMA(0, end, c(b), 30, o, n, p[0]); }},
        {"wma",
         {},
         {"value"},
         [&](const BarTable& b, int* o, int* n, auto& p) { return TA_WMA(0, end, c(b), 20, o, n, p[0]); }},
        {"bollinger",
         {{"std_dev", 2.5}},
         {"upper", "middle", "lower"},
         [&](const BarTable& b, int* o, int* n, auto& p) {
             // The single std_dev of the entry feeds both of TA-Lib's deviations, upper and lower.
             return TA_BBANDS(0, end, c(b), 20, 2.5, 2.5, TA_MAType_SMA, o, n, p[0], p[1], p[2]);
         }},
        {"rsi",
         {},
         {"value"},
         [&](const BarTable& b, int* o, int* n, auto& p) { return TA_RSI(0, end, c(b), 14, o, n, p[0]); }},
        {"macd",
         {},
         {"macd", "signal", "hist"},
         [&](const BarTable& b, int* o, int* n, auto& p) {
             return TA_MACD(0, end, c(b), 12, 26, 9, o, n, p[0], p[1], p[2]);
         }},
        // slowing drives the slow %K and d_period the slow %D.
        {"stochastic",
         {{"k_period", 10}, {"d_period", 4}, {"slowing", 2}},
         {"k", "d"},
         [&](const BarTable& b, int* o, int* n, auto& p) {
             return TA_STOCH(0, end, h(b), l(b), c(b), 10, 2, TA_MAType_SMA, 4, TA_MAType_SMA, o, n, p[0], p[1]);
         }},
        {"atr",
         {},
         {"value"},
         [&](const BarTable& b, int* o, int* n, auto& p) { return TA_ATR(0, end, h(b), l(b), c(b), 14, o, n, p[0]); }},
        {"adx",
         {},
         {"value"},
         [&](const BarTable& b, int* o, int* n, auto& p) { return TA_ADX(0, end, h(b), l(b), c(b), 14, o, n, p[0]); }},
        {"cci",
         {},
         {"value"},
         [&](const BarTable& b, int* o, int* n, auto& p) { return TA_CCI(0, end, h(b), l(b), c(b), 20, o, n, p[0]); }},
        {"psar",
         {{"acceleration", 0.03}},
         {"value"},
         [&](const BarTable& b, int* o, int* n, auto& p) { return TA_SAR(0, end, h(b), l(b), 0.03, 0.2, o, n, p[0]); }},
    };
    for (const GenericCase& gc : cases) {
        const IndicatorResult r = run(gc.key, t, gc.params);
        const auto expected = direct(t, gc.outputs.size(), gc.call);
        for (std::size_t k = 0; k < gc.outputs.size(); ++k) {
            // Zero tolerance asks for identical doubles. It holds because both sides go through
            // the same library with the same arguments; the leading nulls are compared as well, so
            // a shifted start fails too.
            expect_series(output(r, gc.outputs[k]), expected[k], 0.0, gc.key + "." + gc.outputs[k]);
        }
    }
}

TEST(GenericIndicators, ShortTablesArePaddedWithNullAndPeriodsTruncateNever) {
    const BarTable t = closes_table({1, 2, 3});
    // A period longer than the table is no error: the series keeps the table's length and holds
    // nulls.
    const IndicatorResult r = run("sma", t, {{"period", 5}});
    expect_series(output(r, "value"), {N, N, N});
    // The Donchian lines are not shifted forward: the last row's senkou lines use rows up to it.
    const BarTable w = wave_table(60);
    const IndicatorResult ich = run("ichimoku", w);
    const auto& b = output(ich, "senkou_b");
    // The window is 52 rows long, so row 51 is the first that can hold a value.
    EXPECT_TRUE(std::isnan(b[50]));
    double hi = -1e9, lo = 1e9;
    // Rows 8 to 59 are the 52 rows that end at the last one. A line shifted forward would show the
    // middle of an older window here.
    for (std::size_t i = 8; i < 60; ++i) hi = std::max(hi, w.high_bid[i]), lo = std::min(lo, w.low_bid[i]);
    EXPECT_DOUBLE_EQ(b[59], (hi + lo) / 2.0);
    const auto& a = output(ich, "senkou_a");
    // Both inputs are read from the same row 59, which again rules out a shift.
    EXPECT_DOUBLE_EQ(a[59], (output(ich, "tenkan")[59] + output(ich, "kijun")[59]) / 2.0);
}

TEST(GenericIndicators, SessionVwapRestartsAtUtcMidnightAndVolumeIsEveryRow) {
    // The rows fall at 22:00, 23:00, 00:00 and 01:00. Their typical prices (h+l+c)/3 are 1, 2, 2
    // and 3; the last has no volume and so leaves the day's average at 2.
    BarTable t = table_of(at(2024, 3, 4, 22), common::kMicrosPerHour,
                          {{1, 2, 0, 1, 10}, {1, 4, 1, 1, 30}, {1, 3, 0, 3, 5}, {1, 5, 1, 3, 0}});
    // The row at 00:00 begins a new day: its own typical price.
    expect_series(output(run("vwap", t), "value"), {1.0, (10.0 + 2.0 * 30.0) / 40.0, 2.0, 2.0});
    // Now the second day has no volume at all. Its rows become null instead of dividing by zero or
    // carrying over the 1.75 of the day before.
    t.volume[2] = 0.0;
    expect_series(output(run("vwap", t), "value"), {1.0, 1.75, N, N});
    // For the volume entry a zero is real data and stays 0, not null.
    expect_series(output(run("volume", t), "value"), {10, 30, 0, 0});
}

// ---------------------------------------------------------------------------------------------
// StrategyQuant-family entries, worked by hand.

TEST(SqWindows, ExtremesIndicesAndAroonTakeTheOldestTie) {
    const BarTable t = table_of(at(2024, 1, 8), common::kMicrosPerHour,
                                {{1, 5, 1, 2}, {1, 3, 0, 2}, {1, 5, 2, 2}, {1, 4, 0, 2}, {1, 2, 1, 2}});
    // The index entries count rows back from the current one. On row 2 the highs are 5, 3, 5 and
    // the older 5 wins, so the answer is 2; on row 3 that row has left the window and the other 5
    // is 1 back.
    ojson p = {{"period", 3}};
    expect_series(output(run("sq_highest", t, p), "value"), {N, N, 5, 5, 5});
    expect_series(output(run("sq_lowest", t, p), "value"), {N, N, 0, 0, 0});
    expect_series(output(run("sq_highestindex", t, p), "value"), {N, N, 2, 1, 2});
    expect_series(output(run("sq_lowestindex", t, p), "value"), {N, N, 1, 2, 1});
    // Aroon uses the same distances, as 100 − distance × 100 / period: on row 2 the high is 2 rows
    // back and the low 1.
    const IndicatorResult aroon = run("sq_aroon", t, p);
    expect_series(output(aroon, "bulls"), {N, N, 100 - 200.0 / 3, 100 - 100.0 / 3, 100 - 200.0 / 3});
    expect_series(output(aroon, "bears"), {N, N, 100 - 100.0 / 3, 100 - 200.0 / 3, 100 - 100.0 / 3});
    // price_mode is a selector: 3.7 reads the close.
    expect_series(output(run("sq_highest", t, {{"period", 2}, {"price_mode", 3.7}}), "value"), {N, 2, 2, 2, 2});

    // Aroon 9: the highest high on the current row gives 100, on the oldest row 100 − 800/9.
    std::vector<double> rising, falling;
    // closes_table takes each open from the previous close, so the highs follow the larger of two
    // neighbouring closes.
    for (int i = 0; i < 9; ++i) rising.push_back(i), falling.push_back(-i);
    EXPECT_DOUBLE_EQ(output(run("sq_aroon", closes_table(rising)), "bulls")[8], 100.0);
    // Falling closes give rows 0 and 1 the same high, 0.5, because row 1 opens at the close of row
    // 0. The tie must go to row 0, eight rows back; taking the newer one would give 100 − 700/9.
    EXPECT_DOUBLE_EQ(output(run("sq_aroon", closes_table(falling)), "bulls")[8], 100.0 - 800.0 / 9.0);
}

TEST(SqWindows, RangesAtrRocAdxWprAndVortex) {
    const BarTable t = table_of(at(2024, 1, 8), common::kMicrosPerHour,
                                {{10, 12, 9, 11}, {11, 15, 10, 14}, {14, 14, 8, 9}, {9, 10, 9, 10}});
    // Row 0 has no previous close and uses high − low. On row 2 the drop from the previous close,
    // 14 − 8, equals the row's own range of 6.
    expect_series(output(run("sq_truerange", t), "value"), {3, 5, 6, 1});
    // With period 1 nothing of the past is kept, so the average is the range itself.
    expect_series(output(run("sq_atr", t, {{"period", 1}}), "value"), {3, 5, 6, 1});
    // Growing divisor: (1×3 + 5)/2, (2×4 + 6)/3 when the period is 3.
    expect_series(output(run("sq_atr", t, {{"period", 3}}), "value"), {3, 4, 14.0 / 3, (2 * 14.0 / 3 + 1) / 3});
    expect_series(output(run("sq_roc", t, {{"period", 2}}), "value"),
                  {N, N, (9 - 11) / 11.0 * 100, (10 - 14) / 14.0 * 100});
    // The close one row back is 0, so the change cannot be expressed as a percentage; the entry
    // gives 0.0 there, while a row without an earlier close stays null.
    const BarTable zero = table_of(at(2024, 1, 8), common::kMicrosPerHour, {{0, 1, 0, 0}, {0, 1, 0, 3}});
    expect_series(output(run("sq_roc", zero, {{"period", 1}}), "value"), {N, 0.0});

    const BarTable flat = table_of(at(2024, 1, 8), common::kMicrosPerHour, {{1, 1, 1, 1}, {1, 1, 1, 1}});
    // Rows with no range leave the directional lines nothing to divide by, yet finite numbers are
    // expected from row 0 on.
    const IndicatorResult adx = run("sq_adx", flat);
    expect_series(output(adx, "adx"), {0.0, 50.0});
    expect_series(output(adx, "plus_di"), {0.0, 0.0});

    // Williams %R over 3 rows; a flat window repeats the last value, or 0.0 when there is none.
    expect_series(output(run("sq_wpr", t, {{"period", 3}}), "value"),
                  {N, N, -(15 - 9) * 100.0 / 7, -(15 - 10) * 100.0 / 7});
    // Row 3 is the only one with a range, so windows holding it (rows 3 to 5) give −(3 − 2) × 100
    // / 3. Row 6 sees rows 4 to 6, flat again, and repeats that value, while row 2 has none to
    // repeat.
    const BarTable still =
        table_of(at(2024, 1, 8), common::kMicrosPerHour,
                 {{1, 1, 1, 1}, {1, 1, 1, 1}, {1, 1, 1, 1}, {1, 3, 0, 2}, {2, 2, 2, 2}, {2, 2, 2, 2}, {2, 2, 2, 2}});
    const double third = -100.0 / 3;
    expect_series(output(run("sq_wpr", still, {{"period", 3}}), "value"), {N, N, 0.0, third, third, third, third});

    // Vortex from row 0 with partial windows, shorter than the period.
    const IndicatorResult vortex = run("sq_vortex", t, {{"period", 32}});
    expect_series(output(vortex, "plus"), {3.0 / 3, (3.0 + 6) / 8, (3.0 + 6 + 4) / 14, (3.0 + 6 + 4 + 2) / 15});
    expect_series(output(vortex, "minus"), {3.0 / 3, (3.0 + 2) / 8, (3.0 + 2 + 7) / 14, (3.0 + 2 + 7 + 5) / 15});
}

TEST(SqWindows, PowersKeltnerWidthRegressionVwapAndEfficiency) {
    const BarTable t = wave_table(80);
    // Bulls and Bears Power: the high and low minus TA-Lib's EMA of the close.
    std::vector<double> ema(80, N);
    // For period 13 over 80 rows b becomes 12 and n 68.
    int b = 0, n = 0;
    std::vector<double> raw(80);
    ASSERT_EQ(TA_EMA(0, 79, t.close_bid.data(), 13, &b, &n, raw.data()), TA_SUCCESS);
    // Same placing as in direct(): packed results moved to their own rows.
    for (int i = 0; i < n; ++i) ema[static_cast<std::size_t>(b + i)] = raw[static_cast<std::size_t>(i)];
    std::vector<double> bulls(80), bears(80);
    // Rows before the first EMA hold NaN, and the subtraction keeps it, so the expected nulls need
    // no separate step.
    for (std::size_t i = 0; i < 80; ++i) bulls[i] = t.high_bid[i] - ema[i], bears[i] = t.low_bid[i] - ema[i];
    expect_series(output(run("sq_bullspower", t), "value"), bulls, 1e-15);
    expect_series(output(run("sq_bearspower", t), "value"), bears, 1e-15);

    // The closes 2, 3, 6, the constant range of 3 and the volumes 1, 3, 0 are shared by several
    // checks below; changing a row means working them all again.
    const BarTable s =
        table_of(at(2024, 1, 8), common::kMicrosPerHour, {{1, 4, 1, 2, 1}, {2, 5, 2, 3, 3}, {3, 6, 3, 6, 0}});
    const ojson two = {{"period", 2}, {"multiplier", 2.0}};
    const IndicatorResult k = run("sq_keltnerchannel", s, two);
    // Typical prices 7/3, 10/3, 5; ranges 3, 3, 3.
    expect_series(output(k, "middle"), {N, 17.0 / 6, 25.0 / 6});
    expect_series(output(k, "upper"), {N, 17.0 / 6 + 6, 25.0 / 6 + 6});
    // This channel averages closes, not typical prices: (2 + 3)/2 = 2.5 and (3 + 6)/2 = 4.5. The
    // half width is 2 × 3 = 6 as before.
    const IndicatorResult mt = run("sq_mtkeltnerchannel", s, two);
    expect_series(output(mt, "middle"), {N, 2.5, 4.5});
    expect_series(output(mt, "lower"), {N, 2.5 - 6, 4.5 - 6});
    // Width ratio: 2 × 2 × sd / mean; closes 2, 3 → sd 0.5, mean 2.5.
    expect_series(output(run("sq_bbwidthratio", s, {{"period", 2}}), "value"), {N, 0.8, 4.0 * 1.5 / 4.5});
    // A straight line is its own regression.
    expect_series(output(run("sq_linreg", closes_table({1, 3, 5, 7, 9}), {{"period", 3}}), "value"), {N, N, 5, 7, 9},
                  1e-12);
    // Moving VWAP of (o+h+l+c)/4: 2, 3, 4.5 weighted by 1, 3, 0.
    expect_series(output(run("sq_vwap", s, {{"period", 2}}), "value"), {N, (2 + 9.0) / 4, 3.0});
    // Prices are ordinary here and only the volume is zero, so the divisor alone decides the
    // outcome.
    const BarTable none = table_of(at(2024, 1, 8), common::kMicrosPerHour, {{1, 2, 0, 1, 0}, {1, 2, 0, 1, 0}});
    // A window without volume has no price level: not a value of 0.
    expect_series(output(run("sq_vwap", none, {{"period", 2}}), "value"), {N, N});
    // Efficiency: a straight run is 1, a zig-zag back to the start 0.
    expect_series(output(run("sq_efficiencyratio", closes_table({1, 2, 3, 4}), {{"period", 2}}), "value"),
                  {N, N, 1, 1});
    // Row 2 is back at its start: net move 0 over a path of 2. Row 3 looks at 2, 1, 1: net move 1
    // over a path of 1, so a pause does not lower the ratio.
    expect_series(output(run("sq_efficiencyratio", closes_table({1, 2, 1, 1}), {{"period", 2}}), "value"),
                  {N, N, 0, 1});
    // CCI of the typical price: 0 on a flat window.
    expect_series(output(run("sq_cci", table_of(at(2024, 1, 8), common::kMicrosPerHour, {{1, 1, 1, 1}, {1, 1, 1, 1}}),
                             {{"period", 2}}),
                         "value"),
                  {N, 0.0});
    // Average volume and the raw volume.
    const IndicatorResult av = run("sq_avgvolume", s, {{"period", 2}});
    // The average waits for a full window, while the raw volume next to it starts on row 0.
    expect_series(output(av, "value"), {N, 2, 1.5});
    expect_series(output(av, "volume"), {1, 3, 0});
}

TEST(SqTrendLines, GannKamaHullIchimokuSarStochastic) {
    // Gann Hi-Lo with period 2 on a rise: up from the first close above the previous SMA of highs.
    const BarTable rise = closes_table({1, 2, 3, 4, 5});
    // The opens are 1, 1, 2, 3, 4, so the highs run 1.5, 2.5, 3.5, 4.5, 5.5 and the lows 0.5, 0.5,
    // 1.5, 2.5, 3.5.
    const IndicatorResult g = run("sq_gannhilo", rise, {{"period", 2}});
    // SMA(high, 2) on row 1 is (1.5 + 2.5)/2 = 2; close 3 on row 2 is above it.
    expect_series(output(g, "trend"), {N, N, 1, 1, 1});
    // While the trend is up the line is the SMA of the lows on the same row: (0.5 + 1.5)/2 = 1 on
    // row 2, then 2 and 3.
    expect_series(output(g, "value"), {N, N, 1, 2, 3});

    // KAMA on the open: a table of exactly p rows is all null; then seeded with the open of p−1.
    expect_series(output(run("sq_kama", closes_table({1, 2, 3}), {{"period", 3}}), "value"), {N, N, N});
    const BarTable k = closes_table({1, 2, 3, 4, 5});  // opens 1, 1, 2, 3, 4
    // Every step moves the open the same way, so er = 1 and the constant is the fast one.
    const double f = 2.0 / 3;
    // The constant enters squared, 4/9, so the line covers less than half the gap even in a clean
    // trend: 1 + 4/9 × (2 − 1) = 13/9 on row 2.
    const double v2 = f * f * (2 - 1) + 1;
    const double v3 = f * f * (3 - v2) + v2;
    const double v4 = f * f * (4 - v3) + v3;
    expect_series(output(run("sq_kama", k, {{"period", 2}}), "value"), {N, 1, v2, v3, v4}, 1e-12);

    // Hull MA: WMA lengths 10 and 20, then WMA 4 of the difference; first value on row 19 + 3.
    const BarTable w = wave_table(40);
    // run() returns a temporary, but output() hands back a copy, and the const reference keeps
    // that copy alive to the end of the scope.
    const auto& hull = output(run("sq_hullma", w), "value");
    // Row 21 has only three differences behind it (rows 19, 20 and 21), one short of the last
    // WMA's four.
    EXPECT_TRUE(std::isnan(hull[21]));
    EXPECT_FALSE(std::isnan(hull[22]));
    // Derived lengths below TA-Lib's minimum are refused: p = 2 gives half 1.
    EXPECT_THROW(run("sq_hullma", w, {{"period", 2}}), ui::replay::IndicatorParamError);

    // Ichimoku's chikou: the close kijun rows later, the last close at the end.
    const IndicatorResult ich = run("sq_ichimoku", w, {{"kijun_period", 26}});
    const auto& chikou = output(ich, "chikou");
    EXPECT_EQ(chikou[0], w.close_bid[26]);
    // From row 14 on, 26 rows ahead lies past the end of the 40 rows, so the last close is
    // repeated where a null might be expected.
    for (std::size_t j = 14; j < 40; ++j) EXPECT_EQ(chikou[j], w.close_bid[39]) << j;

    // SAR: two rows give nulls, three give numbers with the first row's high first.
    const BarTable two = closes_table({1, 2});
    expect_series(output(run("sq_parabolicsar", two), "value"), {N, N});
    const auto& sar = output(run("sq_parabolicsar", closes_table({1, 2, 3})), "value");
    // The first row of closes_table has open and close 1, so its high is 1 + 0.5.
    EXPECT_EQ(sar[0], 1.5);
    EXPECT_FALSE(std::isnan(sar[1]) || std::isnan(sar[2]));

    // Stochastic: 50 until there is a range (rows 0..k_period).
    const IndicatorResult st = run("sq_stochastic", w);
    // These rows are filled with the neutral 50, not with nulls, in both lines.
    for (std::size_t i = 0; i <= 5; ++i) {
        EXPECT_EQ(output(st, "k")[i], 50.0) << i;
        EXPECT_EQ(output(st, "d")[i], 50.0) << i;
    }
    EXPECT_NE(output(st, "k")[12], 50.0);
    // Closes in place of highs and lows on request.
    const auto& kc =
        output(run("sq_stochastic", w, {{"price_mode_close_close", 1}, {"slowing", 1}, {"k_period", 3}}), "k");
    const double hh = std::max({w.close_bid[7], w.close_bid[8], w.close_bid[9]});
    const double ll = std::min({w.close_bid[7], w.close_bid[8], w.close_bid[9]});
    EXPECT_NEAR(kc[9], 100.0 * (w.close_bid[9] - ll) / (hh - ll), 1e-6);
}

TEST(SqTrendLines, SupertrendHeikenAshiFractalsAndSwingPairs) {
    const BarTable w = wave_table(60);
    const auto& st = output(run("sq_supertrend", w, {{"atr_period", 10}}), "value");
    for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(std::isnan(st[i])) << i;
    // First value: q = 0, previous close above 0 → neither cross; 0 < lower → lower.
    std::vector<double> atr(60);
    int b = 0, n = 0;
    ASSERT_EQ(TA_ATR(0, 59, w.high_bid.data(), w.low_bid.data(), w.close_bid.data(), 10, &b, &n, atr.data()),
              TA_SUCCESS);
    // TA-Lib packs its output, so atr[0] belongs to row b. Stopping here unless b is 10 keeps the
    // next line from pairing the range of one row with the prices of another.
    ASSERT_EQ(b, 10);
    EXPECT_DOUBLE_EQ(st[10], (w.high_bid[10] + w.low_bid[10]) / 2 - 3.0 * atr[0]);

    const BarTable s = table_of(at(2024, 1, 8), common::kMicrosPerHour, {{1, 4, 0, 3}, {3, 5, 2, 4}});
    // Row 0 is taken over unchanged, having no predecessor. On row 1 the open is the middle of the
    // previous candle, (1 + 3)/2 = 2, and the close the mean of the four prices, 14/4 = 3.5.
    const IndicatorResult ha = run("sq_heikenashi", s);
    expect_series(output(ha, "open"), {1, 2});
    expect_series(output(ha, "close"), {3, 3.5});
    expect_series(output(ha, "high"), {4, 5});
    expect_series(output(ha, "low"), {0, 2});

    // A high on row 10 strictly above rows 9 and 11 shows on row 12; bars 4 behaves as 3.
    std::vector<Row> rows(14, Row{1, 2, 0, 1});
    // The other rows are identical, and since ties do not count they produce no fractal. That
    // leaves one peak, on row 10, and one trough, on row 4.
    rows[10].high = 3;
    rows[4].low = -1;
    const BarTable fr = table_of(at(2024, 1, 8), common::kMicrosPerHour, rows);
    for (int bars : {3, 4}) {
        const IndicatorResult f = run("sq_fractal", fr, {{"bars", bars}});
        std::vector<double> up(14, N), down(14, N);
        // A fractal is written two rows after its extreme, row 10 on 12 and row 4 on 6, and its
        // own row stays null.
        up[12] = 3;
        down[6] = -1;
        expect_series(output(f, "up"), up);
        expect_series(output(f, "down"), down);
    }

    // Swing highs 0.0002 apart within a tolerance of 0.0003: both rows carry the later price.
    std::vector<Row> sw(12, Row{1.0, 1.0010, 1.0000, 1.0005});
    // Swings of one row on each side need a high above both neighbours; the background highs are
    // equal and give none.
    sw[5].high = 1.0030;
    sw[9].high = 1.0032;
    // If these two counted as swings they would match each other exactly and put 1.0020 on rows 2
    // and 3, where the expected series has nulls.
    sw[3].high = sw[2].high = 1.0020;  // equal highs inside one window are no swing
    const IndicatorResult eq = run("equal_highs_lows", table_of(at(2024, 1, 8), common::kMicrosPerHour, sw),
                                   {{"swing_left", 1}, {"swing_right", 1}});
    std::vector<double> eq_high(12, N);
    eq_high[5] = eq_high[9] = 1.0032;
    expect_series(output(eq, "eq_high"), eq_high);
}

TEST(SqOscillators, LaguerreQqeReflexSchaffRankAndUlcer) {
    // Without any price movement these oscillators would meet 0/0. They must give 0.0 from the
    // first row, with no leading nulls.
    const BarTable flat = closes_table(std::vector<double>(30, 2.0));
    expect_series(output(run("sq_laguerrersi", flat), "value"), std::vector<double>(30, 0.0));
    expect_series(output(run("sq_reflex", flat), "value"), std::vector<double>(30, 0.0));
    expect_series(output(run("sq_schafftrendcycle", flat), "value"), std::vector<double>(30, 0.0));
    // Laguerre on one step: all states start at 1, price 2 on row 1 with gamma 0.5.
    const auto& lag = output(run("sq_laguerrersi", closes_table({1, 2}), {{"gamma", 0.5}}), "value");
    // The states come to 1.5, 0.75, 1.125 and 0.9375. Each one uses the new value of the state
    // before it, so the order of evaluation matters.
    const double l0 = 0.5 * 2 + 0.5 * 1, l1 = -0.5 * l0 + 1 + 0.5, l2 = -0.5 * l1 + 1 + 0.5, l3 = -0.5 * l2 + 1 + 0.5;
    double cu = 0, cd = 0;
    // Falling steps between neighbouring states add to cu, rising ones to cd: cu = 0.75 + 0.1875
    // and cd = 0.375, so the result is 0.9375/1.3125, or 5/7.
    for (auto [a, b] : {std::pair{l0, l1}, std::pair{l1, l2}, std::pair{l2, l3}})
        (a >= b ? cu : cd) += std::fabs(a - b);
    EXPECT_NEAR(lag[1], cu / (cu + cd), 1e-15);
    // On row 0 the four states are still equal, so both sums are 0 and the entry gives 0 in place
    // of 0/0.
    EXPECT_EQ(lag[0], 0.0);

    const BarTable w = wave_table(120);
    const IndicatorResult q = run("sq_qqe", w);
    for (std::size_t i = 0; i < 120; ++i) {
        // Compared as a yes or no in both directions: null on rows 0 to 13, and a number on every
        // row from 14.
        EXPECT_EQ(std::isnan(output(q, "rsi_ma")[i]), i < 14) << i;
        EXPECT_EQ(std::isnan(output(q, "trend_level")[i]), i < 14) << i;
    }

    // S/R rank, mode 1: the share of the previous rows whose range holds the close.
    const BarTable r = table_of(at(2024, 1, 8), common::kMicrosPerHour,
                                {{1, 3, 1, 2}, {1, 5, 4, 4.5}, {1, 2.5, 1.5, 2}, {1, 3, 0, 2.2}});
    // The close of row 3 is 2.2. The ranges 1 to 3 and 1.5 to 2.5 hold it and 4 to 5 does not: two
    // of three. Earlier rows lack three predecessors and are null.
    expect_series(output(run("sq_srpercentrank", r, {{"mode", 1}, {"length", 3}, {"atr_period", 2}}), "value"),
                  {N, N, N, 200.0 / 3});

    // Ulcer index: no drawdown on a rise, nulls until row 2p − 2.
    const auto& up = output(run("sq_ulcerindex", closes_table({1, 2, 3, 4, 5, 6}), {{"period", 3}}), "value");
    // Two windows follow one another: three closes for the first drawdown, on row 2, then three
    // drawdowns for the first mean, on row 4.
    expect_series(up, {N, N, N, N, 0, 0});
    const auto& down = output(run("sq_ulcerindex", closes_table({4, 2, 4, 4, 4}), {{"period", 2}}), "value");
    // Squared drawdowns from the highest close of 2: row1 (2−4)/4 → 0.25, row2 0, rows 3, 4 0.
    expect_series(down, {N, N, std::sqrt((0.25 + 0) / 2) * 100, 0, 0});
}

}  // namespace
}  // namespace corvane::replay_testing
