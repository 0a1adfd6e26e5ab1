#pragma once

// Request bodies of the progression routes (the rank-test submission reuses the academy's
// LearningDiagnosticRequest).

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// Any JSON object: its `reward_id` is read as sent (absent: null, which names no reward) and the
// other keys are ignored. The reward service refuses what is not a catalogue id.
struct RewardEquipRequest {
    common::ojson reward_id = nullptr;

    static RewardEquipRequest from_body(http::FieldReader& r) {
        RewardEquipRequest m;
        r.optional_default("reward_id", m.reward_id);
        return m;
    }
};

}  // namespace corvane::ui::schemas
