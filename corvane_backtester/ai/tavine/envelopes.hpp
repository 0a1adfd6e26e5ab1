#pragma once

// The typed answers the Tavine Lab accepts from the model: the builder's proposal, the
// strategist's theses, the critic's critique and the planner's plan. Each is a closed record
// checked here against every limit (the model is never trusted to keep them); one table of
// fields gives both the check and the JSON Schema sent as the forced output format, so the two
// cannot disagree. The envelopes are passive JSON: nothing here knows strategies or blocks.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ai::tavine {

// In the order of the `op` enumeration, which the capability manifest repeats.
inline constexpr std::array<std::string_view, 9> MUTATION_OPS = {"create_from_template",
                                                                 "add_indicator",
                                                                 "remove_indicator",
                                                                 "add_rule",
                                                                 "remove_rule",
                                                                 "replace_rule_condition",
                                                                 "replace_rule_actions",
                                                                 "change_parameter",
                                                                 "replace_execution_policy"};

// The stages a proposal may request or a plan may schedule; the holdout is never one of them.
inline constexpr std::array<std::string_view, 4> PLANNABLE_STAGES = {"smoke", "development", "validation",
                                                                     "robustness"};

inline constexpr std::array<std::string_view, 3> ADVISORY_ROLES = {"strategist", "critic", "planner"};

struct EnvelopeViolation {
    std::string path;  // "operations[3].op"; "envelope" for the answer itself
    std::string message;
};

// Every constraint an answer broke, in field order. what() lists them as "{path}: {message}"
// joined by "; ".
class EnvelopeValidationError : public std::runtime_error {
public:
    explicit EnvelopeValidationError(std::vector<EnvelopeViolation> violations);
    const std::vector<EnvelopeViolation>& violations() const { return violations_; }

private:
    std::vector<EnvelopeViolation> violations_;
};

struct MutationOperation {
    std::string op;
    std::string client_op_id;
    std::optional<std::string> target_node_id;
    common::ojson payload = common::ojson::object();
};

struct ExpectedEffect {
    std::string primary;
    std::string direction;
    double minimum_material_change_pct = 0.0;
};

struct ProposalEnvelope {
    std::string hypothesis;
    std::optional<std::string> parent_candidate_id;
    std::vector<MutationOperation> operations;
    ExpectedEffect expected_effect;
    std::vector<std::string> requested_tests;
    std::string stop_condition;
    std::string explanation;

    // Throws EnvelopeValidationError.
    static ProposalEnvelope from_json(const common::ojson& value);
    // Every field, defaults filled in, in declaration order.
    common::ojson to_json() const;
};

struct StrategyThesis {
    std::string thesis_id;
    std::string hypothesis;
    std::string differentiation;
    std::optional<std::string> suggested_template_id;
};

struct StrategyPortfolioEnvelope {
    std::vector<StrategyThesis> theses;
    std::string rationale;

    static StrategyPortfolioEnvelope from_json(const common::ojson& value);
    common::ojson to_json() const;
};

struct EvidenceClaim {
    std::string kind;
    std::string statement;
    std::vector<std::string> evidence_ids;
};

struct CritiqueEnvelope {
    std::vector<EvidenceClaim> claims;
    std::vector<std::string> risks;
    std::string recommendation;

    static CritiqueEnvelope from_json(const common::ojson& value);
    common::ojson to_json() const;
};

struct ExperimentPlanItem {
    std::string candidate_id;
    std::string stage;
    std::string rationale;
};

struct ExperimentPlanEnvelope {
    std::vector<ExperimentPlanItem> next_steps;
    bool stop_recommended = false;
    std::string rationale;

    static ExperimentPlanEnvelope from_json(const common::ojson& value);
    common::ojson to_json() const;
};

// The full JSON Schema of each envelope: every constraint with its JSON Schema keyword, nested
// records once under $defs. std::invalid_argument for a role other than the three.
const common::ojson& proposal_schema();
const common::ojson& role_schema(std::string_view role);

// A role's answer checked against its envelope: the envelope's JSON form with defaults filled
// in. Throws EnvelopeValidationError, or std::invalid_argument for an unknown role.
common::ojson validate_role_envelope(std::string_view role, const common::ojson& value);

// The mutation names as the proposal schema lists them ($defs.MutationOperation.properties.op.enum).
std::vector<std::string> mutation_names();

// The schema as the structured-output call sends it: the keywords the model service refuses
// (length, size and number bounds, minItems above 1) are taken out and restated in the node's
// description, so the model still reads them; the local check enforces them all the same.
common::ojson structured_output_schema(const common::ojson& schema);

}  // namespace corvane::ai::tavine
