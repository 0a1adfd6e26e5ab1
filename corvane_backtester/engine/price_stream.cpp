/*
 * Turns stored ticks or M1 bars into one time-ordered sequence of price events. SimClock builds a
 * SymbolEventStream for each symbol and hands them to a MergedEventStream, which keeps the next
 * event of each stream as its head and gives out the earliest. A symbol stream loads on its first
 * next(): tick mode then goes year by year, while m1 mode splits one bar at a time into four
 * sub-events. Row cursors only move forward, so skip_before() and next() can be mixed, and a new
 * run needs fresh streams.
 */
#include "corvane_backtester/engine/price_stream.hpp"

#include <algorithm>
#include <utility>

#include "corvane_backtester/engine/errors.hpp"

namespace corvane::engine {

namespace {

UtcMicros year_begin(int year) { return common::from_civil({year, 1, 1, 0, 0, 0, 0}); }

double zero_if_null(double v) { return data::is_null(v) ? 0.0 : v; }

// Open, then the extreme nearer the close's side last, then the close.
std::array<double, 4> bar_path(double open, double high, double low, double close) {
    // With open 1.10, high 1.12 and low 1.09, a close of 1.11 gives 1.10, 1.12, 1.09, 1.11, while
    // a close of 1.095 gives 1.10, 1.09, 1.12, 1.095.
    return close >= open ? std::array<double, 4>{open, high, low, close}
                         : std::array<double, 4>{open, low, high, close};
}

// Sub-event i of a bar; every field written, since the caller's event may hold anything.
void write_sub_event(PriceEvent& e, const Symbol& symbol, UtcMicros open_time, double price, std::size_t i,
                     double spread, double quarter_volume, double high, double low) {
    e.symbol = symbol;
    // The sub-events fall 0, 15, 30 and 45 seconds after the open, so the last still comes before
    // the next minute's bar.
    e.timestamp_utc = open_time + static_cast<UtcMicros>(i) * kSubEventSpacing;
    e.bid = price;
    e.ask = price + spread;
    e.volume = quarter_volume;
    e.is_synthetic = true;
    e.source_bar_timestamp = open_time;
    e.bar_high = high;
    e.bar_low = low;
}

}  // namespace

std::array<PriceEvent, 4> m1_sub_events(const Symbol& symbol, UtcMicros open_time, double open, double high, double low,
                                        double close, double volume, double spread) {
    const std::array<double, 4> path = bar_path(open, high, low, close);
    const double quarter = zero_if_null(volume) / 4.0;
    std::array<PriceEvent, 4> out;
    for (std::size_t i = 0; i < 4; ++i)
        write_sub_event(out[i], symbol, open_time, path[i], i, spread, quarter, high, low);
    return out;
}

// ---- One symbol ---------------------------------------------------------------------------------

SymbolEventStream::SymbolEventStream(std::shared_ptr<const data::MarketDataStore> store, std::string_view symbol,
                                     UtcMicros start, UtcMicros end, PriceMode mode,
                                     std::shared_ptr<const SymbolSpecMap> symbols_spec,
                                     std::shared_ptr<const data::BarColumns> m1_bars)
    : store_(std::move(store)),
      name_(symbol),
      symbol_(symbol),
      start_(start),
      end_(end),
      mode_(mode),
      symbols_spec_(std::move(symbols_spec)),
      bars_(std::move(m1_bars)) {}

bool SymbolEventStream::next(PriceEvent& out) {
    if (!started_) {
        // Marked first: a failed start is not retried on the next call.
        started_ = true;
        if (mode_ == PriceMode::tick) {
            start_ticks();
        } else {
            start_m1();
        }
    }
    if (mode_ != PriceMode::tick) return next_sub_event(out);

    // The tick columns start empty, so the first call loads through this loop as well.
    while (tick_row_ >= ticks_.size()) {
        if (!load_next_tick_year()) return false;
    }
    const std::size_t i = tick_row_++;
    out.symbol = symbol_;
    out.timestamp_utc = ticks_.timestamp_utc[i];
    out.bid = ticks_.bid[i];
    out.ask = ticks_.ask[i];
    out.volume = zero_if_null(ticks_.bid_volume[i]) + zero_if_null(ticks_.ask_volume[i]);
    out.is_synthetic = false;
    out.source_bar_timestamp.reset();
    out.bar_high.reset();
    out.bar_low.reset();
    return true;
}

// Only lists the stored years that touch the range; no ticks are read yet. A start after the end
// leaves the list empty, and the stream then ends at once. Years keep the order the store gives,
// which therefore has to be ascending for events to come in time order.
void SymbolEventStream::start_ticks() {
    if (start_ > end_) return;
    const int first = common::to_civil(start_).year;
    const int last = common::to_civil(end_).year;
    for (int year : store_->available_years(name_, data::Granularity::tick)) {
        if (year >= first && year <= last) years_.push_back(year);
    }
}

bool SymbolEventStream::load_next_tick_year() {
    while (next_year_ < years_.size()) {
        const int year = years_[next_year_++];
        const UtcMicros lo = std::max(start_, year_begin(year));
        // Both bounds are inclusive, hence the minus one: the year ends on its last microsecond
        // and the next begins right after, so no tick is read twice. For June 2023 to February
        // 2024, the first pass covers June to the end of December and the second January to
        // February.
        const UtcMicros hi = std::min(end_, year_begin(year + 1) - 1);
        tick_row_ = 0;
        // Drops the previous year before the next one is read, so one year at most is held.
        ticks_ = data::TickColumns{};
        store_->scan_range<data::TickColumns>(name_, lo, hi,
                                              [this](data::TickColumns&& part) { ticks_ = std::move(part); });
        // next() and skip_before() both rely on ascending times, so sorting is paid for only when
        // the rows are out of order.
        if (!data::is_sorted_by_time(ticks_.timestamp_utc)) ticks_ = data::sorted_by_time(ticks_);
        // A year with no ticks inside the bounds is passed over, so true means there is a row to
        // read.
        if (!ticks_.empty()) return true;
    }
    return false;
}

// The spec is looked up before the bars, so an unknown symbol fails before any read. A typical
// spread of 12 points with a tick size of 0.00001 gives 0.00012 on every ask.
void SymbolEventStream::start_m1() {
    const InstrumentSpec spec = find_instrument_spec(symbols_spec_.get(), name_);
    spread_ = spec.spread_typical_points * spec.tick_size;
    if (!bars_) bars_ = std::make_shared<const data::BarColumns>(store_->get_candles(name_, "M1", start_, end_));
}

// Written straight into the caller's event: the per-minute path builds no copies of the bar's four.
bool SymbolEventStream::next_sub_event(PriceEvent& out) {
    if (path_next_ >= path_.size()) {
        if (!bars_) return false;  // the start failed
        const data::BarColumns& bars = *bars_;
        std::size_t i = bar_row_;
        while (i < bars.size() && data::is_null(bars.open_bid[i])) ++i;
        if (i >= bars.size()) {
            // Kept at the end, so later calls return false without scanning again.
            bar_row_ = i;
            return false;
        }
        begin_bar(i);
    }
    const std::size_t k = path_next_++;
    write_sub_event(out, symbol_, bar_open_, path_[k], k, spread_, quarter_volume_, bar_high_, bar_low_);
    return true;
}

// Makes a bar the current one and moves the row cursor past it. Callers have already ruled out a
// null bid open.
void SymbolEventStream::begin_bar(std::size_t row) {
    const data::BarColumns& bars = *bars_;
    bar_row_ = row + 1;
    path_ = bar_path(bars.open_bid[row], bars.high_bid[row], bars.low_bid[row], bars.close_bid[row]);
    path_next_ = 0;
    bar_open_ = bars.timestamp_utc[row];
    bar_high_ = bars.high_bid[row];
    bar_low_ = bars.low_bid[row];
    quarter_volume_ = zero_if_null(bars.volume[row]) / 4.0;
}

// Walks the rows in the order next() gives them, so that the stream stays exactly where next()
// would be after giving the dropped events.
void SymbolEventStream::skip_before(UtcMicros t) {
    if (!started_) return;
    if (mode_ == PriceMode::tick) {
        while (tick_row_ < ticks_.size() && ticks_.timestamp_utc[tick_row_] < t) ++tick_row_;
        // Stops at the end of the loaded year; the next one is loaded by next().
        return;
    }
    if (!bars_) return;
    const auto sub_event_time = [&](std::size_t k) { return bar_open_ + static_cast<UtcMicros>(k) * kSubEventSpacing; };
    while (path_next_ < path_.size() && sub_event_time(path_next_) < t) ++path_next_;
    // The current bar still has a sub-event at or after t, and later bars come after it, so
    // nothing more can be dropped.
    if (path_next_ < path_.size()) return;
    const data::BarColumns& bars = *bars_;
    constexpr UtcMicros kLastSubEvent = 3 * kSubEventSpacing;
    // A bar is dropped whole only if its last sub-event is before t. With t at 10:05:20, the 10:04
    // bar ends at 10:04:45 and goes; the 10:05 bar ends at 10:05:45 and stays, losing 10:05:00 and
    // 10:05:15, so next() gives 10:05:30.
    std::size_t i = bar_row_;
    while (i < bars.size() && (data::is_null(bars.open_bid[i]) || bars.timestamp_utc[i] + kLastSubEvent < t)) ++i;
    bar_row_ = i;
    // A bar opening at or after t loses nothing and is left for next() to begin.
    if (i >= bars.size() || bars.timestamp_utc[i] >= t) return;
    // A bar that starts before t and ends at or after it: its later sub-events stay.
    begin_bar(i);
    while (sub_event_time(path_next_) < t) ++path_next_;
}

SymbolEventStream symbol_event_stream(const std::filesystem::path& data_root, std::string_view symbol, UtcMicros start,
                                      UtcMicros end, PriceMode mode, std::optional<SymbolSpecMap> symbols_spec) {
    auto store = data::shared_store(data_root);
    std::shared_ptr<const SymbolSpecMap> specs;
    if (symbols_spec) specs = std::make_shared<const SymbolSpecMap>(std::move(*symbols_spec));
    return SymbolEventStream(std::move(store), symbol, start, end, mode, std::move(specs));
}

// ---- Merge --------------------------------------------------------------------------------------

MergedEventStream::MergedEventStream(std::vector<SymbolEventStream> streams)
    : streams_(std::move(streams)), heads_(streams_.size()), live_(streams_.size(), 0) {}

bool MergedEventStream::next(PriceEvent& out) {
    // One symbol, the usual run: nothing to merge, so its events go straight into `out` (the same
    // order, without the copy through the head).
    if (streams_.size() == 1) {
        // Once the only stream has ended it is not asked again.
        if (started_ && !live_[0]) return false;
        started_ = true;
        live_[0] = streams_[0].next(out) ? 1 : 0;
        return live_[0] != 0;
    }
    if (!started_) {
        started_ = true;
        // Every stream must have its head loaded before the first comparison, or an earlier event
        // could be missed.
        for (std::size_t i = 0; i < streams_.size(); ++i) live_[i] = streams_[i].next(heads_[i]) ? 1 : 0;
    }
    // A handful of symbols at most: a linear pass beats a heap, and the strict comparison keeps
    // the first-listed stream ahead on equal times.
    std::size_t best = streams_.size();
    for (std::size_t i = 0; i < streams_.size(); ++i) {
        if (live_[i] && (best == streams_.size() || heads_[i].timestamp_utc < heads_[best].timestamp_utc)) best = i;
    }
    if (best == streams_.size()) return false;
    // Copied out before the refill below overwrites this head.
    out = heads_[best];
    live_[best] = streams_[best].next(heads_[best]) ? 1 : 0;
    return true;
}

void MergedEventStream::skip_before(UtcMicros t) {
    if (streams_.size() == 1 && started_ && live_[0]) streams_[0].skip_before(t);
}

// ---- Clock --------------------------------------------------------------------------------------

SimClock::SimClock(std::filesystem::path data_root, std::vector<std::string> symbols, UtcMicros start, UtcMicros end,
                   PriceMode mode, std::optional<SymbolSpecMap> symbols_spec)
    : data_root_(std::move(data_root)), symbols_(std::move(symbols)), start_(start), end_(end), mode_(mode) {
    if (symbols_.empty()) throw InvalidArgumentError("SimClock necesita al menos un símbolo");
    if (symbols_spec) symbols_spec_ = std::make_shared<const SymbolSpecMap>(std::move(*symbols_spec));
    store_ = data::shared_store(data_root_);
}

// Streams share the store, specs and bars through pointers but keep their own cursors, so one
// clock can serve several runs. The shared list may be empty, hence the bounds check; a null entry
// makes that stream load its own bars.
MergedEventStream SimClock::events() const {
    std::vector<SymbolEventStream> streams;
    streams.reserve(symbols_.size());
    for (std::size_t i = 0; i < symbols_.size(); ++i) {
        streams.emplace_back(store_, symbols_[i], start_, end_, mode_, symbols_spec_,
                             i < shared_m1_.size() ? shared_m1_[i] : nullptr);
    }
    return MergedEventStream(std::move(streams));
}

// A symbol the clock does not have is ignored. Resizing fills the other places with null, and
// streams already built are unaffected because they took their pointer when events() ran.
void SimClock::share_m1_bars(std::string_view symbol, std::shared_ptr<const data::BarColumns> bars) {
    const auto it = std::find(symbols_.begin(), symbols_.end(), symbol);
    if (it == symbols_.end()) return;
    shared_m1_.resize(symbols_.size());
    shared_m1_[static_cast<std::size_t>(it - symbols_.begin())] = std::move(bars);
}

}  // namespace corvane::engine
