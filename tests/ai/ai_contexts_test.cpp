// The run and replay contexts: which trades are significant, how they are numbered and labelled,
// the in-sample versus out-of-sample comparison and the behaviour signals of a session.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ai_trades.hpp"
#include "corvane_backtester/ai/contexts.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "process.hpp"

namespace {

using corvane::ai::RunData;
using corvane::common::ojson;
using corvane::engine::ClosedTrade;
using corvane::testing::ai_trade;

std::vector<std::string> tags_and_ids(const ojson& significant) {
    std::vector<std::string> out;
    for (const ojson& t : significant) out.push_back(t["label"].get<std::string>() + "/" + t["tag"].get<std::string>());
    return out;
}

TEST(SignificantTrades, BestWorstThenLargestAdverseExcursionInOpenTimeOrder) {
    // Ten trades: pnl and MAE chosen so that the largest MAE is also a best trade.
    std::vector<ClosedTrade> trades;
    const double pnl[] = {50, -40, 10, 90, -5, 70, -60, 5, 0, -20};
    const double mae[] = {-1, -2, -30, -99, -3, -4, -5, -25, -20, -6};
    for (int i = 0; i < 10; ++i) trades.push_back(ai_trade("P" + std::to_string(i), i * 60, 30, pnl[i], mae[i]));
    RunData run{"aaaaaaaaaaaa", ojson{{"strategy_name", "EmaCross"}, {"split", "in_sample"}}, ojson::object(), trades};
    const ojson context = corvane::ai::build_strategy_context({run});
    const ojson& significant = context["runs"][0]["significant_trades"];
    // best 90, 70, 50; worst -60, -40, -20; outliers by |MAE| skipping #4: 30, 25, 20.
    EXPECT_EQ(tags_and_ids(significant),
              (std::vector<std::string>{"#1 EURUSD BUY 15/03 10:00/best", "#2 EURUSD BUY 15/03 11:00/worst",
                                        "#3 EURUSD BUY 15/03 12:00/outlier_mae", "#4 EURUSD BUY 15/03 13:00/best",
                                        "#6 EURUSD BUY 15/03 15:00/best", "#7 EURUSD BUY 15/03 16:00/worst",
                                        "#8 EURUSD BUY 15/03 17:00/outlier_mae",
                                        "#9 EURUSD BUY 15/03 18:00/outlier_mae", "#10 EURUSD BUY 15/03 19:00/worst"}));
    EXPECT_EQ(significant[0].dump(),
              R"({"trade_number":1,"label":"#1 EURUSD BUY 15/03 10:00","symbol":"EURUSD","side":"buy",)"
              R"("open_time":"2024-03-15T10:00:00+00:00","close_time":"2024-03-15T10:30:00+00:00",)"
              R"("duration_minutes":30.0,"volume":0.1,"pnl_account_currency":50.0,"close_reason":"manual_close",)"
              R"("mae_account_currency":-1.0,"mfe_account_currency":0.0,"tag":"best"})");
    EXPECT_EQ(context["in_sample_vs_out_of_sample"], nullptr);

    // Two trades and n = 9: two best trades and nothing else.
    const auto two = corvane::ai::pick_significant_trades({trades[0], trades[1]}, 9);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].tag, "best");
    EXPECT_EQ(two[1].tag, "best");
    EXPECT_TRUE(corvane::ai::pick_significant_trades({}, 9).empty());
}

TEST(SignificantTrades, NumbersFollowCloseOrderWhateverTheStoredOrder) {
    // Stored by open time; the second closes first.
    std::vector<ClosedTrade> trades = {ai_trade("P1", 0, 120, 10), ai_trade("P2", 10, 20, -10)};
    EXPECT_EQ(corvane::ai::trade_numbers(trades), (std::vector<std::size_t>{2, 1}));
    EXPECT_EQ(corvane::ai::trade_label(2, trades[0]), "#2 EURUSD BUY 15/03 10:00");
    trades[1].side = corvane::engine::OrderSide::sell;
    EXPECT_EQ(corvane::ai::trade_label(1, trades[1]), "#1 EURUSD SELL 15/03 10:10");
}

TEST(StrategyContext, TheComparisonTakesTheFirstInSampleAndOutOfSampleRuns) {
    const auto run = [](const char* id, const char* split, double pf) {
        return RunData{id,
                       ojson{{"run_id", id}, {"split", split}},
                       ojson{{"profit_factor", pf}, {"drawdown", {{"max_drawdown_pct", pf * 10}}}},
                       {}};
    };
    const ojson context = corvane::ai::build_strategy_context({run("aaaaaaaaaaa1", "in_sample", 1.5),
                                                               run("aaaaaaaaaaa2", "out_of_sample", 1.1),
                                                               run("aaaaaaaaaaa3", "in_sample", 2.0)});
    const ojson& cmp = context["in_sample_vs_out_of_sample"];
    EXPECT_EQ(cmp["in_sample_run_id"], "aaaaaaaaaaa1");
    EXPECT_EQ(cmp["out_of_sample_run_id"], "aaaaaaaaaaa2");
    EXPECT_EQ(cmp["max_drawdown_pct"].dump(), R"({"in_sample":15.0,"out_of_sample":11.0})");
    EXPECT_EQ(cmp["profit_factor"].dump(), R"({"in_sample":1.5,"out_of_sample":1.1})");
    EXPECT_EQ(cmp["total_trades"].dump(), R"({"in_sample":null,"out_of_sample":null})");
    std::vector<std::string> keys;
    for (const auto& [k, v] : cmp.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"in_sample_run_id", "out_of_sample_run_id", "max_drawdown_pct",
                                              "net_profit_pct", "profit_factor", "win_rate", "sharpe_annualized",
                                              "max_consecutive_losses", "total_trades"}));
    // A run without trades is still analysed, with an all-zero distribution.
    EXPECT_EQ(context["runs"][0]["duration_distribution_minutes"].dump(),
              R"({"p10":0.0,"p25":0.0,"p50":0.0,"p75":0.0,"p90":0.0,"p100":0.0})");
    EXPECT_EQ(context["runs"][0]["significant_trades"], ojson::array());
}

TEST(StrategyContext, AStoredRunIsReadBackAndAMissingFileNamesItsPath) {
    corvane::testing::TempDir dir;
    corvane::engine::RunManifest manifest;
    manifest.run_id = "0123456789ab";
    manifest.strategy_name = "EmaCross";
    manifest.symbol = "EURUSD";
    manifest.timeframe = "H1";
    manifest.mode = "m1";
    manifest.account_currency = "USD";
    manifest.initial_balance = 10000.0;
    corvane::engine::TradeJournal journal;
    journal.record(ai_trade("P1", 0, 30, 12.5));
    const auto metrics = corvane::engine::compute_metrics(journal, {}, 10000.0, 0, 1);
    const auto folder = corvane::engine::save_run(dir.path(), manifest, journal, {}, metrics);
    const RunData data = corvane::ai::run_data_from_persisted(folder);
    EXPECT_EQ(data.run_id, "0123456789ab");
    ASSERT_EQ(data.trades.size(), 1u);
    EXPECT_EQ(data.trades[0].pnl_account_currency, 12.5);
    EXPECT_EQ(data.metrics["total_trades"], 1);

    std::filesystem::remove(folder / "metrics.json");
    try {
        corvane::ai::run_data_from_persisted(folder);
        FAIL();
    } catch (const corvane::engine::RunFileNotFoundError& error) {
        EXPECT_NE(std::string(error.what()).find((folder / "metrics.json").string()), std::string::npos);
    }
}

corvane::ai::ManualJournalInput session_of(std::vector<ClosedTrade> trades) {
    corvane::ai::ManualJournalInput input;
    input.session_id = "0123456789ab";
    input.symbol = "NOPE_SYMBOL";  // not in the catalogue: pips of 0.0001
    input.account_currency = "USD";
    input.initial_balance = 10000.0;
    input.start = corvane::common::from_civil({2024, 3, 15, 0, 0, 0, 0});
    input.end = corvane::common::from_civil({2024, 3, 16, 0, 0, 0, 0});
    input.trades = std::move(trades);
    return input;
}

TEST(ManualContext, RevengeAndCutEarlyEdgesAreInclusiveWherePromised) {
    struct Case {
        int next_open_min;
        double next_volume;
        double winner_mfe;
        bool revenge;
        int cut_early;
    };
    // The loser closes at 10:00; the next trade opens 15 or 16 minutes later.
    const Case cases[] = {
        {15, 0.2, 150.0, true, 1},
        {16, 0.2, 150.0, false, 1},
        {15, 0.1, 149.0, false, 0},
    };
    for (const Case& c : cases) {
        ClosedTrade loser = ai_trade("P1", -30, 30, -50.0);
        ClosedTrade next = ai_trade("P2", c.next_open_min, 10, 100.0, -2.0, c.winner_mfe, c.next_volume);
        const auto ctx = corvane::ai::build_manual_journal_context(session_of({loser, next})).json;
        const ojson& signals = ctx["behavior_signals"];
        EXPECT_EQ(signals["revenge_trade_candidate_trade_numbers"], c.revenge ? ojson::array({2}) : ojson::array())
            << c.next_open_min;
        EXPECT_EQ(signals["likely_cut_winners_early_count"], c.cut_early) << c.winner_mfe;
        const ojson& second = ctx["significant_trades"][1];
        EXPECT_EQ(second["minutes_since_previous_loss"], static_cast<double>(c.next_open_min));
        EXPECT_EQ(second["mfe_to_pnl_ratio"], c.winner_mfe == 150.0 ? 1.5 : 1.49);
    }
}

TEST(ManualContext, RiskConsistencyWithAndWithoutStopsAndASingleTrade) {
    ClosedTrade a = ai_trade("P1", 0, 10, -10.0);
    a.stop_loss_at_open = 1.0975;  // 25 pips below the open of 1.1000
    a.sl_moved = true;
    ClosedTrade b = ai_trade("P2", 20, 10, 5.0, 0, 0, 0.3);
    b.stop_loss_at_open = 1.0985;
    auto input = session_of({a, b});
    input.snapshot_position_ids = {"P2"};
    input.notes = {{"P1", "entré tarde"}};
    const auto built = corvane::ai::build_manual_journal_context(input);
    const ojson& risk = built.json["risk_consistency"];
    EXPECT_EQ(risk["trades_with_stop_loss"], 2);
    EXPECT_EQ(risk["sl_distance_pips"]["p100"], 25.0);
    EXPECT_EQ(risk["sl_distance_pips"]["p10"], 16.0);
    EXPECT_NEAR(risk["volume_lots"]["coefficient_of_variation"].get<double>(), 0.7071067811865476, 1e-12);
    EXPECT_EQ(built.json["behavior_signals"]["sl_moved_rate"], 0.5);
    EXPECT_EQ(built.json["significant_trades"][0]["note"], "entré tarde");
    EXPECT_EQ(built.json["significant_trades"][0]["sl_distance_pips"], 25.0);
    EXPECT_EQ(built.json["significant_trades"][1]["note"], nullptr);
    ASSERT_EQ(built.significant.size(), 2u);
    EXPECT_FALSE(built.significant[0].has_snapshot);
    EXPECT_TRUE(built.significant[1].has_snapshot);

    // No stop on any trade; a single trade has no coefficient of variation.
    const auto lone = corvane::ai::build_manual_journal_context(session_of({ai_trade("P9", 0, 5, 3.0)})).json;
    EXPECT_EQ(lone["risk_consistency"]["sl_distance_pips"], nullptr);
    EXPECT_EQ(lone["risk_consistency"]["trades_without_stop_loss"], 1);
    EXPECT_EQ(lone["risk_consistency"]["volume_lots"]["coefficient_of_variation"], nullptr);
    EXPECT_EQ(lone["risk_consistency"]["volume_lots"]["p50"], 0.1);

    // Key order of the whole context, and of an empty session.
    const auto empty = corvane::ai::build_manual_journal_context(session_of({})).json;
    std::vector<std::string> keys;
    for (const auto& [k, v] : empty.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"session_id", "symbol", "account_currency", "initial_balance", "start", "end",
                                        "metrics", "risk_consistency", "behavior_signals", "significant_trades"}));
    EXPECT_EQ(empty["risk_consistency"]["volume_lots"], nullptr);
    EXPECT_EQ(empty["behavior_signals"]["sl_moved_rate"], nullptr);
    EXPECT_EQ(corvane::ai::context_text(ojson{{"a", "ñ"}, {"b", 1}}), R"({"a": "ñ", "b": 1})");
}

}  // namespace
