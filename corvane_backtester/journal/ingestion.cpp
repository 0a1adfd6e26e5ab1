/*
 * Builds journal TradeRecord values from three kinds of source: closed trades of a replay session,
 * closed trades of a backtest run, and normalized import rows. The two batch functions loop over
 * engine trades and hand each one to from_closed_trade, which copies fields and adds the R
 * multiple. from_normalized_row does the same job for one row without passing through an engine
 * trade. Both single-record builders call compute_r_multiple, so a trade gets the same rating
 * whichever way it came in. Nothing is kept between calls; the records are returned and the caller
 * stores them.
 */
#include "corvane_backtester/journal/ingestion.hpp"

#include <cmath>

#include "corvane_backtester/engine/account.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/symbols.hpp"

namespace corvane::journal {

namespace {

// Turns an empty string into null, so a blank playbook or plan answer is recorded as not given.
OptText non_empty(const OptText& v) { return v && !v->empty() ? v : std::nullopt; }

}  // namespace

// Divides the net result by the money at risk between entry and stop. With a pip of 0.0001, a tick
// of 0.00001 and a tick value of 1, one pip is worth 10 per unit of volume; a stop 20 pips away at
// volume 0.5 then risks 100, and a result of 150 gives 1.5.
OptNumber compute_r_multiple(const std::string& symbol, double open_price, OptNumber stop_loss_at_open, double volume,
                             OptNumber pnl_account_currency, const std::string& account_currency,
                             const config::SymbolCatalog* instruments) {
    // Tested first so that a trade without a stop or a result never causes the catalogue to be
    // loaded.
    if (!stop_loss_at_open || !pnl_account_currency) return std::nullopt;
    // Owns a catalogue loaded here. It has to stay in scope until the function returns, because
    // instruments and spec are plain pointers into it.
    std::shared_ptr<const config::SymbolCatalog> loaded;
    if (instruments == nullptr) {
        loaded = config::load_symbols();
        instruments = loaded.get();
    }
    const config::SymbolSpec* spec = instruments->find(symbol);
    if (spec == nullptr) return std::nullopt;
    const engine::InstrumentSpec s = engine::instrument_spec(*spec);
    // The risk manager's pip value (pip / tick × tick value, quote -> account) through a provider
    // that knows no price: a trade that is closed or imported has no market behind it.
    double value_per_pip = 0.0;
    // NoPrices cannot supply a rate, so a currency pair that would need one ends in
    // ConversionError, which becomes a null R multiple instead of failing the whole ingestion.
    try {
        value_per_pip = engine::convert_amount(s.pip_size / s.tick_size * s.tick_value, s.quote_currency,
                                               account_currency, engine::NoPrices{});
    } catch (const engine::ConversionError&) {
        return std::nullopt;
    }
    // The absolute distance makes the same formula serve long and short trades.
    const double risk_pips = std::abs(open_price - *stop_loss_at_open) / s.pip_size;
    const double risk_money = risk_pips * value_per_pip * volume;
    // Written as a negated comparison so that NaN is rejected too; risk_money <= 0.0 would let it
    // through. An entry equal to the stop gives a risk of 0 and ends here, before the division.
    if (!(risk_money > 0.0)) return std::nullopt;
    return *pnl_account_currency / risk_money;
}

// Copies one engine trade into a record with a fresh id. The origin carries what the trade itself
// does not know: session or run, batch, label, note and tags. The session label is taken from
// there as given and is not derived from the open time.
TradeRecord from_closed_trade(const engine::ClosedTrade& trade, const std::string& account_id,
                              const std::string& account_currency, const std::string& source,
                              const ClosedTradeOrigin& origin, const config::SymbolCatalog* instruments) {
    TradeRecord r;
    r.id = new_id();
    r.account_id = account_id;
    r.source = source;
    r.source_session_id = origin.source_session_id;
    r.source_run_id = origin.source_run_id;
    r.import_batch_id = origin.import_batch_id;
    r.session_label = origin.session_label;
    r.source_position_id = trade.position_id;
    r.symbol = trade.symbol;
    r.volume = trade.volume;
    r.stop_loss_at_open = trade.stop_loss_at_open;
    r.take_profit_at_open = trade.take_profit_at_open;
    r.sl_moved = trade.sl_moved;
    // Any side other than buy is recorded as "short".
    r.direction = trade.side == engine::OrderSide::buy ? "long" : "short";
    r.entry_time = trade.open_time;
    r.entry_price = trade.open_price;
    r.exit_time = trade.close_time;
    r.exit_price = trade.close_price;
    r.commission = trade.commission_paid;
    r.swap = trade.swap_paid;
    r.pnl_account_currency = trade.pnl_account_currency;
    r.pnl_gross_account_currency = trade.pnl_gross_account_currency;
    r.mae_price = trade.mae_price;
    r.mfe_price = trade.mfe_price;
    r.mae_account_currency = trade.mae_account_currency;
    r.mfe_account_currency = trade.mfe_account_currency;
    r.close_reason = std::string(engine::to_string(trade.close_reason));
    r.r_multiple = compute_r_multiple(trade.symbol, trade.open_price, trade.stop_loss_at_open, trade.volume,
                                      trade.pnl_account_currency, account_currency, instruments);
    r.notes = origin.note;
    r.tags = origin.tags;
    // One clock reading fills both fields, so a new record starts with equal creation and update
    // times.
    r.created_at = r.updated_at = common::now_utc();
    return r;
}

// Joins the trades with the trader's notes by position id. Trades without a note, or a call with a
// null notes table, still yield records. The output keeps the order and length of the input.
std::vector<TradeRecord> from_session_trades(const std::vector<engine::ClosedTrade>& trades,
                                             const std::string& account_id, const std::string& account_currency,
                                             const std::string& session_id, const ReplayTradeNotes* notes,
                                             const OptText& import_batch_id, const config::SymbolCatalog* instruments) {
    std::vector<TradeRecord> out;
    out.reserve(trades.size());
    for (const auto& trade : trades) {
        // Declared inside the loop so that a trade without a note starts blank and does not
        // inherit the previous trade's entry. Trades that share a position id receive the same
        // note.
        ReplayTradeNote entry;
        if (notes != nullptr) {
            if (auto it = notes->find(trade.position_id); it != notes->end()) entry = it->second;
        }
        ClosedTradeOrigin origin;
        origin.source_session_id = session_id;
        origin.import_batch_id = import_batch_id;
        if (!entry.note.empty()) origin.note = entry.note;
        origin.tags = entry.tags;
        TradeRecord r = from_closed_trade(trade, account_id, account_currency, "replay", origin, instruments);
        // Set after the conversion because ClosedTradeOrigin has no field for the playbook or the
        // plan answer.
        r.playbook_id = non_empty(entry.playbook_id);
        r.followed_plan = non_empty(entry.followed_plan);
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<TradeRecord> from_backtest_trades(const std::vector<engine::ClosedTrade>& trades,
                                              const std::string& account_id, const std::string& account_currency,
                                              const std::string& run_id, const OptText& import_batch_id,
                                              const config::SymbolCatalog* instruments) {
    std::vector<TradeRecord> out;
    out.reserve(trades.size());
    // One origin serves the whole run, since nothing in it varies from trade to trade.
    ClosedTradeOrigin origin;
    origin.source_run_id = run_id;
    origin.import_batch_id = import_batch_id;
    for (const auto& trade : trades) {
        out.push_back(from_closed_trade(trade, account_id, account_currency, "backtest", origin, instruments));
    }
    return out;
}

// Copies the row's values as they are, including nulls for an open trade. The R multiple needs
// both row.stop_loss and row.pnl; if either is null it stays null.
TradeRecord from_normalized_row(const NormalizedTradeImportRow& row, const std::string& account_id,
                                const std::string& account_currency, const OptText& import_batch_id,
                                const config::SymbolCatalog* instruments, const std::string& source,
                                const OptText& source_session_id, const OptText& source_position_id) {
    TradeRecord r;
    r.id = new_id();
    r.account_id = account_id;
    r.import_batch_id = import_batch_id;
    r.source = source;
    r.source_session_id = source_session_id;
    r.source_position_id = source_position_id;
    r.symbol = row.symbol;
    r.direction = row.direction;
    r.entry_time = row.entry_time;
    r.entry_price = row.entry_price;
    r.volume = row.volume;
    r.exit_time = row.exit_time;
    r.exit_price = row.exit_price;
    r.commission = row.commission;
    r.swap = row.swap;
    r.notes = row.notes;
    r.stop_loss_at_open = row.stop_loss;
    r.take_profit_at_open = row.take_profit;
    r.pnl_account_currency = row.pnl;
    r.pnl_gross_account_currency = row.pnl_gross;
    r.tags = row.tags;
    r.r_multiple = compute_r_multiple(row.symbol, row.entry_price, row.stop_loss, row.volume, row.pnl, account_currency,
                                      instruments);
    r.created_at = r.updated_at = common::now_utc();
    return r;
}

// Works on whole UTC hours, so 06:59 is still "Asia" and 07:00 is already "Londres".
std::string session_label_for(UtcMicros entry_time) {
    const int hour = common::to_civil(entry_time).hour;
    if (hour <= 6) return "Asia";
    if (hour <= 11) return "Londres";
    if (hour <= 20) return "Nueva York";
    return "Fuera de sesión";
}

}  // namespace corvane::journal
