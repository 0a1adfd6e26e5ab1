/*
 * Checks two ways of bringing the simulated broker back to an earlier point. The UndoState tests
 * capture a live broker, change it with orders and prices, then rewind the same object; broker,
 * account and journal have separate captures and are rewound by separate calls. The ResumeState
 * tests copy values into Saved and let Resumed build a new account, journal and broker from them,
 * with or without the run's own state. Comparing the two kinds of resume shows which behaviour
 * depends on that state.
 */
#include <gtest/gtest.h>

#include <cmath>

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
using testing::tick;

const common::UtcMicros T0 = at(2024, 1, 3, 10);

// The fixed seed starts different brokers on the same random sequence. The nonzero swap rates give
// the last test a swap amount to compare.
BrokerSettings random_slippage_settings() {
    BrokerSettings s = BrokerFixture::base_settings();
    s.slippage = {SlippageMode::random, 0.0, 4.0};
    s.slippage_seed = 99;
    testing::set_fields(*s.symbols, "EURUSD", {{"commission_per_lot", 7.0}, {"swap_long", -3.0}, {"swap_short", 1.5}});
    return s;
}

// Prices swinging between 1.0970 and 1.1030 every three hours, for stops, exits and swaps.
std::vector<PriceEvent> walk(common::UtcMicros start, int count) {
    std::vector<PriceEvent> out;
    for (int i = 0; i < count; ++i) {
        // Three hours is only the step; a full swing takes about 21 events (2 pi / 0.3), or 63
        // hours. For i = 1 the bid is 1.1000 + 0.0030 * 0.2955 = 1.10089 and the ask 1.10104.
        const double bid = 1.1000 + 0.0030 * std::sin(0.3 * i);
        out.push_back(tick("EURUSD", start + i * 3 * common::kMicrosPerHour, bid, bid + 0.00015));
    }
    return out;
}

// Keeps the fill order, so two runs compare equal only with the same number of fills at the same
// prices in the same sequence.
std::vector<double> prices_of(const std::vector<Fill>& fills) {
    std::vector<double> out;
    for (const Fill& f : fills) out.push_back(f.executed_price);
    return out;
}

TEST(UndoState, RestoreUndoesAStopOutOfAPositionAndItsRecords) {
    BrokerFixture fx;
    fx.price(1.1000, 1.1002, T0);
    // Sampled before the capture, so this point must survive the restore while the one taken at T0
    // + 1 must go.
    fx.account.sample_equity_curve(T0, fx.broker.positions_view(), fx.broker);
    const BrokerSnapshot snap = fx.broker.capture_state();
    const AccountSnapshot acc = fx.account.capture_state();
    // The journal's capture is just its trade count, not a copy of the trades.
    const std::size_t trades = fx.broker.journal().capture_state();

    fx.broker.place_order(market(OrderSide::buy, 1.0, 1.0990), T0);
    fx.account.sample_equity_curve(T0 + 1, fx.broker.positions_view(), fx.broker);
    // The bid of 1.0985 is below the stop at 1.0990, so this event closes the position. The
    // asserts below make sure there is something to undo.
    const auto fills = fx.price(1.0985, 1.0987, T0 + kSecond);
    ASSERT_EQ(fills.size(), 1u);
    ASSERT_EQ(fx.broker.journal().size(), 1u);
    ASSERT_NE(fx.account.balance, acc.account_balance);

    fx.broker.restore_state(snap);
    fx.account.restore_state(acc);
    fx.broker.journal().restore_state(trades);
    EXPECT_TRUE(fx.broker.positions().empty());
    EXPECT_TRUE(fx.broker.fills().empty());
    EXPECT_EQ(fx.broker.journal().size(), 0u);
    EXPECT_EQ(fx.account.equity_curve.size(), 1u);
    EXPECT_EQ(fx.account.balance, 10000.0);
    EXPECT_EQ(fx.broker.get_bid_ask("EURUSD"), (BidAsk{1.1000, 1.1002}));
}

TEST(UndoState, AFilledPendingOrderComesBackPending) {
    BrokerFixture fx;
    fx.price(1.1010, 1.1012, T0);
    // The ask of 1.1012 is above the limit, so the order rests; the later ask of 1.0997 is below
    // it and fills the order.
    const Order o = fx.broker.place_order(pending(OrderSide::buy, OrderType::limit, 0.1, 1.1000), T0);
    const BrokerSnapshot snap = fx.broker.capture_state();
    fx.price(1.0995, 1.0997, T0 + kSecond);
    ASSERT_TRUE(fx.broker.pending_orders().empty());
    ASSERT_EQ(fx.broker.positions().size(), 1u);
    fx.broker.restore_state(snap);
    ASSERT_EQ(fx.broker.pending_orders().size(), 1u);
    EXPECT_EQ(fx.broker.pending_orders()[0].order_id, o.order_id);
    EXPECT_EQ(fx.broker.pending_orders()[0].status, OrderStatus::pending);
    EXPECT_TRUE(fx.broker.positions().empty());
    EXPECT_TRUE(fx.broker.finished_orders().empty());
    // The restored order fills again on the same price.
    EXPECT_EQ(fx.price(1.0995, 1.0997, T0 + kSecond).size(), 1u);
}

TEST(UndoState, ACaptureIsIndependentOfLaterChangesAndReusable) {
    BrokerFixture fx;
    fx.price(1.10000, 1.10000, T0);
    Order o = market(OrderSide::buy, 0.1);
    o.trailing_stop_points = 10;
    fx.broker.place_order(o, T0);
    fx.price(1.10020, 1.10020, T0 + kSecond);
    const std::string pid = fx.broker.positions()[0].position_id;
    const double captured_stop = *fx.broker.position(pid).stop_loss;
    const BrokerSnapshot snap = fx.broker.capture_state();

    fx.price(1.10060, 1.10060, T0 + 2 * kSecond);  // the trailing stop moves up
    ASSERT_GT(*fx.broker.position(pid).stop_loss, captured_stop);
    // The snapshot must hold its own positions: if it shared them with the broker, this stop would
    // have risen too.
    EXPECT_EQ(*snap.positions[0].stop_loss, captured_stop);

    fx.broker.restore_state(snap);
    EXPECT_EQ(*fx.broker.position(pid).stop_loss, captured_stop);
    fx.price(1.10080, 1.10080, T0 + 3 * kSecond);
    fx.broker.restore_state(snap);  // restoring does not consume the capture
    EXPECT_EQ(*fx.broker.position(pid).stop_loss, captured_stop);
}

// A broker restore must also rewind the random generator: the same 59 events are played twice, and
// the prices match only if the slippage draws repeat.
TEST(UndoState, RandomSlippageDrawsTheSameAfterARestore) {
    BrokerFixture fx(random_slippage_settings());
    const auto events = walk(T0, 60);
    fx.broker.on_price_event(events[0]);
    fx.broker.place_order(pending(OrderSide::buy, OrderType::stop, 0.5, 1.1010), T0);
    Order sell = pending(OrderSide::sell, OrderType::stop, 0.3, 1.0990);
    sell.stop_loss = 1.1030;
    fx.broker.place_order(sell, T0);
    // Fills before the capture, unlike the two stop orders, so its opening is not among the fills
    // counted below.
    fx.broker.place_order(market(OrderSide::buy, 0.2, 1.0980, 1.1040), T0);
    const BrokerSnapshot snap = fx.broker.capture_state();
    const AccountSnapshot acc = fx.account.capture_state();
    const std::size_t trades = fx.broker.journal().capture_state();

    std::vector<Fill> first;
    for (std::size_t i = 1; i < events.size(); ++i) fx.broker.on_price_event(events[i], first);
    ASSERT_GE(first.size(), 3u);
    const double balance = fx.account.balance;

    fx.broker.restore_state(snap);
    fx.account.restore_state(acc);
    fx.broker.journal().restore_state(trades);
    std::vector<Fill> second;
    for (std::size_t i = 1; i < events.size(); ++i) fx.broker.on_price_event(events[i], second);
    EXPECT_EQ(prices_of(second), prices_of(first));
    EXPECT_EQ(fx.account.balance, balance);
    // Closing fills add a trade and opening fills do not. The two subtracted are the stop orders
    // being filled, so four fills would mean two new trades.
    EXPECT_EQ(fx.broker.journal().size(), trades + first.size() - 2);  // two opening fills
}

// ---- Resume -----------------------------------------------------------------------------------

// What a saved session holds, and the engine rebuilt from it.
struct Saved {
    // The first six members are set by position in save() and in the margin call test, so their
    // order must match those lists.
    double balance;
    std::vector<EquityPoint> equity;
    std::vector<ClosedTrade> trades;
    std::vector<Position> positions;
    std::vector<Order> orders;
    std::optional<BidAsk> last_price;
    // What an uninterrupted run also knows.
    std::vector<std::pair<std::string, BracketSettings>> brackets;
    bool margin_call = false;
    std::optional<CivilDay> rollover;
    RngState rng{};
};

// The result holds copies, so the fixture can run on after the save without changing it, as the
// last test does.
Saved save(const BrokerFixture& fx) {
    Saved s{fx.account.balance,    fx.account.equity_curve,    fx.broker.journal().trades(),
            fx.broker.positions(), fx.broker.pending_orders(), fx.broker.get_bid_ask("EURUSD")};
    s.brackets = fx.broker.bracket_config();
    s.margin_call = fx.broker.margin_call_active();
    s.rollover = fx.broker.last_rollover_date();
    s.rng = fx.broker.rng_state();
    return s;
}

// Stands for a restart from a saved session. With full false, only the stored session is loaded;
// with true, the run's own state is added. Pass the saved account's margin call level, or margin
// calls will be judged by a different limit.
struct Resumed {
    Resumed(const Saved& s, BrokerSettings settings, bool full, double margin_call_level = 100.0)
        : account("USD", 10000.0, 100.0, margin_call_level, 50.0, testing::default_specs()),
          broker(account, std::move(settings)) {
        account.restore_saved(s.balance, s.equity);
        for (const ClosedTrade& t : s.trades) journal.record(t);
        broker.attach_journal(journal);
        for (const Position& p : s.positions) broker.restore_position(p);
        for (const Order& o : s.orders) broker.restore_pending_order(o);
        if (s.last_price) broker.set_latest_prices("EURUSD", s.last_price->bid, s.last_price->ask);
        if (full) {
            for (const auto& [id, b] : s.brackets) broker.restore_bracket_settings(id, b);
            broker.restore_margin_call_active(s.margin_call);
            broker.restore_last_rollover_date(s.rollover);
            broker.restore_rng_state(s.rng);
        }
    }
    // Members are built in this order and the broker works on the account, so the account must be
    // declared first. The broker is also destroyed before the account and journal it uses.
    Account account;
    TradeJournal journal;
    SimBroker broker;
};

// Passing a stop change to the other leg works from the restored positions alone, while the move
// to break-even needs the bracket settings as well.
TEST(ResumeState, RestoredBracketKeepsStopPropagationButBreakEvenNeedsItsSettings) {
    BrokerFixture fx;
    fx.price(1.1000, 1.1002, T0);
    BracketRequest r;
    r.symbol = "EURUSD";
    r.total_volume = 0.2;
    r.stop_loss = 1.0950;
    r.take_profits = {{0.5, 1.1010}, {0.5, 1.1050}};
    r.be_on_tp1 = true;
    r.timestamp = T0;
    fx.broker.place_bracket_order(r);
    const Saved saved = save(fx);

    for (bool full : {false, true}) {
        Resumed res(saved, BrokerFixture::base_settings(), full);
        const auto legs = res.broker.positions();
        ASSERT_EQ(legs.size(), 2u);
        PositionChanges ch;
        ch.stop_loss = 1.0960;
        res.broker.modify_position(legs[0].position_id, ch);
        EXPECT_EQ(res.broker.position(legs[1].position_id).stop_loss, 1.0960);

        // The bid just reaches the first target and closes that leg; the second target, 1.1050,
        // stays out of reach.
        res.broker.on_price_event(tick("EURUSD", T0 + kSecond, 1.1010, 1.1012));
        ASSERT_EQ(res.broker.positions().size(), 1u);
        const double stop = *res.broker.positions()[0].stop_loss;
        if (full) {
            EXPECT_DOUBLE_EQ(stop, 1.1002);  // moved to break-even: the open price
        } else {
            EXPECT_EQ(stop, 1.0960);  // the settings were not brought back
        }
    }
}

TEST(ResumeState, StoredPricesAllowOrdersBeforeTheFirstEvent) {
    BrokerFixture fx;
    fx.price(1.1000, 1.1002, T0);
    Saved with = save(fx);
    Resumed a(with, BrokerFixture::base_settings(), false);
    EXPECT_NO_THROW(a.broker.place_order(market(OrderSide::buy, 0.1), T0));
    // The stored quote is the only difference between a and b, so its absence is what makes the
    // market order throw.
    with.last_price.reset();
    Resumed b(with, BrokerFixture::base_settings(), false);
    EXPECT_THROW(b.broker.place_order(market(OrderSide::buy, 0.1), T0), BrokerError);
}

TEST(ResumeState, TheMarginCallFlagStartsFalseUnlessRestored) {
    Account account("USD", 1200.0, 100.0, 150.0, 50.0, testing::default_specs());
    SimBroker broker(account, BrokerFixture::base_settings());
    broker.on_price_event(tick("EURUSD", T0, 1.1000, 1.1000));
    broker.place_order(market(OrderSide::buy, 0.5), T0);
    // Assuming 100,000 units per lot and 100:1 leverage, the margin is about 550. The fall of
    // 0.0090 costs 450 and leaves equity of 750, about 136 percent, which is under the level of
    // 150.
    broker.on_price_event(tick("EURUSD", T0 + kSecond, 1.0910, 1.0910));
    ASSERT_TRUE(broker.margin_call_active());

    Saved s{account.balance, {}, {}, broker.positions(), {}, broker.get_bid_ask("EURUSD")};
    s.margin_call = true;
    // The 150 must be passed on: at about 136 percent, the default level of 100 would raise no
    // margin call on the last event.
    Resumed plain(s, BrokerFixture::base_settings(), false, 150.0);
    EXPECT_FALSE(plain.broker.margin_call_active());
    EXPECT_NO_THROW(plain.broker.place_order(market(OrderSide::buy, 0.01), T0));
    Resumed full(s, BrokerFixture::base_settings(), true, 150.0);
    EXPECT_TRUE(full.broker.margin_call_active());
    EXPECT_THROW(full.broker.place_order(market(OrderSide::buy, 0.01), T0), MarginCallActiveError);
    // The first event measures the level again either way.
    plain.broker.on_price_event(tick("EURUSD", T0 + 2 * kSecond, 1.0910, 1.0910));
    EXPECT_TRUE(plain.broker.margin_call_active());
}

TEST(ResumeState, AFullResumeReproducesTheUninterruptedRun) {
    const auto events = walk(T0, 80);
    // Event 44 is 132 hours after T0, on Monday 8 January at 22:00; event 45 comes on Tuesday at
    // 01:00.
    const std::size_t cut = 45;  // a rollover (Monday to Tuesday) lies between the save and the next event
    auto setup = [&](SimBroker& b) {
        const common::UtcMicros t = events[0].timestamp_utc;
        b.on_price_event(events[0]);
        BracketRequest r;
        r.symbol = "EURUSD";
        r.total_volume = 0.4;
        r.stop_loss = 1.0900;
        // The bid peaks near 1.1030, so the first target is reached but 1.1200 never is. The walk
        // also stays above 1.0900, so the second leg can close only once its stop has moved to
        // break-even.
        r.take_profits = {{0.5, 1.1025}, {0.5, 1.1200}};
        r.be_on_tp1 = true;
        r.be_plus_pips = 2.0;
        r.timestamp = t;
        b.place_bracket_order(r);
        b.place_order(pending(OrderSide::sell, OrderType::stop, 0.3, 1.0975), t);
        Order trail = market(OrderSide::buy, 0.2);
        trail.trailing_stop_points = 150;
        b.place_order(trail, t);
    };
    // The trader acts on the first event after the save in both runs alike.
    auto run_tail = [&](SimBroker& b) {
        for (std::size_t i = cut; i < events.size(); ++i) {
            b.on_price_event(events[i]);
            // Placed after the event, so it trades on that event's price. Its stop is hit at event
            // 55, with the bid near 1.0979, giving the tail one opening and one closing fill.
            if (i == cut) b.place_order(market(OrderSide::buy, 0.1, 1.0985), events[i].timestamp_utc);
        }
    };

    BrokerFixture straight(random_slippage_settings());
    setup(straight.broker);
    for (std::size_t i = 1; i < cut; ++i) straight.broker.on_price_event(events[i]);
    const Saved saved = save(straight);
    ASSERT_EQ(saved.positions.size(), 1u);  // the sell stop's position, earning swap
    ASSERT_GE(saved.trades.size(), 3u);     // both legs (one at break-even) and the trailing exit
    const std::size_t fills_at_cut = straight.broker.fills().size();
    run_tail(straight.broker);
    // A resumed broker starts with no fills, so only those made after the cut are comparable.
    const std::vector<Fill> tail(straight.broker.fills().begin() + static_cast<std::ptrdiff_t>(fills_at_cut),
                                 straight.broker.fills().end());
    ASSERT_EQ(tail.size(), 2u);

    Resumed res(saved, random_slippage_settings(), true);
    run_tail(res.broker);
    EXPECT_EQ(prices_of(res.broker.fills()), prices_of(tail));
    EXPECT_EQ(res.account.balance, straight.account.balance);
    // Positions opened after the save get fresh random ids; everything else matches.
    auto without_ids = [](std::vector<ClosedTrade> trades) {
        for (ClosedTrade& t : trades) t.position_id.clear();
        return trades;
    };
    EXPECT_TRUE(without_ids(res.journal.trades()) == without_ids(straight.broker.journal().trades()));
    // Ids can be compared here because the position still open is the sell from before the save,
    // restored with its id.
    EXPECT_EQ(res.broker.positions(), straight.broker.positions());

    // Without the run's own state the resumed run drifts: no swap for the rollover right after
    // the save, and fresh slippage draws.
    Resumed plain(saved, random_slippage_settings(), false);
    run_tail(plain.broker);
    // Both brokers use the same seed, but the straight run had already used up draws before the
    // cut, so the same order slips differently here.
    EXPECT_NE(prices_of(plain.broker.fills()), prices_of(tail));
    EXPECT_NE(plain.broker.positions()[0].swap_accumulated, straight.broker.positions()[0].swap_accumulated);
}

}  // namespace
}  // namespace corvane::engine
