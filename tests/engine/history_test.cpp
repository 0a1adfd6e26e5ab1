/*
 * Drives HistoryView through simulated time and checks which bars a strategy may read at each
 * instant, then checks the container that holds one view per symbol. A view is loaded with all its
 * bars at once; advance_to moves its clock and reveals the bars that have closed, and reveal_up_to
 * steps within what was already revealed. Reads such as bar, at and window see the revealed bars
 * only, while full_column and full_timestamps span everything loaded. The cases therefore follow
 * one order: build a view, advance it, then read, and reads made before the first advance are
 * refused. Error texts are compared in full.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane_backtester/data/resample.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/history.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "error_of.hpp"
#include "market_data_fixture.hpp"

namespace corvane::engine {
namespace {

using common::kMicrosPerHour;
using common::kMicrosPerMinute;
using common::kMicrosPerSecond;
using testing::at;

using corvane::testing::error_of;

// A view of a timeframe built exactly as a simulation builds it.
HistoryView view_of(const data::BarColumns& m1, const std::string& timeframe, int close_hour = 0) {
    // The fixed duration alone cannot place the close of a month, which lasts 29 days in one case
    // below and 31 in another, so the timeframe's close-time function is passed as well.
    return HistoryView("EURUSD", data::resample_m1(m1, timeframe, close_hour), bar_duration(timeframe),
                       close_time_fn(timeframe));
}

// Hourly bars; `hours` lists their open times.
HistoryView hourly(const std::vector<common::UtcMicros>& hours) {
    // Prices follow the position in `hours`, not the time: entry 0 opens at 1.1, entry 2 at 1.102.
    // No close-time function is given, so a bar closes one hour after it opens, even before a gap.
    data::BarColumns bars;
    for (std::size_t i = 0; i < hours.size(); ++i) {
        const double o = 1.1 + 0.001 * static_cast<double>(i);
        bars.push_back(hours[i], {o, o + 0.0005, o - 0.0005, o + 0.0002}, {o, o, o, o}, 1.0);
    }
    return HistoryView("EURUSD", std::move(bars), kMicrosPerHour);
}

// ---- Visibility -------------------------------------------------------------------------------

struct VisibilityCase {
    std::string name;
    std::string timeframe;
    int close_hour;
    common::UtcMicros label;       // the bar watched
    common::UtcMicros visible_at;  // its close: visible from this instant on, not a microsecond before
};

// The minute data starts inside January and runs through 1 March, so both months have a bar whose
// close falls within the data or right at its boundary with the next month. M7 shows why the close
// is not simply the next bar's open: 205 buckets of 7 minutes end at 23:55, and the bar opened
// there closes at 00:02, after the next day's first bar has opened.
TEST(HistoryVisibility, ABarBecomesReadableExactlyWhenItCloses) {
    // Every minute from Friday 26 January to Saturday 2 March 2024.
    const data::BarColumns m1 = testing::minute_bars(at(2024, 1, 26), 36 * 24 * 60);
    const std::vector<VisibilityCase> cases = {
        {"M1 bar, still forming through its last sub-event", "M1", 0, at(2024, 2, 5, 10), at(2024, 2, 5, 10, 1)},
        {"H1 bar on M1 events", "H1", 0, at(2024, 2, 5, 10), at(2024, 2, 5, 11)},
        {"M7: the short last bucket of the day still lasts a full bar", "M7", 0, at(2024, 2, 5, 23, 55),
         at(2024, 2, 6, 0, 2)},
        {"D1 at midnight", "D1", 0, at(2024, 2, 6), at(2024, 2, 7)},
        {"D1 with the day closing at 22:00", "D1", 22, at(2024, 2, 5, 22), at(2024, 2, 6, 22)},
        {"W1 from Monday", "W1", 0, at(2024, 2, 5), at(2024, 2, 12)},
        {"W1 with the day closing at 22:00", "W1", 22, at(2024, 2, 5, 22), at(2024, 2, 12, 22)},
        {"MN1 January, opened before the data", "MN1", 0, at(2024, 1, 1), at(2024, 2, 1)},
        {"MN1 February, 29 days", "MN1", 0, at(2024, 2, 1), at(2024, 3, 1)},
        {"MN1 with the day closing at 22:00", "MN1", 22, at(2024, 2, 1, 22), at(2024, 3, 1, 22)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HistoryView view = view_of(m1, c.timeframe, c.close_hour);
        // The full timestamps are not limited by the clock, so the watched bar can be located
        // before it is visible. Its index is also the number of bars that must be visible just
        // before it closes.
        const auto opens = view.full_timestamps();
        const auto it = std::find(opens.begin(), opens.end(), c.label);
        ASSERT_NE(it, opens.end());
        const auto index = static_cast<std::size_t>(it - opens.begin());

        view.advance_to(c.visible_at - 1);
        EXPECT_EQ(view.size(), index);  // every earlier bar, not this one
        // The January MN1 bar is the first one loaded, so nothing is visible before it closes and
        // bar(0) would throw.
        if (index > 0) {
            EXPECT_LT(view.bar(0).timestamp_utc, c.label);
        }
        view.advance_to(c.visible_at);  // equality counts as closed
        EXPECT_EQ(view.size(), index + 1);
        EXPECT_EQ(view.bar(0).timestamp_utc, c.label);
    }
}

// Time may jump over a weekend in a single event. Everything that closed in between appears at
// once, and the caller can then lower the visible count and walk through those bars one at a time.
TEST(HistoryVisibility, OneEventAfterAGapRevealsEveryClosedBarAndTheyCanBeSteppedThrough) {
    HistoryView view = hourly({at(2024, 2, 2, 20), at(2024, 2, 2, 21), at(2024, 2, 2, 22), at(2024, 2, 2, 23),
                               at(2024, 2, 5, 0), at(2024, 2, 5, 1)});
    view.advance_to(at(2024, 2, 2, 22, 30));
    EXPECT_EQ(view.size(), 2u);
    // The 22:00 and 23:00 Friday bars have closed by now, giving 4. Monday's 00:00 bar opens at
    // this very instant and stays hidden until 01:00.
    view.advance_to(at(2024, 2, 5, 0));  // Monday's first event after Friday's last
    EXPECT_EQ(view.size(), 4u);
    EXPECT_EQ(view.max_revealed(), 4u);

    // Stepping changes the visible count but leaves the clock and the furthest revealed count
    // alone, which is why going from 3 back up to 4 is allowed.
    view.reveal_up_to(3);
    EXPECT_EQ(view.size(), 3u);
    EXPECT_EQ(view.bar(0).timestamp_utc, at(2024, 2, 2, 22));
    view.reveal_up_to(4);
    EXPECT_EQ(view.bar(0).timestamp_utc, at(2024, 2, 2, 23));
    // Six bars are loaded, yet the limit is the 4 that advance_to has revealed, so stepping can
    // never be used to look ahead.
    EXPECT_EQ(error_of<InvalidArgumentError>([&] { view.reveal_up_to(5); }),
              "EURUSD: _reveal_up_to(5) supera lo ya revelado por advance_to (4) — violaría anti-lookahead");

    // Moved back, the same instant reveals the same bars again.
    view.reveal_up_to(2);
    // Advancing to the current instant is accepted, since only an earlier one counts as backwards,
    // and the visible count is worked out again from the clock.
    view.advance_to(at(2024, 2, 5, 0));
    EXPECT_EQ(view.size(), 4u);

    EXPECT_EQ(error_of<InvalidArgumentError>([&] { view.advance_to(at(2024, 2, 4)); }),
              "EURUSD: advance_to recibió un timestamp hacia atrás (2024-02-04 00:00:00+00:00 < "
              "2024-02-05 00:00:00+00:00)");
    EXPECT_EQ(view.current_timestamp(), at(2024, 2, 5, 0));  // a refused move changes nothing
}

// The visible count works as a prefix of the bars, which holds only if they are in time order. At
// 12:00 the bars of 10:00 and 11:00 have closed, hence 2.
TEST(HistoryVisibility, UnsortedBarsAreOrderedAtConstruction) {
    HistoryView view = hourly({at(2024, 2, 5, 12), at(2024, 2, 5, 10), at(2024, 2, 5, 11)});
    EXPECT_EQ(std::vector<common::UtcMicros>(view.full_timestamps().begin(), view.full_timestamps().end()),
              (std::vector<common::UtcMicros>{at(2024, 2, 5, 10), at(2024, 2, 5, 11), at(2024, 2, 5, 12)}));
    view.advance_to(at(2024, 2, 5, 12));
    EXPECT_EQ(view.size(), 2u);
}

// ---- Reads ------------------------------------------------------------------------------------

TEST(HistoryReads, ReadsAheadOfTheSimulatedInstantAreRefused) {
    HistoryView view = hourly({at(2024, 2, 5, 10), at(2024, 2, 5, 11), at(2024, 2, 5, 12)});
    // Without a clock any timestamp counts as future, whereas an offset read merely finds no
    // history. The two errors have different types.
    EXPECT_EQ(error_of<LookaheadError>([&] { view.at(at(2024, 2, 5, 10)); }),
              "EURUSD: intento de leer dato futuro (2024-02-05 10:00:00+00:00 > instante actual None)");
    EXPECT_EQ(error_of<OutOfRangeError>([&] { view.bar(0); }), "EURUSD: no hay suficiente histórico (offset=0)");
    view.advance_to(at(2024, 2, 5, 10, 30));
    // The requested instant equals the clock, so it is not a future read, but the 10:00 bar is
    // still forming and there is nothing to return.
    EXPECT_EQ(error_of<OutOfRangeError>([&] { view.at(at(2024, 2, 5, 10, 30)); }),
              "EURUSD: histórico vacío en 2024-02-05 10:30:00+00:00");

    view.advance_to(at(2024, 2, 5, 13));  // everything loaded is visible now
    EXPECT_EQ(view.size(), 3u);
    // Offsets count back from the last visible bar: 0 is the newest, -2 the oldest of three. A
    // positive offset is refused as future even when no further bar exists.
    EXPECT_EQ(error_of<LookaheadError>([&] { view.bar(1); }), "EURUSD: intento de leer una vela futura (offset=1)");
    EXPECT_EQ(view.bar(0).timestamp_utc, at(2024, 2, 5, 12));
    EXPECT_EQ(view.bar(-2).timestamp_utc, at(2024, 2, 5, 10));
    EXPECT_EQ(error_of<OutOfRangeError>([&] { view.bar(-3); }), "EURUSD: no hay suficiente histórico (offset=-3)");

    EXPECT_EQ(view.at(at(2024, 2, 5, 13)).timestamp_utc, at(2024, 2, 5, 12));  // now: the last visible bar
    // The lookup goes by open time: 11:59 lies inside the bar opened at 11:00, so that bar is
    // returned although it closed only at 12:00.
    EXPECT_EQ(view.at(at(2024, 2, 5, 11, 59)).timestamp_utc, at(2024, 2, 5, 11));
    EXPECT_EQ(error_of<LookaheadError>([&] { view.at(at(2024, 2, 5, 13) + kMicrosPerSecond); }),
              "EURUSD: intento de leer dato futuro (2024-02-05 13:00:01+00:00 > instante actual "
              "2024-02-05 13:00:00+00:00)");
    EXPECT_EQ(error_of<OutOfRangeError>([&] { view.at(at(2024, 2, 5, 9)); }),
              "EURUSD: no hay vela visible en o antes de 2024-02-05 09:00:00+00:00");
}

// Windows run from oldest to newest. At 13:00 three of the four bars have closed, so the newest is
// entry 2 of the list, with open 1.1 + 0.002 = 1.102 and the other prices offset from it.
TEST(HistoryReads, WindowsAndBarsCarryEveryColumnOfTheVisibleBars) {
    HistoryView view = hourly({at(2024, 2, 5, 10), at(2024, 2, 5, 11), at(2024, 2, 5, 12), at(2024, 2, 5, 13)});
    view.advance_to(at(2024, 2, 5, 13));
    const BarWindow w = view.window(5);
    ASSERT_EQ(w.size(), 3u);  // fewer visible than asked: all of them
    EXPECT_EQ(w.timestamp_utc.front(), at(2024, 2, 5, 10));
    EXPECT_EQ(w[2].timestamp_utc, at(2024, 2, 5, 12));
    const BarWindow last = view.window(1);
    ASSERT_EQ(last.size(), 1u);
    const Bar b = view.bar(0);
    EXPECT_EQ(last[0].close_bid, b.close_bid);
    EXPECT_DOUBLE_EQ(b.open_bid, 1.102);
    EXPECT_DOUBLE_EQ(b.high_bid, 1.1025);
    EXPECT_DOUBLE_EQ(b.low_bid, 1.1015);
    EXPECT_DOUBLE_EQ(b.close_bid, 1.1022);
    EXPECT_EQ(b.volume, 1.0);
    EXPECT_EQ(error_of<InvalidArgumentError>([&] { view.window(0); }), "n debe ser positivo");
}

// Whole columns let a caller compute over the entire series once and keep the result, so they
// ignore the clock and their address must not change between calls.
TEST(HistoryReads, WholeColumnsAreOneStableArrayOverEveryLoadedBar) {
    const data::BarColumns m1 = testing::minute_bars(at(2024, 2, 5), 120);
    HistoryView view("EURUSD", m1, kMicrosPerMinute);
    const auto close = view.full_column("close_bid");
    ASSERT_EQ(close.size(), 120u);  // not gated: nothing is visible yet
    EXPECT_EQ(view.size(), 0u);
    EXPECT_EQ(close.data(), view.full_column("close_bid").data());  // the same array on every call
    EXPECT_TRUE(std::equal(close.begin(), close.end(), m1.close_bid.begin()));
    EXPECT_TRUE(std::equal(view.full_column("volume").begin(), view.full_column("volume").end(), m1.volume.begin()));
    EXPECT_EQ(view.full_timestamps().size(), 120u);
    EXPECT_EQ(view.close_times()[0], at(2024, 2, 5, 0, 1));
    EXPECT_EQ(error_of<InvalidArgumentError>([&] { view.full_column("cierre"); }),
              "EURUSD: columna desconocida 'cierre'");
}

// ---- Capture and restore ----------------------------------------------------------------------

TEST(HistoryState, ACaptureRestoresCountTimeAndFurthestRevealedBar) {
    // The snapshot holds the visible count, the clock and the furthest revealed count, in that
    // order. The last two cannot be derived from the first once reveal_up_to has moved the view
    // back.
    HistoryView view = hourly({at(2024, 2, 5, 10), at(2024, 2, 5, 11), at(2024, 2, 5, 12), at(2024, 2, 5, 13)});
    const HistoryViewSnapshot fresh = view.capture_state();
    EXPECT_EQ(fresh, (HistoryViewSnapshot{0, std::nullopt, 0}));

    view.advance_to(at(2024, 2, 5, 12, 30));
    const HistoryViewSnapshot earlier = view.capture_state();
    EXPECT_EQ(earlier, (HistoryViewSnapshot{2, at(2024, 2, 5, 12, 30), 2}));

    view.advance_to(at(2024, 2, 5, 14));
    view.reveal_up_to(3);
    // At 14:00 all four bars are closed; stepping back to 3 leaves the limit at 4.
    EXPECT_EQ(view.capture_state(), (HistoryViewSnapshot{3, at(2024, 2, 5, 14), 4}));

    view.restore_state(earlier);  // back in time, without the checks of advance_to
    EXPECT_EQ(view.capture_state(), earlier);
    EXPECT_EQ(view.size(), 2u);
    EXPECT_EQ(view.bar(0).timestamp_utc, at(2024, 2, 5, 11));
    // What was revealed after the capture is no longer readable, not even by stepping.
    EXPECT_THROW(view.reveal_up_to(3), InvalidArgumentError);
    // The restored clock reads 12:30 again, so the ordinary rule against moving backwards applies
    // from there.
    EXPECT_THROW(view.advance_to(at(2024, 2, 5, 12)), InvalidArgumentError);  // before the restored time
    view.advance_to(at(2024, 2, 5, 12, 30));
    EXPECT_EQ(view.size(), 2u);
    view.advance_to(at(2024, 2, 5, 14));
    EXPECT_EQ(view.size(), 4u);

    // Restoring the initial snapshot also clears the clock, so reads fail just as they do on a
    // view that was never advanced.
    view.restore_state(fresh);
    EXPECT_EQ(view.size(), 0u);
    EXPECT_FALSE(view.current_timestamp());
    EXPECT_THROW(view.at(at(2024, 2, 5, 10)), LookaheadError);
}

// ---- Several symbols --------------------------------------------------------------------------

TEST(MultiSymbolHistoryLookup, ViewsAreFoundBySymbolAndAdvancedOneByOne) {
    // The reference returned by the first add is compared after a second add, so adding a symbol
    // must not move the views already held.
    MultiSymbolHistory histories;
    HistoryView& eur = histories.add(hourly({at(2024, 2, 5, 10)}));
    histories.add(HistoryView("GBPUSD", data::BarColumns{}, kMicrosPerHour));
    EXPECT_TRUE(histories.contains("EURUSD"));
    EXPECT_FALSE(histories.contains("USDJPY"));
    EXPECT_EQ(&histories.get("EURUSD"), &eur);
    // Lookup by symbol id reports an unknown symbol with a null pointer, while get throws. A
    // separately built Symbol of the same name has to give the same id.
    EXPECT_EQ(histories.find(Symbol("EURUSD").id()), &eur);
    EXPECT_EQ(histories.find(Symbol("USDJPY").id()), nullptr);
    EXPECT_EQ(error_of<SymbolNotFoundError>([&] { histories.get("USDJPY"); }), "sin histórico para el símbolo: USDJPY");

    histories.advance_to("EURUSD", at(2024, 2, 5, 11));
    EXPECT_EQ(eur.size(), 1u);
    // Only the named view moves: the other one, which holds no bars, still has no clock.
    EXPECT_FALSE(histories.get("GBPUSD").current_timestamp());
    EXPECT_EQ(histories.size(), 2u);
}

}  // namespace
}  // namespace corvane::engine
