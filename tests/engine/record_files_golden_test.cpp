// The run folder's files and the recorded strategy calls of a fixed set of records, byte for byte
// against tests/golden/, and read back into the same bytes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "golden_records.hpp"

namespace corvane::engine {
namespace {

namespace fs = std::filesystem;
using common::ojson;

class RecordFilesGolden : public ::testing::Test {
protected:
    void SetUp() override {
        // The random part of the name keeps test processes that run at the same time out of each
        // other's folder, which TearDown deletes whole.
        root = fs::temp_directory_path() / ("corvane-golden-" + common::random_hex12());
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    // Only the run id and the trades vary; the rest is fixed. The journal, the metrics and the
    // saved files are all built from the same trades, and the metrics take balance and dates from
    // the manifest so that the two cannot disagree.
    fs::path save(const std::string& run_id, const std::vector<ClosedTrade>& trades) const {
        RunManifest m;
        m.run_id = run_id;
        m.strategy_name = "Ruptura — rango asiático";
        m.strategy_params = ojson::parse(R"({"range_hours": 6, "buffer_pips": 1.5})");
        m.symbol = "EURUSD";
        m.timeframe = "H1";
        m.mode = "m1";
        m.start = golden::at(2024, 3, 4, 0, 0);
        m.end = golden::at(2024, 3, 8, 0, 0);
        m.account_currency = "USD";
        m.initial_balance = 10000.0;
        // A fixed moment and not the clock's, since a time that changed with each run could never
        // match stored bytes.
        m.created_at = golden::at(2024, 3, 8, 9, 0, 1, 123456);
        TradeJournal journal;
        for (const ClosedTrade& t : trades) journal.record(t);
        const std::vector<EquityPoint> curve = golden::equity_curve();
        const Metrics metrics = compute_metrics(journal, curve, m.initial_balance, m.start, m.end);
        return save_run(root, m, journal, curve, metrics);
    }

    fs::path root;
};

TEST_F(RecordFilesGolden, RunFolderFilesMatchTheirGoldenBytes) {
    const fs::path dir = save("0123456789ab", golden::closed_trades());
    for (const char* file : {"config.json", "metrics.json", "trades.json", "trades.parquet", "equity_curve.json"}) {
        SCOPED_TRACE(file);
        golden::expect_golden(std::string("run/") + file, common::read_file(dir / file));
    }
}

TEST_F(RecordFilesGolden, StoredTradesReadBackIntoTheSameFiles) {
    // Starts from the golden file and not from a file just written, so a writer and a reader that
    // are wrong in the same way do not pass.
    const ojson stored = ojson::parse(common::read_file(golden::golden_path("run/trades.json")));
    std::vector<ClosedTrade> trades;
    for (const ojson& t : stored) trades.push_back(closed_trade_from_persisted_dict(t));
    EXPECT_EQ(trades, golden::closed_trades());
    // Saved under another run id on purpose: both trade files must still match, so neither may
    // depend on the id.
    const fs::path dir = save("ba9876543210", trades);
    golden::expect_golden("run/trades.json", common::read_file(dir / "trades.json"));
    golden::expect_golden("run/trades.parquet", common::read_file(dir / "trades.parquet"));
}

TEST(StrategyCallGolden, CallsMatchTheirGoldenLinesAndReadBackIntoThem) {
    std::string lines;
    std::string again;
    for (const StrategyCall& call : golden::strategy_calls()) {
        const ojson d = to_dict(call);
        lines += common::dump_tight(d) + "\n";
        // The second text goes through the record and back. A field that to_dict writes but
        // strategy_call_from_dict loses makes the two texts differ.
        again += common::dump_tight(to_dict(strategy_call_from_dict(d))) + "\n";
    }
    golden::expect_golden("strategy_calls.jsonl", lines);
    EXPECT_EQ(again, lines);
}

}  // namespace
}  // namespace corvane::engine
