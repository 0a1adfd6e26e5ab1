// The run state a strategy trades through: parameter resolution, order requests turned into broker
// orders, closes and extra histories over a real market-data store.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "market_data_fixture.hpp"

namespace corvane::engine {
namespace {

using common::kMicrosPerHour;
using common::kMicrosPerMinute;
using testing::at;
using ::testing::HasSubstr;
using testing::spread_specs;

// Drives a StrategyContext over a real broker, account, risk manager and simulation, then checks
// what its requests leave behind. The fixture stores minute bars in a temporary folder, builds a
// simulation over two hours of them and hands its EURUSD history to the context. A test must step
// the simulation before it places orders, because no price is known until then. Refusals are
// compared by text: strategy_error_of returns the message of a StrategyError and lets other
// exception types escape to the test.
template <class F>
std::string strategy_error_of(F&& f) {
    try {
        f();
    } catch (const StrategyError& e) {
        return e.what();
    }
    // Reached when nothing was thrown, so a call that wrongly succeeds shows up as a plain text
    // mismatch.
    return "<no error>";
}

TEST(StrategyParams, OverridesReplaceDefaultsKeepTheirKindAndUnknownNamesAreListedSorted) {
    // slow is declared before fast, so the declaration order kept in the result can be told from
    // the sorted order used in the error text.
    const ParamSpecs specs = {
        {"slow", Param{.default_value = {30.0, true}}},
        {"fast", Param{.default_value = {10.0, true}, .min = ParamValue{2.0, true}, .max = ParamValue{50.0, true}}}};
    // The override carries false where the default carries true. The false survives, so the flag
    // comes from the override and not from the spec, and as_period() still gives 40.
    const ParamValues values = resolve_params("EmaCross", specs, {{"fast", {40.0, false}}});
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].first, "slow");
    EXPECT_EQ(values[0].second, (ParamValue{30.0, true}));
    EXPECT_EQ(values[1].second, (ParamValue{40.0, false}));
    EXPECT_EQ(values[1].second.as_period(), 40);

    // zeta is passed before alpha, so the expected text proves both the sorting and that one error
    // names every unknown parameter.
    EXPECT_EQ(strategy_error_of([&] {
                  resolve_params("EmaCross", specs, {{"zeta", {1, false}}, {"alpha", {2, false}}});
              }),
              "EmaCross: parámetros desconocidos ['alpha', 'zeta'] (declarados: ['fast', 'slow'])");
    EXPECT_THAT(strategy_error_of([] { require_symbol("Bare", ""); }), HasSubstr("Bare no declara `symbol` — "));
    EXPECT_NO_THROW(require_symbol("Bare", "EURUSD"));
}

class StrategyContextRun : public ::testing::Test {
protected:
    // Static because the initializer of broker calls it while the fixture is still being
    // constructed.
    static BrokerSettings settings() {
        BrokerSettings s;
        s.mode = PriceMode::m1;
        s.symbols = spread_specs();
        s.slippage_seed = 3;
        return s;
    }

    void SetUp() override {
        // 150 minutes from 10:00 run past the 12:00 end of the simulated window, which is where
        // the third, partial H1 bar of the extra-history test comes from.
        fx.store.write_partition("EURUSD", testing::minute_bars(t0, 150));
        sim.emplace(fx.root(), broker, std::vector<std::string>{"EURUSD"}, t0, t0 + 2 * kMicrosPerHour, PriceMode::m1,
                    "M1", spread_specs());
        // Takes the history out of sim, so the simulation has to be emplaced first.
        ctx_.emplace(broker, account, risk, sim->histories().get("EURUSD"),
                     StrategyContextConfig{.data_root = fx.root(),
                                           .mode = PriceMode::m1,
                                           .start = t0,
                                           .end = t0 + 2 * kMicrosPerHour,
                                           .symbols_spec = spread_specs()});
    }

    StrategyContext& ctx() { return *ctx_; }

    // Steps the simulation to the first event at or after t, keeping the context's clock with it.
    void step_to(common::UtcMicros t) {
        // A null result means there are no events left. A t beyond the last event therefore ends
        // the loop quietly, with the clock short of t.
        while (const StepResult* r = sim->step()) {
            // Comes before the return so that the extra histories also see the event that ends the
            // loop.
            ctx().advance_extra_histories(r->event.timestamp_utc);
            if (r->event.timestamp_utc >= t) return;
        }
    }

    const common::UtcMicros t0 = at(2024, 1, 2, 10);
    testing::StoreFixture fx;
    // Declaration order matters from here on: broker is built from account, and destruction runs
    // in reverse, so ctx_ and sim go before the objects they were given.
    Account account{"USD", 10000.0, 100.0, 100.0, 50.0, spread_specs()};
    SimBroker broker{account, settings()};
    RiskManager risk{"USD", DEFAULT_MIN_LOT, DEFAULT_MAX_LOT, DEFAULT_LOT_STEP, spread_specs()};
    std::optional<Simulation> sim;
    std::optional<StrategyContext> ctx_;
};

TEST_F(StrategyContextRun, MalformedRequestsFailBeforeReachingTheBroker) {
    EXPECT_THAT(strategy_error_of([&] { ctx().place("EURUSD", OrderSide::buy, {.lots = 0.1}); }),
                HasSubstr("EURUSD: todavía no hay precio conocido"));
    // XAUUSD has no price either, yet the answer is about the specification: that check comes
    // before the price check.
    EXPECT_EQ(strategy_error_of([&] { ctx().place("XAUUSD", OrderSide::buy, {.lots = 0.1}); }),
              "'XAUUSD' no está en la especificación de símbolos (config/symbols.json) — no se puede operar");
    step_to(t0 + kMicrosPerMinute);

    struct Case {
        OrderRequest request;
        std::string message;
    };
    // Each request breaks one rule and is otherwise well formed, so the message identifies the
    // check that fired. No size and two sizes give the same text, while lots = 0.0 counts as a
    // given size and fails later, as an invalid volume.
    const std::vector<Case> cases = {
        {{.lots = 0.1, .sl_pips = 10, .sl_price = 1.09}, "pasa sl_pips o sl_price, no ambos"},
        {{.lots = 0.1, .tp_pips = 10, .tp_price = 1.2}, "pasa tp_pips o tp_price, no ambos"},
        {{.lots = 0.1, .tp_pips = 10, .tps = std::vector<std::pair<double, double>>{{1.0, 1.2}}},
         "pasa tp_pips/tp_price o tps (bracket), no ambos"},
        {{.lots = 0.1, .risk_pct = 1.0}, "pasa exactamente uno de lots, risk_pct o risk_amount"},
        {{}, "pasa exactamente uno de lots, risk_pct o risk_amount"},
        {{.risk_amount = 50.0},
         "risk_pct requiere sl_pips o sl_price para poder calcular el lotaje por riesgo (sin stop no hay distancia "
         "de riesgo que medir)"},
        {{.lots = 0.0}, "volumen de orden inválido: 0.0"},
        {{.lots = 0.1, .tps = std::vector<std::pair<double, double>>{{1.0, 1.2}}},
         "una orden bracket (tps=...) requiere sl_pips o sl_price -- todos los tramos comparten un único stop_loss"},
        {{.lots = 0.1,
          .sl_pips = 10,
          .tps = std::vector<std::pair<double, double>>{{1.0, 1.2}},
          .price = 1.2,
          .order_type = OrderType::stop_limit,
          .stop_limit_price = 1.21},
         "order_type='stop_limit' no está soportado dentro de un bracket (tps=...) todavía -- usa una orden suelta"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(strategy_error_of([&] { ctx().place("EURUSD", OrderSide::buy, c.request); }), c.message);
    // A refusal leaves nothing behind, and a refused bracket has placed none of its legs.
    EXPECT_TRUE(broker.pending_orders().empty());
    EXPECT_TRUE(broker.positions().empty());
}

TEST_F(StrategyContextRun, PendingPipsAreMeasuredFromTheTriggerAndRiskSizesTheVolume) {
    step_to(t0 + kMicrosPerMinute);
    const std::vector<Order> limit = ctx().place("EURUSD", OrderSide::sell,
                                                 {.lots = 0.2,
                                                  .sl_pips = 20,
                                                  .tp_pips = 10,
                                                  .trailing_pips = 5,
                                                  .price = 1.1100,
                                                  .order_type = OrderType::limit});
    ASSERT_EQ(limit.size(), 1u);
    // For a sell the stop lies above the trigger: 1.1100 + 20 * 0.0001 = 1.1120. The target lies
    // below it: 1.1100 - 10 * 0.0001 = 1.1090.
    EXPECT_NEAR(*limit[0].stop_loss, 1.1120, 1e-12);
    EXPECT_NEAR(*limit[0].take_profit, 1.1090, 1e-12);
    EXPECT_NEAR(*limit[0].trailing_stop_points, 50.0, 1e-9);  // 5 pips of 0.0001 on a tick of 0.00001
    EXPECT_EQ(ctx().pending_orders_of("EURUSD").size(), 1u);

    // 1% of 10000 over 20 pips at 10 USD per pip and lot: 0.5 lots.
    const std::vector<Order> risked = ctx().place("EURUSD", OrderSide::buy, {.risk_pct = 1.0, .sl_pips = 20});
    EXPECT_NEAR(risked[0].volume, 0.5, 1e-9);

    // The first number of each pair is a share of the volume: 0.5 * 0.4 = 0.2 lots per leg.
    const std::vector<Order> legs = ctx().place(
        "EURUSD", OrderSide::buy,
        {.lots = 0.4, .sl_pips = 15, .tps = std::vector<std::pair<double, double>>{{0.5, 1.1050}, {0.5, 1.1100}}});
    ASSERT_EQ(legs.size(), 2u);
    for (const Order& leg : legs) {
        EXPECT_NEAR(leg.volume, 0.2, 1e-12);
        // Compared exactly, since the legs share one stop instead of each having its own.
        EXPECT_EQ(leg.stop_loss, legs[0].stop_loss);
        EXPECT_TRUE(leg.bracket_id.has_value());
    }

    ctx().cancel(limit[0].order_id);
    EXPECT_TRUE(ctx().pending_orders_of("EURUSD").empty());
    // No step was taken since the orders were placed, so market orders become positions within
    // place() itself.
    EXPECT_EQ(ctx().positions_of("EURUSD").size(), 3u);  // the risked order and the two legs
}

TEST_F(StrategyContextRun, CloseWithoutAPositionClosesEveryOpenOneOfTheSymbolInOrder) {
    step_to(t0 + kMicrosPerMinute);
    // Opposite sides do not net out: both positions stay open, and their different volumes show
    // which is which.
    ctx().place("EURUSD", OrderSide::buy, {.lots = 0.1});
    ctx().place("EURUSD", OrderSide::sell, {.lots = 0.3});
    step_to(t0 + 3 * kMicrosPerMinute);
    // Taken before the close, because the fills are matched against these ids afterwards.
    const std::vector<Position> open = ctx().positions_of("EURUSD");
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open.back().volume, 0.3);
    const AccountState before = ctx().account_state();
    EXPECT_EQ(before.currency, "USD");
    EXPECT_GT(before.used_margin, 0.0);
    EXPECT_NEAR(before.free_margin, before.equity - before.used_margin, 1e-9);

    const std::vector<Fill> fills = ctx().close("EURUSD", std::nullopt, std::nullopt);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].position_id, open[0].position_id);
    EXPECT_EQ(fills[1].position_id, open[1].position_id);
    EXPECT_TRUE(ctx().positions_of("EURUSD").empty());
    // With no margin in use there is no ratio to report, so the level is empty rather than zero.
    EXPECT_FALSE(ctx().account_state().margin_level_pct.has_value());
}

TEST_F(StrategyContextRun, AnExtraHistoryIsLoadedOnceAdvancedAtOnceAndAdvancedWithTheRun) {
    HistoryView& early = ctx().get_extra_history("EURUSD", "H1");
    // size() counts the bars visible at the current clock, total_bars() all that were loaded.
    // Before the first step nothing is visible.
    EXPECT_EQ(early.size(), 0u);
    EXPECT_EQ(early.total_bars(), 3u);  // 10:00, 11:00 and the partial 12:00 hour

    step_to(t0 + kMicrosPerHour + 5 * kMicrosPerMinute);
    EXPECT_EQ(early.size(), 1u);
    // First requested at 11:05, so it has to catch up with the clock on loading instead of
    // starting empty.
    HistoryView& m5 = ctx().get_extra_history("EURUSD", "M5");
    EXPECT_EQ(m5.size(), 13u);  // twelve bars of the first hour and 11:00-11:05
    // The same address also shows that adding M5 did not move H1, so a strategy may keep the
    // reference.
    EXPECT_EQ(&ctx().get_extra_history("EURUSD", "H1"), &early);
    EXPECT_EQ(ctx().extra_history_count(), 2u);
}

}  // namespace
}  // namespace corvane::engine
