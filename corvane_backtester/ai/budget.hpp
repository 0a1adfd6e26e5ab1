#pragma once

// The token budget of one program run, shared by every AI feature. Its lock is held only around
// its own counters, never across a network call, so two calls in flight may both pass the check
// and together go beyond the limit.

#include <cstdint>
#include <mutex>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ai {

struct BudgetStatus {
    std::int64_t limit_tokens = 0;
    std::int64_t used_tokens = 0;
    std::int64_t calls_made = 0;

    std::int64_t remaining_tokens() const { return used_tokens >= limit_tokens ? 0 : limit_tokens - used_tokens; }
    // limit_tokens, used_tokens, remaining_tokens, calls_made.
    common::ojson to_dict() const;
};

class SessionBudget {
public:
    explicit SessionBudget(std::int64_t limit_tokens) : limit_(limit_tokens) {}

    // BudgetExceededError when the used tokens reach the limit.
    void ensure_available() const;
    // Each count below 0 counts as 0; the sum stops at the largest count instead of wrapping.
    void record(std::int64_t input_tokens, std::int64_t output_tokens);
    BudgetStatus status() const;
    void reset();
    void set_limit(std::int64_t limit_tokens);

private:
    mutable std::mutex mutex_;
    std::int64_t limit_;
    std::int64_t used_ = 0;
    std::int64_t calls_ = 0;
};

}  // namespace corvane::ai
