#pragma once

// A MetaTrader history report into the journal: read with a message that tells how to export it
// again, its time rule checked, and its closed positions written as trades keyed by their origin
// (the platform, the report's account and the ticket), so that a report imported again updates
// its trades in place.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/journal/execution_score.hpp"
#include "corvane_backtester/journal/importers/metatrader.hpp"
#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/journal/store.hpp"

namespace corvane::journal::importers {

// The report, or MtImportError: every reading failure, expected or not, becomes one.
MtReport read_mt_report(std::string_view bytes);

// JournalValueError for a time-zone mode other than "ny_close" and "fixed", or an offset that is
// not a finite number of hours within a day.
void check_mt_time_rule(std::string_view tz_mode, double fixed_offset_hours);

// The source of the report's trades: "import_mt4" or "import_mt5".
std::string mt_source(const MtReport& report);

// Creates `batch`, upserts every row as a trade of `account` under the report's origin key with
// the session label of its entry, scores each again with its plan, and stores the batch's counts
// (new trades as imported, trades already there as skipped) and the report's messages, inside the
// caller's transaction. Answers the batch as stored at the end. `stored` is handed each trade as
// stored after its score.
ImportBatch write_mt_report(JournalStore& store, const MtReport& report, const std::vector<MtNormalizedRow>& rows,
                            const ImportBatch& batch, const Account& account, const ExecutionScoreConfig& weights,
                            const config::SymbolCatalog* catalog,
                            const std::function<void(TradeRecord&&)>& stored = {});

}  // namespace corvane::journal::importers
