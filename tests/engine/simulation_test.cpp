/*
 * Checks how a simulation replays stored price bars: bar lengths and close times, the order of
 * work inside a step, and the reuse of loaded bars between runs. The fixture writes three
 * one-minute bars to a store; a Simulation built on it reads its histories at construction and
 * then turns the minute bars into four events a minute. A step first moves the history view to the
 * event's time and then hands the event to the broker, whose fills come back in the step's result.
 * The SharedBars tests compare runs given shared bars with runs that read the store themselves,
 * and pin down the file format and the single load per key.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "error_of.hpp"
#include "market_data_fixture.hpp"

namespace corvane::engine {
namespace {

using common::kMicrosPerDay;
using common::kMicrosPerHour;
using common::kMicrosPerMinute;
using common::kMicrosPerSecond;
using testing::at;
using testing::m1_bars;
using testing::spread_specs;

using corvane::testing::error_of;

// ---- Bar lengths ------------------------------------------------------------------------------

TEST(BarDuration, EachUnitHasItsLength) {
    // The count in front of the unit is free, so M7 is as valid as M1, and " h1 " shows that case
    // and surrounding blanks are ignored. A month counts as a nominal 30 days here, which makes
    // MN2 60 days; real month ends come from close_time_fn.
    const std::vector<std::pair<std::string, common::UtcMicros>> cases = {
        {"M1", kMicrosPerMinute},   {"M7", 7 * kMicrosPerMinute}, {"H4", 4 * kMicrosPerHour}, {"D1", kMicrosPerDay},
        {"W2", 14 * kMicrosPerDay}, {"MN2", 60 * kMicrosPerDay},  {" h1 ", kMicrosPerHour},
    };
    for (const auto& [tf, length] : cases) EXPECT_EQ(bar_duration(tf), length) << tf;
    EXPECT_THROW(bar_duration("X1"), common::BadInputError);
}

// Months differ in length, so their close is found by stepping the calendar instead of adding
// bar_duration. For the other timeframes the returned function is empty, which tells the caller
// that open plus duration is the close.
TEST(BarDuration, OnlyCalendarMonthsHaveACloseFunction) {
    struct Case {
        std::string timeframe;
        common::UtcMicros open;
        common::UtcMicros close;
    };
    // The 22:00 case keeps its hour while crossing into a new year. MN3 from 1 November spans 30 +
    // 31 + 31 = 92 days, where the nominal length would give 90, and MN12 from February 2024 spans
    // 366 because of the leap day.
    const std::vector<Case> cases = {
        {"MN1", at(2024, 1, 1), at(2024, 2, 1)},
        {"MN1", at(2024, 12, 1, 22), at(2025, 1, 1, 22)},
        {"MN3", at(2024, 11, 1), at(2025, 2, 1)},
        {"MN12", at(2024, 2, 1), at(2025, 2, 1)},
    };
    for (const auto& c : cases) {
        const CloseTimeFn fn = close_time_fn(c.timeframe);
        // ASSERT rather than EXPECT, because the next line calls the function and an empty one
        // must not be called.
        ASSERT_TRUE(fn) << c.timeframe;
        EXPECT_EQ(fn(c.open), c.close) << c.timeframe << " " << common::iso_utc(c.open);
    }
    // A fixed-length timeframe yields an empty function, not an error; an error is kept for names
    // that are no timeframe at all, such as a count of zero.
    for (const char* tf : {"M1", "H4", "D1", "W1"}) EXPECT_FALSE(close_time_fn(tf)) << tf;
    EXPECT_THROW(close_time_fn("MN0"), common::BadInputError);
}

// ---- Stepping ---------------------------------------------------------------------------------

class SimulationRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Columns are time, open, high, low and close, as bid prices. The second bar opens at
        // 1.1020, above the first bar's high of 1.1010; the stop order test relies on this gap.
        fx.store.write_partition("EURUSD", m1_bars({
                                               {t0, 1.1000, 1.1010, 1.0990, 1.1005},
                                               {t0 + kMicrosPerMinute, 1.1020, 1.1030, 1.1015, 1.1025},
                                               {t0 + 2 * kMicrosPerMinute, 1.1025, 1.1030, 1.1020, 1.1022},
                                           }));
    }

    static BrokerSettings settings() {
        BrokerSettings s;
        s.mode = PriceMode::m1;
        s.symbols = spread_specs();
        s.slippage_seed = 3;
        return s;
    }

    const common::UtcMicros t0 = at(2024, 1, 2, 10);
    testing::StoreFixture fx;
    // Must stay declared before the broker: members are initialised in declaration order, and the
    // broker is constructed from this account.
    Account account{"USD", 10000.0, 100.0, 100.0, 50.0, spread_specs()};
    SimBroker broker{account, settings()};
};

TEST_F(SimulationRun, APendingOrderFillsAtTheEventThatOpensTheNextBarWhichIsAlreadyVisible) {
    Simulation sim(fx.root(), broker, {"EURUSD"}, t0, t0 + kMicrosPerHour, PriceMode::m1, "M1", spread_specs());
    // The reference is taken once and read again after later steps, so the view has to be the
    // simulation's own object that grows in place.
    const HistoryView& view = sim.histories().get("EURUSD");
    ASSERT_EQ(view.total_bars(), 3u);  // loaded at construction, none visible
    EXPECT_EQ(view.size(), 0u);

    const StepResult* r = sim.step();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->event.timestamp_utc, t0);
    // Above every ask of the first bar; the second bar opens above it.
    const Order stop = broker.place_order(
        Order{
            .symbol = "EURUSD", .side = OrderSide::buy, .order_type = OrderType::stop, .volume = 0.1, .price = 1.1015},
        r->event.timestamp_utc);

    // Three more events of the first bar, at 10:00:15, 10:00:30 and 10:00:45. The highest ask in
    // that bar is 1.1010 + 0.00002 = 1.10102, below the stop at 1.1015, so nothing may fill yet.
    for (int k = 1; k < 4; ++k) {
        r = sim.step();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->event.timestamp_utc, t0 + k * 15 * kMicrosPerSecond);
        EXPECT_TRUE(r->fills.empty());
        EXPECT_EQ(view.size(), 0u);  // the 10:00 bar is still forming through 10:00:45
    }

    // The fifth event, at 10:01:00, does two things at once: it opens the second bar, which
    // triggers the stop, and it marks the close of the first bar, which becomes visible.
    r = sim.step();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->event.timestamp_utc, t0 + kMicrosPerMinute);
    ASSERT_EQ(r->fills.size(), 1u);
    // The opening ask is 1.1020 + 0.00002 = 1.10202, already beyond the stop. The order therefore
    // fills at 1.10202 and not at its own price of 1.1015, which the market never offered in these
    // bars.
    const Fill& fill = r->fills[0];
    EXPECT_EQ(fill.order_id, stop.order_id);
    EXPECT_EQ(fill.timestamp_utc, t0 + kMicrosPerMinute);
    EXPECT_NEAR(fill.executed_price, 1.1020 + 0.00002, 1e-12);  // gapped through: the bar's opening ask
    // The bar that closed at this instant was revealed in the same step.
    EXPECT_EQ(view.size(), 1u);
    // A bar carries the time it opened, while current_timestamp is the time of the event, one
    // minute later here.
    EXPECT_EQ(view.bar(0).timestamp_utc, t0);
    EXPECT_EQ(view.current_timestamp(), t0 + kMicrosPerMinute);
    EXPECT_EQ(broker.positions().size(), 1u);
}

TEST_F(SimulationRun, TheHistoryHasAdvancedBeforeTheBrokerSeesTheEvent) {
    // A position whose money needs a conversion price that no event brings: the broker fails on
    // the first event, and by then the history already stands at that event's time.
    SymbolSpecMap specs = spread_specs();
    // The broker, the account and the simulation below are all given this extended map, so that
    // they agree on the GBPJPY terms.
    testing::set_fields(specs, "GBPJPY", {{"spread_typical_points", 2}});
    Account jpy_account("USD", 10000.0, 100.0, 100.0, 50.0, specs);
    BrokerSettings s = settings();
    s.symbols = specs;
    SimBroker jpy_broker(jpy_account, s);
    // Puts the position in place without an order or a fill, so the very first event already has
    // to value it. Its profit is in JPY and the account is in USD, while the simulation feeds
    // GBPJPY alone.
    jpy_broker.restore_position(
        Position{.symbol = "GBPJPY", .side = OrderSide::buy, .volume = 1.0, .open_price = 190.0, .open_time = t0});
    fx.store.write_partition("GBPJPY", m1_bars({{t0, 190.0, 190.1, 189.9, 190.05}}));

    Simulation sim(fx.root(), jpy_broker, {"GBPJPY"}, t0, t0 + kMicrosPerHour, PriceMode::m1, "M1", specs);
    // The exception leaves step() from the broker's part of the work. The check after it can then
    // tell the order: had the broker gone first, the history would not yet stand at t0.
    EXPECT_THROW(sim.step(), ConversionError);
    EXPECT_EQ(sim.histories().get("GBPJPY").current_timestamp(), t0);
}

TEST_F(SimulationRun, AnHourlyHistoryRevealsItsBarWithTheFirstEventOfTheNextHour) {
    // Adds to the three bars of SetUp instead of replacing them: 3 + 62 = 65 minutes, from 10:00
    // to 11:04.
    fx.store.write_partition("EURUSD", testing::minute_bars(t0 + 3 * kMicrosPerMinute, 62));  // up to 11:04
    Simulation sim(fx.root(), broker, {"EURUSD"}, t0, t0 + 2 * kMicrosPerHour, PriceMode::m1, "H1", spread_specs());
    const HistoryView& view = sim.histories().get("EURUSD");
    std::vector<std::pair<common::UtcMicros, std::size_t>> reveals;
    std::size_t seen = 0;
    std::size_t steps = 0;
    sim.run([&](const StepResult& r) {
        ++steps;
        // Records only the steps at which the view grew, with the event's time and the new size,
        // so a reveal that came early, late or twice would show up in the list.
        if (view.size() != seen) reveals.emplace_back(r.event.timestamp_utc, view.size());
        seen = view.size();
    });
    EXPECT_EQ(steps, 4u * 65u);
    // Only the 10:00 hour closes within the events. The 11:00 bar is still forming at the last
    // one, 11:04:45, so a second reveal would mean that the run had seen the future.
    EXPECT_EQ(reveals, (std::vector<std::pair<common::UtcMicros, std::size_t>>{{t0 + kMicrosPerHour, 1}}));
}

// The M1 bars are read once and shared by the view and the clock: the views and the events must
// be those of reading each on its own, for every view timeframe.
TEST_F(SimulationRun, OneSharedReadGivesTheViewsAndEventsOfSeparateReads) {
    // Two days with a gap between them; bid-only bars (null asks), as an import of one side stores.
    fx.store.write_partition("EURUSD", testing::minute_bars(t0 + 3 * kMicrosPerMinute, 300));
    // Starts at 10:07 on the following day, well after the first block ends at 15:02, so both
    // resampling and the event clock have to cross a long gap.
    fx.store.write_partition("EURUSD", testing::minute_bars(t0 + kMicrosPerDay + 7 * kMicrosPerMinute, 200));
    const common::UtcMicros end = t0 + 2 * kMicrosPerDay;
    // The daily case closes its day at 22:00 instead of midnight, which checks that the close hour
    // reaches the resampling of the view.
    const struct {
        const char* timeframe;
        int close_hour;
    } cases[] = {{"M1", 0}, {"M5", 0}, {"H1", 0}, {"D1", 22}};
    for (const auto& c : cases) {
        // A fresh account and broker for each timeframe, so that no state carries over from one
        // case to the next.
        Account own_account{"USD", 10000.0, 100.0, 100.0, 50.0, spread_specs()};
        SimBroker own_broker{own_account, settings()};
        Simulation sim(fx.root(), own_broker, {"EURUSD"}, t0, end, PriceMode::m1, c.timeframe, spread_specs(),
                       c.close_hour);
        // The reference result: the same range, timeframe and close hour asked straight from the
        // store, without a simulation in between.
        const data::BarColumns expected = fx.store.get_candles("EURUSD", c.timeframe, t0, end, c.close_hour);
        const HistoryView& view = sim.histories().get("EURUSD");
        ASSERT_EQ(view.total_bars(), expected.size()) << c.timeframe;
        EXPECT_TRUE(std::ranges::equal(view.full_timestamps(), expected.timestamp_utc)) << c.timeframe;
        for (std::size_t k = 0; k < data::BarColumns::value_count; ++k) {
            const auto got = view.full_column(data::BarColumns::value_names[k]);
            const std::vector<double>& want = expected.*data::BarColumns::values[k];
            ASSERT_EQ(got.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) {
                // NaN for NaN: the nulls stay nulls.
                ASSERT_TRUE(got[i] == want[i] || (data::is_null(got[i]) && data::is_null(want[i])))
                    << c.timeframe << " " << data::BarColumns::value_names[k] << " " << i;
            }
        }

        // A second, independent event stream that is advanced in step with the simulation. It
        // takes no timeframe, because events come from the M1 bars whatever the view shows.
        SymbolEventStream alone = symbol_event_stream(fx.root(), "EURUSD", t0, end, PriceMode::m1, spread_specs());
        std::size_t steps = 0;
        sim.run([&](const StepResult& r) {
            PriceEvent want;
            // Inside the callback a failed ASSERT leaves only that call of the lambda; the run
            // itself goes on to the next event.
            ASSERT_TRUE(alone.next(want)) << c.timeframe << " event " << steps;
            EXPECT_EQ(r.event, want) << c.timeframe << " event " << steps;
            ++steps;
        });
        PriceEvent extra;
        // The loop proves that the run has no event too many; this proves that it has none too
        // few.
        EXPECT_FALSE(alone.next(extra)) << c.timeframe;
        EXPECT_EQ(steps, 4u * (3u + 500u)) << c.timeframe;  // with the three bars of SetUp
    }
}

TEST_F(SimulationRun, SharedBarsAreReadOnceAndGiveTheViewsAndEventsOfOwnReads) {
    fx.store.write_partition("EURUSD", testing::minute_bars(t0 + 3 * kMicrosPerMinute, 300));
    const common::UtcMicros end = t0 + kMicrosPerDay;
    // Flattens a run into one vector, first the view's columns and then the events, so that two
    // runs can be compared with a single equality. Microsecond times of this era are about 1.7e15,
    // below 2^53, so the conversion to double loses nothing.
    const auto views_and_events = [&](const char* timeframe, SharedBars* shared) {
        Account own_account{"USD", 10000.0, 100.0, 100.0, 50.0, spread_specs()};
        SimBroker own_broker{own_account, settings()};
        Simulation sim(fx.root(), own_broker, {"EURUSD"}, t0, end, PriceMode::m1, timeframe, spread_specs(), 0, shared);
        const HistoryView& view = sim.histories().get("EURUSD");
        std::vector<double> seen(view.full_timestamps().begin(), view.full_timestamps().end());
        for (std::size_t k = 0; k < data::BarColumns::value_count; ++k) {
            const auto column = view.full_column(data::BarColumns::value_names[k]);
            seen.insert(seen.end(), column.begin(), column.end());
        }
        sim.run([&](const StepResult& r) {
            seen.push_back(static_cast<double>(r.event.timestamp_utc));
            seen.push_back(r.event.bid);
            seen.push_back(r.event.ask);
        });
        return seen;
    };
    const char* timeframes[] = {"M1", "M5", "H1"};
    std::vector<std::vector<double>> own;
    // The baselines are taken with no shared bars and before the store is changed below; they hold
    // what the original prices give.
    for (const char* tf : timeframes) own.push_back(views_and_events(tf, nullptr));

    SharedBars shared;
    for (std::size_t i = 0; i < std::size(timeframes); ++i) {
        EXPECT_EQ(views_and_events(timeframes[i], &shared), own[i]) << timeframes[i];
    }
    // Read once: the later runs of the sweep never go back to the files, even when they change.
    data::BarColumns changed = testing::minute_bars(t0 + 3 * kMicrosPerMinute, 300);
    for (double& v : changed.close_bid) v += 0.01;
    // Overwrites the same minutes with closes 0.01 higher. A run that went back to the store would
    // now differ from its baseline.
    fx.store.write_partition("EURUSD", changed);
    for (std::size_t i = 0; i < std::size(timeframes); ++i) {
        EXPECT_EQ(views_and_events(timeframes[i], &shared), own[i]) << timeframes[i];
    }
    // Another range is another read.
    Account other_account{"USD", 10000.0, 100.0, 100.0, 50.0, spread_specs()};
    SimBroker other_broker{other_account, settings()};
    // One more minute at the end changes the key, so this simulation has to load again and sees
    // the changed prices. Index 3 is the first rewritten bar, after the three of SetUp.
    Simulation other(fx.root(), other_broker, {"EURUSD"}, t0, end + kMicrosPerMinute, PriceMode::m1, "M1",
                     spread_specs(), 0, &shared);
    EXPECT_DOUBLE_EQ(other.histories().get("EURUSD").full_column("close_bid")[3], changed.close_bid[0]);
}

// What a run sees of its bars: the view's columns, then every event's time and prices.
std::vector<double> views_and_events(const std::filesystem::path& root, common::UtcMicros start, common::UtcMicros end,
                                     const char* timeframe, SharedBars* shared) {
    BrokerSettings settings;
    settings.mode = PriceMode::m1;
    settings.symbols = spread_specs();
    settings.slippage_seed = 3;
    Account account{"USD", 10000.0, 100.0, 100.0, 50.0, spread_specs()};
    SimBroker broker{account, settings};
    Simulation sim(root, broker, {"EURUSD"}, start, end, PriceMode::m1, timeframe, spread_specs(), 0, shared);
    const HistoryView& view = sim.histories().get("EURUSD");
    std::vector<double> seen(view.full_timestamps().begin(), view.full_timestamps().end());
    for (std::size_t k = 0; k < data::BarColumns::value_count; ++k) {
        // A null as a value that compares equal to itself.
        for (const double v : view.full_column(data::BarColumns::value_names[k]))
            seen.push_back(std::isnan(v) ? -1 : v);
    }
    sim.run([&](const StepResult& r) {
        seen.push_back(static_cast<double>(r.event.timestamp_utc));
        seen.push_back(r.event.bid);
        seen.push_back(r.event.ask);
        seen.push_back(r.event.volume);
    });
    return seen;
}

// The bars of M1, M5 and H1 runs read in one process, handed to another through the file, give
// those runs exactly what their own reads give; the file is the source from then on, and it is
// written whole (no temporary sibling left beside it).
TEST_F(SimulationRun, SharedBarsThroughAFileGiveTheRunsOfOwnReads) {
    data::BarColumns stored = testing::minute_bars(t0 + 3 * kMicrosPerMinute, 300);
    stored.volume[7] = data::kNull;  // a null travels as a null
    fx.store.write_partition("EURUSD", stored);
    const common::UtcMicros end = t0 + kMicrosPerDay;
    const char* timeframes[] = {"M1", "M5", "H1"};
    std::vector<std::vector<double>> own;
    for (const char* tf : timeframes) own.push_back(views_and_events(fx.root(), t0, end, tf, nullptr));

    SharedBars read_here;
    for (const char* tf : timeframes) {
        // The returned bars are not needed here: the call is made for its side effect of filling
        // read_here under the keys that a run with the same arguments looks up.
        simulation_bars(*data::shared_store(fx.root()), "EURUSD", t0, end, PriceMode::m1, tf, 0, &read_here);
    }
    ASSERT_EQ(read_here.loaded().size(), 3u);  // the M1 bars, and the M5 and H1 bars resampled from them
    const corvane::testing::TempDir folder;
    const std::filesystem::path file = folder.path() / "bars.bin";
    const std::uint64_t bytes = write_shared_bars_file(read_here, file);
    // The returned byte count is what a reader must be given along with the path, so it has to
    // match the size on disk.
    EXPECT_EQ(std::filesystem::file_size(file), bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()),
              1);

    // The store is changed after the file was written. The runs at the end can then equal their
    // baselines only if their bars came from the file.
    data::BarColumns changed = stored;
    for (double& v : changed.close_bid) v += 0.01;
    fx.store.write_partition("EURUSD", changed);
    SharedBars read_there;
    ASSERT_TRUE(read_shared_bars_file(file, bytes, read_there));
    const auto here = read_here.loaded();
    const auto there = read_there.loaded();
    ASSERT_EQ(there.size(), here.size());
    // Entries are compared by position, so the file must also keep the order in which loaded()
    // lists them.
    for (std::size_t i = 0; i < here.size(); ++i) {
        EXPECT_EQ(there[i].first, here[i].first);
        EXPECT_EQ(there[i].second->timestamp_utc, here[i].second->timestamp_utc);
        for (const auto column : data::BarColumns::values) {
            const auto& a = (*there[i].second).*column;
            const auto& b = (*here[i].second).*column;
            ASSERT_EQ(a.size(), b.size());
            // Compares bytes instead of values, because a null is a NaN and would be unequal to
            // itself under ==.
            EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << there[i].first;
        }
    }
    for (std::size_t i = 0; i < std::size(timeframes); ++i) {
        EXPECT_EQ(views_and_events(fx.root(), t0, end, timeframes[i], &read_there), own[i]) << timeframes[i];
    }
}

// A file that is not what its writer wrote is refused whole: nothing of it is taken, and the
// caller reads the store instead.
TEST(SharedBarsFile, AFileThatDoesNotHoldIsRefusedWhole) {
    // The range 1 to 2 is only part of the key and is not checked against the bars, so the loaders
    // may return bars of any date.
    SharedBars bars;
    bars.get(SharedBars::key("m1", "EURUSD", "M1", 1, 2, 0),
             [] { return testing::minute_bars(at(2024, 1, 2, 10), 40); });
    bars.get(SharedBars::key("resampled", "EURUSD", "H1", 1, 2, 0),
             [] { return testing::minute_bars(at(2024, 1, 2, 10), 2); });
    const corvane::testing::TempDir folder;
    const std::filesystem::path good = folder.path() / "good.bin";
    const std::uint64_t bytes = write_shared_bars_file(bars, good);
    const std::string content = common::read_file(good);
    ASSERT_EQ(content.size(), bytes);
    // Header: magic, total bytes, entry count, columns; then per entry: key offset, key bytes,
    // data offset, rows.
    const auto word = [](std::string text, std::size_t at, std::uint64_t value) {
        std::memcpy(text.data() + at, &value, sizeof value);
        return text;
    };
    struct Case {
        const char* what;
        std::string content;
        // Zero announces the damaged content's true size, so the refusal has to come from what the
        // file says inside. Only the first case announces a wrong size, with the content left
        // intact.
        std::int64_t expected_delta;  // from the content's own size
    };
    // The header takes 32 bytes and each entry 32 more. Offset 32 + 8 is thus the first entry's
    // key length, 32 + 16 its data offset, and 32 + 32 + 24 = 88 the second entry's row count. A
    // data offset of 33 is no multiple of 8, the size of a column value, and 2^20 entries would
    // need 32 MiB of entry records alone.
    const std::vector<Case> cases = {
        {"another size than the one announced", content, 1},
        {"cut short", content.substr(0, content.size() - 8), 0},
        {"empty", "", 0},
        {"another format", "X" + content.substr(1), 0},
        {"a total that is not its size", word(content, 8, bytes + 80), 0},
        {"more entries than the file holds", word(content, 16, 1u << 20), 0},
        {"another column count", word(content, 24, 9), 0},
        {"a key past the end", word(content, 32 + 8, bytes), 0},
        {"rows past the end", word(content, 32 + 32 + 24, bytes / 80), 0},
        {"misaligned columns", word(content, 32 + 16, 33), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path file = folder.path() / "damaged.bin";
        common::write_file_atomic(file, c.content);
        SharedBars taken;
        EXPECT_FALSE(read_shared_bars_file(file, c.content.size() + c.expected_delta, taken));
        // The damage to the second entry matters here: a reader that stored the first entry before
        // checking the next would leave it behind.
        EXPECT_TRUE(taken.loaded().empty());
    }
    SharedBars none;
    // A missing file is answered with false like a damaged one, not with an exception, so the
    // caller has one fallback for both.
    EXPECT_FALSE(read_shared_bars_file(folder.path() / "missing.bin", bytes, none));
    EXPECT_TRUE(none.loaded().empty());
    SharedBars taken;
    // The undamaged file is accepted, which shows that the refusals above come from the damage and
    // not from the setup.
    EXPECT_TRUE(read_shared_bars_file(good, bytes, taken));
    EXPECT_EQ(taken.loaded().size(), 2u);
}

// Bars put from elsewhere are what later callers of the key get, without loading; a key already
// held keeps its own bars, and a failed load is no bars to hand on.
TEST(SharedBars, PutBarsServeTheirKeyAndOnlyLoadedOnesAreListed) {
    SharedBars shared;
    const std::string key = SharedBars::key("m1", "EURUSD", "M1", 1, 2, 0);
    auto put = std::make_shared<const data::BarColumns>(testing::minute_bars(at(2024, 1, 2, 10), 5));
    shared.put(key, put);
    int loads = 0;
    // Compares the pointers and not the contents: the caller must receive the very object that was
    // put, not a copy of it.
    EXPECT_EQ(shared.get(key,
                         [&] {
                             ++loads;
                             return data::BarColumns{};
                         }),
              put);
    EXPECT_EQ(loads, 0);
    // A second put for a held key is ignored, even with different bars, so callers that already
    // hold the first pointer and later ones keep seeing the same data.
    shared.put(key, std::make_shared<const data::BarColumns>());
    EXPECT_EQ(shared.get(key, [] { return data::BarColumns{}; }), put);
    EXPECT_THROW(shared.get(SharedBars::key("m1", "GBPUSD", "M1", 1, 2, 0),
                            []() -> data::BarColumns { throw common::NotFoundError("sin datos"); }),
                 common::NotFoundError);
    // One entry, although two keys were asked for: the load that threw left nothing to list.
    const auto listed = shared.loaded();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].first, key);
    EXPECT_EQ(listed[0].second, put);
}

TEST(SharedBars, OneLoadPerKeyForConcurrentCallersAndItsFailureForAllOfThem) {
    SharedBars shared;
    std::atomic<int> loads{0};
    std::atomic<int> failed_loads{0};
    const auto bars = [&] {
        ++loads;
        // Gives the other threads a chance to arrive while the load is still running, the moment
        // at which a second load could start.
        std::this_thread::yield();
        return testing::minute_bars(at(2024, 1, 2, 10), 50);
    };
    const auto failing = [&]() -> data::BarColumns {
        ++failed_loads;
        throw common::NotFoundError("sin datos");
    };
    // Sized before the threads start. Each thread writes only its own slot, so the vectors need no
    // lock, and they are read only after the joins.
    std::vector<std::shared_ptr<const data::BarColumns>> got(8);
    std::vector<std::string> errors(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] {
            got[t] = shared.get(SharedBars::key("m1", "EURUSD", "M1", 1, 2, 0), bars);
            try {
                shared.get(SharedBars::key("m1", "GBPUSD", "M1", 1, 2, 0), failing);
            } catch (const common::NotFoundError& e) {
                errors[t] = e.what();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(loads, 1);
    // Threads may arrive long after the load has failed, so a count of one means that the failure
    // is kept and thrown again rather than retried.
    EXPECT_EQ(failed_loads, 1);
    for (std::size_t t = 0; t < got.size(); ++t) {
        // Equal pointers: the eight callers share one set of bars in memory.
        EXPECT_EQ(got[t], got[0]);
        EXPECT_EQ(errors[t], "sin datos");
    }
    ASSERT_EQ(got[0]->size(), 50u);
    // Any part of the key tells reads apart.
    const std::string keys[] = {
        SharedBars::key("m1", "EURUSD", "M1", 1, 2, 0), SharedBars::key("resampled", "EURUSD", "M1", 1, 2, 0),
        SharedBars::key("m1", "EURUSD", "M5", 1, 2, 0), SharedBars::key("m1", "EURUSD", "M1", 0, 2, 0),
        SharedBars::key("m1", "EURUSD", "M1", 1, 3, 0), SharedBars::key("m1", "EURUSD", "M1", 1, 2, 22)};
    // The first key is already held from the threads above and loads nothing; the five others
    // differ from it in one part each, which gives 1 + 5 = 6 loads.
    for (const std::string& k : keys) shared.get(k, bars);
    EXPECT_EQ(loads, 6);
}

TEST_F(SimulationRun, AnExhaustedClockAnswersNothingFromThenOn) {
    Simulation sim(fx.root(), broker, {"EURUSD"}, t0, t0 + kMicrosPerHour, PriceMode::m1, "M1", spread_specs());
    EXPECT_FALSE(sim.finished());
    const std::vector<StepResult> all = sim.run();
    // Three bars of four events each. The last event is at 10:02:45, fifteen seconds before the
    // third bar closes.
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all.back().event.timestamp_utc, t0 + 2 * kMicrosPerMinute + 45 * kMicrosPerSecond);
    EXPECT_TRUE(sim.finished());
    EXPECT_EQ(sim.step(), nullptr);
    EXPECT_EQ(sim.step(), nullptr);
    // The last bar never closed inside the range: the view stops one short.
    EXPECT_EQ(sim.histories().get("EURUSD").size(), 2u);
}

TEST_F(SimulationRun, ConstructionReadsTheHistoriesAndFailsWithoutData) {
    // EURUSD has bars, so the failure is due to GBPUSD alone: one symbol without data is enough to
    // stop construction. The message is pinned word for word, including the store's root.
    EXPECT_EQ(error_of<common::NotFoundError>([&] {
                  Simulation(fx.root(), broker, {"EURUSD", "GBPUSD"}, t0, t0 + kMicrosPerHour);
              }),
              "No hay datos almacenados para 'GBPUSD' (ni tick ni m1) en " + fx.root().string());
    EXPECT_THROW(Simulation(fx.root(), broker, {"EURUSD"}, t0, t0 + kMicrosPerHour, PriceMode::m1, "X9"),
                 common::BadInputError);
    // An empty symbol list is refused as a bad argument, before the question of stored data can
    // arise.
    EXPECT_THROW(Simulation(fx.root(), broker, {}, t0, t0 + kMicrosPerHour), InvalidArgumentError);
}

}  // namespace
}  // namespace corvane::engine
