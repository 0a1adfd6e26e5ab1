/*
 * Turns rules, daily check-ins and trades into per-day verdicts, streaks and comparisons between
 * groups of days. Trades and rule creation times are mapped to a local day by adding the offset to
 * UTC and dividing with floor, and days are then handled as plain day numbers counted from
 * 1970-01-01. build_summary drives the rest: it groups trades by day, has day_summary judge the
 * rules through evaluate_rule, and feeds the results to the streak and insight functions. Grouped
 * trades are pointers into the caller's span, so that span must stay alive and unmoved while they
 * are used. Validation is separate and throws HabitValidationError before a rule is built.
 */
#include "corvane_backtester/journal/habits.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"

namespace corvane::journal {

namespace {

// Calendar days, weekends included, so the current streak tops out at about 286 weekdays. The best
// streak has no such limit.
constexpr int kCheckinStreakLookbackDays = 400;

// Accepts ASCII digits only, so signs and spaces are refused. The caller must have checked that
// the range lies inside text; on failure out holds a partial number.
bool habit_digits(std::string_view text, std::size_t from, std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// month must already be within 1 to 12, since it indexes the table. Century years are leap only
// when divisible by 400: 2000 is, 1900 is not.
int habit_days_in_month(int year, int month) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

bool is_weekday(LocalDay day) { return local_weekday(day) < 5; }

// A day's figures for the habit insights: mean execution score and R sum, each when any trade
// has one.
struct HabitDayFigures {
    std::optional<double> mean_score;
    std::optional<double> r_sum;
};

// Trades lacking a score do not pull the mean down: 80, none and 60 give 70. The R sum likewise
// starts only at the first trade that has one, so "no R known" stays distinct from a sum of zero.
HabitDayFigures habit_day_figures(const std::vector<const TradeRecord*>& trades) {
    HabitDayFigures f;
    double score_sum = 0.0;
    long long scored = 0;
    for (const TradeRecord* t : trades) {
        if (t->execution_score) {
            score_sum += *t->execution_score;
            ++scored;
        }
        if (t->r_multiple) f.r_sum = f.r_sum.value_or(0.0) + *t->r_multiple;
    }
    if (scored > 0) f.mean_score = score_sum / static_cast<double>(scored);
    return f;
}

// Which group a check-in's day belongs to: true for the worse one, false for the better one,
// nullopt for neither.
using HabitGrouping = std::function<std::optional<bool>(const DailyCheckin&)>;

// One question asked of the check-ins: the texts for both sides and the function that sorts a day
// into one of them. The labels are placed inside Spanish sentences, so they have to read on from
// the text before them.
struct HabitComparison {
    const char* id;
    const char* title;
    const char* worse_label;
    const char* better_label;
    HabitGrouping group;
};

const std::vector<HabitComparison>& habit_comparisons() {
    static const std::vector<HabitComparison> comparisons = {
        {"habit:sleep", "Tu descanso se nota en tu operativa", "con menos de 6 horas de sueño", "con 6 horas o más",
         [](const DailyCheckin& c) -> std::optional<bool> {
             if (!c.sleep_hours) return std::nullopt;
             // Exactly 6 hours falls in the better group, as its label says.
             return *c.sleep_hours < 6.0;
         }},
        {"habit:mood", "Tu estado de ánimo afecta cómo ejecutas", "los días de ánimo bajo (1-2)",
         "los días de ánimo alto (4-5)",
         [](const DailyCheckin& c) -> std::optional<bool> {
             if (!c.mood) return std::nullopt;
             if (*c.mood == 1 || *c.mood == 2) return true;
             if (*c.mood == 4 || *c.mood == 5) return false;
             // A mood of 3 belongs to neither side, which keeps the two groups clearly apart.
             return std::nullopt;
         }},
        {"habit:plan", "Operar con un plan del día marca la diferencia", "sin plan del día", "con plan del día",
         [](const DailyCheckin& c) -> std::optional<bool> {
             if (!c.has_plan) return std::nullopt;
             return !*c.has_plan;
         }},
        {"habit:news", "Revisar el calendario de noticias te ayuda", "sin revisar noticias", "revisando noticias",
         [](const DailyCheckin& c) -> std::optional<bool> {
             if (!c.news_checked) return std::nullopt;
             return !*c.news_checked;
         }},
    };
    // Built once on first use and shared afterwards, so the grouping functions must not hold
    // state.
    return comparisons;
}

std::optional<double> habit_mean(const std::vector<double>& values) {
    if (values.empty()) return std::nullopt;
    double sum = 0.0;
    for (double v : values) sum += v;
    return sum / static_cast<double>(values.size());
}

// format must contain exactly one conversion for a double. Text longer than the buffer is cut off,
// not written past its end.
std::string habit_format(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

}  // namespace

// ---- Days ------------------------------------------------------------------------------------

std::optional<LocalDay> parse_local_day(std::string_view text) {
    // Fixing the length and the dashes first makes the digit positions below valid. "2024-1-05"
    // fails here.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int year = 0;
    int month = 0;
    int day = 0;
    if (!habit_digits(text, 0, 4, year) || !habit_digits(text, 5, 2, month) || !habit_digits(text, 8, 2, day)) {
        return std::nullopt;
    }
    // The month is tested before the day so that habit_days_in_month never sees an index outside
    // its table. "2023-02-29" is refused, "2024-02-29" accepted.
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > habit_days_in_month(year, month)) return std::nullopt;
    return common::days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

std::string local_day_text(LocalDay day) {
    const common::CivilDateTime c = common::to_civil(day * common::kMicrosPerDay);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", c.year, c.month, c.day);
    return buf;
}

// Monday is 0 and Sunday 6. Day 0 gives 3, a Thursday, and floor_mod keeps days before 1970 in
// range, where % would give negative results.
int local_weekday(LocalDay day) { return static_cast<int>(common::floor_mod(day + 3, 7)); }  // 1970-01-01: Thursday

void check_tz_offset(long long tz_offset_minutes) {
    if (tz_offset_minutes < kMinTzOffsetMinutes || tz_offset_minutes > kMaxTzOffsetMinutes) {
        throw HabitValidationError(kBadTzOffset);
    }
}

// The offset is added, so it is positive east of UTC. 02:00 UTC on day 0 at -180 minutes is 23:00
// the day before; floor division gives -1, where truncation would give 0.
LocalDay local_day_of(common::UtcMicros moment, int tz_offset_minutes) {
    return common::floor_div(moment + static_cast<common::UtcMicros>(tz_offset_minutes) * common::kMicrosPerMinute,
                             common::kMicrosPerDay);
}

std::string local_day(common::UtcMicros moment, int tz_offset_minutes) {
    return local_day_text(local_day_of(moment, tz_offset_minutes));
}

// ---- Validation ------------------------------------------------------------------------------

void validate_rule(const std::string& kind, const std::optional<double>& value) {
    if (!is_one_of(kind, HABIT_RULE_KINDS)) throw HabitValidationError(kUnknownRuleKindPrefix + kind);
    // A manual rule needs no limit because the user answers it directly. The negated test refuses
    // a missing value, zero, negatives and NaN alike.
    if (kind != "manual" && !(value && *value > 0.0)) throw HabitValidationError(kRuleNeedsPositiveValue);
}

void validate_checkin(const DailyCheckin& checkin) {
    if (!parse_local_day(checkin.day)) throw HabitValidationError(kBadCheckinDay);
    if (checkin.mood && (*checkin.mood < 1 || *checkin.mood > 5)) throw HabitValidationError(kBadMood);
    // Both ends are allowed, and the negated form refuses NaN as well.
    if (checkin.sleep_hours && !(*checkin.sleep_hours >= 0.0 && *checkin.sleep_hours <= 24.0)) {
        throw HabitValidationError(kBadSleepHours);
    }
}

// Validates first, so a refused rule throws before an id is drawn.
HabitRule make_habit_rule(const std::string& name, const std::string& kind, const std::optional<double>& value) {
    validate_rule(kind, value);
    HabitRule r;
    r.id = new_id();
    r.name = common::strip(name);
    r.kind = kind;
    // A value given with a manual rule is dropped, as evaluate_rule would not read it.
    if (kind != "manual") r.value = value;
    r.active = true;
    // One clock reading for both fields, so a new rule has equal creation and update times.
    r.created_at = r.updated_at = common::now_utc();
    return r;
}

// ---- Evaluation ------------------------------------------------------------------------------

TradesByDay trades_by_day(std::span<const TradeRecord> trades, int tz_offset_minutes) {
    TradesByDay out;
    // The entry time decides the day, even for a trade closed after midnight. Open trades are
    // grouped too and count towards the day's number of trades.
    for (const auto& t : trades) out[local_day_of(t.entry_time, tz_offset_minutes)].push_back(&t);
    for (auto& [day, list] : out) {
        // evaluate_rule replays the day in this order, so its loss rules depend on the sort.
        // Trades entered at the same moment keep their given order.
        std::stable_sort(list.begin(), list.end(),
                         [](const TradeRecord* a, const TradeRecord* b) { return a->entry_time < b->entry_time; });
    }
    return out;
}

// The money result decides when present; R is consulted only without it. A trade with neither, or
// with a result of exactly zero, is no loss.
bool is_habit_loss(const TradeRecord& t) {
    if (t.pnl_account_currency) return *t.pnl_account_currency < 0.0;
    return t.r_multiple && *t.r_multiple < 0.0;
}

std::string_view rule_status_text(RuleStatus status) {
    switch (status) {
        case RuleStatus::kept:
            return "kept";
        case RuleStatus::broken:
            return "broken";
        case RuleStatus::no_data:
            break;
    }
    return "no_data";
}

// Judges one rule for one day. day_trades must be in entry order, and checkin may be null when the
// day has none. A kind without a branch here ends as no_data.
RuleStatus evaluate_rule(const HabitRule& rule, std::span<const TradeRecord* const> day_trades,
                         const DailyCheckin* checkin) {
    if (rule.kind == "manual") {
        if (checkin == nullptr || !checkin->manual_rules.is_object()) return RuleStatus::no_data;
        auto it = checkin->manual_rules.find(rule.id);
        if (it == checkin->manual_rules.end() || it->is_null()) return RuleStatus::no_data;
        // Absent and null answers were handled above, so whatever is left and is not JSON true
        // counts as broken.
        return *it == true ? RuleStatus::kept : RuleStatus::broken;
    }
    // A measurable rule without a value cannot be judged (the store never holds one).
    if (day_trades.empty() || !rule.value) return RuleStatus::no_data;
    const double limit = *rule.value;
    if (rule.kind == "max_trades_per_day") {
        return static_cast<double>(day_trades.size()) <= limit ? RuleStatus::kept : RuleStatus::broken;
    }
    if (rule.kind == "stop_after_losses") {
        long long losses = 0;
        for (const TradeRecord* t : day_trades) {
            // Tested before the trade is counted: reaching the limit is allowed, trading on
            // afterwards is not. With a limit of 2, loss, loss is kept and loss, loss, win is
            // broken.
            if (static_cast<double>(losses) >= limit) return RuleStatus::broken;
            // Losses must be consecutive: with a limit of 2, loss, win, loss, loss is kept because
            // the win resets the count.
            losses = is_habit_loss(*t) ? losses + 1 : 0;
        }
        return RuleStatus::kept;
    }
    if (rule.kind == "max_daily_loss_r") {
        bool any = false;
        double cumulative = 0.0;
        for (const TradeRecord* t : day_trades) {
            if (!t->r_multiple) continue;
            // As above, the loss that reaches the limit is itself allowed. With a limit of 2,
            // results of -1 and -1 are kept, but a third trade with an R value breaks the rule,
            // even a winning one.
            if (cumulative <= -limit) return RuleStatus::broken;
            any = true;
            cumulative += *t->r_multiple;
        }
        // A day whose trades have no R value gives no evidence either way, so it is not credited
        // as kept.
        return any ? RuleStatus::kept : RuleStatus::no_data;
    }
    return RuleStatus::no_data;
}

ojson day_summary(LocalDay day, std::span<const TradeRecord* const> day_trades, std::span<const HabitRule> rules,
                  const DailyCheckin* checkin, int tz_offset_minutes) {
    ojson statuses = ojson::array();
    bool any_kept = false;
    bool any_broken = false;
    for (const HabitRule& rule : rules) {
        // A rule is not applied to days before the local day it was created, so adding one does
        // not rewrite past verdicts. Switching a rule off, in contrast, removes it from past days
        // as well.
        if (!rule.active || local_day_of(rule.created_at, tz_offset_minutes) > day) continue;
        const RuleStatus status = evaluate_rule(rule, day_trades, checkin);
        any_kept = any_kept || status == RuleStatus::kept;
        any_broken = any_broken || status == RuleStatus::broken;
        statuses.push_back(
            ojson{{"id", rule.id}, {"name", rule.name}, {"kind", rule.kind}, {"status", rule_status_text(status)}});
    }
    ojson all_kept = nullptr;
    // One broken rule decides the day whatever the others say. If no rule gave a verdict the value
    // stays null, which discipline_streak skips.
    if (any_broken) {
        all_kept = false;
    } else if (any_kept) {
        all_kept = true;
    }
    return ojson{{"day", local_day_text(day)},
                 {"checkin_done", checkin != nullptr},
                 {"trades", static_cast<long long>(day_trades.size())},
                 {"rules", std::move(statuses)},
                 {"all_kept", std::move(all_kept)}};
}

// ---- Streaks ---------------------------------------------------------------------------------

ojson to_dict(const Streak& s) { return ojson{{"current", s.current}, {"best", s.best}}; }

// Counts weekdays with a check-in. Weekends neither extend nor break a run, so Friday and Monday
// are neighbours, and a check-in on a Saturday adds nothing. The set removes duplicates and gives
// the first day.
Streak checkin_streak(std::span<const LocalDay> checkin_days, LocalDay today) {
    const std::set<LocalDay> days(checkin_days.begin(), checkin_days.end());
    Streak s;
    for (int back = 0; back < kCheckinStreakLookbackDays; ++back) {
        const LocalDay d = today - back;
        if (!is_weekday(d)) continue;
        if (days.count(d)) {
            // Today counts if checked in but does not end the streak if not: on a Monday without a
            // check-in, check-ins on Thursday and Friday still give 2 when Wednesday is missing.
            ++s.current;
        } else if (back != 0) {  // today is not over yet
            break;
        }
    }
    long long run = 0;
    if (!days.empty()) {
        // Walks from the earliest check-in up to today, so check-ins dated later are ignored.
        for (LocalDay d = *days.begin(); d <= today; ++d) {
            if (!is_weekday(d)) continue;
            run = days.count(d) ? run + 1 : 0;
            s.best = std::max(s.best, run);
        }
    }
    s.best = std::max(s.best, s.current);
    return s;
}

// Counts judged days only: days with a null all_kept drop out first, so kept, null, kept is a run
// of 2. A pause without trades therefore does not end a streak.
Streak discipline_streak(std::span<const ojson> summaries) {
    std::vector<std::pair<std::string, bool>> judged;
    for (const ojson& summary : summaries) {
        const ojson& kept = summary.at("all_kept");
        if (kept.is_boolean()) judged.emplace_back(summary.at("day").get<std::string>(), kept.get<bool>());
    }
    // Days are compared as text, which matches date order because they are written year first with
    // padded zeros.
    std::stable_sort(judged.begin(), judged.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Streak s;
    long long run = 0;
    for (const auto& [day, kept] : judged) {
        run = kept ? run + 1 : 0;
        s.best = std::max(s.best, run);
    }
    // The run left after the last judged day is the current one; it is 0 if that day was broken.
    s.current = run;
    return s;
}

// ---- Insights --------------------------------------------------------------------------------

ojson habit_insights(const CheckinsByDay& checkins, const TradesByDay& by_day) {
    struct JudgedDay {
        const DailyCheckin* checkin;
        HabitDayFigures figures;
    };
    std::vector<JudgedDay> judged;
    for (const auto& [text, checkin] : checkins) {
        const auto day = parse_local_day(text);
        if (!day) continue;
        auto it = by_day.find(*day);
        // A day needs both a check-in and trades to be compared; with only one of them there is
        // nothing to relate.
        if (it == by_day.end() || it->second.empty()) continue;
        judged.push_back({&checkin, habit_day_figures(it->second)});
    }

    ojson out = ojson::array();
    for (const HabitComparison& cmp : habit_comparisons()) {
        long long days_worse = 0;
        long long days_better = 0;
        std::vector<double> score_worse, score_better, r_worse, r_better;
        for (const JudgedDay& d : judged) {
            const auto worse = cmp.group(*d.checkin);
            if (!worse) continue;
            // Days are counted even when they have no score or R, so the evidence counts may be
            // larger than the number of values behind a mean.
            ++(*worse ? days_worse : days_better);
            if (d.figures.mean_score) (*worse ? score_worse : score_better).push_back(*d.figures.mean_score);
            if (d.figures.r_sum) (*worse ? r_worse : r_better).push_back(*d.figures.r_sum);
        }
        // At least three days on each side are required, otherwise a single unusual day would
        // carry the comparison.
        if (days_worse < 3 || days_better < 3) continue;

        ojson evidence = {{"days_worse", days_worse},
                          {"days_better", days_better},
                          {"worse_label", cmp.worse_label},
                          {"better_label", cmp.better_label}};
        std::vector<std::string> parts;
        const auto sw = habit_mean(score_worse);
        const auto sb = habit_mean(score_better);
        if (sw && sb) {
            evidence["execution_score_worse"] = common::py_round(*sw, 1);
            evidence["execution_score_better"] = common::py_round(*sb, 1);
            // The figures enter the evidence either way, but a sentence needs a gap of at least 3
            // points between the unrounded means, in either direction. Means of 70 and 72 produce
            // none.
            if (std::fabs(*sb - *sw) >= 3.0) {
                parts.push_back("tu calidad de ejecución promedio es " + habit_format("%.0f", *sw) + " " +
                                cmp.worse_label + " y " + habit_format("%.0f", *sb) + " " + cmp.better_label);
            }
        }
        // Each day weighs the same here, however many trades it had, because the values averaged
        // are daily sums.
        const auto rw = habit_mean(r_worse);
        const auto rb = habit_mean(r_better);
        if (rw && rb) {
            evidence["r_per_day_worse"] = common::py_round(*rw, 2);
            evidence["r_per_day_better"] = common::py_round(*rb, 2);
            if (std::fabs(*rb - *rw) >= 0.25) {
                parts.push_back("el resultado promedio por día es " + habit_format("%+.2f", *rw) + "R " +
                                cmp.worse_label + " frente a " + habit_format("%+.2f", *rb) + "R " + cmp.better_label);
            }
        }
        // Both gaps were too small or lacked data, so the comparison is dropped along with its
        // evidence.
        if (parts.empty()) continue;
        std::string description = "Según tus check-ins, ";
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (i > 0) description += "; ";
            description += parts[i];
        }
        description += ".";
        const long long total = days_worse + days_better;
        // Depends only on the number of days, not on the size of the gap: 19 days are
        // "preliminar", 20 to 49 "potencial", 50 or more "moderado".
        const char* confidence = total < 20 ? "preliminar" : total < 50 ? "potencial" : "moderado";
        out.push_back(ojson{{"id", cmp.id},
                            {"title", cmp.title},
                            {"description", description},
                            {"evidence", std::move(evidence)},
                            {"confidence", confidence}});
    }
    return out;
}

// ---- Summary ---------------------------------------------------------------------------------

ojson build_summary(std::span<const HabitRule> rules, const CheckinsByDay& checkins,
                    std::span<const TradeRecord> trades, LocalDay today, long long days, long long tz_offset_minutes) {
    // Has to precede the cast to int, which is only known to keep the value once the range is
    // checked.
    check_tz_offset(tz_offset_minutes);
    const int offset = static_cast<int>(tz_offset_minutes);
    const TradesByDay by_day = trades_by_day(trades, offset);
    // A day without trades needs a vector that outlives the lambda's expression; sharing this one
    // lets the reference bind without a copy.
    static const std::vector<const TradeRecord*> kNoTrades;

    auto summary_of = [&](LocalDay day) {
        auto t = by_day.find(day);
        const auto& day_trades = t == by_day.end() ? kNoTrades : t->second;
        auto c = checkins.find(local_day_text(day));
        return day_summary(day, day_trades, rules, c == checkins.end() ? nullptr : &c->second, offset);
    };

    ojson window = ojson::array();
    // Oldest day first, ending with today. With days = 7 it covers today - 6 to today; zero or
    // less gives an empty array.
    for (long long back = days - 1; back >= 0; --back) window.push_back(summary_of(today - back));

    // The discipline streak covers the whole history, not just the window above, so each day with
    // trades or a check-in is summarised for it. Other days could only give null verdicts, which
    // the streak skips.
    std::set<LocalDay> active_days;
    for (const auto& [day, list] : by_day) active_days.insert(day);
    std::vector<LocalDay> checkin_days;
    for (const auto& [text, checkin] : checkins) {
        // Check-ins whose day text does not parse are left out of the streaks.
        if (auto day = parse_local_day(text)) {
            active_days.insert(*day);
            checkin_days.push_back(*day);
        }
    }
    std::vector<ojson> judged;
    judged.reserve(active_days.size());
    for (LocalDay day : active_days) judged.push_back(summary_of(day));

    auto today_checkin = checkins.find(local_day_text(today));
    ojson rule_list = ojson::array();
    // Lists inactive rules too, although day_summary leaves them out of the daily verdicts.
    for (const HabitRule& rule : rules) rule_list.push_back(to_dict(rule));
    return ojson{{"today", summary_of(today)},
                 {"today_checkin", today_checkin == checkins.end() ? ojson(nullptr) : to_dict(today_checkin->second)},
                 {"days", std::move(window)},
                 {"streaks", ojson{{"checkin", to_dict(checkin_streak(checkin_days, today))},
                                   {"discipline", to_dict(discipline_streak(judged))}}},
                 {"insights", habit_insights(checkins, by_day)},
                 {"rules", std::move(rule_list)}};
}

}  // namespace corvane::journal
