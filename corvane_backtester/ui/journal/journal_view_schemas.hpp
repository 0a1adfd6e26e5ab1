/*
 * Reads and range-checks the JSON bodies of the two settings updates. The from_body functions fill
 * a default-built struct through the FieldReader, which is asked for a field first and for its
 * limits only once the field was read. Reading goes on after a failed field, so one pass covers
 * the whole body. The returned struct is meaningful only if the reader met no problem.
 */
#pragma once

// Request bodies of the journal's settings routes (execution-score weights, insight settings).

#include "corvane_backtester/journal/insights.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// PUT /api/journal/execution-score/config. The sum of the weights is checked by the weights
// record itself.
struct ExecutionScoreConfigRequest {
    double discipline_weight = 0.0;
    double risk_weight = 0.0;
    double entry_weight = 0.0;
    double exit_weight = 0.0;
    double compliance_weight = 0.0;

    static ExecutionScoreConfigRequest from_body(http::FieldReader& r) {
        ExecutionScoreConfigRequest m;
        // The limits are strict: 0.25 passes, while 0 and 1 are both refused, so no single weight
        // can carry the whole score. The chain stops at the first failed check of a weight.
        auto weight = [&r](const char* name, double& out) {
            if (r.required(name, out) && r.gt(name, out, 0.0)) r.lt(name, out, 1.0);
        };
        weight("discipline_weight", m.discipline_weight);
        weight("risk_weight", m.risk_weight);
        weight("entry_weight", m.entry_weight);
        weight("exit_weight", m.exit_weight);
        weight("compliance_weight", m.compliance_weight);
        return m;
    }
};

// PUT /api/journal/insights/config: all eight settings.
struct InsightConfigRequest {
    journal::InsightConfig config;

    static InsightConfigRequest from_body(http::FieldReader& r) {
        InsightConfigRequest m;
        journal::InsightConfig& c = m.config;
        // Zero is refused, which makes 1 the smallest accepted count.
        auto count = [&r](const char* name, long long& out) {
            if (r.required(name, out)) r.gt(name, out, 0LL);
        };
        count("threshold_preliminary", c.threshold_preliminary);
        count("threshold_potential", c.threshold_potential);
        count("threshold_moderate", c.threshold_moderate);
        count("min_group_size", c.min_group_size);
        // Zero is accepted here, unlike for the two settings that follow, which must lie above it.
        if (r.required("min_edge_delta_r", c.min_edge_delta_r)) r.ge("min_edge_delta_r", c.min_edge_delta_r, 0.0);
        if (r.required("post_loss_window_minutes", c.post_loss_window_minutes)) {
            r.gt("post_loss_window_minutes", c.post_loss_window_minutes, 0.0);
        }
        if (r.required("cut_winner_mfe_ratio", c.cut_winner_mfe_ratio)) {
            r.gt("cut_winner_mfe_ratio", c.cut_winner_mfe_ratio, 0.0);
        }
        // Both ends of the range are included, so 0 and 100 pass.
        if (r.required("a_plus_score_threshold", c.a_plus_score_threshold) &&
            r.ge("a_plus_score_threshold", c.a_plus_score_threshold, 0.0)) {
            r.le("a_plus_score_threshold", c.a_plus_score_threshold, 100.0);
        }
        return m;
    }
};

}  // namespace corvane::ui::schemas
