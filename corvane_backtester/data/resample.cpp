/*
 * Folds time-ordered rows into bars in a single pass. Input is validated, viewed in time order
 * (sorted into a copy only if needed), and then accumulated per price side until a row reaches the
 * end of the current bucket. At that point the finished bar is written and a new bucket is opened
 * from that row's own time, so gaps produce no bars. M1 bars and ticks follow the same path, a
 * tick acting as a bar whose four prices are equal.
 */
#include "corvane_backtester/data/resample.hpp"

#include <optional>

#include "corvane_backtester/data/detail/column_ops.hpp"

namespace corvane::data {

namespace {

// Running aggregate of one price side over a bucket.
struct SideAccumulator {
    double open = kNull;
    double high = kNull;
    double low = kNull;
    double close = kNull;

    void start(double o, double h, double l, double c) {
        open = o;
        high = h;
        low = l;
        close = c;
    }
    // Open is left as the first row set it, even when null. Bids of 1.10, 1.12, 1.09 and 1.11 in
    // one bucket end as open 1.10, high 1.12, low 1.09, close 1.11.
    void add(double h, double l, double c) {
        // NaN compares false, so a null high or low never replaces a value and a value always
        // replaces a null.
        if (!(h <= high)) high = is_null(h) ? high : h;
        if (!(l >= low)) low = is_null(l) ? low : l;
        // Unlike high and low, close is taken without a null check, so a null in the last row
        // gives the bar a null close.
        close = c;
    }
    BarColumns::Side side() const { return {open, high, low, close}; }
};

// One NaN added to the running volume would make the whole bar's volume NaN, so a null counts as
// zero.
inline double nan_to_zero(double v) { return is_null(v) ? 0.0 : v; }

// Sorted view of a table: the table itself when already in order, else a sorted copy.
template <class Table>
class SortedView {
public:
    // The view borrows t when it is already sorted, so t must outlive it. Otherwise table_ points
    // into the view's own copy_, which means a view must not be copied or moved.
    explicit SortedView(const Table& t) {
        if (!is_sorted_by_time(t.timestamp_utc)) {
            copy_.emplace(detail::take_rows(t, detail::stable_time_order(t.timestamp_utc)));
        }
        table_ = copy_ ? &*copy_ : &t;
    }
    const Table& operator*() const { return *table_; }

private:
    std::optional<Table> copy_;
    const Table* table_ = nullptr;
};

}  // namespace

BarColumns resample_m1(const BarColumns& input, const Timeframe& tf, int daily_close_hour_utc) {
    check_daily_close_hour(daily_close_hour_utc);
    // The loops below index every column by the number of timestamps, so a short column has to be
    // rejected first.
    check_schema(input);
    const SortedView<BarColumns> view(input);
    const BarColumns& in = *view;
    BarColumns out;
    const std::size_t n = in.size();
    if (n == 0) return out;

    SideAccumulator bid;
    SideAccumulator ask;
    double volume = 0.0;
    Bucket bucket = bucket_of(in.timestamp_utc[0], tf, daily_close_hour_utc);
    bid.start(in.open_bid[0], in.high_bid[0], in.low_bid[0], in.close_bid[0]);
    ask.start(in.open_ask[0], in.high_ask[0], in.low_ask[0], in.close_ask[0]);
    volume = nan_to_zero(in.volume[0]);
    for (std::size_t i = 1; i < n; ++i) {
        const UtcMicros t = in.timestamp_utc[i];
        // Rows ascend, so comparing with the end is enough. The end is exclusive: a row stamped
        // exactly at it opens the next bucket.
        if (t >= bucket.end) {
            out.push_back(bucket.label, bid.side(), ask.side(), volume);
            bucket = bucket_of(t, tf, daily_close_hour_utc);
            bid.start(in.open_bid[i], in.high_bid[i], in.low_bid[i], in.close_bid[i]);
            ask.start(in.open_ask[i], in.high_ask[i], in.low_ask[i], in.close_ask[i]);
            volume = nan_to_zero(in.volume[i]);
            continue;
        }
        bid.add(in.high_bid[i], in.low_bid[i], in.close_bid[i]);
        ask.add(in.high_ask[i], in.low_ask[i], in.close_ask[i]);
        volume += nan_to_zero(in.volume[i]);
    }
    // The loop writes a bar only when a later row closes it, so the last bucket is still pending
    // here.
    out.push_back(bucket.label, bid.side(), ask.side(), volume);
    return out;
}

BarColumns resample_m1(const BarColumns& bars, std::string_view timeframe, int daily_close_hour_utc) {
    return resample_m1(bars, parse_timeframe(timeframe), daily_close_hour_utc);
}

BarColumns resample_ticks(const TickColumns& input, const Timeframe& tf, int daily_close_hour_utc) {
    check_daily_close_hour(daily_close_hour_utc);
    check_schema(input);
    const SortedView<TickColumns> view(input);
    const TickColumns& in = *view;
    BarColumns out;
    const std::size_t n = in.size();
    if (n == 0) return out;

    SideAccumulator bid;
    SideAccumulator ask;
    double volume = 0.0;
    Bucket bucket = bucket_of(in.timestamp_utc[0], tf, daily_close_hour_utc);
    bid.start(in.bid[0], in.bid[0], in.bid[0], in.bid[0]);
    ask.start(in.ask[0], in.ask[0], in.ask[0], in.ask[0]);
    // The two volumes are added before the null check, so a tick with either one null contributes
    // 0 for both.
    volume = nan_to_zero(in.bid_volume[0] + in.ask_volume[0]);
    for (std::size_t i = 1; i < n; ++i) {
        const UtcMicros t = in.timestamp_utc[i];
        if (t >= bucket.end) {
            out.push_back(bucket.label, bid.side(), ask.side(), volume);
            bucket = bucket_of(t, tf, daily_close_hour_utc);
            bid.start(in.bid[i], in.bid[i], in.bid[i], in.bid[i]);
            ask.start(in.ask[i], in.ask[i], in.ask[i], in.ask[i]);
            volume = nan_to_zero(in.bid_volume[i] + in.ask_volume[i]);
            continue;
        }
        bid.add(in.bid[i], in.bid[i], in.bid[i]);
        ask.add(in.ask[i], in.ask[i], in.ask[i]);
        volume += nan_to_zero(in.bid_volume[i] + in.ask_volume[i]);
    }
    out.push_back(bucket.label, bid.side(), ask.side(), volume);
    return out;
}

BarColumns resample_ticks(const TickColumns& ticks, std::string_view timeframe, int daily_close_hour_utc) {
    return resample_ticks(ticks, parse_timeframe(timeframe), daily_close_hour_utc);
}

// The daily close hour is fixed at 0 here, and the result holds one bar for each minute that has
// ticks.
BarColumns generate_m1_from_ticks(const TickColumns& ticks) {
    return resample_ticks(ticks, Timeframe{TimeframeUnit::minute, 1}, 0);
}

}  // namespace corvane::data
