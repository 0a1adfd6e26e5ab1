// CSV rows are read on a thread of their own a few batches ahead of the writer: every row arrives
// once, whatever the count against the batch size, and a file refused at any point stores nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "corvane_backtester/journal/importers/csv_generic.hpp"
#include "csv_import_fixture.hpp"
#include "process.hpp"

namespace {

std::string csv_of(int rows, const std::string& tail = "") {
    std::string csv = "symbol,direction,entry_time,entry_price,volume,notes\n";
    for (int i = 0; i < rows; ++i) {
        csv += "EURUSD,buy,2024-03-0" + std::to_string(1 + i % 9) + " 10:00:00,1.1,1,nota " + std::to_string(i) + "\n";
    }
    return csv + tail;
}

const corvane::journal::importers::CsvMapping kRowsAheadMapping = {
    {"symbol", "symbol"},           {"direction", "direction"}, {"entry_time", "entry_time"},
    {"entry_price", "entry_price"}, {"volume", "volume"},       {"notes", "notes"}};

class ImportRowsAhead : public ::testing::Test {
protected:
    corvane::testing::TempDir tmp;
    corvane::journal::JournalStore store{tmp.path() / "journal"};

    corvane::common::ojson import_csv(const std::string& text) {
        return corvane::testing::import_csv_file(store, text, kRowsAheadMapping);
    }

    std::vector<std::string> stored_notes() {
        std::vector<std::string> notes;
        for (const auto& t : store.list_trades()) notes.push_back(t.notes.value_or(""));
        std::sort(notes.begin(), notes.end());
        return notes;
    }
};

TEST_F(ImportRowsAhead, EveryRowIsStoredOnceAroundTheBatchBoundaries) {
    std::vector<std::string> expected;
    int total = 0;
    for (const int rows : {0, 1, 255, 256, 257, 512, 1025}) {
        const auto batch = import_csv(csv_of(rows));
        EXPECT_EQ(batch["imported_count"], rows) << rows;
        for (int i = 0; i < rows; ++i) expected.push_back("nota " + std::to_string(i));
        total += rows;
        ASSERT_EQ(store.count_trades(), total) << rows;
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored_notes(), expected);
}

// A record longer than any CSV row refuses the whole file where the reader meets it: in the first
// batch, on a batch's edge or well after the writer has stored rows before it.
TEST_F(ImportRowsAhead, AFileRefusedAtAnyRowStoresNothingAndTheJournalStaysUsable) {
    import_csv(csv_of(3));
    const std::vector<std::string> before = stored_notes();
    const std::string unclosed = "EURUSD,buy,2024-03-01 10:00:00,1.1,1,\"" + std::string((1 << 20) + 10, 'x');
    for (const int rows : {0, 255, 256, 257, 3000}) {
        try {
            import_csv(csv_of(rows, unclosed));
            ADD_FAILURE() << rows << " rows: the file was not refused";
        } catch (const corvane::journal::importers::CsvImportError& e) {
            EXPECT_NE(std::string(e.what()).find("supera 1 MB"), std::string::npos) << e.what();
        }
        EXPECT_EQ(stored_notes(), before) << rows;
        EXPECT_EQ(store.list_import_batches().size(), 1u) << rows;
    }
    EXPECT_EQ(import_csv(csv_of(300))["imported_count"], 300);
}

}  // namespace
