/*
 * Scores a stored trade again in three steps: read the trade and its plan, compute, then update
 * the two score fields.
 */
#include "corvane_backtester/journal/trade_rescoring.hpp"

#include "corvane_backtester/journal/errors.hpp"

namespace corvane::journal {

TradeRecord rescore_trade(JournalStore& store, const std::string& trade_id, const ExecutionScoreConfig& weights) {
    auto trade = store.get_trade(trade_id);
    // Leaves before any update for an unknown id.
    if (!trade) throw TradeNotFoundError(trade_id);
    const auto plan = store.get_trade_plan(trade_id);
    const auto score = compute_execution_score(*trade, plan, weights);
    return store.update_trade(trade_id,
                              ojson{{"execution_score", score.score}, {"execution_score_breakdown", score.breakdown}});
}

}  // namespace corvane::journal
