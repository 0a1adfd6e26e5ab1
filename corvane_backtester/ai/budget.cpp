/*
 * Keeps a running count of tokens and calls against a limit, with one mutex around each operation.
 * The check and the recording are separate steps, so a call allowed at 199,999 of 200,000 that
 * then records 5,000 leaves 204,999, and the next check throws.
 */
#include "corvane_backtester/ai/budget.hpp"

#include <algorithm>
#include <limits>

#include "corvane_backtester/ai/errors.hpp"

namespace corvane::ai {

namespace {

// Counts come from outside: a negative one would hand tokens back, a huge one must not wrap.
std::int64_t add_counts(std::int64_t total, std::int64_t count) {
    count = std::max<std::int64_t>(count, 0);
    total = std::max<std::int64_t>(total, 0);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Comparing with the room left avoids overflowing in the test itself: with 5 left and a count
    // of 10, the total stops at the maximum.
    return count > kMax - total ? kMax : total + count;
}

}  // namespace

common::ojson BudgetStatus::to_dict() const {
    common::ojson out;
    out["limit_tokens"] = limit_tokens;
    out["used_tokens"] = used_tokens;
    out["remaining_tokens"] = remaining_tokens();
    out["calls_made"] = calls_made;
    return out;
}

void SessionBudget::ensure_available() const {
    std::lock_guard lock(mutex_);
    // A limit of 0 refuses even the first call.
    if (used_ >= limit_) throw BudgetExceededError(used_, limit_);
}

void SessionBudget::record(std::int64_t input_tokens, std::int64_t output_tokens) {
    std::lock_guard lock(mutex_);
    used_ = add_counts(add_counts(used_, input_tokens), output_tokens);
    calls_ = add_counts(calls_, 1);
}

BudgetStatus SessionBudget::status() const {
    std::lock_guard lock(mutex_);
    return BudgetStatus{limit_, used_, calls_};
}

// The limit stays as it was.
void SessionBudget::reset() {
    std::lock_guard lock(mutex_);
    used_ = 0;
    calls_ = 0;
}

void SessionBudget::set_limit(std::int64_t limit_tokens) {
    std::lock_guard lock(mutex_);
    limit_ = limit_tokens;
}

}  // namespace corvane::ai
