// Evaluations, finalists, the holdout and apply of TavineLabManager.

#include "corvane_backtester/ai/tavine/manager.hpp"
