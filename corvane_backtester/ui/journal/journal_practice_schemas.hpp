/*
 * Turns JSON bodies into the typed inputs that the journal manager takes, checking them on the
 * way. Each request type has a from_body that reads its fields through a FieldReader; a bad field
 * is recorded there as a problem and reading goes on, so one answer can report several mistakes. A
 * length or range check runs only once its field has been read well, which avoids a second
 * complaint about the same value. The create types fill a struct, while the patch types build a
 * JSON object holding just the fields that were sent, so that "absent" and "null" stay apart.
 */
#pragma once

// Request bodies of the journal's playbook, practice and hypothesis routes.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/journal/journal_practice_types.hpp"
#include "corvane_backtester/ui/journal/journal_schemas.hpp"

namespace corvane::ui::schemas {

namespace practice_detail {

// The playbook texts that a patch may set or clear, each with its size limit. The name is not
// among them because it cannot be cleared. The limits repeat those in CreatePlaybookRequest, and
// the two have to be changed together.
inline constexpr std::pair<const char*, http::SizeBound> kPlaybookTextFields[] = {
    {"description", http::kFreeText},    {"market", http::kNameText},         {"session", http::kNameText},
    {"timeframe", http::kNameText},      {"stop_loss_rule", http::kFreeText}, {"take_profit_rule", http::kFreeText},
    {"management_rule", http::kFreeText}};
inline const char* const kPlaybookListFields[] = {"context_rules", "entry_rules", "invalidations"};

// Spanish for "the field ... cannot be null". Both patch types use it, so the wording stays the
// same.
inline std::string not_null_message(const char* name) {
    return std::string("Value error, el campo '") + name + "' no puede ser nulo";
}

// An object from name to number, kept as sent so that whole numbers stay whole.
inline void read_number_map(http::FieldReader& r, const char* name, common::ojson& out) {
    common::ojson value = common::ojson::object();
    // Without the has test an absent field would go on and replace out with an empty object; this
    // way out keeps what the caller had in it.
    if (!r.optional_default(name, value, http::kNameList) || !r.has(name)) return;
    if (!value.is_object()) {
        r.add_problem(r.child_loc(name), "Input should be a valid dictionary", "dict_type", value);
        return;
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Each bad entry gets a problem of its own, placed under its key. {"fast": 12, "slow":
        // "x", "on": true} gives two, for slow and for on, since a JSON boolean is not a number.
        if (it.value().is_number()) continue;
        http::Loc loc = r.child_loc(name);
        loc.emplace_back(it.key());
        r.add_problem(std::move(loc), "Input should be a valid number", "float_type", it.value());
    }
    out = std::move(value);
}

// For an empty trade_ids and a minimum of 1 the message reads "List should have at least 1 item
// after validation, not 0". input is the value as the client sent it, which is reported back along
// with the problem.
inline void min_items(http::FieldReader& r, const char* name, const common::ojson& input, std::size_t size,
                      std::size_t min) {
    if (size >= min) return;
    r.add_problem(r.child_loc(name),
                  "List should have at least " + std::to_string(min) + (min == 1 ? " item" : " items") +
                      " after validation, not " + std::to_string(size),
                  "too_short", input,
                  common::ojson{{"field_type", "List"}, {"min_length", min}, {"actual_length", size}});
}

}  // namespace practice_detail

// POST /api/journal/playbooks.
struct CreatePlaybookRequest {
    journal::Playbook playbook;

    static CreatePlaybookRequest from_body(http::FieldReader& r) {
        CreatePlaybookRequest m;
        journal::Playbook& p = m.playbook;
        // An empty name is refused as well as a missing one. The length is looked at only when the
        // field could be read.
        if (r.required("name", p.name, http::kNameText)) r.min_length("name", p.name, 1);
        r.optional("description", p.description, http::kFreeText);
        r.optional("market", p.market, http::kNameText);
        r.optional("session", p.session, http::kNameText);
        r.optional("timeframe", p.timeframe, http::kNameText);
        r.optional("stop_loss_rule", p.stop_loss_rule, http::kFreeText);
        r.optional("take_profit_rule", p.take_profit_rule, http::kFreeText);
        r.optional("management_rule", p.management_rule, http::kFreeText);
        r.optional_default("context_rules", p.context_rules, http::kFreeTextList);
        r.optional_default("entry_rules", p.entry_rules, http::kFreeTextList);
        r.optional_default("invalidations", p.invalidations, http::kFreeTextList);
        r.optional("risk_pct", p.risk_pct);
        // Shares its reader with the trade plan, so a checklist follows the same rules in both
        // places.
        TradePlanRequest::read_objects(r, "checklist", p.checklist);
        return m;
    }
};

// PATCH /api/journal/playbooks/{playbook_id}: only the fields sent, null clearing. The name is a
// required column, so null is refused here rather than by the database.
struct PatchPlaybookRequest {
    // Starts as an empty object, so a body without any known field asks for no change.
    common::ojson fields = common::ojson::object();

    static PatchPlaybookRequest from_body(http::FieldReader& r) {
        PatchPlaybookRequest m;
        // Covers the three cases of a clearable text: not sent adds nothing, null adds a null, and
        // text adds the text. A value that fails its check adds nothing either, as the reader has
        // already noted the problem.
        auto text_field = [&](const char* name, http::SizeBound bound) {
            if (!r.has(name)) return;
            std::optional<std::string> value;
            if (!r.optional(name, value, bound)) return;
            m.fields[name] = value ? common::ojson(*value) : common::ojson(nullptr);
        };
        if (r.has("name")) {
            std::optional<std::string> name;
            if (r.optional("name", name, http::kNameText)) {
                // Null can be read without error as an optional, so it has to be refused
                // separately. An empty string is a different mistake and gets the length message.
                if (!name) {
                    r.check(false, {std::string("name")}, practice_detail::not_null_message("name"));
                } else if (r.min_length("name", *name, 1)) {
                    m.fields["name"] = *name;
                }
            }
        }
        for (const auto& [name, bound] : practice_detail::kPlaybookTextFields) text_field(name, bound);
        for (const char* name : practice_detail::kPlaybookListFields) {
            if (!r.has(name)) continue;
            std::optional<std::vector<std::string>> value;
            if (r.optional(name, value, http::kFreeTextList)) {
                // An empty list is kept as a list and is not the same as null.
                m.fields[name] = value ? common::ojson(*value) : common::ojson(nullptr);
            }
        }
        if (r.has("risk_pct")) {
            std::optional<double> value;
            if (r.optional("risk_pct", value))
                m.fields["risk_pct"] = value ? common::ojson(*value) : common::ojson(nullptr);
        }
        if (r.has("checklist")) {
            // Looked at before read_objects, which fills an array: a null has to reach fields as
            // null to clear the checklist.
            if (r.object().at("checklist").is_null()) {
                m.fields["checklist"] = nullptr;
            } else {
                common::ojson checklist = common::ojson::array();
                TradePlanRequest::read_objects(r, "checklist", checklist);
                m.fields["checklist"] = checklist;
            }
        }
        return m;
    }
};

// POST /api/journal/practice/scenarios.
struct FindPracticeScenariosRequest {
    ScenarioSearch search;

    static FindPracticeScenariosRequest from_body(http::FieldReader& r) {
        FindPracticeScenariosRequest m;
        ScenarioSearch& s = m.search;
        r.optional("account_id", s.account_id, http::kNameText);
        r.optional("symbol", s.symbol, http::kNameText);
        r.optional("setup", s.setup, http::kNameText);
        r.optional("session_label", s.session_label, http::kNameText);
        r.optional_default("exclude_trade_ids", s.exclude_trade_ids, http::kNameList);
        if (r.optional_default("count", s.count)) {
            // The upper limit is tested only after the lower one holds, so a count gets one
            // message at most. 0 fails the first test, 51 the second, and 1 to 50 pass both.
            if (r.ge("count", s.count, 1)) r.le("count", s.count, 50);
        }
        return m;
    }
};

// POST /api/journal/practice/sessions.
struct CreatePracticeSessionRequest {
    PracticeSessionInput session;

    static CreatePracticeSessionRequest from_body(http::FieldReader& r) {
        CreatePracticeSessionRequest m;
        r.optional("account_id", m.session.account_id, http::kNameText);
        r.optional("insight_kind", m.session.insight_kind, http::kNameText);
        r.optional("symbol", m.session.symbol, http::kNameText);
        if (r.required("trade_ids", m.session.trade_ids, http::kNameList)) {
            // Runs only after the list was read, so at() finds the key. A practice session needs
            // at least one trade.
            practice_detail::min_items(r, "trade_ids", r.object().at("trade_ids"), m.session.trade_ids.size(), 1);
        }
        return m;
    }
};

// PATCH /api/journal/practice/sessions/{session_id}.
struct RecordPracticeResultRequest {
    long long correct_count = 0;

    static RecordPracticeResultRequest from_body(http::FieldReader& r) {
        RecordPracticeResultRequest m;
        // Zero is allowed: it records a session without a single correct answer.
        if (r.required("correct_count", m.correct_count)) r.ge("correct_count", m.correct_count, 0LL);
        return m;
    }
};

// POST /api/journal/hypotheses.
struct CreateHypothesisRequest {
    HypothesisInput hypothesis;

    static CreateHypothesisRequest from_body(http::FieldReader& r) {
        CreateHypothesisRequest m;
        HypothesisInput& h = m.hypothesis;
        if (r.required("description", h.description, http::kFreeText)) r.min_length("description", h.description, 1);
        // An absent source keeps the default set in HypothesisInput. One that is sent must be one
        // of these two words exactly.
        if (r.optional_default("source", h.source)) r.literal("source", h.source, {"ai_insight", "manual"});
        r.optional("account_id", h.account_id, http::kNameText);
        r.optional("source_insight_id", h.source_insight_id, http::kNameText);
        r.optional("playbook_id", h.playbook_id, http::kNameText);
        r.optional("insight_trade_ids", h.insight_trade_ids, http::kNameList);
        return m;
    }
};

// PATCH /api/journal/hypotheses/{hypothesis_id}: only the fields sent. Description and status are
// required columns, so null is refused here rather than by the database.
struct PatchHypothesisRequest {
    // Holds just the fields that were sent and passed their checks, under the same names as in the
    // body.
    common::ojson fields = common::ojson::object();

    static PatchHypothesisRequest from_body(http::FieldReader& r) {
        PatchHypothesisRequest m;
        // One reader for the three fields. nullable says whether null clears the field or is
        // refused, and allowed, when given, lists the only values accepted.
        auto read = [&](const char* name, bool nullable, const std::vector<std::string>* allowed,
                        http::SizeBound bound) {
            if (!r.has(name)) return;
            std::optional<std::string> value;
            if (!r.optional(name, value, bound)) return;
            if (!value) {
                if (nullable) {
                    m.fields[name] = nullptr;
                } else {
                    r.check(false, {std::string(name)}, practice_detail::not_null_message(name));
                }
                return;
            }
            // A value outside the list is reported by literal and kept out of fields.
            if (allowed && !r.literal(name, *value, *allowed)) return;
            m.fields[name] = *value;
        };
        // Static so that it is built once and not for each request; read gets its address.
        static const std::vector<std::string> statuses = {"pending", "testing", "validated", "not_confirmed"};
        read("description", false, nullptr, http::kFreeText);
        read("status", false, &statuses, {});
        // The only one of the three that takes null, which unties the hypothesis from its
        // playbook.
        read("playbook_id", true, nullptr, http::kNameText);
        return m;
    }
};

// POST /api/journal/hypotheses/{hypothesis_id}/investigate.
struct InvestigateHypothesisRequest {
    InvestigationInput investigation;

    static InvestigateHypothesisRequest from_body(http::FieldReader& r) {
        InvestigateHypothesisRequest m;
        InvestigationInput& i = m.investigation;
        if (r.required("strategy_name", i.strategy_name, http::kNameText)) {
            r.min_length("strategy_name", i.strategy_name, 1);
        }
        // The names of the parameters are not checked here, as they depend on the strategy; only
        // their values have to be numbers.
        practice_detail::read_number_map(r, "params", i.params);
        r.optional("symbol", i.symbol, http::kNameText);
        r.optional("timeframe", i.timeframe, http::kNameText);
        std::optional<JournalInstant> from;
        // The second test is for a null, which reads without error but leaves no instant to copy.
        // date_from then stays unset, just as if it had not been sent.
        if (r.optional("date_from", from) && from) i.date_from = from->value;
        std::optional<JournalInstant> to;
        if (r.optional("date_to", to) && to) i.date_to = to->value;
        r.optional("account_currency", i.account_currency, http::kNameText);
        // Strictly above zero, so a balance of 0 is refused too.
        if (r.optional_default("initial_balance", i.initial_balance)) r.gt("initial_balance", i.initial_balance, 0.0);
        if (r.optional_default("mode", i.mode)) r.literal("mode", i.mode, {"tick", "m1"});
        return m;
    }
};

}  // namespace corvane::ui::schemas
