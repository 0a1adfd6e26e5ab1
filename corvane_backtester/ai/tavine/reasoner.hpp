#pragma once

// The lab's one dependency on an AI provider: a structured call that answers a JSON object and
// the tokens it used. The application gives the lab the program's one AIClient through
// AIClientReasoner; tests may give any other implementation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::ai::tavine {

// Either count is absent when the answer carried none.
struct ReasonerUsage {
    std::optional<std::int64_t> input_tokens;
    std::optional<std::int64_t> output_tokens;
};

class StructuredReasoner {
public:
    virtual ~StructuredReasoner() = default;
    // messages: [{"role", "content"}, ...]; schema: the envelope's full JSON Schema. AI failures
    // pass as the AIError family.
    virtual std::pair<common::ojson, ReasonerUsage> complete_structured(const std::string& model,
                                                                        const std::string& system,
                                                                        const common::ojson& messages,
                                                                        const common::ojson& schema,
                                                                        int max_tokens = DEFAULT_MAX_TOKENS) const = 0;
};

// Sends the schema in the form the service accepts (structured_output_schema) and reads the
// counts the answer's usage record really holds.
class AIClientReasoner : public StructuredReasoner {
public:
    explicit AIClientReasoner(std::shared_ptr<const AIClient> client);

    std::pair<common::ojson, ReasonerUsage> complete_structured(const std::string& model, const std::string& system,
                                                                const common::ojson& messages,
                                                                const common::ojson& schema,
                                                                int max_tokens = DEFAULT_MAX_TOKENS) const override;

private:
    std::shared_ptr<const AIClient> client_;
};

}  // namespace corvane::ai::tavine
