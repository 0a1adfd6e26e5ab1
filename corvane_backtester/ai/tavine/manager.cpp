// Construction, recovery, states, protocol, budgets, candidates and population of
// TavineLabManager.

#include "corvane_backtester/ai/tavine/manager.hpp"
