#pragma once

// Where strategy code failed, as the strategy's own language traces it. A failure of strategy
// code carries the trace beside its message, which names only the innermost line of the
// strategy's file: the log gets the whole trace, and a worker sends it to its parent with the
// job's summary.

#include <exception>
#include <string>
#include <utility>

namespace corvane::engine {

class StrategyTrace {
public:
    explicit StrategyTrace(std::string text) : text_(std::move(text)) {}
    virtual ~StrategyTrace() = default;

    const std::string& trace_text() const { return text_; }

private:
    std::string text_;
};

// An error of the family E with the trace of the code that raised it.
template <class E>
class Traced : public E, public StrategyTrace {
public:
    Traced(const std::string& message, std::string trace) : E(message), StrategyTrace(std::move(trace)) {}
};

// The trace the failure carries; empty when it carries none.
inline std::string strategy_trace_of(const std::exception& failure) {
    const auto* trace = dynamic_cast<const StrategyTrace*>(&failure);
    return trace != nullptr ? trace->trace_text() : std::string();
}

inline std::string strategy_trace_of(const std::exception_ptr& failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return strategy_trace_of(e);
    } catch (...) {
        return {};
    }
}

}  // namespace corvane::engine
