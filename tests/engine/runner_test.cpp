// The runner over a real market-data store with native test strategies: the bar catch-up, the
// hook guard, progress, overrides, the in-sample/out-of-sample split and the run folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>

#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "error_of.hpp"
#include "market_data_fixture.hpp"

namespace corvane::engine {
namespace {

using common::kMicrosPerHour;
using common::kMicrosPerMinute;
using testing::at;
using ::testing::HasSubstr;
using testing::spread_specs;

// Native strategy whose hooks are plain functions, so each test states only what it does.
struct Hooks {
    // An empty function is allowed here: ScriptedStrategy tests it before the call, so a test sets
    // just the hooks it needs.
    std::function<void(StrategyContext&, const Bar&)> on_bar;
    std::function<void(StrategyContext&)> on_finish;
    // Setting this changes what the runner does, not just what the test sees: wants_ticks then
    // returns true and the run has to deliver each price event.
    std::function<void(StrategyContext&, const PriceEvent&)> on_tick;
};

// Forwards each runner callback to the matching hook, adding the context that bind received. The
// hooks dereference ctx_ without a check, so bind must come before the first callback.
class ScriptedStrategy final : public Strategy {
public:
    ScriptedStrategy(Hooks hooks, ParamSpecs specs, std::string timeframe)
        : hooks_(std::move(hooks)), specs_(std::move(specs)), timeframe_(std::move(timeframe)) {}
    std::string class_name() const override { return "Scripted"; }
    std::string symbol() const override { return symbol_; }
    std::string timeframe() const override { return timeframe_; }
    ParamSpecs param_specs() const override { return specs_; }
    void set_symbol(const std::string& s) override { symbol_ = s; }
    void set_timeframe(const std::string& tf) override { timeframe_ = tf; }
    // Keeps the address only, so the context has to outlive every later hook call.
    void bind(StrategyContext& c) override { ctx_ = &c; }
    void on_bar(const Bar& bar) override {
        if (hooks_.on_bar) hooks_.on_bar(*ctx_, bar);
    }
    void on_finish() override {
        if (hooks_.on_finish) hooks_.on_finish(*ctx_);
    }
    // The answer follows from whether a hook was given, so a test with an empty on_finish body
    // still counts as wanting the call.
    bool wants_finish() const override { return static_cast<bool>(hooks_.on_finish); }
    void on_tick(const PriceEvent& event) override {
        if (hooks_.on_tick) hooks_.on_tick(*ctx_, event);
    }
    bool wants_ticks() const override { return static_cast<bool>(hooks_.on_tick); }

private:
    Hooks hooks_;
    ParamSpecs specs_;
    std::string timeframe_;
    std::string symbol_ = "EURUSD";
    StrategyContext* ctx_ = nullptr;
};

// Factory the runner uses to get a strategy. Each create copies the hooks, but lambdas that
// capture by reference still write to the same locals of the test, which is how results get out of
// a run.
class ScriptedClass final : public StrategyClass {
public:
    explicit ScriptedClass(Hooks hooks, std::string timeframe = "M1") : hooks_(std::move(hooks)), tf_(timeframe) {}
    std::string name() const override { return "Scripted"; }
    std::string module_path() const override { return "tests.scripted"; }
    std::string symbol() const override { return "EURUSD"; }
    std::string timeframe() const override { return tf_; }
    std::string doc() const override { return {}; }
    ParamSpecs param_specs() const override {
        // The flag beside each value marks an integer: {14, true} is written as 14, while {1.5,
        // false} is a floating-point value.
        return {{"period", Param{.default_value = {14, true}}}, {"factor", Param{.default_value = {1.5, false}}}};
    }
    std::unique_ptr<Strategy> create(const ParamOverrides& overrides) const override {
        // Called for its check alone: an undeclared name throws here, and the result is dropped.
        // The strategy below is built with the declared specs, not with the overrides.
        resolve_params(name(), param_specs(), overrides);
        return std::make_unique<ScriptedStrategy>(hooks_, param_specs(), tf_);
    }

private:
    Hooks hooks_;
    std::string tf_;
};

// Captures what the runner logs.
class RunnerLog {
public:
    RunnerLog() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
        logging::get_logger("corvane_backtester.engine.runner")->sinks().push_back(sink_);
    }
    // The logger outlives this object, so the sink has to come off before out_ is destroyed;
    // otherwise later log lines would be written to a dead stream.
    ~RunnerLog() {
        auto& sinks = logging::get_logger("corvane_backtester.engine.runner")->sinks();
        // Compares shared pointers, so it removes this sink alone and leaves the logger's others
        // in place.
        std::erase(sinks, sink_);
    }
    std::string text() const { return out_.str(); }

private:
    // Must stay declared before sink_: members are built in this order, and the sink takes a
    // reference to the stream.
    std::ostringstream out_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// GoogleTest builds a new fixture for each test, so each one starts with its own store and writes
// the bars or ticks it needs.
class RunnerTest : public ::testing::Test {
protected:
    // The fixed slippage seed keeps repeated runs with the same configuration comparable.
    BacktestConfig config(common::UtcMicros start, common::UtcMicros end) const {
        BacktestConfig c;
        c.start = start;
        c.end = end;
        c.slippage_seed = 7;
        return c;
    }
    // Fixes the run id, which the log and run-folder tests look for literally, and passes
    // spread_specs() instead of leaving the symbol specs to the default.
    RunResult run(const StrategyClass& cls, const BacktestConfig& c, const ProgressFn& progress = {},
                  const ParamOverrides& params = {}) {
        return run_backtest(cls, params, c, fx.root(), spread_specs(), progress, std::string("abcdef012345"));
    }

    // 10:00 UTC sits on a whole hour, so the first H1 and M5 bars begin exactly with the first
    // stored minute.
    const common::UtcMicros t0 = at(2024, 1, 2, 10);
    testing::StoreFixture fx;
};

TEST_F(RunnerTest, BarsRevealedTogetherAreHandedOverOneByOneWithAnEquitySampleEach) {
    // Stored M1 covers 10:00-14:59, stored ticks only at 10:30, 11:00 and 14:00:30: in tick mode the
    // last tick reveals the H1 bars of 11, 12 and 13 at once.
    fx.store.write_partition("EURUSD", testing::minute_bars(t0, 300));
    data::TickColumns ticks;
    for (const common::UtcMicros t :
         {t0 + 30 * kMicrosPerMinute, t0 + kMicrosPerHour, t0 + 4 * kMicrosPerHour + 30 * 1000000}) {
        ticks.timestamp_utc.push_back(t);
        ticks.bid.push_back(1.1);
        ticks.ask.push_back(1.1002);
        ticks.bid_volume.push_back(1);
        ticks.ask_volume.push_back(1);
    }
    fx.store.write_partition("EURUSD", ticks);

    struct Seen {
        common::UtcMicros bar_open;
        std::size_t visible;
        common::UtcMicros now;
    };
    std::vector<Seen> seen;
    ScriptedClass cls({.on_bar =
                           [&](StrategyContext& c, const Bar& bar) {
                               // The history size is read inside the hook because it shows what
                               // was visible at that moment; after the run it would show just the
                               // final state.
                               seen.push_back({bar.timestamp_utc, c.primary_history().size(), *c.current_timestamp()});
                           }},
                      "H1");
    // Ends at 14:59, after the last tick at 14:00:30. The H1 bar that opens at 14:00 is never
    // completed, so it must not be handed over.
    BacktestConfig c = config(t0, t0 + 5 * kMicrosPerHour - kMicrosPerMinute);
    c.mode = PriceMode::tick;
    const RunResult r = run(cls, c);

    const common::UtcMicros last_tick = t0 + 4 * kMicrosPerHour + 30 * 1000000;
    // One bar from the 11:00 tick (the bar opened at 10:00) and three from the 14:00:30 tick. The
    // assertion is fatal because the lines below index seen.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].bar_open, t0);
    // Starts at 1 because bar 0 was already revealed by the 11:00 tick and so has a different
    // current time.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(seen[i].bar_open, t0 + static_cast<common::UtcMicros>(i) * kMicrosPerHour);
        // Although three bars became due at once, each call sees just the bars up to its own: the
        // 11:00 bar sees 2, not 4.
        EXPECT_EQ(seen[i].visible, i + 1);
        EXPECT_EQ(seen[i].now, last_tick);
    }
    // The samples of the three late bars share one timestamp but are not merged into one.
    ASSERT_EQ(r.account->equity_curve.size(), 4u);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(r.account->equity_curve[i].timestamp_utc, last_tick);
}

TEST_F(RunnerTest, BrokerRefusalIsLoggedAndSkippedWhileOtherFailuresEndTheRun) {
    fx.store.write_partition("EURUSD", testing::minute_bars(t0, 30));
    RunnerLog log;
    int calls = 0;
    ScriptedClass refusing({.on_bar = [&](StrategyContext& c, const Bar&) {
        ++calls;
        // The call throws, so control leaves the hook here and FAIL is reached only if the broker
        // accepts the cancel.
        c.cancel("O000000000000");  // an order the broker does not hold
        FAIL() << "the refusal must skip the rest of the hook";
    }});
    const RunResult r = run(refusing, config(t0, t0 + 29 * kMicrosPerMinute));
    // The hook refuses on each bar, so a count above 10 shows that the run went on after the first
    // refusal.
    EXPECT_GT(calls, 10);
    // A refused hook still gets its equity sample: skipping the rest of the hook does not skip the
    // bar.
    EXPECT_EQ(r.account->equity_curve.size(), static_cast<std::size_t>(calls));
    EXPECT_THAT(log.text(), HasSubstr("backtest abcdef012345: orden rechazada en on_bar, se omite y continúa la "
                                      "simulación: "));

    // A StrategyError is not a broker refusal, so the guard must let it through with its type and
    // message unchanged.
    ScriptedClass failing({.on_bar = [](StrategyContext&, const Bar&) { throw StrategyError("señal imposible"); }});
    EXPECT_THROW(
        {
            try {
                run(failing, config(t0, t0 + 29 * kMicrosPerMinute));
            } catch (const StrategyError& e) {
                EXPECT_STREQ(e.what(), "señal imposible");
                // Rethrown so the enclosing EXPECT_THROW can still check the type after the
                // message has been compared.
                throw;
            }
        },
        StrategyError);
    // Asking for a bar beyond the visible ones must also end the run, not be logged and skipped
    // like a refusal.
    ScriptedClass peeking({.on_bar = [](StrategyContext& c, const Bar&) { c.primary_history().bar(1); }});
    EXPECT_THROW(run(peeking, config(t0, t0 + 29 * kMicrosPerMinute)), LookaheadError);
}

TEST_F(RunnerTest, ProgressRisesWithinZeroAndOneAndEndsAtOneAfterOnFinish) {
    fx.store.write_partition("EURUSD", testing::minute_bars(t0, 120));
    std::vector<double> reports;
    bool finished = false;
    std::size_t reports_at_finish = 0;
    ScriptedClass cls({.on_bar = [](StrategyContext&, const Bar&) {},
                       .on_finish =
                           [&](StrategyContext&) {
                               finished = true;
                               // Remembers how many reports came before on_finish, so the end of
                               // the test can tell what was sent after it.
                               reports_at_finish = reports.size();
                           }});
    run(cls, config(t0, t0 + 2 * kMicrosPerHour), [&](double f) { reports.push_back(f); });
    ASSERT_TRUE(finished);
    // 120 one-minute bars must give more than 100 reports, so progress moves during the run and
    // not just at its ends.
    ASSERT_GT(reports.size(), 100u);
    // Equal neighbours are allowed; progress may stand still but must not go back.
    for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i], reports[i - 1]);
    EXPECT_GE(reports.front(), 0.0);
    EXPECT_EQ(reports.back(), 1.0);
    // Exactly one report follows on_finish, and it is the final 1.0. A listener therefore never
    // sees a finished run while the hook is still to come.
    EXPECT_EQ(reports.size(), reports_at_finish + 1);
}

TEST_F(RunnerTest, OpenPositionsStayOpenAndOnlyClosedTradesCount) {
    fx.store.write_partition("EURUSD", testing::minute_bars(t0, 60));
    int bar = 0;
    // The on_finish hook is set but empty, so the finishing step runs and still must not close the
    // short by itself.
    ScriptedClass cls({.on_bar =
                           [&](StrategyContext& c, const Bar&) {
                               ++bar;
                               if (bar == 2) c.place("EURUSD", OrderSide::buy, {.lots = 0.1});
                               // Closes the buy of bar 2 before the sell of bar 8 is placed, which
                               // leaves one finished trade and one open position.
                               if (bar == 5) c.close("EURUSD", std::nullopt, std::nullopt);
                               if (bar == 8) c.place("EURUSD", OrderSide::sell, {.lots = 0.2});
                           },
                       .on_finish = [](StrategyContext& c) {}});
    const RunResult r = run(cls, config(t0, t0 + 59 * kMicrosPerMinute));
    // The short is missing from the journal and from total_trades; it shows up in the broker's
    // positions alone.
    EXPECT_EQ(r.journal->size(), 1u);
    EXPECT_EQ(r.metrics.total_trades, 1);
    EXPECT_EQ(r.broker->positions().size(), 1u);
    // The last sample holds the floating result of the open short.
    const EquityPoint& last = r.account->equity_curve.back();
    EXPECT_NE(last.equity, last.balance);
}

// Flat and without tick callbacks, a run drops the events before the next bar's close unseen;
// with a tick callback it sees every event. Both give the same run: trades (swaps over the
// nights included), fills, orders, curve and metrics, in M1 and tick mode, on H1 and M1 bars.
TEST_F(RunnerTest, EventsDroppedWhileFlatChangeNothingInTheRun) {
    // Three days of a wave wide enough to reach stops and targets, with a gap of an hour.
    data::BarColumns bars;
    const common::UtcMicros first = at(2024, 1, 2, 20);
    for (std::size_t i = 0; i < 3 * 1440; ++i) {
        // Leaves out minutes 600 to 659, that is 06:00 to 06:59 on the second day, so 4260 of the
        // 4320 bars are stored.
        if (i >= 600 && i < 660) continue;
        // Each bar opens at the previous close. The wave swings 20 pips either side of 1.1 and
        // repeats about every 251 minutes, so stops and targets of 5 to 9 pips are within reach.
        const double o = 1.1 + 0.002 * std::sin(static_cast<double>(i) / 40.0);
        const double c = 1.1 + 0.002 * std::sin(static_cast<double>(i + 1) / 40.0);
        // The ask prices keep a constant 0.00002 above the bid in all four values, the high and
        // low included.
        bars.push_back(first + static_cast<common::UtcMicros>(i) * kMicrosPerMinute,
                       {o, std::max(o, c) + 0.0001, std::min(o, c) - 0.0001, c},
                       {o + 0.00002, std::max(o, c) + 0.00012, std::min(o, c) - 0.00008, c + 0.00002}, 4.0);
    }
    fx.store.write_partition("EURUSD", bars);
    data::TickColumns ticks;
    // One tick for every third stored bar, 1420 in all, so the tick runs meet far fewer events
    // than the M1 runs.
    for (std::size_t i = 0; i < bars.size(); i += 3) {
        ticks.push_back(bars.timestamp_utc[i] + 7 * common::kMicrosPerSecond, bars.close_bid[i],
                        bars.close_bid[i] + 0.00002, 1.0, 1.0);
    }
    fx.store.write_partition("EURUSD", ticks);

    // Builds the hook around a counter owned by the caller, so each run counts its own bars.
    // Decisions depend only on that count and on the bar, so two runs can differ only through the
    // events they were given.
    const auto strategy = [](int& bar) {
        return [&bar](StrategyContext& c, const Bar& b) {
            ++bar;
            // The conditions overlap on purpose of variety: bar 10 sends a market buy and also a
            // limit sell, since 10 % 5 is 0 and 10 % 7 is 3.
            if (bar % 5 == 0) c.place("EURUSD", OrderSide::buy, {.lots = 0.1, .sl_pips = 6, .tp_pips = 9});
            if (bar % 7 == 3) {
                // A limit sell 4 pips above the close. The expiry counts from the bar's open: an
                // H1 bar opened at 10:00 is known at 11:00 and its order lapses at 13:00, two
                // hours later.
                c.place("EURUSD", OrderSide::sell,
                        {.lots = 0.2,
                         .sl_pips = 8,
                         .tp_pips = 5,
                         .price = b.close_bid + 0.0004,
                         .order_type = OrderType::limit,
                         .expires_at = b.timestamp_utc + 3 * kMicrosPerHour});
            }
            if (bar % 13 == 6) c.place("EURUSD", OrderSide::sell, {.lots = 0.1, .trailing_pips = 4});
            if (bar % 11 == 0) c.close("EURUSD", std::nullopt, std::nullopt);
        };
    };
    const auto trades = [](const RunResult& r) {
        std::vector<common::ojson> out;
        for (const ClosedTrade& t : r.journal->trades_view()) {
            common::ojson d = to_dict(t);
            // Dropped so that the comparison is about what was traded and not about the
            // identifiers given to positions.
            d.erase("position_id");
            out.push_back(std::move(d));
        }
        return out;
    };
    const auto fills = [](const RunResult& r) {
        std::vector<std::tuple<std::string, double, double, double, common::UtcMicros>> out;
        for (const Fill& f : r.broker->fills()) {
            // Three of these values are plain doubles in a row, so their order must match the
            // tuple by hand; the compiler would accept a swap.
            out.emplace_back(f.reason, f.executed_price, f.commission, f.volume, f.timestamp_utc);
        }
        return out;
    };
    // A small balance at a high leverage keeps the margin level near its lines (orders refused,
    // margin calls).
    for (const auto& [mode, timeframe, balance] :
         {std::tuple{PriceMode::m1, "H1", 10000.0}, std::tuple{PriceMode::m1, "M1", 10000.0},
          std::tuple{PriceMode::m1, "H1", 30.0}, std::tuple{PriceMode::tick, "H1", 10000.0},
          std::tuple{PriceMode::tick, "M1", 10000.0}}) {
        {
            // Names the case in failure messages, since all five share the assertions below.
            SCOPED_TRACE(std::string(to_string(mode)) + " " + timeframe + " " + std::to_string(balance));
            BacktestConfig c = config(first, first + 3 * common::kMicrosPerDay);
            c.mode = mode;
            c.timeframe = timeframe;
            c.initial_balance = balance;
            // Applies to the case with a balance of 30 alone; the others keep the default
            // leverage.
            if (balance < 1000) c.leverage = 500;
            int skipping_bars = 0;
            int seeing_bars = 0;
            std::size_t ticks_seen = 0;
            // No on_tick hook, so wants_ticks is false and the runner may drop events while flat.
            const RunResult skipping = run(ScriptedClass({.on_bar = strategy(skipping_bars)}, timeframe), c);
            const RunResult seeing =
                run(ScriptedClass({.on_bar = strategy(seeing_bars),
                                   .on_tick = [&](StrategyContext&, const PriceEvent&) { ++ticks_seen; }},
                                  timeframe),
                    c);
            // Each M1 bar yields four events, so the M1 runs must see 4 * 4260 = 17040 and the
            // tick runs 1420. This proves that the second run really skipped nothing.
            EXPECT_EQ(ticks_seen, mode == PriceMode::m1 ? 4 * bars.size() : ticks.size());
            // Dropping events must neither lose a bar nor hand one over twice.
            EXPECT_EQ(skipping_bars, seeing_bars);
            // The small account soon has too little margin for most orders.
            EXPECT_GE(skipping.journal->size(), balance < 1000 ? 10u : 15u);
            EXPECT_EQ(trades(skipping), trades(seeing));
            EXPECT_EQ(fills(skipping), fills(seeing));
            EXPECT_EQ(skipping.broker->finished_orders().size(), seeing.broker->finished_orders().size());
            EXPECT_EQ(skipping.account->equity_curve, seeing.account->equity_curve);
            EXPECT_EQ(skipping.account->balance, seeing.account->balance);
            EXPECT_EQ(to_dict(skipping.metrics), to_dict(seeing.metrics));
            const auto closed_by = [&](std::string_view reason) {
                return std::count_if(skipping.broker->fills().begin(), skipping.broker->fills().end(),
                                     [&](const Fill& f) { return f.reason == reason; });
            };
            // Makes sure that trailing stops did fire, as otherwise the equality checks would say
            // nothing about them.
            EXPECT_GT(closed_by("trailing_stop"), 0);
        }
    }
}

TEST_F(RunnerTest, OverridesApplyToTheRunOnlyAndLeaveTheCatalogueAlone) {
    fx.store.write_partition("EURUSD", testing::minute_bars(t0, 60));
    // Read before the run, to be compared with a second load_symbols call after it.
    const double catalogue_spread = config::load_symbols()->at("EURUSD").spread_typical_points();
    // A value no spread can have, so the test fails if the hook never runs.
    double seen_spread = -1;
    std::string seen_tf;
    ScriptedClass cls({.on_bar = [&](StrategyContext& c, const Bar&) {
        seen_spread = c.symbols_spec().at("EURUSD").spread_typical_points();
        // Judged by the length of the bars the strategy really gets, not by the name in the
        // result.
        seen_tf = c.primary_history().bar_length() == 5 * kMicrosPerMinute ? "M5" : "?";
    }});
    BacktestConfig c = config(t0, t0 + 59 * kMicrosPerMinute);
    c.spread_override_points = 25.0;
    c.commission_override_per_lot = 3.5;
    // The class declares M1, so M5 can come only from the configuration.
    c.timeframe = "M5";
    // Calls run_backtest directly because the run helper would pass spread_specs() as the symbol
    // specs.
    const RunResult r = run_backtest(cls, {}, c, fx.root());
    EXPECT_EQ(seen_spread, 25.0);
    EXPECT_EQ(seen_tf, "M5");
    EXPECT_EQ(r.timeframe, "M5");
    EXPECT_EQ(config::load_symbols()->at("EURUSD").spread_typical_points(), catalogue_spread);
}

TEST_F(RunnerTest, BadConfigurationsAndUndeclaredParametersAreRefused) {
    fx.store.write_partition("EURUSD", testing::minute_bars(t0, 60));
    // No hooks at all, so the errors below come from the checks around the strategy and not from
    // its code.
    ScriptedClass cls({});
    EXPECT_THAT(corvane::testing::error_of<std::exception>([&] { run(cls, config(t0, t0)); }),
                HasSubstr("start (2024-01-02 10:00:00+00:00) debe ser anterior a end (2024-01-02 10:00:00+00:00)"));
    EXPECT_THAT(corvane::testing::error_of<std::exception>([&] {
                    // One letter more than the declared "period": an unknown name is refused, not
                    // ignored.
                    run(cls, config(t0, t0 + kMicrosPerHour), {}, {{"periodo", {3, true}}});
                }),
                HasSubstr("Scripted: parámetros desconocidos ['periodo']"));
    BacktestConfig other = config(t0, t0 + kMicrosPerHour);
    // The configured symbol takes the place of the class's EURUSD, and nothing is stored for it.
    other.symbol = "GBPUSD";
    EXPECT_THAT(corvane::testing::error_of<std::exception>([&] { run(cls, other); }),
                HasSubstr("No hay datos almacenados para 'GBPUSD'"));
    // A tick run over bars alone would meet no event: it fails instead of ending without trades.
    BacktestConfig ticks = config(t0, t0 + kMicrosPerHour);
    ticks.mode = PriceMode::tick;
    EXPECT_EQ(corvane::testing::error_of<NoStoredDataError>([&] { run(cls, ticks); }),
              "No hay ticks almacenados para 'EURUSD' entre 2024-01-02 10:00:00+00:00 y 2024-01-02 11:00:00+00:00, y "
              "un backtest en modo tick necesita ticks en su periodo: importa ticks de ese periodo o elige el modo m1, "
              "que recorre sus barras M1.");
    // Both edges are refused because each would leave one half without any length: a split at
    // start empties the in-sample run, one at end the out-of-sample run.
    for (const common::UtcMicros split : {t0, t0 + kMicrosPerHour}) {
        EXPECT_THAT(corvane::testing::error_of<std::exception>([&] {
                        run_in_sample_out_of_sample(cls, {}, config(t0, t0 + kMicrosPerHour), split, fx.root());
                    }),
                    HasSubstr("debe estar estrictamente entre start (2024-01-02 10:00:00+00:00) y end"));
    }
}

TEST_F(RunnerTest, SplitRunsAreIndependentAndBothIncludeTheSplitInstant) {
    fx.store.write_partition("EURUSD", testing::minute_bars(t0, 120));
    std::vector<common::UtcMicros> firsts, lasts;
    ScriptedClass cls({.on_bar = [&](StrategyContext& c, const Bar&) {
        if (c.primary_history().size() == 1) firsts.push_back(*c.current_timestamp());
        lasts.push_back(*c.current_timestamp());
    }});
    std::vector<std::string> labels;
    const common::UtcMicros split = t0 + kMicrosPerHour;
    auto [is, oos] =
        run_in_sample_out_of_sample(cls, {{"period", {20.0, false}}}, config(t0, t0 + 2 * kMicrosPerHour), split,
                                    fx.root(), spread_specs(), [&](const std::string& label, double) {
                                        // Records a label only when it changes, so many reports
                                        // shrink to one entry per phase. Phases that took turns
                                        // would give more than two entries.
                                        if (labels.empty() || labels.back() != label) labels.push_back(label);
                                    });
    EXPECT_EQ(is.split, "in_sample");
    EXPECT_EQ(oos.split, "out_of_sample");
    EXPECT_NE(is.run_id, oos.run_id);
    // Both ranges contain 11:00: it is the end of the first and the start of the second.
    EXPECT_EQ(is.config.end, split);
    EXPECT_EQ(oos.config.start, split);
    EXPECT_EQ(labels, (std::vector<std::string>{"in_sample", "out_of_sample"}));
    // The override keeps the form it was given in: 20.0 stays a floating-point value although the
    // declared default is an integer.
    EXPECT_EQ(is.strategy_params[0].second, (ParamValue{20.0, false}));
    // Separate accounts mean that no balance or position of the first run carries over into the
    // second.
    EXPECT_EQ(is.account.get() == oos.account.get(), false);
}

TEST_F(RunnerTest, PersistWritesTheRunFolderWithTheManifest) {
    fx.store.write_partition("EURUSD", testing::minute_bars(t0, 60));
    int bar = 0;
    ScriptedClass cls({.on_bar = [&](StrategyContext& c, const Bar&) {
        if (++bar == 3) c.place("EURUSD", OrderSide::buy, {.lots = 0.1, .sl_pips = 5, .tp_pips = 1});
    }});
    // Overrides period alone, so the manifest has to combine the given 21 with the default factor
    // of 1.5.
    const RunResult r = run(cls, config(t0, t0 + 59 * kMicrosPerMinute), {}, {{"period", {21, true}}});
    corvane::testing::TempDir results;
    const auto dir = persist(r, results.path());
    EXPECT_EQ(dir, results.path() / "abcdef012345");
    const common::ojson manifest = load_manifest(dir);
    EXPECT_EQ(manifest["strategy_name"], "Scripted");
    // Comparing the text also checks the declared order and the number format: the integer flag
    // gives 21, not 21.0.
    EXPECT_EQ(manifest["strategy_params"].dump(), R"({"period":21,"factor":1.5})");
    EXPECT_EQ(manifest["effective_params"], manifest["strategy_params"]);
    // Joins module_path and name with a dot.
    EXPECT_EQ(manifest["strategy_id"], "tests.scripted.Scripted");
    EXPECT_EQ(manifest["strategy_origin"], "python");
    EXPECT_EQ(manifest["mode"], "m1");
    EXPECT_EQ(manifest["timeframe"], "M1");
    EXPECT_EQ(load_trades(dir).size(), r.journal->size());
    EXPECT_EQ(load_equity_curve(dir).size(), r.account->equity_curve.size());
}

// Given the results root, the runner writes the curve's file as the points come (more than one
// block of them, and the point after on_finish): saved, it holds the bytes the list gives.
TEST_F(RunnerTest, TheCurveStreamedDuringTheRunIsTheFileOfItsPoints) {
    fx.store.write_partition("EURUSD", testing::minute_bars(t0, 9000));
    int bar = 0;
    ScriptedClass cls({.on_bar =
                           [&](StrategyContext& c, const Bar&) {
                               // The increment sits in this condition and so happens on each bar,
                               // before the next line reads it. Buys go out at bars 3, 503, 1003
                               // and so on.
                               if (++bar % 500 == 3) c.place("EURUSD", OrderSide::buy, {.lots = 0.1, .sl_pips = 5});
                               // Placed near the end without a stop or target, so a position is
                               // still open for on_finish to close.
                               if (bar == 8990) c.place("EURUSD", OrderSide::sell, {.lots = 0.3});
                           },
                       .on_finish = [](StrategyContext& c) { c.close("EURUSD", std::nullopt, std::nullopt); }});
    corvane::testing::TempDir results;
    const RunResult r = run_backtest(cls, {}, config(t0, t0 + 9000 * kMicrosPerMinute), fx.root(), spread_specs(), {},
                                     std::string("abcdef012345"), std::nullopt, results.path());
    // Passing the results root is what gives the result a spool. The check is fatal because the
    // pointer is dereferenced below.
    ASSERT_NE(r.equity_curve_spool, nullptr);
    const std::vector<EquityPoint>& points = r.account->equity_curve;
    ASSERT_GT(points.size(), 8000u);
    // The point after on_finish's fills: the positions it closed are in its balance.
    EXPECT_GE(points.back().timestamp_utc, points[points.size() - 2].timestamp_utc);
    EXPECT_NE(points.back().balance, points[points.size() - 2].balance);
    // No margin in use means that on_finish left no position open.
    EXPECT_EQ(points.back().used_margin, 0.0);
    EXPECT_EQ(r.equity_curve_spool->size(), points.size());
    const auto streamed = persist(r, results.path());
    RunManifest again = manifest_of(r);
    // A second id sends the next save to its own folder, so the streamed file stays there to be
    // compared.
    again.run_id = "0123456789ab";
    // Takes the points from the list in memory, giving an independent copy of what the spool wrote
    // during the run.
    const auto from_list = save_run(results.path(), again, *r.journal, points, r.metrics);
    EXPECT_EQ(common::read_file(streamed / EQUITY_CURVE_FILE), common::read_file(from_list / EQUITY_CURVE_FILE));
    EXPECT_EQ(load_equity_curve(streamed).size(), points.size());
}

TEST(BacktestConfigDict, RoundTripsEveryField) {
    BacktestConfig c;
    c.start = at(2024, 3, 1);
    c.end = at(2024, 3, 2, 12);
    c.mode = PriceMode::tick;
    c.symbol = "GBPUSD";
    // Zero is a real override and has to come back as zero.
    c.spread_override_points = 0.0;
    c.slippage_mode = SlippageMode::random;
    c.slippage_max_points = 3;
    c.slippage_seed = 42;
    c.risk_lot_step = 0.1;
    c.daily_close_hour_utc = 22;
    c.intrabar_resolution = IntrabarResolution::worst_case;
    c.stop_fill_mode = StopFillMode::next_event;
    const common::ojson d = to_dict(c);
    // Goes from dict to configuration and back, then compares the dicts, so a field lost or
    // changed on the way shows up.
    EXPECT_EQ(to_dict(backtest_config_from_dict(d)), d);
    // The way the number is written decides the flag: 40 becomes an integer parameter, 40.0 a
    // floating-point one, though the values are equal.
    EXPECT_EQ(params_from_json(common::ojson::parse(R"({"a": 40, "b": 40.0})")),
              (ParamOverrides{{"a", {40, true}}, {"b", {40, false}}}));
    // A number inside a string is refused, not converted.
    EXPECT_THROW(params_from_json(common::ojson::parse(R"({"a": "40"})")), InvalidArgumentError);
}

}  // namespace
}  // namespace corvane::engine
