/*
 * Computes statistics over trade records and returns them as JSON or plain averages: a summary
 * with breakdowns, a cumulative R series, execution scores and the data behind the dashboard. The
 * summary and the dashboard first keep only trades that has_result accepts, while the R series and
 * the score averages look only at whether their own field is present. Work is done on pointers to
 * the caller's records and views of their strings, so the records must stay unchanged during a
 * call. No state is kept between calls. Totals are mostly summed unrounded and rounded on output,
 * the summary's buckets being the exception.
 */
#include "corvane_backtester/journal/analytics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/metrics.hpp"

namespace corvane::journal {

namespace {

// Indexed by the result of common::weekday, so the order here must follow its numbering.
constexpr std::array<const char*, 7> kAnalyticsWeekdays = {"monday", "tuesday",  "wednesday", "thursday",
                                                           "friday", "saturday", "sunday"};

// Tally of one session, hour or weekday. to_json divides by count, so it may be called only after
// at least one add; analytics_of ensures this by skipping hours without trades and listing only
// sessions and days it has met.
struct AnalyticsBucket {
    long long count = 0;
    double net_pnl = 0.0;
    long long wins = 0;

    void add(double pnl) {
        ++count;
        // The running sum is rounded after every trade, not once at the end.
        net_pnl = common::py_round(net_pnl + pnl, 2);
        if (pnl > 0.0) ++wins;
    }
    ojson to_json() const {
        ojson o = ojson::object();
        o["count"] = count;
        o["net_pnl"] = net_pnl;
        o["wins"] = wins;
        o["win_rate"] = static_cast<double>(wins) / static_cast<double>(count);
        return o;
    }
};

// An empty list gives null, which keeps "no data" distinct from percentiles that are zero.
ojson analytics_percentiles(const std::vector<double>& values) {
    if (values.empty()) return nullptr;
    ojson o = ojson::object();
    for (const auto& [key, value] : engine::percentiles(values)) o[key] = value;
    return o;
}

// Needs a non-empty list, since an empty one would divide zero by zero; the caller checks first.
double analytics_mean(const std::vector<double>& values) {
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// An answer outside FOLLOWED_PLAN_VALUES counts as unanswered, just like a missing one.
bool plan_answered(const TradeRecord& t) {
    return t.followed_plan.has_value() && is_one_of(*t.followed_plan, FOLLOWED_PLAN_VALUES);
}

// ISO date of a UTC instant ("2024-03-05").
std::string analytics_iso_date(UtcMicros t) {
    // The instant is cut down to its day before formatting, and the first ten characters of the
    // ISO text are the date.
    return common::iso_utc(common::floor_div(t, common::kMicrosPerDay) * common::kMicrosPerDay).substr(0, 10);
}

// Each lower edge belongs to the bin above it: -2.0 falls in bin 1, 0.0 in bin 3 and 2.0 in bin 5.
// The result indexes the six-slot histogram of dashboard_visuals, so a new bin needs a larger
// array there.
int histogram_bin(double r) {
    if (r < -2.0) return 0;
    if (r < -1.0) return 1;
    if (r < 0.0) return 2;
    if (r < 1.0) return 3;
    if (r < 2.0) return 4;
    return 5;
}

// The pointers refer to the caller's records and are valid only as long as those are. It lets the
// overloads taking records reuse those taking pointers.
std::vector<const TradeRecord*> analytics_pointers(std::span<const TradeRecord> trades) {
    std::vector<const TradeRecord*> out;
    out.reserve(trades.size());
    for (const TradeRecord& t : trades) out.push_back(&t);
    return out;
}

// This pair of overloads lets analytics_of read an element the same way whether its list holds
// records or pointers.
const TradeRecord& analytics_record(const TradeRecord& t) { return t; }
const TradeRecord& analytics_record(const TradeRecord* t) { return *t; }

// Over the records themselves or over pointers to them, without a copy of the list.
template <class Trades>
ojson analytics_of(const Trades& trades) {
    std::vector<const TradeRecord*> closed;
    closed.reserve(trades.size());
    for (const auto& item : trades) {
        const TradeRecord& t = analytics_record(item);
        // Everything below dereferences pnl_account_currency unchecked and so relies on has_result
        // being true only when it is set.
        if (has_result(t)) closed.push_back(&t);
    }

    ojson out = ojson::object();
    out["total_trades"] = static_cast<long long>(trades.size());
    // Returning here avoids the divisions by the number of closed trades. The shape differs from
    // the full result: net_r is 0.0 rather than null, and there is no followed_plan_distribution
    // key.
    if (closed.empty()) {
        out["closed_trades"] = 0;
        out["net_profit"] = 0.0;
        out["net_r"] = 0.0;
        out["win_rate"] = nullptr;
        out["profit_factor"] = nullptr;
        out["expectancy"] = 0.0;
        out["avg_win"] = 0.0;
        out["avg_loss"] = 0.0;
        out["avg_r"] = nullptr;
        out["long_count"] = 0;
        out["short_count"] = 0;
        out["mae_account_currency"] = nullptr;
        out["mfe_account_currency"] = nullptr;
        out["r_multiple_distribution"] = nullptr;
        out["by_session"] = ojson::object();
        out["by_hour_utc"] = ojson::object();
        out["by_day_of_week"] = ojson::object();
        return out;
    }

    double net = 0.0;
    double win_sum = 0.0;
    double loss_sum = 0.0;
    long long wins = 0;
    long long losses = 0;
    long long longs = 0;
    long long shorts = 0;
    std::vector<double> rs;
    std::vector<double> maes;
    std::vector<double> mfes;
    std::array<long long, 4> plan_counts{};  // yes, partial, no, unknown

    // The vector keeps sessions in the order first met and the map finds a session's position in
    // it. The keys are views into the records or of a literal, so no label is copied while
    // counting.
    std::vector<std::pair<std::string_view, AnalyticsBucket>> sessions;
    std::unordered_map<std::string_view, std::size_t> session_index;
    std::array<AnalyticsBucket, 24> hours{};
    std::array<AnalyticsBucket, 7> days{};
    std::vector<int> day_order;

    for (const TradeRecord* t : closed) {
        const double pnl = *t->pnl_account_currency;
        net += pnl;
        // A result of exactly zero is neither a win nor a loss, yet it still counts in the divisor
        // of win_rate and expectancy.
        if (pnl > 0.0) {
            ++wins;
            win_sum += pnl;
        } else if (pnl < 0.0) {
            ++losses;
            loss_sum += pnl;
        }
        if (t->direction == "long") ++longs;
        if (t->direction == "short") ++shorts;
        if (t->r_multiple) rs.push_back(*t->r_multiple);
        if (t->mae_account_currency) maes.push_back(*t->mae_account_currency);
        if (t->mfe_account_currency) mfes.push_back(*t->mfe_account_currency);

        // The conditional produces a temporary string, which the reference keeps alive to the end
        // of the loop body. A missing answer matches none of the three names and is counted as
        // unknown.
        const std::string& fp = t->followed_plan ? *t->followed_plan : std::string();
        if (fp == "yes") {
            ++plan_counts[0];
        } else if (fp == "partial") {
            ++plan_counts[1];
        } else if (fp == "no") {
            ++plan_counts[2];
        } else {
            ++plan_counts[3];
        }

        // A missing label and an empty one share a single group.
        const std::string_view session = (t->session_label && !t->session_label->empty())
                                             ? std::string_view(*t->session_label)
                                             : std::string_view("sin sesión");
        // sessions.size() is the position a new session is about to take, and is ignored when the
        // label is known: labels A, B, A get positions 0, 1, 0.
        auto [it, inserted] = session_index.try_emplace(session, sessions.size());
        if (inserted) sessions.emplace_back(session, AnalyticsBucket{});
        sessions[it->second].second.add(pnl);

        hours[static_cast<std::size_t>(utc_hour(t->entry_time))].add(pnl);
        const int day = common::weekday(t->entry_time);
        // Must be tested before add raises the count, or the day would never enter day_order and
        // would be missing from the output.
        if (days[static_cast<std::size_t>(day)].count == 0) day_order.push_back(day);
        days[static_cast<std::size_t>(day)].add(pnl);
    }

    const auto n = static_cast<double>(closed.size());
    out["closed_trades"] = static_cast<long long>(closed.size());
    out["net_profit"] = common::py_round(net, 2);
    // Without any R multiple the sum is null, not 0.0, which would read as a break-even result.
    if (rs.empty()) {
        out["net_r"] = nullptr;
    } else {
        double r_sum = 0.0;
        for (double r : rs) r_sum += r;
        out["net_r"] = common::py_round(r_sum, 2);
    }
    out["win_rate"] = static_cast<double>(wins) / n;
    // Without losses the ratio has no divisor and is given as null. Otherwise wins of 30 and 20
    // against a loss of -25 give 50 / 25 = 2.0.
    if (losses == 0) {
        out["profit_factor"] = nullptr;
    } else {
        out["profit_factor"] = win_sum / std::abs(loss_sum);
    }
    // Divides the unrounded net, so rounding happens once: 10 over 3 trades gives 3.33.
    out["expectancy"] = common::py_round(net / n, 2);
    out["avg_win"] = wins ? common::py_round(win_sum / static_cast<double>(wins), 2) : 0.0;
    // Keeps the sign of the losses, so the average is zero or negative.
    out["avg_loss"] = losses ? common::py_round(loss_sum / static_cast<double>(losses), 2) : 0.0;
    // Both arms are wrapped in ojson because a conditional needs one common type.
    out["avg_r"] = rs.empty() ? ojson(nullptr) : ojson(common::py_round(analytics_mean(rs), 3));
    out["long_count"] = longs;
    out["short_count"] = shorts;
    out["mae_account_currency"] = analytics_percentiles(maes);
    out["mfe_account_currency"] = analytics_percentiles(mfes);
    out["r_multiple_distribution"] = analytics_percentiles(rs);

    ojson by_session = ojson::object();
    for (const auto& [name, bucket] : sessions) by_session[std::string(name)] = bucket.to_json();
    out["by_session"] = std::move(by_session);

    ojson by_hour = ojson::object();
    for (std::size_t h = 0; h < hours.size(); ++h) {
        // Hours come out in ascending order, and skipping the empty ones also keeps to_json from
        // dividing by zero.
        if (hours[h].count > 0) by_hour[std::to_string(h)] = hours[h].to_json();
    }
    out["by_hour_utc"] = std::move(by_hour);

    ojson by_day = ojson::object();
    // Days appear in the order first met in the input, not from Monday on.
    for (int d : day_order)
        by_day[kAnalyticsWeekdays[static_cast<std::size_t>(d)]] = days[static_cast<std::size_t>(d)].to_json();
    out["by_day_of_week"] = std::move(by_day);

    ojson distribution = ojson::object();
    distribution["yes"] = plan_counts[0];
    distribution["partial"] = plan_counts[1];
    distribution["no"] = plan_counts[2];
    distribution["unknown"] = plan_counts[3];
    out["followed_plan_distribution"] = std::move(distribution);
    return out;
}

}  // namespace

ojson compute_trade_analytics(std::span<const TradeRecord> trades) { return analytics_of(trades); }

ojson compute_trade_analytics(std::span<const TradeRecord* const> trades) { return analytics_of(trades); }

ojson cumulative_r_series(std::span<const TradeRecord> trades) {
    std::vector<const TradeRecord*> with_r;
    for (const TradeRecord& t : trades) {
        if (t.r_multiple) with_r.push_back(&t);
    }
    // The stable sort keeps trades entered at the same instant in input order, so the running sum
    // passes through them in a repeatable sequence.
    std::stable_sort(with_r.begin(), with_r.end(),
                     [](const TradeRecord* a, const TradeRecord* b) { return a->entry_time < b->entry_time; });
    ojson rows = ojson::array();
    double cumulative = 0.0;
    for (const TradeRecord* t : with_r) {
        // The running sum stays unrounded, so rounding errors do not pile up: three trades of
        // 0.3336 show 0.334, 0.667 and 1.001, where adding the rounded values would end at 1.002.
        cumulative += *t->r_multiple;
        ojson row = ojson::object();
        row["trade_id"] = t->id;
        row["entry_time"] = common::iso_utc(t->entry_time);
        row["r_multiple"] = common::py_round(*t->r_multiple, 3);
        row["cumulative_r"] = common::py_round(cumulative, 3);
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<double> average_execution_score(std::span<const TradeRecord* const> trades) {
    double sum = 0.0;
    long long count = 0;
    for (const TradeRecord* t : trades) {
        // Trades without a score are left out of the divisor too, rather than counted as zero.
        if (!t->execution_score) continue;
        sum += *t->execution_score;
        ++count;
    }
    if (count == 0) return std::nullopt;
    return common::py_round(sum / static_cast<double>(count), 1);
}

ojson average_execution_score_breakdown(std::span<const TradeRecord* const> trades) {
    std::vector<const ojson*> breakdowns;
    for (const TradeRecord* t : trades) {
        const auto& b = t->execution_score_breakdown;
        if (b && b->is_object() && !b->empty()) breakdowns.push_back(&*b);
    }
    if (breakdowns.empty()) return nullptr;
    ojson out = ojson::object();
    // The first usable breakdown decides the keys and their order; a key found only in later ones
    // is not reported. Each key is averaged over the breakdowns holding a number for it: a = 4 and
    // a = 5 give 4.5, and a key with no number at all gives null.
    for (auto key = breakdowns.front()->begin(); key != breakdowns.front()->end(); ++key) {
        double sum = 0.0;
        long long count = 0;
        for (const ojson* b : breakdowns) {
            auto it = b->find(key.key());
            if (it == b->end() || !it->is_number()) continue;
            sum += it->get<double>();
            ++count;
        }
        out[key.key()] = count ? ojson(common::py_round(sum / static_cast<double>(count), 1)) : ojson(nullptr);
    }
    return out;
}

std::optional<double> average_execution_score(std::span<const TradeRecord> trades) {
    // The temporary vector lives until the call returns, which is long enough because the result
    // holds no pointers.
    return average_execution_score(analytics_pointers(trades));
}

ojson average_execution_score_breakdown(std::span<const TradeRecord> trades) {
    return average_execution_score_breakdown(analytics_pointers(trades));
}

ojson dashboard_visuals(std::span<const TradeRecord> trades) {
    std::vector<const TradeRecord*> closed;
    closed.reserve(trades.size());
    for (const TradeRecord& t : trades) {
        if (has_result(t)) closed.push_back(&t);
    }
    // Undated trades come first, then dated ones by exit time, with the id settling ties because
    // std::sort is not stable. Both the day series and the pending list below depend on this
    // order.
    std::sort(closed.begin(), closed.end(), [](const TradeRecord* a, const TradeRecord* b) {
        if (a->exit_time.has_value() != b->exit_time.has_value()) return !a->exit_time.has_value();
        if (a->exit_time && *a->exit_time != *b->exit_time) return *a->exit_time < *b->exit_time;
        return a->id < b->id;
    });

    long long r_count = 0;
    long long scored_count = 0;
    long long dated_count = 0;
    long long answered_count = 0;
    long long pending_count = 0;
    std::array<long long, 6> histogram{};
    struct HeatCell {
        long long count = 0;
        double pnl = 0.0;
    };
    // One flat slot per weekday and hour: weekday 2 at hour 15 is slot 2 * 24 + 15 = 63, and 63 /
    // 24 and 63 % 24 give the pair back on output.
    std::array<HeatCell, 7 * 24> heat{};
    std::vector<std::pair<std::string_view, HeatCell>> playbooks;
    std::unordered_map<std::string_view, std::size_t> playbook_index;

    ojson series = ojson::array();
    // Running totals over the dated trades, carried across days; a row is emitted as each day
    // ends. Dated trades come sorted by exit time, so each day is one run of the sorted list.
    double pnl_sum = 0.0;
    double r_sum = 0.0;
    long long r_seen = 0;
    double score_sum = 0.0;
    long long score_seen = 0;
    long long answered = 0;
    long long answered_yes = 0;
    std::int64_t current_day = 0;
    bool day_open = false;
    // Reads the running totals by reference and resets none of them, so each row holds the figures
    // up to and including its day. Compliance is the share of "yes" among answered trades: 3 of 4
    // gives 75.0.
    auto emit_day = [&]() {
        ojson row = ojson::object();
        row["date"] = analytics_iso_date(current_day * common::kMicrosPerDay);
        row["pnl"] = common::py_round(pnl_sum, 2);
        row["r"] = r_seen ? ojson(common::py_round(r_sum, 3)) : ojson(nullptr);
        row["score"] =
            score_seen ? ojson(common::py_round(score_sum / static_cast<double>(score_seen), 1)) : ojson(nullptr);
        row["compliance"] =
            answered
                ? ojson(common::py_round(100.0 * static_cast<double>(answered_yes) / static_cast<double>(answered), 1))
                : ojson(nullptr);
        series.push_back(std::move(row));
    };

    for (const TradeRecord* t : closed) {
        const double pnl = *t->pnl_account_currency;
        const bool answered_plan = plan_answered(*t);
        if (t->r_multiple) {
            ++r_count;
            ++histogram[static_cast<std::size_t>(histogram_bin(*t->r_multiple))];
        }
        if (t->execution_score) ++scored_count;
        if (!answered_plan) ++pending_count;

        const auto wd = static_cast<std::size_t>(common::weekday(t->entry_time));
        const auto hour = static_cast<std::size_t>(utc_hour(t->entry_time));
        // The heatmap is placed by entry time, whereas the day series goes by exit time.
        HeatCell& cell = heat[wd * 24 + hour];
        ++cell.count;
        cell.pnl += pnl;

        // Trades without a playbook share one group under an empty id.
        const std::string_view playbook = t->playbook_id ? std::string_view(*t->playbook_id) : std::string_view();
        auto [it, inserted] = playbook_index.try_emplace(playbook, playbooks.size());
        if (inserted) playbooks.emplace_back(playbook, HeatCell{});
        ++playbooks[it->second].second.count;
        playbooks[it->second].second.pnl += pnl;

        // Undated trades have already been counted in the histogram, heatmap, playbooks and
        // pending_count; only the series and the dated and answered counts leave them out.
        if (!t->exit_time) continue;
        ++dated_count;
        const std::int64_t day = common::floor_div(*t->exit_time, common::kMicrosPerDay);
        // The finished day must be emitted before this trade is added, or its result would leak
        // into the earlier row. Results 10 and -4 on one day and 5 two days later give rows of 6
        // and 11, with no row for the day between.
        if (day_open && day != current_day) emit_day();
        current_day = day;
        day_open = true;
        pnl_sum += pnl;
        if (t->r_multiple) {
            r_sum += *t->r_multiple;
            ++r_seen;
        }
        if (t->execution_score) {
            score_sum += *t->execution_score;
            ++score_seen;
        }
        if (answered_plan) {
            ++answered;
            ++answered_count;
            if (*t->followed_plan == "yes") ++answered_yes;
        }
    }
    // No later trade closes the last day, so it is emitted here; without dated trades the series
    // stays empty.
    if (day_open) emit_day();

    ojson out = ojson::object();
    out["series"] = std::move(series);
    out["r_count"] = r_count;
    out["scored_count"] = scored_count;
    out["dated_count"] = dated_count;
    out["closed_count"] = static_cast<long long>(closed.size());
    out["answered_count"] = answered_count;
    ojson hist = ojson::array();
    for (long long c : histogram) hist.push_back(c);
    out["histogram"] = std::move(hist);

    ojson heatmap = ojson::array();
    for (std::size_t i = 0; i < heat.size(); ++i) {
        if (heat[i].count == 0) continue;
        ojson row = ojson::object();
        row["weekday"] = static_cast<long long>(i / 24);
        row["hour"] = static_cast<long long>(i % 24);
        row["count"] = heat[i].count;
        row["pnl"] = common::py_round(heat[i].pnl, 2);
        heatmap.push_back(std::move(row));
    }
    out["heatmap"] = std::move(heatmap);

    ojson playbook_rows = ojson::array();
    for (const auto& [id, cell] : playbooks) {
        ojson row = ojson::object();
        row["id"] = std::string(id);
        row["count"] = cell.count;
        row["pnl"] = common::py_round(cell.pnl, 2);
        playbook_rows.push_back(std::move(row));
    }
    out["playbooks"] = std::move(playbook_rows);

    out["pending_count"] = pending_count;
    ojson pending = ojson::array();
    // Walks the sorted list backwards, so the latest exits come first and undated trades last. At
    // most 12 are listed, while pending_count covers them all.
    for (auto it = closed.rbegin(); it != closed.rend() && pending.size() < 12; ++it) {
        if (!plan_answered(**it)) pending.push_back(to_dict(**it));
    }
    out["pending"] = std::move(pending);
    return out;
}

}  // namespace corvane::journal
