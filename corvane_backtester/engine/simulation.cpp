#include "corvane_backtester/engine/simulation.hpp"

#include <limits>
#include <span>
#include <utility>

#include "corvane_backtester/data/resample.hpp"
#include "corvane_backtester/data/timeframe.hpp"

namespace corvane::engine {

namespace {

constexpr UtcMicros kMinute = common::kMicrosPerMinute;
constexpr UtcMicros kHour = common::kMicrosPerHour;
constexpr UtcMicros kDay = common::kMicrosPerDay;

UtcMicros add_calendar_months(UtcMicros t, std::int64_t months) {
    common::CivilDateTime c = common::to_civil(t);
    const std::int64_t index = 12 * static_cast<std::int64_t>(c.year) + (c.month - 1) + months;
    c.year = static_cast<int>(common::floor_div(index, 12));
    c.month = static_cast<int>(common::floor_mod(index, 12)) + 1;
    return common::from_civil(c);
}

}  // namespace

UtcMicros bar_duration(std::string_view timeframe) {
    const data::Timeframe tf = data::parse_timeframe(timeframe);
    switch (tf.unit) {
        case data::TimeframeUnit::minute:
            return tf.n * kMinute;
        case data::TimeframeUnit::hour:
            return tf.n * kHour;
        case data::TimeframeUnit::day:
            return tf.n * kDay;
        case data::TimeframeUnit::week:
            return tf.n * 7 * kDay;
        case data::TimeframeUnit::month:
            return tf.n * 30 * kDay;
    }
    return tf.n * kMinute;
}

CloseTimeFn close_time_fn(std::string_view timeframe) {
    const data::Timeframe tf = data::parse_timeframe(timeframe);
    if (tf.unit != data::TimeframeUnit::month) return {};
    const std::int64_t n = tf.n;
    return [n](UtcMicros open) { return add_calendar_months(open, n); };
}

SimulationBars simulation_bars(const data::MarketDataStore& store, const std::string& symbol, UtcMicros start,
                               UtcMicros end, PriceMode mode, std::string_view history_timeframe,
                               int daily_close_hour_utc, SharedBars* shared_bars) {
    const data::Timeframe tf = data::parse_timeframe(history_timeframe);
    const auto candles = [&](std::string_view timeframe) {
        return store.get_candles(symbol, timeframe, start, end, daily_close_hour_utc);
    };
    const auto take = [&](std::string_view kind, std::string_view timeframe, const SharedBars::Loader& load) {
        return shared_bars
                   ? shared_bars->get(SharedBars::key(kind, symbol, timeframe, start, end, daily_close_hour_utc), load)
                   : std::make_shared<const data::BarColumns>(load());
    };
    SimulationBars out;
    // Held M1 bars of the range were read from the store's M1 bars already: a process that has
    // only their file (and may not list the store) runs on them as well.
    const bool m1_held =
        shared_bars && shared_bars->find(SharedBars::key("m1", symbol, "M1", start, end, daily_close_hour_utc));
    // The M1 clock reads the symbol's stored M1 bars of the range; read once, they also make the
    // view: as they are for M1, resampled as the store would resample them otherwise.
    if (mode == PriceMode::m1 && (m1_held || !store.available_years(symbol, data::Granularity::m1).empty())) {
        out.m1 = take("m1", "M1", [&] { return candles("M1"); });
        if (tf == data::Timeframe{data::TimeframeUnit::minute, 1}) {
            out.view = out.m1;
            return out;
        }
        if (!out.m1->empty()) {
            const data::BarColumns& m1 = *out.m1;
            out.view =
                take("resampled", history_timeframe, [&] { return data::resample_m1(m1, tf, daily_close_hour_utc); });
            return out;
        }
    }
    out.view = take("candles", history_timeframe, [&] { return candles(history_timeframe); });
    return out;
}

Simulation::Simulation(const std::filesystem::path& data_root, SimBroker& broker, std::vector<std::string> symbols,
                       UtcMicros start, UtcMicros end, PriceMode mode, std::string_view history_timeframe,
                       std::optional<SymbolSpecMap> symbols_spec, int daily_close_hour_utc, SharedBars* shared_bars)
    : broker_(broker), clock_(data_root, std::move(symbols), start, end, mode, std::move(symbols_spec)) {
    const UtcMicros length = bar_duration(history_timeframe);
    const CloseTimeFn closes = close_time_fn(history_timeframe);
    const data::MarketDataStore& store = *clock_.store();
    for (const std::string& symbol : clock_.symbols()) {
        SimulationBars bars =
            simulation_bars(store, symbol, start, end, mode, history_timeframe, daily_close_hour_utc, shared_bars);
        if (bars.m1) clock_.share_m1_bars(symbol, std::move(bars.m1));
        histories_.add(HistoryView(symbol, std::move(bars.view), length, closes));
    }
}

const StepResult* Simulation::step() {
    if (finished_) return nullptr;
    if (!events_) events_.emplace(clock_.events());
    if (held_) {
        result_.event = next_;
        held_ = false;
    } else if (!events_->next(result_.event)) {
        finished_ = true;
        return nullptr;
    }
    HistoryView* view = histories_.find(result_.event.symbol.id());
    const std::size_t visible_before = view ? view->size() : 0;
    if (view) view->advance_to(result_.event.timestamp_utc);
    result_.fills.clear();
    broker_.on_price_event(result_.event, result_.fills);
    // A bar this event closed is handed over at this event's prices: nothing merges after it.
    // The events of one symbol merge across its M1 bars (or ticks) up to the next bar's close;
    // with several, another symbol's event would pass its own history by.
    if (merge_quiet_ && events_->single_stream() && result_.fills.empty() && view && view->size() == visible_before) {
        const std::span<const UtcMicros> closes = view->close_times();
        const UtcMicros next_close =
            view->size() < closes.size() ? closes[view->size()] : std::numeric_limits<UtcMicros>::max();
        bool merged = false;
        // Nothing but the prices changes while the events are quiet: most are judged against
        // bounds worked out once, the others by the whole check.
        std::optional<QuietPriceBounds> bounds = broker_.quiet_bounds(result_.event.symbol.id());
        while (events_->next(next_)) {
            if (next_.timestamp_utc >= next_close) {
                held_ = true;
                break;
            }
            if (!bounds || !broker_.on_quiet_price_event(next_, *bounds)) {
                if (!broker_.on_quiet_price_event(next_)) {
                    held_ = true;
                    break;
                }
                bounds = broker_.quiet_bounds(next_.symbol.id());
            }
            result_.event = next_;
            merged = true;
        }
        if (merged) view->advance_to(result_.event.timestamp_utc);
    }
    return &result_;
}

void Simulation::skip_idle_events_before(UtcMicros t) {
    // The stream drops nothing for a clock of several symbols.
    if (finished_ || !events_) return;
    if (!broker_.positions_view().empty() || !broker_.pending_orders_view().empty()) return;
    if (held_) {
        // The event looked at after the last answer is the stream's next one.
        if (next_.timestamp_utc >= t || !events_->single_stream()) return;
        held_ = false;
    }
    events_->skip_before(t);
}

void Simulation::run(const std::function<void(const StepResult&)>& callback) {
    while (const StepResult* r = step()) {
        if (callback) callback(*r);
    }
}

std::vector<StepResult> Simulation::run() {
    std::vector<StepResult> out;
    while (const StepResult* r = step()) out.push_back(*r);
    return out;
}

}  // namespace corvane::engine
