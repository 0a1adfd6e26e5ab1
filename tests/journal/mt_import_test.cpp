// A MetaTrader report imported into a journal on disk without the application: trades keyed by
// their origin, updated in place when the report comes again, scored and labelled by session;
// bad time rules and files that are no report refused before anything is written.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/importers/metatrader_import.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
namespace importers = corvane::journal::importers;
using corvane::journal::ImportBatch;
using corvane::journal::TradeRecord;

std::string report_fixture(const std::string& name) {
    return corvane::common::read_file(fs::path(CORVANE_TEST_SOURCE_DIR) / "tests" / "journal" / "fixtures" / name);
}

class MtReportImport : public ::testing::Test {
protected:
    corvane::testing::TempDir tmp;
    corvane::journal::JournalStore store{tmp.path() / "journal"};

    // As the manager imports a report: one bulk transaction, the default account and weights.
    ImportBatch import(const std::string& bytes, const std::map<std::string, std::string>& symbol_map,
                       const std::string& tz_mode, double offset_hours, std::vector<TradeRecord>* handed = nullptr) {
        importers::check_mt_time_rule(tz_mode, offset_hours);
        const importers::MtReport report = importers::read_mt_report(bytes);
        const auto rows = importers::to_normalized_rows(report, symbol_map, tz_mode, offset_hours);
        ImportBatch batch;
        batch.id = corvane::journal::new_id();
        batch.source_type = report.platform + "_report";
        batch.created_at = corvane::common::now_utc();
        const auto account = store.ensure_default_account();
        ImportBatch finished;
        store.run_in_bulk_transaction(rows.size(), [&] {
            finished =
                importers::write_mt_report(store, report, rows, batch, account, {}, nullptr, [&](TradeRecord&& t) {
                    if (handed) handed->push_back(std::move(t));
                });
        });
        return finished;
    }

    TradeRecord by_ticket(const std::string& ticket) {
        const auto id = store.find_trade_by_source("import_mt4", std::string("2101234"), ticket);
        EXPECT_TRUE(id.has_value()) << ticket;
        return *store.get_trade(id.value_or(""));
    }
};

TEST_F(MtReportImport, AReportImportedAgainUpdatesItsTradesInPlace) {
    const std::string report = report_fixture("mt4_closed_transactions.html");
    std::vector<TradeRecord> handed;
    // A broker three hours behind UTC: 10:00 server time is 13:00 UTC, in the New York session.
    const ImportBatch first = import(report, {{"eurusd", "EURUSD"}}, "fixed", -3.0, &handed);
    EXPECT_EQ(first.source_type, "mt4_report");
    EXPECT_EQ(first.imported_count, 2);
    EXPECT_EQ(first.skipped_count, 0);
    EXPECT_EQ(first.error_count, 1);
    EXPECT_EQ(first.errors, (std::vector<std::string>{"fila 7: falta o no se entiende hora de apertura"}));
    TradeRecord t = by_ticket("1001");
    EXPECT_EQ(t.source, "import_mt4");
    EXPECT_EQ(t.symbol, "EURUSD");
    EXPECT_EQ(corvane::common::iso_utc(t.entry_time), "2024-01-15T13:00:00+00:00");
    EXPECT_EQ(t.session_label, "Nueva York");
    EXPECT_EQ(t.import_batch_id, first.id);
    ASSERT_TRUE(t.execution_score.has_value());
    // Each trade is handed over as stored, its score included.
    ASSERT_EQ(handed.size(), 2u);
    EXPECT_EQ(handed[0].execution_score, store.get_trade(handed[0].id)->execution_score);
    const std::string id = t.id;
    store.update_trade(id, corvane::common::ojson{{"notes", "revisado"}});

    // The corrected time rule: the same rows, updated in place, with the label of the new time.
    const ImportBatch second = import(report, {}, "ny_close", 0.0);
    EXPECT_EQ(second.imported_count, 0);
    EXPECT_EQ(second.skipped_count, 2);
    EXPECT_EQ(store.count_trades(), 2);
    t = by_ticket("1001");
    EXPECT_EQ(t.id, id);
    EXPECT_EQ(corvane::common::iso_utc(t.entry_time), "2024-01-15T08:00:00+00:00");
    EXPECT_EQ(t.session_label, "Londres");
    EXPECT_EQ(t.notes, "revisado");
    EXPECT_EQ(t.import_batch_id, second.id);
}

TEST_F(MtReportImport, BadTimeRulesAndFilesThatAreNoReportAreRefusedBeforeAnyWrite) {
    const std::string report = report_fixture("mt4_closed_transactions.html");
    struct Case {
        std::string file;
        std::string tz_mode;
        double offset_hours;
        std::string message;
    };
    const Case cases[] = {
        {report, "local", 0.0, "modo de zona horaria desconocido: usa 'ny_close' o 'fixed'"},
        {report, "fixed", 1e300, "fixed_offset_hours debe estar entre -24 y 24"},
        {report, "fixed", std::nan(""), "fixed_offset_hours debe estar entre -24 y 24"},
        {"PK\x03\x04garbage", "ny_close", 0.0, "el archivo Excel está dañado o no es un .xlsx"},
        {std::string(4096, '\x01'), "ny_close", 0.0, "no se encontraron tablas en el archivo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            import(c.file, {}, c.tz_mode, c.offset_hours);
            ADD_FAILURE() << "accepted";
        } catch (const corvane::common::BadInputError& e) {
            EXPECT_EQ(std::string(e.what()).substr(0, c.message.size()), c.message);
        }
    }
    EXPECT_EQ(store.count_trades(), 0);
    EXPECT_TRUE(store.list_import_batches().empty());
}

}  // namespace
