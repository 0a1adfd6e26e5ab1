#pragma once

// A generic CSV file into the journal: its preview as the answer's JSON text, and its import as
// new trades, each scored as it is built, the rows read on a thread of their own while the ones
// before them are written.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/journal/execution_score.hpp"
#include "corvane_backtester/journal/importers/csv_generic.hpp"
#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/journal/store.hpp"

namespace corvane::journal::importers {

// The preview's answer: delimiter, headers, sample rows, total rows and the fields a mapping
// takes, as the bytes of dump_tight over that object. No cell costs a string of its own.
std::string preview_csv_json(std::string_view text);

class CsvImport {
public:
    // Checks the mapping and the headers; nothing is written yet. `text` outlives the import.
    CsvImport(std::string_view text, const CsvMapping& mapping);

    // At most the trades the file brings (sizes the caller's transaction).
    std::size_t row_bound() const { return row_bound_; }

    // Creates `batch`, writes every importable row as a new trade of `account` (CSV rows have no
    // origin key) and stores the batch's counts and messages, inside the caller's transaction: a
    // failure at any row throws, and the caller's rollback leaves nothing. Answers the batch as
    // stored at the end. `stored` is handed each trade written, as JournalStore::insert_new_trades
    // hands them.
    ImportBatch write(JournalStore& store, const ImportBatch& batch, const Account& account,
                      const ExecutionScoreConfig& weights, const config::SymbolCatalog* catalog,
                      const std::function<void(TradeRecord&&)>& stored = {});

private:
    CsvRowReader reader_;
    std::size_t row_bound_;  // counted once: it reads the whole text
};

}  // namespace corvane::journal::importers
