/*
 * Builds the backtest import request from a field reader: run_id is required, and its length is
 * checked only once it has been read, while account_id may be absent and then stays nullopt.
 */
#pragma once

// Request bodies of the journal's import routes.

#include <optional>
#include <string>

#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::ui::schemas {

// POST /api/journal/import/from-backtest.
struct ImportFromBacktestRequest {
    std::string run_id;
    std::optional<std::string> account_id;

    static ImportFromBacktestRequest from_body(http::FieldReader& r) {
        ImportFromBacktestRequest m;
        if (r.required("run_id", m.run_id, http::kNameText)) r.min_length("run_id", m.run_id, 1);
        r.optional("account_id", m.account_id, http::kNameText);
        return m;
    }
};

}  // namespace corvane::ui::schemas
