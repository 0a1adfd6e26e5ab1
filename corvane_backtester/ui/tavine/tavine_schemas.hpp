/*
 * Reads JSON request bodies into plain structs. A from_body takes its fields through the
 * http::FieldReader it is handed, and the bounds, literals and cross-field rules record their
 * problems on that same reader. The struct is returned even when a problem was recorded, so its
 * values mean something only while r.ok() holds. Rules that compare fields run last and only on a
 * reader without problems. The candidate backtest and the holdout share one reading function and
 * differ in the stages they pass to it.
 */
#pragma once

// Request bodies of the /api/tavine-lab routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/backtest_settings.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

inline constexpr std::size_t kTavineMaxMissionChars = 4000;
inline constexpr std::size_t kTavineMaxFinalists = 16;
inline constexpr std::size_t kTavineMaxSliceIdChars = 240;
inline constexpr std::size_t kTavineMaxConfirmedByChars = 200;

// The slices of a campaign's protocol, each stage's list and every entry in it (an id, or an
// object that carries one and describes the slice): bounded like a list and an id of any other
// body, an id as long as a backtest may name it. The rest of the protocol is kept as given.
struct TavineLabProtocolSlices {
    // The first number limits the characters of an id, the second the entries of a list.
    static constexpr http::SizeBound kBound{kTavineMaxSliceIdChars, http::kMaxListItems};

    // Read for its checks alone: the slices go into a local, any problem stays on the reader, and
    // the returned struct is empty.
    static TavineLabProtocolSlices from_body(http::FieldReader& r) {
        std::optional<common::ojson> slices;
        r.optional("slices", slices, kBound);
        return {};
    }
};

// POST /api/tavine-lab/campaigns.
struct CreateTavineLabCampaignRequest {
    std::string mission;
    std::optional<std::string> template_id;
    std::optional<std::string> base_strategy_id;
    std::optional<common::ojson> strategy_spec_json;
    std::optional<common::ojson> protocol;

    // The upper length is looked at only once the mission is present and non-empty, so an empty
    // mission yields one problem. 4000 characters pass, 4001 do not.
    static CreateTavineLabCampaignRequest from_body(http::FieldReader& r) {
        CreateTavineLabCampaignRequest m;
        if (r.required("mission", m.mission) && r.min_length("mission", m.mission, 1)) {
            r.max_length("mission", m.mission, kTavineMaxMissionChars);
        }
        r.optional("template_id", m.template_id, http::kNameText);
        r.optional("base_strategy_id", m.base_strategy_id, http::kNameText);
        read_object(r, "strategy_spec_json", m.strategy_spec_json);
        // read_object also returns true for an absent or null field, hence the second test. The
        // field is then read again as TavineLabProtocolSlices just to apply the slice bounds,
        // while m.protocol keeps the whole object as sent.
        if (read_object(r, "protocol", m.protocol) && m.protocol) {
            std::optional<TavineLabProtocolSlices> slices;
            r.optional("protocol", slices);
        }
        // Counting waits for a clean reader: a strategy_spec_json of the wrong type has been reset
        // by read_object and would otherwise count as missing, adding a second, misleading
        // problem.
        if (r.ok()) {
            // Presence counts, not content. Only template_id gives 1 and passes; none gives 0 and
            // template_id with base_strategy_id gives 2, both refused.
            const int bases = int(m.template_id.has_value()) + int(m.base_strategy_id.has_value()) +
                              int(m.strategy_spec_json.has_value());
            r.check(bases == 1, {},
                    "Value error, indica exactamente template_id, base_strategy_id o strategy_spec_json");
        }
        return m;
    }

private:
    // Whether the field is absent, null or an object.
    static bool read_object(http::FieldReader& r, const char* name, std::optional<common::ojson>& out) {
        if (!r.optional(name, out) || !out) return true;
        if (out->is_object()) return true;
        // The problem quotes the offending value, so it must be recorded before out is reset.
        r.add_problem(r.child_loc(name), "Input should be a valid dictionary", "dict_type", *out);
        out.reset();
        return false;
    }
};

// POST .../proposals: the envelope is checked by the gateway.
struct SubmitTavineLabProposalRequest {
    common::ojson proposal;

    static SubmitTavineLabProposalRequest from_body(http::FieldReader& r) {
        SubmitTavineLabProposalRequest m;
        // The type test runs only when the field was read, so a missing proposal is not reported
        // as a wrong type too.
        if (r.required("proposal", m.proposal) && !m.proposal.is_object()) {
            r.add_problem(r.child_loc("proposal"), "Input should be a valid dictionary", "dict_type", m.proposal);
        }
        return m;
    }
};

// POST .../reason.
struct TavineLabRoleRequest {
    std::string role;
    std::optional<std::string> candidate_id;

    static TavineLabRoleRequest from_body(http::FieldReader& r) {
        TavineLabRoleRequest m;
        if (r.required("role", m.role)) r.literal("role", m.role, {"strategist", "critic", "planner"});
        r.optional("candidate_id", m.candidate_id, http::kNameText);
        return m;
    }
};

// POST .../freeze-finalists.
struct FreezeTavineLabFinalistsRequest {
    // Empty when the field is absent or null, which stays distinct from a list sent with no
    // entries.
    std::optional<std::vector<std::string>> candidate_ids;

    static FreezeTavineLabFinalistsRequest from_body(http::FieldReader& r) {
        FreezeTavineLabFinalistsRequest m;
        // The ids are read under the name bound first, then counted: 16 pass, 17 give "at most 16
        // items after validation, not 17". The lookup with at() finds its key because a value was
        // read from it.
        if (r.optional("candidate_ids", m.candidate_ids, http::kNameText) && m.candidate_ids &&
            m.candidate_ids->size() > kTavineMaxFinalists) {
            r.add_problem(r.child_loc("candidate_ids"),
                          "List should have at most " + std::to_string(kTavineMaxFinalists) +
                              " items after validation, not " + std::to_string(m.candidate_ids->size()),
                          "too_long", r.object().at("candidate_ids"),
                          common::ojson{{"field_type", "List"},
                                        {"max_length", kTavineMaxFinalists},
                                        {"actual_length", m.candidate_ids->size()}});
        }
        return m;
    }
};

// The settings of one candidate backtest; the holdout's body adds two fields and fixes the stage.
struct TavineLabBacktestSettings {
    BacktestSettings settings;  // the run's configuration; the slice and the stage are the lab's
    std::string dataset_slice_id;
    // Stands when the body names no stage; a derived request may replace it before calling read.
    std::string stage = "development";

    // Fills m.settings through a BacktestSettingsReader on the same reader, so problems of the
    // run's settings and of the lab's fields gather in one place. The stage already in m serves as
    // the default, and the stages argument is what tells one route's body from another's. The
    // period is checked at the end, after the other settings were read.
    static void read(http::FieldReader& r, TavineLabBacktestSettings& m, const std::vector<std::string>& stages) {
        BacktestSettingsReader settings(r, m.settings);
        settings.period();
        if (r.required("dataset_slice_id", m.dataset_slice_id) &&
            r.min_length("dataset_slice_id", m.dataset_slice_id, 1)) {
            r.max_length("dataset_slice_id", m.dataset_slice_id, kTavineMaxSliceIdChars);
        }
        if (r.optional_default("stage", m.stage)) r.literal("stage", m.stage, stages);
        settings.account();
        settings.costs(CostSign::as_sent);
        settings.execution();
        settings.check_period();
    }
};

// POST /api/tavine-lab/candidates/{candidate_id}/backtest: never the holdout.
struct TavineLabCandidateBacktestRequest : TavineLabBacktestSettings {
    static TavineLabCandidateBacktestRequest from_body(http::FieldReader& r) {
        TavineLabCandidateBacktestRequest m;
        read(r, m, {"smoke", "development", "validation", "robustness"});
        return m;
    }
};

// POST .../holdout: the one confirmed holdout run.
struct ConsumeTavineLabHoldoutRequest : TavineLabBacktestSettings {
    std::string candidate_id;
    std::string confirmed_by;

    static ConsumeTavineLabHoldoutRequest from_body(http::FieldReader& r) {
        ConsumeTavineLabHoldoutRequest m;
        // Must come before read: without it, a body that omits the stage would keep the inherited
        // "development". A body that sends "validation" fails the literal check.
        m.stage = "holdout";
        read(r, m, {"holdout"});
        if (r.required("candidate_id", m.candidate_id, http::kNameText))
            r.min_length("candidate_id", m.candidate_id, 1);
        if (r.required("confirmed_by", m.confirmed_by) && r.min_length("confirmed_by", m.confirmed_by, 1)) {
            r.max_length("confirmed_by", m.confirmed_by, kTavineMaxConfirmedByChars);
        }
        return m;
    }
};

// POST /api/tavine-lab/candidates/{candidate_id}/apply.
struct ApplyTavineLabCandidateRequest {
    std::string target;
    std::optional<std::string> strategy_id;
    std::optional<std::int64_t> expected_revision;

    static ApplyTavineLabCandidateRequest from_body(http::FieldReader& r) {
        ApplyTavineLabCandidateRequest m;
        if (r.required("target", m.target)) r.literal("target", m.target, {"create", "revision"});
        r.optional("strategy_id", m.strategy_id, http::kNameText);
        if (r.optional("expected_revision", m.expected_revision) && m.expected_revision) {
            r.ge("expected_revision", *m.expected_revision, std::int64_t{1});
        }
        // The rules below compare fields, so they need a target known to be "create" or "revision"
        // and a revision of at least 1.
        if (!r.ok()) return m;
        // An empty strategy_id counts as missing for a revision, whereas create refuses the field
        // whenever it is present, even empty. The chain reports at most one of these problems.
        const bool has_id = m.strategy_id && !m.strategy_id->empty();
        if (m.target == "revision" && !has_id) {
            r.check(false, {}, "Value error, strategy_id es obligatorio para crear una revisión");
        } else if (m.target == "revision" && !m.expected_revision) {
            r.check(false, {}, "Value error, expected_revision es obligatorio para crear una revisión");
        } else if (m.target == "create" && m.strategy_id) {
            r.check(false, {}, "Value error, strategy_id no corresponde al modo create");
        }
        return m;
    }
};

}  // namespace corvane::ui::schemas
