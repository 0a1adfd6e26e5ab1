#pragma once

// Brings a spec or a whole document, as outside JSON, step by step to SCHEMA_VERSION.

#include "corvane_backtester/common/json.hpp"

namespace corvane::visual {

// A new payload at version 2; the input is never changed. Throws StrategyMigrationError (missing,
// non-integer or unsupported version, or no JSON object) or FutureSchemaVersionError.
common::ojson migrate_strategy_payload(const common::ojson& payload);

}  // namespace corvane::visual
