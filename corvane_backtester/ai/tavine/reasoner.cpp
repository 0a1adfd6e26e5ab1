/*
 * Adapts an AIClient to the StructuredReasoner interface. A call forwards its arguments as they
 * are, except the schema, which goes through structured_output_schema first, and pairs the answer
 * with token counts read from the raw usage record.
 */
#include "corvane_backtester/ai/tavine/reasoner.hpp"

#include "corvane_backtester/ai/tavine/envelopes.hpp"

namespace corvane::ai::tavine {

using common::ojson;

namespace {

// A count that cannot be read stays absent, so unknown differs from zero: 1200 and 0 are returned,
// while 12.5, "1200" and -1 give nullopt.
std::optional<std::int64_t> reasoner_count(const ojson& usage, const char* key) {
    if (!usage.is_object()) return std::nullopt;
    auto it = usage.find(key);
    if (it == usage.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0) return std::nullopt;
    return it->get<std::int64_t>();
}

}  // namespace

AIClientReasoner::AIClientReasoner(std::shared_ptr<const AIClient> client) : client_(std::move(client)) {}

std::pair<ojson, ReasonerUsage> AIClientReasoner::complete_structured(const std::string& model,
                                                                      const std::string& system, const ojson& messages,
                                                                      const ojson& schema, int max_tokens) const {
    auto [answer, usage] =
        client_->complete_structured(model, system, messages, structured_output_schema(schema), max_tokens);
    return {std::move(answer),
            ReasonerUsage{reasoner_count(usage.raw, "input_tokens"), reasoner_count(usage.raw, "output_tokens")}};
}

}  // namespace corvane::ai::tavine
