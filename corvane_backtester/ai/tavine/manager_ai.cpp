// The builder call, the advisory roles and the proposal gateway of TavineLabManager.

#include "corvane_backtester/ai/tavine/manager.hpp"
