/*
 * Turns JSON bodies into typed inputs for the journal manager. Each request type has a static
 * from_body that pulls its fields through a FieldReader, which collects the problems found on the
 * way instead of stopping at the first. The model is returned even when fields failed, so its
 * values count only if the reader holds no problem. Dates pass through a codec of their own, and
 * the rating and plan-adherence rules are applied on both creation and patch, so a change to
 * either must reach both.
 */
#pragma once

// Request bodies of the journal's account, trade, plan and screenshot routes.

#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"

namespace corvane::ui::schemas {

// An ISO 8601 date-time; text without an offset is UTC, one with an offset is converted.
struct JournalInstant {
    // Microseconds in UTC. The wrapper type exists so that the codec below applies to it, and not
    // to every plain integer field.
    common::UtcMicros value = 0;
};

}  // namespace corvane::ui::schemas

namespace corvane::http {

// Specialised here, ahead of the request types, because a specialisation must be declared before
// the first use that would instantiate it.
template <>
struct FieldCodec<ui::schemas::JournalInstant> {
    // Writes `out` only on success; on failure it adds one problem and returns false. For example,
    // "2024-03-01T10:00:00+02:00" is stored as 08:00 UTC, and the same text without the offset as
    // 10:00 UTC.
    static bool read(const common::ojson& v, const Loc& loc, std::vector<ValidationProblem>& sink,
                     ui::schemas::JournalInstant& out) {
        if (v.is_string()) {
            if (auto t = common::parse_iso_instant(v.get<std::string>(), common::OffsetRule::assume_utc)) {
                out.value = *t;
                return true;
            }
            // Text that does not parse and a value that is not text at all get different problem
            // codes, so a client can tell a bad format from a bad type.
            detail::type_problem(v, loc, sink, "datetime_from_date_parsing",
                                 "Input should be a valid datetime, invalid datetime format");
            return false;
        }
        detail::type_problem(v, loc, sink, "datetime_type", "Input should be a valid datetime");
        return false;
    }
};

}  // namespace corvane::http

namespace corvane::ui::schemas {

inline const std::vector<std::string> kFollowedPlanValues = {"yes", "partial", "no"};

namespace detail {

// Accepts 1 to 5, both included, or no rating. The second test of `out` guards the dereference,
// since null is a valid answer that leaves it empty. A rating of 6 passes the lower bound and
// fails the upper one.
inline void read_rating(http::FieldReader& r, std::optional<long long>& out) {
    if (r.optional("execution_rating", out) && out) {
        if (r.ge("execution_rating", *out, 1LL)) r.le("execution_rating", *out, 5LL);
    }
}

inline void read_followed_plan(http::FieldReader& r, std::optional<std::string>& out) {
    if (r.optional("followed_plan", out) && out) r.literal("followed_plan", *out, kFollowedPlanValues);
}

}  // namespace detail

// POST /api/journal/accounts.
struct CreateJournalAccountRequest {
    std::string name;
    std::optional<std::string> broker;
    std::string currency = "USD";
    std::string kind = "live";

    static CreateJournalAccountRequest from_body(http::FieldReader& r) {
        CreateJournalAccountRequest m;
        // The length is checked only once the field was read, so a missing name yields one problem
        // and not a second one about being too short.
        if (r.required("name", m.name, http::kNameText)) r.min_length("name", m.name, 1);
        r.optional("broker", m.broker, http::kNameText);
        r.optional_default("currency", m.currency, http::kNameText);
        // The default "live" is itself in the list, so leaving the field out passes the check.
        if (r.optional_default("kind", m.kind)) r.literal("kind", m.kind, {"live", "backtest"});
        return m;
    }
};

// POST /api/journal/trades.
struct CreateManualTradeRequest {
    ManualTradeInput trade;

    static CreateManualTradeRequest from_body(http::FieldReader& r) {
        CreateManualTradeRequest m;
        ManualTradeInput& t = m.trade;
        if (r.required("symbol", t.symbol, http::kNameText)) r.min_length("symbol", t.symbol, 1);
        if (r.required("direction", t.direction)) r.literal("direction", t.direction, {"long", "short"});
        // Read into the wrapper first so that the date codec runs; the trade itself keeps plain
        // microseconds. If reading fails, the trade's entry time is left as it was.
        JournalInstant entry;
        if (r.required("entry_time", entry)) t.entry_time = entry.value;
        r.required("entry_price", t.entry_price);
        // Strictly above zero: the side of the trade is carried by `direction`, not by the sign of
        // the volume.
        if (r.required("volume", t.volume)) r.gt("volume", t.volume, 0.0);
        r.optional("account_id", t.account_id, http::kNameText);
        std::optional<JournalInstant> exit;
        // An exit time that is absent or null leaves the trade's own untouched, which is how a
        // trade without an exit is entered.
        if (r.optional("exit_time", exit) && exit) t.exit_time = exit->value;
        r.optional("exit_price", t.exit_price);
        r.optional("stop_loss", t.stop_loss);
        r.optional("take_profit", t.take_profit);
        r.optional_default("commission", t.commission);
        r.optional_default("swap", t.swap);
        r.optional("pnl", t.pnl);
        r.optional("setup", t.setup, http::kNameText);
        r.optional("playbook_id", t.playbook_id, http::kNameText);
        detail::read_followed_plan(r, t.followed_plan);
        detail::read_rating(r, t.execution_rating);
        r.optional("notes", t.notes, http::kFreeText);
        r.optional_default("tags", t.tags, http::kNameList);
        return m;
    }
};

// PATCH /api/journal/trades/{trade_id}: only the fields sent change; null clears.
struct PatchTradeRequest {
    // A key is present only if the client sent that field and it was valid; null means clear it.
    // The body {"setup": null, "notes": "x"} gives exactly those two keys, and fields not
    // mentioned must not appear here.
    ojson fields = ojson::object();
    std::optional<std::vector<std::string>> tags;

    static PatchTradeRequest from_body(http::FieldReader& r) {
        PatchTradeRequest m;
        auto text_field = [&](const char* name, http::SizeBound bound) {
            std::optional<std::string> value;
            // has() is what tells a field sent as null from one not sent, since both leave `value`
            // empty. Without it, patching the notes alone could clear the setup.
            if (r.has(name) && r.optional(name, value, bound)) m.fields[name] = value ? ojson(*value) : ojson(nullptr);
        };
        text_field("setup", http::kNameText);
        text_field("notes", http::kFreeText);
        text_field("playbook_id", http::kNameText);
        if (r.has("followed_plan")) {
            std::optional<std::string> value;
            // Null skips the list check because it is a request to clear; a text outside the list
            // adds a problem and is not stored.
            if (r.optional("followed_plan", value) &&
                (!value || r.literal("followed_plan", *value, kFollowedPlanValues))) {
                m.fields["followed_plan"] = value ? ojson(*value) : ojson(nullptr);
            }
        }
        if (r.has("execution_rating")) {
            std::optional<long long> value;
            // Same pattern with the range 1 to 5: null goes straight through, 0 stops at the lower
            // bound, and only an accepted number reaches `fields`.
            if (r.optional("execution_rating", value) &&
                (!value || (r.ge("execution_rating", *value, 1LL) && r.le("execution_rating", *value, 5LL)))) {
                m.fields["execution_rating"] = value ? ojson(*value) : ojson(nullptr);
            }
        }
        r.optional("tags", m.tags, http::kNameList);
        return m;
    }
};

// POST /api/journal/trades/{trade_id}/plan: the whole plan, defaults included.
struct TradePlanRequest {
    TradePlanInput plan;

    static TradePlanRequest from_body(http::FieldReader& r) {
        TradePlanRequest m;
        r.optional("planned_entry", m.plan.planned_entry);
        r.optional("planned_sl", m.plan.planned_sl);
        r.optional("planned_tp", m.plan.planned_tp);
        r.optional("planned_risk_pct", m.plan.planned_risk_pct);
        r.optional("planned_rr", m.plan.planned_rr);
        r.optional_default("rules", m.plan.rules, http::kFreeTextList);
        read_objects(r, "checklist", m.plan.checklist);
        return m;
    }

    // A list of free-form objects.
    static void read_objects(http::FieldReader& r, const char* name, ojson& out) {
        // Reads into a local value so that `out` keeps its default when the field is absent or is
        // not a list.
        ojson value = ojson::array();
        if (!r.optional_default(name, value, http::kFreeTextList) || !r.has(name)) return;
        if (!value.is_array()) {
            r.add_problem(r.child_loc(name), "Input should be a valid list", "list_type", value);
            return;
        }
        int index = 0;
        // Goes on after a bad item so that each one is reported with its position: [{}, 3, "x"]
        // gives problems at indexes 1 and 2.
        for (const auto& item : value) {
            if (!item.is_object()) {
                http::Loc loc = r.child_loc(name);
                loc.emplace_back(index);
                r.add_problem(std::move(loc), "Input should be a valid dictionary", "dict_type", item);
            }
            ++index;
        }
        // Moved only after the loop, which still refers to the items. The list is handed over even
        // if some items were refused; the recorded problems mark the body as invalid.
        out = std::move(value);
    }
};

// PATCH /api/journal/trades/{trade_id}/screenshots/{screenshot_id}.
struct ScreenshotAnnotationsRequest {
    // Without the field this stays an empty array, and that is what the handler passes on as the
    // new annotations.
    ojson annotations = ojson::array();

    static ScreenshotAnnotationsRequest from_body(http::FieldReader& r) {
        ScreenshotAnnotationsRequest m;
        TradePlanRequest::read_objects(r, "annotations", m.annotations);
        return m;
    }
};

}  // namespace corvane::ui::schemas
