#pragma once

// Look-ahead-proof history: the only way strategies, indicators and replay charts read past bars.
// A view holds the whole range of one symbol and timeframe, but its reads only ever return bars
// whose close time has passed at the simulated instant, so freedom from look-ahead is enforced
// where the data is read rather than trusted to every reader.
//
// Columns are contiguous arrays that stay at one address for the life of the view, so another
// runtime can wrap them without copying. A view belongs to one thread at a time.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/schema.hpp"
#include "corvane_backtester/engine/symbols.hpp"

namespace corvane::engine {

using common::UtcMicros;

// Maps a bar's open time to its exact close time (calendar months, whose length varies).
using CloseTimeFn = std::function<UtcMicros(UtcMicros)>;

// One bar in the M1 schema; a null value is NaN.
struct Bar {
    UtcMicros timestamp_utc = 0;
    double open_bid = data::kNull;
    double high_bid = data::kNull;
    double low_bid = data::kNull;
    double close_bid = data::kNull;
    double open_ask = data::kNull;
    double high_ask = data::kNull;
    double low_ask = data::kNull;
    double close_ask = data::kNull;
    double volume = data::kNull;
};

// Consecutive bars, read in place from a view's columns.
struct BarWindow {
    std::span<const UtcMicros> timestamp_utc;
    std::span<const double> open_bid;
    std::span<const double> high_bid;
    std::span<const double> low_bid;
    std::span<const double> close_bid;
    std::span<const double> open_ask;
    std::span<const double> high_ask;
    std::span<const double> low_ask;
    std::span<const double> close_ask;
    std::span<const double> volume;

    std::size_t size() const { return timestamp_utc.size(); }
    bool empty() const { return timestamp_utc.empty(); }
    Bar operator[](std::size_t i) const;
};

// The whole mutable state of a view.
struct HistoryViewSnapshot {
    std::size_t visible_count = 0;
    std::optional<UtcMicros> current_timestamp;  // absent before the first advance
    std::size_t max_revealed = 0;

    bool operator==(const HistoryViewSnapshot&) const = default;
};

class HistoryView {
public:
    // The bars are sorted by open time here. Each bar closes `bar_length` after its open time,
    // or at close_time_fn(open) when a function is given (the length is then ignored).
    // InvalidArgumentError when the length is not positive and no function is given.
    HistoryView(std::string symbol, data::BarColumns bars, UtcMicros bar_length, CloseTimeFn close_time_fn = {});
    // The same over columns shared with other readers (the M1 event stream of the same range);
    // unsorted ones are copied sorted, sorted ones are never copied.
    HistoryView(std::string symbol, std::shared_ptr<const data::BarColumns> bars, UtcMicros bar_length,
                CloseTimeFn close_time_fn = {});

    const std::string& symbol() const { return symbol_; }
    const Symbol& symbol_id() const { return symbol_id_; }

    // Sets the simulated now to t and reveals every following bar whose close time is at or
    // before t. InvalidArgumentError for a t earlier than the current instant (the same instant
    // again is allowed).
    void advance_to(UtcMicros t) {
        if (current_ && t < *current_) [[unlikely]]
            fail_backwards(t);
        current_ = t;
        const std::size_t n = close_.size();
        while (visible_ < n && close_[visible_] <= t) ++visible_;
        if (visible_ > max_revealed_) max_revealed_ = visible_;
    }

    // The visible bar count.
    std::size_t size() const { return visible_; }
    bool empty() const { return visible_ == 0; }

    // Moves the visible count back to a point already revealed by advance_to, so that bars
    // revealed together can be stepped through one by one; InvalidArgumentError beyond it.
    void reveal_up_to(std::size_t count);

    // The last closed bar (offset 0), the one before it (-1), ... A positive offset is a
    // LookaheadError whatever the loaded data holds; reading before the first visible bar an
    // OutOfRangeError.
    Bar bar(std::int64_t offset = 0) const;

    // The last n visible bars (all of them when fewer), oldest first. InvalidArgumentError
    // "n debe ser positivo" for n <= 0.
    BarWindow window(std::int64_t n) const;

    // The newest visible bar opened at or before t. LookaheadError for a t after now (or before
    // any advance); OutOfRangeError when nothing is visible or no visible bar opened by t.
    Bar at(UtcMicros t) const;

    // Every loaded value of a column ("open_bid" ... "volume"), not gated. Only for causal
    // computations over the whole range whose results are read back through the visible count;
    // indexing it directly past size() - 1 is a look-ahead that the view can no longer see.
    // InvalidArgumentError for an unknown column.
    std::span<const double> full_column(std::string_view name) const;
    // Every loaded open time, not gated.
    std::span<const UtcMicros> full_timestamps() const { return bars_->timestamp_utc; }
    std::span<const UtcMicros> close_times() const { return close_; }
    std::size_t total_bars() const { return close_.size(); }
    // The loaded columns themselves, for a reader of the same range that would otherwise load
    // them again.
    const std::shared_ptr<const data::BarColumns>& shared_bars() const { return bars_; }

    std::optional<UtcMicros> current_timestamp() const { return current_; }
    std::size_t max_revealed() const { return max_revealed_; }
    UtcMicros bar_length() const { return bar_length_; }

    // For replay undo: the restore takes the captured values as they are, possibly moving the
    // view back in time; the next advance_to continues from the restored time.
    HistoryViewSnapshot capture_state() const { return {visible_, current_, max_revealed_}; }
    void restore_state(const HistoryViewSnapshot& snapshot);

private:
    [[noreturn]] void fail_backwards(UtcMicros t) const;
    Bar bar_at_index(std::size_t i) const;
    BarWindow rows(std::size_t begin, std::size_t end) const;

    std::string symbol_;
    Symbol symbol_id_;
    std::shared_ptr<const data::BarColumns> bars_;
    std::vector<UtcMicros> close_;
    UtcMicros bar_length_ = 0;
    std::size_t visible_ = 0;
    std::size_t max_revealed_ = 0;
    std::optional<UtcMicros> current_;
};

// One view per symbol, in the order they were added. Views stay at one address while the set
// lives, so readers may keep references to them.
class MultiSymbolHistory {
public:
    // A view of a symbol already held replaces it.
    HistoryView& add(HistoryView view);

    bool contains(std::string_view symbol) const;
    // SymbolNotFoundError "sin histórico para el símbolo: {symbol}".
    HistoryView& get(std::string_view symbol);
    const HistoryView& get(std::string_view symbol) const;
    // nullptr when the symbol has no view; the per-event lookup.
    HistoryView* find(SymbolId symbol) {
        return symbol < by_id_.size() && by_id_[symbol] >= 0 ? views_[static_cast<std::size_t>(by_id_[symbol])].get()
                                                             : nullptr;
    }
    void advance_to(std::string_view symbol, UtcMicros t) { get(symbol).advance_to(t); }

    std::size_t size() const { return views_.size(); }
    bool empty() const { return views_.empty(); }
    HistoryView& view(std::size_t i) { return *views_[i]; }
    const HistoryView& view(std::size_t i) const { return *views_[i]; }

private:
    std::vector<std::unique_ptr<HistoryView>> views_;
    std::vector<std::int32_t> by_id_;  // symbol id -> index in views_, -1 for none
};

// Bars read once and shared read-only by many runs over the same data (the combinations of one
// sweep), so that each run neither reads nor resamples them again. Safe to use from many threads.
class SharedBars {
public:
    using Loader = std::function<data::BarColumns()>;

    // The bars of the key: the first caller loads them, callers of the same key meanwhile wait
    // and then share them. A load that fails fails the same way for every caller of its key.
    std::shared_ptr<const data::BarColumns> get(const std::string& key, const Loader& load);

    // The key of one read: what was read (kind), of which symbol and timeframe, over which range.
    static std::string key(std::string_view kind, std::string_view symbol, std::string_view timeframe, UtcMicros start,
                           UtcMicros end, int daily_close_hour_utc);

    // Bars of a key read elsewhere (another process's file); a key already held keeps its own.
    void put(const std::string& key, std::shared_ptr<const data::BarColumns> bars);

    // The bars of the key when they have been loaded well (or put); null otherwise.
    std::shared_ptr<const data::BarColumns> find(const std::string& key) const;

    // The keys whose load has ended well, in key order, with their bars.
    std::vector<std::pair<std::string, std::shared_ptr<const data::BarColumns>>> loaded() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_future<std::shared_ptr<const data::BarColumns>>> entries_;
};

// Shared bars handed from one process to others through a file: a header (format, size, entry
// count), then each entry's key and row count, then the columns of every entry as raw arrays.
// Written whole under a temporary name in the same folder and renamed into place, so a reader
// never sees a part; not synced, since the file only lives as long as the batch that reads it.
// Answers the file's size. IoError on failure (nothing is left at `target` then).
std::uint64_t write_shared_bars_file(const SharedBars& bars, const std::filesystem::path& target);

// Puts into `bars` every entry of a file write_shared_bars_file wrote, copied into memory of this
// process. False, and nothing put, when the file cannot be read, is not `expected_bytes` long or
// its header or layout does not hold; the caller then reads the store as usual.
bool read_shared_bars_file(const std::filesystem::path& file, std::uint64_t expected_bytes, SharedBars& bars);

}  // namespace corvane::engine
