#pragma once

// The builder's typed mutations: the only way a proposal changes a strategy. Each applies to a
// copy of the parent's strategy; the first one that does not apply refuses the whole proposal
// with its reason, and the result must pass the visual builder's whole contract (migration,
// model, validation, static diagnostics) before anything is stored. Pure functions.

#include <array>
#include <string_view>
#include <vector>

#include "corvane_backtester/ai/tavine/envelopes.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::ai::tavine {

// The fields change_parameter may set: scalars that tune a node without changing what it is.
inline constexpr std::array<std::string_view, 19> SCALAR_MUTABLE_FIELDS = {
    "acceleration",  "default",  "description", "deviations",    "entry_trigger",
    "exit_trigger",  "factor",   "gamma",       "max_positions", "maximum",
    "method",        "minimum",  "multiplier",  "name",          "opposite_signal_policy",
    "period_offset", "priority", "step",        "value"};

// The strategy JSON after every operation, in order, before any validation. The parent is never
// changed. Throws TavineLabProposalError with the reason of the first operation that does not
// apply.
common::ojson mutate_strategy_json(const common::ojson& parent_strategy,
                                   const std::vector<MutationOperation>& operations);

// mutate_strategy_json, then the builder's parse (node ids an addition left out are filled in)
// and its static diagnostics. Throws TavineLabProposalError "La propuesta completa no valida:
// {issues}" or "La propuesta contiene diagnósticos estáticos de error.".
visual::StrategySpec apply_mutations(const common::ojson& parent_strategy,
                                     const std::vector<MutationOperation>& operations);

}  // namespace corvane::ai::tavine
