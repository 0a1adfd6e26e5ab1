#pragma once

// The one loop every simulated trade goes through: take the next price event, advance the
// histories to its time (so a bar closing at that instant is visible before anything reacts),
// then let the broker process it. Manual replays follow the same order with their own clock and
// chart views, so manual and automatic trading see the same prices, fills and bars.
//
// A simulation and everything it holds belong to one thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/history.hpp"
#include "corvane_backtester/engine/price_stream.hpp"

namespace corvane::engine {

// Length of one bar of a timeframe: Mn n minutes, Hn n hours, Dn n days, Wn n weeks, MNn
// 30 x n days (an approximation for expiries and look-backs; month bars never close by it).
// An invalid timeframe fails with the timeframe parser's BadInputError.
UtcMicros bar_duration(std::string_view timeframe);

// For a calendar-month timeframe MNn, the exact close of a bar: its open plus n calendar months,
// day and time of day kept. Empty for every other timeframe, whose fixed length is exact.
CloseTimeFn close_time_fn(std::string_view timeframe);

// The bars a Simulation reads for one symbol: its M1 bars for the M1 clock (null in tick mode
// and when no M1 is stored) and its view's bars. With shared bars, taken from them and what they
// lack read into them, under the keys every such read uses.
struct SimulationBars {
    std::shared_ptr<const data::BarColumns> m1;
    std::shared_ptr<const data::BarColumns> view;
};
SimulationBars simulation_bars(const data::MarketDataStore& store, const std::string& symbol, UtcMicros start,
                               UtcMicros end, PriceMode mode, std::string_view history_timeframe,
                               int daily_close_hour_utc = 0, SharedBars* shared_bars = nullptr);

struct StepResult {
    PriceEvent event;
    std::vector<Fill> fills;  // what the broker did on this event, in order
};

class Simulation {
public:
    // Reads the bars of `history_timeframe` of every symbol at once (a symbol without stored data
    // fails here with the store's NotFoundError) and builds one view per symbol. The broker must
    // outlive the simulation. With shared bars, what they already hold of the same range is
    // taken from them and what they lack is read into them.
    Simulation(const std::filesystem::path& data_root, SimBroker& broker, std::vector<std::string> symbols,
               UtcMicros start, UtcMicros end, PriceMode mode = PriceMode::m1,
               std::string_view history_timeframe = "M1", std::optional<SymbolSpecMap> symbols_spec = std::nullopt,
               int daily_close_hour_utc = 0, SharedBars* shared_bars = nullptr);

    Simulation(const Simulation&) = delete;
    Simulation& operator=(const Simulation&) = delete;

    // One event through histories and broker. The result lives until the next call; nullptr once
    // the clock is exhausted (and on every later call). Errors of the store, the catalogue and
    // the broker surface from here.
    const StepResult* step();

    // Drops the clock's next events before t unprocessed while the broker holds no position and
    // no pending order, and the clock has one symbol: such events could not fill, close or
    // charge anything, and the first event at or after t sets the broker's prices, rollover day
    // and the histories just as the dropped ones would have. Only for a caller that looks at no
    // event in between (no tick callbacks); the event at or after t is still given by step().
    void skip_idle_events_before(UtcMicros t);
    // For a caller that looks at no event but the ones step() answers (no tick callbacks): after
    // an event that filled nothing and closed no bar, step() goes on through the next events of a
    // one-symbol clock while the broker finds each quiet (on_quiet_price_event) and no bar
    // closes, and answers the last of them. Every event is still processed; only the answers in
    // between go.
    void set_quiet_sub_events_merged(bool merged) { merge_quiet_ = merged; }

    // Steps until the clock is exhausted, handing every result to the callback and keeping none
    // (a long headless run).
    void run(const std::function<void(const StepResult&)>& callback);
    // The same, answering every result.
    std::vector<StepResult> run();

    bool finished() const { return finished_; }
    SimBroker& broker() { return broker_; }
    const SimBroker& broker() const { return broker_; }
    const SimClock& clock() const { return clock_; }
    MultiSymbolHistory& histories() { return histories_; }
    const MultiSymbolHistory& histories() const { return histories_; }

private:
    SimBroker& broker_;
    SimClock clock_;
    MultiSymbolHistory histories_;
    std::optional<MergedEventStream> events_;
    StepResult result_;
    PriceEvent next_;    // the event looked at after an answer's event
    bool held_ = false;  // next_ is the stream's next event, not yet processed
    bool merge_quiet_ = false;
    bool finished_ = false;
};

}  // namespace corvane::engine
