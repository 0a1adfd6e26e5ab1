#pragma once

// Errors of the coded-strategy host. Messages are finished Spanish text.

#include <string>
#include <utility>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/engine/strategy.hpp"
#include "corvane_backtester/engine/strategy_trace.hpp"

namespace corvane::strategies {

// Misuse of the strategy interface; one class for the engine and the host, so that a run ends
// the same way whether the strategy is native or coded. Python sees it as StrategyError.
using StrategyError = engine::StrategyError;

// The embedded interpreter could not be started (or numpy could not be imported in it).
class PythonStartupError : public common::CorvaneError {
public:
    explicit PythonStartupError(const std::string& message) : common::CorvaneError(message) {}
};

// A Python exception of no family the engine knows, carried into C++: the message is the
// exception's own text (its type's name when it has none), so that a run's error reads as what
// failed; `type_name` keeps the type and `traceback` Python's formatted traceback.
class PythonError : public common::CorvaneError, public engine::StrategyTrace {
public:
    PythonError(std::string type_name, const std::string& message, std::string traceback)
        : common::CorvaneError(message),
          engine::StrategyTrace(std::move(traceback)),
          type_name_(std::move(type_name)) {}

    const std::string& type_name() const { return type_name_; }
    const std::string& traceback() const { return trace_text(); }

private:
    std::string type_name_;
};

}  // namespace corvane::strategies
