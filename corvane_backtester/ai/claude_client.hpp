#pragma once

// The one gateway of the program to the Claude Messages API. Every failure becomes an AIError
// with its finished Spanish message; the answer is parsed, never validated (the callers read it
// with the structured-output records). The key is read from the credential store on every call
// and kept only for that call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "corvane_backtester/ai/budget.hpp"
#include "corvane_backtester/ai/messages_wire.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::ai {

struct Usage {
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    common::ojson raw = common::ojson::object();  // the response's usage record as it came
};

inline constexpr int DEFAULT_MAX_TOKENS = 8000;

// Where the client reads the key: the credential store unless a caller gives another source.
using ApiKeySource = std::function<std::optional<std::string>()>;

class AIClient {
public:
    explicit AIClient(std::shared_ptr<SessionBudget> budget, ApiKeySource key_source = {},
                      TransportTimeouts timeouts = {});

    SessionBudget& budget() const { return *budget_; }
    const std::shared_ptr<SessionBudget>& shared_budget() const { return budget_; }

    // messages: [{"role": "user"|"assistant", "content": text or content blocks}, ...].
    std::pair<std::string, Usage> complete_text(const std::string& model, const std::string& system,
                                                const common::ojson& messages,
                                                int max_tokens = DEFAULT_MAX_TOKENS) const;
    std::pair<common::ojson, Usage> complete_structured(const std::string& model, const std::string& system,
                                                        const common::ojson& messages, const common::ojson& schema,
                                                        int max_tokens = DEFAULT_MAX_TOKENS) const;

private:
    std::pair<std::string, Usage> call(const std::string& model, const std::string& system,
                                       const common::ojson& messages, const common::ojson* schema,
                                       int max_tokens) const;

    std::shared_ptr<SessionBudget> budget_;
    ApiKeySource key_source_;
    TransportTimeouts timeouts_;
};

// Whether the process has learnt that this model refuses adaptive thinking (tests).
bool model_lacks_adaptive_thinking(const std::string& model);

}  // namespace corvane::ai
