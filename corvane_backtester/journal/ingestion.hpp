#pragma once

// Trades from elsewhere turned into journal records: closed engine trades of replay sessions and
// backtest runs, and platform-neutral import rows. Ingestion copies what the source knows,
// computes the R multiple, the direction and the session label, and never guesses: what cannot
// be known stays null. It writes nothing.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/engine/trade_journal.hpp"
#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

// One imported trade, already mapped to the instrument catalogue.
struct NormalizedTradeImportRow {
    long long row_number = 0;
    std::string symbol;
    std::string direction;  // "long" or "short"
    UtcMicros entry_time = 0;
    double entry_price = 0.0;
    double volume = 0.0;
    OptInstant exit_time;
    OptNumber exit_price;
    OptNumber stop_loss;
    OptNumber take_profit;
    double commission = 0.0;
    double swap = 0.0;
    OptNumber pnl;
    OptNumber pnl_gross;
    OptText notes;
    std::vector<std::string> tags;
};

// The trader's note on one closed trade of a replay session.
struct ReplayTradeNote {
    std::string note;
    std::vector<std::string> tags;
    OptText playbook_id;
    OptText followed_plan;
};

using ReplayTradeNotes = std::map<std::string, ReplayTradeNote>;  // position id -> note

// Net result in units of the initial risk, unrounded; null without a stop or a result, for a
// symbol outside the table, when valuing the risk would need a price (quote currency other than
// the account's), or for a risk of 0 or less. A null table means the loaded catalogue.
OptNumber compute_r_multiple(const std::string& symbol, double open_price, OptNumber stop_loss_at_open, double volume,
                             OptNumber pnl_account_currency, const std::string& account_currency,
                             const config::SymbolCatalog* instruments = nullptr);

struct ClosedTradeOrigin {
    OptText source_session_id;
    OptText source_run_id;
    OptText import_batch_id;
    OptText session_label;
    OptText note;
    std::vector<std::string> tags;
};

TradeRecord from_closed_trade(const engine::ClosedTrade& trade, const std::string& account_id,
                              const std::string& account_currency, const std::string& source,
                              const ClosedTradeOrigin& origin = {}, const config::SymbolCatalog* instruments = nullptr);

std::vector<TradeRecord> from_session_trades(const std::vector<engine::ClosedTrade>& trades,
                                             const std::string& account_id, const std::string& account_currency,
                                             const std::string& session_id, const ReplayTradeNotes* notes = nullptr,
                                             const OptText& import_batch_id = std::nullopt,
                                             const config::SymbolCatalog* instruments = nullptr);

std::vector<TradeRecord> from_backtest_trades(const std::vector<engine::ClosedTrade>& trades,
                                              const std::string& account_id, const std::string& account_currency,
                                              const std::string& run_id, const OptText& import_batch_id = std::nullopt,
                                              const config::SymbolCatalog* instruments = nullptr);

TradeRecord from_normalized_row(const NormalizedTradeImportRow& row, const std::string& account_id,
                                const std::string& account_currency, const OptText& import_batch_id,
                                const config::SymbolCatalog* instruments = nullptr,
                                const std::string& source = "import_csv",
                                const OptText& source_session_id = std::nullopt,
                                const OptText& source_position_id = std::nullopt);

// Market session of an entry by its UTC hour: 0-6 "Asia", 7-11 "Londres", 12-20 "Nueva York",
// 21-23 "Fuera de sesión".
std::string session_label_for(UtcMicros entry_time);

}  // namespace corvane::journal
