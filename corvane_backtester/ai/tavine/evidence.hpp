#pragma once

// The lab's deterministic judgement of one evaluation: the campaign budget view, the compact
// evidence digest a reasoner reads, and the explainable gates. Pure functions over the plain JSON
// the engine and the builder write; no composite score is ever computed.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ai::tavine {

// A refused reservation ("Presupuesto de {resource} agotado ({current}/{limit}).").
class CampaignBudgetExceededError : public std::invalid_argument {
public:
    explicit CampaignBudgetExceededError(const std::string& message) : std::invalid_argument(message) {}
};

// Limits keyed "max_{resource}", usage keyed by resource; every value a whole number.
class CampaignBudget {
public:
    CampaignBudget() = default;
    // limits: every "max_" key of protocol.budget (null ones leave the resource unlimited);
    // used: every entry of budget_usage. std::invalid_argument for a value that is no number.
    static CampaignBudget from_campaign(const common::ojson& campaign);

    // std::invalid_argument "La reserva debe ser positiva." for amount <= 0;
    // CampaignBudgetExceededError when the usage would pass the limit (reaching it is allowed).
    void reserve(std::string_view resource, std::int64_t amount = 1);

    // A copy of the usage map, in its order.
    common::ojson to_dict() const;

    const std::map<std::string, std::int64_t>& limits() const { return limits_; }

private:
    std::map<std::string, std::int64_t> limits_;
    std::vector<std::pair<std::string, std::int64_t>> used_;
};

// The rules and actions of a visual run's trace, counted record by record so that a trace read
// in pieces is summarised without holding it whole.
class TraceSummary {
public:
    // One trace record's `rules` (entries with `id`, `triggered`) and `actions` (entries with
    // `id`, `rejected`); anything else in them is ignored.
    void add_record(const common::ojson& rules, const common::ojson& actions);
    // trace_records, top_rules (most signals first, ties by id, at most 10) and actions (most
    // attempts first, ties by id, at most 10).
    common::ojson to_json() const;

private:
    struct RuleCount {
        std::int64_t evaluations = 0, signals = 0;
    };
    struct ActionCount {
        std::int64_t attempts = 0, rejections = 0;
    };
    std::int64_t records_ = 0;
    std::map<std::string, RuleCount> rules_;
    std::map<std::string, ActionCount> actions_;
};

inline constexpr std::size_t DIGEST_MAX_RULES = 10;
inline constexpr std::size_t DIGEST_MAX_ACTIONS = 10;
inline constexpr std::size_t DIGEST_MAX_DIAGNOSTICS = 20;

// The digest of one evaluation: compact metrics, the two breakdowns, the trace summary, the
// first 20 diagnostics, the complexity and the semantic difference to the parent. `trace` is a
// list of trace records, or null when the run has none.
common::ojson build_evidence_digest(const common::ojson& metrics, const common::ojson& trace,
                                    const common::ojson& diagnostics, const common::ojson& complexity,
                                    const common::ojson& semantic_diff);
common::ojson build_evidence_digest(const common::ojson& metrics, const TraceSummary& trace,
                                    const common::ojson& diagnostics, const common::ojson& complexity,
                                    const common::ojson& semantic_diff);

// The nine metric values of a digest, each null when missing.
common::ojson compact_metrics(const common::ojson& metrics);

struct GateDecision {
    std::string decision;  // "pass" or "fail"
    std::vector<std::string> reasons;
};

// min_trades, min_profit_factor, min_expectancy, max_drawdown_pct in that order, each only when
// present and not null; a missing metric fails its gate, an equal one passes.
// std::invalid_argument for a gate value that is no number.
GateDecision evaluate_gates(const common::ojson& metrics, const common::ojson& gates);

}  // namespace corvane::ai::tavine
