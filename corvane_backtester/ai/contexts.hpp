#pragma once

// Bounded, deterministic contexts of what the model is shown: a backtest run (or several), or a
// manual replay session, compressed into the engine's metrics, percentile distributions and a
// few significant trades, each labelled so the trader can find it. Never a trade list or an
// equity curve. The builders take plain values only.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"

namespace corvane::ai {

// A stored run lacks a key its reader needs; callers treat it as a run that does not exist.
class RunDataKeyError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

inline constexpr std::size_t SIGNIFICANT_TRADES_PER_RUN = 9;
inline constexpr std::size_t SIGNIFICANT_TRADES_PER_SESSION = 12;
inline constexpr double DEFAULT_PIP_SIZE = 0.0001;

// A stored run in its normalised form.
struct RunData {
    std::string run_id;
    common::ojson manifest;
    common::ojson metrics;
    std::vector<engine::ClosedTrade> trades;  // stored order
};

// Manifest, metrics and trades of a run folder. engine::RunFileNotFoundError for a missing file,
// RunDataKeyError or engine::StoredTradeError for a missing key.
RunData run_data_from_persisted(const std::filesystem::path& run_dir);

// "#{number} {symbol} {SIDE} {dd/mm HH:MM}".
std::string trade_label(std::size_t number, const engine::ClosedTrade& trade);

// 1-based place of each trade (by index) in close-time order, ties in given order.
std::vector<std::size_t> trade_numbers(const std::vector<engine::ClosedTrade>& trades);

struct SignificantPick {
    std::size_t index;  // into the given trades
    std::string tag;    // "best", "worst" or "outlier_mae"
};

// Best, worst and largest-MAE trades, up to n in all, returned in open-time order.
std::vector<SignificantPick> pick_significant_trades(const std::vector<engine::ClosedTrade>& trades, std::size_t n);

// {"runs": [...], "in_sample_vs_out_of_sample": {...} or null}.
common::ojson build_strategy_context(const std::vector<RunData>& runs,
                                     std::size_t n_significant_per_run = SIGNIFICANT_TRADES_PER_RUN);

struct ManualJournalInput {
    std::string session_id;
    std::string symbol;
    std::string account_currency;
    double initial_balance = 0.0;
    common::UtcMicros start = 0;
    common::UtcMicros end = 0;
    std::vector<engine::ClosedTrade> trades;  // the session's journal, in closing order
    std::vector<engine::EquityPoint> equity_curve;
    std::set<std::string> snapshot_position_ids;
    std::map<std::string, std::string> notes;  // position id -> note text
    std::size_t n_significant = SIGNIFICANT_TRADES_PER_SESSION;
    // Pip size of the symbol; nullopt reads the instrument catalogue (DEFAULT_PIP_SIZE when absent).
    std::optional<double> pip_size;
};

// What a built manual context gives its callers besides its JSON form.
struct ManualJournalContext {
    common::ojson json;
    // Per significant trade, in the context's order: its position id, label, tag, has_snapshot.
    struct TradeRef {
        std::string position_id;
        std::string label;
        std::string tag;
        bool has_snapshot = false;
    };
    std::vector<TradeRef> significant;
};

ManualJournalContext build_manual_journal_context(const ManualJournalInput& input);

// The pip size of a symbol in the instrument catalogue, DEFAULT_PIP_SIZE when it has none.
double catalogue_pip_size(const std::string& symbol);

// One line, ", " and ": ", non-ASCII kept: the form every context is sent in.
std::string context_text(const common::ojson& context);

}  // namespace corvane::ai
