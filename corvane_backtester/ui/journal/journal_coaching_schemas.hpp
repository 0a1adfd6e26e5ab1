/*
 * Reads request bodies into small structs, each through a static from_body that takes its fields
 * from an http::FieldReader. A failed read or check does not make from_body throw here: the struct
 * still comes back, lacking or holding the bad value, so it may be used only when the reader found
 * no problem. The helpers in `coaching` carry the PATCH rule that a field left out and a field
 * sent as null are different things. The names given to the reader double as keys of the resulting
 * JSON, so renaming one changes both the request format and what the manager receives.
 */
#pragma once

// Request bodies of the journal's habit, missed-trade and goal routes. Each becomes the JSON
// object the manager takes, date-times as ISO 8601 UTC text; PATCH bodies keep only the fields
// sent (null included).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/journal/journal_schemas.hpp"

namespace corvane::ui::schemas {

// Checked only when a rule is created; the PATCH body does not read `kind`, so a rule's kind
// cannot be changed through it.
inline const std::vector<std::string> kHabitRuleKinds = {"max_trades_per_day", "stop_after_losses", "max_daily_loss_r",
                                                         "manual"};
// These spellings are what clients send and what the manager gets, unchanged. Altering one refuses
// requests that still use the old word.
inline const std::vector<std::string> kGoalCategories = {"disciplina", "riesgo",        "consistencia", "entrada",
                                                         "salida",     "calidad_datos", "cumplimiento"};
// Read only by the goal PATCH; the creation body takes no status.
inline const std::vector<std::string> kGoalStatuses = {"active", "completed", "abandoned"};
// Shared by the create and PATCH bodies of missed trades, so both hold a text to the same size
// bound.
inline constexpr std::pair<const char*, http::SizeBound> kMissedTradeTexts[] = {{"account_id", http::kNameText},
                                                                                {"setup", http::kNameText},
                                                                                {"playbook_id", http::kNameText},
                                                                                {"screenshot_path", http::kFreeText},
                                                                                {"reason", http::kFreeText}};

namespace coaching {

// Copies a present field (null included) into `out` when it reads as T and passes `check`.
template <class T, class Check>
void sent_field(http::FieldReader& r, const char* name, common::ojson& out, http::SizeBound bound, Check check) {
    // A field left out leaves no key in `out`, which is how the manager learns that it should not
    // change.
    if (!r.has(name)) return;
    std::optional<T> value;
    // A failed read must end here: `value` would still be empty, and the next test would take it
    // for a null and store that.
    if (!r.optional(name, value, bound)) return;
    if (!value) {
        // Null skips `check`, which therefore needs to handle real values only.
        out[name] = nullptr;
    } else if (check(*value)) {
        out[name] = *value;
    }
}

// The form without a check. T has to be named at the call, since no argument reveals it.
template <class T>
void sent_field(http::FieldReader& r, const char* name, common::ojson& out, http::SizeBound bound = {}) {
    sent_field<T>(r, name, out, bound, [](const T&) { return true; });
}

// A present date-time field (or null), as UTC text.
inline void sent_instant(http::FieldReader& r, const char* name, common::ojson& out) {
    // Without this test a field left out would look like a null below and would be written as one.
    if (!r.has(name)) return;
    std::optional<JournalInstant> value;
    if (!r.optional(name, value)) return;
    // Both branches are wrapped in ojson because the conditional operator needs a common type.
    out[name] = value ? common::ojson(common::iso_utc(value->value)) : common::ojson(nullptr);
}

// The one rule for habit names, 1 to 120, used by creation and PATCH alike. An empty name stops at
// the first check.
inline bool read_name(http::FieldReader& r, const std::string& name) {
    return r.min_length("name", name, 1) && r.max_length("name", name, 120);
}

// The target fields of a goal; `fill_defaults` gives the ones not sent their defaults.
inline common::ojson read_goal_target(http::FieldReader& r, bool fill_defaults) {
    common::ojson t = common::ojson::object();
    std::string metric;
    // The metric is required in both modes: a PATCH that only moves the value to 80 still has to
    // name the metric within its target.
    if (r.required("metric", metric, http::kNameText) && r.min_length("metric", metric, 1)) t["metric"] = metric;
    if (fill_defaults) {
        // The default of 90 stands when no value was sent. Both ends of the range count, so 0 and
        // 100 pass.
        double value = 90.0;
        if (r.optional_default("value", value) && r.ge("value", value, 0.0) && r.le("value", value, 100.0)) {
            t["value"] = value;
        }
        // Three cases are kept apart: not sent gives 20, an explicit null gives null, and 5 gives
        // 5. The read is made only for a field that is present, so that leaving it out keeps the
        // 20.
        std::optional<long long> window = 20;
        if (r.has("window_trades")) r.optional("window_trades", window);
        // Null passes, while a number has to be above zero: 1 is the smallest window and 0 is
        // refused.
        if (window && !r.gt("window_trades", *window, 0LL)) return t;
        t["window_trades"] = window ? common::ojson(*window) : common::ojson(nullptr);
        // Here a threshold left out and one sent as null come to the same, a null in the target.
        std::optional<double> threshold;
        r.optional("threshold", threshold);
        t["threshold"] = threshold ? common::ojson(*threshold) : common::ojson(nullptr);
        return t;
    }
    // The guard keeps the 90.0 below from leaking into a PATCH: without it, a request that changes
    // only the window would also reset the value.
    if (r.has("value")) {
        double value = 90.0;
        if (r.optional_default("value", value) && r.ge("value", value, 0.0) && r.le("value", value, 100.0)) {
            t["value"] = value;
        }
    }
    // Null goes through without the check and is stored, as in the filled-in form; a number must
    // be above zero.
    sent_field<long long>(r, "window_trades", t, {}, [&](long long w) { return r.gt("window_trades", w, 0LL); });
    sent_field<double>(r, "threshold", t);
    return t;
}

}  // namespace coaching

// POST /api/journal/habits/rules.
struct HabitRuleRequest {
    std::string name;
    std::string kind;
    // Empty when not sent or null. No link between `kind` and the need for a value is enforced in
    // this struct.
    std::optional<double> value;

    static HabitRuleRequest from_body(http::FieldReader& r) {
        HabitRuleRequest m;
        // The length is checked only once the name was read, so a missing name is not reported as
        // too short as well.
        if (r.required("name", m.name)) coaching::read_name(r, m.name);
        if (r.required("kind", m.kind)) r.literal("kind", m.kind, kHabitRuleKinds);
        r.optional("value", m.value);
        return m;
    }
};

// PATCH /api/journal/habits/rules/{rule_id}.
struct HabitRulePatchRequest {
    common::ojson fields = common::ojson::object();

    static HabitRulePatchRequest from_body(http::FieldReader& r) {
        HabitRulePatchRequest m;
        // The length rule applies to a text only; a null name is copied into the fields for the
        // manager to judge.
        coaching::sent_field<std::string>(r, "name", m.fields, {},
                                          [&](const std::string& name) { return coaching::read_name(r, name); });
        coaching::sent_field<double>(r, "value", m.fields);
        coaching::sent_field<bool>(r, "active", m.fields);
        return m;
    }
};

// PUT /api/journal/habits/checkins/{day}: the whole check-in of the day.
struct DailyCheckinRequest {
    common::ojson checkin = common::ojson::object();

    static DailyCheckinRequest from_body(http::FieldReader& r) {
        DailyCheckinRequest m;
        common::ojson& c = m.checkin;
        std::optional<double> sleep;
        // Null and left out are treated alike in this body: the key stays absent. The test of
        // `sleep` has to come before it is dereferenced. The limits are inclusive, so 0 and 24
        // hours pass and 24.5 does not.
        if (r.optional("sleep_hours", sleep) && sleep && r.ge("sleep_hours", *sleep, 0.0) &&
            r.le("sleep_hours", *sleep, 24.0)) {
            c["sleep_hours"] = *sleep;
        }
        std::optional<long long> mood;
        // Whole numbers from 1 to 5, both included.
        if (r.optional("mood", mood) && mood && r.ge("mood", *mood, 1LL) && r.le("mood", *mood, 5LL)) c["mood"] = *mood;
        std::optional<bool> news;
        if (r.optional("news_checked", news) && news) c["news_checked"] = *news;
        std::optional<bool> plan;
        if (r.optional("has_plan", plan) && plan) c["has_plan"] = *plan;
        std::map<std::string, bool> manual;
        // Unlike the other keys, this one is written even when nothing was sent, as an empty
        // object. The map sorts the rule ids, so their order in the request is not kept.
        if (r.optional_default("manual_rules", manual, http::kNameList)) {
            common::ojson rules = common::ojson::object();
            for (const auto& [id, kept] : manual) rules[id] = kept;
            c["manual_rules"] = std::move(rules);
        }
        std::optional<std::string> note;
        if (r.optional("note", note) && note && r.max_length("note", *note, 2000)) c["note"] = *note;
        return m;
    }
};

// POST /api/journal/missed-trades.
struct CreateMissedTradeRequest {
    common::ojson missed = common::ojson::object();

    static CreateMissedTradeRequest from_body(http::FieldReader& r) {
        CreateMissedTradeRequest m;
        common::ojson& o = m.missed;
        std::string instrument;
        if (r.required("instrument", instrument, http::kNameText) && r.min_length("instrument", instrument, 1)) {
            o["instrument"] = instrument;
        }
        JournalInstant occurred;
        if (r.required("occurred_at", occurred)) o["occurred_at"] = common::iso_utc(occurred.value);
        // One loop reads every optional text with its own bound. Null is dropped, not stored,
        // since a new record has no earlier value to clear.
        for (const auto& [name, bound] : kMissedTradeTexts) {
            std::optional<std::string> text;
            if (r.optional(name, text, bound) && text) o[name] = *text;
        }
        std::optional<double> result;
        if (r.optional("hypothetical_result_r", result) && result) o["hypothetical_result_r"] = *result;
        return m;
    }
};

// PATCH /api/journal/missed-trades/{missed_id}.
struct PatchMissedTradeRequest {
    common::ojson fields = common::ojson::object();

    static PatchMissedTradeRequest from_body(http::FieldReader& r) {
        PatchMissedTradeRequest m;
        coaching::sent_field<std::string>(r, "instrument", m.fields, http::kNameText);
        for (const auto& [name, bound] : kMissedTradeTexts) {
            // Compared as string_view because `!=` on two const char* would compare addresses.
            // Skipping account_id means this PATCH cannot move a missed trade to another account.
            if (std::string_view(name) != "account_id") coaching::sent_field<std::string>(r, name, m.fields, bound);
        }
        coaching::sent_instant(r, "occurred_at", m.fields);
        coaching::sent_field<double>(r, "hypothetical_result_r", m.fields);
        return m;
    }
};

// The target of a new goal, defaults filled in.
struct GoalTargetRequest {
    common::ojson target;

    // A type of its own lets the reader parse the nested object through from_body; the flag is all
    // that sets it apart from GoalTargetPatch.
    static GoalTargetRequest from_body(http::FieldReader& r) { return {coaching::read_goal_target(r, true)}; }
};

// The target of a goal's PATCH: only the fields sent.
struct GoalTargetPatch {
    common::ojson target;

    static GoalTargetPatch from_body(http::FieldReader& r) { return {coaching::read_goal_target(r, false)}; }
};

// POST /api/journal/goals.
struct CreateGoalRequest {
    common::ojson goal = common::ojson::object();

    static CreateGoalRequest from_body(http::FieldReader& r) {
        CreateGoalRequest m;
        common::ojson& g = m.goal;
        std::string category;
        if (r.required("category", category) && r.literal("category", category, kGoalCategories)) {
            g["category"] = category;
        }
        std::string description;
        if (r.required("description", description, http::kFreeText) && r.min_length("description", description, 1)) {
            g["description"] = description;
        }
        GoalTargetRequest target;
        if (r.required("target", target)) g["target"] = target.target;
        // start_date is read as plain text with a size bound; whether it is a date is not checked
        // here.
        for (const char* name : {"account_id", "start_date", "source_insight_id"}) {
            std::optional<std::string> text;
            if (r.optional(name, text, http::kNameText) && text) g[name] = *text;
        }
        return m;
    }
};

// PATCH /api/journal/goals/{goal_id}.
struct PatchGoalRequest {
    common::ojson fields = common::ojson::object();

    static PatchGoalRequest from_body(http::FieldReader& r) {
        PatchGoalRequest m;
        coaching::sent_field<std::string>(r, "category", m.fields, {}, [&](const std::string& c) {
            return r.literal("category", c, kGoalCategories);
        });
        coaching::sent_field<std::string>(r, "description", m.fields, http::kFreeText);
        // Left out keeps the target untouched, null stores null, and an object stores only its
        // sent keys, without the creation defaults.
        if (r.has("target")) {
            std::optional<GoalTargetPatch> target;
            if (r.optional("target", target)) m.fields["target"] = target ? target->target : common::ojson(nullptr);
        }
        // Bounded text like start_date at creation, with null allowed.
        coaching::sent_field<std::string>(r, "end_date", m.fields, http::kNameText);
        coaching::sent_field<std::string>(r, "status", m.fields, {},
                                          [&](const std::string& s) { return r.literal("status", s, kGoalStatuses); });
        return m;
    }
};

// POST /api/journal/goals/from-insight: the insight as the insights route answered it.
struct GoalFromInsightRequest {
    common::ojson insight = common::ojson::object();

    static GoalFromInsightRequest from_body(http::FieldReader& r) {
        GoalFromInsightRequest m;
        // Built by the insights route with every trade it counts: only its texts are bounded.
        if (r.required("insight", m.insight, http::kFreeText) && !m.insight.is_object()) {
            // The read accepts any JSON value, so a list such as [] gets this far and is refused
            // here. A failed read skips this, which avoids a second problem for the same field.
            r.add_problem(r.child_loc("insight"), "Input should be a valid dictionary", "dict_type", m.insight);
        }
        return m;
    }
};

}  // namespace corvane::ui::schemas
