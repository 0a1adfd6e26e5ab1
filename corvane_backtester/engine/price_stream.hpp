#pragma once

// The price-event stream that drives every simulation: each stored tick as it is, or each M1 bar
// as four interpolated sub-events with the instrument's typical spread. Both produce the same
// PriceEvent, so nothing downstream knows which clock mode, or how many symbols, it runs on.
//
// Streams are pulled one event at a time into a caller's event and allocate nothing per event;
// memory is taken only when a year of ticks (or the range's M1 bars) is loaded. A stream belongs
// to one thread at a time.

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/schema.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/engine/symbols.hpp"

namespace corvane::engine {

using common::UtcMicros;

// Sub-events of one M1 bar lie at its opening time plus these offsets.
inline constexpr UtcMicros kSubEventSpacing = 15 * common::kMicrosPerSecond;

// The four sub-events of an M1 bar opened at `open_time` with bid open, high, low and close:
// prices o, h, l, c for a bullish bar (c >= o, a flat bar counts as bullish), else o, l, h, c, so
// the level the path reaches first decides a bar that holds both a stop and a target. Each ask
// is its bid plus `spread`; each carries a quarter of the volume (a null volume counts as 0).
std::array<PriceEvent, 4> m1_sub_events(const Symbol& symbol, UtcMicros open_time, double open, double high, double low,
                                        double close, double volume, double spread);

// Events of one symbol over [start, end] (both bounds inclusive) in time order, read lazily:
//   tick: one event per stored tick with its own bid and ask, volume = bid_volume + ask_volume
//         (nulls count as 0); the ticks are read one stored year at a time, so a long range never
//         sits in memory whole. A symbol without stored ticks yields nothing, even when M1 bars
//         are stored.
//   m1:   the M1 bars of the range (stored ones, or built from ticks when only ticks are
//         stored) as sub-events; bars whose bid open is null (ask-only imports) are skipped. The
//         spread is spread_typical_points x tick_size of the symbol's spec.
// Failures surface at the first next(): in m1 mode SymbolNotFoundError for a symbol that the
// specs do not know, then the store's NotFoundError for a symbol without data.
class SymbolEventStream {
public:
    // `symbols_spec` null: the process catalogue. `m1_bars`, when given, are the range's M1 bars
    // as the store answers them, already loaded by another reader: m1 mode takes them instead
    // of reading them again.
    SymbolEventStream(std::shared_ptr<const data::MarketDataStore> store, std::string_view symbol, UtcMicros start,
                      UtcMicros end, PriceMode mode, std::shared_ptr<const SymbolSpecMap> symbols_spec = nullptr,
                      std::shared_ptr<const data::BarColumns> m1_bars = nullptr);

    // The next event into `out`; false once the stream is exhausted.
    bool next(PriceEvent& out);

    // Drops, without giving them, the events next() would give before its first one at or after
    // t. It may stop short of t (before the stream has started, or at the end of a stored year
    // of ticks) but never drops an event at or after t.
    void skip_before(UtcMicros t);

    const Symbol& symbol() const { return symbol_; }
    PriceMode mode() const { return mode_; }

private:
    void start_ticks();
    bool load_next_tick_year();
    void start_m1();
    void begin_bar(std::size_t row);
    bool next_sub_event(PriceEvent& out);

    std::shared_ptr<const data::MarketDataStore> store_;
    std::string name_;
    Symbol symbol_;
    UtcMicros start_;
    UtcMicros end_;
    PriceMode mode_;
    std::shared_ptr<const SymbolSpecMap> symbols_spec_;
    bool started_ = false;

    // tick mode
    std::vector<int> years_;
    std::size_t next_year_ = 0;
    data::TickColumns ticks_;
    std::size_t tick_row_ = 0;

    // m1 mode
    std::shared_ptr<const data::BarColumns> bars_;
    double spread_ = 0.0;
    std::size_t bar_row_ = 0;
    // The bar being split: its four prices in path order and the next one to give (4: none left).
    std::array<double, 4> path_{};
    std::size_t path_next_ = 4;
    UtcMicros bar_open_ = 0;
    double bar_high_ = 0.0;
    double bar_low_ = 0.0;
    double quarter_volume_ = 0.0;
};

// A stream over the store at `data_root`.
SymbolEventStream symbol_event_stream(const std::filesystem::path& data_root, std::string_view symbol, UtcMicros start,
                                      UtcMicros end, PriceMode mode,
                                      std::optional<SymbolSpecMap> symbols_spec = std::nullopt);

// Several streams merged into one time-ordered sequence (a k-way merge): events of equal time
// come in the order of the streams; each stream keeps its own order.
class MergedEventStream {
public:
    explicit MergedEventStream(std::vector<SymbolEventStream> streams);

    bool next(PriceEvent& out);

    // One stream: its skip_before. Several: nothing is dropped (the heads hold events already
    // taken from each stream).
    void skip_before(UtcMicros t);
    bool single_stream() const { return streams_.size() == 1; }

private:
    std::vector<SymbolEventStream> streams_;
    std::vector<PriceEvent> heads_;
    std::vector<unsigned char> live_;
    bool started_ = false;
};

// The simulation clock: the merged events of its symbols over one range.
class SimClock {
public:
    // InvalidArgumentError "SimClock necesita al menos un símbolo" for an empty list. Nothing is
    // read until the first event is requested.
    SimClock(std::filesystem::path data_root, std::vector<std::string> symbols, UtcMicros start, UtcMicros end,
             PriceMode mode = PriceMode::m1, std::optional<SymbolSpecMap> symbols_spec = std::nullopt);

    // Fresh streams from start on every call.
    MergedEventStream events() const;

    // The M1 bars that the store answers for a symbol over this range, loaded once by whoever
    // also needs them (the history views); m1-mode streams of that symbol read them in place.
    void share_m1_bars(std::string_view symbol, std::shared_ptr<const data::BarColumns> bars);

    const std::filesystem::path& data_root() const { return data_root_; }
    const std::vector<std::string>& symbols() const { return symbols_; }
    UtcMicros start() const { return start_; }
    UtcMicros end() const { return end_; }
    PriceMode mode() const { return mode_; }
    // Absent: the process catalogue.
    const SymbolSpecMap* symbols_spec() const { return symbols_spec_.get(); }
    // The store the streams read, shared with whoever reads the same range.
    const std::shared_ptr<const data::MarketDataStore>& store() const { return store_; }

private:
    std::filesystem::path data_root_;
    std::vector<std::string> symbols_;
    UtcMicros start_;
    UtcMicros end_;
    PriceMode mode_;
    std::shared_ptr<const SymbolSpecMap> symbols_spec_;
    std::shared_ptr<const data::MarketDataStore> store_;
    std::vector<std::shared_ptr<const data::BarColumns>> shared_m1_;  // by position in symbols_
};

}  // namespace corvane::engine
