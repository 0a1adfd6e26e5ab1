#pragma once

// A hypothesis compared across the journal's real trades and a backtest over a wider range: the
// comparison reads no text, only the sign of the measured result on each side.

#include <span>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

inline constexpr long long DEFAULT_MIN_BACKTEST_TRADES = 20;

// The trade analytics of the chosen trades, stored whole with the hypothesis.
common::ojson describe_journal_evidence(std::span<const TradeRecord> trades);

// {suggested_status, agreement, conclusion}. Never fails: missing figures give "testing" with a
// conclusion that says what is missing.
common::ojson evaluate_hypothesis(const common::ojson& journal_evidence, const common::ojson& backtest_metrics,
                                  long long min_backtest_trades = DEFAULT_MIN_BACKTEST_TRADES);

}  // namespace corvane::journal
