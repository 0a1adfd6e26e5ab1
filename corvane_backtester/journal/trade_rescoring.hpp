#pragma once

// A stored trade scored again: its plan read beside it, the score and its breakdown written back.

#include <string>

#include "corvane_backtester/journal/execution_score.hpp"
#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/journal/store.hpp"

namespace corvane::journal {

// The trade as stored after the write; TradeNotFoundError when there is no such trade.
TradeRecord rescore_trade(JournalStore& store, const std::string& trade_id, const ExecutionScoreConfig& weights);

}  // namespace corvane::journal
