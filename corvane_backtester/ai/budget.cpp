#include "corvane_backtester/ai/budget.hpp"

#include "corvane_backtester/ai/errors.hpp"

namespace corvane::ai {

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
    if (used_ >= limit_) throw BudgetExceededError(used_, limit_);
}

void SessionBudget::record(std::int64_t input_tokens, std::int64_t output_tokens) {
    std::lock_guard lock(mutex_);
    used_ += input_tokens + output_tokens;
    calls_ += 1;
}

BudgetStatus SessionBudget::status() const {
    std::lock_guard lock(mutex_);
    return BudgetStatus{limit_, used_, calls_};
}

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
