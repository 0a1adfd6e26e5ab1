// Condition evaluation of the visual runtime: each tree once per bar, its truth with a trace of the
// operands actually seen. One value that is not ready makes the whole rule not ready.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "corvane_backtester/common/json_stream.hpp"
#include "corvane_backtester/common/text.hpp"

#include "corvane_backtester/strategies/visual/runtime_state.hpp"

namespace corvane::visual {

using common::ojson;
using detail::NotReady;

namespace {

// Any operator not listed above the last return ends up there, so "neq" and every unlisted
// spelling test inequality. Equality is exact on doubles: 0.1 + 0.2 against 0.3 is not "eq". With
// a NaN operand the five named operators give false and the fallback gives true.
bool compare(double left, const std::string& op, double right) {
    if (op == "gt") return left > right;
    if (op == "gte") return left >= right;
    if (op == "lt") return left < right;
    if (op == "lte") return left <= right;
    if (op == "eq") return left == right;
    return left != right;
}

// Seeds the keys shared by the trace nodes. Methods that learn their result late pass false here
// and overwrite "result" before returning, so a new early return in one of them must set it too.
ojson node(const std::string& id, const char* type, bool result) {
    return ojson{{"id", id}, {"type", type}, {"result", result}};
}

// Visitor over the condition variant: std::visit picks the overload for the node's type, which
// returns the truth and its trace together. Nothing in here catches NotReady, so a throw deep
// inside a logic tree drops the traces built so far and leaves through condition_trace.
struct Evaluator {
    VisualStrategyRuntime::State& st;

    std::pair<bool, ojson> operator()(const ComparisonCondition& c) const {
        ojson left = st.scalar_trace(c.left);
        ojson right = st.scalar_trace(c.right);
        // Both operands are resolved before the comparison, left first. That order decides which
        // operand is reported when neither is ready, so it must match comparison_operands.
        const bool r = compare(left["value"].get<double>(), c.operator_, right["value"].get<double>());
        ojson t = node(c.id, "compare", r);
        t["operator"] = c.operator_;
        t["left"] = std::move(left);
        t["right"] = std::move(right);
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const CrossCondition& c) const {
        // A cross needs two samples per side, at offset_bars and one bar older. With offset_bars 0
        // it compares offsets 0 and 1, so it cannot be judged until the older one exists.
        const ojson left_now = st.series_trace(c.left, c.offset_bars, c.id);
        const ojson left_prev = st.series_trace(c.left, c.offset_bars + 1, c.id);
        ojson right_now, right_prev;
        if (const auto* o = std::get_if<OHLCSeries>(&c.right)) {
            right_now = st.series_trace(*o, c.offset_bars, c.id);
            right_prev = st.series_trace(*o, c.offset_bars + 1, c.id);
        } else if (const auto* i = std::get_if<IndicatorSeriesReference>(&c.right)) {
            right_now = st.series_trace(*i, c.offset_bars, c.id);
            right_prev = st.series_trace(*i, c.offset_bars + 1, c.id);
        } else if (const auto* l = std::get_if<LiteralValue>(&c.right)) {
            // A literal has no history, so the same value serves as now and previous and the cross
            // is tested against a flat line. The parameter branch below does the same.
            right_now = right_prev = st.scalar_trace(ValueReference(*l));
        } else {
            right_now = right_prev = st.scalar_trace(ValueReference(std::get<ParameterReference>(c.right)));
        }
        const double ln = left_now["value"].get<double>(), lp = left_prev["value"].get<double>();
        const double rn = right_now["value"].get<double>(), rp = right_prev["value"].get<double>();
        // Equality counts as the earlier side, and the new side must be strictly reached. For
        // "crosses_above" against a flat 10, the series 9, 10, 11 gives false at 10 (10 > 10
        // fails) and true at 11 (10 <= 10 and 11 > 10), so a touch followed by a break fires once.
        // Any other operator is tested as a downward cross.
        const bool r = c.operator_ == "crosses_above" ? (lp <= rp && ln > rn) : (lp >= rp && ln < rn);
        ojson t = node(c.id, "cross", r);
        t["operator"] = c.operator_;
        t["left_now"] = left_now;
        t["left_previous"] = left_prev;
        t["right_now"] = std::move(right_now);
        t["right_previous"] = std::move(right_prev);
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const TrendCondition& c) const {
        const std::int64_t n = st.period(c.lookback);
        ojson values = ojson::array();
        std::vector<double> v;
        // The bound is inclusive because n steps need n + 1 values: a lookback of 3 with
        // offset_bars 0 reads offsets 0, 1, 2 and 3.
        for (std::int64_t k = 0; k <= n; ++k) {
            values.push_back(st.series_trace(c.series, c.offset_bars + k, c.id));
            v.push_back(values.back()["value"].get<double>());
        }
        bool r = true;
        for (std::size_t k = 0; k + 1 < v.size(); ++k) {
            // v[0] is the newest value, so "rising" means each value is greater than the one after
            // it. The test is strict: 12, 11, 10 rises, while 12, 11, 11 does not. With a single
            // value there is no pair to fail and the result stays true.
            r = r && (c.operator_ == "rising" ? v[k] > v[k + 1] : v[k] < v[k + 1]);
        }
        ojson t = node(c.id, "trend", r);
        t["operator"] = c.operator_;
        t["lookback"] = n;
        t["values"] = std::move(values);
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const PositionStateCondition& c) const {
        const auto pos = st.current_position();
        // current_position() yields an empty optional when there is no position, which reads as
        // "flat". A side other than buy reads as "short".
        const std::string actual = !pos ? "flat" : pos->side == engine::OrderSide::buy ? "long" : "short";
        const bool r = actual == c.state;
        ojson t = node(c.id, "position_state", r);
        t["state"] = c.state;
        t["actual_state"] = actual;
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const ConstantCondition& c) const {
        return {c.value, node(c.id, "constant", c.value)};
    }

    std::pair<bool, ojson> operator()(const BarDirectionCondition& c) const {
        ojson samples = ojson::array();
        bool r = true;
        // The loop goes on after a mismatch so that the trace holds a sample for each requested
        // bar. It walks back in time: offset_bars 1 with consecutive 3 reads offsets 1, 2 and 3. A
        // count of zero would leave the result true with no samples.
        for (int step = 0; step < c.consecutive; ++step) {
            const std::int64_t offset = c.offset_bars + step;
            const double o = st.at(st.series(OHLCSeries{c.id, "open"}), offset, c.id);
            const double cl = st.at(st.series(OHLCSeries{c.id, "close"}), offset, c.id);
            // A bar whose close equals its open counts as bearish.
            const bool match = c.direction == "bullish" ? cl > o : !(cl > o);
            r = r && match;
            samples.push_back(ojson{{"offset_bars", offset}, {"open", o}, {"close", cl}, {"result", match}});
        }
        ojson t = node(c.id, "bar_direction", r);
        t["direction"] = c.direction;
        t["consecutive"] = c.consecutive;
        t["samples"] = std::move(samples);
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const TimeWindowCondition& c) const {
        const int h = common::to_civil(st.now(c.id)).hour;
        // The start hour is included and the end hour excluded, and equal hours mean the whole
        // day. A start after the end wraps over midnight: with 22 to 6, hours 23 and 5 pass and
        // hour 6 does not. Minutes play no part, so 5:59 still counts as hour 5.
        const bool r = c.start_hour == c.end_hour  ? true
                       : c.start_hour < c.end_hour ? (c.start_hour <= h && h < c.end_hour)
                                                   : (h >= c.start_hour || h < c.end_hour);
        ojson t = node(c.id, "time_window", r);
        t["start_hour"] = c.start_hour;
        t["end_hour"] = c.end_hour;
        t["actual_hour"] = h;
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const WeekdayCondition& c) const {
        const int d = common::weekday(st.now(c.id));
        // The outer != works as an exclusive or: "is_not" flips the match and other operators
        // leave it alone. If today is day 2 and the node asks for 2, "is_not" gives true != true,
        // which is false.
        const bool r = (d == c.weekday) != (c.operator_ == "is_not");
        ojson t = node(c.id, "weekday", r);
        t["operator"] = c.operator_;
        t["weekday"] = c.weekday;
        t["actual_weekday"] = d;
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const PendingOrderStateCondition& c) const {
        const auto orders = st.pending();
        bool buy = false, sell = false;
        // The conditional expression picks one of the two flags as the target of the assignment,
        // so one pass records which sides occur. Several orders on one side still set a single
        // flag.
        for (const auto& o : orders) (o.side == engine::OrderSide::buy ? buy : sell) = true;
        // A state outside "none", "any" and "buy" is tested as "sell". The sides are not
        // exclusive: with one buy and one sell pending, "buy", "sell" and "any" are all true.
        const bool r = c.state == "none"  ? orders.empty()
                       : c.state == "any" ? !orders.empty()
                       : c.state == "buy" ? buy
                                          : sell;
        ojson sides = ojson::array();
        if (buy) sides.push_back("buy");
        if (sell) sides.push_back("sell");
        ojson t = node(c.id, "pending_order_state", r);
        t["state"] = c.state;
        t["actual_count"] = orders.size();
        t["actual_sides"] = std::move(sides);
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const TradingStateCondition& c) const {
        const auto& trades = st.ctx->broker().journal().trades_view();
        ojson t = node(c.id, "trading_state", false);
        t["metric"] = c.metric;
        if (c.metric == "last_trade_direction") {
            std::string actual = "none";
            // The walk runs from the back of the journal, so the first trade that matches the
            // symbol is the last one recorded for it. Trades of other symbols are skipped, and
            // with no match the value stays "none", which a node can compare against.
            for (auto it = trades.rbegin(); it != trades.rend(); ++it) {
                if (it->symbol == st.symbol) {
                    actual = std::string(engine::to_string(it->side));
                    break;
                }
            }
            // As with weekdays, != inverts the match for "neq"; other operators mean equality,
            // since a direction has no order.
            const bool r = (actual == c.direction) != (c.operator_ == "neq");
            t["result"] = r;
            t["actual_value"] = actual;
            t["expected_value"] = c.direction;
            t["operator"] = c.operator_;
            return {r, std::move(t)};
        }
        double actual = 0.0;
        const auto pos = st.current_position();
        const std::int64_t index = st.bar_index();
        int count = 0, wins = 0, losses = 0;
        bool win_run = true, loss_run = true;
        for (auto it = trades.rbegin(); it != trades.rend(); ++it) {
            if (it->symbol != st.symbol) continue;
            ++count;
            // Each run flag stays true until the first trade, going back from the newest, that
            // breaks it, and the counters grow only while their flag holds. Results of 5, 3, -2, 4
            // from newest to oldest give wins 2 and losses 0. A trade with a result of exactly
            // zero ends a winning run and extends a losing one.
            win_run = win_run && it->pnl_account_currency > 0;
            loss_run = loss_run && it->pnl_account_currency <= 0;
            wins += win_run;
            losses += loss_run;
        }
        const auto account = st.ctx->account_state();
        // A position may have no stop or target. Treating that as not ready keeps the comparison
        // from running on an invented price such as 0, which would satisfy many "lt" tests.
        const auto need = [&](const std::optional<double>& v) {
            if (!v) throw NotReady{c.id};
            return *v;
        };
        if (c.metric == "bars_since_entry") {
            if (!st.last_entry_bar_index) throw NotReady{c.id};
            // Counts bars elapsed, not bars touched: an entry at index 40 seen from index 43 gives
            // 3, and 0 on the entry bar itself. scope_lookback adds one to the same difference
            // because it needs the entry bar included.
            actual = static_cast<double>(index - *st.last_entry_bar_index);
        } else if (c.metric == "bars_since_exit") {
            if (!st.last_exit_bar_index) throw NotReady{c.id};
            actual = static_cast<double>(index - *st.last_exit_bar_index);
        } else if (c.metric == "time_in_position_minutes") {
            if (!pos) throw NotReady{c.id};
            // The difference is turned into a double before dividing, so part minutes are kept: 90
            // seconds gives 1.5.
            actual = static_cast<double>(st.now(c.id) - pos->open_time) / common::kMicrosPerMinute;
        } else if (c.metric == "trade_count") {
            actual = count;
        } else if (c.metric == "win_streak") {
            actual = wins;
        } else if (c.metric == "loss_streak") {
            actual = losses;
        } else if (c.metric == "open_pnl") {
            // Equity and balance belong to the account, so this metric and drawdown_pct are not
            // filtered by the strategy's symbol as the streaks and the trade count are.
            actual = account.equity - account.balance;
        } else if (c.metric == "drawdown_pct") {
            // A percentage of the peak: a peak of 10000 and equity of 9500 give 5. The guard
            // avoids dividing by zero while no positive peak is recorded.
            actual = st.peak_equity > 0 ? (st.peak_equity - account.equity) / st.peak_equity * 100.0 : 0.0;
        } else {
            // The remaining metrics are read from the open position, so without one the rule is
            // not ready rather than false. A metric name that matches none of the tests ends up as
            // volume.
            if (!pos) throw NotReady{c.id};
            if (c.metric == "entry_price")
                actual = pos->open_price;
            else if (c.metric == "stop_loss")
                actual = need(pos->stop_loss);
            else if (c.metric == "take_profit")
                actual = need(pos->take_profit);
            else
                actual = pos->volume;
        }
        const bool r = compare(actual, c.operator_, c.value);
        t["result"] = r;
        t["operator"] = c.operator_;
        t["actual_value"] = actual;
        t["expected_value"] = c.value;
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const PendingOrderCondition& c) const {
        ojson matched = ojson::array();
        double actual = 0.0;
        int count = 0;
        std::optional<double> oldest_minutes, oldest_bars;
        const auto times = st.primary().full_timestamps();
        // The timestamps may reach past the bars visible now, so the search for the order's age
        // stops at this count. Using times.end() there would let later bars into the age.
        const std::size_t visible = st.primary().size();
        for (const auto& o : st.pending()) {
            if (c.side != "any" && engine::to_string(o.side) != c.side) continue;
            if (c.order_type != "any" && engine::to_string(o.order_type) != c.order_type) continue;
            ++count;
            matched.push_back(ojson{{"id", o.order_id},
                                    {"side", engine::to_string(o.side)},
                                    {"order_type", engine::to_string(o.order_type)},
                                    {"created_at", o.created_at ? ojson(common::iso_utc(*o.created_at)) : ojson()}});
            if (c.metric == "age_minutes" || c.metric == "age_bars") {
                // An order without a creation time has already been counted and listed as matched,
                // with a null created_at. It just contributes no age.
                if (!o.created_at) continue;
                const double minutes =
                    static_cast<double>(st.now(c.id) - *o.created_at) / static_cast<double>(common::kMicrosPerMinute);
                // Finds the first visible bar stamped at or after the order's creation, which
                // requires ascending timestamps. With bars at 10:00, 10:05 and 10:10 and an order
                // created at 10:03, the search lands on 10:05 and the age is 2 bars. An order
                // created exactly at 10:05 also gets 2.
                const auto first = std::lower_bound(times.begin(), times.begin() + visible, *o.created_at);
                const double bars = static_cast<double>(times.begin() + visible - first);
                // value_or supplies the order's own age the first time, so the maximum starts from
                // a real value. The oldest matching order therefore decides the result, whatever
                // order the broker lists them in.
                oldest_minutes = std::max(oldest_minutes.value_or(minutes), minutes);
                oldest_bars = std::max(oldest_bars.value_or(bars), bars);
            }
        }
        if (c.metric == "age_minutes") {
            // No matching order with a creation time means there is no age to compare. A count
            // differs: it falls to the last branch, where 0 is a valid value, so "lt" 1 is true
            // when nothing matches.
            if (!oldest_minutes) throw NotReady{c.id};
            actual = *oldest_minutes;
        } else if (c.metric == "age_bars") {
            if (!oldest_bars) throw NotReady{c.id};
            actual = *oldest_bars;
        } else {
            actual = count;
        }
        const bool r = compare(actual, c.operator_, c.value);
        ojson t = node(c.id, "pending_order", r);
        t["metric"] = c.metric;
        t["operator"] = c.operator_;
        t["expected_value"] = c.value;
        t["actual_value"] = actual;
        t["matched_orders"] = std::move(matched);
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const LogicCondition& c) const {
        ojson children = ojson::array();
        std::vector<bool> results;
        // Every input is evaluated, even when an earlier one has already settled the outcome. This
        // keeps the trace complete, and it means an input that is not ready stops the rule even
        // under an "or" whose first input is true. Adding a short circuit would change both.
        for (const Condition& input : c.inputs) {
            auto [r, t] = std::visit(*this, input.node);
            results.push_back(r);
            children.push_back(std::move(t));
        }
        bool r = false;
        if (c.operator_ == "not") {
            // "not" looks at the first input alone, though further inputs are still evaluated and
            // traced. With no inputs, "not" and "and" give true and "or" gives false; logic_result
            // must give the same answers.
            r = results.empty() ? true : !results.front();
        } else if (c.operator_ == "and") {
            r = std::all_of(results.begin(), results.end(), [](bool b) { return b; });
        } else {
            r = std::any_of(results.begin(), results.end(), [](bool b) { return b; });
        }
        ojson t = node(c.id, "logic", r);
        t["operator"] = c.operator_;
        t["children"] = std::move(children);
        return {r, std::move(t)};
    }

    // The numbers are unpacked once for the pattern tests, while json keeps the object they came
    // from so the trace shows the same bar.
    struct Geometry {
        double open, high, low, close, body, range, upper_wick, lower_wick;
        ojson json;
    };
    Geometry geometry(std::int64_t offset, const std::string& id) const {
        ojson g = st.bar_geometry(offset, id);
        // Initializers in braces run from left to right, so the eight reads finish before g is
        // moved into the last member. Moving json to the front of the struct would make those
        // reads see an object already moved from.
        return {g["open"].get<double>(),       g["high"].get<double>(),       g["low"].get<double>(),
                g["close"].get<double>(),      g["body"].get<double>(),       g["range"].get<double>(),
                g["upper_wick"].get<double>(), g["lower_wick"].get<double>(), std::move(g)};
    }

    std::pair<bool, ojson> operator()(const CandlePatternCondition& c) const {
        const Geometry cur = geometry(c.offset_bars, c.id);
        // The previous bar is loaded for every pattern because the trace always shows it. Even a
        // "doji", which is judged on one bar, therefore depends on the bar at offset_bars + 1.
        const Geometry prev = geometry(c.offset_bars + 1, c.id);
        const bool direction = c.direction == "any"       ? true
                               : c.direction == "bullish" ? cur.close > cur.open
                                                          : !(cur.close > cur.open);
        // The wick limits are multiples of the body, and a body of zero would turn both into zero.
        // The tiny floor makes a bar with no body and no wicks fail a positive minimum, while a
        // real wick still passes.
        const double s = std::max(cur.body, 2.220446049250313e-16);
        const bool lower_tail =
            cur.lower_wick >= s * c.wick_to_body_min && cur.upper_wick <= s * c.opposite_wick_to_body_max;
        const bool upper_tail =
            cur.upper_wick >= s * c.wick_to_body_min && cur.lower_wick <= s * c.opposite_wick_to_body_max;
        bool pattern = false;
        const std::string& p = c.pattern;
        if (p == "doji") {
            // A bar without range is rejected before the division, so four equal prices are not a
            // doji. A body of 0.5 in a range of 10 gives 0.05.
            pattern = cur.range > 0 && cur.body / cur.range <= c.body_to_range_max;
        } else if (p == "bullish_engulfing") {
            // Bodies alone are compared, and touching edges count as covered. With a ratio of 1.2,
            // a previous bar from 10 down to 8 is engulfed by one from 8 up to 10.5: 8 <= 8, 10.5
            // >= 10, and the body 2.5 is at least 2.4. The bearish case mirrors this.
            pattern = cur.close > cur.open && prev.close < prev.open && cur.open <= prev.close &&
                      cur.close >= prev.open && cur.body >= prev.body * c.engulfing_body_ratio_min;
        } else if (p == "bearish_engulfing") {
            pattern = cur.close < cur.open && prev.close > prev.open && cur.open >= prev.close &&
                      cur.close <= prev.open && cur.body >= prev.body * c.engulfing_body_ratio_min;
        } else if (p == "inside_bar") {
            // Both comparisons are strict, so a bar that shares a high or a low with its neighbour
            // is neither inside nor outside.
            pattern = cur.high < prev.high && cur.low > prev.low;
        } else if (p == "outside_bar") {
            pattern = cur.high > prev.high && cur.low < prev.low;
        } else if (p == "hammer") {
            pattern = lower_tail;
        } else if (p == "shooting_star") {
            pattern = upper_tail;
        } else if (p == "pin_bar") {
            // The direction picks which tail is wanted, and the candle's own direction is still
            // required below. A "bullish" pin bar thus needs a long lower wick and a close above
            // its open; "any" accepts either tail and either colour.
            pattern = c.direction == "bullish"   ? lower_tail
                      : c.direction == "bearish" ? upper_tail
                                                 : (lower_tail || upper_tail);
        }
        // An unknown pattern name leaves pattern false, so the node is false rather than an error.
        const bool r = pattern && direction;
        ojson t = node(c.id, "candle_pattern", r);
        t["pattern"] = c.pattern;
        t["direction"] = c.direction;
        t["current"] = cur.json;
        t["previous"] = prev.json;
        t["parameters"] = ojson{{"body_to_range_max", c.body_to_range_max},
                                {"engulfing_body_ratio_min", c.engulfing_body_ratio_min},
                                {"wick_to_body_min", c.wick_to_body_min},
                                {"opposite_wick_to_body_max", c.opposite_wick_to_body_max}};
        return {r, std::move(t)};
    }

    static double measure(const std::string& metric, const Geometry& g) {
        const double inf = std::numeric_limits<double>::infinity();
        // The zero tests keep 0 / 0, a NaN, out of the comparison. A bar without range has a ratio
        // of 0, while a bar without a body has an infinite wick ratio even if that wick is also
        // zero. Names not listed here measure the range.
        if (metric == "body_to_range") return g.range == 0 ? 0.0 : g.body / g.range;
        if (metric == "upper_wick_to_body") return g.body == 0 ? inf : g.upper_wick / g.body;
        if (metric == "lower_wick_to_body") return g.body == 0 ? inf : g.lower_wick / g.body;
        if (metric == "body") return g.body;
        if (metric == "upper_wick") return g.upper_wick;
        if (metric == "lower_wick") return g.lower_wick;
        return g.range;
    }

    // A ratio over a zero body is +inf; JSON has no infinity, so the trace keeps the largest
    // double, which still compares above every threshold a trader can write.
    static ojson trace_number(double v) {
        if (!std::isinf(v)) return v;
        return v > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
    }

    std::pair<bool, ojson> operator()(const CandleGeometryCondition& c) const {
        const Geometry cur = geometry(c.offset_bars, c.id);
        // The bar to compare with has its own offset here, so it need not be the neighbour that
        // candle patterns use.
        const Geometry prev = geometry(c.previous_offset_bars, c.id);
        const bool gap = c.metric == "gap_up" || c.metric == "gap_down";
        double actual = 0.0;
        // A gap is the empty space between the two bars' ranges. A low of 105 over a previous high
        // of 103 gives 2; overlapping bars would give a negative number, which is clamped to 0.
        if (c.metric == "gap_up")
            actual = std::max(0.0, cur.low - prev.high);
        else if (c.metric == "gap_down")
            actual = std::max(0.0, prev.low - cur.high);
        else
            actual = measure(c.metric, cur);
        // A ratio is compared as written, while the other units are first converted to a price
        // distance, the scale on which bodies, wicks, ranges and gaps are measured.
        double threshold = c.unit == "ratio" ? c.threshold : st.distance_in_price(c.threshold, c.unit);
        ojson reference = nullptr;
        if (c.compare_to_previous) {
            // The threshold becomes an offset from the earlier bar's own measure: with a previous
            // body of 4 and a threshold of 1, the current body is compared with 5. A gap already
            // relates the two bars, so its reference is 0 and the threshold stays as it was.
            const double ref = gap ? 0.0 : measure(c.metric, prev);
            reference = trace_number(ref);
            threshold = ref + threshold;
        }
        const bool r = compare(actual, c.operator_, threshold);
        ojson t = node(c.id, "candle_geometry", r);
        t["metric"] = c.metric;
        t["operator"] = c.operator_;
        t["actual_value"] = trace_number(actual);
        t["threshold_value"] = trace_number(threshold);
        t["compared_to_previous"] = std::move(reference);
        t["current"] = cur.json;
        t["previous"] = prev.json;
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const PriceRelationCondition& c) const {
        const ojson current = st.series_trace(c.series, c.offset_bars, c.id);
        // Read for every relation, because the trace shows it. Relations that look at the current
        // value alone therefore still depend on the bar before it.
        const ojson previous = st.series_trace(c.series, c.offset_bars + 1, c.id);
        const double cur = current["value"].get<double>(), prev = previous["value"].get<double>();
        const double d = st.distance_in_price(c.distance, c.distance_unit);
        ojson operands{{"current", current}, {"previous", previous}};
        bool r = false;
        if (c.relation == "changes_direction") {
            const ojson older = st.series_trace(c.series, c.offset_bars + 2, c.id);
            // The product is negative only when the last two moves have opposite signs. Values 10,
            // 12, 11 from oldest to newest give (11 - 12) * (12 - 10) = -2, a turn. An unchanged
            // step makes the product zero, so a flat pause is not a turn.
            r = (cur - prev) * (prev - older["value"].get<double>()) < 0;
            operands["older"] = older;
        } else if (c.relation == "enters_range" || c.relation == "exits_range") {
            // Both bounds are dereferenced without a test, so a range relation must carry lower
            // and upper. Likewise, the relations in the last branch must carry a reference.
            const ojson lower = st.scalar_trace(*c.lower), upper = st.scalar_trace(*c.upper);
            const double lo = lower["value"].get<double>(), hi = upper["value"].get<double>();
            // The edges belong to the range, and both bars are held against the bounds as they
            // stand now. For 10 to 20, moving from 9 to 10 enters. A jump from 9 to 21 neither
            // enters nor exits, because both samples are outside.
            const bool now_inside = lo <= cur && cur <= hi, was_inside = lo <= prev && prev <= hi;
            r = c.relation == "enters_range" ? (now_inside && !was_inside) : (was_inside && !now_inside);
            operands["lower"] = lower;
            operands["upper"] = upper;
            operands["now_inside"] = now_inside;
            operands["was_inside"] = was_inside;
        } else {
            const ojson reference = st.scalar_trace(*c.reference);
            const double ref = reference["value"].get<double>();
            operands["reference"] = reference;
            if (c.relation == "within_distance") {
                r = std::abs(cur - ref) <= d;
            } else if (c.relation == "touches") {
                const Geometry g = geometry(c.offset_bars, c.id);
                // The bar's low and high are used instead of the chosen series, widened by d on
                // both ends. A bar from 100 to 102 with a distance of 0.5 touches 102.4 but not
                // 102.6.
                r = g.low - d <= ref && ref <= g.high + d;
                operands["bar"] = g.json;
            } else {
                ojson values = ojson::array();
                r = true;
                for (int k = 0; k < c.lookback; ++k) {
                    values.push_back(st.series_trace(c.series, c.offset_bars + k, c.id));
                    const double v = values.back()["value"].get<double>();
                    // Each bar must clear the one current reference by strictly more than d: with
                    // 100 and a distance of 2, "stays_above" needs values over 102. One failure
                    // settles the result, but the loop goes on to fill the trace. Any other
                    // relation name that gets here is tested as staying below.
                    r = r && (c.relation == "stays_above" ? v > ref + d : v < ref - d);
                }
                operands["values"] = std::move(values);
            }
        }
        ojson t = node(c.id, "price_relation", r);
        t["relation"] = c.relation;
        t["distance_price"] = d;
        t["lookback"] = c.lookback;
        t["operands"] = std::move(operands);
        return {r, std::move(t)};
    }

    // Turns the scope into a number of bars for the extremum to read, so that the evaluation
    // itself needs a single loop for every scope.
    std::int64_t scope_lookback(const ExtremumCondition& c) const {
        if (c.scope == "lookback") return c.lookback;
        const std::int64_t index = st.bar_index();
        if (c.scope == "since_entry" || c.scope == "since_exit") {
            const auto& last = c.scope == "since_entry" ? st.last_entry_bar_index : st.last_exit_bar_index;
            if (!last) throw NotReady{c.id};
            // The bar of the event is part of the window, hence the + 1: an entry at index 40 seen
            // from 43 covers 40 to 43, which is 4 bars. The lower limit of 1 keeps the caller's
            // list from being empty.
            return std::max<std::int64_t>(1, index - *last + 1);
        }
        const auto times = st.primary().full_timestamps();
        const std::size_t visible = st.primary().size();
        if (visible == 0) throw NotReady{c.id};
        // Maps a timestamp to a number shared by the bars of one period and different in the
        // neighbouring one. Any scope besides "week" and "month" is grouped by UTC day.
        const auto key = [&](common::UtcMicros t) -> std::int64_t {
            const auto civil = common::to_civil(t);
            const std::int64_t days = common::floor_div(t, common::kMicrosPerDay);
            // Day 0, 1 January 1970, was a Thursday, so adding 3 moves the week boundary to
            // Monday: Sunday, day 3, gives 6 / 7 = 0 and Monday, day 4, gives 7 / 7 = 1.
            if (c.scope == "week") return common::floor_div(days + 3, 7);  // ISO weeks start on Monday
            // Months stay distinct across a new year: December 2023 gives 24288 and January 2024
            // gives 24289.
            if (c.scope == "month") return civil.year * 12 + civil.month;
            return days;
        };
        const std::int64_t newest = key(times[visible - 1]);
        std::int64_t n = 0;
        // Counts back from the newest visible bar and stops at the first one from another period.
        // Testing i > 0 first keeps times[i - 1] in bounds when the whole history lies in one
        // period.
        for (std::size_t i = visible; i > 0 && key(times[i - 1]) == newest; --i) ++n;
        return std::max<std::int64_t>(1, n);
    }

    std::pair<bool, ojson> operator()(const ExtremumCondition& c) const {
        const std::int64_t n = scope_lookback(c);
        ojson values = ojson::array();
        std::vector<double> v;
        // n must be at least 1, because v.front() is read below. scope_lookback ensures that for
        // the entry, exit and calendar scopes; a "lookback" scope passes its configured number
        // through unchanged.
        for (std::int64_t k = 0; k < n; ++k) {
            values.push_back(st.series_trace(c.series, c.offset_bars + k, c.id));
            v.push_back(values.back()["value"].get<double>());
        }
        const double t = st.distance_in_price(c.tolerance, c.tolerance_unit);
        const bool highest = c.mode == "highest";
        bool r = false;
        double extreme = v.front();
        if (c.relation == "breaks") {
            // A break is measured against the earlier bars, so at least one besides the newest is
            // needed. On the first bar of a day or right at an entry the window may hold just one,
            // and the rule is not ready.
            if (v.size() < 2) throw NotReady{c.id};
            // The newest value is left out, since it could not exceed a maximum that includes
            // itself. With 105, 103, 104 from newest to oldest and a tolerance of 0.5, the extreme
            // is 104 and 105 > 104.5 is a break.
            extreme = highest ? *std::max_element(v.begin() + 1, v.end()) : *std::min_element(v.begin() + 1, v.end());
            r = highest ? v.front() > extreme + t : v.front() < extreme - t;
        } else {
            // Here the newest value takes part, so a fresh extreme is at distance 0 and passes.
            // With 103 now, a highest value of 104 and a tolerance of 1, it still passes.
            extreme = highest ? *std::max_element(v.begin(), v.end()) : *std::min_element(v.begin(), v.end());
            r = std::abs(v.front() - extreme) <= t;
        }
        ojson tr = node(c.id, "extremum", r);
        tr["mode"] = c.mode;
        tr["relation"] = c.relation;
        tr["scope"] = c.scope;
        tr["lookback"] = n;
        tr["tolerance_price"] = t;
        tr["extreme_value"] = extreme;
        tr["values"] = std::move(values);
        return {r, std::move(tr)};
    }

    std::pair<bool, ojson> operator()(const CalendarCondition& c) const {
        const common::UtcMicros now = st.now(c.id);
        // A fixed shift of the UTC time, so the calendar functions below return local fields. The
        // offset does not follow daylight saving changes; a node keeps the same shift all year.
        const common::UtcMicros local = now + c.timezone_offset_minutes * common::kMicrosPerMinute;
        const auto civil = common::to_civil(local);
        const int wd = common::weekday(local);
        char date[16];
        // Zero padding gives the form that the date test compares as text, such as 2024-01-05; a
        // configured date written 2024-1-5 would not match.
        std::snprintf(date, sizeof date, "%04d-%02d-%02d", civil.year, civil.month, civil.day);
        ojson t = node(c.id, "calendar", false);
        t["operator"] = c.operator_;
        t["utc_timestamp"] = common::iso_utc(now);
        t["visible_timestamp"] = common::iso_utc(local);
        t["timezone_offset_minutes"] = c.timezone_offset_minutes;
        t["configured"] = ojson{{"minute", c.minute},
                                {"date", c.date},
                                {"month", c.month},
                                {"period", c.period},
                                {"session_name", c.session_name}};
        bool r = false;
        const std::string& op = c.operator_;
        if (op == "minute") {
            // Minutes since local midnight: 09:30 is 9 * 60 + 30 = 570. The match is exact, so a
            // bar stamped 09:31 does not satisfy it.
            r = civil.hour * 60 + civil.minute == c.minute;
        } else if (op == "date") {
            r = c.date == date;
        } else if (op == "month") {
            r = civil.month == c.month;
        } else if (op == "period_start" || op == "period_end") {
            // Both operators look for the first timestamp of a period, as the trace states. A bar
            // stamped exactly 00:00 local is required: on weekday 0 for a week, on day 1 for a
            // month, and on each day for other periods.
            r = civil.hour == 0 && civil.minute == 0 &&
                (c.period == "week"    ? wd == 0
                 : c.period == "month" ? civil.day == 1
                                       : true);
            t["boundary_semantics"] = "first_timestamp_of_period";
        } else if (op == "first_business_day" || op == "last_business_day") {
            const common::UtcMicros day = common::kMicrosPerDay;
            // Steps back to day 1 of the local month and keeps the time of day, which does not
            // matter since only the date fields and the weekday of the derived times are used.
            const common::UtcMicros first = local - (civil.day - 1) * day;
            const int days_in_month = [&] {
                const auto next = common::to_civil(first + 31 * day);
                // Adding 31 days to day 1 overshoots by as many days as the month lacks. It lands
                // on day 1 after a month of 31 days, on day 2 after 30 (31 - 1 = 30) and on day 4
                // after 28 (31 - 3 = 28).
                return 31 - (next.day - 1);
            }();
            int wanted = 0;
            if (op == "first_business_day") {
                for (int d = 1; d <= 7 && !wanted; ++d) {
                    // Weekdays 0 to 4 count as business days; holidays are not considered. If day
                    // 1 is a Saturday, days 1 and 2 fail and day 3 is taken, after which !wanted
                    // ends the loop. The search from the month's end works the same way: if day 30
                    // is a Sunday, day 28 is taken.
                    if (common::weekday(first + (d - 1) * day) < 5) wanted = d;
                }
            } else {
                for (int d = days_in_month; d >= 21 && !wanted; --d) {
                    if (common::weekday(first + (d - 1) * day) < 5) wanted = d;
                }
            }
            r = civil.day == wanted;
        } else if (op == "named_session") {
            // Receives the unshifted time because session hours are in UTC, so the configured
            // timezone offset has no effect on this operator. It also adds its own keys to the
            // trace.
            r = named_session(c.session_name, now, t);
        }
        t["result"] = r;
        return {r, std::move(t)};
    }

    bool named_session(const std::string& wanted, common::UtcMicros now, ojson& t) const {
        // Trims and folds case, so " Principal " matches. The literal it is compared with below
        // must therefore stay in lower case.
        const auto fold = [](std::string s) {
            s = common::strip(s);
            return common::casefold(s);
        };
        const std::string name = fold(wanted);
        const config::TradingSession* chosen = nullptr;
        // chosen points into this vector, so it is declared at function level to outlive the
        // lookup; narrowing its scope would leave the pointer dangling.
        std::vector<config::TradingSession> sessions;
        if (st.instrument) sessions = st.instrument->sessions();
        // Instrument sessions carry no names, so each is "principal" and the first one is taken.
        if (!sessions.empty() && name == "principal") chosen = &sessions.front();
        if (!chosen) {
            // A missing session is an answer, not a lack of readiness: the node is false and the
            // trace says why.
            t["session_found"] = false;
            return false;
        }
        const int start = detail::clock_minute(chosen->open_utc, 0),
                  end = detail::clock_minute(chosen->close_utc, 1439);
        const auto civil = common::to_civil(now);
        const int m = civil.hour * 60 + civil.minute;
        t["session_found"] = true;
        t["session_start_minute_utc"] = start;
        t["session_end_minute_utc"] = end;
        // The same rule as the time window, at minute precision. A session from 1320 to 420 wraps
        // over midnight: minute 1350 passes, 419 passes and 420 does not.
        return start == end ? true : start < end ? (start <= m && m < end) : (m >= start || m < end);
    }

    // The condition types this runtime does not evaluate yet fail the run, naming the node.
    template <class Other>
    std::pair<bool, ojson> operator()(const Other& c) const {
        // Overload resolution prefers the exact operators above to this template, so it takes the
        // types that have none. A new alternative in the condition variant with an id will compile
        // and arrive here at run time until it gets its own operator.
        throw VisualRuntimeError("UNSUPPORTED_CONDITION", c.id, "condición no disponible en el motor visual");
    }
};

// The side of the newest position of the strategy's symbol, as current_position() picks it (the
// latest open time, ties to the later in broker order), without copying the positions.
const char* position_state_of(const VisualStrategyRuntime::State& st) {
    const engine::Position* newest = nullptr;
    for (const engine::Position& p : st.ctx->broker().positions_view()) {
        // Using >= lets a later position with the same open time replace the earlier one. With a
        // strict > the state could differ from what current_position() reports for two positions
        // opened together.
        if (p.symbol == st.symbol_id && (!newest || p.open_time >= newest->open_time)) newest = &p;
    }
    return !newest ? "flat" : newest->side == engine::OrderSide::buy ? "long" : "short";
}

// The operands of a comparison or cross as its trace shows them, looked up in the order the trace
// lists them (the first one not ready is the one reported).
struct ComparisonOperands {
    detail::OperandTrace left, right;
    bool result = false;
};

ComparisonOperands comparison_operands(VisualStrategyRuntime::State& st, const ComparisonCondition& c) {
    // The braces guarantee that the left operand is looked up before the right one; the same calls
    // as function arguments would have no fixed order.
    ComparisonOperands o{st.scalar_operand(c.left), st.scalar_operand(c.right)};
    o.result = compare(o.left.value, c.operator_, o.right.value);
    return o;
}

struct CrossOperands {
    detail::OperandTrace left_now, left_prev, right_now, right_prev;
    bool result = false;
};

CrossOperands cross_operands(VisualStrategyRuntime::State& st, const CrossCondition& c, detail::NodeText& kept) {
    CrossOperands o;
    // The series looked up once per node and run, each where the trace first needs it, so a
    // failure is the one it always was.
    const detail::SeriesData*& left = kept.left;
    // These are references to the pointers in the node's entry, so assigning them fills the cache
    // for later bars. What is kept is an address, which means the series must stay where they are
    // for as long as the entry is used.
    const detail::SeriesData*& right = kept.right;
    if (!left) left = &st.series(c.left);
    // The two kinds of series reference both have an id, so one generic visitor reads it from
    // whichever is held. Binding by reference avoids copying the string on each bar.
    const std::string& left_id = std::visit([](const auto& n) -> const std::string& { return n.id; }, c.left);
    o.left_now = st.series_operand(*left, left_id, c.offset_bars, c.id);
    o.left_prev = st.series_operand(*left, left_id, c.offset_bars + 1, c.id);
    if (const auto* s = std::get_if<OHLCSeries>(&c.right)) {
        if (!right) right = &st.series(SeriesReference(*s));
        o.right_now = st.series_operand(*right, s->id, c.offset_bars, c.id);
        o.right_prev = st.series_operand(*right, s->id, c.offset_bars + 1, c.id);
    } else if (const auto* i = std::get_if<IndicatorSeriesReference>(&c.right)) {
        if (!right) right = &st.indicator(i->indicator_id, &i->id);
        o.right_now = st.series_operand(*right, i->id, c.offset_bars, c.id);
        o.right_prev = st.series_operand(*right, i->id, c.offset_bars + 1, c.id);
    } else if (const auto* l = std::get_if<LiteralValue>(&c.right)) {
        // The ValueReference made here is a temporary holding a copy of the literal, gone when the
        // statement ends. The next line points the ids at the node itself, so the trace does not
        // read through a dead pointer.
        o.right_now = o.right_prev = st.scalar_operand(ValueReference(*l));
        o.right_now.id = o.right_prev.id = &l->id;  // the node's, not the copy's
    } else {
        o.right_now = o.right_prev = st.parameter_operand(std::get<ParameterReference>(c.right));
    }
    const double ln = o.left_now.value, lp = o.left_prev.value, rn = o.right_now.value, rp = o.right_prev.value;
    // Must stay the same test as in Evaluator, or the text and the tree of one node would
    // disagree.
    o.result = c.operator_ == "crosses_above" ? (lp <= rp && ln > rn) : (lp >= rp && ln < rn);
    return o;
}

// Gives the outcome from three running flags, so no list of results is needed. With no inputs the
// flags keep their starting values, all true and any false, which yields true for "not" and "and"
// and false for "or".
bool logic_result(const LogicCondition& c, bool first, bool all, bool any) {
    return c.operator_ == "not" ? (c.inputs.empty() || !first) : c.operator_ == "and" ? all : any;
}

// The hot conditions (compare, cross, position state, constant, logic) written as text straight
// into the rule's buffer, in the key order of their trees; the others built as trees by Evaluator
// and dumped. Each node is evaluated once: a logic node writes its children first and puts its
// head, which holds its result, in front of them.
struct TextEvaluator {
    VisualStrategyRuntime::State& st;
    std::string& out;

    // Entries are keyed by the address of the condition node and created on first use. The
    // condition tree must therefore keep its nodes in place during the run; a node moved elsewhere
    // would start a new entry.
    detail::NodeText& kept(const void* node) const { return st.node_texts[node]; }

    // The node's fixed start for its result: {"id", "type", "result", then "operator" when it
    // has one, then `tail` (text already escaped), written once per node and run.
    static const std::string& head(detail::NodeText& node, const std::string& id, const char* type, bool result,
                                   const std::string* op = nullptr, std::string_view tail = {}) {
        // Both variants are written together, so testing one shows whether either exists. Later
        // calls ignore op and tail, which must therefore not vary from bar to bar. The text is
        // left open, for example {"id": "a", "type": "compare", "result": true, and the caller
        // adds the rest and the closing brace.
        if (node.heads[0].empty()) {
            for (const bool r : {false, true}) {
                std::string& h = node.heads[r ? 1 : 0];
                h += "{\"id\": ";
                common::json_text::append_string(h, id);
                h += ", \"type\": \"";
                h += type;  // plain ASCII: written as append_string would
                h += r ? "\", \"result\": true" : "\", \"result\": false";
                if (op) {
                    h += ", \"operator\": ";
                    common::json_text::append_string(h, *op);
                }
                h += tail;
            }
        }
        return node.heads[result ? 1 : 0];
    }

    bool operator()(const ComparisonCondition& c) const {
        detail::NodeText& node = kept(&c);
        // The operands are resolved before anything is appended, so a throw for one that is not
        // ready leaves no part of this node in the buffer.
        const ComparisonOperands o = comparison_operands(st, c);
        out += head(node, c.id, "compare", o.result, &c.operator_);
        // Each operand position has its own slot in the node's entry, and the index must keep
        // going with the same key from bar to bar.
        st.append_keyed_operand(out, node.operands[0], ", \"left\": ", o.left);
        st.append_keyed_operand(out, node.operands[1], ", \"right\": ", o.right);
        out += '}';
        return o.result;
    }

    bool operator()(const CrossCondition& c) const {
        detail::NodeText& node = kept(&c);
        const CrossOperands o = cross_operands(st, c, node);
        out += head(node, c.id, "cross", o.result, &c.operator_);
        st.append_keyed_operand(out, node.operands[0], ", \"left_now\": ", o.left_now);
        st.append_keyed_operand(out, node.operands[1], ", \"left_previous\": ", o.left_prev);
        st.append_keyed_operand(out, node.operands[2], ", \"right_now\": ", o.right_now);
        st.append_keyed_operand(out, node.operands[3], ", \"right_previous\": ", o.right_prev);
        out += '}';
        return o.result;
    }

    bool operator()(const PositionStateCondition& c) const {
        detail::NodeText& node = kept(&c);
        const char* actual = position_state_of(st);
        const bool r = actual == c.state;
        // The head is built once with the configured state and ends inside the opening quote of
        // "actual_state", because that value changes between bars. The word added after it is one
        // of three fixed ones and needs no escaping.
        if (node.heads[0].empty()) {
            std::string tail = ", \"state\": ";
            common::json_text::append_string(tail, c.state);
            tail += ", \"actual_state\": \"";
            head(node, c.id, "position_state", r, nullptr, tail);
        }
        out += node.heads[r ? 1 : 0];
        out += actual;
        out += "\"}";
        return r;
    }

    bool operator()(const ConstantCondition& c) const {
        out += head(kept(&c), c.id, "constant", c.value);
        out += '}';
        return c.value;
    }

    bool operator()(const LogicCondition& c) const {
        // This reference is held while the children add entries of their own, so the container
        // behind node_texts must keep references valid across insertions.
        detail::NodeText& node = kept(&c);
        // Marks where this node begins in the shared buffer. The head contains the result, which
        // is known only after the children are written, so it is inserted at this point afterwards
        // and pushes their text to the right.
        const std::size_t at = out.size();
        bool first = false, all = true, any = false;
        for (std::size_t k = 0; k < c.inputs.size(); ++k) {
            if (k > 0) out += ", ";
            // Called for each input without a short circuit, as in Evaluator, so both forms list
            // the same children and stop on the same input when one is not ready.
            const bool r = std::visit(*this, c.inputs[k].node);
            if (k == 0) first = r;
            all = all && r;
            any = any || r;
        }
        const bool r = logic_result(c, first, all, any);
        out.insert(at, head(node, c.id, "logic", r, &c.operator_, ", \"children\": ["));
        out += "]}";
        return r;
    }

    template <class Other>
    bool operator()(const Other& c) const {
        // Goes through the tree form, so a type that Evaluator does not support throws the same
        // error from here.
        auto [r, t] = Evaluator{st}(c);
        common::json_text::append_compact(out, t);
        return r;
    }
};

}  // namespace

// Returns the truth with the trace as a tree. NotReady and VisualRuntimeError pass through to the
// caller.
std::pair<bool, ojson> VisualStrategyRuntime::State::condition_trace(const Condition& condition) {
    return std::visit(Evaluator{*this}, condition.node);
}

// Appends to out without clearing it and returns the truth. If a nested condition throws, children
// already written by a logic node remain in the buffer without their head, so the caller must not
// use the text from a failed call.
bool VisualStrategyRuntime::State::condition_text(const Condition& condition, std::string& out) {
    return std::visit(TextEvaluator{*this, out}, condition.node);
}

}  // namespace corvane::visual
