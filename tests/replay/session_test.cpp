/*
 * Runs replay sessions over synthetic EURUSD data and checks the frames, snapshots and saved files
 * they give back. Fixtures fill a store first, then each test builds sessions from a config,
 * drives them by steps, jumps or play, and compares timestamps, fills and account values worked
 * out from the known price pattern. Undo and resume are mostly checked by running two sessions
 * side by side and comparing what the next events do. The expected instants rest on each M1 bar
 * giving four events 15 seconds apart, so a change to the bar pattern or to that spacing shifts
 * most of the numbers below.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/replay/play_pacing.hpp"
#include "corvane_backtester/replay/session.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "error_of.hpp"
#include "market_data_fixture.hpp"

namespace corvane::ui::replay {
namespace {

using common::ojson;
using engine::OrderSide;
using engine::PriceMode;
using engine::testing::at;
using engine::testing::kSecond;
using testing::error_of;

// Ordered comparisons with NaN are false, so a range check written as "value <= 0" lets it
// through; infinity passes that same check. Both are needed to exercise an explicit finiteness
// test.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three days of M1 bars of EURUSD from 2024-01-02 (bullish bars: O, H, L, C sub-events).
struct ReplayFixture : ::testing::Test {
    engine::testing::StoreFixture fx;
    engine::SymbolSpecMap specs = engine::testing::spread_specs();

    // 3 * 1440 minutes gives one day for the warm-up, one for the default session and one more for
    // the tests that move the end into January 4.
    void SetUp() override {
        fx.store.write_partition("EURUSD", engine::testing::minute_bars(at(2024, 1, 2), 3 * 1440));
    }

    // A six-hour window on the second stored day, with the day before as warm-up. The display
    // timeframe is left at its default, which the tests rely on being H1: the warm-up day then
    // makes 24 candles and a bar step moves one hour. Tests change the returned copy, so no change
    // leaks into another session.
    SessionConfig config(PriceMode mode = PriceMode::m1) const {
        SessionConfig c;
        c.symbol = "EURUSD";
        c.start = at(2024, 1, 3);
        c.end = at(2024, 1, 3, 6);
        c.mode = mode;
        c.account_currency = "USD";
        c.initial_balance = 10000.0;
        c.leverage = 500.0;
        c.warmup_lookback_days = 1;
        c.slippage_seed = 3;
        return c;
    }

    std::unique_ptr<ReplaySession> make(const SessionConfig& c) const {
        return std::make_unique<ReplaySession>(fx.root(), fx.root() / "sessions", "abcabcabcabc", "Prueba", c, specs);
    }
    std::unique_ptr<ReplaySession> make() const { return make(config()); }

    // Takes a non-const session because saving can change it: a playing session is paused by its
    // save. The new session shares nothing with the old one but the store and the file, so both
    // can be stepped on and compared.
    std::unique_ptr<ReplaySession> resume(ReplaySession& s) const {
        // Through the file, as a restart would.
        const auto path = s.save();
        const SessionState st = load_session_state(path.parent_path(), s.session_id());
        return ReplaySession::from_state(fx.root(), fx.root() / "sessions", st, specs);
    }
};

// The bid open of the fixture's M1 bar that opens at t (the drift of minute_bars).
double bar_open(common::UtcMicros t) {
    const auto minute = (t - at(2024, 1, 2)) / common::kMicrosPerMinute;
    return 1.1 + 0.00001 * static_cast<double>(minute % 97);
}

// What one event did, without the random ids (two sessions open two positions).
ojson trace(const ojson& frame) {
    ojson fills = ojson::array();
    for (ojson f : frame["fills"]) {
        f.erase("fill_id");
        f.erase("position_id");
        fills.push_back(std::move(f));
    }
    return ojson{{"t", frame["last_timestamp_utc"]},
                 {"bid_ask", frame["bid_ask"]},
                 {"fills", fills},
                 {"balance", frame["account"]["balance"]},
                 {"positions", frame["positions"].size()}};
}

// Moves the session on by n events as a side effect, so a second call continues where the first
// ended. The session must not be playing, as manual steps are refused then.
std::vector<ojson> step_events(ReplaySession& s, int n) {
    std::vector<ojson> out;
    for (int i = 0; i < n; ++i) out.push_back(trace(s.step_event()));
    return out;
}

// ---- Construction ----------------------------------------------------------------------------

TEST_F(ReplayFixture, WarmUpRevealsTheClosedBarsBeforeStart) {
    auto s = make();
    EXPECT_EQ(s->status(), SessionStatus::idle);
    EXPECT_EQ(s->history().size(), 24u);  // the H1 bars of the warm-up day
    EXPECT_FALSE(s->views().front()->forming_bar);
    const ojson snap = s->snapshot();
    EXPECT_EQ(snap["bars"].size(), 24u);
    EXPECT_TRUE(snap["forming_bar"].is_null());
    EXPECT_TRUE(snap["last_timestamp_utc"].is_null());
    EXPECT_EQ(snap["symbol_spec"]["min_lot"], 0.01);
    // The argument caps the number of bars returned; a cap above what exists gives all 24 and is
    // no error.
    EXPECT_EQ(s->snapshot(5)["bars"].size(), 5u);
    EXPECT_EQ(s->snapshot(50000)["bars"].size(), 24u);
}

// Each refusal must come from the constructor, with its own exception type, so that a session that
// could never deliver an event is not created. The config is rebuilt between groups because the
// earlier cases leave an unusable symbol in it.
TEST_F(ReplayFixture, SessionsThatCannotRunAreRefusedAtCreation) {
    SessionConfig c = config();
    c.symbol = "XAUUSD";
    EXPECT_EQ(error_of<config::UnknownSymbolError>([&] { make(c); }), "Símbolo desconocido: XAUUSD");
    c.symbol = "GBPUSD";  // in the catalogue, nothing stored
    EXPECT_NE(error_of<common::NotFoundError>([&] { make(c); }).find("No hay datos almacenados para 'GBPUSD'"),
              std::string::npos);
    // The fixture stores M1 bars alone, so the same symbol that works in m1 mode has nothing to
    // offer in tick mode.
    EXPECT_NE(error_of<common::NotFoundError>([&] { make(config(PriceMode::tick)); }).find("No hay ticks"),
              std::string::npos);
    c = config();
    c.leverage = 0.0;
    EXPECT_EQ(error_of<engine::InvalidArgumentError>([&] { make(c); }), "leverage debe ser positivo");
    c = config();
    c.display_timeframe = "X1";
    EXPECT_THROW(make(c), common::BadInputError);
}

// ---- Steps, jump, undo --------------------------------------------------------------------------

TEST_F(ReplayFixture, StepBarEndsOnTheFirstEventOfTheNextCandle) {
    auto s = make();
    const ojson f = s->step_bar();
    EXPECT_EQ(s->status(), SessionStatus::paused);
    EXPECT_EQ(f["last_timestamp_utc"], "2024-01-03T01:00:00+00:00");
    EXPECT_TRUE(f["bar_closed"].get<bool>());
    EXPECT_FALSE(f["force"].get<bool>());
    EXPECT_EQ(f["closed_bar"]["timestamp_utc"], "2024-01-03T00:00:00+00:00");
    EXPECT_EQ(f["forming_bar"]["timestamp_utc"], "2024-01-03T01:00:00+00:00");
    // The 24 warm-up candles plus the 00:00 candle that just closed.
    EXPECT_EQ(s->history().size(), 25u);

    // The second sub-event of the 01:00 bar stays inside the hour, so nothing closes.
    const ojson e = s->step_event();
    EXPECT_EQ(e["last_timestamp_utc"], "2024-01-03T01:00:15+00:00");
    EXPECT_FALSE(e["bar_closed"].get<bool>());
}

// With a close hour of 22, the daily candle that covers January 3 opens at 22:00 on January 2. The
// end is moved to January 4 because the default one at 06:00 would stop the session before the
// boundary.
TEST_F(ReplayFixture, DailyCandlesFormFromTheDailyCloseHour) {
    SessionConfig c = config();
    c.end = at(2024, 1, 4, 6);
    c.display_timeframe = "D1";
    c.daily_close_hour_utc = 22;
    auto s = make(c);
    // 21:59:45 is the last sub-event before the boundary, so the very next event is the one that
    // must close the candle.
    const ojson before = s->seek(at(2024, 1, 3, 21, 59, 45));
    EXPECT_EQ(before["forming_bar"]["timestamp_utc"], "2024-01-02T22:00:00+00:00");
    const ojson at_close = s->step_event();
    EXPECT_EQ(at_close["last_timestamp_utc"], "2024-01-03T22:00:00+00:00");
    EXPECT_TRUE(at_close["bar_closed"].get<bool>());
    EXPECT_EQ(at_close["forming_bar"]["timestamp_utc"], "2024-01-03T22:00:00+00:00");
    EXPECT_EQ(at_close["closed_bar"]["timestamp_utc"], "2024-01-02T22:00:00+00:00");
}

TEST_F(ReplayFixture, StepBackUndoesTheSecondCandleWithItsFillsAndTrades) {
    auto s = make();
    s->step_bar();  // 01:00:00, at the bar's open; its high comes at 01:00:15
    // The take-profit lies between the open and the high of the 01:00 bar: 1.10045 + 0.0002 =
    // 1.10065, with the high at 1.10075. It is thus not yet reached when the order goes in and is
    // hit by the next event.
    const auto pos = s->place_market_order(OrderSide::buy, 1.0, std::nullopt, bar_open(at(2024, 1, 3, 1)) + 0.0002);
    const double balance_before = s->account().balance;
    const std::size_t fills_before = s->broker().fills().size();
    s->step_bar();  // the take-profit at 01:00:15
    // Without these two checks the undo below could pass with nothing to undo.
    ASSERT_EQ(s->journal().size(), 1u);
    ASSERT_GT(s->broker().fills().size(), fills_before);

    // Returns to the state before the second step, which includes the open position: the trade
    // leaves the journal, its closing fill disappears and the position is open again.
    const auto snap = s->step_back_bar();
    ASSERT_TRUE(snap);
    EXPECT_TRUE((*snap)["preserve_view"].get<bool>());
    EXPECT_EQ((*snap)["last_timestamp_utc"], "2024-01-03T01:00:00+00:00");
    EXPECT_EQ(s->journal().size(), 0u);
    EXPECT_EQ(s->broker().fills().size(), fills_before);
    // Compared exactly, with no tolerance, since undo must bring back the saved balance and not
    // one reached by reversing the profit.
    EXPECT_EQ(s->account().balance, balance_before);
    EXPECT_EQ(s->broker().positions_view().size(), 1u);
    EXPECT_EQ(s->history().size(), 25u);

    // Steps inside one candle go back to the newest snapshot of one candle fewer.
    s->step_event();
    s->step_event();
    s->step_back_bar();
    EXPECT_FALSE(s->last_processed_timestamp());  // the snapshot of the very first step
    EXPECT_EQ(s->history().size(), 24u);
    // The order was placed at 01:00:00, later than that snapshot, so the position goes too.
    EXPECT_TRUE(s->broker().positions_view().empty());
    (void)pos;
}

TEST_F(ReplayFixture, SeekJumpsForwardOnlyAndClearsTheUndoStack) {
    auto s = make();
    s->step_bar();
    // A jump stops on the first event at or after its target. Nothing happens at 02:30:20, as
    // events fall at :15 and :30, so it lands on 02:30:30.
    const ojson f = s->seek(at(2024, 1, 3, 2, 30, 20));
    EXPECT_EQ(f["last_timestamp_utc"], "2024-01-03T02:30:30+00:00");
    EXPECT_TRUE(f["force"].get<bool>());
    EXPECT_EQ(s->undo_depth(), 0u);
    // With an empty stack the step back reports that it did nothing by an empty result; it does
    // not throw.
    EXPECT_FALSE(s->step_back_bar());
    // The target equals the current instant, which shows that the limit is strict: standing still
    // is refused like going back.
    EXPECT_EQ(error_of<SessionError>([&] { s->seek(at(2024, 1, 3, 2, 30, 30)); }),
              "solo se puede saltar hacia adelante en el tiempo");
}

TEST_F(ReplayFixture, UndoMidBarReproducesTheUninterruptedRun) {
    // The snapshot is taken mid-bar (after a jump to a sub-event); the reopened stream must
    // still deliver the rest of that M1 bar.
    auto a = make();
    auto b = make();
    for (auto* s : {a.get(), b.get()}) {
        // Lands on 00:10:30, the bar's low, with only the close at 00:10:45 left to deliver. A
        // stream reopened at the next whole bar would lose that event, and with it the
        // take-profit.
        s->seek(at(2024, 1, 3, 0, 10, 20));
        // Take-profit at the close of the bar the jump stopped in.
        s->place_market_order(OrderSide::buy, 1.0, std::nullopt, bar_open(at(2024, 1, 3, 0, 10)) + 0.0001);
    }
    // Runs on to 01:00:00, closing the trade on the way, and then returns to 00:10:30. The other
    // session never leaves that instant and serves as the reference.
    a->step_bar();
    ASSERT_TRUE(a->step_back_bar());
    // Six events reach from 00:10:45 to 00:12:00, so the comparison covers the rest of the
    // interrupted bar, one whole bar and the start of another.
    EXPECT_EQ(step_events(*a, 6), step_events(*b, 6));
    // One trade and not two: the close made before the undo was taken back, and the one in the
    // journal comes from the replayed events.
    EXPECT_EQ(a->journal().size(), 1u);
}

TEST_F(ReplayFixture, ResumeMidBarReproducesTheUninterruptedRun) {
    auto a = make();
    a->seek(at(2024, 1, 3, 0, 10, 20));
    a->place_market_order(OrderSide::buy, 1.0, std::nullopt, bar_open(at(2024, 1, 3, 0, 10)) + 0.0001);
    // Set between the open and the high of the 00:11 bar, so it is crossed at 00:11:15, inside the
    // six events compared below. Fired alerts leave the list, so equal sizes at the end mean that
    // both sessions fired the same number.
    a->add_price_alert(bar_open(at(2024, 1, 3, 0, 11)) + 0.00025);
    auto b = resume(*a);
    // The resumed session must know the exact sub-event it stopped at, not just the bar; its next
    // event is then 00:10:45.
    EXPECT_EQ(b->last_processed_timestamp(), at(2024, 1, 3, 0, 10, 30));
    const auto sa = step_events(*a, 6);
    const auto sb = step_events(*b, 6);
    EXPECT_EQ(sa, sb);
    EXPECT_EQ(sa.front()["t"], "2024-01-03T00:10:45+00:00");
    EXPECT_EQ(b->journal().size(), 1u);
    EXPECT_EQ(a->price_alerts().size(), b->price_alerts().size());
}

// Replaces the bars with ticks: this SetUp does not call the base one, so the store has no M1 data
// and sessions made here must use the tick config.
struct TickFixture : ReplayFixture {
    void SetUp() override {
        // Ticks a millisecond apart (the store keeps one tick per instant).
        data::TickColumns ticks;
        // Eight ticks in three different minutes: five within 4 ms of 00:00:01, two at 00:01:06
        // and 00:01:07, and one at 00:02:11. The dense group shows whether a reopened stream
        // repeats or skips ticks that share a second.
        const common::UtcMicros t0 = at(2024, 1, 3, 0, 0, 1);
        const common::UtcMicros ms = 1000;
        const common::UtcMicros times[] = {t0,          t0 + ms,           t0 + 2 * ms,       t0 + 3 * ms,
                                           t0 + 4 * ms, t0 + 65 * kSecond, t0 + 66 * kSecond, t0 + 130 * kSecond};
        double bid = 1.1;
        for (common::UtcMicros t : times) {
            ticks.push_back(t, bid, bid + 0.00002, 1.0, 1.0);
            // Each tick has its own bid, one pip above the last, so a repeated or missing tick
            // shows in the price as well as in the time.
            bid += 0.0001;
        }
        fx.store.write_partition("EURUSD", ticks);
    }
    // M1 candles, because under H1 all eight ticks would fall into one candle and a bar step would
    // find no boundary.
    SessionConfig tick_config() const {
        SessionConfig c = config(PriceMode::tick);
        c.display_timeframe = "M1";
        return c;
    }
};

TEST_F(TickFixture, ResumeAndUndoContinueWithTheNextTick) {
    auto a = make(tick_config());
    // Three of the eight ticks are consumed, which leaves exactly the five compared after the
    // resume.
    step_events(*a, 3);
    auto b = resume(*a);
    const auto sa = step_events(*a, 5);
    EXPECT_EQ(sa, step_events(*b, 5));
    // The fourth tick, 3 ms after the first, with bid 1.1 + 3 * 0.0001. A position kept in whole
    // seconds could not single it out.
    EXPECT_EQ(sa.front()["t"], "2024-01-03T00:00:01.003000+00:00");
    EXPECT_EQ(sa.front()["bid_ask"]["bid"], 1.1003);

    auto c = make(tick_config());
    auto d = make(tick_config());
    // Times are in microseconds: the target lies between the ticks at +1 ms and +2 ms.
    c->seek(at(2024, 1, 3, 0, 0, 1) + 1500);  // stops inside the minute, after two ticks
    d->seek(at(2024, 1, 3, 0, 0, 1) + 1500);
    // Crosses into the next minute and comes back, so the stream has to be reopened in the middle
    // of the dense group.
    c->step_bar();
    ASSERT_TRUE(c->step_back_bar());
    EXPECT_EQ(step_events(*c, 5), step_events(*d, 5));
}

TEST_F(ReplayFixture, StatusMachine) {
    auto s = make();
    // Refused while still idle, so the check on the speed does not depend on the status.
    EXPECT_EQ(error_of<SessionError>([&] { s->set_speed(0.0); }), "la velocidad debe ser positiva");
    // No play timer is set here, so play only changes the status and no event is processed behind
    // the test's back.
    s->play(2.0);
    EXPECT_EQ(s->status(), SessionStatus::playing);
    EXPECT_EQ(error_of<SessionError>([&] { s->step_event(); }),
              "pausa la reproducción antes de usar controles manuales");
    EXPECT_EQ(error_of<SessionError>([&] { s->step_back_bar(); }),
              "pausa la reproducción antes de usar controles manuales");
    // The speed is applied, then playing again is refused.
    EXPECT_EQ(error_of<SessionError>([&] { s->play(5.0); }), "no se puede reproducir desde el estado 'playing'");
    EXPECT_EQ(s->speed(), 5.0);
    s->pause();
    EXPECT_EQ(s->status(), SessionStatus::paused);

    SessionConfig shortc = config();
    shortc.end = at(2024, 1, 3, 0, 2);
    auto f = make(shortc);
    // The target lies beyond the session's end. The jump is not refused: it uses up the remaining
    // events and leaves the session finished.
    f->seek(at(2024, 1, 3, 1));
    EXPECT_EQ(f->status(), SessionStatus::finished);
    // Stepping a finished session is not an error either. It answers with a forced frame that
    // reports a closed bar.
    const ojson again = f->step_event();
    EXPECT_TRUE(again["force"].get<bool>());
    EXPECT_TRUE(again["bar_closed"].get<bool>());
    EXPECT_EQ(error_of<SessionError>([&] { f->play(); }), "no se puede reproducir desde el estado 'finished'");
    // The order of effects is the same as from the playing state: the speed is stored although the
    // play itself is refused.
    EXPECT_EQ(error_of<SessionError>([&] { f->play(3.0); }), "no se puede reproducir desde el estado 'finished'");
    EXPECT_EQ(f->speed(), 3.0);
}

// Finished is not a dead end. The end at 02:30 falls inside a candle, so the last bar step runs
// out of events instead of meeting a new hour, and the undo then has to restore a status from
// which play is allowed.
TEST_F(ReplayFixture, StepBackOutOfFinishedLeavesThePlayablePausedState) {
    SessionConfig c = config();
    c.end = at(2024, 1, 3, 2, 30);
    auto s = make(c);
    s->step_bar();
    s->step_bar();
    while (s->status() != SessionStatus::finished) s->step_bar();
    ASSERT_TRUE(s->step_back_bar());
    EXPECT_EQ(s->status(), SessionStatus::paused);
    EXPECT_NO_THROW(s->play());
}

// Any real change to the set of views or to the main timeframe drops the undo snapshots, while a
// request equal to the current set keeps them. The depth is checked to be above zero first, so
// that the later zero means something.
TEST_F(ReplayFixture, AViewChangeClearsTheUndoStack) {
    auto s = make();
    s->step_bar();
    s->step_bar();
    ASSERT_GT(s->undo_depth(), 0u);
    s->set_views({{"main", "H1", std::nullopt}});  // unchanged: the stack stays
    EXPECT_GT(s->undo_depth(), 0u);
    s->set_views({{"main", "H1", std::nullopt}, {"m15", "M15", std::nullopt}});
    EXPECT_EQ(s->undo_depth(), 0u);
    // The new view has a forming candle at once, before any event has reached it, hence the zero
    // volume. The dereference relies on that candle being there.
    EXPECT_EQ(s->views()[1]->forming_bar->volume, 0.0);  // seeded at the current bid
    // Refills the stack, so that the timeframe change has something to clear.
    s->step_bar();
    s->step_bar();
    s->change_timeframe("M30");
    EXPECT_EQ(s->undo_depth(), 0u);
    EXPECT_EQ(s->config().display_timeframe, "M30");
    EXPECT_FALSE(s->step_back_bar());
}

// The request is all or nothing. In the cases with two views the first is valid by itself, so a
// version that applied views one by one would be caught with a half-changed list.
TEST_F(ReplayFixture, SetViewsRefusalsLeaveTheViewsAsTheyWere) {
    auto s = make();
    struct Case {
        std::vector<ViewRequest> views;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, "una sesión necesita al menos una vista"},
        {{{"a", "H1", std::nullopt}, {"a", "H4", std::nullopt}}, "view_id duplicado en set_views"},
        {{{"a", "H1", std::nullopt}, {"b", "H1", "XAUUSD"}}, "símbolo desconocido para la vista 'b': XAUUSD"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of<SessionError>([&] { s->set_views(c.views); }), c.message);
        ASSERT_EQ(s->views().size(), 1u);
        EXPECT_EQ(s->primary_view_id(), "main");
    }
    // A view of a symbol without data fails with the store's error and changes nothing.
    EXPECT_THROW(s->set_views({{"a", "H1", std::nullopt}, {"b", "H1", "GBPUSD"}}), common::NotFoundError);
    EXPECT_EQ(s->views().size(), 1u);
}

// ---- Orders, prop-firm rules, risk preview, alerts ---------------------------------------------

TEST_F(ReplayFixture, OrdersNeedAPriceAndPropFirmLimitsBlockOnlyNewOrders) {
    SessionConfig c = config();
    // At 10 USD a pip per lot, the 5 lots below move 50 USD a pip. The low 2 pips under the open
    // loses about 100 USD before the spread, well past the limit.
    c.prop_daily_loss_limit_pct = 0.5;  // 50 USD of 10000
    auto s = make(c);
    EXPECT_EQ(error_of<SessionError>([&] { s->place_market_order(OrderSide::buy, 1.0); }),
              "todavía no hay precio: avanza al menos un evento antes de operar");
    s->step_event();
    const auto order = s->place_market_order(OrderSide::buy, 5.0);
    EXPECT_EQ(order.status, engine::OrderStatus::filled);
    // The next events are the high and then the low, so the limit breaks on the second step; the
    // bound of three keeps the loop finite if it never does.
    for (int i = 0; i < 3 && !s->prop_memory().violated; ++i) s->step_event();  // the bar's low: -2 pips
    ASSERT_EQ(s->prop_memory().violated, "daily_loss");
    EXPECT_EQ(error_of<SessionError>([&] { s->place_market_order(OrderSide::buy, 1.0); }),
              "pérdida diaria máxima alcanzada (regla de prop-firm de la sesión)");
    EXPECT_EQ(error_of<SessionError>([&] {
                  s->place_pending_order(
                      {.side = OrderSide::buy, .order_type = engine::OrderType::limit, .volume = 1.0, .price = 1.0});
              }),
              "pérdida diaria máxima alcanzada (regla de prop-firm de la sesión)");
    const std::size_t before = s->journal().size();
    const std::string position_id = s->broker().positions_view().front().position_id;
    // A broken limit must not trap the trader in the position: closing still works and adds its
    // trade to the journal.
    s->close_position(position_id);
    EXPECT_EQ(s->journal().size(), before + 1);
    const ojson summary = s->snapshot()["account"]["prop_rules"];
    EXPECT_EQ(summary["violated"], "daily_loss");
    EXPECT_EQ(summary["daily_loss_limit_pct"], 0.5);
}

// Lot sizing needs only the balance and the stop distance, so it works before the first event. The
// margin figures need a price and are left out until there is one.
TEST_F(ReplayFixture, RiskPreviewAddsTheMarginKeysOnceThereIsAPrice) {
    auto s = make();
    const ojson before = s->preview_risk(engine::RiskMode::percent_equity, 1.0, 20.0);
    EXPECT_EQ(before["lots"], 0.5);  // 100 USD over 20 pips at 10 USD a pip
    EXPECT_FALSE(before.contains("required_margin_account_currency"));
    s->step_event();
    const ojson after = s->preview_risk(engine::RiskMode::fixed_amount, 100.0, 20.0);
    EXPECT_TRUE(after.contains("projected_margin_level_pct"));
    // 0.5 lots is about 55000 USD of notional, or some 110 USD of margin at leverage 500, far
    // below the 10000 in the account.
    EXPECT_FALSE(after["margin_call_warning"].get<bool>());
    EXPECT_EQ(
        error_of<engine::InvalidArgumentError>([&] { s->preview_risk(engine::RiskMode::fixed_amount, 100.0, 0.0); }),
        "sl_distance_pips debe ser positivo");
}

TEST_F(ReplayFixture, AlertsFireOnceTogetherAndAStepBackForgetsUnsentOnes) {
    auto s = make();
    s->step_event();  // the open of the first bar; its high comes next
    const double open = bar_open(at(2024, 1, 3));
    s->add_price_alert(open + 0.0001);
    s->add_price_alert(open + 0.0003);  // the high itself: reached counts as crossed
    s->add_price_alert(1.2);            // never
    // The lower edge of the rectangle is inside the bar's range and the upper edge far above it,
    // so the high at open + 0.0003 takes the price into it on the same event as the two lower
    // price alerts.
    s->add_drawing_alert("rect", {{"price", open + 0.0002}}, {{"price", 1.5}});
    const ojson f = s->step_event();
    // One event reports all three, price alerts ahead of drawing alerts. The one at 1.2 stays as
    // the single price alert left.
    ASSERT_EQ(f["triggered_alerts"].size(), 3u);
    EXPECT_EQ(f["triggered_alerts"][0]["price"], open + 0.0001);
    EXPECT_EQ(f["triggered_alerts"][2]["kind"], "rect");
    EXPECT_EQ(s->price_alerts().size(), 1u);
    // The next event is the low, 2 pips under the open, so the price passes the same levels again
    // on the way down. Fired alerts are gone by then and do not repeat.
    EXPECT_TRUE(s->step_event()["triggered_alerts"].empty());

    EXPECT_EQ(error_of<SessionError>([&] { s->add_drawing_alert("circle", {}, {}); }),
              "tipo de alerta geométrica desconocido: circle");
    // A line needs a time at its anchors, while the rectangle above was accepted with prices
    // alone. The message is just the name of the absent key in quotes.
    EXPECT_EQ(error_of<SessionError>([&] { s->add_drawing_alert("line", {{"price", 1.0}}, {{"price", 1.1}}); }), "'t'");

    // Crossed while no client is connected: queued, then dropped by the step back.
    auto p = make();
    p->step_bar();
    // Reached at 01:00:15, early in the playback below, when no emit callback has been set.
    p->add_price_alert(bar_open(at(2024, 1, 3, 1)) + 0.0002);
    p->play(1e6);
    while (p->status() == SessionStatus::playing) p->play_frame();
    ASSERT_TRUE(p->step_back_bar());
    std::vector<ojson> sent;
    // The callback is attached only after the step back, so an alert still in the queue would
    // travel with the first frame sent.
    p->set_emit_callback([&](const ojson& frame) { sent.push_back(frame); });
    p->emit_state_frame(p->journal().size());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0]["triggered_alerts"].empty());
    EXPECT_TRUE(sent[0]["force"].get<bool>());
}

TEST_F(ReplayFixture, NonFiniteNumbersAreRefusedAndChangeNothing) {
    auto s = make();
    // Gives the session a price first. Otherwise the order calls would be refused for the lack of
    // one, and the test would say nothing about their numbers.
    s->step_event();
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"set_speed nan", [&] { s->set_speed(kNaN); }},
        {"set_speed inf", [&] { s->set_speed(kInf); }},
        {"play nan", [&] { s->play(kNaN); }},
        {"price alert", [&] { s->add_price_alert(kNaN); }},
        {"drawing alert",
         [&] {
             // The price arrives as text here, so a check limited to numeric JSON values would
             // miss it.
             s->add_drawing_alert("rect", {{"price", "nan"}}, {{"price", 1.0}});
         }},
        {"market volume", [&] { s->place_market_order(OrderSide::buy, kNaN); }},
        {"market stop", [&] { s->place_market_order(OrderSide::buy, 1.0, -kInf); }},
        {"pending price",
         [&] { s->place_pending_order({.order_type = engine::OrderType::limit, .volume = 1.0, .price = kInf}); }},
        {"risk value", [&] { s->preview_risk(engine::RiskMode::fixed_amount, kNaN, 10.0); }},
        {"sl distance", [&] { s->preview_risk(engine::RiskMode::fixed_amount, 10.0, kInf); }},
        {"value area", [&] { s->set_volume_profile_config(true, 10, kNaN); }},
        {"close volume", [&] { s->close_position("P000000000000", kNaN); }},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(c.call(), SessionError) << c.what;
    }
    // Speed, status, alerts and orders are as before the calls. The speed matters most: a play
    // refused for its status keeps the new speed, but a speed that is not finite must not be
    // stored at all.
    EXPECT_EQ(s->speed(), 1.0);
    EXPECT_EQ(s->status(), SessionStatus::paused);
    EXPECT_TRUE(s->price_alerts().empty());
    EXPECT_TRUE(s->drawing_alerts().empty());
    EXPECT_TRUE(s->broker().positions_view().empty());
    EXPECT_TRUE(s->broker().pending_orders_view().empty());

    SessionConfig c = config();
    c.initial_balance = kInf;
    EXPECT_THROW(make(c), SessionError);
}

// ---- Indicators and volume profile --------------------------------------------------------------

TEST_F(ReplayFixture, IndicatorsAreCompletedTriedAndMergedOnUpdate) {
    auto s = make();
    s->add_indicator("e1", "ema", ojson::object());
    ASSERT_EQ(s->indicators().size(), 1u);
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(s->indicators()[0].params, (ojson{{"period", 20}}));
    s->update_indicator_params("e1", {{"period", 50}});
    EXPECT_EQ(s->indicators()[0].params, (ojson{{"period", 50}}));

    // Refused as an addition would be, the instance left as it was.
    for (const ojson& bad : {ojson{{"period", kNaN}}, ojson{{"period", 0}}, ojson{{"period", 1e300}},
                             ojson{{"period", "20"}}, ojson{{"colour", 1}}}) {
        const std::string why = error_of<SessionError>([&] { s->update_indicator_params("e1", bad); });
        // rfind with position 0 matches only at the start of the string. The tail holds the
        // specific cause, which differs from case to case, so only the common prefix is fixed.
        EXPECT_EQ(why.rfind("no se pudo calcular el indicador 'ema' con esos parámetros: ", 0), 0u) << bad.dump();
        EXPECT_EQ(s->indicators()[0].params, (ojson{{"period", 50}}));
        EXPECT_THROW(s->add_indicator("e2", "ema", bad), SessionError) << bad.dump();
    }
    EXPECT_EQ(s->indicators().size(), 1u);
    EXPECT_EQ(error_of<SessionError>([&] { s->update_indicator_params("nope", {}); }), "indicador desconocido: nope");
    EXPECT_EQ(error_of<SessionError>([&] { s->add_indicator("x", "nope", {}); }), "indicador desconocido: nope");
    // The last argument names the view; it is checked even though the indicator itself exists.
    EXPECT_EQ(error_of<SessionError>([&] { s->add_indicator("x", "ema", {}, "main", "other"); }),
              "vista desconocida: other");
}

TEST_F(ReplayFixture, IndicatorSeriesTravelWithFramesAndSnapshots) {
    auto s = make();
    s->add_indicator("e1", "ema", {{"period", 5}});
    s->add_indicator("s1", "sma", {{"period", 3}}, "main");
    const ojson snap = s->snapshot();
    ASSERT_TRUE(snap["indicators"].contains("e1"));
    EXPECT_EQ(snap["indicators"]["e1"]["points"].size(), 24u);  // every closed bar, no forming candle yet
    // The primary view's series appear twice, at the top level and under its own view, and the two
    // copies must agree.
    EXPECT_EQ(snap["views"]["main"]["indicators"], snap["indicators"]);
    const ojson step = s->step_event();
    // A snapshot carries the whole series, a frame only what changed. After one event inside a
    // candle that is a single point, for the candle now forming.
    EXPECT_EQ(step["indicators"]["e1"]["points"].size(), 1u);
    EXPECT_EQ(step["indicators"]["e1"]["points"][0]["timestamp_utc"], "2024-01-03T00:00:00+00:00");
    const ojson bar = s->step_bar();
    // When a candle closes the frame carries two points: the final value of the closed candle and
    // the first one of its successor.
    EXPECT_EQ(bar["indicators"]["s1"]["points"].size(), 2u);
    EXPECT_TRUE(bar["indicators"]["s1"]["points"][1].contains("value"));
    s->remove_indicator("s1");
    EXPECT_FALSE(s->step_event()["indicators"].contains("s1"));

    // Views dropped take their instances with them, and only those.
    s->set_views({{"main", "H1", std::nullopt}, {"m5", "M5", std::nullopt}});
    s->add_indicator("m5e", "ema", {}, "sub", "m5");
    s->set_views({{"main", "H1", std::nullopt}});
    ASSERT_EQ(s->indicators().size(), 1u);
    EXPECT_EQ(s->indicators()[0].instance_id, "e1");
}

// The look-back is the number of candles an indicator needs in its view, and the largest need
// among that view's instances wins.
TEST_F(ReplayFixture, IndicatorLookBack) {
    SessionConfig c = config();
    c.display_timeframe = "M1";
    auto m1 = make(c);
    m1->add_indicator("v", "vwap", {});
    // One day of minutes plus one candle: 1440 + 1.
    EXPECT_EQ(m1->indicator_lookback(*m1->views().front()), 1441u);
    m1->add_indicator("p", "prev_levels", {});
    EXPECT_EQ(m1->indicator_lookback(*m1->views().front()), 5000u);
    auto h1 = make();
    h1->add_indicator("e", "ema", {{"period", 300}});
    // Three times the period: 3 * 300.
    EXPECT_EQ(h1->indicator_lookback(*h1->views().front()), 900u);
}

TEST_F(ReplayFixture, SessionVolumeProfileRestartsByDayAndBinAndRangeRules) {
    auto s = make();
    EXPECT_TRUE(s->snapshot()["volume_profile"].is_null());
    s->set_volume_profile_config(true, 10, 70.0);
    // The bar step followed by an event leaves volume from the 00:00 hour and from the new candle
    // in one profile, since it restarts by day and not by candle.
    s->step_bar();
    const ojson vp = s->step_event()["volume_profile"];
    ASSERT_FALSE(vp.is_null());
    EXPECT_EQ(vp["mode"], "session");
    EXPECT_EQ(vp["day"], "2024-01-03");
    EXPECT_TRUE(vp["levels"][0].contains("price"));
    const double total = vp["total_volume"].get<double>();
    EXPECT_GT(total, 0.0);
    s->set_volume_profile_config(true, 20);  // another bin size: the day starts over
    // Volume already sorted into bins of another size cannot be carried over, so the profile is
    // null until the next event brings new volume.
    EXPECT_TRUE(s->snapshot()["volume_profile"].is_null());
    EXPECT_EQ(s->step_event()["volume_profile"]["total_volume"], 1.0);  // one sub-event: a quarter of 4.0

    // Four manual steps at most have been taken and the session stands at 01:00:30, so a range
    // that ends at 02:00 would show volume the user has not seen.
    EXPECT_EQ(error_of<SessionError>([&] { s->compute_volume_profile_range(at(2024, 1, 3), at(2024, 1, 3, 2)); }),
              "el rango del Volume Profile debe estar completamente en el pasado visible");
    EXPECT_EQ(error_of<SessionError>([&] { s->compute_volume_profile_range(at(2024, 1, 3, 1), at(2024, 1, 3)); }),
              "el inicio del rango debe ser anterior al final");
    // The last processed instant is itself a valid end, so the range limit is inclusive. The
    // dereference is sound because the steps above have processed events.
    const common::UtcMicros last = *s->last_processed_timestamp();
    const ojson range = s->compute_volume_profile_range(at(2024, 1, 3), last, 0, 0.0);
    EXPECT_EQ(range["mode"], "range");
    EXPECT_EQ(range["end"], common::iso_utc(last));
    EXPECT_GT(range["total_volume"].get<double>(), 0.0);

    // A step back restores the day's buckets; a resume keeps them.
    auto r = resume(*s);
    EXPECT_EQ(r->snapshot()["volume_profile"], s->snapshot()["volume_profile"]);
}

// ---- Trade notes ----------------------------------------------------------------------------

TEST_F(ReplayFixture, TradeNotesMergeFieldByField) {
    auto s = make();
    s->set_trade_note("P1", {.note = "entrada tardía",
                             .tags = std::vector<std::string>{"fomo"},
                             .playbook_id = "pb1",
                             .followed_plan = ojson("partial")});
    // The tags replace the old list: appending would give three and not two. An empty playbook id
    // removes the key instead of storing an empty text.
    s->set_trade_note("P1", {.tags = std::vector<std::string>{"fomo", "news"}, .playbook_id = ""});
    const ojson note = s->trade_notes()["P1"];
    EXPECT_EQ(note["note"], "entrada tardía");
    EXPECT_EQ(note["tags"].size(), 2u);
    EXPECT_FALSE(note.contains("playbook_id"));
    EXPECT_EQ(note["followed_plan"], "partial");
    EXPECT_EQ(error_of<SessionError>([&] { s->set_trade_note("P1", {.followed_plan = ojson("maybe")}); }),
              "followed_plan inválido: 'maybe'");
    // The rejected value is shown as it came, so a text has quotes in the message and a number has
    // none.
    EXPECT_EQ(error_of<SessionError>([&] { s->set_trade_note("P1", {.followed_plan = ojson(3)}); }),
              "followed_plan inválido: 3");
}

// ---- Saved state ---------------------------------------------------------------------------------

TEST_F(ReplayFixture, SavedStateRoundTripsIncludingBracketsRolloverAndFills) {
    SessionConfig c = config();
    c.end = at(2024, 1, 4, 6);  // across midnight, so a rollover date is kept
    c.prop_max_drawdown_pct = 10.0;
    auto s = make(c);
    s->step_bar();
    // The first target, half the volume at 2 pips above the open, is hit at 01:00:15. The second
    // at 1.2 lies far above the data, so the group remains partly open when the state is saved.
    const auto legs = s->place_bracket_order({.side = OrderSide::buy,
                                              .total_volume = 1.0,
                                              .stop_loss = 1.09,
                                              .take_profits = {{0.5, bar_open(at(2024, 1, 3, 1)) + 0.0002}, {0.5, 1.2}},
                                              .be_on_tp1 = true,
                                              .be_plus_pips = 1.0});
    ASSERT_FALSE(legs.empty());
    // A limit at 1.05 is far below the data and is still pending at the save, so pending orders
    // take part in the round trip.
    s->place_pending_order(
        {.side = OrderSide::buy, .order_type = engine::OrderType::limit, .volume = 0.1, .price = 1.05});
    s->seek(at(2024, 1, 4, 0, 5));
    // These checks make sure that brackets, a rollover date and a closed trade are really present;
    // with them empty the comparison below would prove little.
    ASSERT_FALSE(s->broker().bracket_config().empty());
    ASSERT_TRUE(s->broker().last_rollover_date());
    ASSERT_GE(s->journal().size(), 1u);  // the first take-profit
    s->set_drawings(ojson::array({{{"type", "hline"}, {"price", 1.1}}}));
    s->set_layout("2x1");
    s->add_price_alert(1.5);
    // The two anchors write their time zone in different ways, as an offset and as Z, and both
    // must survive the save.
    s->add_drawing_alert("line", {{"price", 1.0}, {"t", "2024-01-03T00:00:00+00:00"}},
                         {{"price", 1.2}, {"t", "2024-01-05T00:00:00Z"}}, true);

    const SessionState first = s->to_state();
    auto r = resume(*s);
    SessionState again = r->to_state();
    // This field is a time of writing and differs between the two states, so it is levelled before
    // the complete comparison.
    again.updated_at = first.updated_at;
    EXPECT_EQ(to_json_dict(again), to_json_dict(first));
    EXPECT_EQ(r->broker().bracket_config(), s->broker().bracket_config());
    EXPECT_EQ(r->broker().last_rollover_date(), s->broker().last_rollover_date());

    // The debrief of a trade closed before the resume still finds its fills.
    const auto& trade = r->journal().trades_view().front();
    const ojson exec = r->get_trade_execution(trade.position_id, common::iso_utc(trade.close_time));
    EXPECT_FALSE(exec["open_fill"].is_null());
    EXPECT_FALSE(exec["close_fill"].is_null());
    std::string z = common::iso_utc(trade.close_time);
    // Swaps the six characters of "+00:00" for "Z": the same instant, spelled differently. The
    // closing fill is then not found, so callers must pass the time exactly as iso_utc writes it.
    z.replace(z.size() - 6, 6, "Z");
    EXPECT_TRUE(r->get_trade_execution(trade.position_id, z)["close_fill"].is_null());

    // Saved while playing, resumed paused.
    s->play();
    // Saving pauses the live session as well as the state written to the file, as the two checks
    // below show.
    const SessionState playing = load_session_state(s->save().parent_path(), s->session_id());
    EXPECT_EQ(s->status(), SessionStatus::paused);
    EXPECT_EQ(playing.status, "paused");
}

// Saved one event into a candle, in two views. History, view order and last price come back, but
// the forming candles and the undo snapshots do not, so a client has to accept a null forming
// candle right after a resume.
TEST_F(ReplayFixture, ResumedSessionStartsWithoutStackOrFormingCandle) {
    auto s = make();
    s->set_views({{"main", "H1", std::nullopt}, {"m5", "M5", std::nullopt}});
    s->step_bar();
    s->step_event();
    auto r = resume(*s);
    EXPECT_EQ(r->undo_depth(), 0u);
    ASSERT_EQ(r->views().size(), 2u);
    EXPECT_EQ(r->views()[1]->view_id, "m5");
    for (const auto& v : r->views()) EXPECT_FALSE(v->forming_bar);
    EXPECT_EQ(r->history().size(), s->history().size());
    EXPECT_EQ(r->snapshot()["bid_ask"], s->snapshot()["bid_ask"]);
}

// ---- Equity curve -------------------------------------------------------------------------------

std::vector<common::UtcMicros> point_times(const std::vector<engine::EquityPoint>& curve) {
    std::vector<common::UtcMicros> out;
    for (const auto& p : curve) out.push_back(p.timestamp_utc);
    return out;
}

TEST_F(ReplayFixture, TheEquityCurveGetsAPointPerClosedBarThroughStepsUndoAndResume) {
    auto s = make();
    s->step_bar();  // 01:00:00, the 00:00 candle closed
    s->place_market_order(OrderSide::buy, 1.0);
    s->step_event();  // inside the candle: no point
    s->step_bar();
    s->step_bar();
    // A reference to the live curve, not a copy: the checks after the step back read the same
    // object in its new state.
    const auto& curve = s->account().equity_curve;
    ASSERT_EQ(point_times(curve),
              (std::vector<common::UtcMicros>{at(2024, 1, 3, 1), at(2024, 1, 3, 2), at(2024, 1, 3, 3)}));
    EXPECT_EQ(curve[0].equity, curve[0].balance);  // still flat
    EXPECT_NE(curve[2].equity, curve[2].balance);  // the open position is valued
    EXPECT_DOUBLE_EQ(curve[2].equity, s->snapshot()["account"]["equity"].get<double>());
    EXPECT_EQ(s->snapshot()["equity_curve"].size(), 3u);

    ASSERT_TRUE(s->step_back_bar());
    // The point at 03:00 belongs to the candle that was undone, so it has to go with it.
    EXPECT_EQ(point_times(curve), (std::vector<common::UtcMicros>{at(2024, 1, 3, 1), at(2024, 1, 3, 2)}));

    auto r = resume(*s);
    EXPECT_EQ(r->account().equity_curve, curve);
    r->step_bar();
    EXPECT_EQ(r->account().equity_curve.size(), 3u);

    // A file saved before sessions sampled their curve has an empty one: it loads and samples on.
    const auto path = s->save();
    ojson file = ojson::parse(common::read_file(path));
    // Empties just the curve and leaves the rest of the file as saved, so the session still stands
    // at 02:00.
    file["equity_curve"] = ojson::array();
    common::write_file_atomic(path, file.dump());
    auto old = ReplaySession::from_state(fx.root(), fx.root() / "sessions",
                                         load_session_state(path.parent_path(), s->session_id()), specs);
    EXPECT_TRUE(old->account().equity_curve.empty());
    old->step_bar();
    // No points are made up for the past: the curve begins with the next candle to close, at
    // 03:00.
    EXPECT_EQ(point_times(old->account().equity_curve), (std::vector<common::UtcMicros>{at(2024, 1, 3, 3)}));
}

// Sixteen days of M1 bars: more closed M1 candles than the curve keeps.
struct LongReplayFixture : ReplayFixture {
    void SetUp() override {
        fx.store.write_partition("EURUSD", engine::testing::minute_bars(at(2024, 1, 2), 16 * 1440));
    }
};

TEST_F(LongReplayFixture, TheEquityCurveIsThinnedFromItsOldestPointsAndUndoneByTime) {
    SessionConfig c = config();
    c.end = at(2024, 1, 18);
    c.display_timeframe = "M1";
    auto s = make(c);
    // The instant at which the n-th M1 candle after the start closes, and so the time of the n-th
    // point before any thinning.
    const auto minute = [&](std::size_t n) {
        return c.start + static_cast<common::UtcMicros>(n) * common::kMicrosPerMinute;
    };
    const std::size_t bound = EQUITY_CURVE_MAX_POINTS;
    const auto& curve = s->account().equity_curve;
    // Jumps to one point below the bound, since a jump records points as it goes. Two single steps
    // then show both sides of the limit: a full curve is kept whole, one more point triggers the
    // thinning.
    s->seek(minute(bound - 1));
    ASSERT_EQ(curve.size(), bound - 1);
    s->step_bar();
    ASSERT_EQ(curve.size(), bound);
    s->step_bar();  // one point past the bound
    ASSERT_LT(curve.size(), bound);
    EXPECT_GT(curve.size(), bound / 2);
    // The very first point survives, but its neighbour is now two minutes away: every other point
    // is dropped at the old end.
    EXPECT_EQ(curve.front().timestamp_utc, minute(1));
    EXPECT_EQ(curve[1].timestamp_utc - curve[0].timestamp_utc, 2 * common::kMicrosPerMinute);
    EXPECT_EQ(curve.back().timestamp_utc, minute(bound + 1));
    // The newest quarter of the bound must still have one point a minute, so recent detail is not
    // lost.
    for (std::size_t i = curve.size() - bound / 4; i < curve.size(); ++i) {
        ASSERT_EQ(curve[i].timestamp_utc - curve[i - 1].timestamp_utc, common::kMicrosPerMinute) << i;
    }

    // The snapshot was taken before the thinning: the points after its instant go, no others.
    const std::size_t thinned = curve.size();
    // Undo removes points by their time and not by a remembered length, which would no longer fit
    // the thinned curve. One point goes, and those lost to the thinning do not return.
    ASSERT_TRUE(s->step_back_bar());
    EXPECT_EQ(curve.size(), thinned - 1);
    EXPECT_EQ(curve.back().timestamp_utc, minute(bound));

    // Far enough on to pass the bound again, so the limit and the time order must also hold for a
    // curve already thinned.
    s->seek(at(2024, 1, 17, 23));
    EXPECT_LE(curve.size(), bound);
    EXPECT_TRUE(std::is_sorted(curve.begin(), curve.end(),
                               [](const auto& a, const auto& b) { return a.timestamp_utc < b.timestamp_utc; }));
    EXPECT_EQ(s->to_state().equity_curve.size(), curve.size());
}

// ---- Play ---------------------------------------------------------------------------------------

TEST(PlayPacing, BudgetsGapsAndWaits) {
    // Each pacer lives for one frame, while this instant of the last event is handed from frame to
    // frame; add_event updates it, and the gaps are measured from it.
    std::optional<common::UtcMicros> last;
    // A session never paced: one event.
    FramePacer first = FramePacer::start(60.0, last);
    EXPECT_TRUE(first.add_event(at(2024, 1, 3), last));
    // Speed 60 in m1 mode: 3 simulated seconds a frame, sub-events 15 s apart.
    FramePacer next = FramePacer::start(60.0, last);
    // True means the frame is full. The 15-second gap exceeds the 3 seconds allowed, so one event
    // is enough.
    EXPECT_TRUE(next.add_event(at(2024, 1, 3) + 15 * kSecond, last));
    // 15 simulated seconds at speed 60 take 15 / 60 = 0.25 real seconds.
    EXPECT_DOUBLE_EQ(wait_after_frame(next, 60.0), 0.25);
    // A weekend counts one hour and waits at most 3 s.
    FramePacer gap = FramePacer::start(1.0, last);
    EXPECT_TRUE(gap.add_event(at(2024, 1, 6), last));
    EXPECT_DOUBLE_EQ(gap.spent, MAX_SIM_SECONDS_PER_EVENT);
    // One hour at speed 1 would be a wait of 3600 seconds, so the cap decides.
    EXPECT_DOUBLE_EQ(wait_after_frame(gap, 1.0), MAX_FRAME_SLEEP_SECONDS);
    // Fast play: many events, then the frame interval.
    FramePacer fast = FramePacer::start(1e9, last);
    std::size_t n = 0;
    // The counter is raised inside the call, so n includes the event that filled the frame. At
    // this speed the time allowance is far too large to be the limit; the cap on events ends the
    // loop.
    while (!fast.add_event(at(2024, 1, 6) + static_cast<common::UtcMicros>(++n) * kSecond, last)) {
    }
    EXPECT_EQ(n, MAX_EVENTS_PER_FRAME);
    EXPECT_DOUBLE_EQ(wait_after_frame(fast, 1e9), FRAME_INTERVAL_SECONDS);
}

// Calls play_frame by hand, with no timer, so each call is one frame and the test decides when it
// happens. The first frame has no earlier event to pace against and delivers just the opening one.
TEST_F(ReplayFixture, PlayFramesFollowThePacingRules) {
    auto s = make();
    std::vector<ojson> frames;
    s->set_emit_callback([&](const ojson& f) { frames.push_back(f); });
    s->play(60.0);
    const PlayFrameOutcome one = s->play_frame();
    EXPECT_TRUE(one.keep_playing);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]["last_timestamp_utc"], "2024-01-03T00:00:00+00:00");
    const PlayFrameOutcome two = s->play_frame();
    EXPECT_EQ(frames[1]["last_timestamp_utc"], "2024-01-03T00:00:15+00:00");
    EXPECT_DOUBLE_EQ(two.wait_seconds, 0.25);
    s->pause();
    // A frame asked for after the pause emits nothing and tells the caller not to schedule
    // another.
    EXPECT_FALSE(s->play_frame().keep_playing);
    EXPECT_EQ(frames.size(), 2u);
}

TEST_F(ReplayFixture, APlayLoopFailureTellsTheClientAndPauses) {
    auto s = make();
    std::vector<ojson> sent;
    s->set_emit_callback([&](const ojson& f) {
        // Only ordinary frames fail. The error message uses the same callback, so it has to get
        // through for the test to see it.
        if (f["type"] == "frame") throw std::runtime_error("conexión cerrada");
        sent.push_back(f);
    });
    s->play();
    EXPECT_FALSE(s->play_frame().keep_playing);
    EXPECT_EQ(s->status(), SessionStatus::paused);
    ASSERT_EQ(sent.size(), 1u);
    // The text of the exception is passed on as the message, with a field that says which activity
    // failed.
    EXPECT_EQ(sent[0], (ojson{{"type", "error"}, {"for", "play"}, {"message", "conexión cerrada"}}));
}

TEST_F(ReplayFixture, TheServerLoopsTimerDrivesPlayToTheEndAndStopEndsIt) {
    http::EventLoop loop;
    std::thread runner([&] { loop.run(); });
    while (!loop.running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The timer contract: run fn after the delay and return a function that cancels it. The cancel
    // function holds its own copy of the task handle, so it can be called after this lambda has
    // returned; the loop is held by reference and must outlive the sessions.
    const PlayTimer timer = [&loop](std::chrono::milliseconds delay, std::function<void()> fn) {
        auto task = loop.post_after(delay, std::move(fn));
        return std::function<void()>([task] { task->cancel(); });
    };
    auto s = make();
    std::atomic<int> frames{0};
    // From here on the session is used through loop.call while the loop runs, so the test thread
    // and the play frames do not touch it at the same time.
    loop.call([&] {
        s->set_emit_callback([&](const ojson&) { ++frames; });
        s->set_play_timer(timer);
        s->play(1e9);
    });
    // Bounds the wait, so that a play loop that stalls gives a failed check and not a test that
    // never ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (loop.call([&] { return s->status(); }) != SessionStatus::finished &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(loop.call([&] { return s->status(); }), SessionStatus::finished);
    // The bar that opens at the end still gives its four sub-events.
    EXPECT_EQ(loop.call([&] { return s->last_processed_timestamp(); }), at(2024, 1, 3, 6, 0, 45));
    EXPECT_FALSE(loop.call([&] { return s->play_task_active(); }));

    // At real speed the loop waits between frames; stop ends it and no frame follows.
    auto slow = make();
    std::atomic<int> slow_frames{0};
    loop.call([&] {
        slow->set_emit_callback([&](const ojson&) { ++slow_frames; });
        slow->set_play_timer(timer);
        slow->play(1.0);
    });
    while (slow_frames.load() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Stopping and reading the counter happen in one task on the loop, so no frame can slip in
    // between them and spoil the number.
    const int at_stop = loop.call([&] {
        slow->stop();
        return slow_frames.load();
    });
    EXPECT_FALSE(loop.call([&] { return slow->play_task_active(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(slow_frames.load(), at_stop);
    EXPECT_EQ(loop.call([&] { return slow->status(); }), SessionStatus::paused);
    // The order matters: the loop is stopped, its thread joined, and only then are the sessions
    // destroyed, when no task can still be running on them. The loop object itself is still alive,
    // which their timers refer to.
    loop.stop();
    runner.join();
    s.reset();
    slow.reset();
}

}  // namespace
}  // namespace corvane::ui::replay
