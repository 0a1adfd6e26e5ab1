#pragma once

// Request bodies of the /api/tavine-lab routes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/ui/http/aware_instant.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

inline constexpr std::size_t kTavineMaxMissionChars = 4000;
inline constexpr std::size_t kTavineMaxFinalists = 16;
inline constexpr std::size_t kTavineMaxSliceIdChars = 240;
inline constexpr std::size_t kTavineMaxConfirmedByChars = 200;

// POST /api/tavine-lab/campaigns.
struct CreateTavineLabCampaignRequest {
    std::string mission;
    std::optional<std::string> template_id;
    std::optional<std::string> base_strategy_id;
    std::optional<common::ojson> strategy_spec_json;
    std::optional<common::ojson> protocol;

    static CreateTavineLabCampaignRequest from_body(http::FieldReader& r) {
        CreateTavineLabCampaignRequest m;
        if (r.required("mission", m.mission) && r.min_length("mission", m.mission, 1)) {
            r.max_length("mission", m.mission, kTavineMaxMissionChars);
        }
        r.optional("template_id", m.template_id);
        r.optional("base_strategy_id", m.base_strategy_id);
        read_object(r, "strategy_spec_json", m.strategy_spec_json);
        read_object(r, "protocol", m.protocol);
        if (r.ok()) {
            const int bases = int(m.template_id.has_value()) + int(m.base_strategy_id.has_value()) +
                              int(m.strategy_spec_json.has_value());
            r.check(bases == 1, {},
                    "Value error, indica exactamente template_id, base_strategy_id o strategy_spec_json");
        }
        return m;
    }

private:
    static void read_object(http::FieldReader& r, const char* name, std::optional<common::ojson>& out) {
        if (!r.optional(name, out) || !out) return;
        if (out->is_object()) return;
        r.add_problem(r.child_loc(name), "Input should be a valid dictionary", "dict_type", *out);
        out.reset();
    }
};

// POST .../proposals: the envelope is checked by the gateway.
struct SubmitTavineLabProposalRequest {
    common::ojson proposal;

    static SubmitTavineLabProposalRequest from_body(http::FieldReader& r) {
        SubmitTavineLabProposalRequest m;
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
        r.optional("candidate_id", m.candidate_id);
        return m;
    }
};

// POST .../freeze-finalists.
struct FreezeTavineLabFinalistsRequest {
    std::optional<std::vector<std::string>> candidate_ids;

    static FreezeTavineLabFinalistsRequest from_body(http::FieldReader& r) {
        FreezeTavineLabFinalistsRequest m;
        if (r.optional("candidate_ids", m.candidate_ids) && m.candidate_ids &&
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
    http::AwareInstant start;
    http::AwareInstant end;
    std::string dataset_slice_id;
    std::string stage = "development";
    std::string mode = "m1";
    std::optional<std::string> symbol;
    std::optional<std::string> timeframe;
    std::string account_currency = "USD";
    double initial_balance = 10000.0;
    double leverage = 100.0;
    double margin_call_level_pct = 100.0;
    double stop_out_level_pct = 50.0;
    std::optional<double> spread_override_points;
    std::string slippage_mode = "fixed";
    double slippage_points = 0.0;
    double slippage_max_points = 0.0;
    std::optional<std::uint64_t> slippage_seed;
    std::optional<double> commission_override_per_lot;
    double risk_min_lot = 0.01;
    double risk_max_lot = 100.0;
    double risk_lot_step = 0.01;
    int daily_close_hour_utc = 0;
    std::string intrabar_resolution = "path";
    std::string stop_fill_mode = "at_level";

    // Every field but dataset_slice_id and stage; the rollover hour keeps the engine's default.
    engine::BacktestConfig config() const {
        engine::BacktestConfig config;
        config.start = start.value;
        config.end = end.value;
        config.mode = *engine::parse_price_mode(mode);
        config.symbol = symbol;
        config.timeframe = timeframe;
        config.account_currency = account_currency;
        config.initial_balance = initial_balance;
        config.leverage = leverage;
        config.margin_call_level_pct = margin_call_level_pct;
        config.stop_out_level_pct = stop_out_level_pct;
        config.spread_override_points = spread_override_points;
        config.slippage_mode = *engine::parse_slippage_mode(slippage_mode);
        config.slippage_points = slippage_points;
        config.slippage_max_points = slippage_max_points;
        config.slippage_seed = slippage_seed;
        config.commission_override_per_lot = commission_override_per_lot;
        config.risk_min_lot = risk_min_lot;
        config.risk_max_lot = risk_max_lot;
        config.risk_lot_step = risk_lot_step;
        config.daily_close_hour_utc = daily_close_hour_utc;
        config.intrabar_resolution = *engine::parse_intrabar_resolution(intrabar_resolution);
        config.stop_fill_mode = *engine::parse_stop_fill_mode(stop_fill_mode);
        return config;
    }

    static void read(http::FieldReader& r, TavineLabBacktestSettings& m, const std::vector<std::string>& stages) {
        const bool has_start = r.required("start", m.start);
        const bool has_end = r.required("end", m.end);
        if (r.required("dataset_slice_id", m.dataset_slice_id) &&
            r.min_length("dataset_slice_id", m.dataset_slice_id, 1)) {
            r.max_length("dataset_slice_id", m.dataset_slice_id, kTavineMaxSliceIdChars);
        }
        if (r.optional_default("stage", m.stage)) r.literal("stage", m.stage, stages);
        if (r.optional_default("mode", m.mode)) r.literal("mode", m.mode, {"tick", "m1"});
        r.optional("symbol", m.symbol);
        r.optional("timeframe", m.timeframe);
        r.optional_default("account_currency", m.account_currency);
        if (r.optional_default("initial_balance", m.initial_balance)) r.gt("initial_balance", m.initial_balance, 0.0);
        if (r.optional_default("leverage", m.leverage)) r.gt("leverage", m.leverage, 0.0);
        r.optional_default("margin_call_level_pct", m.margin_call_level_pct);
        r.optional_default("stop_out_level_pct", m.stop_out_level_pct);
        r.optional("spread_override_points", m.spread_override_points);
        if (r.optional_default("slippage_mode", m.slippage_mode)) {
            r.literal("slippage_mode", m.slippage_mode, {"fixed", "random"});
        }
        r.optional_default("slippage_points", m.slippage_points);
        r.optional_default("slippage_max_points", m.slippage_max_points);
        // The engine's generators take seeds from 0 up; a negative one cannot be kept as sent.
        std::optional<long long> seed;
        if (r.optional("slippage_seed", seed) && seed && r.ge("slippage_seed", *seed, 0LL)) {
            m.slippage_seed = static_cast<std::uint64_t>(*seed);
        }
        r.optional("commission_override_per_lot", m.commission_override_per_lot);
        r.optional_default("risk_min_lot", m.risk_min_lot);
        r.optional_default("risk_max_lot", m.risk_max_lot);
        r.optional_default("risk_lot_step", m.risk_lot_step);
        if (r.optional_default("daily_close_hour_utc", m.daily_close_hour_utc)) {
            if (r.ge("daily_close_hour_utc", m.daily_close_hour_utc, 0))
                r.le("daily_close_hour_utc", m.daily_close_hour_utc, 23);
        }
        if (r.optional_default("intrabar_resolution", m.intrabar_resolution)) {
            r.literal("intrabar_resolution", m.intrabar_resolution, {"path", "worst_case"});
        }
        if (r.optional_default("stop_fill_mode", m.stop_fill_mode)) {
            r.literal("stop_fill_mode", m.stop_fill_mode, {"at_level", "next_event"});
        }
        if (has_start && has_end && r.ok()) r.check(m.end.value > m.start.value, {}, http::kEndAfterStartMessage);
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
        m.stage = "holdout";
        read(r, m, {"holdout"});
        if (r.required("candidate_id", m.candidate_id)) r.min_length("candidate_id", m.candidate_id, 1);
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
        r.optional("strategy_id", m.strategy_id);
        if (r.optional("expected_revision", m.expected_revision) && m.expected_revision) {
            r.ge("expected_revision", *m.expected_revision, std::int64_t{1});
        }
        if (!r.ok()) return m;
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
