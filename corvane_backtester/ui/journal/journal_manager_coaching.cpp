// The journal manager's coaching records: habit rules with daily check-ins and the habits summary,
// missed trades, goals recomputed on every read, progress levels and milestones.

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/goals.hpp"
#include "corvane_backtester/journal/habits.hpp"
#include "corvane_backtester/journal/milestones.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"

namespace corvane::ui {

using journal::JournalError;
using journal::JournalValueError;

namespace {

// The keys `update_goal` accepts; a body with another key is refused whole. `metric`, `value`,
// `window_trades` and `threshold` are not top-level keys here: they travel inside `target`.
constexpr std::array<std::string_view, 5> kCoachingGoalEditable = {"status", "target", "category", "end_date",
                                                                   "description"};
// Editable keys that may be left out of an update but not sent as null. `end_date` is the one
// editable key missing here, so a null `end_date` passes through to the store.
constexpr std::array<std::string_view, 4> kCoachingGoalRequired = {"status", "target", "category", "description"};
// `habits_summary` clamps its day count to these bounds instead of refusing it: 0 becomes 1 and
// 500 becomes 120.
constexpr long long kCoachingMinSummaryDays = 1;
constexpr long long kCoachingMaxSummaryDays = 120;

// Works for a container of any record type that has a `journal::to_dict` overload. Starting from
// an explicit array makes an empty container give `[]` and not null.
template <class Records>
ojson coaching_list(const Records& records) {
    ojson out = ojson::array();
    for (const auto& r : records) out.push_back(journal::to_dict(r));
    return out;
}

// Lenient reader: a missing key, a null and a value of another type all come back as nullopt, so
// callers cannot tell them apart. Where that difference matters, as for the metric in
// `coaching_target`, the caller looks at the body again.
std::optional<std::string> coaching_text(const ojson& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Same leniency as `coaching_text`. Integers and decimals both count as numbers, but a numeric
// string such as "90" does not and reads as absent.
std::optional<double> coaching_number(const ojson& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// An ISO 8601 field of a body, as a UTC instant; text that is no date is refused.
std::optional<common::UtcMicros> coaching_instant(const ojson& body, const char* key) {
    // Absent and null both mean "not given" and return nullopt; whether that is acceptable is left
    // to the caller. Any other value has to parse, so a number or an unreadable text throws here.
    // Text without an offset is taken as UTC.
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    std::optional<common::UtcMicros> t;
    if (it->is_string()) t = common::parse_iso_instant(it->get<std::string>(), common::OffsetRule::assume_utc);
    if (!t) throw JournalValueError(std::string("el campo '") + key + "' debe ser una fecha ISO 8601");
    return t;
}

// Being `[[noreturn]]` lets callers use it as a guard: `create_missed_trade` dereferences its
// optional right after the check that calls this.
[[noreturn]] void coaching_null_field(std::string_view name) {
    throw JournalValueError("el campo '" + std::string(name) + "' no puede ser nulo");
}

// The target of a goal from its fields: value 90 and a window of 20 trades unless sent, a null
// window an open-ended goal, the metric's default threshold unless one is sent.
ojson coaching_target(const ojson& fields) {
    const auto metric = coaching_text(fields, "metric");
    // A missing metric and one that is not text are both refused here, since no default exists for
    // it. The offending value is appended to the message as JSON, so a metric of 5 ends it with
    // `5`, while an absent key adds nothing.
    if (!metric) {
        auto it = fields.find("metric");
        throw JournalValueError(journal::kUnknownGoalMetricPrefix +
                                (it == fields.end() ? std::string() : common::dump_compact(*it)));
    }
    // The default holds only while the key is absent. Once `window_trades` is sent, an integer is
    // used as it is, a decimal loses its fraction (12.9 gives 12), and null or any other
    // non-number clears the window.
    std::optional<long long> window = journal::kDefaultGoalWindowTrades;
    if (auto it = fields.find("window_trades"); it != fields.end()) {
        if (it->is_number_integer()) {
            window = it->get<long long>();
        } else if (it->is_number()) {
            window = static_cast<long long>(it->get<double>());
        } else {
            window.reset();
        }
    }
    return journal::goal_target(*metric, coaching_number(fields, "value").value_or(journal::kDefaultGoalValue), window,
                                coaching_number(fields, "threshold"));
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

journal::Account JournalManager::coaching_account(const std::optional<std::string>& account_id) {
    // No id and an empty id both mean the default account, which is obtained from the store. An id
    // that is given but unknown throws and never falls back to the default, so a mistyped id
    // cannot silently read or write another account's data.
    if (!account_id || account_id->empty()) return store_.ensure_default_account();
    auto account = store_.get_account(*account_id);
    if (!account) throw JournalError(journal::kUnknownAccountPrefix + *account_id);
    return *account;
}

std::string JournalManager::coaching_owner_id(const ojson& body) {
    // A record under an unknown account would be an orphan that no per-account view shows.
    return coaching_account(coaching_text(body, "account_id")).id;
}

// Selects against the generation current at the time of the call. The id is not checked for
// existence here; callers that take it from a request body resolve it first through
// `coaching_owner_id`.
JournalManager::TradeSelection JournalManager::coaching_account_trades(const std::string& account_id) {
    journal::TradeFilters filters;
    filters.account_id = account_id;
    return select_trades(trades_generation(), filters);
}

// Writes as well as computes: the fresh progress is saved on every call, which is why reading a
// goal also updates it. The goal must already be in the store, because the result is what
// `update_goal` returns for its id. `trades` should be the trades of the goal's own account, as
// every caller here passes.
ojson JournalManager::recompute_goal(const journal::Goal& goal, std::span<const journal::TradeRecord> trades) {
    const journal::GoalProgress progress = journal::compute_goal_progress(goal, trades);
    ojson fields = {{"progress", journal::to_dict(progress)}};
    const std::string status = journal::resolve_goal_status(goal, progress);
    // The status is sent only when the resolved one differs from the one in `goal`, so an
    // unchanged status is not rewritten.
    if (status != goal.status) fields["status"] = status;
    return journal::to_dict(store_.update_goal(goal.id, fields));
}

// ---- Habits ----------------------------------------------------------------------------------

ojson JournalManager::list_habit_rules() { return coaching_list(store_.list_habit_rules()); }

ojson JournalManager::create_habit_rule(const std::string& name, const std::string& kind,
                                        const std::optional<double>& value) {
    return journal::to_dict(store_.create_habit_rule(journal::make_habit_rule(name, kind, value)));
}

ojson JournalManager::update_habit_rule(const std::string& rule_id, const ojson& fields) {
    // The stored rule is needed before the write, because whether a value is valid depends on the
    // rule's kind and the request need not carry it. An unknown id throws before anything changes.
    const auto rules = store_.list_habit_rules();
    auto rule = std::find_if(rules.begin(), rules.end(), [&](const journal::HabitRule& r) { return r.id == rule_id; });
    if (rule == rules.end()) throw journal::HabitRuleNotFoundError(rule_id);
    ojson changes = fields;
    // Validation runs only if `value` was sent, so an update that just renames a rule skips it. A
    // null or non-numeric value is validated as "no value".
    if (auto it = fields.find("value"); it != fields.end()) {
        journal::validate_rule(rule->kind, it->is_number() ? std::optional(it->get<double>()) : std::nullopt);
        if (!rule->measurable()) changes["value"] = nullptr;  // as on creation: a manual rule has none
    }
    return journal::to_dict(store_.update_habit_rule(rule_id, changes));
}

bool JournalManager::delete_habit_rule(const std::string& rule_id) { return store_.delete_habit_rule(rule_id); }

ojson JournalManager::get_checkin(const std::string& day) {
    auto checkin = store_.get_checkin(day);
    return checkin ? journal::to_dict(*checkin) : ojson(nullptr);
}

// The record is built from the body alone, and no earlier check-in for the day is read first. A
// field that is absent or of the wrong type is not refused; it keeps the default of
// `DailyCheckin`. The day comes from the parameter, so a `day` in the body has no effect.
ojson JournalManager::save_checkin(const std::string& day, const ojson& body) {
    journal::DailyCheckin c;
    c.day = day;
    c.sleep_hours = coaching_number(body, "sleep_hours");
    if (auto it = body.find("mood"); it != body.end() && it->is_number()) c.mood = it->get<long long>();
    if (auto it = body.find("news_checked"); it != body.end() && it->is_boolean()) c.news_checked = it->get<bool>();
    if (auto it = body.find("has_plan"); it != body.end() && it->is_boolean()) c.has_plan = it->get<bool>();
    c.manual_rules = ojson::object();
    // Each entry is reduced to a boolean: a boolean stays as sent, null becomes false, and any
    // other value becomes true. So `{"a": false, "b": null, "c": "x"}` is stored as a false, b
    // false, c true.
    if (auto it = body.find("manual_rules"); it != body.end() && it->is_object()) {
        for (auto rule = it->begin(); rule != it->end(); ++rule) {
            c.manual_rules[rule.key()] = rule->is_boolean() ? rule->get<bool>() : !rule->is_null();
        }
    }
    c.note = coaching_text(body, "note");
    // An empty note is turned into no note, so the two are stored alike.
    if (c.note && c.note->empty()) c.note.reset();
    journal::validate_checkin(c);
    return journal::to_dict(store_.upsert_checkin(c));
}

ojson JournalManager::habits_summary(const std::optional<std::string>& account_id, long long days,
                                     long long tz_offset_minutes, const std::optional<std::string>& today) {
    // Checked before the offset is narrowed to `int` for `local_day_of` below.
    journal::check_tz_offset(tz_offset_minutes);
    journal::LocalDay today_day = 0;
    // A day sent by the caller fixes where the summary ends and must parse. Without one, the
    // current UTC time is shifted by the offset to find the user's local day, which can differ
    // from the UTC day around midnight.
    if (today) {
        const auto parsed = journal::parse_local_day(*today);
        if (!parsed) throw journal::HabitValidationError(journal::kBadCheckinDay);
        today_day = *parsed;
    } else {
        today_day = journal::local_day_of(common::now_utc(), static_cast<int>(tz_offset_minutes));
    }

    TradeSelection trades;
    // Naming an account takes its trades as they are, so a backtest account can still be
    // summarised by asking for it. The practice filter below applies only when no account is
    // named.
    if (account_id && !account_id->empty()) {
        trades = coaching_account_trades(*account_id);
    } else {
        // Practice on past data does not count towards real-trading discipline.
        std::set<std::string> practice_accounts;
        // Practice trades are recognised in two ways: by an account of kind `backtest`, or by the
        // trade's own source, which catches manual backtest trades recorded under another account.
        // The ids are collected once so that the per-trade test is a set lookup.
        for (const auto& a : store_.list_accounts()) {
            if (a.kind == "backtest") practice_accounts.insert(a.id);
        }
        trades = select_trades(trades_generation(), [&](const journal::TradeRecord& t) {
            return practice_accounts.count(t.account_id) == 0 && t.source != "manual_backtest";
        });
    }
    journal::CheckinsByDay checkins;
    for (auto& c : store_.list_checkins()) checkins.emplace(c.day, std::move(c));
    const auto rules = store_.list_habit_rules();
    return journal::build_summary(rules, checkins, trades.trades(), today_day,
                                  std::clamp(days, kCoachingMinSummaryDays, kCoachingMaxSummaryDays),
                                  tz_offset_minutes);
}

// ---- Missed trades ---------------------------------------------------------------------------

ojson JournalManager::create_missed_trade(const ojson& body) {
    journal::MissedTrade m;
    m.id = journal::new_id();
    m.account_id = coaching_owner_id(body);
    m.instrument = coaching_text(body, "instrument").value_or("");
    const auto occurred = coaching_instant(body, "occurred_at");
    // Only absence or null reaches this line, since `coaching_instant` has already thrown for an
    // unreadable date. The field is required and has no fallback to the current time.
    if (!occurred) coaching_null_field("occurred_at");
    m.occurred_at = *occurred;
    m.created_at = common::now_utc();
    m.setup = coaching_text(body, "setup");
    m.playbook_id = coaching_text(body, "playbook_id");
    m.screenshot_path = coaching_text(body, "screenshot_path");
    m.reason = coaching_text(body, "reason");
    m.hypothetical_result_r = coaching_number(body, "hypothetical_result_r");
    return journal::to_dict(store_.create_missed_trade(m));
}

ojson JournalManager::list_missed_trades() { return coaching_list(store_.list_missed_trades()); }

ojson JournalManager::get_missed_trade(const std::string& missed_id) {
    auto missed = store_.get_missed_trade(missed_id);
    if (!missed) throw journal::MissedTradeNotFoundError(missed_id);
    return journal::to_dict(*missed);
}

ojson JournalManager::update_missed_trade(const std::string& missed_id, const ojson& fields) {
    // The store reads `occurred_at` text as an instant and refuses nulls for the required fields
    // before it writes.
    return journal::to_dict(store_.update_missed_trade(missed_id, fields));
}

bool JournalManager::delete_missed_trade(const std::string& missed_id) { return store_.delete_missed_trade(missed_id); }

// ---- Goals -----------------------------------------------------------------------------------

ojson JournalManager::list_goal_metrics() { return journal::list_goal_metrics(); }

ojson JournalManager::goal_from_insight(const ojson& insight) { return journal::goal_from_insight(insight); }

ojson JournalManager::create_goal(const ojson& body) {
    journal::Goal g;
    g.id = journal::new_id();
    g.account_id = coaching_owner_id(body);
    g.category = coaching_text(body, "category").value_or("");
    g.description = coaching_text(body, "description").value_or("");
    // Parsed before anything is stored, as is the target, so a bad date or an unknown metric
    // leaves no goal behind.
    const auto start = coaching_instant(body, "start_date");
    const auto target = body.find("target");
    // A missing target, or one that is not an object, is replaced by an empty object, which
    // `coaching_target` then refuses because it holds no metric.
    g.target = coaching_target(target != body.end() && target->is_object() ? *target : ojson::object());
    // One clock reading serves both timestamps and, when no start date was sent, the start date
    // too, so the three are equal on a new goal.
    g.created_at = g.updated_at = common::now_utc();
    g.start_date = start.value_or(g.created_at);
    g.source_insight_id = coaching_text(body, "source_insight_id");
    // Has to come before `recompute_goal`, which updates the goal by id. The answer therefore
    // already carries progress and a resolved status.
    store_.create_goal(g);
    return recompute_goal(g, coaching_account_trades(g.account_id).trades());
}

ojson JournalManager::list_goals(const std::optional<std::string>& account_id,
                                 const std::optional<std::string>& status) {
    // Selections are kept per account for the length of this call, so ten goals spread over two
    // accounts need two selections and not ten.
    std::map<std::string, TradeSelection> trades_of;
    ojson out = ojson::array();
    for (const auto& goal : store_.list_goals(account_id, status)) {
        auto it = trades_of.find(goal.account_id);
        if (it == trades_of.end())
            it = trades_of.emplace(goal.account_id, coaching_account_trades(goal.account_id)).first;
        out.push_back(recompute_goal(goal, it->second.trades()));
    }
    return out;
}

ojson JournalManager::get_goal(const std::string& goal_id) {
    auto goal = store_.get_goal(goal_id);
    if (!goal) throw journal::GoalNotFoundError(goal_id);
    return recompute_goal(*goal, coaching_account_trades(goal->account_id).trades());
}

ojson JournalManager::update_goal(const std::string& goal_id, const ojson& fields) {
    // Refused keys are gathered first, so one error names them all. Sorting makes the message
    // independent of the order in which the keys were sent.
    std::vector<std::string> refused;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (std::find(kCoachingGoalEditable.begin(), kCoachingGoalEditable.end(), it.key()) ==
            kCoachingGoalEditable.end()) {
            refused.push_back(it.key());
        }
    }
    if (!refused.empty()) {
        std::sort(refused.begin(), refused.end());
        throw JournalValueError(journal::kNotEditableFromApiPrefix + common::py_repr_list(refused));
    }
    // Body checks come before the goal is looked up, so a null in a required field is reported
    // even when the id is unknown. Leaving the key out is fine and keeps the stored value.
    for (std::string_view name : kCoachingGoalRequired) {
        auto it = fields.find(name);
        if (it != fields.end() && it->is_null()) coaching_null_field(name);
    }
    auto goal = store_.get_goal(goal_id);
    if (!goal) throw journal::GoalNotFoundError(goal_id);

    ojson changes = fields;
    if (auto sent = fields.find("target"); sent != fields.end()) {
        if (!sent->is_object()) throw JournalValueError("el campo 'target' debe ser un objeto");
        // The fields sent change; the rest of the stored target stays.
        ojson merged = goal->target.is_object() ? goal->target : ojson::object();
        for (auto it = sent->begin(); it != sent->end(); ++it) merged[it.key()] = it.value();
        // A threshold belongs to its metric: a new metric without one takes its own default.
        const ojson stored_metric = goal->target.is_object() ? goal->target.value("metric", ojson(nullptr)) : ojson();
        // Sending the stored metric again keeps the stored threshold, because only a metric that
        // differs clears it. The null set here reads as "not sent" in `coaching_target`.
        if (sent->contains("metric") && !sent->contains("threshold") && stored_metric != sent->at("metric")) {
            merged["threshold"] = nullptr;
        }
        // The merged object goes through the same construction as on creation, so a changed target
        // meets the same metric check and defaults as a new one.
        changes["target"] = coaching_target(merged);
    }
    // The date is rewritten in UTC before it is stored: 10:00 at +02:00 becomes 08:00 UTC. Null
    // was ruled out by the condition and bad text throws, so the dereference always has a value.
    if (auto end = fields.find("end_date"); end != fields.end() && !end->is_null()) {
        changes["end_date"] = common::iso_utc(*coaching_instant(fields, "end_date"));
    }
    // Progress is computed from the goal the store returns, not the one read earlier, so a new
    // target or status counts at once.
    const journal::Goal stored = store_.update_goal(goal_id, changes);
    return recompute_goal(stored, coaching_account_trades(stored.account_id).trades());
}

bool JournalManager::delete_goal(const std::string& goal_id) { return store_.delete_goal(goal_id); }

// ---- Progress and milestones -----------------------------------------------------------------

JsonText JournalManager::progress(const std::optional<std::string>& account_id) {
    // Read once and used both for the shared view and for selecting trades inside it, so the view
    // is labelled with the generation its trades were selected for.
    const std::uint64_t generation = trades_generation();
    const journal::Account account = coaching_account(account_id);
    // The key uses the resolved account id, so a request without an account and one naming the
    // default account share the same view.
    return shared_view(generation, "progress|" + account.id, [&] {
        journal::TradeFilters filters;
        filters.account_id = account.id;
        ojson out = journal::compute_progress(select_trades(generation, filters).trades());
        out["account_id"] = account.id;
        return out;
    });
}

JsonText JournalManager::milestones(const std::optional<std::string>& account_id) {
    const std::uint64_t generation = trades_generation();
    const journal::Account account = coaching_account(account_id);
    const long long weekly_reviews = store_.count_weekly_reviews(account.id);
    const std::vector<journal::Playbook> playbooks = store_.list_playbooks();
    // The result also depends on the review count and the playbooks, so both are part of the key:
    // another weekly review or an edited playbook gives a different key even under the same
    // generation. With account `a1` and three reviews it starts `milestones|a1|3`, followed by the
    // JSON of each playbook.
    std::string key = "milestones|" + account.id + "|" + std::to_string(weekly_reviews);
    for (const auto& p : playbooks) key += "|" + common::dump_tight(journal::to_dict(p));
    return shared_view(generation, key, [&] {
        journal::TradeFilters filters;
        filters.account_id = account.id;
        // Held in a named local because a span owns nothing, and `trades` is read over several
        // statements below.
        const TradeSelection selection = select_trades(generation, filters);
        const std::span<const journal::TradeRecord> trades = selection.trades();
        std::vector<journal::Milestone> list = journal::compute_account_milestones(trades, weekly_reviews);
        std::map<std::string, std::vector<journal::TradeRecord>> by_playbook;
        for (const auto& t : trades) {
            // Trades without a playbook are left out of this grouping but have already counted
            // towards the account milestones.
            if (t.playbook_id) by_playbook[*t.playbook_id].push_back(t);
        }
        // Walking the playbooks, not the groups, gives their milestones the order of the store's
        // list and ignores trades whose playbook is no longer in it. A playbook without trades
        // adds no milestone, so `total_count` can grow: with four playbooks, three of them traded,
        // it is the account milestones plus three.
        for (const auto& playbook : playbooks) {
            auto it = by_playbook.find(playbook.id);
            if (it != by_playbook.end()) list.push_back(journal::compute_playbook_milestone(playbook, it->second));
        }
        ojson items = ojson::array();
        long long unlocked = 0;
        for (const auto& m : list) {
            unlocked += m.unlocked ? 1 : 0;
            items.push_back(journal::to_dict(m));
        }
        return ojson{{"account_id", account.id},
                     {"milestones", std::move(items)},
                     {"unlocked_count", unlocked},
                     {"total_count", static_cast<long long>(list.size())}};
    });
}

}  // namespace corvane::ui
