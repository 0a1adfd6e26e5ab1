#pragma once

// What the Tavine Lab's model roles read and how their answers are counted: the four system
// prompts, the builder's and the advisory roles' input objects (mission, manifest, visible
// protocol and compact evidence only: never holdout slices, file paths or market data), the
// one structured call, and the campaign's AI-token tally. Pure functions but the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/ai/tavine/reasoner.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::ai::tavine {

inline constexpr std::string_view BUILDER_SYSTEM_PROMPT =
    "Eres el Constructor del Laboratorio IA de Corvane. Devuelve exclusivamente un ProposalEnvelope válido. "
    "Propón una mutación coherente y pequeña sobre el StrategySpec dado; no escribas Python, JSON Patch, código "
    "ni afirmes certificación. No solicites ni infieras resultados de holdout. Respeta el catálogo cerrado y los "
    "IDs.";

// The campaign key that keeps the tokens of answered calls whose answer was refused (a builder
// answer the gateway did not accept, a role answer that broke its envelope): no candidate or
// consultation records them, yet they were spent and count against max_ai_tokens.
inline constexpr std::string_view REFUSED_ANSWER_TOKENS_KEY = "refused_answer_ai_tokens";

// The system prompt of "strategist", "critic" or "planner"; std::invalid_argument otherwise.
std::string_view role_system_prompt(std::string_view role);

// mission, parent_candidate (candidate_id, strategy_spec, complexity), capability_manifest,
// visible_experiment_policy.
common::ojson builder_input(const common::ojson& campaign, const common::ojson& parent,
                            const common::ojson& capability_manifest, const common::ojson& visible_protocol);

// mission, protocol, budget_usage, population (the campaign's candidates in population_ids, in
// candidate order, each with its latest evidence digest), role_constraints and, when a candidate
// is named, candidate (its strategy and the digests of its evaluations).
common::ojson role_input(std::string_view role, const common::ojson& campaign,
                         const std::vector<common::ojson>& candidates, const common::ojson& visible_protocol,
                         const common::ojson* candidate);

// One user message holding the input as JSON text (", " and ": ", non-ASCII kept, keys in their
// order), sent with the envelope's schema and the client's default token limit.
std::pair<common::ojson, ReasonerUsage> ask_role(const StructuredReasoner& reasoner, const std::string& model,
                                                 std::string_view system, const common::ojson& input,
                                                 const common::ojson& schema);

// input_tokens and output_tokens (null when the answer carried none) and model.
common::ojson builder_ai_usage(const ReasonerUsage& usage, const std::string& model);

// role, model, candidate_id (or null), input_tokens, output_tokens, output.
common::ojson role_consultation(std::string_view role, const std::string& model,
                                const std::optional<std::string>& candidate_id, const ReasonerUsage& usage,
                                const common::ojson& output);

// The two counts of a usage record as one sum; a missing, null or non-number count is 0.
std::int64_t usage_tokens(const common::ojson& record);
std::int64_t usage_tokens(const ReasonerUsage& usage);

// Every token the campaign's calls used: the ai_usage of its candidates, its role consultations
// and the tokens of its refused answers.
std::int64_t campaign_ai_tokens(const common::ojson& campaign, const std::vector<common::ojson>& candidates);

// Adds the tokens of a refused answer to the campaign's tally (on the record passed in).
void add_refused_answer_tokens(common::ojson& campaign, const ReasonerUsage& usage);

// The campaign's max_ai_tokens as a whole number, when set.
std::optional<std::int64_t> ai_token_limit(const common::ojson& campaign);

}  // namespace corvane::ai::tavine
