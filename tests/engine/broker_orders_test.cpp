/*
 * Exercises a simulated broker through its public calls: placing, modifying and cancelling orders,
 * brackets, margin, slippage, closing, and moving a stop to break-even. A test publishes a bid and
 * ask through the fixture, sends a request, then reads back positions, pending orders, fills or
 * the journal, or compares the text of the refusal. Quotes must come first, since orders are
 * refused until a price is known. Refusal texts are compared whole, so their wording, the number
 * format and the order in which the broker runs its checks are all pinned here.
 */
#include <gtest/gtest.h>

#include <functional>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "engine_test_support.hpp"

namespace corvane::engine {
namespace {

using testing::at;
using testing::BrokerFixture;
using testing::market;
using testing::pending;

// Shared start time. Tests that need a later moment add microseconds to it, so time moves forward
// within a test.
const common::UtcMicros T0 = at(2024, 1, 3, 10);  // a Wednesday

// Runs the call and turns its outcome into a string, so accepted and refused cases can share one
// EXPECT_EQ. Only BrokerError is caught; an unrelated exception escapes and fails the test.
// Effects of an accepted call stay in the broker.
std::string refusal(const std::function<void()>& f) {
    try {
        f();
    } catch (const BrokerError& e) {
        return e.what();
    }
    return "<no error>";
}

// Common starting state with bid 1.1 and ask 1.1002, a spread of 20 points of 0.00001. Tests that
// need their own settings or balance use plain TEST and build a fixture themselves.
class BrokerOrders : public ::testing::Test {
protected:
    void SetUp() override { fx.price(1.10000, 1.10020, T0); }
    BrokerFixture fx;
    // Must stay declared after fx: members are initialised in declaration order, and this
    // reference binds to a broker inside fx.
    SimBroker& b = fx.broker;
};

TEST(BrokerEntry, OrdersBeforeTheFirstPriceAreRefusedAfterTheVolumeCheck) {
    BrokerFixture fx;
    EXPECT_EQ(refusal([&] { fx.broker.place_order(market(OrderSide::buy, 0.1), T0); }),
              "no hay precio conocido de EURUSD todavía");
    // Both faults are present here, no price and a volume of 1.5 lot steps. Getting the volume
    // message proves that the volume check runs first.
    EXPECT_EQ(refusal([&] { fx.broker.place_order(market(OrderSide::buy, 0.015), T0); }),
              "orden: volumen 0.015 no es múltiplo de lot_step (0.01)");
}

TEST_F(BrokerOrders, VolumeToleranceAcceptsRiskSizedVolumes) {
    // 0.30000000000000004 is what 0.1 + 0.2 gives in doubles, so the step check needs a tolerance.
    // 100.0 shows the maximum is inclusive. 0.005 breaks both the minimum and the step rule, and
    // the minimum is what gets reported.
    const std::vector<std::pair<double, std::string>> cases = {
        {0.1, ""},
        {0.30000000000000004, ""},
        {100.0, ""},
        {0.015, "orden: volumen 0.015 no es múltiplo de lot_step (0.01)"},
        {0.005, "orden: volumen 0.005 por debajo de min_lot (0.01)"},
        {100.02, "orden: volumen 100.02 por encima de max_lot (100.0)"},
    };
    // An empty expected text stands for acceptance. Accepted orders are not cancelled between
    // cases, so they sit in the book together and need distinct order ids.
    for (const auto& [volume, expected] : cases) {
        // Pending orders reserve no margin, so only the volume check is under test.
        EXPECT_EQ(refusal([&] { b.place_order(pending(OrderSide::buy, OrderType::limit, volume, 1.09), T0); }),
                  expected.empty() ? "<no error>" : expected)
            << volume;
    }
    // A record without volume never reaches the broker: its own construction check refuses it.
    EXPECT_THROW(b.place_order(pending(OrderSide::buy, OrderType::limit, 0.0, 1.09), T0), InvalidArgumentError);
    // The broker's positive check covers close volumes, which have no record around them.
    b.place_order(market(OrderSide::buy, 0.5), T0);
    const std::string pid = b.positions()[0].position_id;
    // An explicit zero is refused and is not read as "close everything"; a whole close is asked
    // for by leaving the volume out.
    EXPECT_EQ(refusal([&] { b.close_position(pid, T0, 0.0); }), "cierre parcial: el volumen debe ser positivo: 0.0");
    EXPECT_EQ(refusal([&] { b.close_position(pid, T0, -0.1); }), "cierre parcial: el volumen debe ser positivo: -0.1");
}

// For a buy the stop loss is compared with the bid and the take profit with the ask; for a sell
// the stop loss goes with the ask and the take profit with the bid. Equality is refused on both
// sides. The sign check comes before the side check: a buy stop of 0.0 lies below the bid, yet it
// is refused as not positive.
TEST_F(BrokerOrders, MarketStopsAreCheckedAgainstTheMarket) {
    // bid 1.1, ask 1.1002
    const std::vector<std::tuple<OrderSide, std::optional<double>, std::optional<double>, std::string>> cases = {
        {OrderSide::buy, 1.1, std::nullopt, "stop_loss inválido para compra: 1.1 debe quedar por debajo de 1.1"},
        {OrderSide::buy, 1.09999, std::nullopt, ""},
        {OrderSide::buy, 0.0, std::nullopt, "stop_loss debe ser positivo: 0.0"},
        {OrderSide::buy, std::nullopt, 1.1002,
         "take_profit inválido para compra: 1.1002 debe quedar por encima de 1.1002"},
        {OrderSide::buy, std::nullopt, -1.0, "take_profit debe ser positivo: -1.0"},
        {OrderSide::sell, 1.1002, std::nullopt,
         "stop_loss inválido para venta: 1.1002 debe quedar por encima de 1.1002"},
        {OrderSide::sell, std::nullopt, 1.1, "take_profit inválido para venta: 1.1 debe quedar por debajo de 1.1"},
        {OrderSide::sell, 1.1003, 1.0999, ""},
        // The stop loss is checked first.
        {OrderSide::sell, 1.0, 1.2, "stop_loss inválido para venta: 1.0 debe quedar por encima de 1.1002"},
    };
    for (const auto& [side, sl, tp, expected] : cases) {
        EXPECT_EQ(refusal([&] { b.place_order(market(side, 0.01, sl, tp), T0); }),
                  expected.empty() ? "<no error>" : expected);
    }
}

TEST_F(BrokerOrders, PendingLevelsMustSitOnTheRightSideOfTheMarket) {
    // One row of the table. slp becomes the stop-limit price and stays empty for plain limit and
    // stop orders; an empty expected text means the order must be accepted.
    struct Case {
        OrderSide side;
        OrderType type;
        double price;
        std::optional<double> slp;
        std::string expected;
    };
    // Buys are measured against the ask and sells against the bid, and a level equal to the quote
    // is refused. A buy limit at 1.1001 is inside the spread and still valid because it is below
    // 1.1002. The stop-limit price follows a looser rule: it may equal the trigger, as in the
    // accepted 1.101 / 1.101 row, but 1.1011 above a buy trigger of 1.101 is refused.
    const std::vector<Case> cases = {
        {OrderSide::buy,
         OrderType::limit,
         1.1002,
         {},
         "buy limit inválido: price=1.1002 debe quedar por debajo del ask actual (1.1002)"},
        {OrderSide::buy, OrderType::limit, 1.1001, {}, ""},
        {OrderSide::sell,
         OrderType::limit,
         1.1,
         {},
         "sell limit inválido: price=1.1 debe quedar por encima del bid actual (1.1)"},
        {OrderSide::buy,
         OrderType::stop,
         1.1002,
         {},
         "buy stop inválido: price=1.1002 debe quedar por encima del ask actual (1.1002)"},
        {OrderSide::sell,
         OrderType::stop,
         1.1,
         {},
         "sell stop inválido: price=1.1 debe quedar por debajo del bid actual (1.1)"},
        {OrderSide::buy, OrderType::stop, -1.0, {}, "price debe ser positivo: -1.0"},
        {OrderSide::buy, OrderType::stop_limit, 1.1002, 1.1,
         "buy stop limit inválido: price=1.1002 (disparo) debe quedar por encima del ask actual (1.1002)"},
        {OrderSide::sell, OrderType::stop_limit, 1.1, 1.1,
         "sell stop limit inválido: price=1.1 (disparo) debe quedar por debajo del bid actual (1.1)"},
        {OrderSide::buy, OrderType::stop_limit, 1.101, 1.101, ""},
        {OrderSide::buy, OrderType::stop_limit, 1.101, 1.1011,
         "buy stop limit inválido: stop_limit_price=1.1011 debe quedar en o por debajo del disparo (1.101)"},
        {OrderSide::sell, OrderType::stop_limit, 1.099, 1.0989,
         "sell stop limit inválido: stop_limit_price=1.0989 debe quedar en o por encima del disparo (1.099)"},
        {OrderSide::buy, OrderType::stop_limit, 1.101, 0.0, "stop_limit_price debe ser positivo: 0.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { b.place_order(pending(c.side, c.type, 0.1, c.price, c.slp), T0); }),
                  c.expected.empty() ? "<no error>" : c.expected);
    }
    // Stops of a pending order are measured from its own level.
    Order o = pending(OrderSide::sell, OrderType::limit, 0.1, 1.102);
    // A stop of 1.102 would pass against the ask of 1.1002, so this refusal can only come from
    // comparing it with the order's own level of 1.102.
    o.stop_loss = 1.102;
    EXPECT_EQ(refusal([&] { b.place_order(o, T0); }),
              "stop_loss inválido para venta: 1.102 debe quedar por encima de 1.102");
}

TEST_F(BrokerOrders, AcceptedPendingOrderGetsItsTimeAndADuplicateIdIsRefused) {
    Order o = pending(OrderSide::buy, OrderType::limit, 0.1, 1.09);
    // The stored order comes back as the return value; status and created_at are read from there,
    // not from the local o.
    const Order placed = b.place_order(o, T0);
    EXPECT_EQ(placed.status, OrderStatus::pending);
    EXPECT_EQ(placed.created_at, T0);
    // Resubmitting the same object reuses its order_id while the first order is still pending.
    EXPECT_EQ(
        refusal([&] { b.place_order(o, T0); }),
        "order_id ya existe: " + o.order_id + " — no se puede colocar una orden pendiente nueva con un ID en uso");
    EXPECT_EQ(refusal([&] { b.cancel_order("Onope"); }), "orden pendiente desconocida: Onope");
    // Cancelling takes the order out of the pending list and records it among the finished ones
    // with its final status.
    b.cancel_order(o.order_id);
    EXPECT_TRUE(b.pending_orders().empty());
    ASSERT_EQ(b.finished_orders().size(), 1u);
    EXPECT_EQ(b.finished_orders()[0].status, OrderStatus::cancelled);
}

TEST_F(BrokerOrders, ModifyOrderChangesOnlyWhatIsGiven) {
    Order o = pending(OrderSide::buy, OrderType::limit, 0.1, 1.09);
    o.stop_loss = 1.08;
    o.take_profit = 1.12;
    b.place_order(o, T0);

    // A field left unset in OrderChanges means "keep", so the take profit of 1.12 must survive a
    // change to the stop alone.
    OrderChanges sl_only;
    sl_only.stop_loss = 1.085;
    Order m = b.modify_order(o.order_id, sl_only);
    EXPECT_EQ(m.stop_loss, 1.085);
    EXPECT_EQ(m.take_profit, 1.12);

    // Since an unset level means "keep", removing one needs its own flag.
    OrderChanges clear_tp;
    clear_tp.clear_take_profit = true;
    EXPECT_FALSE(b.modify_order(o.order_id, clear_tp).take_profit.has_value());

    OrderChanges bad_price;
    bad_price.price = 1.2;  // a buy limit above the ask
    EXPECT_EQ(refusal([&] { b.modify_order(o.order_id, bad_price); }),
              "buy limit inválido: price=1.2 debe quedar por debajo del ask actual (1.1002)");
    // The refused change must leave no trace: the order still has its old price of 1.09.
    EXPECT_EQ(b.find_pending_order(o.order_id)->price, 1.09);

    OrderChanges stop_above;
    stop_above.stop_loss = 1.095;  // at or above the order's level
    EXPECT_EQ(refusal([&] { b.modify_order(o.order_id, stop_above); }),
              "stop_loss inválido para compra: 1.095 debe quedar por debajo de 1.09");

    OrderChanges trailing;
    trailing.trailing_stop_points = 50;
    // A negative activation distance is accepted and stored as 0, while the other two trailing
    // values are kept as given.
    trailing.trailing_activation_points = -5;
    trailing.trailing_step_points = 3;
    m = b.modify_order(o.order_id, trailing);
    EXPECT_EQ(m.trailing_stop_points, 50);
    EXPECT_EQ(m.trailing_activation_points, 0.0);
    EXPECT_EQ(m.trailing_step_points, 3);
}

// Two brackets are opened side by side, one with open positions and one with pending orders, to
// show that a stop change spreads within one bracket and does not leak into the other.
TEST_F(BrokerOrders, BracketStopPropagatesToEveryLegUnlessUnlinked) {
    BracketRequest r;
    r.symbol = "EURUSD";
    r.side = OrderSide::buy;
    r.order_type = OrderType::market;
    r.total_volume = 0.3;
    r.stop_loss = 1.095;
    r.take_profits = {{1.0 / 3, 1.105}, {1.0 / 3, 1.11}, {1.0 / 3, 1.12}};
    r.timestamp = T0;
    const auto open_legs = b.place_bracket_order(r);
    // The same request is reused as a limit bracket. Its stop moves to 1.09, below the new entry
    // price of 1.099 and different from the first bracket's 1.095, so the two groups can be told
    // apart.
    r.order_type = OrderType::limit;
    r.price = 1.099;
    r.stop_loss = 1.09;
    const auto pending_legs = b.place_bracket_order(r);
    // Market legs fill at once and become positions; limit legs wait as pending orders. The
    // asserts stop the test before the indexing below could go out of range.
    ASSERT_EQ(b.positions().size(), 3u);
    ASSERT_EQ(b.pending_orders().size(), 3u);

    // Changing one open leg moves its open siblings only (the pending legs are another bracket).
    const std::string first = b.positions()[0].position_id;
    PositionChanges ch;
    ch.stop_loss = 1.097;
    b.modify_position(first, ch);
    for (const auto& p : b.positions()) EXPECT_EQ(p.stop_loss, 1.097);
    for (const auto& o : b.pending_orders()) EXPECT_EQ(o.stop_loss, 1.09);

    // A pending leg's new stop reaches all pending legs of its bracket.
    OrderChanges oc;
    oc.stop_loss = 1.092;
    b.modify_order(pending_legs[1].order_id, oc);
    for (const auto& o : b.pending_orders()) EXPECT_EQ(o.stop_loss, 1.092);

    // Unlinking changes only that order, and takes effect even when the change is refused.
    OrderChanges unlink_bad;
    unlink_bad.unlink_bracket = true;
    // 1.5 is above the leg's level of 1.099, so the stop part of this buy order change has to be
    // refused.
    unlink_bad.stop_loss = 1.5;
    EXPECT_NE(refusal([&] { b.modify_order(pending_legs[0].order_id, unlink_bad); }), "<no error>");
    // The unlink is applied before the stop is validated and is not undone by the refusal, so a
    // caller that sees an error may still have a detached leg.
    EXPECT_FALSE(b.find_pending_order(pending_legs[0].order_id)->bracket_id.has_value());
    // Unlinking a leg that is already detached is accepted. Its stop goes to 1.091 alone, and the
    // two legs still linked stay at 1.092.
    OrderChanges unlink_ok;
    unlink_ok.unlink_bracket = true;
    unlink_ok.stop_loss = 1.091;
    b.modify_order(pending_legs[0].order_id, unlink_ok);
    EXPECT_EQ(b.find_pending_order(pending_legs[0].order_id)->stop_loss, 1.091);
    EXPECT_EQ(b.find_pending_order(pending_legs[1].order_id)->stop_loss, 1.092);
    EXPECT_EQ(b.find_pending_order(pending_legs[2].order_id)->stop_loss, 1.092);

    // Clearing the stop of an open leg clears it on its siblings.
    PositionChanges clear;
    clear.clear_stop_loss = true;
    b.modify_position(first, clear);
    for (const auto& p : b.positions()) EXPECT_FALSE(p.stop_loss.has_value());
    EXPECT_EQ(open_legs.size(), 3u);
}

TEST_F(BrokerOrders, BracketLegsSplitByLotStepAndTheLastTakesTheRest) {
    // total is the requested volume, fractions the share of each take profit, and legs the volumes
    // expected in the same order.
    struct Case {
        double total;
        std::vector<double> fractions;
        std::vector<double> legs;
    };
    // Half of 0.05 is 0.025, which is not a whole step: the first leg gets 0.02 and the last takes
    // the remaining 0.03. With 0.07 at 0.6 the share is 0.042, so the legs are 0.04 and 0.03. The
    // legs thus add up to the requested total.
    const std::vector<Case> cases = {
        {0.05, {0.5, 0.5}, {0.02, 0.03}},
        {0.10, {1.0 / 3, 1.0 / 3, 1.0 / 3}, {0.03, 0.03, 0.04}},
        {1.0, {0.25, 0.75}, {0.25, 0.75}},
        {0.07, {0.6, 0.4}, {0.04, 0.03}},
    };
    for (const auto& c : cases) {
        BracketRequest r;
        r.symbol = "EURUSD";
        r.side = OrderSide::sell;
        r.order_type = OrderType::limit;
        // A sell limit must be above the bid of 1.1; the stop of 1.11 lies above this level and
        // the targets, from 1.09 downwards, lie below it.
        r.price = 1.101;
        r.total_volume = c.total;
        r.stop_loss = 1.11;
        for (std::size_t i = 0; i < c.fractions.size(); ++i)
            r.take_profits.emplace_back(c.fractions[i], 1.09 - i * 0.001);
        r.client_order_id = "tag";
        r.timestamp = T0;
        const auto legs = b.place_bracket_order(r);
        ASSERT_EQ(legs.size(), c.legs.size());
        for (std::size_t i = 0; i < legs.size(); ++i) {
            // This is an exact comparison, not a near one. In doubles 0.05 - 0.02 is not exactly
            // 0.03, so the last leg cannot be left as a raw subtraction.
            EXPECT_EQ(legs[i].volume, c.legs[i]) << c.total << " leg " << i;
            // Legs share the caller's tag and are told apart by a suffix that counts from 1.
            EXPECT_EQ(legs[i].client_order_id, "tag:" + std::to_string(i + 1));
            EXPECT_EQ(legs[i].bracket_id, legs[0].bracket_id);
            EXPECT_EQ(legs[i].take_profit, 1.09 - i * 0.001);
        }
    }
}

// The request is completed one field at a time, so each refusal also shows which check comes
// first: the stop loss, then the presence of targets, then the sum of their fractions.
TEST_F(BrokerOrders, BracketRequestsAreChecked) {
    BracketRequest r;
    r.symbol = "EURUSD";
    r.total_volume = 0.1;
    r.timestamp = T0;
    EXPECT_EQ(refusal([&] { b.place_bracket_order(r); }), "una orden bracket requiere stop_loss");
    r.stop_loss = 1.09;
    EXPECT_EQ(refusal([&] { b.place_bracket_order(r); }), "una orden bracket requiere al menos un take_profit");
    // 0.5 + 0.4 gives 0.9, short of the whole volume.
    r.take_profits = {{0.5, 1.11}, {0.4, 1.12}};
    EXPECT_EQ(refusal([&] { b.place_bracket_order(r); }), "las fracciones de take_profits deben sumar 1.0 (suman 0.9)");
    // Stop-limit legs carry no stop-limit price: the record itself is refused.
    r.take_profits = {{1.0, 1.12}};
    r.order_type = OrderType::stop_limit;
    r.price = 1.101;
    EXPECT_THROW(b.place_bracket_order(r), InvalidArgumentError);
}

// Legs are opened one after another with a margin check for each, and a failure does not roll back
// those already open. A caller that catches the exception must expect a partly opened bracket.
TEST(BrokerMargin, RefusedSecondLegLeavesTheFirstOpen) {
    BrokerFixture fx(BrokerFixture::base_settings(), 1500.0);  // 1 lot needs about 1100 of margin
    fx.price(1.1, 1.1002, T0);
    BracketRequest r;
    r.symbol = "EURUSD";
    r.total_volume = 2.0;
    r.stop_loss = 1.09;
    r.take_profits = {{0.5, 1.11}, {0.5, 1.12}};
    r.be_on_tp1 = true;
    r.timestamp = T0;
    // Stays empty if nothing is thrown, which makes the text comparison below fail.
    std::string msg;
    try {
        fx.broker.place_bracket_order(r);
    } catch (const InsufficientMarginError& e) {
        msg = e.what();
    }
    // 1100.2 in use + 1100.2 for the second leg, equity 1500 - 20 of spread.
    EXPECT_EQ(msg,
              "margen insuficiente para abrir 1.0 lotes de EURUSD: se necesitarían 2200.30 USD de margen con solo "
              "1480.00 de equity disponible");
    ASSERT_EQ(fx.broker.positions().size(), 1u);
    // The bracket's settings outlive the exception, so the leg that did open keeps its
    // break-even-on-first-target option.
    ASSERT_EQ(fx.broker.bracket_config().size(), 1u);
    EXPECT_TRUE(fx.broker.bracket_config()[0].second.be_on_tp1);
}

TEST(BrokerSlippage, FixedNeverDrawsRandomDrawsOncePerMarketFill) {
    BrokerSettings fixed = BrokerFixture::base_settings();
    fixed.slippage = {SlippageMode::fixed, 2.0, 0.0};
    BrokerFixture f(fixed);
    f.price(1.1, 1.1002, T0);
    // Snapshot of the generator. Equality after the fill shows that fixed mode consumes no random
    // number.
    const RngState before = f.broker.rng_state();
    const Order o = f.broker.place_order(market(OrderSide::buy, 0.1), T0);
    EXPECT_EQ(o.status, OrderStatus::filled);
    EXPECT_EQ(f.broker.rng_state(), before);
    const Fill& fill = f.broker.fills().back();
    // A buy pays the slippage on top of the ask: 1.1002 + 0.00002 = 1.10022. The requested price
    // and the spread are recorded without it.
    EXPECT_DOUBLE_EQ(fill.executed_price, 1.1002 + 2 * 0.00001);
    EXPECT_DOUBLE_EQ(fill.slippage_applied, 2 * 0.00001);
    EXPECT_EQ(fill.requested_price, 1.1002);
    EXPECT_EQ(fill.spread_applied, 1.1002 - 1.1);
    EXPECT_EQ(fill.reason, "market_fill");
    // A sell's slippage is subtracted.
    f.broker.place_order(market(OrderSide::sell, 0.1), T0);
    EXPECT_DOUBLE_EQ(f.broker.fills().back().executed_price, 1.1 - 2 * 0.00001);

    BrokerSettings random = BrokerFixture::base_settings();
    random.slippage = {SlippageMode::random, 0.0, 5.0};
    BrokerFixture r(random, 1000.0);
    r.price(1.1, 1.1002, T0);
    // A second generator run in step with the broker's. Its seed has to match the one in the
    // fixture's settings, or the states compared below would differ.
    SlippageRng mirror(7);
    const double expected_points = mirror.uniform(5.0);
    r.broker.place_order(market(OrderSide::buy, 0.1), T0);
    EXPECT_EQ(r.broker.rng_state(), mirror.state());
    EXPECT_DOUBLE_EQ(r.broker.fills().back().slippage_applied, expected_points * 0.00001);

    // Refused for margin: the draw has happened, nothing else changed.
    const double balance = r.account.balance;
    // One lot needs about 1100 of margin, so 10 lots are far beyond this account of 1000.
    EXPECT_THROW(r.broker.place_order(market(OrderSide::buy, 10.0), T0), InsufficientMarginError);
    // Advances the mirror by the one draw the refused order consumed. Moving the margin check
    // ahead of the draw would break this and shift the random sequence of later fills.
    mirror.next();
    EXPECT_EQ(r.broker.rng_state(), mirror.state());
    EXPECT_EQ(r.broker.positions().size(), 1u);
    EXPECT_EQ(r.broker.fills().size(), 1u);
    EXPECT_EQ(r.account.balance, balance);
}

// Follows one lot through two closes, of 0.4 and 0.6. Commission is charged at 7 per lot on
// opening and again on closing, and each close carries its share of the opening commission and the
// swap.
TEST(BrokerClose, PartialClosesShareCommissionAndSwapPro_Rata) {
    BrokerSettings s = BrokerFixture::base_settings();
    testing::set_fields(*s.symbols, "EURUSD", {{"commission_per_lot", 7.0}, {"swap_long", -10.0}});
    BrokerFixture fx(s);
    fx.price(1.1, 1.1002, T0);
    fx.broker.place_order(market(OrderSide::buy, 1.0), T0);
    // The opening commission leaves the balance at once, before any close.
    EXPECT_DOUBLE_EQ(fx.account.balance, 10000.0 - 7.0);
    fx.price(1.1010, 1.1012, T0 + common::kMicrosPerDay);  // one rollover: -10 points x 1 USD x 1 lot
    const std::string pid = fx.broker.positions()[0].position_id;
    EXPECT_DOUBLE_EQ(fx.broker.positions()[0].swap_accumulated, -10.0);

    const Fill part = fx.broker.close_position(pid, T0 + common::kMicrosPerDay, 0.4);
    ASSERT_EQ(fx.broker.positions().size(), 1u);
    // Taken as a copy, so the checks do not depend on later changes to the broker's list.
    const Position rest = fx.broker.positions()[0];
    EXPECT_EQ(rest.position_id, pid);
    EXPECT_DOUBLE_EQ(rest.volume, 0.6);
    EXPECT_DOUBLE_EQ(rest.commission_paid, 7.0 * 0.6);
    EXPECT_DOUBLE_EQ(rest.swap_accumulated, -10.0 * 0.6);
    // Closing a long is a sell, so the fill has the opposite side and asks for the bid, 1.1010.
    EXPECT_EQ(part.side, OrderSide::sell);
    EXPECT_EQ(part.reason, "manual_close");
    EXPECT_EQ(part.requested_price, 1.1010);
    // The fill carries only the commission of this close, 2.8; the journal entry below adds the
    // opening share.
    EXPECT_DOUBLE_EQ(part.commission, 7.0 * 0.4);

    const ClosedTrade t = fx.broker.journal().trades()[0];
    EXPECT_DOUBLE_EQ(t.volume, 0.4);
    // 80 points x 1 USD x 0.4 lots = 32 gross. Commission is 2.8 for the opening share plus 2.8
    // for the close, and swap is -4, so the net is 32 - 5.6 - 4 = 22.4. Swap is signed and is
    // added; commission is positive and is subtracted.
    EXPECT_DOUBLE_EQ(t.pnl_gross_account_currency, (1.1010 - 1.1002) / 0.00001 * 0.4);
    EXPECT_DOUBLE_EQ(t.commission_paid, 7.0 * 0.4 + 7.0 * 0.4);
    EXPECT_DOUBLE_EQ(t.swap_paid, -4.0);
    EXPECT_DOUBLE_EQ(t.pnl_account_currency, t.pnl_gross_account_currency - t.commission_paid + t.swap_paid);

    // Without a volume the rest is closed. The journal gets one entry per close, both under the
    // same position_id.
    fx.broker.close_position(pid, T0 + common::kMicrosPerDay);
    EXPECT_TRUE(fx.broker.positions().empty());
    ASSERT_EQ(fx.broker.journal().size(), 2u);
    EXPECT_EQ(fx.broker.journal().trades()[1].position_id, pid);
    EXPECT_DOUBLE_EQ(fx.broker.journal().trades()[1].volume, 0.6);
}

TEST_F(BrokerOrders, PartialCloseVolumesAreChecked) {
    b.place_order(market(OrderSide::buy, 1.0), T0);
    const std::string pid = b.positions()[0].position_id;
    EXPECT_EQ(refusal([&] { b.close_position("Pnope", T0); }), "posición desconocida: Pnope");
    EXPECT_EQ(refusal([&] { b.close_position(pid, T0, 1.5); }),
              "cierre parcial: volumen 1.5 excede el volumen abierto (1.0)");
    EXPECT_EQ(refusal([&] { b.close_position(pid, T0, 0.995); }),
              "cierre parcial: volumen 0.995 no es múltiplo de lot_step (0.01)");
    // None of the refused closes may have touched the position.
    EXPECT_EQ(b.positions().size(), 1u);
    b.close_position(pid, T0, 1.0);  // the whole open volume is a whole close
    EXPECT_TRUE(b.positions().empty());
    EXPECT_EQ(refusal([&] { b.position(pid); }), "posición desconocida: " + pid);
}

// The minimum lot applies to what stays open as well as to what is closed. 0.95 is a valid volume
// to close, but it would leave about 0.05, under the minimum of 0.1.
TEST(BrokerClose, ARemainderBelowTheMinimumIsRefused) {
    BrokerSettings s = BrokerFixture::base_settings();
    s.min_lot = 0.1;
    BrokerFixture fx(s);
    fx.price(1.1, 1.1002, T0);
    fx.broker.place_order(market(OrderSide::buy, 1.0), T0);
    const std::string pid = fx.broker.positions()[0].position_id;
    EXPECT_EQ(refusal([&] { fx.broker.close_position(pid, T0, 0.95); }),
              "cierre parcial (volumen restante): volumen 0.050000000000000044 por debajo de min_lot (0.1)");
    // In doubles 1.0 - 0.9 is 0.09999999999999998, a hair under the minimum, and the close is
    // still accepted, so the remainder check must tolerate rounding.
    EXPECT_DOUBLE_EQ(fx.broker.close_position(pid, T0, 0.9).volume, 0.9);
    EXPECT_DOUBLE_EQ(fx.broker.positions()[0].volume, 0.1);
}

// Commission is 7 on opening and 7 on closing, 14 USD for one lot. A pip of 0.0001 is worth 10 USD
// here, so the stop must sit 1.4 pips above the entry: 1.1 + 0.00014 = 1.10014.
TEST(BrokerBreakEven, CoversTheRoundTurnCommissionAndNeedsThePriceToClearIt) {
    BrokerSettings s = BrokerFixture::base_settings();
    testing::set_fields(*s.symbols, "EURUSD", {{"commission_per_lot", 7.0}});
    BrokerFixture fx(s);
    fx.price(1.09980, 1.10000, T0);
    fx.broker.place_order(market(OrderSide::buy, 1.0), T0);
    const std::string pid = fx.broker.positions()[0].position_id;
    // The offsets below are measured from this price, so the fill must be exactly at the ask.
    ASSERT_EQ(fx.broker.positions()[0].open_price, 1.1);
    fx.price(1.10014, 1.10034, T0 + 1);
    const double be = 1.1 + 1.4 * 0.0001;  // 1.10014 up to the last binary digit
    // With the bid at 1.10014 the break-even level is not below the market, so the ordinary stop
    // check refuses it. The expected text formats the computed value, as its last digit may differ
    // from the literal.
    EXPECT_EQ(refusal([&] { fx.broker.move_to_breakeven(pid); }),
              "stop_loss inválido para compra: " + common::py_repr(be) + " debe quedar por debajo de 1.10014");
    fx.price(1.10020, 1.10040, T0 + 2);
    EXPECT_DOUBLE_EQ(*fx.broker.move_to_breakeven(pid).stop_loss, 1.10014);
    // Extra pips add to the offset; a negative extra counts as none.
    EXPECT_DOUBLE_EQ(*fx.broker.move_to_breakeven(pid, -3.0).stop_loss, 1.10014);
    // The bid must rise first: two extra pips put the stop at 1.1 + 0.00034 = 1.10034, which the
    // previous bid of 1.10020 would not clear.
    fx.price(1.10050, 1.10070, T0 + 3);
    EXPECT_DOUBLE_EQ(*fx.broker.move_to_breakeven(pid, 2.0).stop_loss, 1.1 + 3.4 * 0.0001);
}

}  // namespace
}  // namespace corvane::engine
