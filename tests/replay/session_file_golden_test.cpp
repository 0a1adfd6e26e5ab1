// A saved session holding every kind of engine record, byte for byte against tests/golden/, and
// read back through the session store into the same records and the same file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/replay/session_store.hpp"
#include "golden_records.hpp"

namespace corvane::ui::replay {
namespace {

namespace fs = std::filesystem;
using golden::at;

// Builds the session that the first test saves. Ids, times and numbers are all fixed, so the saved
// text comes out the same on each run. A changed value here, or in the golden records it pulls in,
// makes the saved bytes differ from session.json.
SessionState golden_session() {
    SessionState s;
    s.session_id = "00aa11bb22cc";
    s.name = "Repaso de marzo — EURUSD";
    s.created_at = at(2024, 3, 8, 9, 0);
    s.updated_at = at(2024, 3, 8, 10, 30, 15, 42);
    s.config.symbol = "EURUSD";
    s.config.start = at(2024, 3, 4, 0, 0);
    s.config.end = at(2024, 3, 8, 0, 0);
    s.config.mode = engine::PriceMode::tick;
    s.config.account_currency = "USD";
    s.config.initial_balance = 10000.0;
    s.config.spread_override_points = 8.0;
    s.config.slippage_mode = engine::SlippageMode::random;
    s.config.slippage_points = 1.0;
    s.config.slippage_max_points = 3.0;
    s.config.slippage_seed = 20240308;
    s.config.prop_max_drawdown_pct = 10.0;
    s.status = "paused";
    s.speed = 4.0;
    s.last_processed_timestamp = at(2024, 3, 7, 12, 0);
    s.account_balance = 9809.44;
    // The state holds its records in their saved JSON form, not as engine structs, so each one
    // passes through its own to_dict function here. The read-back test needs the matching
    // from_dict functions to undo this.
    for (const auto& p : golden::positions()) s.positions.push_back(position_to_dict(p));
    for (const auto& o : golden::orders()) s.pending_orders.push_back(order_to_dict(o));
    for (const auto& t : golden::closed_trades()) s.closed_trades.push_back(closed_trade_to_dict(t));
    for (const auto& p : golden::equity_curve()) s.equity_curve.push_back(equity_point_to_dict(p));
    for (const auto& f : golden::fills()) s.fills.push_back(fill_to_dict(f));
    s.indicators.push_back({"ema-1", "ema", ojson::parse(R"({"period": 20, "factor": 2.0})"), "main", "main"});
    // One view leaves its last value empty and the other sets it, so the golden bytes cover both
    // forms.
    s.views.push_back({"main", "H1", std::nullopt});
    s.views.push_back({"v2", "M5", "USDJPY"});
    s.layout = "split";
    s.last_bid = 1.09101;
    s.last_ask = 1.09108;
    s.prop_peak_equity = 10100.0;
    s.prop_daily_anchor_date = utc_day_of(at(2024, 3, 7, 0, 0));
    s.trade_notes = ojson::parse(R"({"P0a1b2c3d4e5f": "buena lectura del rango"})");
    s.vp_enabled = true;
    s.vp_day_key = utc_day_of(at(2024, 3, 7, 0, 0));
    s.vp_buckets = {{1.0875, 12.0}, {1.0876, 3.5}};
    s.bracket_config.push_back({"BR0123456789ab", engine::BracketSettings{true, 1.5}});
    s.last_rollover_date = utc_day_of(at(2024, 3, 6, 0, 0));
    s.events_at_last_timestamp = 2;
    return s;
}

class SessionFileGolden : public ::testing::Test {
protected:
    // The random suffix gives each test its own folder, so parallel runs do not overwrite each
    // other's 00aa11bb22cc session. The folder must exist before the test body, because copy_file
    // does not create missing parents.
    void SetUp() override {
        root = fs::temp_directory_path() / ("corvane-golden-sessions-" + common::random_hex12());
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    fs::path root;
};

TEST_F(SessionFileGolden, SavedSessionMatchesItsGoldenBytes) {
    const fs::path file = save_session_state(root, golden_session());
    golden::expect_golden("session.json", common::read_file(file));
}

TEST_F(SessionFileGolden, GoldenSessionReadsBackIntoItsRecordsAndItsBytes) {
    // The golden file is put where the store looks for this id, so the load reads the fixed bytes
    // and not something this same build has just written.
    const fs::path stored = session_file_path(root, "00aa11bb22cc");
    fs::copy_file(golden::golden_path("session.json"), stored);
    const SessionState s = load_session_state(root, "00aa11bb22cc");

    // Comparing whole vectors checks the count and the order of the records as well as their
    // fields.
    std::vector<engine::Position> positions;
    for (const ojson& p : s.positions) positions.push_back(position_from_dict(p));
    EXPECT_EQ(positions, golden::positions());
    std::vector<engine::Order> orders;
    for (const ojson& o : s.pending_orders) orders.push_back(order_from_dict(o));
    EXPECT_EQ(orders, golden::orders());
    std::vector<engine::ClosedTrade> trades;
    for (const ojson& t : s.closed_trades) trades.push_back(closed_trade_from_dict(t));
    EXPECT_EQ(trades, golden::closed_trades());
    std::vector<engine::EquityPoint> curve;
    for (const ojson& p : s.equity_curve) curve.push_back(equity_point_from_dict(p));
    EXPECT_EQ(curve, golden::equity_curve());
    std::vector<engine::Fill> fills;
    for (const ojson& f : s.fills) fills.push_back(fill_from_dict(f));
    EXPECT_EQ(fills, golden::fills());

    // The copy goes first so that the bytes read next can only come from the new save. If it
    // stayed, a save that wrote nothing would still find golden bytes in place and pass.
    fs::remove(stored);
    golden::expect_golden("session.json", common::read_file(save_session_state(root, s)));
}

}  // namespace
}  // namespace corvane::ui::replay
