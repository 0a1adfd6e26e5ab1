#pragma once

// Validation of visual strategy specs in three passes: a preflight over the migrated JSON that
// names the commonest faults with product codes, the construction of the model, and a semantic
// pass over the built tree (unique ids, limits, references, the unit of every value).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/issues.hpp"

namespace corvane::visual {

inline constexpr std::size_t MAX_STRATEGY_NODES = 500;
inline constexpr std::size_t MAX_STRATEGY_INDICATORS = 100;
inline constexpr std::size_t MAX_STRATEGY_RULES = 100;
inline constexpr std::size_t MAX_CONDITION_DEPTH = 20;
// The longest period TA-Lib takes; the runtime refuses a longer one too, so that no value past
// what its indicators can use runs silently.
inline constexpr long long MAX_PERIOD = 100000;

// Migration, preflight, model, semantic pass. Migration errors pass unchanged; every other
// refusal is a StrategySpecValidationError with its issues.
StrategySpec parse_strategy_spec(const common::ojson& payload);

// The semantic pass; every issue it finds, in the order found. With raise_on_error a non-empty
// list is thrown as StrategySpecValidationError.
std::vector<ValidationIssue> validate_strategy_spec(const StrategySpec& spec, bool raise_on_error = false);

// The preflight over raw (migrated) JSON, and the issues of the model's faults.
std::vector<ValidationIssue> preflight_issues(const common::ojson& payload);
std::vector<ValidationIssue> schema_fault_issues(const std::vector<SchemaFault>& faults);

// For a buy or sell action once its entry price is known: a literal price-level take profit must
// lie above a buy's reference price and below a sell's.
std::vector<ValidationIssue> validate_price_protection(const common::ojson& action, double reference_price,
                                                       const std::string& path = "rules[0].then[0]");

// The hint the validate route gives an issue that carries none.
std::string default_hint(std::string_view code);

}  // namespace corvane::visual
