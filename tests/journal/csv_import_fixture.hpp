#pragma once
// A generic CSV imported as the manager imports it: in one bulk transaction of the store, into its
// default account, with the default score weights.
#include <string>
#include <string_view>

#include "corvane_backtester/journal/importers/csv_import.hpp"
#include "corvane_backtester/journal/store.hpp"

namespace corvane::testing {

inline common::ojson import_csv_file(journal::JournalStore& store, std::string_view text,
                                     const journal::importers::CsvMapping& mapping) {
    journal::importers::CsvImport csv(text, mapping);
    const journal::Account account = store.ensure_default_account();
    journal::ImportBatch batch;
    batch.id = journal::new_id();
    batch.source_type = "csv_generic";
    batch.created_at = common::now_utc();
    journal::ImportBatch finished;
    store.run_in_bulk_transaction(csv.row_bound(), [&] { finished = csv.write(store, batch, account, {}, nullptr); });
    return journal::to_dict(finished);
}

}  // namespace corvane::testing
