#pragma once

// A user strategy class as a confined worker described it. Strategy files that were not shipped
// with the program never run in the application process: a worker imports them under the
// worker confinement and sends back what the catalogue shows of each class and the reference a
// worker loads it by; here the class is only that description.

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/strategy.hpp"

namespace corvane::strategies {

// What a listing worker sends for one class: name, module, folder, symbol, timeframe, its own
// documentation and the declared parameters with their kinds.
common::ojson describe_strategy_class(const engine::StrategyClass& cls);

// The described class: runs only in a worker (`confined()`), so `create` raises StrategyError.
// StrategyError for a description that is not one.
engine::StrategyClassPtr listed_strategy_class(const common::ojson& description);

}  // namespace corvane::strategies
