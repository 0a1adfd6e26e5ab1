/*
 * These tests feed price events to a simulated broker and check the fills, order states and
 * account figures that follow. An event first gives the symbol a price, orders are placed against
 * it, and later events return their fills in the order they happened; pending orders, finished
 * orders, positions and the journal are then read back. Buys open at the ask and close at the bid,
 * sells the reverse, so the expected numbers depend on which side of the quote reaches a level.
 * The last group processes the same event in two ways, rolling the broker back in between, and
 * compares the resulting states.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "engine_test_support.hpp"

namespace corvane::engine {
namespace {

using testing::at;
using testing::BrokerFixture;
using testing::kSecond;
using testing::market;
using testing::pending;
using testing::sub_event;
using testing::tick;

// The hour matters as well as the day: tests that step a few seconds from here stay inside one
// rollover day, so swap does not disturb their balances, and a rollover hour of 22 falls later on
// the same date.
const common::UtcMicros T0 = at(2024, 1, 3, 10);  // Wednesday
// One point of EURUSD. Fixed slippage is given in points, so a setting of 3.0 moves a price by 3 *
// 0.00001 = 0.00003.
constexpr double kTick = 0.00001;

// Builds the settings for tests that send the sub-events of M1 bars. Callers name just the choices
// they vary; left alone, stops fill at their level, the bar follows its path and slippage stays at
// the model's defaults.
BrokerSettings settings_with(StopFillMode stop_mode = StopFillMode::at_level,
                             IntrabarResolution resolution = IntrabarResolution::path, SlippageModel slippage = {}) {
    // The base settings run in tick mode, as the trade mode checked in the excursion test shows,
    // so the mode has to be replaced here.
    BrokerSettings s = BrokerFixture::base_settings();
    s.mode = PriceMode::m1;
    s.stop_fill_mode = stop_mode;
    s.intrabar_resolution = resolution;
    s.slippage = slippage;
    return s;
}

// The ask jumps from 1.0992 to 1.1005 over a buy stop at 1.1000. The order fills at the ask
// reached, not at its level, and the 3 points of slippage come on top: 1.1005 + 0.00003 = 1.10053.
TEST(PendingFills, BuyStopGapFillsAtThePriceReachedPlusSlippage) {
    BrokerSettings s = BrokerFixture::base_settings();
    s.slippage = {SlippageMode::fixed, 3.0, 0.0};
    BrokerFixture fx(s);
    fx.price(1.0990, 1.0992, T0);
    const Order o = fx.broker.place_order(pending(OrderSide::buy, OrderType::stop, 0.1, 1.1000), T0);
    const auto fills = fx.price(1.1003, 1.1005, T0 + kSecond);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_DOUBLE_EQ(fills[0].executed_price, 1.1005 + 3 * kTick);
    EXPECT_EQ(fills[0].requested_price, 1.1000);
    // The slippage recorded is the whole distance from the requested price, so it holds the gap as
    // well as the configured points: 1.10053 - 1.1000 = 0.00053, not 0.00003.
    EXPECT_DOUBLE_EQ(fills[0].slippage_applied, fills[0].executed_price - 1.1000);
    EXPECT_EQ(fills[0].reason, "stop_fill");
    EXPECT_EQ(fills[0].order_id, o.order_id);
    ASSERT_EQ(fx.broker.finished_orders().size(), 1u);
    EXPECT_EQ(fx.broker.finished_orders()[0].status, OrderStatus::filled);
}

// A limit bought below its level keeps the whole improvement. The settings ask for 3 points of
// slippage so that a fill at exactly the ask, 1.0996, proves that limits are left out of the
// slippage model.
TEST(PendingFills, LimitFillsAtTheBetterPriceWithoutSlippage) {
    BrokerSettings s = BrokerFixture::base_settings();
    s.slippage = {SlippageMode::fixed, 3.0, 0.0};
    BrokerFixture fx(s);
    fx.price(1.1010, 1.1012, T0);
    fx.broker.place_order(pending(OrderSide::buy, OrderType::limit, 0.1, 1.1000), T0);
    const auto fills = fx.price(1.0994, 1.0996, T0 + kSecond);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].executed_price, 1.0996);
    EXPECT_EQ(fills[0].slippage_applied, 1.0996 - 1.1000);  // -0.0004
    EXPECT_EQ(fills[0].reason, "limit_fill");
    EXPECT_EQ(fills[0].spread_applied, 1.0996 - 1.0994);
}

// The order carries two prices: 1.1000 triggers it and 1.0995 is the limit it then waits at. An
// ask of 1.1001 passes the trigger but lies above the limit, so that event changes the order's
// type and returns no fill.
TEST(PendingFills, StopLimitTriggersIntoALimitAndFillsLater) {
    BrokerFixture fx;
    fx.price(1.0990, 1.0992, T0);
    const Order o = fx.broker.place_order(pending(OrderSide::buy, OrderType::stop_limit, 0.1, 1.1000, 1.0995), T0);
    EXPECT_TRUE(fx.price(1.0999, 1.1001, T0 + 1 * kSecond).empty());
    // The triggered order keeps its id and stays pending. Its trigger price is replaced by the
    // limit price and the separate limit field is emptied, which leaves an ordinary limit order.
    const Order* now = fx.broker.find_pending_order(o.order_id);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->order_type, OrderType::limit);
    EXPECT_EQ(now->price, 1.0995);
    EXPECT_FALSE(now->stop_limit_price.has_value());
    // The ask is what counts for a buy: the bid 1.0994 is already under the limit of 1.0995, but
    // the ask 1.0996 is one pip above it, so the order keeps waiting.
    EXPECT_TRUE(fx.price(1.0994, 1.0996, T0 + 2 * kSecond).empty());
    const auto fills = fx.price(1.0992, 1.0994, T0 + 3 * kSecond);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].executed_price, 1.0994);
    EXPECT_EQ(fills[0].reason, "limit_fill");
}

// The event arrives at exactly the expiry time, which pins two rules: an order is already expired
// at that instant, and expiry is handled before triggers. If triggers came first, the ask of
// 1.0992 would fill the limit at 1.1000.
TEST(PendingFills, ExpiryComesBeforeAnyTrigger) {
    BrokerFixture fx;
    fx.price(1.1010, 1.1012, T0);
    Order o = pending(OrderSide::buy, OrderType::limit, 0.1, 1.1000);
    o.expires_at = T0 + 10 * kSecond;
    o.expires_policy = ExpiryPolicy::timestamp;
    fx.broker.place_order(o, T0);
    EXPECT_TRUE(fx.price(1.0990, 1.0992, T0 + 10 * kSecond).empty());  // would have filled
    EXPECT_TRUE(fx.broker.pending_orders().empty());
    ASSERT_EQ(fx.broker.finished_orders().size(), 1u);
    EXPECT_EQ(fx.broker.finished_orders()[0].status, OrderStatus::cancelled);
    EXPECT_EQ(fx.broker.finished_orders()[0].cancel_reason, "expired");
    EXPECT_EQ(fx.broker.finished_orders()[0].expires_policy, ExpiryPolicy::timestamp);
}

// Exits are checked after pending orders within an event. The stop fills at the ask 1.1006, and
// the bid 1.1004 of the same quote is already past the target 1.1003, so the position closes at
// once, even though that is below its entry price.
TEST(PendingFills, AFillOpenedInAnEventIsCheckedForExitInTheSameEvent) {
    BrokerFixture fx;
    fx.price(1.0990, 1.0992, T0);
    Order o = pending(OrderSide::buy, OrderType::stop, 0.1, 1.1000);
    o.take_profit = 1.1003;
    fx.broker.place_order(o, T0);
    const auto fills = fx.price(1.1004, 1.1006, T0 + kSecond);
    ASSERT_EQ(fills.size(), 2u);
    EXPECT_EQ(fills[0].reason, "stop_fill");
    EXPECT_EQ(fills[1].reason, "tp_hit");
    EXPECT_EQ(fills[1].executed_price, 1.1004);
    EXPECT_TRUE(fx.broker.positions().empty());
}

TEST(PendingFills, AnyFailedOpeningRejectsTheOrderAndTheEventGoesOn) {
    // A GBPJPY fill needs a JPY conversion price that the simulation never saw; the margin
    // refusal is the broker's own. Neither may make an order vanish or stop the event.
    BrokerFixture fx(BrokerFixture::base_settings(), 1000.0);
    // This gives GBPJPY a price but leaves JPY without a rate to the account's USD. Both limits
    // lie under the ask of 190.020, so they rest until the next event.
    fx.price(190.000, 190.020, T0, "GBPJPY");
    const Order jpy = fx.broker.place_order(pending(OrderSide::buy, OrderType::limit, 0.1, 189.9, {}, "GBPJPY"), T0);
    const Order big = fx.broker.place_order(pending(OrderSide::buy, OrderType::limit, 5.0, 189.95, {}, "GBPJPY"), T0);
    std::vector<Fill> fills;
    // The vector is declared before the macro so that the fills can be read after it. A conversion
    // error escaping from the event would end the test here.
    ASSERT_NO_THROW(fills = fx.price(189.800, 189.820, T0 + kSecond, "GBPJPY"));
    EXPECT_TRUE(fills.empty());
    EXPECT_TRUE(fx.broker.pending_orders().empty());
    ASSERT_EQ(fx.broker.finished_orders().size(), 2u);
    const Order& first = fx.broker.finished_orders()[0];
    EXPECT_EQ(first.order_id, jpy.order_id);
    EXPECT_EQ(first.status, OrderStatus::rejected);
    // The error text is stored as the order's cancel reason, so its exact wording, with both pair
    // names that were looked up, is part of what the test fixes.
    EXPECT_EQ(first.cancel_reason, "No hay precio disponible para convertir JPY -> USD (se buscó JPYUSD y USDJPY)");
    EXPECT_EQ(fx.broker.finished_orders()[1].order_id, big.order_id);
    EXPECT_EQ(fx.broker.finished_orders()[1].status, OrderStatus::rejected);

    // With the conversion pair known, a small order fills and a too large one is refused for margin
    // in the same event, after which the event still runs its exits.
    fx.price(150.0, 150.02, T0 + 2 * kSecond, "USDJPY");
    fx.broker.place_order(pending(OrderSide::buy, OrderType::limit, 0.1, 150.0, {}, "USDJPY"), T0);
    fx.broker.place_order(pending(OrderSide::buy, OrderType::limit, 50.0, 149.99, {}, "USDJPY"), T0);
    // This order fills at the ask of 149.920 while its stop at 149.95 is already above the bid of
    // 149.900. The event therefore closes it at once, which shows that exits still run after the
    // refusal before it.
    Order exit_soon = pending(OrderSide::buy, OrderType::limit, 0.01, 149.975, {}, "USDJPY");
    exit_soon.stop_loss = 149.95;
    fx.broker.place_order(exit_soon, T0);
    fills = fx.price(149.900, 149.920, T0 + 3 * kSecond, "USDJPY");
    // Three orders trigger but one is refused: at a leverage of 100, 50 lots of USDJPY need 50,000
    // USD of margin against a balance of 1,000. The fills are two entries and one stop exit.
    ASSERT_EQ(fills.size(), 3u);
    EXPECT_EQ(fills[0].reason, "limit_fill");
    EXPECT_EQ(fills[1].reason, "limit_fill");
    EXPECT_EQ(fills[2].reason, "sl_hit");
    // Index 3 because finished orders accumulate through the test: the two rejected GBPJPY orders
    // come first, then the filled 0.1 lot order, then this refusal.
    const Order& refused = fx.broker.finished_orders()[3];
    EXPECT_EQ(refused.status, OrderStatus::rejected);
    // Searching backwards from position 0 can match just at the start, so this is a prefix test
    // and the figures later in the message are left open.
    EXPECT_EQ(refused.cancel_reason->rfind("margen insuficiente para abrir 50.0 lotes de USDJPY", 0), 0u);
}

// A margin call blocks new orders at placement but leaves resting ones alive. The account is built
// by hand to fix the lines at 150 % for the margin call and 50 % for the stop-out, which leaves a
// wide band where the call is active and nothing is closed.
TEST(PendingFills, OrdersStillFillDuringAMarginCallButNewOnesAreRefused) {
    Account account("USD", 1200.0, 100.0, 150.0, 50.0, testing::default_specs());
    SimBroker broker(account, BrokerFixture::base_settings());
    broker.on_price_event(tick("EURUSD", T0, 1.1000, 1.1000));
    broker.place_order(market(OrderSide::buy, 0.5), T0);  // margin 550
    // This order has to be placed before the margin call, because a new one would be refused once
    // the call is active.
    broker.place_order(pending(OrderSide::buy, OrderType::limit, 0.01, 1.0900), T0);
    broker.on_price_event(tick("EURUSD", T0 + kSecond, 1.0950, 1.0950));  // equity 950, used 547.5
    EXPECT_FALSE(broker.margin_call_active());
    broker.on_price_event(tick("EURUSD", T0 + 2 * kSecond, 1.0910, 1.0910));  // 750 / 545.5: 137 %
    EXPECT_TRUE(broker.margin_call_active());
    try {
        broker.place_order(market(OrderSide::buy, 0.01), T0);
        ADD_FAILURE() << "accepted during a margin call";
    } catch (const MarginCallActiveError& e) {
        EXPECT_STREQ(e.what(), "no se aceptan órdenes nuevas: margin call activo");
    }
    // At 1.0900 the open position has lost 500, so equity is 700. With the new fill the used
    // margin is about 556, a level near 126 %: the call stays active and the stop-out line is
    // still far away.
    const auto fills = broker.on_price_event(tick("EURUSD", T0 + 3 * kSecond, 1.0900, 1.0900));
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].reason, "limit_fill");
    EXPECT_TRUE(broker.margin_call_active());
}

// ---- Exits ------------------------------------------------------------------------------------

struct StopCase {
    // The expected exit is the price before slippage; the test subtracts the one configured point
    // itself.
    StopFillMode mode;
    bool gap_at_open;  // the bar opens below the stop
    double expected_exit;
};

// The position's stop is at 1.0990 and the bid goes to 1.0985. When the path crosses the stop
// inside the bar, the mode chooses between the level and the price of the event; when the bar
// opens past the stop, both modes give the opening price.
TEST(PositionExits, StopFillInsideAnM1BarFollowsTheStopFillMode) {
    const std::vector<StopCase> cases = {
        {StopFillMode::at_level, false, 1.0990},
        {StopFillMode::at_level, true, 1.0985},
        {StopFillMode::next_event, false, 1.0985},
        {StopFillMode::next_event, true, 1.0985},
    };
    const common::UtcMicros bar = at(2024, 1, 3, 10, 1);
    for (const auto& c : cases) {
        BrokerFixture fx(settings_with(c.mode, IntrabarResolution::path, {SlippageMode::fixed, 1.0, 0.0}));
        // The last sub-event of the bar before supplies the price for the market order, so that
        // the bar under test starts afresh at sub-event 0.
        fx.broker.on_price_event(sub_event("EURUSD", bar - 60 * kSecond, 3, 1.1000, 0.0002, 1.1005, 1.0998));
        fx.broker.place_order(market(OrderSide::buy, 0.1, 1.0990), T0);
        std::vector<Fill> fills;
        if (c.gap_at_open) {
            // bearish bar opening at 1.0985: open, low, high, close
            fills = fx.broker.on_price_event(sub_event("EURUSD", bar, 0, 1.0985, 0.0002, 1.0995, 1.0980));
        } else {
            // This event already carries the bar's low of 1.0985, under the stop, yet it must
            // close nothing: in path mode the position is checked against the price reached so
            // far, 1.0995.
            fills = fx.broker.on_price_event(sub_event("EURUSD", bar, 0, 1.0995, 0.0002, 1.1000, 1.0985));
            ASSERT_TRUE(fills.empty());
            fills = fx.broker.on_price_event(sub_event("EURUSD", bar, 1, 1.0985, 0.0002, 1.1000, 1.0985));
        }
        ASSERT_EQ(fills.size(), 1u);
        EXPECT_EQ(fills[0].reason, "sl_hit");
        EXPECT_EQ(fills[0].requested_price, 1.0990);
        // Closing a buy is a sale, so slippage lowers the price. The level fill becomes 1.0990 -
        // 0.00001 = 1.09899 and the others 1.09849.
        EXPECT_DOUBLE_EQ(fills[0].executed_price, c.expected_exit - kTick) << to_string(c.mode) << c.gap_at_open;
    }
}

struct BarCase {
    IntrabarResolution resolution;
    bool bullish;
    std::string expected_reason;
};

// Both the stop at 1.0990 and the target at 1.1010 lie within the bar's range of 1.0985 to 1.1015.
// In path mode the extreme visited first decides, so a bullish bar hits the target; in worst-case
// mode the stop wins for both directions.
TEST(PositionExits, BothLevelsInsideOneBarFollowPathOrWorstCase) {
    const std::vector<BarCase> cases = {
        {IntrabarResolution::path, true, "tp_hit"},
        {IntrabarResolution::worst_case, true, "sl_hit"},
        {IntrabarResolution::path, false, "sl_hit"},
        {IntrabarResolution::worst_case, false, "sl_hit"},
    };
    const common::UtcMicros bar = at(2024, 1, 3, 10, 1);
    for (const auto& c : cases) {
        BrokerFixture fx(settings_with(StopFillMode::at_level, c.resolution));
        fx.broker.on_price_event(sub_event("EURUSD", bar - 60 * kSecond, 3, 1.1000, 0.0002, 1.1001, 1.0999));
        fx.broker.place_order(market(OrderSide::buy, 0.1, 1.0990, 1.1010), T0);
        // bullish: open 1.1000, high 1.1015, low 1.0985, close 1.1005; bearish mirrors high and low.
        const std::vector<double> path = c.bullish ? std::vector<double>{1.1000, 1.1015, 1.0985, 1.1005}
                                                   : std::vector<double>{1.1000, 1.0985, 1.1015, 1.0995};
        std::vector<Fill> all;
        // The four sub-events are sent even after the position has closed. The check for a single
        // fill then also shows that the second level, reached later in the bar, closes nothing
        // more.
        for (int i = 0; i < 4; ++i) {
            auto f = fx.broker.on_price_event(sub_event("EURUSD", bar, i, path[i], 0.0002, 1.1015, 1.0985));
            all.insert(all.end(), f.begin(), f.end());
        }
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].reason, c.expected_reason) << c.bullish << " " << to_string(c.resolution);
    }
}

TEST(PositionExits, ATickReachingBothLevelsClosesAtTheStop) {
    BrokerFixture fx;
    fx.price(1.1000, 1.1002, T0);
    // A sell whose stop and target a single crossed quote reaches at once.
    fx.broker.place_order(market(OrderSide::sell, 0.1, 1.1010, 1.0990), T0);
    const auto fills = fx.price(1.0980, 1.1020, T0 + kSecond);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].reason, "sl_hit");
    EXPECT_EQ(fills[0].executed_price, 1.1020);  // worse of the level and the ask
}

TEST(PositionExits, ExcursionsAndSpreadAreTrackedWhileOpen) {
    BrokerFixture fx;
    fx.price(1.1000, 1.1002, T0);
    fx.broker.place_order(market(OrderSide::buy, 1.0), T0);
    // The events while the position is open are one microsecond apart. Their spreads are 30 and 10
    // points, which gives the average of 20; the event before the opening is not counted, hence a
    // spread count of 2.
    fx.price(1.0990, 1.0993, T0 + 1);
    fx.price(1.1020, 1.1021, T0 + 2);
    const Position p = fx.broker.positions()[0];
    EXPECT_EQ(p.worst_price, 1.0990);
    EXPECT_EQ(p.best_price, 1.1020);
    EXPECT_EQ(p.spread_count, 2);
    // No new price comes with the close, so it fills at the last bid seen, 1.1020.
    const Fill f = fx.broker.close_position(p.position_id, T0 + 3);
    const ClosedTrade t = fx.broker.journal().trades()[0];
    EXPECT_NEAR(t.avg_spread_points, 20.0, 1e-6);
    // The entry was the ask, 1.1002. One lot of EURUSD earns 1 USD per point, so dividing by the
    // point size gives money directly: -120 for the worst bid of 1.0990 and +180 for the best of
    // 1.1020.
    EXPECT_DOUBLE_EQ(t.mae_account_currency, (1.0990 - 1.1002) / kTick);
    EXPECT_DOUBLE_EQ(t.mfe_account_currency, (1.1020 - 1.1002) / kTick);
    EXPECT_EQ(t.mode, "tick");
    EXPECT_EQ(f.executed_price, 1.1020);
}

// The three distances are in points from an entry at 1.10000: the stop trails 10 behind the bid,
// starts once the gain is 20, and moves when it can improve by at least 5. Zero spread keeps bid
// and ask equal, so the numbers can be read directly.
TEST(PositionExits, TrailingWaitsForActivationAndMovesInSteps) {
    BrokerFixture fx;
    fx.price(1.10000, 1.10000, T0);
    Order o = market(OrderSide::buy, 0.1);
    o.trailing_stop_points = 10;
    o.trailing_activation_points = 20;
    o.trailing_step_points = 5;
    fx.broker.place_order(o, T0);
    const std::string pid = fx.broker.positions()[0].position_id;
    EXPECT_FALSE(fx.broker.positions()[0].trailing_active);

    struct Step {
        double bid;
        std::optional<double> stop;
    };
    // The rows depend on one another because they drive the same position. A stop stays where an
    // earlier row put it until a bid improves it by the step.
    const std::vector<Step> steps = {
        {1.10019, std::nullopt},  // 19 points: not yet active
        {1.10020, 1.10010},       // active at 20: first stop
        {1.10024, 1.10010},       // 4 points better: below the step
        {1.10025, 1.10015},       // 5 points better
        {1.10021, 1.10015},       // never backwards
        {1.10040, 1.10030},
    };
    common::UtcMicros ts = T0;
    for (const auto& s : steps) {
        ts += kSecond;
        fx.price(s.bid, s.bid, ts);
        const Position& p = fx.broker.position(pid);
        if (s.stop) {
            ASSERT_TRUE(p.stop_loss.has_value()) << s.bid;
            EXPECT_NEAR(*p.stop_loss, *s.stop, 1e-12) << s.bid;
        } else {
            EXPECT_FALSE(p.stop_loss.has_value()) << s.bid;
        }
    }
    // The last stop is 1.10030, so a bid one point under it closes the position. The reason given
    // is the trailing stop, not an ordinary stop hit.
    const auto fills = fx.price(1.10029, 1.10029, ts + kSecond);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].reason, "trailing_stop");
    const ClosedTrade t = fx.broker.journal().trades()[0];
    EXPECT_FALSE(t.sl_moved);  // never set for a trailing position
    EXPECT_EQ(t.close_reason, CloseReason::trailing_stop);
}

// Three legs of 0.1 lot share one stop, and a leg's target moves the remaining stops to break-even
// when the bid leaves room for it. The first target is set too close to the entry on purpose, so
// that the refused move and the later retry are both seen.
TEST(PositionExits, TakeProfitOfABracketLegMovesTheOthersToBreakEvenWhenPriceAllows) {
    BrokerSettings s = BrokerFixture::base_settings();
    testing::set_fields(*s.symbols, "EURUSD", {{"commission_per_lot", 7.0}});
    BrokerFixture fx(s);
    fx.price(1.09980, 1.10000, T0);
    BracketRequest r;
    r.symbol = "EURUSD";
    r.total_volume = 0.3;
    r.stop_loss = 1.0950;
    r.take_profits = {{1.0 / 3, 1.1002}, {1.0 / 3, 1.1030}, {1.0 / 3, 1.1050}};
    r.be_on_tp1 = true;
    r.be_plus_pips = 1.0;
    r.timestamp = T0;
    fx.broker.place_bracket_order(r);
    // Break-even covers the commission too. At 7.0 per lot for each of the two sides, a lot costs
    // 14, or 1.4 pips at 10 USD per pip; the requested extra pip makes 2.4 pips over the entry at
    // 1.1.
    const double be = 1.1 + (1.4 + 1.0) * 0.0001;  // 1.10024

    // A bid of 1.1002 closes the first leg; the break-even stop 1.10024 is above the bid and is
    // refused for now, so the other legs keep their stop.
    auto fills = fx.price(1.1002, 1.1004, T0 + kSecond);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].reason, "tp_hit");
    ASSERT_EQ(fx.broker.positions().size(), 2u);
    for (const auto& p : fx.broker.positions()) EXPECT_EQ(p.stop_loss, 1.0950);

    // The second target: the last leg now moves to break-even.
    fills = fx.price(1.1030, 1.1032, T0 + 2 * kSecond);
    ASSERT_EQ(fills.size(), 1u);
    ASSERT_EQ(fx.broker.positions().size(), 1u);
    EXPECT_DOUBLE_EQ(*fx.broker.positions()[0].stop_loss, be);
    // Back to that level: closed at break-even plus one pip, as a stop.
    fills = fx.price(1.1002, 1.1004, T0 + 3 * kSecond);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].reason, "sl_hit");
    EXPECT_TRUE(fx.broker.journal().trades().back().sl_moved);
    // The bid of 1.1002 is 2 pips over the entry, worth 2.00 on 0.1 lot. That is more than the
    // leg's 1.40 of commission, so the trade ends positive.
    EXPECT_GT(fx.broker.journal().trades().back().pnl_account_currency, 0.0);
}

// ---- Take-profit and limit fills on each kind of event --------------------------------------

// How the event that reaches a level is made: a tick, a bar's first sub-event (the bar opens past
// the level), or a later sub-event of a bar that opened at 1.1000 and moved to the level.
enum class Reach { tick, bar_open, inside_bar };

struct LevelFillCase {
    const char* name;
    // Places the orders after an event at 1.1000 / 1.1002 and may step the broker further.
    std::function<void(BrokerFixture&, common::UtcMicros)> place;
    double touched_bid;                      // of the event that reaches the levels
    std::vector<std::string> reasons;        // of the fills of that event, in order
    std::vector<double> levels;              // their requested levels
    std::vector<double> touched_fill_price;  // where they fill on a tick or a bar's first event
};

// A target or a limit that the path inside an M1 bar crosses fills at its level; a tick or a bar
// that opens past it fills at the better price reached, as a gap allows. Neither gets slippage,
// and the stop fill mode does not change them.
TEST(LevelFills, TargetsAndLimitsFillAtTheirLevelInsideABarAndBetterOnAGap) {
    // Shared by the events and the expected asks. Writing an expected ask as 1.0985 + kSpread
    // repeats the addition, which matters because the fill prices are compared exactly.
    constexpr double kSpread = 0.0002;
    const auto buy_with_target = [](BrokerFixture& fx, common::UtcMicros t) {
        fx.broker.place_order(market(OrderSide::buy, 0.1, 1.0950, 1.1010), t);
    };
    const auto sell_with_target = [](BrokerFixture& fx, common::UtcMicros t) {
        fx.broker.place_order(market(OrderSide::sell, 0.1, 1.1050, 1.0990), t);
    };
    const auto bracket = [](OrderSide side, OrderType type, std::optional<double> price,
                            std::vector<std::pair<double, double>> targets, double stop) {
        // The parameters are captured by value because the returned function is stored in the case
        // table and runs after this call has ended; references to them would dangle.
        return [=](BrokerFixture& fx, common::UtcMicros t) {
            BracketRequest r;
            r.symbol = "EURUSD";
            r.side = side;
            r.order_type = type;
            r.price = price;
            r.total_volume = 0.2;
            r.stop_loss = stop;
            r.take_profits = targets;
            r.timestamp = t;
            fx.broker.place_bracket_order(r);
        };
    };
    // Sell targets and buy limits are matched against the ask, so their price on a gap is the
    // touched bid plus the spread: 1.0987 for a bid of 1.0985. The limit-entry brackets put their
    // targets out of reach, so the event returns the two entries and no exit.
    const std::vector<LevelFillCase> cases = {
        {"buy take profit", buy_with_target, 1.1015, {"tp_hit"}, {1.1010}, {1.1015}},
        {"sell take profit", sell_with_target, 1.0985, {"tp_hit"}, {1.0990}, {1.0985 + kSpread}},
        {"buy limit",
         [](BrokerFixture& fx, common::UtcMicros t) {
             fx.broker.place_order(pending(OrderSide::buy, OrderType::limit, 0.1, 1.0990), t);
         },
         1.0985,
         {"limit_fill"},
         {1.0990},
         {1.0985 + kSpread}},
        {"sell limit",
         [](BrokerFixture& fx, common::UtcMicros t) {
             fx.broker.place_order(pending(OrderSide::sell, OrderType::limit, 0.1, 1.1010), t);
         },
         1.1015,
         {"limit_fill"},
         {1.1010},
         {1.1015}},
        {"buy stop-limit once it is a limit",
         [](BrokerFixture& fx, common::UtcMicros t) {
             // The ask is first brought under the trigger at 1.1000, so that the order is placed
             // while untriggered. The next event's ask of 1.1002 triggers it but stays above the
             // limit of 1.0990, which leaves a resting limit for the event under test.
             fx.price(1.0995, 1.0997, t);
             fx.broker.place_order(pending(OrderSide::buy, OrderType::stop_limit, 0.1, 1.1000, 1.0990), t);
             fx.price(1.1000, 1.1002, t + kSecond);  // triggered: a buy limit at 1.0990
         },
         1.0985,
         {"limit_fill"},
         {1.0990},
         {1.0985 + kSpread}},
        {"sell stop-limit once it is a limit",
         [](BrokerFixture& fx, common::UtcMicros t) {
             // The mirror of the buy case: the bid starts above the trigger at 1.1000 and then
             // falls to it. The resulting sell limit at 1.1010 is above that bid and keeps
             // waiting.
             fx.price(1.1005, 1.1007, t);
             fx.broker.place_order(pending(OrderSide::sell, OrderType::stop_limit, 0.1, 1.1000, 1.1010), t);
             fx.price(1.1000, 1.1002, t + kSecond);  // triggered: a sell limit at 1.1010
         },
         1.1015,
         {"limit_fill"},
         {1.1010},
         {1.1015}},
        {"buy bracket, both legs' targets",
         bracket(OrderSide::buy, OrderType::market, {}, {{0.5, 1.1005}, {0.5, 1.1010}}, 1.0950),
         1.1015,
         {"tp_hit", "tp_hit"},
         {1.1005, 1.1010},
         {1.1015, 1.1015}},
        {"sell bracket, both legs' targets",
         bracket(OrderSide::sell, OrderType::market, {}, {{0.5, 1.0995}, {0.5, 1.0990}}, 1.1050),
         1.0985,
         {"tp_hit", "tp_hit"},
         {1.0995, 1.0990},
         {1.0985 + kSpread, 1.0985 + kSpread}},
        {"buy bracket with a limit entry",
         bracket(OrderSide::buy, OrderType::limit, 1.0990, {{0.5, 1.1030}, {0.5, 1.1040}}, 1.0950),
         1.0985,
         {"limit_fill", "limit_fill"},
         {1.0990, 1.0990},
         {1.0985 + kSpread, 1.0985 + kSpread}},
        {"sell bracket with a limit entry",
         bracket(OrderSide::sell, OrderType::limit, 1.1010, {{0.5, 1.0970}, {0.5, 1.0960}}, 1.1050),
         1.1015,
         {"limit_fill", "limit_fill"},
         {1.1010, 1.1010},
         {1.1015, 1.1015}},
    };
    const common::UtcMicros bar = at(2024, 1, 3, 10, 1);
    for (const StopFillMode stop_mode : {StopFillMode::at_level, StopFillMode::next_event}) {
        for (const Reach reach : {Reach::tick, Reach::bar_open, Reach::inside_bar}) {
            for (const LevelFillCase& c : cases) {
                SCOPED_TRACE(std::string(c.name) + ", " + std::string(to_string(stop_mode)) + ", reached by " +
                             (reach == Reach::tick       ? "a tick"
                              : reach == Reach::bar_open ? "a bar's open"
                                                         : "a bar's path"));
                // Two points of slippage are configured so that a target or limit wrongly sent
                // through the slippage model would miss its exact expected price.
                BrokerFixture fx(settings_with(stop_mode, IntrabarResolution::path, {SlippageMode::fixed, 2.0, 0.0}));
                const common::UtcMicros before = bar - 60 * kSecond;
                fx.price(1.1000, 1.1000 + kSpread, before);
                c.place(fx, before);
                // The bar's range has to contain both its reference price of 1.1000 and the
                // touched bid, whichever way the case moves.
                const double hi = std::max(1.1000, c.touched_bid);
                const double lo = std::min(1.1000, c.touched_bid);
                std::vector<Fill> fills;
                if (reach == Reach::tick) {
                    fills = fx.price(c.touched_bid, c.touched_bid + kSpread, bar + 15 * kSecond);
                } else if (reach == Reach::bar_open) {
                    fills = fx.broker.on_price_event(sub_event("EURUSD", bar, 0, c.touched_bid, kSpread, hi, lo));
                } else {
                    // The opening sub-event already carries the range that includes the level, but
                    // its own price is still 1.1000. It must fill nothing, or the next event would
                    // not be the one that crosses the level.
                    ASSERT_TRUE(fx.broker.on_price_event(sub_event("EURUSD", bar, 0, 1.1000, kSpread, hi, lo)).empty());
                    fills = fx.broker.on_price_event(sub_event("EURUSD", bar, 1, c.touched_bid, kSpread, hi, lo));
                }
                ASSERT_EQ(fills.size(), c.reasons.size());
                for (std::size_t i = 0; i < fills.size(); ++i) {
                    // For the buy target at 1.1010 and a bid of 1.1015, the path inside the bar
                    // gives 1.1010, while a tick or the bar's open gives 1.1015.
                    const double expected = reach == Reach::inside_bar ? c.levels[i] : c.touched_fill_price[i];
                    EXPECT_EQ(fills[i].reason, c.reasons[i]);
                    EXPECT_EQ(fills[i].requested_price, c.levels[i]);
                    EXPECT_EQ(fills[i].executed_price, expected);
                    // For limit fills the recorded slippage is the plain difference from the
                    // level: zero inside the bar, and on a gap the improvement, for example 1.0987
                    // - 1.0990 = -0.0003 for the buy limit.
                    if (c.reasons[i] == "limit_fill") EXPECT_EQ(fills[i].slippage_applied, expected - c.levels[i]);
                }
            }
        }
    }
}

// ---- Swap -------------------------------------------------------------------------------------

struct SwapCase {
    std::string name;
    common::UtcMicros open;
    common::UtcMicros next;
    std::optional<std::string> triple_day;
    // Counted in daily charges, not calendar days: a triple day adds 3 and a weekend date adds
    // nothing.
    double expected_days;
};

// The charge covers the dates entered between two events, even when no event arrived on some of
// them. Two weeks from Monday 1 to Monday 15 January enter ten weekdays, and the two Wednesdays
// among them count triple: 10 + 2 * 2 = 14. The day's name is matched without regard to case, and
// an unknown name simply means no triple day.
TEST(Rollover, SwapChargesEachWeekdayPassedWithTheTripleDay) {
    const std::vector<SwapCase> cases = {
        {"wed to fri, no data thursday", at(2024, 1, 3, 12), at(2024, 1, 5, 9), std::nullopt, 2},
        {"fri to mon over the weekend", at(2024, 1, 5, 12), at(2024, 1, 8, 9), std::nullopt, 1},
        {"same day", at(2024, 1, 3, 12), at(2024, 1, 3, 23), std::nullopt, 0},
        {"wednesday triple", at(2024, 1, 2, 12), at(2024, 1, 3, 1), "WEDNESDAY", 3},
        {"tue to thu with triple wednesday", at(2024, 1, 2, 12), at(2024, 1, 4, 1), "wednesday", 4},
        {"unknown triple name", at(2024, 1, 2, 12), at(2024, 1, 3, 1), "mittwoch", 1},
        {"two weeks", at(2024, 1, 1, 12), at(2024, 1, 15, 1), "wednesday", 14},
    };
    for (const auto& c : cases) {
        BrokerSettings s = BrokerFixture::base_settings();
        common::ojson changes = {{"swap_long", -2.5}, {"swap_short", 1.0}};
        if (c.triple_day) changes["swap_triple_day"] = *c.triple_day;
        testing::set_fields(*s.symbols, "EURUSD", changes);
        BrokerFixture fx(s);
        fx.price(1.1, 1.1, c.open);
        fx.broker.place_order(market(OrderSide::buy, 2.0), c.open);
        fx.broker.place_order(market(OrderSide::sell, 1.0), c.open);
        fx.price(1.1, 1.1, c.next);
        const auto ps = fx.broker.positions();
        EXPECT_DOUBLE_EQ(ps[0].swap_accumulated, -2.5 * 2.0 * c.expected_days) << c.name;
        EXPECT_DOUBLE_EQ(ps[1].swap_accumulated, 1.0 * c.expected_days) << c.name;
        // Swap is booked to the balance at the rollover, while the positions are still open. The 2
        // lot buy pays 5 a day and the 1 lot sell earns 1, so 14 charged days leave 10000 - 56 =
        // 9944.
        EXPECT_DOUBLE_EQ(fx.account.balance, 10000.0 + (-5.0 + 1.0) * c.expected_days) << c.name;
    }
}

// With the boundary at 22:00 the charge comes without a change of calendar date. 21:59 is still
// free and an event at exactly 22:00 already pays.
TEST(Rollover, TheRolloverHourShiftsTheDailyBoundary) {
    BrokerSettings s = BrokerFixture::base_settings();
    s.rollover_hour_utc = 22;
    testing::set_fields(*s.symbols, "EURUSD", {{"swap_long", -1.0}});
    BrokerFixture fx(s);
    fx.price(1.1, 1.1, at(2024, 1, 3, 12));
    fx.broker.place_order(market(OrderSide::buy, 1.0), at(2024, 1, 3, 12));
    fx.price(1.1, 1.1, at(2024, 1, 3, 21, 59));
    EXPECT_EQ(fx.broker.positions()[0].swap_accumulated, 0.0);
    fx.price(1.1, 1.1, at(2024, 1, 3, 22));
    EXPECT_EQ(fx.broker.positions()[0].swap_accumulated, -1.0);  // Wednesday's rollover date
}

// ---- Stop-out -----------------------------------------------------------------------------------

TEST(StopOut, ClosesTheWorstPositionsFirstUntilTheLevelRecovers) {
    BrokerFixture fx(BrokerFixture::base_settings(), 3000.0);
    fx.price(1.1000, 1.1000, T0);
    fx.price(150.00, 150.00, T0, "USDJPY");
    fx.broker.place_order(market(OrderSide::buy, 1.0), T0);                    // margin 1100
    fx.broker.place_order(market(OrderSide::sell, 0.5), T0);                   // margin 550
    fx.broker.place_order(market(OrderSide::buy, 0.1, {}, {}, "USDJPY"), T0);  // margin 100
    // A copy taken before the prices fall, so that the closed position can still be identified by
    // its id afterwards.
    const auto ids = fx.broker.positions();
    // EURUSD falls 200 pips: the buy loses 2000 and the sell gains 1000. Equity 2000, used 1710:
    // level 117 %. Then 300 more pips: buy -5000, sell +2500, equity 500, used ~1700: 29 %.
    auto fills = fx.price(1.0800, 1.0800, T0 + kSecond);
    EXPECT_TRUE(fills.empty());
    fills = fx.price(1.0500, 1.0500, T0 + 2 * kSecond);
    // Closing the buy turns its loss of 5000 into balance, so equity stays at 500 while the used
    // margin drops to about 625. The level rises to 80 %, and the other two positions survive.
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].reason, "stop_out");
    EXPECT_EQ(fills[0].position_id, ids[0].position_id);
    // A stop-out has no order level behind it, so the fill reports the price it got as the
    // requested one.
    EXPECT_EQ(fills[0].requested_price, fills[0].executed_price);
    ASSERT_EQ(fx.broker.positions().size(), 2u);
    // The flag keeps the level measured before the stop-out until the next event.
    EXPECT_TRUE(fx.broker.margin_call_active());
}

// The margin is worked out again after anything that moves it, also when the price has not
// moved: the balance, the positions, a position's volume, the leverage and the lines. Each change
// puts the level below the stop-out line at the same price, a second after an event that found
// it far above (181 %).
TEST(StopOut, ComesAtTheSamePriceOnceTheBalancePositionsLeverageOrLinesChange) {
    // The starting level is 2000 / 1100. Taking 1500 from the balance leaves 500 / 1100, about 45
    // %; three more lots, or a volume of 4, give 2000 / 4400, also 45 %; a leverage of 20 raises
    // the margin to 5500, about 36 %. The last change leaves the level alone and lifts the lines
    // over it to 190 %.
    const std::vector<std::pair<const char*, std::function<void(BrokerFixture&)>>> changes = {
        {"balance", [](BrokerFixture& fx) { fx.account.balance -= 1500.0; }},
        {"another position",
         [](BrokerFixture& fx) {
             // Restoring the position puts it straight into the broker. An order for 3 lots would
             // need 3300 of margin with about 900 free and would be refused.
             fx.broker.restore_position(Position{
                 .symbol = "EURUSD", .side = OrderSide::buy, .volume = 3.0, .open_price = 1.1, .open_time = T0});
         }},
        {"volume", [](BrokerFixture& fx) { fx.broker.position(fx.broker.positions()[0].position_id).volume = 4.0; }},
        {"leverage", [](BrokerFixture& fx) { fx.account.leverage = 20.0; }},
        {"lines",
         [](BrokerFixture& fx) {
             fx.account.margin_call_level_pct = 190.0;
             fx.account.stop_out_level_pct = 190.0;
         }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        BrokerFixture fx(BrokerFixture::base_settings(), 2000.0);
        fx.price(1.1000, 1.1000, T0);
        fx.broker.place_order(market(OrderSide::buy, 1.0), T0);  // margin 1100
        // Three events at an unchanged price return nothing, so the stop-out on the fourth can
        // come from the change alone and not from the price.
        for (int i = 1; i <= 3; ++i) EXPECT_TRUE(fx.price(1.1000, 1.1000, T0 + i * kSecond).empty());
        change(fx);
        const auto fills = fx.price(1.1000, 1.1000, T0 + 4 * kSecond);
        EXPECT_TRUE(!fills.empty() && fills[0].reason == "stop_out");
    }
}

// The stop-out closes one position, measures again and stops when the level is back over the line.
// After the one-lot buy goes, equity of 500 against 545 of margin is about 92 %, so the half lot
// stays open under a margin call until the next fall.
TEST(StopOut, KeepsClosingWhileBelowAndSkipsSymbolsWithoutPrice) {
    BrokerFixture fx(BrokerFixture::base_settings(), 2000.0);
    fx.price(1.1000, 1.1000, T0);
    fx.broker.place_order(market(OrderSide::buy, 1.0), T0);
    fx.broker.place_order(market(OrderSide::buy, 0.5), T0);
    // A restored position of a symbol that has no price: worth 0 and never closed by the stop-out.
    fx.broker.restore_position(
        Position{.symbol = "GBPJPY", .side = OrderSide::buy, .volume = 1.0, .open_price = 190.0, .open_time = T0});
    auto fills = fx.price(1.0900, 1.0900, T0 + kSecond);  // equity 500, used 1635: the lot goes
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].volume, 1.0);
    EXPECT_TRUE(fx.broker.margin_call_active());
    // The remaining half lot has now lost 1000, which is the whole balance left after the first
    // closing. Equity is 0 and it is closed as well.
    fills = fx.price(1.0800, 1.0800, T0 + 2 * kSecond);
    ASSERT_EQ(fills.size(), 1u);
    EXPECT_EQ(fills[0].volume, 0.5);
    ASSERT_EQ(fx.broker.positions().size(), 1u);
    EXPECT_EQ(fx.broker.positions()[0].symbol, "GBPJPY");
}

// ---- Quiet events -------------------------------------------------------------------------------

// An event that the bounds worked out once call quiet is one that the whole check calls quiet,
// and it leaves the broker as that check does: at the positions' levels, at the rollover, at
// the margin box's corners and far beyond them. The levels lie inside the margin box, which
// would otherwise hide a level left out. States that leave no bounds answer none.
TEST(QuietEvents, AnEventWithinTheBoundsIsOneTheWholeCheckProcessesAlike) {
    struct Case {
        const char* name;
        double balance;
        std::function<void(BrokerFixture&)> open;
        // Whether the broker can give bounds in this state. A trailing stop or a resting order
        // means it must answer with none.
        bool bounded;
    };
    const std::vector<Case> cases = {
        {"flat", 10000.0, [](BrokerFixture&) {}, true},
        {"a buy with its stop and target", 10000.0,
         [](BrokerFixture& fx) { fx.broker.place_order(market(OrderSide::buy, 1.0, 1.0975, 1.1030), T0); }, true},
        {"a sell with its stop and target", 10000.0,
         [](BrokerFixture& fx) { fx.broker.place_order(market(OrderSide::sell, 1.0, 1.1030, 1.0975), T0); }, true},
        {"a buy and a sell", 10000.0,
         [](BrokerFixture& fx) {
             fx.broker.place_order(market(OrderSide::buy, 0.5, 1.0970), T0);
             fx.broker.place_order(market(OrderSide::sell, 0.2, std::nullopt, 1.0980), T0);
         },
         true},
        {"near the margin lines", 1300.0,
         [](BrokerFixture& fx) { fx.broker.place_order(market(OrderSide::buy, 1.0), T0); }, true},
        {"a trailing stop", 10000.0,
         [](BrokerFixture& fx) {
             Order o = market(OrderSide::buy, 0.1);
             o.trailing_stop_points = 10;
             fx.broker.place_order(o, T0);
         },
         false},
        {"a pending order", 10000.0,
         [](BrokerFixture& fx) { fx.broker.place_order(pending(OrderSide::buy, OrderType::limit, 1.0, 1.0900), T0); },
         false},
    };
    const Symbol eurusd("EURUSD");
    constexpr double kSpread = 0.0002;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrokerSettings settings = BrokerFixture::base_settings();
        settings.rollover_hour_utc = 22;
        BrokerFixture fx(settings, c.balance);
        fx.price(1.1000, 1.1000 + kSpread, T0);
        c.open(fx);
        // The bounds are asked for after an event has been processed with the position open. They
        // stay valid for the trials below because the broker is rolled back to this same state
        // after each one.
        fx.price(1.1001, 1.1001 + kSpread, T0 + kSecond);
        const std::optional<QuietPriceBounds> bounds = fx.broker.quiet_bounds(eurusd.id());
        ASSERT_EQ(bounds.has_value(), c.bounded);
        if (!bounds) continue;
        // The time limit is the next rollover: from shortly after 10:00 with a rollover hour of
        // 22, that is 22:00 on the same date.
        EXPECT_EQ(bounds->until, at(2024, 1, 3, 22));

        // Bids at and beside every bound, with the ask a spread above; asks likewise.
        std::vector<double> levels = {
            1.1001,           1.1001 * 0.99, 1.1001 * 1.01, bounds->bid_above, bounds->bid_below, bounds->ask_above,
            bounds->ask_below};
        if (bounds->margin) {
            levels.insert(levels.end(), {bounds->margin->bid_low, bounds->margin->bid_high, bounds->margin->ask_low,
                                         bounds->margin->ask_high});
        }
        std::vector<std::pair<double, double>> prices;
        for (const double level : levels) {
            // A side that nothing limits has an infinite bound, as can happen with no position
            // open. It has no neighbouring price to try.
            if (!std::isfinite(level)) continue;
            // The nearest representable values on both sides of a bound are tried along with the
            // bound itself, so a strict comparison swapped for an inclusive one would show up.
            for (const double v : {std::nextafter(level, 0.0), level, std::nextafter(level, 2.0)}) {
                prices.emplace_back(v, v + kSpread);
                prices.emplace_back(v - kSpread, v);
            }
        }
        int held = 0;
        // An ordinary moment, the last microsecond before the rollover, and the rollover itself,
        // where swap may fall due.
        for (const common::UtcMicros ts : {T0 + 2 * kSecond, bounds->until - 1, bounds->until}) {
            for (const auto& [bid, ask] : prices) {
                const PriceEvent e = tick(eurusd, ts, bid, ask);
                const BrokerSnapshot before = fx.broker.capture_state();
                // The overload with bounds compares the event with limits worked out earlier; the
                // one without them, further down, does the whole check. Both start from the same
                // captured state, so their results can be compared.
                const bool within = fx.broker.on_quiet_price_event(e, *bounds);
                const BrokerSnapshot after_bounds = fx.broker.capture_state();
                fx.broker.restore_state(before);
                if (!within) {
                    // A refused event must leave positions and latest prices as they were, so that
                    // it can still be processed in full. The whole check is not asked to refuse it
                    // too: the bounds may be narrower than needed, but not wider.
                    EXPECT_EQ(after_bounds.positions, before.positions);
                    EXPECT_EQ(after_bounds.latest_prices, before.latest_prices);
                    continue;
                }
                ++held;
                EXPECT_TRUE(bounds->hold(e));
                // This is the direction that matters: whatever the bounds accept, the whole check
                // must accept as well. Otherwise an exit, a swap charge or a margin change would
                // be passed over.
                ASSERT_TRUE(fx.broker.on_quiet_price_event(e)) << bid << " " << ask << " at " << ts;
                const BrokerSnapshot after_check = fx.broker.capture_state();
                fx.broker.restore_state(before);
                EXPECT_EQ(after_bounds.positions, after_check.positions);
                EXPECT_EQ(after_bounds.latest_prices, after_check.latest_prices);
                EXPECT_EQ(after_bounds.margin_call_active, after_check.margin_call_active);
            }
        }
        // Without at least one accepted event the comparisons above would not have run, and the
        // case would pass without testing anything.
        EXPECT_GT(held, 0);
    }
}

}  // namespace
}  // namespace corvane::engine
