#pragma once

// Request bodies of the visual builder: free JSON objects, read as maps.

#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// The body of validate: a spec, or an object holding it under `strategy_spec_json`. Only a body
// that is no JSON object is refused here (422); the spec's own faults are the answer's issues.
struct StrategySpecBody {
    common::ojson body;

    static StrategySpecBody from_body(http::FieldReader& reader) { return {reader.object()}; }

    const common::ojson& spec_payload() const {
        return body.contains("strategy_spec_json") ? body["strategy_spec_json"] : body;
    }
};

}  // namespace corvane::ui::schemas
