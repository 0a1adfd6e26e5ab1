/*
 * Stands between the report parser and the journal store: parsing failures become one kind of
 * error with text for the trader, the time rule is checked, and normalized rows are written as
 * trades of one batch. The writer neither parses nor checks the time rule, so callers do both
 * before building the rows it takes.
 */
#include "corvane_backtester/journal/importers/metatrader_import.hpp"

#include <cmath>
#include <exception>

#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/ingestion.hpp"
#include "corvane_backtester/journal/trade_rescoring.hpp"

namespace corvane::journal::importers {

namespace {

constexpr const char* kUnknownTzMode = "modo de zona horaria desconocido: usa 'ny_close' o 'fixed'";
constexpr const char* kOffsetOutOfRange = "fixed_offset_hours debe estar entre -24 y 24";

std::string mt_wrap_message(const std::string& kind) {
    return "no se pudo leer este archivo como informe de MetaTrader (" + kind +
           ") -- revisa que sea el export real de Historial -> clic derecho -> Informe (MT5) o Historial de cuenta "
           "-> Guardar como informe detallado (MT4), sin abrirlo ni editarlo antes de subirlo";
}

}  // namespace

MtReport read_mt_report(std::string_view bytes) {
    try {
        return parse_mt_report(bytes);
    } catch (const MtImportError&) {
        // Passes through unchanged because its message is already meant for the trader; without
        // this handler the general one below would replace it with "error inesperado".
        throw;
    } catch (const MtReadFailure& failure) {
        throw MtImportError(mt_wrap_message(failure.kind()));
    } catch (const std::exception&) {
        throw MtImportError(mt_wrap_message("error inesperado"));
    }
}

// The offset is checked in both modes, even though "ny_close" does not use it. Exactly 24 and -24
// pass; NaN needs the finiteness test, since comparing it with 24 is false.
void check_mt_time_rule(std::string_view tz_mode, double fixed_offset_hours) {
    if (tz_mode != "ny_close" && tz_mode != "fixed") throw JournalValueError(kUnknownTzMode);
    // Beyond a day the offset is no time zone, and far beyond it the time arithmetic overflows.
    if (!std::isfinite(fixed_offset_hours) || std::abs(fixed_offset_hours) > 24.0) {
        throw JournalValueError(kOffsetOutOfRange);
    }
}

std::string mt_source(const MtReport& report) { return "import_" + report.platform; }

ImportBatch write_mt_report(JournalStore& store, const MtReport& report, const std::vector<MtNormalizedRow>& rows,
                            const ImportBatch& batch, const Account& account, const ExecutionScoreConfig& weights,
                            const config::SymbolCatalog* catalog, const std::function<void(TradeRecord&&)>& stored) {
    const std::string source = mt_source(report);
    const std::string broker_account = report.account.value_or("");
    const ImportBatch created = store.create_import_batch(batch);
    long long imported = 0, updated = 0;
    for (const auto& row : rows) {
        // Must be asked before the upsert, after which the trade would exist either way and a new
        // one would count as updated.
        const bool existed = store.find_trade_by_source(source, broker_account, row.ticket).has_value();
        TradeRecord record = from_normalized_row(row.row, account.id, account.currency, created.id, catalog, source,
                                                 broker_account, row.ticket);
        record.session_label = session_label_for(record.entry_time);
        // The upsert comes first because rescoring works on the stored trade's id; the callback
        // then gets the rescored record.
        TradeRecord scored = rescore_trade(store, store.upsert_trade(record).id, weights);
        if (stored) stored(std::move(scored));
        ++(existed ? updated : imported);
    }
    // With 10 rows of which 3 were already stored, this passes 7 and 3.
    return store.update_import_batch_counts(created.id, imported, updated, static_cast<long long>(report.errors.size()),
                                            report.errors);
}

}  // namespace corvane::journal::importers
