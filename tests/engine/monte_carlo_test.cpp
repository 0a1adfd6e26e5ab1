/*
 * Exercises the Monte Carlo resampling of closed trades, the storage of its result and its fan
 * chart. Small helpers turn a list of profits into trades and a journal, which goes with a balance
 * and a config into run_monte_carlo; the tests then read the percentiles, the probabilities and
 * the sample curves of the result. The expected figures are derived from the inputs or from the
 * curves themselves, so the seed matters mostly where two runs must agree or differ. The storage
 * tests save results to temporary directories and compare the files. The chart tests render a PNG,
 * read it back through cairo and count pixels close to each curve colour.
 */
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/monte_carlo.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "engine_test_support.hpp"
#include "error_of.hpp"
#include "process.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using common::ojson;
using corvane::testing::error_of;
using corvane::testing::TempDir;
using testing::at;

// A round balance keeps the percentages easy to follow: a loss of 30 from the start is a drawdown
// of exactly 3 %.
constexpr double kBalance = 1000.0;
const common::UtcMicros DAY = common::kMicrosPerDay;
// Ten in the morning leaves room on both sides of the date: adding minutes or an hour stays on 4
// March, while adding DAY moves to the next date.
const common::UtcMicros START = at(2024, 3, 4, 10);

// A trade closed at close_time whose price did not move; its net result is pnl.
ClosedTrade trade(double pnl, common::UtcMicros close_time = START) {
    // The gross result is left at its default here; tests that need slippage to apply go through
    // moved() instead, because slippage is scaled by the gross result over the price move.
    return ClosedTrade{.position_id = "P1",
                       .symbol = "EURUSD",
                       .volume = 0.1,
                       .open_price = 1.1,
                       .close_price = 1.1,
                       .open_time = close_time - common::kMicrosPerHour,
                       .close_time = close_time,
                       .pnl_account_currency = pnl,
                       .mode = "m1"};
}

// A trade whose price moved from open to close with the given gross and net results.
ClosedTrade moved(double net, double gross, double open, double close, std::string symbol = "EURUSD") {
    ClosedTrade t = trade(net);
    t.symbol = std::move(symbol);
    t.open_price = open;
    t.close_price = close;
    // The side follows the price alone and equal prices count as a buy. The sign of the result is
    // not consulted, so a case can pair any move with any gross and net.
    t.side = close >= open ? OrderSide::buy : OrderSide::sell;
    t.pnl_gross_account_currency = gross;
    return t;
}

TradeJournal journal_of(const std::vector<ClosedTrade>& trades) {
    TradeJournal j;
    for (const ClosedTrade& t : trades) j.record(t);
    return j;
}

TradeJournal journal_of_pnls(const std::vector<double>& pnls) {
    std::vector<ClosedTrade> trades;
    // Trade i closes i days after START, so these journals hold one trade per date and the average
    // per day is 1.
    for (std::size_t i = 0; i < pnls.size(); ++i) trades.push_back(trade(pnls[i], START + static_cast<int>(i) * DAY));
    return journal_of(trades);
}

// Sets the three fields that most tests vary and leaves slippage, omission, ruin and prop limits
// at their defaults, to be overridden on the returned copy.
MonteCarloConfig seeded(std::int64_t sims, std::uint64_t seed, ResampleMethod method = ResampleMethod::bootstrap) {
    MonteCarloConfig c;
    c.n_simulations = sims;
    c.seed = seed;
    c.resample_method = method;
    return c;
}

// Linear search, first match wins. A missing key records a failure without stopping the test, and
// the NAN it returns then makes the caller's comparisons fail as well.
double value_at(const PercentileMap& m, const std::string& key) {
    for (const auto& [k, v] : m) {
        if (k == key) return v;
    }
    ADD_FAILURE() << "no key " << key;
    return NAN;
}

// These are the 5th and 95th percentiles, not the true extremes: one odd simulation among hundreds
// may lie beyond them.
double lowest(const PercentileMap& m) { return value_at(m, "p5"); }
double highest(const PercentileMap& m) { return value_at(m, "p95"); }

// Keeps the iteration order, so comparing with a vector checks the order of the keys in the
// document as well as their presence.
std::vector<std::string> keys_of(const ojson& o) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Five gains and five losses that add up to 60. The values are whole numbers, so a double holds
// their sum exactly in any order, which lets tests compare with 60 without a tolerance. The losses
// alone add up to 295.
const std::vector<double> kMixed = {100, -80, 30, -60, 10, -40, 200, -90, 15, -25};

TEST(MonteCarloTradesPerDay, TradesOverDistinctCloseDatesRoundHalfToEven) {
    struct Case {
        const char* name;
        std::vector<int> trades_on_each_date;
        std::int64_t expected;
    };
    // The halves tell the rounding rules apart: 2.5 must give 2, where rounding half up gives 3,
    // and 1.5 must give 2, where truncation gives 1. 3.5 goes up to 4 because 4 is the even
    // neighbour.
    const std::vector<Case> cases = {
        {"10 over 4 = 2.5", {3, 3, 2, 2}, 2}, {"6 over 4 = 1.5", {3, 1, 1, 1}, 2},
        {"7 over 2 = 3.5", {4, 3}, 4},        {"1 over 1", {1}, 1},
        {"3 over 3", {1, 1, 1}, 1},           {"5 over 4 = 1.25", {2, 1, 1, 1}, 1},
    };
    for (const Case& c : cases) {
        std::vector<ClosedTrade> trades;
        for (std::size_t d = 0; d < c.trades_on_each_date.size(); ++d) {
            for (int k = 0; k < c.trades_on_each_date[d]; ++k) {
                // Trades of one date are a minute apart from 10:00, so they differ in time but
                // share the date; the largest group, four trades, ends at 10:03.
                trades.push_back(trade(1.0, START + static_cast<int>(d) * DAY + k * common::kMicrosPerMinute));
            }
        }
        EXPECT_EQ(trades_per_day(trades), c.expected) << c.name;
    }
    // The calendar date is UTC and of the close time: a microsecond apart across midnight are two days.
    const common::UtcMicros midnight = at(2024, 3, 5);
    // Two trades on two dates average 1. If both fell on the same date the answer would be 2, so
    // the result shows where the day boundary lies.
    const std::vector<ClosedTrade> around_midnight = {trade(1.0, midnight - 1), trade(1.0, midnight)};
    EXPECT_EQ(trades_per_day(around_midnight), 1);
    // Microsecond -1 belongs to 31 December 1969 and 0 to 1 January 1970. Integer division that
    // truncates toward zero would put both in day 0 and give 2; the day number has to be floored.
    const std::vector<ClosedTrade> before_1970 = {trade(1.0, -1), trade(1.0, 0)};
    EXPECT_EQ(trades_per_day(before_1970), 1);
}

TEST(MonteCarloRun, RefusesWhatCanNeverRun) {
    // A journal with trades, so that the refusals below come from the config or the balance and
    // not from the lack of trades.
    const TradeJournal some = journal_of_pnls({10, -5});
    MonteCarloConfig zero;
    zero.n_simulations = 0;
    MonteCarloConfig nan_slippage;
    nan_slippage.extra_slippage_points = NAN;
    MonteCarloConfig infinite_limit;
    infinite_limit.prop_max_drawdown_pct = INFINITY;
    // The error type is part of the contract: no trades or too few simulations raise
    // InvalidArgumentError, while a number that is not finite raises BadInputError naming the
    // field.
    EXPECT_EQ(error_of<InvalidArgumentError>([&] { run_monte_carlo(TradeJournal{}, kBalance); }),
              "no hay trades cerrados sobre los que correr Monte Carlo");
    EXPECT_EQ(error_of<InvalidArgumentError>([&] { run_monte_carlo(some, kBalance, zero); }),
              "n_simulations debe ser >= 1");
    EXPECT_EQ(error_of<common::BadInputError>([&] { run_monte_carlo(some, kBalance, nan_slippage); }),
              "extra_slippage_points debe ser un número finito");
    EXPECT_EQ(error_of<common::BadInputError>([&] { run_monte_carlo(some, kBalance, infinite_limit); }),
              "prop_max_drawdown_pct debe ser un número finito");
    EXPECT_EQ(error_of<common::BadInputError>([&] { run_monte_carlo(some, NAN); }),
              "initial_balance debe ser un número finito");
}

// With one simulation every percentile is that simulation, read back independently from its curve.
TEST(MonteCarloRun, OneSimulationIsEveryPercentile) {
    // In journal order the equity goes 1000, 1100, 800, a fall of 300 / 1100 = 27.3 % from the
    // peak. With the ruin limit at 20 %, different draws can land on either side of it.
    const TradeJournal journal = journal_of_pnls({100, -300, 50, -20, -10, 40});
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        MonteCarloConfig config = seeded(1, seed);
        config.ruin_drawdown_pct = 20.0;
        const MonteCarloResult r = run_monte_carlo(journal, kBalance, config);
        ASSERT_EQ(r.sample_equity_curves.size(), 1u);
        const auto& curve = r.sample_equity_curves[0];
        // Six trades give seven points, because step 0 holds the starting balance.
        ASSERT_EQ(curve.size(), 7u);
        double peak = curve[0].equity, worst = 0.0;
        std::int64_t streak = 0, longest = 0;
        for (std::size_t i = 1; i < curve.size(); ++i) {
            EXPECT_EQ(curve[i].step, static_cast<std::int64_t>(i));
            // A step that leaves the equity equal or lower extends the losing streak; only a rise
            // resets it to zero.
            streak = curve[i].equity - curve[i - 1].equity <= 0 ? streak + 1 : 0;
            longest = std::max(longest, streak);
            // The peak is raised before the drawdown is measured, so a new high counts as 0 % and
            // the divisor is the highest equity up to and including this step.
            peak = std::max(peak, curve[i].equity);
            worst = std::max(worst, (peak - curve[i].equity) / peak * 100.0);
        }
        // Net profit and streak must match exactly. The drawdown allows a few units in the last
        // place, since the same ratio worked out in another order of operations may round
        // differently.
        for (const auto& [key, v] : r.net_profit_percentiles) EXPECT_EQ(v, curve.back().equity - kBalance) << key;
        for (const auto& [key, v] : r.max_drawdown_pct_percentiles) EXPECT_DOUBLE_EQ(v, worst) << key;
        for (const auto& [key, v] : r.max_consecutive_losses_percentiles) EXPECT_EQ(v, longest) << key;
        // Reaching the limit exactly counts as ruin, and with a single simulation the probability
        // can only be 0 or 100.
        EXPECT_EQ(r.probability_of_ruin_pct, worst >= 20.0 ? 100.0 : 0.0) << "seed " << seed;
        EXPECT_FALSE(r.probability_of_prop_violation_pct.has_value());
    }
}

TEST(MonteCarloRun, PermutationKeepsTheSumButNotThePath) {
    const TradeJournal journal = journal_of_pnls(kMixed);
    const MonteCarloResult shuffled = run_monte_carlo(journal, kBalance, seeded(300, 11, ResampleMethod::permutation));
    // Shuffling uses each trade once, so each simulation ends at +60 and interpolating between
    // equal values still gives exactly 60.
    for (const auto& [key, v] : shuffled.net_profit_percentiles) EXPECT_EQ(v, 60.0) << key;
    // Order is what moves the drawdown: with the five losses first, the equity falls from 1000 to
    // 705, or 29.5 %, while orders that mix gains in between fall less.
    EXPECT_LT(lowest(shuffled.max_drawdown_pct_percentiles), highest(shuffled.max_drawdown_pct_percentiles));
    EXPECT_LT(lowest(shuffled.max_consecutive_losses_percentiles),
              highest(shuffled.max_consecutive_losses_percentiles));
    ASSERT_EQ(shuffled.sample_equity_curves.size(), 5u);
    for (const auto& curve : shuffled.sample_equity_curves) {
        ASSERT_EQ(curve.size(), kMixed.size() + 1);
        EXPECT_EQ(curve.back().equity, kBalance + 60.0);
    }

    // The same journal, seed and size under the default bootstrap: trades may repeat or be left
    // out, so the final sums spread, which they cannot do under permutation.
    const MonteCarloResult resampled = run_monte_carlo(journal, kBalance, seeded(300, 11));
    EXPECT_LT(lowest(resampled.net_profit_percentiles), highest(resampled.net_profit_percentiles));
}

TEST(MonteCarloRun, SampleCurvesAreTheRankedSimulationsWorstFirst) {
    const TradeJournal journal = journal_of_pnls(kMixed);
    struct Case {
        std::int64_t sims;
        std::size_t curves;
    };
    // Up to five simulations each one gets its curve; beyond that the count stays at five. Sizes 1
    // to 5 cover the range where the picked ranks could otherwise collide.
    for (const Case c : {Case{1, 1}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 5}, Case{400, 5}}) {
        const MonteCarloResult r = run_monte_carlo(journal, kBalance, seeded(c.sims, 3));
        ASSERT_EQ(r.sample_equity_curves.size(), c.curves) << c.sims << " simulations";
        for (std::size_t i = 1; i < r.sample_equity_curves.size(); ++i) {
            // Not a strict comparison, since two resamples may end with the same sum.
            EXPECT_LE(r.sample_equity_curves[i - 1].back().equity, r.sample_equity_curves[i].back().equity)
                << c.sims << " simulations, curve " << i;
        }
    }
    // Two simulations: the worst and the best, recovered from p5 and p95 of the two net profits.
    const MonteCarloResult two = run_monte_carlo(journal, kBalance, seeded(2, 8));
    const double p5 = lowest(two.net_profit_percentiles), p95 = highest(two.net_profit_percentiles);
    // With two profits a and b, linear interpolation gives p5 = a + 0.05 (b - a) and p95 = a +
    // 0.95 (b - a), whose difference is 0.9 (b - a). For 0 and 100 that is 5 and 95, and 90 / 0.9
    // gives back 100.
    const double span = (p95 - p5) / 0.9;
    // Equal sums would make both curves end at the same value and the two checks below would hold
    // whatever the order.
    ASSERT_GT(span, 0.0) << "seed 8 gives two different sums";
    EXPECT_NEAR(two.sample_equity_curves[0].back().equity - kBalance, p5 - 0.05 * span, 1e-6);
    EXPECT_NEAR(two.sample_equity_curves[1].back().equity - kBalance, p95 + 0.05 * span, 1e-6);
}

TEST(MonteCarloRun, OmittingEveryTradeLeavesTheBalance) {
    MonteCarloConfig config = seeded(40, 5);
    // Slippage is switched on too, and the first trade has a price move it could apply to: a trade
    // that is omitted must not leave a cost behind.
    config.omission_pct = 100.0;
    config.extra_slippage_points = 5.0;
    const MonteCarloResult r = run_monte_carlo(journal_of({moved(-50, -40, 1.1, 1.096), trade(-30)}), kBalance, config,
                                               testing::default_specs());
    for (const auto& [key, v] : r.net_profit_percentiles) EXPECT_EQ(v, 0.0) << key;
    for (const auto& [key, v] : r.max_drawdown_pct_percentiles) EXPECT_EQ(v, 0.0) << key;
    for (const auto& [key, v] : r.max_consecutive_losses_percentiles) EXPECT_EQ(v, 0.0) << key;
    EXPECT_EQ(r.probability_of_ruin_pct, 0.0);
    ASSERT_EQ(r.sample_equity_curves.size(), 5u);
    for (const auto& curve : r.sample_equity_curves) {
        // An omitted trade adds no point, so the curve holds just the starting balance and not a
        // flat line of three points.
        EXPECT_EQ(curve, (std::vector<CurvePoint>{{0, kBalance}}));
    }
}

// Every simulation of one trade costs between nothing and the most the slippage allows.
TEST(MonteCarloRun, ExtraSlippageIsACostInTicksOfTheSymbol) {
    struct Case {
        const char* name;
        ClosedTrade trade;
        std::optional<SymbolSpecMap> specs;
        double most;  // points × tick × |gross| / |price move|
    };
    const SymbolSpecMap specs = testing::default_specs();
    // First case: 10 points of 0.00001 are 0.0001 in price, and 100 gross over a move of 0.001 is
    // 100000 per unit of price, so the cost is at most 10. With the fallback tick of 0.0001 the
    // same trade can lose 100.
    const std::vector<Case> cases = {
        {"EURUSD from the given specs, tick 0.00001", moved(95, 100, 1.1, 1.101), specs, 10.0},
        {"a sell measures the move unsigned", moved(95, 100, 1.101, 1.1), specs, 10.0},
        {"a losing trade also loses more", moved(-105, -100, 1.101, 1.1), specs, 10.0},
        {"a symbol without spec counts 0.0001", moved(95, 100, 1.1, 1.101, "ZZZUSD"), specs, 100.0},
        {"the catalogue when no specs are given", moved(95, 100, 1.1, 1.101), std::nullopt, 10.0},
    };
    for (const Case& c : cases) {
        // The journal holds a single trade and nothing is omitted, so the spread between
        // simulations comes from the slippage draw alone.
        MonteCarloConfig config = seeded(300, 21, ResampleMethod::permutation);
        config.extra_slippage_points = 10.0;
        const MonteCarloResult r = run_monte_carlo(journal_of({c.trade}), kBalance, config, c.specs);
        const double net = c.trade.pnl_account_currency;
        const PercentileMap& p = r.net_profit_percentiles;
        // For net 95 and a maximum cost of 10 the results must stay within 85 to 95, with p5 below
        // 94.7, p95 above 85.3 and the median within 1 of 90, as a draw spread evenly between none
        // and the maximum gives.
        EXPECT_GE(lowest(p), net - c.most) << c.name;
        EXPECT_LT(lowest(p), net - 0.03 * c.most) << c.name;
        EXPECT_GT(highest(p), net - 0.97 * c.most) << c.name;
        EXPECT_LE(highest(p), net) << c.name;
        EXPECT_NEAR(value_at(p, "p50"), net - c.most / 2, c.most * 0.1) << c.name;
    }
}

// An unmoved price gives no price-to-money ratio: the trade keeps its result, and because it draws
// nothing the draws of every other trade stay where they were.
TEST(MonteCarloRun, AnUnmovedPriceTakesNoSlippageAndNoDraw) {
    MonteCarloConfig config = seeded(60, 5);
    config.extra_slippage_points = 10.0;
    const SymbolSpecMap specs = testing::default_specs();

    ClosedTrade unmoved = trade(3.0);
    unmoved.pnl_gross_account_currency = 3.0;  // a gross result that the unmoved price must not divide
    const MonteCarloResult alone = run_monte_carlo(journal_of({unmoved}), kBalance, config, specs);
    for (const auto& [key, v] : alone.net_profit_percentiles) EXPECT_EQ(v, 3.0) << key;

    const ClosedTrade slipping = moved(95, 100, 1.1, 1.101);
    // The price moves here but the gross result is zero, so there is no money per unit of price to
    // charge. Its net is 3.0 like that of the unmoved trade, which makes the two results
    // comparable in full.
    ClosedTrade no_gross = moved(3.0, 0.0, 1.1, 1.1005);  // no draw either, for another reason
    const ojson with_unmoved = to_dict(run_monte_carlo(journal_of({slipping, unmoved}), kBalance, config, specs));
    const ojson with_no_gross = to_dict(run_monte_carlo(journal_of({slipping, no_gross}), kBalance, config, specs));
    // Resampling and slippage share one sequence of random numbers. If either trade consumed a
    // number the other did not, later picks would shift and the documents would differ.
    EXPECT_EQ(with_unmoved, with_no_gross);

    // Control: a third trade that does draw shifts the sequence.
    ClosedTrade drawing = moved(3.0, 3.0, 1.1, 1.1005);
    const ojson with_drawing = to_dict(run_monte_carlo(journal_of({slipping, drawing}), kBalance, config, specs));
    EXPECT_NE(with_unmoved["sample_equity_curves"], with_drawing["sample_equity_curves"]);
}

// Two losses of 30 on 1000: 6 % below the start, 3 % and 3.09 % day by day.
TEST(MonteCarloRun, RuinAndPropLimits) {
    struct Case {
        const char* name;
        bool same_date;  // two trades per day, else one
        std::optional<double> daily;
        std::optional<double> max_dd;
        double ruin_at;
        std::optional<double> prop;
        double ruin;
    };
    // Both losses on one date are 60 / 1000 = 6 %, over a daily limit of 5. On separate dates they
    // are 30 / 1000 = 3 % and 30 / 970 = 3.09 %, under 5, while a limit of 3 is met exactly by the
    // first and counts as broken. The total drawdown is 6 % either way.
    const std::vector<Case> cases = {
        {"no limits: no prop probability", true, std::nullopt, std::nullopt, 50.0, std::nullopt, 0.0},
        {"daily limit over a two-trade day", true, 5.0, std::nullopt, 50.0, 100.0, 0.0},
        {"daily limit with a day per trade", false, 5.0, std::nullopt, 50.0, 0.0, 0.0},
        {"daily limit reached exactly", false, 3.0, std::nullopt, 50.0, 100.0, 0.0},
        {"drawdown limit broken", false, std::nullopt, 5.0, 50.0, 100.0, 0.0},
        {"drawdown limit kept", true, std::nullopt, 7.0, 50.0, 0.0, 0.0},
        {"ruined below 6 %", true, std::nullopt, std::nullopt, 5.0, std::nullopt, 100.0},
        {"not ruined at 7 %", true, std::nullopt, std::nullopt, 7.0, std::nullopt, 0.0},
    };
    for (const Case& c : cases) {
        // The date of the second trade changes the average from two trades a day to one, and with
        // it how the simulated trades are grouped for the daily limit.
        const common::UtcMicros second = c.same_date ? START + common::kMicrosPerHour : START + DAY;
        // Both trades lose the same amount, so each order gives the same path: the ten simulations
        // agree and the probabilities are 0 or 100 for any seed.
        MonteCarloConfig config = seeded(10, 1, ResampleMethod::permutation);
        config.prop_daily_loss_limit_pct = c.daily;
        config.prop_max_drawdown_pct = c.max_dd;
        config.ruin_drawdown_pct = c.ruin_at;
        const MonteCarloResult r =
            run_monte_carlo(journal_of({trade(-30, START), trade(-30, second)}), kBalance, config);
        EXPECT_EQ(r.probability_of_prop_violation_pct, c.prop) << c.name;
        EXPECT_EQ(r.probability_of_ruin_pct, c.ruin) << c.name;
        // Without a prop limit the key is left out of the document altogether, not written as
        // null.
        EXPECT_EQ(to_dict(r).contains("probability_of_prop_violation_pct"), c.prop.has_value()) << c.name;
    }
}

TEST(MonteCarloStore, TheSameSeedWritesTheSameFile) {
    const TempDir dir;
    // Slippage, omission and a daily limit are all on, so equal files show that each random step
    // repeats under the seed.
    MonteCarloConfig config = seeded(200, 42);
    config.extra_slippage_points = 3.0;
    config.omission_pct = 10.0;
    config.prop_daily_loss_limit_pct = 4.0;
    std::vector<ClosedTrade> trades;
    for (std::size_t i = 0; i < kMixed.size(); ++i) {
        // The price moves by net / 100000, so a gain of 100 closes at 1.101 and a loss of 80 at
        // 1.0992; each trade has both a move and a gross result, and can therefore take slippage.
        trades.push_back(moved(kMixed[i], kMixed[i] + 2, 1.1, 1.1 + kMixed[i] / 100000.0));
        // Three trades per date put ten trades on four dates: 2.5 a day, rounded to 2.
        trades.back().close_time = START + static_cast<int>(i / 3) * DAY;
    }
    const TradeJournal journal = journal_of(trades);
    const SymbolSpecMap specs = testing::default_specs();

    const MonteCarloResult first = run_monte_carlo(journal, kBalance, config, specs);
    const fs::path a = save_monte_carlo(first, dir.path() / "a");
    const fs::path b = save_monte_carlo(run_monte_carlo(journal, kBalance, config, specs), dir.path() / "b");
    EXPECT_EQ(a, dir.path() / "a" / "montecarlo.json");
    EXPECT_EQ(common::read_file(a), common::read_file(b));

    config.seed = 43;
    // Saved into the directory of the first run on purpose: the path is the same and the content
    // must be the new one. The copy under b still holds seed 42 and serves as the reference below.
    const fs::path c = save_monte_carlo(run_monte_carlo(journal, kBalance, config, specs), dir.path() / "a");
    EXPECT_EQ(c, a) << "a new test replaces the previous file";
    EXPECT_NE(common::read_file(a), common::read_file(b));

    const ojson loaded = load_monte_carlo(dir.path() / "b");
    EXPECT_EQ(loaded, to_dict(first));
    EXPECT_EQ(keys_of(loaded), (std::vector<std::string>{
                                   "n_simulations", "config", "net_profit_percentiles", "max_drawdown_pct_percentiles",
                                   "max_consecutive_losses_percentiles", "probability_of_ruin_pct",
                                   "probability_of_prop_violation_pct", "sample_equity_curves"}));
    EXPECT_EQ(
        keys_of(loaded["config"]),
        (std::vector<std::string>{"n_simulations", "seed", "resample_method", "extra_slippage_points", "omission_pct",
                                  "ruin_drawdown_pct", "prop_daily_loss_limit_pct", "prop_max_drawdown_pct"}));
    EXPECT_EQ(loaded["config"]["seed"], 42);
    EXPECT_EQ(loaded["config"]["resample_method"], "bootstrap");
    // In the stored config an unset limit is an explicit null, so the keys of that block do not
    // depend on which limits are used.
    EXPECT_TRUE(loaded["config"]["prop_max_drawdown_pct"].is_null());
    EXPECT_EQ(keys_of(loaded["net_profit_percentiles"]), (std::vector<std::string>{"p5", "p25", "p50", "p75", "p95"}));
    EXPECT_EQ(loaded["sample_equity_curves"][0][0], (ojson{{"step", 0}, {"equity", kBalance}}));

    EXPECT_FALSE(error_of<RunFileNotFoundError>([&] { load_monte_carlo(dir.path() / "none"); }) == "<no error>");
}

TEST(MonteCarloStore, WithoutSeedEachTestDrawsAfresh) {
    const TradeJournal journal = journal_of_pnls(kMixed);
    MonteCarloConfig config;
    config.n_simulations = 200;
    const ojson first = to_dict(run_monte_carlo(journal, kBalance, config));
    const ojson second = to_dict(run_monte_carlo(journal, kBalance, config));
    EXPECT_TRUE(first["config"]["seed"].is_null());
    // Only the curves are compared: the config blocks are equal, and rounded or coarse figures
    // such as streaks could coincide between two independent draws.
    EXPECT_NE(first["sample_equity_curves"], second["sample_equity_curves"]);
}

// ---- Fan chart --------------------------------------------------------------------------------

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> pixels;  // 0x00RRGGBB, row by row

    // Pixels within a small distance of the colour, in columns [from_x, width).
    int count(std::uint32_t rgb, int from_x = 0) const {
        int n = 0;
        for (int yy = 0; yy < height; ++yy) {
            for (int xx = from_x; xx < width; ++xx) {
                const std::uint32_t p = pixels[static_cast<std::size_t>(yy * width + xx)];
                // Compares one channel at a time with a margin of 6, so red 0xdc (220) accepts 214
                // to 226. The margin absorbs slight blending at line edges without letting one
                // curve colour pass for another.
                const auto near = [&](int shift) {
                    return std::abs(static_cast<int>((p >> shift) & 0xFF) - static_cast<int>((rgb >> shift) & 0xFF)) <=
                           6;
                };
                n += near(16) && near(8) && near(0) ? 1 : 0;
            }
        }
        return n;
    }
};

Image read_png(const fs::path& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    Image img;
    // A file that cairo cannot read leaves the image at 0 x 0, and the size assertions of the
    // caller then report it.
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        img.width = cairo_image_surface_get_width(s);
        img.height = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        for (int yy = 0; yy < img.height; ++yy) {
            // The stride is in bytes and may exceed four times the width, so each row is located
            // on the byte pointer before it is read as 32-bit pixels. The mask drops the top byte,
            // which is not colour.
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + yy * stride);
            for (int xx = 0; xx < img.width; ++xx) img.pixels.push_back(row[xx] & 0xFFFFFF);
        }
    }
    cairo_surface_destroy(s);
    return img;
}

// In curve order, worst simulation first: two curves use red and amber and leave the other three
// unused.
constexpr std::uint32_t kRed = 0xdc2626, kAmber = 0xf59e0b, kBlue = 0x1d4ed8, kGreen = 0x16a34a, kTeal = 0x059669;

TEST(MonteCarloFanChart, DrawsEveryCurveInItsColour) {
    const TempDir dir;
    std::vector<double> pnls;
    // Each third trade loses, from -70 up to -31, and the rest gain, from 54 down to 17. The mix
    // spreads 500 simulations widely enough for five curves to show apart.
    for (int i = 0; i < 40; ++i) pnls.push_back(i % 3 == 0 ? -70.0 + i : 55.0 - i);
    const MonteCarloResult r = run_monte_carlo(journal_of_pnls(pnls), kBalance, seeded(500, 9));
    // The run directory does not exist yet; rendering has to create it.
    const fs::path out = dir.path() / "run" / "montecarlo_fan.png";
    EXPECT_EQ(render_fan_chart(r, out), out);
    const Image img = read_png(out);
    ASSERT_EQ(img.width, 1200);
    ASSERT_EQ(img.height, 600);
    // The right half holds no legend: whatever shows there is a curve.
    for (const std::uint32_t colour : {kRed, kAmber, kBlue, kGreen, kTeal}) {
        EXPECT_GT(img.count(colour, 600), 20) << std::hex << colour;
    }
    EXPECT_GT(img.count(0xffffff), 1200 * 600 / 2) << "a white figure";
    EXPECT_EQ(std::distance(fs::directory_iterator(out.parent_path()), fs::directory_iterator{}), 1)
        << "no temporary file left beside the chart";
}

TEST(MonteCarloFanChart, FewerCurvesTakeTheFirstColours) {
    const TempDir dir;
    const fs::path out = dir.path() / "fan.png";
    // The path already holds a file that is not a PNG. Were it left in place, read_png would give
    // a width of 0.
    common::write_file_atomic(out, "an older chart");
    render_fan_chart(run_monte_carlo(journal_of_pnls(kMixed), kBalance, seeded(2, 8)), out);
    const Image img = read_png(out);
    ASSERT_EQ(img.width, 1200);
    EXPECT_GT(img.count(kRed), 20);
    EXPECT_GT(img.count(kAmber), 20);
    // Counted over the whole image, so a legend entry for a curve that was not drawn would also be
    // caught.
    for (const std::uint32_t colour : {kBlue, kGreen, kTeal}) EXPECT_EQ(img.count(colour), 0) << std::hex << colour;
}

TEST(MonteCarloFanChart, CurvesOfOnePointAndNoCurvesStillRender) {
    const TempDir dir;
    MonteCarloConfig config = seeded(10, 2);
    config.omission_pct = 100.0;
    const MonteCarloResult omitted = run_monte_carlo(journal_of_pnls(kMixed), kBalance, config);
    // A default result has no curves at all, while the omitted one has curves of one point. Both
    // leave the axes without a range to scale by, and a chart of full size is still expected.
    const MonteCarloResult empty;
    for (const auto* result : {&omitted, &empty}) {
        const fs::path out = dir.path() / (result == &empty ? "empty.png" : "omitted.png");
        render_fan_chart(*result, out);
        const Image img = read_png(out);
        EXPECT_EQ(img.width, 1200) << out;
        EXPECT_EQ(img.height, 600) << out;
    }
}

}  // namespace
}  // namespace corvane::engine
