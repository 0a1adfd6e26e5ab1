#pragma once

// What can be proven of a strategy from the boolean tree of its rules alone, and the identity of
// an exact spec. Neither runs nor rewrites the strategy.

#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::visual {

struct StaticDiagnostic {
    std::string severity;  // "error", "warning" or "info"
    std::string code;
    std::string path;
    std::optional<std::string> node_id;
    std::string message;
    std::string hint;
    std::string certainty = "proven";

    common::ojson to_dict() const;
    bool operator==(const StaticDiagnostic&) const = default;
};

// Unreachable and always-true rules, repeated branches, a condition beside its own negation and
// bounds on one term that exclude each other; each finding once, in the order found.
std::vector<StaticDiagnostic> analyze_strategy(const StrategySpec& spec);

// The node's JSON with every "id" key removed at every depth, compact and sorted: equal keys are
// the same condition whatever their node ids.
std::string semantic_key(const common::ojson& node);

// SHA-256 (lower-case hex) of the canonical text. A spec's stored JSON (written without absent
// fields) is brought to the same text, so a spec and its stored form share one fingerprint.
std::string strategy_fingerprint(const StrategySpec& spec);
std::string strategy_fingerprint(const common::ojson& stored_spec);

}  // namespace corvane::visual
