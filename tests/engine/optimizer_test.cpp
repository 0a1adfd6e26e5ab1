// The optimiser over a real market-data store: grids and scoring as pure functions, in-process
// sweeps of a native class built in memory, and a whole experiment of a user strategy file whose
// combinations run in worker processes of the application binary; then the stored result.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/optimizer.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "error_of.hpp"
#include "worker_fixture.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using common::kMicrosPerDay;
using common::kMicrosPerMinute;
using common::ojson;
using testing::at;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr double kInf = std::numeric_limits<double>::infinity();

// A user strategy with two bounded parameters (2 x 3 combinations) and one without bounds.
constexpr const char* kStepper = R"PY(
from corvane_backtester.engine.strategy import Strategy, Param

class Stepper(Strategy):
    """Compra cada `every` velas y cierra tras `hold` velas."""
    symbol = "EURUSD"
    timeframe = "M15"
    every = Param(8, min=4, max=8, step=4)
    hold = Param(2, min=1, max=3)
    lots = Param(0.1)

    def init(self):
        self.count = 0
        self.opened = 0

    def on_bar(self, bar):
        self.count += 1
        if self.position is None:
            if self.count % int(self.every) == 0:
                self.buy(lots=self.lots)
                self.opened = self.count
        elif self.count - self.opened >= int(self.hold):
            self.close()

)PY";

// mode 0: no trade; 1: one winning trade (bars 2 to 40 ride the rising minutes); 2: one losing
// trade (the spread); 3: fails on its first bar. `tag` changes nothing, so its values tie.
class SweepStrategy final : public Strategy {
public:
    // The mode is fixed at construction; the bar counter starts at zero for each instance, so a
    // sweep needs a fresh strategy per run.
    SweepStrategy(int mode, ParamSpecs specs) : mode_(mode), specs_(std::move(specs)) {}
    std::string class_name() const override { return "Sweep"; }
    std::string symbol() const override { return symbol_; }
    std::string timeframe() const override { return timeframe_; }
    ParamSpecs param_specs() const override { return specs_; }
    void set_symbol(const std::string& s) override { symbol_ = s; }
    void set_timeframe(const std::string& tf) override { timeframe_ = tf; }
    // Must come before the first bar: on_bar places its orders through this pointer, which is null
    // until then. The context is borrowed, not owned.
    void bind(StrategyContext& c) override { ctx_ = &c; }
    void on_bar(const Bar&) override {
        // Counted before the checks, so the first bar is number 1 and the order goes out on the
        // second.
        ++bars_;
        if (mode_ == 3) throw StrategyError("fallo a propósito");
        if (mode_ == 0) return;
        if (bars_ == 2) ctx_->place("EURUSD", OrderSide::buy, {.lots = 0.1});
        // One expression serves both trading modes: mode 1 holds until bar 40 and mode 2 closes on
        // bar 3, one bar after its order. A run shorter than 40 bars would not reach the close of
        // mode 1.
        if (bars_ == (mode_ == 1 ? 40 : 3)) ctx_->close("EURUSD", std::nullopt, std::nullopt);
    }

private:
    int mode_;
    ParamSpecs specs_;
    int bars_ = 0;
    std::string symbol_ = "EURUSD";
    std::string timeframe_ = "M1";
    StrategyContext* ctx_ = nullptr;
};

// Built in memory (no module path), as a compiled visual strategy: it never goes to a worker.
class SweepClass final : public StrategyClass {
public:
    explicit SweepClass(ParamSpecs specs = default_specs()) : specs_(std::move(specs)) {}
    // Four modes by two tags give the eight combinations used below. The flag beside each number
    // marks it as a whole number; values coming from a sweep are passed with false instead.
    static ParamSpecs default_specs() {
        return {{"mode", Param{.default_value = {0, true}, .min = ParamValue{0, true}, .max = ParamValue{3, true}}},
                {"tag", Param{.default_value = {1, true}, .min = ParamValue{1, true}, .max = ParamValue{2, true}}}};
    }
    std::string name() const override { return "Sweep"; }
    std::string module_path() const override { return {}; }
    std::string symbol() const override { return "EURUSD"; }
    std::string timeframe() const override { return "M1"; }
    std::string doc() const override { return {}; }
    ParamSpecs param_specs() const override { return specs_; }
    std::unique_ptr<Strategy> create(const ParamOverrides& overrides) const override {
        // Overrides are merged with the declared defaults first, so a combination that names only
        // the mode still resolves, and one without a mode falls back to 0, the mode that does not
        // trade.
        const ParamValues values = resolve_params(name(), specs_, overrides);
        int mode = 0;
        for (const auto& [n, v] : values) {
            // Sweep values arrive as doubles, so 2.0 is turned back into mode 2 here.
            if (n == "mode") mode = static_cast<int>(v.value);
        }
        return std::make_unique<SweepStrategy>(mode, specs_);
    }

private:
    ParamSpecs specs_;
};

// A combination is an ordered list of name and value pairs, so comparing two of them is sensitive
// to order: write the names in the order the code under test should produce.
ParamCombination combo(std::initializer_list<std::pair<const char*, double>> values) {
    ParamCombination c;
    for (const auto& [n, v] : values) c.emplace_back(n, v);
    return c;
}

// Shares one market-data store and one catalogue of user strategies among its tests, because
// building them is slow and the tests only read them. Tests that need neither use plain TEST and
// other suite names.
class Optimizer : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // 3 * 24 * 60 = 4320 minutes of data from kStart, just what config(3) spans. A test asking
        // for more days would run past the data.
        suite_ = new testing::WorkerSuiteData(kStart, 3 * 24 * 60);
        const fs::path user = suite_->root() / "strategies_user";
        fs::create_directories(user);
        // The strategy files have to be on disk before discovery runs. Each stream is a temporary,
        // closed and flushed at the end of its statement. The first file declares two classes,
        // Stepper and Unbounded.
        std::ofstream(user / "stepper.py") << kStepper << testing::stepping_strategy("Unbounded", "H1", 6);
        std::ofstream(user / "pids.py") << testing::declared_stepping_strategy("PidSweep",
                                                                               "Param(8, min=4, max=16, step=4)");
        catalog_ = new strategies::StrategyCatalog(
            strategies::discover_strategies(strategies::BUILTIN_STRATEGIES_PACKAGE, {user}));
    }
    static void TearDownTestSuite() {
        // Torn down in the reverse order of creation, since the catalogue was built from files
        // under the root of the suite data.
        delete catalog_;
        delete suite_;
    }

    static fs::path data_root() { return suite_->data_root(); }
    static const StrategyClass& user_class(const std::string& name) {
        const StrategyClassPtr cls = catalog_->find(name);
        // Throws when the name was not discovered, so a broken strategy file gives a readable
        // failure and not a null dereference. Use the reference only while catalog_ lives.
        if (!cls) throw std::runtime_error("no se descubrió " + name);
        return *cls;
    }
    static BacktestConfig config(common::UtcMicros days) {
        BacktestConfig c;
        c.start = kStart;
        // The end is the last minute of the last day, not the following midnight: config(1) runs
        // from 2 January 00:00 to 23:59.
        c.end = kStart + days * kMicrosPerDay - kMicrosPerMinute;
        return c;
    }

    // A Tuesday start keeps the three days of data on Tuesday to Thursday, away from the weekend.
    static constexpr common::UtcMicros kStart = 1704153600LL * 1'000'000;  // Tuesday 2024-01-02 00:00 UTC
    static inline testing::WorkerSuiteData* suite_ = nullptr;
    static inline strategies::StrategyCatalog* catalog_ = nullptr;
};

// ---- Ranges, grids and scores -----------------------------------------------------------------------

TEST(OptimizerGrid, FullProductVariesTheLastRangeFastest) {
    // Four fast values by five slow ones are 20 combinations, below the default threshold, so the
    // grid is complete. The second member of the pair tells whether the grid was sampled.
    const auto [grid, random] = build_param_grid({{"fast", 5, 20, 5}, {"slow", 20, 60, 10}});
    EXPECT_FALSE(random);
    std::vector<ParamCombination> expected;
    for (const double fast : {5.0, 10.0, 15.0, 20.0}) {
        for (const double slow : {20.0, 30.0, 40.0, 50.0, 60.0})
            expected.push_back(combo({{"fast", fast}, {"slow", slow}}));
    }
    EXPECT_EQ(grid, expected);

    // No ranges give one empty combination, not an empty grid. That is what lets a strategy
    // without bounded parameters still run once with its defaults.
    const auto [none, none_random] = build_param_grid({});
    EXPECT_EQ(none, std::vector<ParamCombination>{ParamCombination{}});
    EXPECT_FALSE(none_random);
}

TEST(OptimizerGrid, LargeGridTurnsIntoASeededRandomSearch) {
    const std::vector<ParamRange> ranges = {{"a", 1, 30, 1}, {"b", 1, 20, 1}};  // 600 combinations
    // The arguments after the ranges are the threshold, the number of samples and the seed: 600
    // combinations exceed 500, so 200 are drawn.
    const auto [first, random] = build_param_grid(ranges, 500, 200, 42);
    const auto [again, again_random] = build_param_grid(ranges, 500, 200, 42);
    const auto [other, other_random] = build_param_grid(ranges, 500, 200, 43);

    EXPECT_TRUE(random);
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    std::set<double> seen_a;
    for (const ParamCombination& c : first) {
        ASSERT_EQ(c.size(), 2u);
        EXPECT_EQ(c[0].first, "a");
        EXPECT_EQ(c[1].first, "b");
        // Samples are points of the grid, not arbitrary numbers between the bounds: with step 1
        // from 1 each value must be whole.
        EXPECT_TRUE(c[0].second >= 1 && c[0].second <= 30 && c[0].second == std::floor(c[0].second));
        EXPECT_TRUE(c[1].second >= 1 && c[1].second <= 20 && c[1].second == std::floor(c[1].second));
        seen_a.insert(c[0].second);
    }
    // The 200 draws spread over 30 values; more than 20 distinct ones rules out sampling that
    // favours the start of the product.
    EXPECT_GT(seen_a.size(), 20u);  // drawn over the whole range, not stuck at one end
    // At the threshold itself the grid stays complete.
    EXPECT_EQ(build_param_grid(ranges, 600).first.size(), 600u);
}

TEST(OptimizerGrid, RangeValues) {
    struct Case {
        ParamRange range;
        std::vector<double> values;
    };
    // In binary 0.1 + 2 * 0.1 is 0.30000000000000004, just above the maximum of 0.3, so the values
    // need rounding and the end a tolerance. From 1 by 0.3 the next value after 1.9 would be 2.2,
    // past 2. A range without room or without a positive step collapses to its minimum.
    const Case cases[] = {
        {{"x", 0.1, 0.3, 0.1}, {0.1, 0.2, 0.3}},   // not 0.30000000000000004, and 0.3 kept
        {{"x", 1, 2, 0.3}, {1.0, 1.3, 1.6, 1.9}},  // stops below the maximum
        {{"x", 0, 1, 0.1}, {0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}},
        {{"x", 5, 5, 1}, {5.0}},  // maximum not above the minimum
        {{"x", 5, 2, 1}, {5.0}},
        {{"x", 1, 9, 0}, {1.0}},  // no step
        {{"x", 1, 9, -2}, {1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.range.min);
        EXPECT_EQ(range_values(c.range), c.values);
    }
    // Ranges from a request that cannot be expanded are refused, never looped over.
    EXPECT_EQ(corvane::testing::error_of<InvalidArgumentError>([] {
                  range_values({"x", 0, std::numeric_limits<double>::infinity(), 1});
              }),
              "El rango del parámetro 'x' necesita min, max y step finitos.");
    const std::string too_many = "El rango del parámetro 'x' tiene más de 100000 valores; usa un paso mayor.";
    // 1e9 / 1e-3 is 1e12 values, far over the limit; the count has to be judged before memory is
    // taken for them.
    EXPECT_EQ(corvane::testing::error_of<InvalidArgumentError>([] { range_values({"x", 0, 1e9, 1e-3}); }), too_many);
    // A step lost in the magnitude of the value would never move it.
    EXPECT_EQ(corvane::testing::error_of<InvalidArgumentError>([] {
                  range_values({"x", 1e20, 1e20 + 40000, 1});
              }),
              too_many);
}

TEST(OptimizerGrid, RangesFollowDeclarationOrderBoundsAndOverrides) {
    // Four parameters, one for each situation: both bounds and a step, a minimum only, no bounds,
    // and both bounds without a step.
    const SweepClass cls(
        {{"both", Param{.default_value = {1, true},
                        .min = ParamValue{1, true},
                        .max = ParamValue{4, true},
                        .step = {0.5, false}}},
         {"only_min", Param{.default_value = {1, true}, .min = ParamValue{1, true}}},
         {"free", Param{.default_value = {2, true}}},
         {"default_step", Param{.default_value = {3, true}, .min = ParamValue{0, true}, .max = ParamValue{6, true}}}});

    const auto plain = param_ranges_from_strategy(cls);
    // Only a parameter with both bounds can be swept, so only_min and free are left out, and a
    // step that is not declared counts as 1.
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0].name, "both");
    EXPECT_EQ(plain[0].step, 0.5);
    EXPECT_EQ(plain[1].name, "default_step");
    EXPECT_EQ(plain[1].step, 1.0);

    // The overrides come out of declaration order, name an undeclared parameter and repeat one
    // name. The unknown name is dropped, free gains a range it did not declare, and only_min still
    // has none.
    const auto overridden = param_ranges_from_strategy(
        cls, {{"free", 1, 3, 1}, {"undeclared", 0, 1, 1}, {"both", 2, 3, 1}, {"both", 2, 8, 2}});
    std::vector<std::string> names;
    for (const ParamRange& r : overridden) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"both", "free", "default_step"}));
    // An override replaces the declared range as a whole: 8 is accepted although the parameter
    // itself declares a maximum of 4.
    EXPECT_EQ(overridden[0].max, 8.0);  // the last override of a name
}

TEST(OptimizerScore, CriterionRules) {
    // The figures agree with each other: 20 / 7.5 = 2.667 is the profit factor, written as 2 + 2 /
    // 3 to match it to the last bit.
    const ojson traded = {{"net_profit", 12.5},
                          {"gross_profit", 20.0},
                          {"gross_loss", -7.5},
                          {"profit_factor", 2.0 + 2.0 / 3.0},
                          {"sharpe_annualized", nullptr}};
    // Without losses the ratio has no finite value, so the metric is null. The gross profit then
    // decides the score: above zero it counts as +infinity.
    const ojson winners_only = {{"net_profit", 20.0},
                                {"gross_profit", 20.0},
                                {"gross_loss", 0.0},
                                {"profit_factor", nullptr},
                                {"sharpe_annualized", 1.5}};
    // Here the profit factor is null as well, but nothing was earned, so it scores -infinity. Net
    // profit is an ordinary number and scores 0.
    const ojson no_trades = {{"net_profit", 0.0},
                             {"gross_profit", 0.0},
                             {"gross_loss", 0.0},
                             {"profit_factor", nullptr},
                             {"sharpe_annualized", nullptr}};
    using C = OptimizationCriterion;
    struct Case {
        std::optional<ojson> metrics;
        C criterion;
        double score;
    };
    // A run without metrics and a null Sharpe ratio both score -infinity, which keeps the ranking
    // total: each result can be compared with any other.
    const Case cases[] = {
        {std::nullopt, C::net_profit, -kInf},        {traded, C::net_profit, 12.5},
        {traded, C::profit_factor, 2.0 + 2.0 / 3.0}, {winners_only, C::profit_factor, kInf},
        {no_trades, C::profit_factor, -kInf},        {no_trades, C::net_profit, 0.0},
        {traded, C::sharpe_annualized, -kInf},       {winners_only, C::sharpe_annualized, 1.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.metrics ? c.metrics->dump() : "sin métricas");
        EXPECT_EQ(score_of(c.metrics, c.criterion), c.score);
    }
    EXPECT_EQ(parse_optimization_criterion("sharpe_annualized"), C::sharpe_annualized);
    // An unknown name gives an empty optional and no exception; the caller decides how to report
    // it.
    EXPECT_EQ(parse_optimization_criterion("sharpe"), std::nullopt);
}

TEST(OptimizerScore, JsonFormsStayStandard) {
    // The text lists names alphabetically whatever the order of the combination, and writes whole
    // numbers with a decimal. It breaks ties between scores, so it must not depend on how the
    // ranges were ordered.
    EXPECT_EQ(param_sort_text(combo({{"slow", 20}, {"fast", 5}})), R"([["fast", 5.0], ["slow", 20.0]])");
    GridResult r;
    r.params = combo({{"x", 40}});
    r.run_id = "0123456789ab";
    r.score = kInf;
    // JSON has no infinities and no NaN. Infinities become text and NaN becomes null, inside the
    // metrics as well as in the score, so that any standard parser can read the document.
    r.metrics = ojson{{"net_profit", 1.0}, {"odd", -kInf}, {"nan", std::nan("")}};
    EXPECT_EQ(common::dump_tight(to_dict(r)),
              R"({"params":{"x":40.0},"run_id":"0123456789ab","ok":false,"score":"Infinity",)"
              R"("metrics":{"net_profit":1.0,"odd":"-Infinity","nan":null},"error":null,"equity_curve":null})");
}

// ---- Windows and stitching ------------------------------------------------------------------------

TEST(OptimizerWindows, RollingAndAnchoredBoundaries) {
    const common::UtcMicros start = at(2023, 1, 1);
    const common::UtcMicros end = at(2024, 1, 1);  // 365 days: windows of 91.25 days
    // 365 days divide by 4, and again by 4, without a remainder in microseconds, so these expected
    // boundaries need no rounding.
    const common::UtcMicros quarter = 365 * kMicrosPerDay / 4;
    const common::UtcMicros oos = quarter / 4;
    for (const bool anchored : {false, true}) {
        SCOPED_TRACE(anchored);
        const auto windows = walk_forward_windows(start, end, 4, 0.25, anchored);
        ASSERT_EQ(windows.size(), 4u);
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const common::UtcMicros window_start = start + static_cast<common::UtcMicros>(i) * quarter;
            const common::UtcMicros window_end = window_start + quarter;
            // Anchoring changes one field: the in-sample part then starts at the overall start and
            // grows with each window. The out-of-sample parts are the same in both modes and begin
            // exactly where the in-sample part ends.
            EXPECT_EQ(windows[i], (WalkForwardWindow{anchored ? start : window_start, window_end - oos,
                                                     window_end - oos, window_end}));
        }
        // With an exact division the last window closes on the end of the period and no data is
        // left over.
        EXPECT_EQ(windows.back().oos_end, end);
    }
    // Microsecond durations round half to even: 7 / 2 = 3.5 -> 4, and 0.375 x 4 = 1.5 -> 2.
    EXPECT_THAT(walk_forward_windows(0, 7, 2, 0.375, false),
                ElementsAre(WalkForwardWindow{0, 2, 2, 4}, WalkForwardWindow{4, 6, 6, 8}));
    // Half of the rounded length 2 is 1, so the window is cut in the middle. The four windows then
    // reach 8 of 10: rounding down leaves a tail unused, as rounding up overshoots.
    EXPECT_EQ(walk_forward_windows(0, 10, 4, 0.5, false).front(), (WalkForwardWindow{0, 1, 1, 2}));  // 2.5 -> 2

    using corvane::testing::error_of;
    EXPECT_EQ(error_of<InvalidArgumentError>([&] { walk_forward_windows(start, end, 0, 0.25, false); }),
              "n_windows debe ser >= 1");
    // Both ends of the interval are excluded, since either would leave one part of the window
    // empty. NaN compares false with everything, so the check must be written to refuse it and not
    // just to look for values out of range.
    for (const double f : {0.0, 1.0, -0.5, std::nan("")}) {
        EXPECT_EQ(error_of<InvalidArgumentError>([&] { walk_forward_windows(start, end, 4, f, false); }),
                  "oos_fraction debe estar en (0, 1)");
    }
}

ojson curve(std::initializer_list<std::pair<const char*, double>> points) {
    ojson out = ojson::array();
    for (const auto& [t, e] : points) out.push_back({{"timestamp_utc", t}, {"equity", e}});
    return out;
}

TEST(OptimizerWindows, StitchingCompoundsOnAnIndexFrom100) {
    // The first curve is rebased from 1000 to 100 and ends at 110. The next usable one starts at
    // that 110 and ends at 110 * 900 / 1000 = 99. The two windows in between add no points and do
    // not move the level.
    const ojson stitched = stitch_oos_equity_curves({
        curve({{"t1", 1000}, {"t2", 1100}}),
        ojson::array(),                   // a window without a curve
        curve({{"z1", 0}, {"z2", 500}}),  // starts at 0: no base to compound on
        curve({{"t3", 1000}, {"t4", 900}}),
    });
    EXPECT_EQ(stitched, curve({{"t1", 100}, {"t2", 110}, {"t3", 110}, {"t4", 99}}));
    EXPECT_EQ(stitch_oos_equity_curves({}), ojson::array());
}

// ---- In-process sweeps ----------------------------------------------------------------------------

// Every combination of a class built in memory runs here: results carry their curves, callbacks
// follow combination order, and the ranking is: profit without losses (+inf) first, equal scores
// by parameter text, no trades and failures (-inf) last.
TEST_F(Optimizer, InProcessGridRanksInfinitiesAndTies) {
    const SweepClass cls;
    // The last range varies fastest, so the grid runs (0, 1), (0, 2), (1, 1) and so on. Modes 0 to
    // 3 are in one grid so that each kind of score meets the others in the ranking.
    const auto grid = build_param_grid(param_ranges_from_strategy(cls)).first;  // mode 0..3 x tag 1..2
    ASSERT_EQ(grid.size(), 8u);
    std::vector<ParamCombination> reported;

    const auto ranked = evaluate_param_grid(cls, grid, config(1), data_root(), OptimizationCriterion::profit_factor,
                                            std::nullopt, [&](const GridResult& r) { reported.push_back(r.params); });

    // The callback sees combinations in grid order, before ranking; the returned vector is the
    // sorted one. Compare each with its own order.
    EXPECT_EQ(reported, grid);
    std::vector<ParamCombination> order;
    for (const GridResult& r : ranked) order.push_back(r.params);
    // Mode 2 has a profit factor of 0 / loss = 0, which is finite and therefore above the runs
    // that did not trade. Modes 0 and 3 both score -infinity; it is the parameter text, 0.0 before
    // 3.0, that places the failures last.
    EXPECT_EQ(order,
              (std::vector<ParamCombination>{combo({{"mode", 1}, {"tag", 1}}), combo({{"mode", 1}, {"tag", 2}}),
                                             combo({{"mode", 2}, {"tag", 1}}), combo({{"mode", 2}, {"tag", 2}}),
                                             combo({{"mode", 0}, {"tag", 1}}), combo({{"mode", 0}, {"tag", 2}}),
                                             combo({{"mode", 3}, {"tag", 1}}), combo({{"mode", 3}, {"tag", 2}})}));
    std::vector<double> scores;
    for (const GridResult& r : ranked) scores.push_back(r.score);
    EXPECT_THAT(scores, ElementsAre(kInf, kInf, 0.0, 0.0, -kInf, -kInf, -kInf, -kInf));

    // The first six include the two runs without trades: a score of -infinity does not by itself
    // mean failure, so check ok and not the score.
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_TRUE(ranked[i].ok) << ranked[i].error.value_or("");
        EXPECT_TRUE(is_valid_run_id(ranked[i].run_id));
        ASSERT_TRUE(ranked[i].equity_curve);
        EXPECT_FALSE(ranked[i].equity_curve->empty());
        // The curves of a sweep carry a reduced point with two fields, not the full equity point
        // of a backtest.
        EXPECT_EQ(ranked[i].equity_curve->front().size(), 2u);  // {timestamp_utc, equity}
    }
    EXPECT_EQ(ranked[0].metrics->at("total_trades"), 1);
    EXPECT_EQ(ranked[4].metrics->at("total_trades"), 0);
    // A failure stays inside its own result: the exception thrown on the first bar becomes the
    // error text, metrics and curve are absent, and the other combinations still run.
    for (std::size_t i = 6; i < 8; ++i) {
        EXPECT_FALSE(ranked[i].ok);
        EXPECT_FALSE(ranked[i].metrics);
        EXPECT_FALSE(ranked[i].equity_curve);
        EXPECT_THAT(ranked[i].error.value_or(""), ::testing::HasSubstr("fallo a propósito"));
    }
}

TEST_F(Optimizer, InProcessSweepSharingItsBarsMatchesSeparateRuns) {
    const SweepClass cls;
    const auto grid = build_param_grid(param_ranges_from_strategy(cls)).first;
    // M1 is the timeframe of the class; M15 replaces it through the config. Two days hold 192 bars
    // of M15, enough for mode 1 to reach the close on bar 40.
    for (const char* timeframe : {"M1", "M15"}) {
        BacktestConfig c = config(2);
        c.timeframe = timeframe;
        // Results come back ranked, not in grid order, so each one is matched by rebuilding its
        // overrides from its own parameters.
        const auto swept = evaluate_param_grid(cls, grid, c, data_root(), OptimizationCriterion::net_profit, 4);
        ASSERT_EQ(swept.size(), grid.size());
        for (const GridResult& r : swept) {
            // Stays empty when the separate run throws, as mode 3 does, and then has to equal the
            // absent metrics of the failed sweep result.
            std::optional<ojson> metrics;
            ojson curve = ojson::array();
            try {
                ParamOverrides overrides;
                for (const auto& [name, value] : r.params) overrides.emplace(name, ParamValue{value, false});
                const RunResult alone = run_backtest(cls, overrides, c, data_root());
                metrics = to_dict(alone.metrics);
                // Collected as plain pairs of timestamp and equity, in the order recorded, to be
                // matched point by point below.
                for (const EquityPoint& p : alone.account->equity_curve) {
                    curve.push_back({common::iso_utc(p.timestamp_utc), p.equity});
                }
            } catch (const std::exception&) {
            }
            EXPECT_EQ(r.metrics, metrics) << timeframe;
            if (!r.ok) continue;
            ASSERT_TRUE(r.equity_curve);
            // The size is asserted before the loop, because the indices run over both curves.
            // Comparing point by point names the first one that differs.
            ASSERT_EQ(r.equity_curve->size(), curve.size()) << timeframe;
            for (std::size_t i = 0; i < curve.size(); ++i) {
                ASSERT_EQ((*r.equity_curve)[i]["timestamp_utc"], curve[i][0]) << timeframe << " point " << i;
                ASSERT_EQ((*r.equity_curve)[i]["equity"], curve[i][1]) << timeframe << " point " << i;
            }
        }
    }
}

TEST_F(Optimizer, SensitivityStepsAroundTheBestValueWithinTheRange) {
    const SweepClass cls;
    // mode 1 at the top of its range: offsets +1 and +2 fall outside; 0.1 steps keep 0.3 (the sum
    // 0.2 + 0.1 lands one bit above it).
    const auto points =
        run_sensitivity_analysis(cls, combo({{"mode", 2}, {"tag", 0.2}}), {{"mode", 1, 2, 1}, {"tag", 0.1, 0.3, 0.1}},
                                 config(1), data_root(), OptimizationCriterion::net_profit, 2);
    // The best mode is 2 in a range of 1 to 2, with two steps to each side. Offset -2 would be
    // mode 0, under the minimum, so two points remain; for the tag, -2 and +2 would be 0 and 0.4.
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[0].first, "mode");
    std::vector<std::pair<std::int64_t, double>> mode_points;
    // Points out of range are left out and not clamped, so offsets keep their true distance from
    // the best value.
    for (const auto& p : points[0].second) mode_points.emplace_back(p.offset, p.value);
    EXPECT_THAT(mode_points, ElementsAre(Pair(-1, 1.0), Pair(0, 2.0)));
    EXPECT_GT(points[0].second[0].score, 0.0);  // the winning trade
    EXPECT_LT(points[0].second[1].score, 0.0);  // the losing one
    EXPECT_EQ(points[1].first, "tag");
    std::vector<std::pair<std::int64_t, double>> tag_points;
    for (const auto& p : points[1].second) tag_points.emplace_back(p.offset, p.value);
    EXPECT_THAT(tag_points, ElementsAre(Pair(-1, 0.1), Pair(0, 0.2), Pair(1, 0.3)));
    // While the tag moves the mode stays at its best value of 2, and the tag has no effect on
    // trading; hence each point repeats the losing score of mode 2.
    for (const auto& p : points[1].second) EXPECT_EQ(p.score, points[0].second[1].score);  // the same best run

    // With no best values and no ranges there is nothing to vary and the answer is an empty list,
    // not an error.
    EXPECT_TRUE(run_sensitivity_analysis(cls, {}, {}, config(1), data_root()).empty());
}

// The sweep's grid already holds most neighbours of its best: a successful result of the same
// values is taken as it is, and a failed one, or one of other values, runs again.
TEST_F(Optimizer, SensitivityTakesTheGridsSuccessfulResults) {
    const SweepClass cls;
    // The metrics of a successful entry are a marker that a real run would not produce, so a point
    // that shows it was copied from the grid.
    const auto result = [](ParamCombination params, bool ok, double score) {
        GridResult r;
        r.params = std::move(params);
        r.ok = ok;
        r.score = score;
        if (ok) r.metrics = ojson{{"from", "grid"}};
        return r;
    };
    const std::vector<GridResult> grid = {
        result(combo({{"mode", 1}, {"tag", 0.2}}), true, 1234.5),
        result(combo({{"mode", 2}, {"tag", 0.2}}), false, NO_SCORE),
        result(combo({{"mode", 2}, {"tag", 0.1 + 0.2}}), true, 99.0),  // not 0.3
    };
    const auto points = run_sensitivity_analysis(cls, combo({{"mode", 2}, {"tag", 0.2}}),
                                                 {{"mode", 1, 2, 1}, {"tag", 0.1, 0.3, 0.1}}, config(1), data_root(),
                                                 OptimizationCriterion::net_profit, 2, std::nullopt, nullptr, &grid);
    ASSERT_EQ(points.size(), 2u);
    ASSERT_EQ(points[0].second.size(), 2u);
    // Both the score and the metrics come from the grid entry. A run of mode 1 would have brought
    // its own metrics in place of the marker.
    EXPECT_EQ(points[0].second[0].score, 1234.5);
    EXPECT_EQ(points[0].second[0].metrics, (ojson{{"from", "grid"}}));
    EXPECT_LT(points[0].second[1].score, 0.0);  // the failed one ran: the losing trade
    ASSERT_EQ(points[1].second.size(), 3u);
    EXPECT_EQ(points[1].second[2].value, 0.3);
    // Had the near match been accepted, the score would be 99. It equals the losing run instead,
    // since mode 2 was actually run with the tag at 0.3.
    EXPECT_EQ(points[1].second[2].score, points[0].second[1].score);  // ran with 0.3
}

TEST_F(Optimizer, WalkForwardWindowsWithoutCandidatesOrWithFailedOnes) {
    const SweepClass cls;
    WalkForwardOptions none;
    none.ranges = std::vector<ParamRange>{{"mode", 1, 2, 1}};
    none.n_windows = 2;
    // Keeping no candidates means there is no winner to run out of sample, yet the windows
    // themselves are still worked through and reported.
    none.top_k = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const auto [windows, agg] = run_walk_forward(cls, config(2), data_root(), none,
                                                 [&](std::int64_t d, std::int64_t t) { progress.emplace_back(d, t); });
    // One call for each finished window, with the number done and the total.
    EXPECT_THAT(progress, ElementsAre(Pair(1, 2), Pair(2, 2)));
    ASSERT_EQ(windows.size(), 2u);
    for (const WalkForwardWindowResult& w : windows) {
        EXPECT_TRUE(w.top_k_params.empty());
        EXPECT_TRUE(w.oos_results.empty());
        EXPECT_TRUE(w.winner_params.empty());
        // Without a winner the scores keep the value that means no score, so code that compares
        // windows needs no special case for them.
        EXPECT_EQ(w.winner_is_score, -kInf);
        EXPECT_EQ(w.winner_oos_score, -kInf);
        EXPECT_FALSE(w.winner_is_metrics);
        EXPECT_FALSE(w.oos_positive);
        EXPECT_EQ(w.oos_equity_curve, ojson::array());
    }
    EXPECT_EQ(agg.n_windows, 2);
    // A window without a winner still counts in the total but not as positive: 0 of 2 is 0 %, with
    // no division by the number of winners.
    EXPECT_EQ(agg.pct_windows_oos_positive, 0.0);
    EXPECT_EQ(agg.param_stability, ojson::object());
    EXPECT_EQ(agg.stitched_oos_equity_curve, ojson::array());
    // The three metrics are listed even when none could be averaged, so the shape of the document
    // does not depend on the results.
    EXPECT_EQ(common::dump_tight(to_dict(agg)["mean_is_to_oos_degradation"]),
              R"({"net_profit_pct":null,"profit_factor":null,"sharpe_annualized":null})");
    EXPECT_EQ(to_dict(windows[0])["winner_is_score"], "-Infinity");

    // Every in-sample run fails: the first one by ranking still runs out of sample.
    WalkForwardOptions failing;
    // A range from 3 to 3 expands to the single value 3, which leaves two combinations that both
    // fail. Their scores tie at -infinity and the text order picks tag 1.
    failing.ranges = std::vector<ParamRange>{{"mode", 3, 3, 1}, {"tag", 1, 2, 1}};
    failing.n_windows = 2;
    failing.top_k = 1;
    const auto [failed, failed_agg] = run_walk_forward(cls, config(2), data_root(), failing);
    for (const WalkForwardWindowResult& w : failed) {
        EXPECT_EQ(w.top_k_params, (std::vector<ParamCombination>{combo({{"mode", 3}, {"tag", 1}})}));
        ASSERT_EQ(w.oos_results.size(), 1u);
        // A failed in-sample run does not bar a candidate: it is run out of sample all the same,
        // fails there too, and is kept as a result with its parameters.
        EXPECT_FALSE(w.oos_results[0].ok);
        EXPECT_EQ(w.winner_params, combo({{"mode", 3}, {"tag", 1}}));
        EXPECT_EQ(w.winner_oos_score, -kInf);
    }
    // Stability describes the winning parameters over the windows. Both windows chose the same
    // values, so minimum, maximum and mean coincide and the deviation is 0.
    EXPECT_EQ(failed_agg.param_stability,
              (ojson{{"mode", {{"min", 3.0}, {"max", 3.0}, {"mean", 3.0}, {"stdev", 0.0}}},
                     {"tag", {{"min", 1.0}, {"max", 1.0}, {"mean", 1.0}, {"stdev", 0.0}}}}));
}

// A winner without losses in sample has no profit factor there: that metric's degradation stays
// absent instead of becoming infinite, while the others are averaged.
TEST_F(Optimizer, DegradationLeavesAbsentMetricsOut) {
    const SweepClass cls;
    WalkForwardOptions o;
    // A single combination, the winning trade, so the winner of each window is known beforehand.
    o.ranges = std::vector<ParamRange>{{"mode", 1, 1, 1}};
    o.n_windows = 2;
    o.top_k = 1;
    o.anchored = true;
    const auto [windows, agg] = run_walk_forward(cls, config(3), data_root(), o);
    double sum = 0.0;
    for (const WalkForwardWindowResult& w : windows) {
        // Anchored windows share their in-sample start, which is also the start of the data.
        EXPECT_EQ(w.is_start, kStart);
        ASSERT_TRUE(w.winner_is_metrics && w.winner_oos_metrics);
        EXPECT_TRUE(w.winner_is_metrics->at("profit_factor").is_null());
        // Degradation is in-sample minus out-of-sample, so a positive value means the strategy did
        // worse on data it was not chosen on.
        sum += w.winner_is_metrics->at("net_profit_pct").get<double>() -
               w.winner_oos_metrics->at("net_profit_pct").get<double>();
    }
    ASSERT_EQ(agg.mean_is_to_oos_degradation.size(), 3u);
    // The mean of the two windows, compared exactly; it holds because the differences are added in
    // window order here too.
    EXPECT_THAT(agg.mean_is_to_oos_degradation[0], Pair("net_profit_pct", std::optional<double>(sum / 2)));
    // The entry is still listed, with an empty value. A window where either side is null cannot
    // contribute a difference.
    EXPECT_THAT(agg.mean_is_to_oos_degradation[1], Pair("profit_factor", std::nullopt));
    EXPECT_EQ(agg.param_stability.at("mode").at("mean"), 1.0);
}

// ---- The whole experiment through worker processes --------------------------------------------------

TEST_F(Optimizer, ExperimentOfAUserStrategyThroughWorkers) {
    const StrategyClass& cls = user_class("Stepper");
    OptimizationOptions options;
    // Small numbers keep the experiment short while each stage still has work: one step to each
    // side, two windows, two candidates and two workers.
    options.sensitivity_steps = 1;
    options.n_windows = 2;
    options.top_k = 2;
    options.max_workers = 2;
    std::vector<std::pair<std::string, double>> progress;

    const OptimizationResult r = run_optimization(cls, config(3), data_root(), options, std::string("00000000abcd"),
                                                  [&](const std::string& s, double f) { progress.emplace_back(s, f); });

    // Each stage reports a fraction from 0 to 1. The sweep starts at 0 and advances by 1/6 for
    // each of its 2 x 3 combinations.
    std::vector<std::pair<std::string, double>> expected = {{"grid", 0.0}};
    for (int k = 1; k <= 6; ++k) expected.emplace_back("grid", k / 6.0);
    // Sensitivity reports only its start and its end. The walk-forward reports after each window,
    // 1/2 and 2/2, and once more when the stage closes, hence the repeated 1.0.
    expected.insert(expected.end(), {{"sensitivity", 0.0},
                                     {"sensitivity", 1.0},
                                     {"walk_forward", 0.5},
                                     {"walk_forward", 1.0},
                                     {"walk_forward", 1.0}});
    EXPECT_EQ(progress, expected);

    EXPECT_EQ(r.opt_id, "00000000abcd");
    EXPECT_EQ(r.strategy_name, "Stepper");
    EXPECT_EQ(r.symbol, "EURUSD");
    EXPECT_EQ(r.timeframe, "M15");
    EXPECT_FALSE(r.is_random_search);
    ASSERT_EQ(r.full_range_grid.size(), 6u);
    std::set<std::string> texts;
    for (std::size_t i = 0; i < r.full_range_grid.size(); ++i) {
        const GridResult& g = r.full_range_grid[i];
        EXPECT_TRUE(g.ok) << g.error.value_or("");
        EXPECT_FALSE(g.equity_curve);    // ran in a worker
        EXPECT_EQ(g.params.size(), 2u);  // the unbounded lots stays out of the sweep
        // Collecting the parameter texts in a set shows that no combination was lost or run twice
        // on its way through the workers.
        texts.insert(param_sort_text(g.params));
        if (i > 0) {
            // Best score first, with equal scores allowed.
            EXPECT_GE(r.full_range_grid[i - 1].score, g.score);
        }
    }
    EXPECT_EQ(texts.size(), 6u);
    ASSERT_TRUE(r.best_overall);
    EXPECT_EQ(r.best_overall->params, r.full_range_grid[0].params);
    EXPECT_GT(r.best_overall->metrics->at("total_trades").get<int>(), 0);

    // The worker ran the combination exactly as a run here does: fractional-typed parameters.
    ParamOverrides best;
    // The false flag matters: a parameter declared as a whole number still receives a fractional
    // value from a sweep, and the run here must do the same to be comparable.
    for (const auto& [n, v] : r.best_overall->params) best[n] = ParamValue{v, false};
    const RunResult here = run_backtest(cls, best, config(3), data_root());
    EXPECT_EQ(to_dict(here.metrics), *r.best_overall->metrics);

    ASSERT_EQ(r.sensitivity.size(), 2u);
    EXPECT_EQ(r.sensitivity[0].first, "every");
    EXPECT_EQ(r.sensitivity[1].first, "hold");
    for (const auto& [name, points] : r.sensitivity) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(points.empty());
        // Offsets rise strictly, so a point is not repeated and a chart can draw them as they
        // come.
        for (std::size_t i = 1; i < points.size(); ++i) EXPECT_LT(points[i - 1].offset, points[i].offset);
        for (const SensitivityPoint& p : points) {
            if (p.offset == 0) {
                // Offset 0 is the best combination itself and must score the same, whether it was
                // taken from the sweep or run again.
                EXPECT_EQ(p.score, r.best_overall->score);
            }
        }
    }

    ASSERT_EQ(r.walk_forward.size(), 2u);
    // Recomputed with a fraction of 0.25 and rolling windows. The options above leave both unset,
    // so this also pins those defaults.
    const auto windows = walk_forward_windows(config(3).start, config(3).end, 2, 0.25, false);
    std::size_t stitched_points = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const WalkForwardWindowResult& w = r.walk_forward[i];
        EXPECT_EQ(w.index, static_cast<std::int64_t>(i));
        EXPECT_EQ((WalkForwardWindow{w.is_start, w.is_end, w.oos_start, w.oos_end}), windows[i]);
        ASSERT_EQ(w.top_k_params.size(), 2u);
        ASSERT_EQ(w.oos_results.size(), 2u);
        for (std::size_t k = 0; k < 2; ++k) {
            // Out-of-sample results follow the in-sample ranking of the candidates and are not
            // sorted again by their new scores.
            EXPECT_EQ(w.oos_results[k].params, w.top_k_params[k]);
            ASSERT_TRUE(w.oos_results[k].equity_curve);  // ran here
        }
        // The winner is the best in sample, even if the second candidate did better afterwards.
        // Choosing by the out-of-sample score would spoil it as a measure of unseen data.
        EXPECT_EQ(w.winner_params, w.top_k_params[0]);
        EXPECT_EQ(w.winner_oos_score, w.oos_results[0].score);
        // Positive means a net profit strictly above zero, whatever the criterion of the
        // experiment: breaking even does not count.
        EXPECT_EQ(w.oos_positive, w.winner_oos_metrics->at("net_profit").get<double>() > 0);
        EXPECT_EQ(w.oos_equity_curve, *w.oos_results[0].equity_curve);
        // Adding up the sizes works because each of these curves has points and a base above zero,
        // so stitching drops none of them.
        stitched_points += w.oos_equity_curve.size();
    }
    ASSERT_TRUE(r.walk_forward_aggregates);
    EXPECT_EQ(r.walk_forward_aggregates->n_windows, 2);
    const ojson& stitched = r.walk_forward_aggregates->stitched_oos_equity_curve;
    ASSERT_EQ(stitched.size(), stitched_points);
    EXPECT_EQ(stitched.front()["equity"], 100.0);

    // The stored form reads back as written.
    corvane::testing::TempDir store;
    save_optimization(r, store.path());
    const ojson loaded = load_optimization(store.path(), r.opt_id);
    // Comparing with to_dict covers the conversions too: infinite scores are already text on both
    // sides.
    EXPECT_EQ(loaded, to_dict(r));
    EXPECT_EQ(loaded["best_effective_params"], params_json(r.best_overall->params));
}

// Combinations handed to the workers in chunks, each worker keeping its class and bars between
// them, score exactly as each combination run on its own does.
TEST_F(Optimizer, WorkerSweepMatchesCombinationByCombinationRuns) {
    const StrategyClass& cls = user_class("Stepper");
    std::vector<ParamCombination> grid;
    for (double every : {4.0, 8.0}) {
        // Twelve combinations, two by six. The hold goes up to 6, past the declared maximum of 3:
        // bounds serve to derive ranges, and a grid handed over directly is run as it stands.
        for (double hold = 1.0; hold <= 6.0; hold += 1.0) grid.push_back(combo({{"every", every}, {"hold", hold}}));
    }
    // One worker runs all twelve in turn, so anything left over from one combination would show in
    // the next. Three workers split the grid among them.
    for (const unsigned workers : {1u, 3u}) {
        SCOPED_TRACE(workers);
        std::vector<ParamCombination> reported;

        const auto results = evaluate_param_grid(cls, grid, config(3), data_root(), OptimizationCriterion::net_profit,
                                                 workers, [&](const GridResult& r) { reported.push_back(r.params); });

        ASSERT_EQ(results.size(), grid.size());
        // Just the number of callbacks is checked here, one for each combination; the order is not
        // asserted.
        EXPECT_EQ(reported.size(), grid.size());
        std::set<std::string> seen;
        for (const GridResult& r : results) {
            SCOPED_TRACE(param_sort_text(r.params));
            ASSERT_TRUE(r.ok) << r.error.value_or("");
            seen.insert(param_sort_text(r.params));
            ParamOverrides overrides;
            for (const auto& [n, v] : r.params) overrides[n] = ParamValue{v, false};
            // The reference is a fresh run in this process with the same parameters, so state kept
            // by a worker between combinations would make the metrics differ.
            EXPECT_EQ(*r.metrics, to_dict(run_backtest(cls, overrides, config(3), data_root()).metrics));
        }
        EXPECT_EQ(seen.size(), grid.size());
    }
}

// The sweep's workers also run the sensitivity scan and every walk-forward window: the experiment
// starts its max_workers processes once, and its results are those of batches on fresh workers.
TEST_F(Optimizer, ExperimentKeepsItsWorkersFromSweepToWalkForward) {
    const StrategyClass& cls = user_class("PidSweep");
    OptimizationOptions options;
    options.sensitivity_steps = 1;
    options.n_windows = 2;
    options.top_k = 1;
    options.max_workers = 2;
    // The counter goes on rising across the tests of this process, so the difference is taken and
    // not its absolute value.
    const std::uint64_t workers_before = batch_workers_started();

    const OptimizationResult r = run_optimization(cls, config(3), data_root(), options);

    // Out-of-sample runs are in this process.
    EXPECT_EQ(batch_workers_started() - workers_before, 2u);

    // Each answer is that of the combination run on its own here.
    const auto here = [&](const ParamCombination& params, const BacktestConfig& c) {
        ParamOverrides overrides;
        for (const auto& [n, v] : params) overrides[n] = ParamValue{v, false};
        return std::optional<ojson>(to_dict(run_backtest(cls, overrides, c, data_root()).metrics));
    };
    ASSERT_EQ(r.full_range_grid.size(), 4u);
    for (const GridResult& g : r.full_range_grid) EXPECT_EQ(g.metrics, here(g.params, config(3)));
    ASSERT_EQ(r.sensitivity.size(), 1u);
    // Four values from 4 to 16 make the sweep. A best value at either end has one neighbour and
    // gives two points; one in the middle gives three.
    EXPECT_GE(r.sensitivity[0].second.size(), 2u);
    for (const SensitivityPoint& p : r.sensitivity[0].second) {
        EXPECT_EQ(p.metrics, here(combo({{"every", p.value}}), config(3))) << p.value;
    }
    ASSERT_EQ(r.walk_forward.size(), 2u);
    for (const WalkForwardWindowResult& w : r.walk_forward) {
        // The same settings with the in-sample boundaries of the window, so the metrics the winner
        // was chosen on can be reproduced.
        BacktestConfig is_config = config(3);
        is_config.start = w.is_start;
        is_config.end = w.is_end;
        EXPECT_EQ(w.winner_is_metrics, here(w.winner_params, is_config));
    }
}

TEST_F(Optimizer, StrategyWithoutBoundedParametersRunsOnce) {
    std::vector<std::string> stages;
    OptimizationOptions options;
    options.max_workers = 2;
    const OptimizationResult r =
        run_optimization(user_class("Unbounded"), config(3), data_root(), options, std::nullopt,
                         [&](const std::string& s, double) { stages.push_back(s); });

    // The grid is the single empty combination: the strategy runs with its defaults and that run
    // is also the best one.
    ASSERT_EQ(r.full_range_grid.size(), 1u);
    EXPECT_TRUE(r.full_range_grid[0].ok) << r.full_range_grid[0].error.value_or("");
    EXPECT_TRUE(r.full_range_grid[0].params.empty());
    ASSERT_TRUE(r.best_overall);
    EXPECT_EQ(r.best_overall->run_id, r.full_range_grid[0].run_id);
    EXPECT_TRUE(r.sensitivity.empty());
    EXPECT_TRUE(r.walk_forward.empty());
    // With nothing to optimise there are no windows, and the aggregates are absent rather than
    // filled with zeros.
    EXPECT_FALSE(r.walk_forward_aggregates);
    EXPECT_TRUE(is_valid_opt_id(r.opt_id));
    // The sweep reports its start and its one run, sensitivity its start and end, and the
    // walk-forward only its close, since it has no windows to count.
    EXPECT_THAT(stages, ElementsAre("grid", "grid", "sensitivity", "sensitivity", "walk_forward"));
    const ojson dict = to_dict(r);
    // The stored document keeps the keys of the skipped stages: an empty object for sensitivity
    // and null for the aggregates.
    EXPECT_EQ(dict["sensitivity"], ojson::object());
    EXPECT_TRUE(dict["walk_forward_aggregates"].is_null());
    EXPECT_EQ(dict["best_effective_params"], ojson::object());
}

// ---- Storage ------------------------------------------------------------------------------------

OptimizationResult stored_result(const std::string& opt_id, common::UtcMicros created_at) {
    // Built by hand with no backtest behind it. It holds one success with an infinite score and
    // one failure, the two cases whose stored form needs care.
    OptimizationResult r;
    r.opt_id = opt_id;
    r.strategy_name = "Cruce de medias";
    r.symbol = "EURUSD";
    r.timeframe = "H1";
    r.criterion = OptimizationCriterion::profit_factor;
    r.created_at = created_at;
    r.strategy_id = "strategies_user.cruce.Cruce";
    GridResult best;
    best.params = combo({{"fast", 5}});
    best.run_id = "aaaaaaaaaaaa";
    best.ok = true;
    best.score = kInf;
    best.metrics = ojson{{"net_profit", 10.0}, {"profit_factor", nullptr}};
    GridResult failed;
    failed.params = combo({{"fast", 10}});
    failed.run_id = "bbbbbbbbbbbb";
    // The score of the failed entry is left at its default, which is the one stored as -Infinity
    // further down.
    failed.error = "sin datos";
    r.full_range_grid = {best, failed};
    r.best_overall = best;
    r.sensitivity = {{"fast", {SensitivityPoint{0, 5.0, kInf, best.metrics}}}};
    return r;
}

TEST(OptimizerStore, SaveLoadListDelete) {
    corvane::testing::TempDir dir;
    const fs::path root = dir.path() / "results" / "optimizations";  // parents made on save
    // A root that does not exist yet lists as empty and does not raise an error.
    EXPECT_EQ(list_optimizations(root), ojson::array());

    OptimizationResult visual = stored_result("0000000000a1", at(2024, 3, 1, 12));
    visual.strategy_origin = "visual";
    visual.strategy_version = 2;
    // The text has a letter outside ASCII on purpose, to check how the specification is written to
    // disk.
    visual.strategy_spec_json = ojson{{"nombre", "Señal"}};
    const fs::path folder = save_optimization(visual, root);
    EXPECT_EQ(folder, root / "0000000000a1");

    const ojson stored = ojson::parse(common::read_file(folder / "result.json"));
    std::vector<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    // The order of the keys is fixed too. The specification is not among them, because it goes to
    // a file of its own.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "opt_id", "strategy_name", "symbol", "timeframe", "criterion", "created_at", "is_random_search",
                        "full_range_grid", "best_overall", "sensitivity", "walk_forward", "walk_forward_aggregates",
                        "strategy_origin", "strategy_id", "strategy_version", "best_effective_params"}));
    EXPECT_EQ(stored["created_at"], "2024-03-01T12:00:00+00:00");
    EXPECT_EQ(stored["full_range_grid"][0]["score"], "Infinity");
    EXPECT_EQ(stored["full_range_grid"][1]["score"], "-Infinity");
    EXPECT_EQ(stored["sensitivity"]["fast"][0]["score"], "Infinity");
    EXPECT_EQ(stored["best_effective_params"], (ojson{{"fast", 5.0}}));
    // Compared character by character: two spaces of indent, the letter kept as UTF-8 and not
    // escaped, and no newline at the end.
    EXPECT_EQ(common::read_file(folder / "strategy_spec.json"), "{\n  \"nombre\": \"Señal\"\n}");

    const ojson loaded = load_optimization(root, "0000000000a1");
    EXPECT_EQ(loaded["strategy_origin"], "visual");
    EXPECT_EQ(loaded["strategy_version"], 2);
    // Loading joins the two files again: the specification appears under strategy_spec in the
    // returned document.
    EXPECT_EQ(loaded["strategy_spec"], (ojson{{"nombre", "Señal"}}));

    // Saved again without a spec, the old spec no longer reads as this result's.
    visual.strategy_spec_json.reset();
    // Saving into an existing folder has to get rid of the specification left by the earlier save,
    // or loading would attach it to a result that has none.
    save_optimization(visual, root);
    EXPECT_FALSE(load_optimization(root, "0000000000a1").contains("strategy_spec"));

    // An older file: defaults fill what it lacks.
    const ojson old = {{"opt_id", "0000000000b2"},
                       {"strategy_name", "EmaCross"},
                       {"symbol", "EURUSD"},
                       {"timeframe", "M5"},
                       {"criterion", "net_profit"},
                       {"created_at", "2024-05-01T00:00:00+00:00"},
                       {"best_overall", {{"params", {{"fast_period", 9.0}}}}}};
    common::write_file_atomic(root / "0000000000b2" / "result.json", old.dump());
    const ojson upgraded = load_optimization(root, "0000000000b2");
    EXPECT_EQ(upgraded["strategy_origin"], "python");
    // Without a stored id the name of the strategy stands in for it, and the effective parameters
    // are taken from those of the best result.
    EXPECT_EQ(upgraded["strategy_id"], "EmaCross");
    EXPECT_TRUE(upgraded["strategy_version"].is_null());
    EXPECT_EQ(upgraded["best_effective_params"], (ojson{{"fast_period", 9.0}}));

    save_optimization(stored_result("0000000000c3", at(2024, 1, 1)), root);
    // Three folders that must not break the listing: a result that does not parse, a readable
    // result under a name that is not an id, and an id folder without a result.
    common::write_file_atomic(root / "0000000000d4" / "result.json", "{ roto");
    common::write_file_atomic(root / "no-es-un-id" / "result.json", old.dump());
    fs::create_directories(root / "0000000000e5");  // no result.json

    std::vector<std::string> listed;
    for (const ojson& s : list_optimizations(root)) listed.push_back(s["opt_id"].get<std::string>());
    // Newest first by creation date: May, March, January. The ids sort differently, so the order
    // cannot come from the folder names by accident.
    EXPECT_EQ(listed, (std::vector<std::string>{"0000000000b2", "0000000000a1", "0000000000c3"}));
    // A summary has six fields and leaves out the grids, whose size would make a long listing
    // heavy.
    EXPECT_EQ(list_optimizations(root)[1], (ojson{{"opt_id", "0000000000a1"},
                                                  {"strategy_name", "Cruce de medias"},
                                                  {"symbol", "EURUSD"},
                                                  {"timeframe", "H1"},
                                                  {"criterion", "profit_factor"},
                                                  {"created_at", "2024-03-01T12:00:00+00:00"}}));

    using corvane::testing::error_of;
    EXPECT_EQ(error_of<RunFileNotFoundError>([&] { load_optimization(root, "0000000000ff"); }),
              "no existe el archivo " + (root / "0000000000ff" / "result.json").string());
    // A malformed id is reported as not found, like an unknown one, so the caller handles both in
    // the same way.
    EXPECT_NE(error_of<RunFileNotFoundError>([&] { load_optimization(root, "../results"); }), "<no error>");
    // Asking for the broken result by its id raises an error, whereas the listing passes over it
    // in silence.
    EXPECT_NE(error_of<common::IoError>([&] { load_optimization(root, "0000000000d4"); }), "<no error>");
    // Saving refuses an id of the wrong form instead of building a path from it, since this one
    // would point outside the root.
    EXPECT_EQ(error_of<InvalidArgumentError>([&] { save_optimization(stored_result("../../x", 0), root); }),
              "opt_id no válido: '../../x' (se esperan 12 dígitos hexadecimales en minúscula).");
    // The class, the empty config and the directory could not give a real run. Getting the message
    // about the id shows that it is checked before any work starts.
    EXPECT_EQ(error_of<InvalidArgumentError>(
                  [&] { run_optimization(SweepClass(), BacktestConfig{}, dir.path(), {}, std::string("ABC")); }),
              "opt_id no válido: 'ABC' (se esperan 12 dígitos hexadecimales en minúscula).");

    delete_optimization(root, "0000000000a1");
    EXPECT_FALSE(fs::exists(root / "0000000000a1"));
    // Deleting is repeatable: a folder that no longer exists is not an error.
    delete_optimization(root, "0000000000a1");         // already gone
    // Joined to this path, the name would lead back up to the root and take the other results with
    // it. The check below confirms that the folder is still there.
    delete_optimization(root / "0000000000c3", "..");  // not an id: nothing removed
    EXPECT_TRUE(fs::exists(root / "0000000000c3" / "result.json"));

    EXPECT_EQ(resolve_optimizations_root(dir.path()), dir.path() / "optimizations");
    EXPECT_TRUE(is_valid_opt_id(new_opt_id()));
    // One digit short, one too many, an upper-case letter, and twelve characters that are not all
    // hexadecimal: length and alphabet are both part of the rule.
    for (const char* id : {"0000000000a", "0000000000a12", "0000000000A1", "../000000000"})
        EXPECT_FALSE(is_valid_opt_id(id));
}

}  // namespace
}  // namespace corvane::engine
