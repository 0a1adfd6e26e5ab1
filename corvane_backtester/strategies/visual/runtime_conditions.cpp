// Condition evaluation of the visual runtime: each tree once per bar, its truth with a trace of the
// operands actually seen. One value that is not ready makes the whole rule not ready.

#include <cmath>

#include "corvane_backtester/strategies/visual/runtime_state.hpp"

namespace corvane::visual {

using common::ojson;
using detail::NotReady;

namespace {

bool compare(double left, const std::string& op, double right) {
    if (op == "gt") return left > right;
    if (op == "gte") return left >= right;
    if (op == "lt") return left < right;
    if (op == "lte") return left <= right;
    if (op == "eq") return left == right;
    return left != right;
}

ojson node(const std::string& id, const char* type, bool result) {
    return ojson{{"id", id}, {"type", type}, {"result", result}};
}

struct Evaluator {
    VisualStrategyRuntime::State& st;

    std::pair<bool, ojson> operator()(const ComparisonCondition& c) const {
        ojson left = st.scalar_trace(c.left);
        ojson right = st.scalar_trace(c.right);
        const bool r = compare(left["value"].get<double>(), c.operator_, right["value"].get<double>());
        ojson t = node(c.id, "compare", r);
        t["operator"] = c.operator_;
        t["left"] = std::move(left);
        t["right"] = std::move(right);
        return {r, std::move(t)};
    }

    std::pair<bool, ojson> operator()(const CrossCondition& c) const {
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
            right_now = right_prev = st.scalar_trace(ValueReference(*l));
        } else {
            right_now = right_prev = st.scalar_trace(ValueReference(std::get<ParameterReference>(c.right)));
        }
        const double ln = left_now["value"].get<double>(), lp = left_prev["value"].get<double>();
        const double rn = right_now["value"].get<double>(), rp = right_prev["value"].get<double>();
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
        for (std::int64_t k = 0; k <= n; ++k) {
            values.push_back(st.series_trace(c.series, c.offset_bars + k, c.id));
            v.push_back(values.back()["value"].get<double>());
        }
        bool r = true;
        for (std::size_t k = 0; k + 1 < v.size(); ++k) {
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
        for (const auto& o : orders) (o.side == engine::OrderSide::buy ? buy : sell) = true;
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
            for (auto it = trades.rbegin(); it != trades.rend(); ++it) {
                if (it->symbol == st.symbol) {
                    actual = std::string(engine::to_string(it->side));
                    break;
                }
            }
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
            win_run = win_run && it->pnl_account_currency > 0;
            loss_run = loss_run && it->pnl_account_currency <= 0;
            wins += win_run;
            losses += loss_run;
        }
        const auto account = st.ctx->account_state();
        const auto need = [&](const std::optional<double>& v) {
            if (!v) throw NotReady{c.id};
            return *v;
        };
        if (c.metric == "bars_since_entry") {
            if (!st.last_entry_bar_index) throw NotReady{c.id};
            actual = static_cast<double>(index - *st.last_entry_bar_index);
        } else if (c.metric == "bars_since_exit") {
            if (!st.last_exit_bar_index) throw NotReady{c.id};
            actual = static_cast<double>(index - *st.last_exit_bar_index);
        } else if (c.metric == "time_in_position_minutes") {
            if (!pos) throw NotReady{c.id};
            actual = static_cast<double>(st.now(c.id) - pos->open_time) / common::kMicrosPerMinute;
        } else if (c.metric == "trade_count") {
            actual = count;
        } else if (c.metric == "win_streak") {
            actual = wins;
        } else if (c.metric == "loss_streak") {
            actual = losses;
        } else if (c.metric == "open_pnl") {
            actual = account.equity - account.balance;
        } else if (c.metric == "drawdown_pct") {
            actual = st.peak_equity > 0 ? (st.peak_equity - account.equity) / st.peak_equity * 100.0 : 0.0;
        } else {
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
                if (!o.created_at) continue;
                const double minutes =
                    static_cast<double>(st.now(c.id) - *o.created_at) / static_cast<double>(common::kMicrosPerMinute);
                const auto first = std::lower_bound(times.begin(), times.begin() + visible, *o.created_at);
                const double bars = static_cast<double>(times.begin() + visible - first);
                oldest_minutes = std::max(oldest_minutes.value_or(minutes), minutes);
                oldest_bars = std::max(oldest_bars.value_or(bars), bars);
            }
        }
        if (c.metric == "age_minutes") {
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
        for (const Condition& input : c.inputs) {
            auto [r, t] = std::visit(*this, input.node);
            results.push_back(r);
            children.push_back(std::move(t));
        }
        bool r = false;
        if (c.operator_ == "not") {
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

    // The condition types this runtime does not evaluate yet fail the run, naming the node.
    template <class Other>
    std::pair<bool, ojson> operator()(const Other& c) const {
        throw VisualRuntimeError("UNSUPPORTED_CONDITION", c.id, "condición no disponible en el motor visual");
    }
};

}  // namespace

std::pair<bool, ojson> VisualStrategyRuntime::State::condition_trace(const Condition& condition) {
    return std::visit(Evaluator{*this}, condition.node);
}

}  // namespace corvane::visual
