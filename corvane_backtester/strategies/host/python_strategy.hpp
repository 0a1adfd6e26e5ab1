#pragma once

// Coded strategies: a Python subclass of the strategy module's `Strategy`, seen by the engine as
// an engine::Strategy. Python runs only in init, in on_bar per closed bar, and in on_tick and
// on_finish only when the subclass overrides them. Free of Python headers; the adapter takes the
// GIL around each call itself.

#include <memory>
#include <string>
#include <string_view>

#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::strategies {

// Executes `source` as a module of its own, takes its class `class_name` and builds an instance
// with the overrides. Python failures come back as the engine's error family (StrategyError,
// LookaheadError, BrokerError...) or PythonError.
std::unique_ptr<engine::Strategy> load_python_strategy(std::string_view source, std::string_view class_name,
                                                       const engine::ParamOverrides& overrides = {});

}  // namespace corvane::strategies
