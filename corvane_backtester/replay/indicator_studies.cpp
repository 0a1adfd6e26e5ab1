// The compute function of every catalogue entry and the catalogue rows themselves. Generic
// studies call TA-Lib through the engine; the StrategyQuant-family ones call the engine's kernels,
// which the coded strategies' helpers share; what is computed here is what only the chart needs
// (period levels over the table's own time buckets, swing pairs, the session VWAP).

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/engine/sqx_indicators.hpp"
#include "corvane_backtester/engine/talib.hpp"
#include "corvane_backtester/replay/detail/indicator_catalog.hpp"

namespace corvane::ui::replay::detail {

namespace {

namespace sqx = engine::sqx;
using common::ojson;
using common::UtcMicros;
using sqx::Input;
using sqx::Output;

// Marks a row that has no value to draw. It also spreads through arithmetic, which the level
// studies rely on instead of testing each input.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---------------------------------------------------------------------------------------------
// Parameters of a checked map.

struct Args {
    // A reference, so an Args must not outlive the map it was built from; the temporaries written
    // as Args{params} end within their own statement.
    const ojson& map;

    // Answers a pointer into the map, or nullptr when the key is absent, so that each caller
    // decides whether absence is an error (number) or means a default (selector).
    const ojson* find(const char* name) const {
        const auto it = map.find(name);
        return it == map.end() ? nullptr : &*it;
    }
    double number(const char* name) const {
        const ojson* value = find(name);
        if (value == nullptr) throw IndicatorParamError(std::string("falta el parámetro '") + name + "'");
        return value->get<double>();
    }
    // Counts and selectors are whole numbers by truncation toward zero; the checks have already
    // bounded them, the clamp only keeps the conversion defined.
    static int whole(double value) { return static_cast<int>(std::clamp(std::trunc(value), -1e9, 1e9)); }
    // Truncates rather than rounds: 14.9 counts as 14 and -0.5 as 0.
    int count(const char* name) const { return whole(number(name)); }
    double real(const char* name) const { return number(name); }
    // Unlike count, an absent key is no error here: the study's own fallback applies. The fallback
    // is a second statement of the default in the catalogue row, so change both together.
    int selector(const char* name, int fallback) const {
        const ojson* value = find(name);
        return value == nullptr ? fallback : whole(value->get<double>());
    }
};

// ---------------------------------------------------------------------------------------------
// Columns and scratch space.

struct Columns {
    // Prices are the bid side throughout. The time column is a span over the table's own storage,
    // so the table must stay alive and unresized while a Columns is in use.
    Input open, high, low, close, volume;
    std::span<const UtcMicros> time;
    std::size_t n;

    explicit Columns(const BarTable& bars)
        : open(bars.open_bid),
          high(bars.high_bid),
          low(bars.low_bid),
          close(bars.close_bid),
          volume(bars.volume),
          time(bars.timestamp_utc),
          n(bars.size()) {}
};

// Per-thread scratch arrays, so a frame's recomputation does not allocate once warmed up.
Output scratch(std::size_t slot, std::size_t n) {
    thread_local std::array<std::vector<double>, 4> buffers;
    // at() throws for a slot above 3. A study that needs several arrays at once must give each its
    // own slot, as compute_sq_hullma does with 0, 1 and 2, because a second request for a slot
    // hands out the same memory.
    std::vector<double>& buffer = buffers.at(slot);
    // Buffers grow and never shrink, and old contents stay in place: a caller must write every row
    // before reading it. Growing may move the storage, which would leave an earlier view of the
    // same slot dangling.
    if (buffer.size() < n) buffer.resize(n);
    // The view is cut to n rows even when the buffer is longer from a larger table, so kernels
    // that go by the length of their output stop at the right row.
    return {buffer.data(), n};
}

// The length is taken from the result column as it stands, so each column must have the table's
// row count before a compute function runs. The index k follows the order of output names in the
// catalogue row.
Output series(IndicatorResult& out, std::size_t k) { return {out[k].values.data(), out[k].values.size()}; }

// Fills the slot with the price that mode selects and returns a view of it. The view holds until
// the same slot is requested again on this thread, so the result must be used up before then.
Output price_of(const Columns& c, int mode, std::size_t slot) {
    Output price = scratch(slot, c.n);
    sqx::sq_price(c.open, c.high, c.low, c.close, mode, price);
    return price;
}

// ---------------------------------------------------------------------------------------------
// TA-Lib, aligned as the Python wrapper aligns it: every output as long as the input, the
// look-back rows NaN, leading NaN of an average's input skipped; a refusal is an error of the
// caller's parameters.

namespace ta = engine::talib;

// Only TalibRefusal is translated; any other exception, such as the IndicatorParamError of a
// missing parameter, passes through unchanged.
template <class Call>
void talib(Call call) {
    try {
        call();
    } catch (const ta::TalibRefusal& refusal) {
        throw IndicatorParamError(refusal.what());
    }
}

// The count of leading NaN rows matters when the input is itself a study's output. In
// compute_sq_hullma a WMA of 20 leaves 19 NaN rows at the front, and the next average has to begin
// after them, since one NaN taken into a running sum would spoil every later row.
void talib_average(ta::Line kind, Input in, int period, Output out) {
    talib([&] { ta::line(kind, in, period, out, ta::leading_nan(in)); });
}

// Shared by the ATR study and by the two studies that need an ATR column as input,
// sq_srpercentrank and sq_supertrend, so that a refused period is reported the same way in all
// three.
void ta_atr(const Columns& c, int period, Output out) {
    talib([&] { ta::atr(c.high, c.low, c.close, period, out); });
}

// ---------------------------------------------------------------------------------------------
// Generic studies.

void compute_sma(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    talib_average(ta::Line::sma, bars.close_bid, Args{params}.count("period"), series(out, 0));
}

void compute_ema(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    talib_average(ta::Line::ema, bars.close_bid, Args{params}.count("period"), series(out, 0));
}

void compute_wma(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    talib_average(ta::Line::wma, bars.close_bid, Args{params}.count("period"), series(out, 0));
}

// One std_dev serves as both the upper and the lower multiplier, so the bands lie symmetrically
// around the middle line.
void compute_bollinger(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const int period = args.count("period");
    const double deviations = args.real("std_dev");
    const Columns c(bars);
    // The order upper, middle, lower has to match the output names of the "bollinger" row, because
    // results are tied to names by position alone.
    Output upper = series(out, 0), middle = series(out, 1), lower = series(out, 2);
    talib([&] { ta::bbands(c.close, period, deviations, deviations, upper, middle, lower); });
}

// RSI is not an average, but it too takes one input column and one period, so it goes through the
// same call and the same skipping of leading NaN.
void compute_rsi(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    talib_average(ta::Line::rsi, bars.close_bid, Args{params}.count("period"), series(out, 0));
}

void compute_macd(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const int fast = args.count("fast_period"), slow = args.count("slow_period"), signal = args.count("signal_period");
    const Columns c(bars);
    // Here `line` is the signal line, second in the row's outputs "macd", "signal", "hist".
    Output macd = series(out, 0), line = series(out, 1), hist = series(out, 2);
    talib([&] { ta::macd(c.close, fast, slow, signal, macd, line, hist); });
}

void compute_stochastic(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const int k = args.count("k_period"), d = args.count("d_period"), slowing = args.count("slowing");
    const Columns c(bars);
    Output slow_k = series(out, 0), slow_d = series(out, 1);
    // Slowing comes before d in this call, although the parameters are read as k, d, slowing. All
    // three are plain integers, so a swap would compile and quietly change the result.
    talib([&] { ta::stoch(c.high, c.low, c.close, k, slowing, d, slow_k, slow_d); });
}

void compute_atr(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    ta_atr(Columns(bars), Args{params}.count("period"), series(out, 0));
}

void compute_adx(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const int period = Args{params}.count("period");
    const Columns c(bars);
    Output value = series(out, 0);
    talib([&] { ta::directional(ta::Directional::adx, c.high, c.low, c.close, period, value); });
}

void compute_cci(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const int period = Args{params}.count("period");
    const Columns c(bars);
    Output value = series(out, 0);
    talib([&] { ta::cci(c.high, c.low, c.close, period, value); });
}

// Reads highs and lows only, and has no period: acceleration is the step by which the stop speeds
// up and maximum is its cap.
void compute_psar(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const double acceleration = args.real("acceleration"), maximum = args.real("maximum");
    const Columns c(bars);
    Output value = series(out, 0);
    talib([&] { ta::sar(c.high, c.low, acceleration, maximum, value); });
}

// Donchian midpoints, unshifted, as the StrategyQuant-family kernel draws them; its fifth line
// (the strategies' causal lagging close) goes to scratch or is replaced by the caller.
void ichimoku_lines(const BarTable& bars, const ojson& params, IndicatorResult& out, Output lagging) {
    const Args args{params};
    const Columns c(bars);
    sqx::sq_ichimoku(c.high, c.low, c.close, args.count("tenkan_period"), args.count("kijun_period"),
                     args.count("senkou_b_period"), series(out, 0), series(out, 1), series(out, 2), series(out, 3),
                     lagging);
}

// The "ichimoku" row names four outputs, so there is no series 4 to receive the kernel's fifth
// line; it is written to scratch and dropped.
void compute_ichimoku(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    ichimoku_lines(bars, params, out, scratch(0, bars.size()));
}

// Volume-weighted average of the typical price (high + low + close) / 3, restarted each UTC day.
// With typical prices 10 and 13 and volumes 1 and 2, the first row gives 10 and the second (10 +
// 26) / 3 = 12.
void compute_vwap(const BarTable& bars, const ojson&, IndicatorResult& out) {
    const Columns c(bars);
    Output value = series(out, 0);
    double weighted = 0.0, volumes = 0.0;
    for (std::size_t i = 0; i < c.n; ++i) {
        // Compares day numbers rather than elapsed time, so the sums restart at the first row of a
        // new day even when its midnight bar is missing. The i == 0 test comes first and keeps
        // time[i - 1] from being read before the table.
        if (i == 0 || common::floor_div(c.time[i], common::kMicrosPerDay) !=
                          common::floor_div(c.time[i - 1], common::kMicrosPerDay)) {
            weighted = volumes = 0.0;
        }
        weighted += (c.high[i] + c.low[i] + c.close[i]) / 3.0 * c.volume[i];
        volumes += c.volume[i];
        // Until the day has some volume there is nothing to divide by, and the row is left without
        // a value rather than set to 0 / 0 or to a bare price.
        value[i] = volumes == 0.0 ? kNaN : weighted / volumes;
    }
}

// Copies the raw column; the result column must already be at least as long as the table's.
void compute_volume(const BarTable& bars, const ojson&, IndicatorResult& out) {
    std::copy(bars.volume.begin(), bars.volume.end(), out[0].values.begin());
}

// ---------------------------------------------------------------------------------------------
// Time buckets. A bucket is whole when the table reaches back to its first bar: its start lies
// less than one bar step before the table's first row. Levels of the bucket under way at the
// first row are otherwise unknown, and are reported as null rather than computed from part of
// it.

UtcMicros day_of(UtcMicros t) { return common::floor_div(t, common::kMicrosPerDay) * common::kMicrosPerDay; }

// ISO week: Monday 00:00 UTC (1970-01-01 was a Thursday).
UtcMicros week_of(UtcMicros t) {
    // Day 0 is a Thursday, three days after its Monday, hence the + 3. Day 0 gives 0 - 3 = -3,
    // Monday 1969-12-29; day 4, itself a Monday, gives (4 + 3) mod 7 = 0 and stays. Floored
    // division and remainder keep this right for moments before 1970 as well.
    const std::int64_t days = common::floor_div(t, common::kMicrosPerDay);
    return (days - common::floor_mod(days + 3, 7)) * common::kMicrosPerDay;
}

// Months differ in length, so the start is found through the calendar date and not by division as
// for days and weeks.
UtcMicros month_of(UtcMicros t) {
    const common::CivilDateTime c = common::to_civil(t);
    return common::from_civil({c.year, c.month, 1, 0, 0, 0, 0});
}

// The smallest gap between the first rows: the table's bar length, as far as it shows.
UtcMicros bar_step(const Columns& c) {
    // One minute is the answer only when no positive gap is seen, as in a table of one row.
    // `found` lets the first real gap replace it even when larger: for hourly bars, 60 minutes
    // would otherwise lose to this starting value.
    UtcMicros step = common::kMicrosPerMinute;
    bool found = false;
    // Looks at no more than 15 gaps, which bounds the cost. Taking the smallest keeps a weekend or
    // a missing bar from stretching the result: gaps of 5, 5 and 60 minutes give 5.
    for (std::size_t i = 1; i < std::min<std::size_t>(c.n, 16); ++i) {
        const UtcMicros gap = c.time[i] - c.time[i - 1];
        // Repeated or backward timestamps give a gap of zero or less and are passed over, since a
        // step of zero would make every first bucket count as incomplete.
        if (gap > 0 && (!found || gap < step)) {
            step = gap;
            found = true;
        }
    }
    return step;
}

// Running extremes and ends of the bucket under way, and of the previous one present in the
// table when that one is whole.
struct BucketTrack {
    // Start of the bucket under way; it means nothing until `started` is set, which is why add
    // tests that flag first.
    UtcMicros bucket = 0;
    bool started = false;
    // Whether the bucket under way was seen from its first bar; it decides if the bucket's values
    // may become the previous ones.
    bool whole = false;
    double open = kNaN, high = kNaN, low = kNaN, close = kNaN;
    // The previous bucket (NaN until one has ended whole).
    double prev_open = kNaN, prev_high = kNaN, prev_low = kNaN, prev_close = kNaN;

    template <class BucketOf>
    void add(const Columns& c, std::size_t i, UtcMicros step, BucketOf bucket_of) {
        // Rows must be added one by one in table order, with the same step and bucket function on
        // each call, since a bucket is known to have ended only by the arrival of a row from
        // another one.
        const UtcMicros b = bucket_of(c.time[i]);
        if (!started || b != bucket) {
            if (started) {
                // The ending bucket is handed over here, before `whole` and the running values are
                // overwritten below. An incomplete bucket sets all four values to NaN, so it
                // cannot leave older levels standing. Buckets without rows are skipped over: with
                // no weekend bars, Monday's previous day is Friday.
                prev_open = whole ? open : kNaN;
                prev_high = whole ? high : kNaN;
                prev_low = whole ? low : kNaN;
                prev_close = whole ? close : kNaN;
            }
            // Any bucket after the first began inside the table and is whole. The first is whole
            // only if its opening row lies within one step of the bucket's start: with hourly bars
            // a table starting at 00:00 passes (0 < 60 minutes), one starting at 05:00 does not
            // (300), and the second day then shows no levels.
            whole = started || c.time[i] - b < step;
            started = true;
            bucket = b;
            open = c.open[i];
            high = c.high[i];
            low = c.low[i];
        } else {
            high = std::max(high, c.high[i]);
            low = std::min(low, c.low[i]);
        }
        // Set on every row, new bucket or not, so that the last row added is always the close.
        close = c.close[i];
    }
};

// Two independent trackers run over the same rows, one per day and one per week. The weekly levels
// therefore usually stay NaN longer than the daily ones when the table starts in the middle of a
// week.
void compute_prev_levels(const BarTable& bars, const ojson&, IndicatorResult& out) {
    const Columns c(bars);
    const UtcMicros step = bar_step(c);
    BucketTrack day, week;
    for (std::size_t i = 0; i < c.n; ++i) {
        // Both trackers take in the row before the levels are read, so the first bar of a new day
        // already shows the high and low of the day just ended. The running day never enters its
        // own levels.
        day.add(c, i, step, day_of);
        week.add(c, i, step, week_of);
        out[0].values[i] = day.prev_high;
        out[1].values[i] = day.prev_low;
        out[2].values[i] = week.prev_high;
        out[3].values[i] = week.prev_low;
    }
}

void compute_sq_pivots(const BarTable& bars, const ojson&, IndicatorResult& out) {
    const Columns c(bars);
    const UtcMicros step = bar_step(c);
    BucketTrack day;
    for (std::size_t i = 0; i < c.n; ++i) {
        day.add(c, i, step, day_of);
        // With no whole previous day, h, l and the close are NaN, and so are p and all seven
        // levels without a separate test.
        const double h = day.prev_high, l = day.prev_low, p = (h + l + day.prev_close) / 3.0;
        // The order is that of the row's outputs: pp, r1, r2, r3, s1, s2, s3. A previous day with
        // high 110, low 100 and close 105 gives p = 105, then 110, 115 and 125 above it and 100,
        // 95 and 85 below.
        const double levels[] = {p, 2 * p - l, p + (h - l), p + 2 * (h - l), 2 * p - h, p - (h - l), p - 2 * (h - l)};
        for (std::size_t k = 0; k < 7; ++k) out[k].values[i] = levels[k];
    }
}

// Draws one retracement level of the previous whole day, week or month, measured back from the end
// towards which that period moved.
void compute_sq_fibo(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const int period_type = args.selector("period_type", 0);
    const bool open_close = args.selector("use_open_close", 0) != 0;
    const double level = args.real("level_pct");
    const Columns c(bars);
    const UtcMicros step = bar_step(c);
    BucketTrack bucket;
    for (std::size_t i = 0; i < c.n; ++i) {
        // Any selector other than 1 or 2 means days. It cannot change between rows, so the tracker
        // sees a single bucket function throughout.
        if (period_type == 1) {
            bucket.add(c, i, step, week_of);
        } else if (period_type == 2) {
            bucket.add(c, i, step, month_of);
        } else {
            bucket.add(c, i, step, day_of);
        }
        const double o = bucket.prev_open, cl = bucket.prev_close;
        // With use_open_close the span is the body of the previous period, whichever way it
        // closed; otherwise it is the full high-low range.
        const double upper = open_close ? std::max(o, cl) : bucket.prev_high;
        const double lower = open_close ? std::min(o, cl) : bucket.prev_low;
        const double span = (upper - lower) * level / 100.0;
        // Takes open 100, close 110, high 112, low 98 and level 61.8: the span is 14 * 0.618 =
        // 8.652, and the rising period gives 112 - 8.652 = 103.348. A falling one with the same
        // range gives 98 + 8.652 = 106.652, and an unchanged one counts as falling. Testing the
        // open is enough for an incomplete bucket, because BucketTrack sets its four previous
        // values to NaN together.
        out[0].values[i] = std::isnan(o) ? kNaN : cl > o ? upper - span : lower + span;
    }
}

// Time-of-day ranges [from, to) in minutes of the UTC day; from > to wraps midnight.
int minute_of_day(UtcMicros t) {
    // The floored remainder keeps the result within 0 to 1439 even for times before 1970; seconds
    // are cut off.
    return static_cast<int>(common::floor_mod(t, common::kMicrosPerDay) / common::kMicrosPerMinute);
}

// The end minute is excluded. From 1320 to 120 (22:00 to 02:00) holds 1380 and 60 but not 120.
// Equal bounds hold no minute at all, so they do not stand for the whole day.
bool inside_range(int minute, int from, int to) {
    return from <= to ? from <= minute && minute < to : minute >= from || minute < to;
}

// Whether the table's first row, inside the range, is also the range's first bar.
bool range_starts_in_table(const Columns& c, int from, UtcMicros step) {
    // Measures how far the first row lies past the latest start of the range, modulo a day so that
    // a range across midnight works: from 22:00, a first row at 00:30 is 150 minutes in. With
    // hourly bars and a start at 08:00, a first row at 08:00 gives true and one at 09:00 false. It
    // reads time[0], so the table must not be empty.
    const UtcMicros into =
        common::floor_mod(c.time[0] - static_cast<UtcMicros>(from) * common::kMicrosPerMinute, common::kMicrosPerDay);
    return into < step;
}

template <class Pick, class Better>
void range_extreme(const BarTable& bars, const ojson& params, IndicatorResult& out, Pick pick, Better better) {
    // Walks the rows as a two-state machine, inside or outside the range. Inside, it only gathers
    // the running extreme; the value is published on the first row after the range. With hourly
    // bars, a range from 08:00 to 10:00 and highs of 5 and 7, the 10:00 row shows 7, and that
    // stays until the next range has ended.
    const Args args{params};
    const int from = args.count("time_from_minutes"), to = args.count("time_to_minutes");
    const Columns c(bars);
    const UtcMicros step = bar_step(c);
    bool in_range = false;
    bool whole = false;
    double running = kNaN, last = kNaN;
    for (std::size_t i = 0; i < c.n; ++i) {
        if (inside_range(minute_of_day(c.time[i]), from, to)) {
            if (!in_range) {
                running = pick(c, i);
                // Entering at a later row means that the row before was outside, so the range's
                // start was seen. Only a table that opens inside the range needs the check against
                // the clock.
                whole = i > 0 || range_starts_in_table(c, from, step);
            } else {
                running = better(running, pick(c, i));
            }
            in_range = true;
        } else if (in_range) {
            // A range cut off by the start of the table replaces the value with NaN, so its
            // partial extreme is never shown.
            last = whole ? running : kNaN;
            in_range = false;
        }
        // During a range this is still the result of the one before; a range that has not ended by
        // the last row is not reported.
        out[0].values[i] = last;
    }
}

// The highest and lowest studies differ only in the column picked and the comparison, so all range
// handling lives in range_extreme and a change there moves both.
void compute_sq_highestinrange(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    range_extreme(
        bars, params, out, [](const Columns& c, std::size_t i) { return c.high[i]; },
        [](double a, double b) { return std::max(a, b); });
}

void compute_sq_lowestinrange(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    range_extreme(
        bars, params, out, [](const Columns& c, std::size_t i) { return c.low[i]; },
        [](double a, double b) { return std::min(a, b); });
}

// Reports one price of the session days_ago sessions back. Unlike range_extreme it also shows a
// session still under way, so with days_ago 0 the high, low and close can move from bar to bar
// until the session ends and then hold until the next begins.
void compute_sq_sessionohlc(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const int price_type = args.count("price_type");
    const int from = args.count("start_minutes"), to = args.count("end_minutes");
    // The clamp precedes the conversion because a negative count would wrap round to a huge
    // unsigned number.
    const auto back = static_cast<std::size_t>(std::max(0, args.count("days_ago")));
    const Columns c(bars);
    const UtcMicros step = bar_step(c);
    struct Session {
        double open, high, low, close;
        bool whole;
    };
    // Only the sessions a row can still report are kept: the latest and `back` before it.
    std::vector<Session> sessions;
    sessions.reserve(back + 2);
    bool in_session = false;
    for (std::size_t i = 0; i < c.n; ++i) {
        if (inside_range(minute_of_day(c.time[i]), from, to)) {
            if (!in_session) {
                // Dropping the oldest before adding keeps the list at back + 1 entries at most, so
                // its size does not grow with the table. The erase shifts the rest, which is cheap
                // for so short a list.
                if (sessions.size() == back + 1) sessions.erase(sessions.begin());
                sessions.push_back(
                    {c.open[i], c.high[i], c.low[i], c.close[i], i > 0 || range_starts_in_table(c, from, step)});
            } else {
                // Open is left alone: it was fixed by the session's first bar.
                Session& s = sessions.back();
                s.high = std::max(s.high, c.high[i]);
                s.low = std::min(s.low, c.low[i]);
                s.close = c.close[i];
            }
            in_session = true;
        } else {
            in_session = false;
        }
        double value = kNaN;
        // Until back + 1 sessions have begun there is none to report. The test also keeps the
        // unsigned index below from wrapping.
        if (sessions.size() > back) {
            // Sessions are kept oldest first: with back = 1 and two of them held, the index is 2 -
            // 1 - 1 = 0, the earlier one.
            const Session& s = sessions[sessions.size() - 1 - back];
            // A session already running when the table starts has an unknown open and perhaps
            // unseen extremes, so none of its prices is shown.
            if (s.whole) {
                value = price_type == 1 ? s.open : price_type == 2 ? s.high : price_type == 3 ? s.low : s.close;
            }
        }
        out[0].values[i] = value;
    }
}

// Swing levels that nearly repeat.
void compute_equal_highs_lows(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    // Swing sides and look-back are held to at least 1, which also keeps negative values out of
    // the unsigned conversion.
    const auto left = static_cast<std::size_t>(std::max(1, args.count("swing_left")));
    const auto right = static_cast<std::size_t>(std::max(1, args.count("swing_right")));
    const auto lookback = static_cast<std::size_t>(std::max(1, args.count("lookback_swings")));
    const double tolerance = args.real("tolerance_price");
    const Columns c(bars);
    struct Swing {
        std::size_t row;
        double price;
    };
    std::vector<Swing> highs, lows;
    highs.reserve(lookback + 1);
    lows.reserve(lookback + 1);
    // Compares the new swing with the remembered ones, newest first, and stops at the first within
    // tolerance. Both rows are marked with the new price, so the two ends are drawn level: with
    // tolerance 0.0003, swings at 1.1000 and 1.1002 both become 1.1002. Rows without a match are
    // not written, so the column keeps there what it held on entry.
    const auto pair_up = [&](std::vector<Swing>& recent, std::size_t m, double price, Output marks) {
        for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
            if (std::fabs(it->price - price) <= tolerance) {
                marks[it->row] = price;
                marks[m] = price;
                break;
            }
        }
        // Added after the search so that a swing cannot pair with itself, and whether or not it
        // matched, so that a later one can pair with it.
        recent.push_back({m, price});
        // Keeps the latest `lookback` swings. The limit counts swings and not bars, so a pair may
        // lie far apart in a quiet market.
        if (recent.size() > lookback) recent.erase(recent.begin());
    };
    // Row i confirms the swing at m = i - right. Starting at left + right gives m >= left, so m -
    // left cannot wrap below zero, and m + right is i, which never passes the last row. A swing
    // therefore becomes known `right` bars after its own row, although it is marked on that row.
    for (std::size_t i = left + right; i < c.n; ++i) {
        const std::size_t m = i - right;
        bool unique_high = true, unique_low = true;
        for (std::size_t j = m - left; j <= m + right; ++j) {
            if (j == m) continue;
            // Equality disqualifies as well: a swing must stand strictly above (or below) every
            // neighbour in the window, so two equal highs side by side yield no swing.
            if (c.high[j] >= c.high[m]) unique_high = false;
            if (c.low[j] <= c.low[m]) unique_low = false;
        }
        // One bar can be a high swing and a low swing at once, so the two tests are independent
        // and each keeps its own list.
        if (unique_high) pair_up(highs, m, c.high[m], series(out, 0));
        if (unique_low) pair_up(lows, m, c.low[m], series(out, 1));
    }
}

// ---------------------------------------------------------------------------------------------
// StrategyQuant-family studies over the engine's kernels.

template <void (*Kernel)(Input, int, Output), int DefaultMode>
void price_window(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    // Kernel and fallback price are template arguments, which lets the highest, lowest and two
    // index studies share this body while each catalogue row still points to a function of its
    // own.
    Kernel(price_of(c, args.selector("price_mode", DefaultMode), 0), args.count("period"), series(out, 0));
}

void compute_sq_truerange(const BarTable& bars, const ojson&, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_true_range(c.high, c.low, c.close, series(out, 0));
}

void compute_sq_atr(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_atr(c.high, c.low, c.close, Args{params}.count("period"), series(out, 0));
}

void compute_sq_roc(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    sqx::sq_roc(bars.close_bid, Args{params}.count("period"), series(out, 0));
}

// The kernel takes the four price columns and the mode and picks the price itself, so no scratch
// column is needed here.
void compute_sq_cci(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    sqx::sq_cci(c.open, c.high, c.low, c.close, args.count("period"), args.selector("price_mode", sqx::PRICE_TYPICAL),
                series(out, 0));
}

// Series 0, 1 and 2 are the row's "adx", "plus_di" and "minus_di", all filled by one kernel call.
void compute_sq_adx(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_adx(c.high, c.low, c.close, Args{params}.count("period"), series(out, 0), series(out, 1), series(out, 2));
}

void compute_sq_aroon(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_aroon(c.high, c.low, Args{params}.count("period"), series(out, 0), series(out, 1));
}

// Gives the average first and the raw volume second, so the chart has both in one study; the
// outputs "value" and "volume" follow that order.
void compute_sq_avgvolume(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    sqx::ta_sma(bars.volume, Args{params}.count("period"), series(out, 0));
    std::copy(bars.volume.begin(), bars.volume.end(), out[1].values.begin());
}

void compute_sq_wpr(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_wpr(c.high, c.low, c.close, Args{params}.count("period"), series(out, 0));
}

// TA-Lib's EMA needs two values at least; the kernel that replays its arithmetic accepts one,
// so its refusal is repeated here.
void require_talib_ema_period(int period) {
    // The rows for sq_bullspower and sq_bearspower allow a period of 1, so this check is what
    // turns it away, with an error the caller can report.
    if (period < 2) {
        throw IndicatorParamError("TA-Lib rechazó EMA: el período debe ser al menos 2 (recibido " +
                                  std::to_string(period) + ")");
    }
}

using PowerKernel = void (*)(Input, Input, Input, Input, int, int, Output);

template <PowerKernel Kernel>
void compute_sq_power(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const int period = args.count("period");
    // Comes before the kernel call, so a refused period leaves the output column untouched.
    require_talib_ema_period(period);
    const Columns c(bars);
    Kernel(c.open, c.high, c.low, c.close, period, args.selector("price_mode", sqx::PRICE_CLOSE), series(out, 0));
}

void compute_sq_keltnerchannel(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    sqx::sq_keltner_channel(c.high, c.low, c.close, args.count("period"), args.real("multiplier"), series(out, 0),
                            series(out, 1), series(out, 2));
}

void compute_sq_mtkeltnerchannel(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    sqx::sq_mt_keltner_channel(c.high, c.low, c.close, args.count("period"), args.real("multiplier"), series(out, 0),
                               series(out, 1), series(out, 2));
}

void compute_sq_bbwidthratio(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    sqx::sq_bb_width_ratio(price_of(c, args.selector("price_mode", sqx::PRICE_CLOSE), 0), args.count("period"),
                           args.real("std_dev"), series(out, 0));
}

void compute_sq_vortex(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_vortex(c.high, c.low, c.close, Args{params}.count("period"), series(out, 0), series(out, 1));
}

void compute_sq_linreg(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    sqx::sq_linreg(price_of(c, args.selector("price_mode", sqx::PRICE_CLOSE), 0), args.count("period"), series(out, 0));
}

// The window here is a number of bars that slides with each row, whereas compute_vwap gathers
// everything since the start of the UTC day.
void compute_sq_vwap(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_rolling_vwap(c.open, c.high, c.low, c.close, c.volume, Args{params}.count("period"), series(out, 0));
}

void compute_sq_efficiencyratio(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    sqx::sq_efficiency_ratio(bars.close_bid, Args{params}.count("period"), series(out, 0));
}

void compute_sq_gannhilo(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_gann_hilo(c.high, c.low, c.close, Args{params}.count("period"), series(out, 0), series(out, 1));
}

// Works on the open column, not the close as most single-price studies here do; replacing it would
// shift the whole line.
void compute_sq_kama(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    sqx::sq_kama(bars.open_bid, args.count("period"), args.count("fast_period"), args.count("slow_period"),
                 series(out, 0));
}

// Hull average: twice a fast WMA less a slow one, smoothed by a short WMA. Its first value comes
// late, because the look-backs add up: with period 20 the slow WMA starts at row 19 and the final
// one of length 4 at row 22.
void compute_sq_hullma(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const int period = args.count("period");
    const double divisor = args.real("divisor");
    // Period 20 with divisor 2 gives 10. A large divisor can truncate to 0 (2 / 10), which is
    // raised to 1; a divisor of zero or less falls back to the full period instead of dividing by
    // it.
    const int half = divisor > 0 ? std::max(1, Args::whole(period / divisor)) : period;
    // The smoothing length is the rounded square root: 20 gives 4.47 and so 4.
    const int root = std::max(1, static_cast<int>(std::nearbyint(std::sqrt(static_cast<double>(period)))));
    const Columns c(bars);
    const Output price = price_of(c, args.selector("price_mode", sqx::PRICE_CLOSE), 0);
    // Slot 0 already holds the price, and all three columns are in use together, hence slots 1 and
    // 2.
    const Output fast = scratch(1, c.n), slow = scratch(2, c.n);
    talib_average(ta::Line::wma, price, half, fast);
    talib_average(ta::Line::wma, price, period, slow);
    // Done in place, so `fast` now holds the difference series: 12 against 10 becomes 14. NaN in
    // the slow average's first rows carries over, and talib_average skips it in the last step.
    for (std::size_t i = 0; i < c.n; ++i) fast[i] = 2.0 * fast[i] - slow[i];
    talib_average(ta::Line::wma, fast, root, series(out, 0));
}

void compute_sq_ichimoku(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Output chikou = series(out, 4);
    // The kernel writes its own causal lagging line into this column first; the loop below then
    // overwrites every row, so the order of the two must stay.
    ichimoku_lines(bars, params, out, chikou);
    // The one output that reads later rows of the table (never past its last one).
    const auto shift = static_cast<std::size_t>(Args{params}.count("kijun_period"));
    const std::size_t n = bars.size();
    // Row j takes the close `shift` rows ahead, held at the last one: with 100 rows and a shift of
    // 26, row 0 shows close 26, and rows 73 to 99 all show close 99. Those last rows change as
    // bars are added. For an empty table the loop does not run, so n - 1 is never evaluated.
    for (std::size_t j = 0; j < n; ++j) chikou[j] = bars.close_bid[j + shift < n ? j + shift : n - 1];
}

void compute_sq_parabolicsar(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    sqx::sq_parabolic_sar(c.high, c.low, args.real("step"), args.real("maximum"), series(out, 0));
}

void compute_sq_stochastic(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    // Read directly rather than through selector: any non-zero number switches it on, even 0.5,
    // which selector would truncate to 0. An absent key means off.
    const ojson* close_close = args.find("price_mode_close_close");
    const bool closes = close_close != nullptr && close_close->get<double>() != 0.0;
    // With the option on, the close stands in for both high and low, so the range is taken over
    // closes alone.
    sqx::sq_stochastic(closes ? c.close : c.high, closes ? c.close : c.low, c.close, args.count("k_period"),
                       args.count("d_period"), args.count("slowing"), series(out, 0), series(out, 1));
}

void compute_sq_fractal(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_fractal(c.high, c.low, Args{params}.count("bars"), series(out, 0), series(out, 1));
}

void compute_sq_heikenashi(const BarTable& bars, const ojson&, IndicatorResult& out) {
    const Columns c(bars);
    sqx::sq_heiken_ashi(c.open, c.high, c.low, c.close, series(out, 0), series(out, 1), series(out, 2), series(out, 3));
}

void compute_sq_laguerrersi(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    sqx::sq_laguerre_rsi(price_of(c, args.selector("price_mode", sqx::PRICE_CLOSE), 0), args.real("gamma"),
                         series(out, 0));
}

// Runs in two stages: TA-Lib's RSI goes to scratch, then the kernel derives both lines from it.
// The same period is given to both and has to stay the same; the RSI's leading look-back rows are
// NaN.
void compute_sq_qqe(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const int period = args.count("rsi_period");
    const Output rsi = scratch(0, bars.size());
    talib_average(ta::Line::rsi, bars.close_bid, period, rsi);
    sqx::sq_qqe(rsi, period, args.real("sf"), args.real("wf"), series(out, 0), series(out, 1));
}

void compute_sq_reflex(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    sqx::sq_reflex(bars.close_bid, Args{params}.count("period"), series(out, 0));
}

void compute_sq_srpercentrank(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    const Output atr = scratch(0, c.n);
    // Computed whatever the mode, so an atr_period that TA-Lib refuses is an error even in the
    // mode without ATR. It also fills the scratch column, which would otherwise hold rows of an
    // earlier study.
    ta_atr(c, args.count("atr_period"), atr);
    sqx::sq_sr_percent_rank(c.high, c.low, c.close, atr, args.selector("mode", 2), args.count("length"),
                            series(out, 0));
}

void compute_sq_schafftrendcycle(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    sqx::sq_schaff_trend_cycle(bars.close_bid, args.count("period"), args.count("fast_ema"), args.count("slow_ema"),
                               series(out, 0));
}

void compute_sq_supertrend(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    const Columns c(bars);
    const Output atr = scratch(0, c.n);
    // Must precede the kernel, which reads the ATR from scratch; its look-back rows are NaN.
    ta_atr(c, args.count("atr_period"), atr);
    sqx::sq_supertrend(c.high, c.low, c.close, atr, args.real("multiplier"), series(out, 0));
}

// The fallback mode is 1, as in the catalogue row.
void compute_sq_ulcerindex(const BarTable& bars, const ojson& params, IndicatorResult& out) {
    const Args args{params};
    sqx::sq_ulcer_index(bars.close_bid, args.selector("mode", 1), args.count("period"), series(out, 0));
}

// ---------------------------------------------------------------------------------------------
// Catalogue rows.

ParamSpec count_param(const char* name, const char* label, int def, int min, int max, int step = 1) {
    return {name, label, def, min, max, step, ParamUse::count};
}
// The step is fixed at 1, since a selector names a choice and has no values in between.
ParamSpec selector_param(const char* name, const char* label, int def, int min, int max) {
    return {name, label, def, min, max, 1, ParamUse::selector};
}
ParamSpec real_param(const char* name, const char* label, double def, double min, double max, double step) {
    return {name, label, def, min, max, step, ParamUse::real};
}
// The lower bound is 1 unless a row asks for more; rows whose study passes the period straight to
// TA-Lib's averages give 2.
ParamSpec period(int def, int min = 1, int max = 500) { return count_param("period", "Período", def, min, max); }
ParamSpec price_mode(int def) { return selector_param("price_mode", "Precio (0-6)", def, 0, 6); }
ParamSpec std_dev() { return real_param("std_dev", "Desv. estándar", 2.0, 0.5, 5.0, 0.1); }

// The position of a name in `outputs` is the index that the compute function gives to series, so
// reordering names without changing the function would mislabel the lines. Parameters are looked
// up by name, and their order is free.
IndicatorSpec entry(const char* key, const char* label, IndicatorKind kind, std::vector<std::string> outputs,
                    std::vector<ParamSpec> params, ComputeFn compute) {
    return {key, label, kind, std::move(outputs), std::move(params), compute};
}

}  // namespace

const char* undeclared_param(std::string_view key, std::string_view name) {
    // Returns the literal and not `name`, because a string_view may lack a terminating zero and
    // may point to storage that is gone when the caller reads the result.
    if (key == "sq_stochastic" && name == "price_mode_close_close") return "price_mode_close_close";
    return nullptr;
}

std::vector<IndicatorSpec> build_indicator_catalog() {
    using K = IndicatorKind;
    // Shared by the rows with a single output; each call to entry gets its own copy.
    const std::vector<std::string> value{"value"};
    // A lambda rather than a shared vector, so that each of the two Ichimoku rows gets a fresh
    // list that entry can move from.
    const auto ichimoku_params = [] {
        return std::vector<ParamSpec>{count_param("tenkan_period", "Tenkan", 9, 2, 200),
                                      count_param("kijun_period", "Kijun", 26, 2, 200),
                                      count_param("senkou_b_period", "Senkou B", 52, 2, 400)};
    };
    const auto range_params = [] {
        return std::vector<ParamSpec>{count_param("time_from_minutes", "Desde (min. UTC)", 0, 0, 1439),
                                      count_param("time_to_minutes", "Hasta (min. UTC)", 0, 0, 1439)};
    };
    const auto keltner_params = [] {
        return std::vector<ParamSpec>{period(20), real_param("multiplier", "Multiplicador", 1.5, 0.1, 10.0, 0.1)};
    };
    std::vector<IndicatorSpec> c;
    // Matches the 57 rows below. It only spares reallocation, so a further row works without it
    // but should raise it.
    c.reserve(57);
    c.push_back(entry("sma", "SMA", K::overlay, value, {period(20, 2)}, compute_sma));
    c.push_back(entry("ema", "EMA", K::overlay, value, {period(20, 2)}, compute_ema));
    c.push_back(entry("wma", "WMA", K::overlay, value, {period(20, 2)}, compute_wma));
    c.push_back(entry("bollinger", "Bollinger Bands", K::overlay, {"upper", "middle", "lower"},
                      {period(20, 2), std_dev()}, compute_bollinger));
    c.push_back(entry("rsi", "RSI", K::oscillator, value, {period(14, 2)}, compute_rsi));
    c.push_back(
        entry("macd", "MACD", K::oscillator, {"macd", "signal", "hist"},
              {count_param("fast_period", "Rápida", 12, 2, 200), count_param("slow_period", "Lenta", 26, 2, 400),
               count_param("signal_period", "Señal", 9, 2, 200)},
              compute_macd));
    c.push_back(entry("stochastic", "Stochastic", K::oscillator, {"k", "d"},
                      {count_param("k_period", "%K", 14, 1, 200), count_param("d_period", "%D", 3, 1, 200),
                       count_param("slowing", "Suavizado", 3, 1, 200)},
                      compute_stochastic));
    c.push_back(entry("atr", "ATR", K::oscillator, value, {period(14, 2)}, compute_atr));
    c.push_back(entry("adx", "ADX", K::oscillator, value, {period(14, 2)}, compute_adx));
    c.push_back(entry("cci", "CCI", K::oscillator, value, {period(20, 2)}, compute_cci));
    // Four outputs against the five of "sq_ichimoku": the function for this row never touches
    // series 4.
    c.push_back(entry("ichimoku", "Ichimoku", K::overlay, {"tenkan", "kijun", "senkou_a", "senkou_b"},
                      ichimoku_params(), compute_ichimoku));
    c.push_back(entry("psar", "Parabolic SAR", K::overlay, value,
                      {real_param("acceleration", "Aceleración", 0.02, 0.01, 1.0, 0.01),
                       real_param("maximum", "Máximo", 0.2, 0.01, 1.0, 0.01)},
                      compute_psar));
    c.push_back(entry("vwap", "VWAP", K::overlay, value, {}, compute_vwap));
    c.push_back(entry("volume", "Volumen", K::volume, value, {}, compute_volume));
    c.push_back(entry("prev_levels", "Niveles previos (PDH/PDL, semanal)", K::overlay, {"pdh", "pdl", "pwh", "pwl"}, {},
                      compute_prev_levels));
    // The tolerance is an absolute price distance, not a percentage or a count of ticks, so the
    // default of 0.0003 means something quite different at a price of 1.1 and at one of 2000.
    c.push_back(entry("equal_highs_lows", "Equal Highs/Lows", K::overlay, {"eq_high", "eq_low"},
                      {count_param("swing_left", "Barras a la izquierda", 3, 1, 20),
                       count_param("swing_right", "Barras a la derecha (confirmación)", 3, 1, 20),
                       count_param("lookback_swings", "Swings recientes a comparar", 10, 1, 50),
                       real_param("tolerance_price", "Tolerancia (precio)", 0.0003, 0.00001, 0.05, 0.00001)},
                      compute_equal_highs_lows));
    c.push_back(entry("sq_highest", "SQX Highest", K::overlay, value, {period(14), price_mode(1)},
                      price_window<sqx::sq_highest, sqx::PRICE_HIGH>));
    c.push_back(entry("sq_lowest", "SQX Lowest", K::overlay, value, {period(14), price_mode(2)},
                      price_window<sqx::sq_lowest, sqx::PRICE_LOW>));
    c.push_back(entry("sq_highestindex", "SQX Highest Index", K::oscillator, value, {period(14), price_mode(1)},
                      price_window<sqx::sq_highest_index, sqx::PRICE_HIGH>));
    c.push_back(entry("sq_lowestindex", "SQX Lowest Index", K::oscillator, value, {period(14), price_mode(2)},
                      price_window<sqx::sq_lowest_index, sqx::PRICE_LOW>));
    c.push_back(entry("sq_highestinrange", "SQX Highest In Range", K::overlay, value, range_params(),
                      compute_sq_highestinrange));
    c.push_back(
        entry("sq_lowestinrange", "SQX Lowest In Range", K::overlay, value, range_params(), compute_sq_lowestinrange));
    c.push_back(entry("sq_truerange", "SQX True Range", K::oscillator, value, {}, compute_sq_truerange));
    c.push_back(entry("sq_atr", "SQX ATR", K::oscillator, value, {period(14)}, compute_sq_atr));
    c.push_back(entry("sq_roc", "SQX ROC", K::oscillator, value, {period(5)}, compute_sq_roc));
    c.push_back(entry("sq_cci", "SQX CCI", K::oscillator, value, {period(14, 2), price_mode(5)}, compute_sq_cci));
    c.push_back(
        entry("sq_adx", "SQX ADX", K::oscillator, {"adx", "plus_di", "minus_di"}, {period(14)}, compute_sq_adx));
    c.push_back(entry("sq_aroon", "SQX Aroon", K::oscillator, {"bulls", "bears"}, {period(9)}, compute_sq_aroon));
    c.push_back(
        entry("sq_avgvolume", "SQX Avg Volume", K::volume, {"value", "volume"}, {period(14)}, compute_sq_avgvolume));
    c.push_back(entry("sq_wpr", "SQX Williams %R", K::oscillator, value, {period(14, 3)}, compute_sq_wpr));
    c.push_back(entry("sq_bullspower", "SQX Bulls Power", K::oscillator, value, {period(13), price_mode(3)},
                      compute_sq_power<sqx::sq_bulls_power>));
    c.push_back(entry("sq_bearspower", "SQX Bears Power", K::oscillator, value, {period(13), price_mode(3)},
                      compute_sq_power<sqx::sq_bears_power>));
    c.push_back(entry("sq_keltnerchannel", "SQX Keltner Channel", K::overlay, {"upper", "middle", "lower"},
                      keltner_params(), compute_sq_keltnerchannel));
    c.push_back(entry("sq_mtkeltnerchannel", "SQX MT Keltner Channel", K::overlay, {"upper", "middle", "lower"},
                      keltner_params(), compute_sq_mtkeltnerchannel));
    c.push_back(entry("sq_bbwidthratio", "SQX BB Width Ratio", K::oscillator, value,
                      {period(20, 2), std_dev(), price_mode(3)}, compute_sq_bbwidthratio));
    c.push_back(entry("sq_vortex", "SQX Vortex", K::oscillator, {"plus", "minus"}, {period(32, 2)}, compute_sq_vortex));
    c.push_back(entry("sq_gannhilo", "SQX Gann Hi-Lo Activator", K::overlay, {"value", "trend"}, {period(10, 2)},
                      compute_sq_gannhilo));
    c.push_back(entry("sq_linreg", "SQX Linear Regression", K::overlay, value, {period(14, 2), price_mode(3)},
                      compute_sq_linreg));
    c.push_back(entry("sq_kama", "SQX KAMA", K::overlay, value,
                      {period(10), count_param("fast_period", "EMA rápida", 2, 1, 200),
                       count_param("slow_period", "EMA lenta", 30, 1, 400)},
                      compute_sq_kama));
    c.push_back(entry("sq_hullma", "SQX Hull MA", K::overlay, value,
                      {period(20, 2), real_param("divisor", "Divisor", 2.0, 1.1, 10.0, 0.1), price_mode(3)},
                      compute_sq_hullma));
    c.push_back(entry("sq_ichimoku", "SQX Ichimoku", K::overlay, {"tenkan", "kijun", "senkou_a", "senkou_b", "chikou"},
                      ichimoku_params(), compute_sq_ichimoku));
    c.push_back(entry(
        "sq_parabolicsar", "SQX Parabolic SAR", K::overlay, value,
        {real_param("step", "Step", 0.02, 0.01, 1.0, 0.01), real_param("maximum", "Máximo", 0.2, 0.01, 1.0, 0.01)},
        compute_sq_parabolicsar));
    // price_mode_close_close, which the compute function also reads, is left out of these
    // parameters; undeclared_param names it instead.
    c.push_back(entry("sq_stochastic", "SQX Stochastic", K::oscillator, {"k", "d"},
                      {count_param("k_period", "%K", 5, 1, 200), count_param("d_period", "%D", 3, 1, 200),
                       count_param("slowing", "Suavizado", 3, 1, 200)},
                      compute_sq_stochastic));
    c.push_back(entry("sq_vwap", "SQX VWAP (N barras)", K::overlay, value, {period(10)}, compute_sq_vwap));
    c.push_back(entry("sq_efficiencyratio", "SQX Kaufman Efficiency Ratio", K::oscillator, value, {period(10)},
                      compute_sq_efficiencyratio));
    c.push_back(entry("sq_fibo", "SQX Fibo", K::overlay, value,
                      {selector_param("period_type", "Rango (0=día,1=semana,2=mes)", 0, 0, 2),
                       selector_param("use_open_close", "Usar open-close (0/1)", 0, 0, 1),
                       real_param("level_pct", "Nivel Fibo (%)", 61.8, 0.0, 100.0, 0.1)},
                      compute_sq_fibo));
    // Starting at 3 with a step of 2 offers odd values only, which leaves a middle bar with the
    // same number on either side.
    c.push_back(entry("sq_fractal", "SQX Fractal", K::overlay, {"up", "down"},
                      {count_param("bars", "Barras (impar >=3)", 3, 3, 51, 2)}, compute_sq_fractal));
    c.push_back(entry("sq_heikenashi", "SQX Heiken Ashi", K::overlay, {"open", "high", "low", "close"}, {},
                      compute_sq_heikenashi));
    c.push_back(entry("sq_laguerrersi", "SQX Laguerre RSI", K::oscillator, value,
                      {real_param("gamma", "Gamma", 0.7, 0.01, 0.99, 0.01), price_mode(3)}, compute_sq_laguerrersi));
    c.push_back(entry("sq_pivots", "SQX Pivots", K::overlay, {"pp", "r1", "r2", "r3", "s1", "s2", "s3"}, {},
                      compute_sq_pivots));
    // sf is a smoothing factor used as a real number, although the table writes it whole.
    ParamSpec sf{"sf", "Factor de suavizado", 5, 1, 100, 1, ParamUse::real};
    // sf is moved from here and must not be used again below.
    c.push_back(entry("sq_qqe", "SQX QQE", K::oscillator, {"rsi_ma", "trend_level"},
                      {count_param("rsi_period", "Período RSI", 14, 2, 200), std::move(sf),
                       real_param("wf", "Factor Wilders", 4.236, 0.1, 20.0, 0.1)},
                      compute_sq_qqe));
    c.push_back(entry("sq_reflex", "SQX Reflex", K::oscillator, value, {period(24, 2)}, compute_sq_reflex));
    c.push_back(
        entry("sq_srpercentrank", "SQX S/R Percent Rank", K::oscillator, value,
              {selector_param("mode", "Modo (1=sin ATR,2=con ATR)", 2, 1, 2),
               count_param("length", "Longitud", 120, 2, 500), count_param("atr_period", "Período ATR", 12, 2, 500)},
              compute_sq_srpercentrank));
    c.push_back(
        entry("sq_schafftrendcycle", "SQX Schaff Trend Cycle", K::oscillator, value,
              {count_param("period", "Período Schaff", 10, 2, 200), count_param("fast_ema", "EMA rápida", 20, 2, 400),
               count_param("slow_ema", "EMA lenta", 50, 2, 400)},
              compute_sq_schafftrendcycle));
    // The start and end defaults are equal, an empty range to inside_range, so the study shows no
    // value until a session is set.
    c.push_back(entry(
        "sq_sessionohlc", "SQX Session OHLC", K::overlay, value,
        {selector_param("price_type", "Tipo (1=O,2=H,3=L,4=C)", 1, 1, 4),
         count_param("start_minutes", "Inicio (min. UTC)", 0, 0, 1439),
         count_param("end_minutes", "Fin (min. UTC)", 0, 0, 1439), count_param("days_ago", "Sesiones atrás", 0, 0, 10)},
        compute_sq_sessionohlc));
    c.push_back(entry("sq_supertrend", "SQX SuperTrend", K::overlay, value,
                      {count_param("atr_period", "Período ATR", 24, 2, 500),
                       real_param("multiplier", "Multiplicador ATR", 3.0, 0.1, 20.0, 0.1)},
                      compute_sq_supertrend));
    // The mode values start at 1, so 0 is outside the bounds and does not mean a default.
    c.push_back(entry("sq_ulcerindex", "SQX Ulcer Index", K::oscillator, value,
                      {selector_param("mode", "Modo (1=precio,2=inverso)", 1, 1, 2), period(24, 2)},
                      compute_sq_ulcerindex));
    return c;
}

}  // namespace corvane::ui::replay::detail
