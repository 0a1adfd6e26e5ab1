/*
 * Turns stored bars and ticks into price events and checks what comes out. The tests write columns
 * under a store folder, open a stream or a clock on that same folder, and compare what next()
 * hands over with rows worked out by hand or with m1_sub_events. In m1 mode a bar is replayed as
 * synthetic events inside its minute; in tick mode the stored ticks come through with their own
 * bid and ask. A clock merges the events of its symbols by time. Nothing is read until the first
 * next(), so missing data or an unknown symbol shows up there and not when the stream is built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/price_stream.hpp"
#include "error_of.hpp"
#include "market_data_fixture.hpp"

namespace corvane::engine {
namespace {

using common::kMicrosPerSecond;
using testing::at;
using testing::BidBar;
using testing::m1_bars;
using testing::spread_specs;

// Reuses one event for each call and pushes a copy of it, so the result does not depend on the
// stream afterwards. The stream comes in by value: a caller with a named one moves it in and must
// not use it again.
std::vector<PriceEvent> drain(SymbolEventStream stream) {
    std::vector<PriceEvent> out;
    PriceEvent e;
    while (stream.next(e)) out.push_back(e);
    return out;
}

// Keeps the events in the order next() gave them. Sorting here would hide a wrong merge from the
// clock tests.
std::vector<PriceEvent> drain(MergedEventStream stream) {
    std::vector<PriceEvent> out;
    PriceEvent e;
    while (stream.next(e)) out.push_back(e);
    return out;
}

using corvane::testing::error_of;

class PriceStream : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so data written by one test is not in
    // the StoreFixture object of the next. Tests write through fx.store and read through
    // fx.root().
    testing::StoreFixture fx;
};

// ---- M1 sub-events ----------------------------------------------------------------------------

TEST_F(PriceStream, EachM1BarBecomesFourSubEventsAlongItsPath) {
    const common::UtcMicros t = at(2024, 1, 2, 10);
    const common::UtcMicros minute = common::kMicrosPerMinute;
    // The four bars share one high and one low, so only the order of the bids tells a rising bar
    // from a falling one. Minute 3 is left out here and filled by the bar pushed below.
    data::BarColumns bars = m1_bars({
        {t, 1.1000, 1.1010, 1.0990, 1.1005, 10.0},                      // bullish: open, high, low, close
        {t + minute, 1.1000, 1.1010, 1.0990, 1.0995, 6.0},              // bearish: open, low, high, close
        {t + 2 * minute, 1.1000, 1.1010, 1.0990, 1.1000, 2.0},          // flat counts as bullish
        {t + 4 * minute, 1.1000, 1.1010, 1.0990, 1.1005, data::kNull},  // null volume counts as 0
    });
    // An ask-only bar gives no events.
    bars.push_back(t + 3 * minute, {}, {1.1, 1.1, 1.1, 1.1}, 5.0);
    // The columns are not in time order at this point: the bar of minute 3 was pushed after that
    // of minute 4.
    fx.store.write_partition("EURUSD", bars);

    struct Expected {
        common::UtcMicros open;
        std::vector<double> bids;
        double volume;
    };
    // Each event carries a quarter of its bar's volume: 10 gives 2.5, 6 gives 1.5 and 2 gives 0.5.
    // Minute 3 has no row because its bar has no bid side.
    const std::vector<Expected> expected = {
        {t, {1.1000, 1.1010, 1.0990, 1.1005}, 2.5},
        {t + minute, {1.1000, 1.0990, 1.1010, 1.0995}, 1.5},
        {t + 2 * minute, {1.1000, 1.1010, 1.0990, 1.1000}, 0.5},
        {t + 4 * minute, {1.1000, 1.1010, 1.0990, 1.1005}, 0.0},
    };
    const auto events =
        drain(symbol_event_stream(fx.root(), "EURUSD", t, t + 10 * minute, PriceMode::m1, spread_specs()));
    // Must be an ASSERT: the loop below indexes events by 4 * b + k and would read past the end of
    // a shorter result. Five bars are stored, but only four give events, so 16 are expected.
    ASSERT_EQ(events.size(), 4 * expected.size());
    for (std::size_t b = 0; b < expected.size(); ++b) {
        for (std::size_t k = 0; k < 4; ++k) {
            const PriceEvent& e = events[4 * b + k];
            SCOPED_TRACE("bar " + std::to_string(b) + " sub-event " + std::to_string(k));
            EXPECT_EQ(e.symbol, "EURUSD");
            // The four events sit 0, 15, 30 and 45 seconds into the minute. For the second bar, k
            // = 2 gives t + 60 s + 30 s.
            EXPECT_EQ(e.timestamp_utc, expected[b].open + static_cast<common::UtcMicros>(k) * 15 * kMicrosPerSecond);
            EXPECT_EQ(e.bid, expected[b].bids[k]);
            // Bids are stored values and compare exactly, while ask minus bid is a subtraction of
            // doubles near 1.1 and needs a tolerance.
            EXPECT_NEAR(e.ask - e.bid, 0.00002, 1e-12);  // the typical spread, not the stored ask
            EXPECT_EQ(e.volume, expected[b].volume);
            EXPECT_TRUE(e.is_synthetic);
            EXPECT_EQ(e.source_bar_timestamp, expected[b].open);
            // The whole bar's range is on each of the four events, the first included, so a
            // consumer that reads it at second 0 already knows prices reached later in that
            // minute.
            EXPECT_EQ(e.bar_high, 1.1010);
            EXPECT_EQ(e.bar_low, 1.0990);
        }
    }
}

// The stream writes every field of the event it is handed: what the event held before (a tick of
// another symbol) never shows, and each bar's four events are m1_sub_events' own. A clock of one
// symbol gives the same events, then nothing on every later call.
TEST_F(PriceStream, StreamedSubEventsAreTheBarsOwnWhateverTheEventHeld) {
    const common::UtcMicros t = at(2024, 1, 2, 10);
    const data::BarColumns bars = testing::minute_bars(t, 30);
    fx.store.write_partition("EURUSD", bars);
    const common::UtcMicros end = t + 40 * common::kMicrosPerMinute;
    // This has to be the very double the stream gets from spread_specs, because whole events are
    // compared with == below and no tolerance applies.
    const double spread = 2 * 0.00001;
    std::vector<PriceEvent> expected;
    for (std::size_t i = 0; i < bars.size(); ++i) {
        for (const PriceEvent& e : m1_sub_events("EURUSD", bars.timestamp_utc[i], bars.open_bid[i], bars.high_bid[i],
                                                 bars.low_bid[i], bars.close_bid[i], bars.volume[i], spread)) {
            expected.push_back(e);
        }
    }
    // Differs from an expected event in symbol, time and synthetic flag, and has its three
    // optional fields empty where a bar's event has them filled.
    const PriceEvent tick{"GBPUSD", t - 1, 9.0, 9.5, 7.0, false, std::nullopt, std::nullopt, std::nullopt};

    SymbolEventStream stream = symbol_event_stream(fx.root(), "EURUSD", t, end, PriceMode::m1, spread_specs());
    SimClock clock(fx.root(), {"EURUSD"}, t, end, PriceMode::m1, spread_specs());
    MergedEventStream merged = clock.events();
    for (std::size_t k = 0; k < expected.size(); ++k) {
        SCOPED_TRACE(k);
        // Reset before each call. If the event were carried over from the last round, a field the
        // stream forgot to write would often hold the right value already, such as the symbol.
        PriceEvent from_stream = tick;
        ASSERT_TRUE(stream.next(from_stream));
        EXPECT_EQ(from_stream, expected[k]);
        PriceEvent from_clock = tick;
        ASSERT_TRUE(merged.next(from_clock));
        EXPECT_EQ(from_clock, expected[k]);
    }
    PriceEvent after = tick;
    EXPECT_FALSE(stream.next(after));
    EXPECT_FALSE(merged.next(after));
    EXPECT_FALSE(merged.next(after));
}

TEST_F(PriceStream, M1ModeBuildsBarsFromTicksWhenOnlyTicksAreStored) {
    const common::UtcMicros t = at(2024, 3, 4, 9);
    data::TickColumns ticks;
    // All four ticks fall in one minute and build a bar with open 1.2000, high 1.2010, low 1.1995
    // and close 1.2004. The close is above the open, so the path is open, high, low, close, which
    // here is also the order of the ticks.
    ticks.push_back(t + 5 * kMicrosPerSecond, 1.2000, 1.2001, 1.0, 1.0);
    ticks.push_back(t + 20 * kMicrosPerSecond, 1.2010, 1.2011, 1.0, 1.0);
    ticks.push_back(t + 40 * kMicrosPerSecond, 1.1995, 1.1996, 1.0, 1.0);
    ticks.push_back(t + 59 * kMicrosPerSecond, 1.2004, 1.2005, 1.0, 1.0);
    fx.store.write_partition("EURUSD", ticks);
    const auto events =
        drain(symbol_event_stream(fx.root(), "EURUSD", t, t + common::kMicrosPerHour, PriceMode::m1, spread_specs()));
    ASSERT_EQ(events.size(), 4u);
    // The first tick came at second 5, but the bar is stamped with the start of its minute and so
    // is its first event.
    EXPECT_EQ(events[0].timestamp_utc, t);
    std::vector<double> bids;
    for (const auto& e : events) bids.push_back(e.bid);
    EXPECT_EQ(bids, (std::vector<double>{1.2000, 1.2010, 1.1995, 1.2004}));
    EXPECT_EQ(events[0].volume, 2.0);  // 8 units of tick volume over four sub-events
}

TEST_F(PriceStream, M1ModeFailuresSurfaceAtTheFirstEvent) {
    const common::UtcMicros t = at(2024, 1, 2);
    fx.store.write_partition("EURUSD", m1_bars({{t, 1.1, 1.1, 1.1, 1.1}}));
    // Building never reads: both failures wait for the first request.
    SymbolEventStream no_data = symbol_event_stream(fx.root(), "GBPUSD", t, t + 1, PriceMode::m1, spread_specs());
    // This symbol has no stored data either, yet the error is about the symbol and not about the
    // data, so the symbol is checked first.
    SymbolEventStream unknown = symbol_event_stream(fx.root(), "ZZZQQQ", t, t + 1, PriceMode::m1, spread_specs());
    PriceEvent e;
    EXPECT_EQ(error_of<common::NotFoundError>([&] { no_data.next(e); }),
              "No hay datos almacenados para 'GBPUSD' (ni tick ni m1) en " + fx.root().string());
    // In m1 mode a symbol that cannot be served throws from next(). A plain false would look like
    // a range that simply has no events.
    EXPECT_EQ(error_of<SymbolNotFoundError>([&] { unknown.next(e); }), "símbolo desconocido: ZZZQQQ");
}

// ---- Ticks ------------------------------------------------------------------------------------

TEST_F(PriceStream, TicksStreamAcrossAYearBoundaryWithBothBoundsIncluded) {
    const common::UtcMicros midnight = at(2024, 1, 1);
    data::TickColumns ticks;
    ticks.push_back(at(2022, 6, 1), 1.0, 1.0001, 1.0, 1.0);  // outside the range, in another year file
    ticks.push_back(midnight - 2 * kMicrosPerSecond, 1.1000, 1.1002, 1.5, 2.0);
    ticks.push_back(midnight - kMicrosPerSecond, 1.1001, 1.1003, 0.5, data::kNull);
    ticks.push_back(midnight - 500'000, 1.1002, 1.1004, data::kNull, data::kNull);
    ticks.push_back(midnight, 1.1003, 1.1005, 1.0, 1.0);
    ticks.push_back(midnight + kMicrosPerSecond, 1.1004, 1.1006, 2.0, 3.0);
    ticks.push_back(midnight + 2 * kMicrosPerSecond, 1.1005, 1.1007, 1.0, 1.0);
    fx.store.write_partition("EURUSD", ticks);
    // Makes sure the data really lies in separate year files; otherwise the read below would not
    // cross from one file to another.
    ASSERT_EQ(fx.store.available_years("EURUSD", data::Granularity::tick), (std::vector<int>{2022, 2023, 2024}));

    // The bounds fall exactly on stored ticks, with neighbours one second further out on both
    // sides. Two of the four events come from the 2023 file, at -1 s and -0.5 s, and two from
    // 2024, at 0 and +1 s. No specs are passed, since a tick brings its own ask.
    const auto events = drain(symbol_event_stream(fx.root(), "EURUSD", midnight - kMicrosPerSecond,
                                                  midnight + kMicrosPerSecond, PriceMode::tick));
    ASSERT_EQ(events.size(), 4u);
    const std::vector<common::UtcMicros> times = {midnight - kMicrosPerSecond, midnight - 500'000, midnight,
                                                  midnight + kMicrosPerSecond};
    const std::vector<double> bids = {1.1001, 1.1002, 1.1003, 1.1004};
    const std::vector<double> asks = {1.1003, 1.1004, 1.1005, 1.1006};
    const std::vector<double> volumes = {0.5, 0.0, 2.0, 5.0};  // bid + ask volume, nulls as 0
    for (std::size_t i = 0; i < events.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(events[i].timestamp_utc, times[i]);
        EXPECT_EQ(events[i].bid, bids[i]);
        EXPECT_EQ(events[i].ask, asks[i]);
        EXPECT_EQ(events[i].volume, volumes[i]);
        EXPECT_FALSE(events[i].is_synthetic);
        // The || asks whether each optional holds a value: a tick comes from no bar, so all three
        // must be empty.
        EXPECT_FALSE(events[i].source_bar_timestamp || events[i].bar_high || events[i].bar_low);
    }
    // The whole stored history, year after year.
    EXPECT_EQ(drain(symbol_event_stream(fx.root(), "EURUSD", at(2000, 1, 1), at(2030, 1, 1), PriceMode::tick)).size(),
              7u);
}

// Tick mode does not fall back on bars, although m1 mode does build bars from ticks. The missing
// GBPUSD data that makes m1 mode throw gives an empty stream here.
TEST_F(PriceStream, TickModeWithoutStoredTicksYieldsNothing) {
    const common::UtcMicros t = at(2024, 1, 2);
    fx.store.write_partition("EURUSD", m1_bars({{t, 1.1, 1.1, 1.1, 1.1}}));
    EXPECT_TRUE(drain(symbol_event_stream(fx.root(), "EURUSD", t, t + 1, PriceMode::tick)).empty());
    EXPECT_TRUE(drain(symbol_event_stream(fx.root(), "GBPUSD", t, t + 1, PriceMode::tick)).empty());
}

// ---- Clock ------------------------------------------------------------------------------------

TEST_F(PriceStream, TheClockMergesSymbolsByTimeWithTheListOrderOnTies) {
    const common::UtcMicros t = at(2024, 1, 2, 10);
    const common::UtcMicros minute = common::kMicrosPerMinute;
    fx.store.write_partition("EURUSD", m1_bars({{t, 1.10, 1.11, 1.09, 1.105}, {t + minute, 1.10, 1.11, 1.09, 1.105}}));
    fx.store.write_partition("GBPUSD",
                             m1_bars({{t, 1.27, 1.28, 1.26, 1.275}, {t + 2 * minute, 1.27, 1.28, 1.26, 1.2}}));
    // GBPUSD is listed first although it was written second and sorts after EURUSD by name, so the
    // order on ties can only come from this list. Both symbols have a bar at t and tie four times;
    // after that each has a minute to itself.
    const SimClock clock(fx.root(), {"GBPUSD", "EURUSD"}, t, t + common::kMicrosPerHour, PriceMode::m1, spread_specs());
    const auto events = drain(clock.events());
    std::vector<std::string> order;
    for (const auto& e : events) {
        // Builds labels such as "GBP+15": the first three letters of the symbol and the whole
        // seconds since t.
        order.push_back(e.symbol.name().substr(0, 3) + "+" + std::to_string((e.timestamp_utc - t) / kMicrosPerSecond));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"GBP+0", "EUR+0", "GBP+15", "EUR+15", "GBP+30", "EUR+30", "GBP+45",
                                               "EUR+45", "EUR+60", "EUR+75", "EUR+90", "EUR+105", "GBP+120", "GBP+135",
                                               "GBP+150", "GBP+165"}));
    // Every call starts over from the beginning.
    EXPECT_EQ(drain(clock.events()), events);
}

// skip_before leaves a stream exactly where next() would be after giving every event before t:
// after any number of events already taken, for a t inside a bar, on a sub-event, on a bar
// boundary, in a gap, on an ask-only bar, behind the stream and past its end.
TEST_F(PriceStream, SkippingLeavesTheStreamAtItsFirstEventAtOrAfterTheTime) {
    const common::UtcMicros t = at(2024, 1, 2, 10);
    const common::UtcMicros minute = common::kMicrosPerMinute;
    const common::UtcMicros second = kMicrosPerSecond;
    data::BarColumns bars = m1_bars({{t, 1.1000, 1.1010, 1.0990, 1.1005},
                                     {t + minute, 1.1000, 1.1010, 1.0990, 1.0995},
                                     {t + 2 * minute, 1.1000, 1.1010, 1.0990, 1.1000},
                                     {t + 5 * minute, 1.1000, 1.1010, 1.0990, 1.1005}});
    bars.push_back(t + 3 * minute, {}, {1.1, 1.1, 1.1, 1.1}, 5.0);  // ask-only: no events
    fx.store.write_partition("EURUSD", bars);
    data::TickColumns ticks;
    // Ticks come every 20 seconds from 0 to 220, so in tick mode the targets from minute 4 onwards
    // lie past the end of the stream.
    for (int i = 0; i < 12; ++i) ticks.push_back(t + i * 20 * second, 1.1 + i * 1e-4, 1.1002 + i * 1e-4, 1.0, 1.0);
    fx.store.write_partition("EURUSD", ticks);

    // Several targets sit one second from an event: +46 s is just after the last event of the
    // first bar, 2:44 just before the one at 2:45. The last event of all in m1 mode is at 5:45, so
    // 5:46 already leaves nothing.
    const std::vector<common::UtcMicros> times = {t - minute,
                                                  t,
                                                  t + 10 * second,
                                                  t + 15 * second,
                                                  t + 46 * second,
                                                  t + minute,
                                                  t + 2 * minute + 44 * second,
                                                  t + 3 * minute,
                                                  t + 3 * minute + 30 * second,
                                                  t + 4 * minute,
                                                  t + 5 * minute + 45 * second,
                                                  t + 5 * minute + 46 * second,
                                                  t + 10 * minute};
    for (const PriceMode mode : {PriceMode::m1, PriceMode::tick}) {
        // Skipping changes the stream, so each of the 182 combinations (2 modes, 7 counts taken,
        // 13 targets) needs a new one from the start.
        const auto stream = [&] {
            return symbol_event_stream(fx.root(), "EURUSD", t, t + 10 * minute, mode, spread_specs());
        };
        const std::vector<PriceEvent> all = drain(stream());
        ASSERT_EQ(all.size(), mode == PriceMode::m1 ? 16u : 12u);
        // Up to six events are taken, which in m1 mode stops at each place within the first bar
        // and halfway through the second.
        for (std::size_t taken = 0; taken <= 6; ++taken) {
            for (const common::UtcMicros skip_to : times) {
                SCOPED_TRACE(std::string(to_string(mode)) + " after " + std::to_string(taken) + " events, to +" +
                             std::to_string((skip_to - t) / second) + " s");
                SymbolEventStream s = stream();
                PriceEvent e;
                for (std::size_t k = 0; k < taken; ++k) ASSERT_TRUE(s.next(e));
                s.skip_before(skip_to);
                // Index in `all` of the first event that should remain. It starts at `taken`, so a
                // target behind the stream drops nothing. In m1 mode with 2 taken and a target of
                // +46 s, the events at 30 and 45 s go and index 4, at +60 s, comes next.
                std::size_t expected = taken;
                // Before the first next() the stream has not started: nothing is dropped.
                if (taken > 0) {
                    while (expected < all.size() && all[expected].timestamp_utc < skip_to) ++expected;
                }
                const std::vector<PriceEvent> rest = drain(std::move(s));
                EXPECT_EQ(rest,
                          std::vector<PriceEvent>(all.begin() + static_cast<std::ptrdiff_t>(expected), all.end()));
            }
        }
    }

    // A clock of two symbols drops nothing: its heads are events already taken.
    SimClock clock(fx.root(), {"EURUSD", "EURUSD"}, t, t + 10 * minute, PriceMode::m1, spread_specs());
    // The same symbol listed twice is not merged into one: each entry gives its own 16 events, 32
    // in all. One is taken here, so 31 are left if the skip drops nothing.
    MergedEventStream merged = clock.events();
    PriceEvent e;
    ASSERT_TRUE(merged.next(e));
    merged.skip_before(t + 5 * minute);
    EXPECT_EQ(drain(std::move(merged)).size(), 31u);
}

// The folder does not exist, yet the error is about the empty list, so the list is checked before
// the store can cause a failure.
TEST(SimClockBuild, NeedsAtLeastOneSymbol) {
    EXPECT_EQ(error_of<InvalidArgumentError>([] { SimClock("/nonexistent", {}, 0, 1); }),
              "SimClock necesita al menos un símbolo");
}

}  // namespace
}  // namespace corvane::engine
