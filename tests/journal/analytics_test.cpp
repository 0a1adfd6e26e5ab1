// Trade analytics and the dashboard visuals over small hand-worked trade lists.
#include <gtest/gtest.h>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/analytics.hpp"
#include "journal_fixture.hpp"

using namespace corvane;
using common::ojson;
using journal::TradeRecord;

namespace {

// 2024-03-04 is a Monday.
common::UtcMicros on_day(int day, int hour, int minute = 0) {
    // Fields are year, month, day, hour, minute, second and microsecond. Days 3 and 10 are
    // therefore Sundays, and day 5 is a Tuesday.
    return common::from_civil({2024, 3, day, hour, minute, 0, 0});
}

// Builds on the shared sample trade and sets a P&L, which is what makes the analytics count a
// trade as closed. The exit is optional and its price is set only along with it, so a trade can be
// closed yet have no date.
TradeRecord closed_trade(const std::string& id, double pnl, std::optional<double> r, common::UtcMicros entry,
                         std::optional<common::UtcMicros> exit) {
    TradeRecord t = corvane::testing::sample_trade("acc", entry);
    t.id = id;
    t.pnl_account_currency = pnl;
    t.r_multiple = r;
    t.exit_time = exit;
    if (exit) t.exit_price = 1.2;
    return t;
}

// Returns the keys in iteration order. The JSON type keeps insertion order, so comparing the
// result checks the order of the keys as well as their names.
std::vector<std::string> keys_of(const ojson& o) {
    std::vector<std::string> keys;
    for (auto it = o.begin(); it != o.end(); ++it) keys.push_back(it.key());
    return keys;
}

}  // namespace

TEST(JournalAnalytics, WithoutClosedTradesGivesTheEmptyObject) {
    std::vector<TradeRecord> trades;
    EXPECT_EQ(common::dump_compact(journal::compute_trade_analytics(trades)),
              R"({"total_trades": 0, "closed_trades": 0, "net_profit": 0.0, "net_r": 0.0, "win_rate": null, )"
              R"("profit_factor": null, "expectancy": 0.0, "avg_win": 0.0, "avg_loss": 0.0, "avg_r": null, )"
              R"("long_count": 0, "short_count": 0, "mae_account_currency": null, "mfe_account_currency": null, )"
              R"("r_multiple_distribution": null, "by_session": {}, "by_hour_utc": {}, "by_day_of_week": {}})");
    trades.push_back(corvane::testing::sample_trade("acc", on_day(4, 10)));  // open: no P&L
    // An R multiple alone doesn't close a trade: the total becomes 1 while the closed count stays
    // 0, and the plan distribution is left out altogether.
    trades.back().r_multiple = 1.0;
    const ojson a = journal::compute_trade_analytics(trades);
    EXPECT_EQ(a["total_trades"], 1);
    EXPECT_EQ(a["closed_trades"], 0);
    EXPECT_FALSE(a.contains("followed_plan_distribution"));
}

TEST(JournalAnalytics, AggregatesBucketsAndDistributions) {
    // Hour 9 then 10 then 9 again; session order by first appearance; a zero P&L is no win or loss.
    std::vector<TradeRecord> trades;
    trades.push_back(closed_trade("a", 100.0, 2.0, on_day(5, 10), on_day(5, 11)));  // Tuesday
    trades.back().session_label = "Londres";
    trades.back().followed_plan = "yes";
    trades.back().mae_account_currency = 12.5;
    trades.push_back(closed_trade("b", -50.0, -1.0, on_day(4, 9), on_day(4, 12)));  // Monday
    trades.back().direction = "short";
    trades.back().followed_plan = "partial";
    trades.push_back(closed_trade("c", 0.0, std::nullopt, on_day(5, 9), std::nullopt));
    trades.back().session_label = "";
    trades.push_back(closed_trade("d", 1.005, 1.0, on_day(5, 9), on_day(5, 10)));
    trades.back().session_label = "Londres";
    trades.push_back(corvane::testing::sample_trade("acc", on_day(6, 9)));  // still open
    const ojson a = journal::compute_trade_analytics(trades);

    EXPECT_EQ(keys_of(a).back(), "followed_plan_distribution");
    EXPECT_EQ(a["total_trades"], 5);
    EXPECT_EQ(a["closed_trades"], 4);
    // 100 - 50 + 0 + 1.005 = 51.005, which gives 51.01.
    EXPECT_EQ(a["net_profit"], 51.01);  // rounded once, on the sum
    EXPECT_EQ(a["net_r"], 2.0);
    // Two wins out of four closed trades: the zero P&L stays in the denominator although it is
    // neither a win nor a loss.
    EXPECT_EQ(a["win_rate"], 0.5);
    // Gross profit over gross loss, taken from the unrounded sums, so 101.005 and not 101.01 is
    // divided by 50.
    EXPECT_DOUBLE_EQ(a["profit_factor"].get<double>(), 101.005 / 50.0);
    // 51.005 / 4 = 12.75125. The divisor is again all closed trades, whereas the average win below
    // divides 101.005 by the two winners.
    EXPECT_EQ(a["expectancy"], 12.75);
    EXPECT_EQ(a["avg_win"], 50.5);
    EXPECT_EQ(a["avg_loss"], -50.0);
    // (2 - 1 + 1) / 3 = 0.6667: only the three closed trades that carry an R multiple are
    // averaged, and three decimals are kept.
    EXPECT_EQ(a["avg_r"], 0.667);
    EXPECT_EQ(a["long_count"], 3);
    EXPECT_EQ(a["short_count"], 1);
    // Just one trade has this value, so every percentile falls on it.
    EXPECT_EQ(common::dump_compact(a["mae_account_currency"]),
              R"({"p10": 12.5, "p25": 12.5, "p50": 12.5, "p75": 12.5, "p90": 12.5, "p100": 12.5})");
    EXPECT_TRUE(a["mfe_account_currency"].is_null());
    EXPECT_DOUBLE_EQ(a["r_multiple_distribution"]["p50"].get<double>(), 1.0);

    EXPECT_EQ(keys_of(a["by_session"]), (std::vector<std::string>{"Londres", "sin sesión"}));
    // 100 + 1.005 = 101.005 is held in binary slightly below the half, so it rounds down to 101.0.
    // The net profit's 51.005 lies slightly above and rounds up.
    EXPECT_EQ(common::dump_compact(a["by_session"]["Londres"]),
              R"({"count": 2, "net_pnl": 101.0, "wins": 2, "win_rate": 1.0})");
    EXPECT_EQ(a["by_session"]["sin sesión"]["count"], 2);  // the absent and the empty label
    EXPECT_EQ(a["by_session"]["sin sesión"]["win_rate"], 0.0);
    // Hours are sorted as numbers: the first trade in the list is at hour 10, and as text "10"
    // would come before "9". Weekdays below keep the order in which they first appear, so Tuesday
    // leads.
    EXPECT_EQ(keys_of(a["by_hour_utc"]), (std::vector<std::string>{"9", "10"}));
    EXPECT_EQ(a["by_hour_utc"]["9"]["count"], 3);
    EXPECT_EQ(keys_of(a["by_day_of_week"]), (std::vector<std::string>{"tuesday", "monday"}));
    // The four counts add up to the closed trades; the open trade isn't among the unknown ones.
    EXPECT_EQ(common::dump_compact(a["followed_plan_distribution"]),
              R"({"yes": 1, "partial": 1, "no": 0, "unknown": 2})");
}

TEST(JournalAnalytics, BucketSumIsRoundedAfterEachTradeAndOnlyWinnersHaveNoProfitFactor) {
    std::vector<TradeRecord> trades;
    trades.push_back(closed_trade("a", 1.005, std::nullopt, on_day(4, 9), on_day(4, 10)));
    trades.push_back(closed_trade("b", 1.005, std::nullopt, on_day(4, 9), on_day(4, 10)));
    const ojson a = journal::compute_trade_analytics(trades);
    // round(round(1.005, 2) + 1.005, 2) = round(2.005, 2) = 2.0; once at the end 2.01.
    EXPECT_EQ(a["by_hour_utc"]["9"]["net_pnl"], 2.0);
    EXPECT_EQ(a["net_profit"], 2.01);
    // Without a loss the ratio would divide by zero, so it is null instead of infinity. The
    // average loss stays a plain 0.0, while the R figures are null when no trade has an R
    // multiple.
    EXPECT_TRUE(a["profit_factor"].is_null());
    EXPECT_EQ(a["avg_loss"], 0.0);
    EXPECT_TRUE(a["net_r"].is_null());
    EXPECT_TRUE(a["avg_r"].is_null());
    EXPECT_TRUE(a["r_multiple_distribution"].is_null());
}

TEST(JournalAnalytics, PercentilesInterpolateLinearly) {
    std::vector<TradeRecord> trades;
    // The values go in as 4, 3, 2, 1, so the percentiles are right only if they are sorted first.
    for (int i = 4; i >= 1; --i) {
        trades.push_back(closed_trade(std::to_string(i), 1.0, static_cast<double>(i), on_day(4, 9), std::nullopt));
    }
    const ojson d = journal::compute_trade_analytics(trades)["r_multiple_distribution"];
    // With four values the position is 0.10 * 3 = 0.3, three tenths of the way from 1 to 2. For
    // p50 it is 1.5, halfway between 2 and 3.
    EXPECT_DOUBLE_EQ(d["p10"].get<double>(), 1.3);
    EXPECT_DOUBLE_EQ(d["p50"].get<double>(), 2.5);
    EXPECT_DOUBLE_EQ(d["p100"].get<double>(), 4.0);
}

TEST(JournalAnalytics, CumulativeRAndExecutionScoreAverages) {
    std::vector<TradeRecord> trades;
    trades.push_back(closed_trade("late", 1.0, 0.1235, on_day(5, 9), on_day(5, 10)));
    trades.push_back(corvane::testing::sample_trade("acc", on_day(4, 9)));  // open, with R
    trades.back().id = "first";
    trades.back().r_multiple = 1.0005;
    trades.push_back(closed_trade("tie", 1.0, 0.1, on_day(5, 9), on_day(5, 10)));  // same entry as "late"
    trades.push_back(closed_trade("none", 1.0, std::nullopt, on_day(3, 9), on_day(5, 10)));
    // Rows come by entry time, not list order, and trades with equal entries keep their list
    // order. The open trade counts because it has an R multiple; the one without is skipped.
    const ojson rows = journal::cumulative_r_series(trades);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(
        common::dump_compact(rows[0]),
        R"({"trade_id": "first", "entry_time": "2024-03-04T09:00:00+00:00", "r_multiple": 1.0, "cumulative_r": 1.0})");
    EXPECT_EQ(rows[1]["trade_id"], "late");
    EXPECT_EQ(rows[1]["r_multiple"], 0.123);    // 0.1235 is just below the half in binary
    EXPECT_EQ(rows[1]["cumulative_r"], 1.124);  // 1.124 from the unrounded 1.0005 + 0.1235
    EXPECT_EQ(rows[2]["trade_id"], "tie");
    // 1.0005 + 0.1235 + 0.1 = 1.224: the running sum stays unrounded and only the shown value is
    // cut to three decimals.
    EXPECT_EQ(rows[2]["cumulative_r"], 1.224);

    EXPECT_FALSE(journal::average_execution_score(trades).has_value());
    EXPECT_TRUE(journal::average_execution_score_breakdown(trades).is_null());
    trades[0].execution_score = 70.0;
    trades[2].execution_score = 75.0;
    trades[0].execution_score_breakdown = ojson{{"disciplina", 65.0}, {"riesgo", 90.0}};
    trades[1].execution_score_breakdown = ojson::object();  // empty: not a breakdown
    trades[2].execution_score_breakdown = ojson{{"disciplina", 100.0}, {"riesgo", 40.0}};
    // Only trades that have a score enter the mean: (70 + 75) / 2. The breakdown is averaged key
    // by key in the same way, (65 + 100) / 2 = 82.5 and (90 + 40) / 2 = 65.
    EXPECT_EQ(journal::average_execution_score(trades), 72.5);
    EXPECT_EQ(common::dump_compact(journal::average_execution_score_breakdown(trades)),
              R"({"disciplina": 82.5, "riesgo": 65.0})");
}

TEST(JournalDashboardVisuals, SeriesHistogramHeatmapAndPlaybooks) {
    std::vector<TradeRecord> trades;
    // Monday 4th: two trades; Tuesday 5th: one; one closed trade without exit time.
    trades.push_back(closed_trade("b", 10.0, -1.0, on_day(4, 9), on_day(4, 15)));
    trades.back().execution_score = 80.0;
    trades.back().followed_plan = "yes";
    trades.back().playbook_id = "pb1";
    trades.push_back(closed_trade("a", -4.0, std::nullopt, on_day(4, 9, 30), on_day(4, 15)));
    trades.back().followed_plan = "no";
    trades.push_back(closed_trade("c", 2.5, 2.0, on_day(5, 23), on_day(5, 23, 30)));
    trades.back().execution_score = 71.0;
    trades.back().playbook_id = "pb1";
    trades.push_back(closed_trade("u", 1.0, -2.5, on_day(10, 0), std::nullopt));  // Sunday, undated
    trades.back().followed_plan = "yes";
    trades.push_back(corvane::testing::sample_trade("acc", on_day(5, 1)));  // open: ignored
    trades.back().r_multiple = 0.5;
    const ojson v = journal::dashboard_visuals(trades);

    EXPECT_EQ(keys_of(v), (std::vector<std::string>{"series", "r_count", "scored_count", "dated_count", "closed_count",
                                                    "answered_count", "histogram", "heatmap", "playbooks",
                                                    "pending_count", "pending"}));
    // One row per exit date, each with running figures up to that day. P&L goes 10 - 4 = 6, then 6
    // + 2.5 = 8.5; R goes -1, then -1 + 2 = 1; the score is the mean so far, 80, then (80 + 71) /
    // 2 = 75.5. Compliance is one "yes" out of two answers and carries over to the 5th, whose
    // trade has no answer.
    EXPECT_EQ(common::dump_compact(v["series"]),
              R"([{"date": "2024-03-04", "pnl": 6.0, "r": -1.0, "score": 80.0, "compliance": 50.0}, )"
              R"({"date": "2024-03-05", "pnl": 8.5, "r": 1.0, "score": 75.5, "compliance": 50.0}])");
    // Counts the undated trade's -2.5 but not the open trade's 0.5.
    EXPECT_EQ(v["r_count"], 3);
    EXPECT_EQ(v["scored_count"], 2);
    EXPECT_EQ(v["dated_count"], 3);
    EXPECT_EQ(v["closed_count"], 4);
    EXPECT_EQ(v["answered_count"], 2);  // "u" is answered but has no exit time
    // -2.5 below -2; -1 exactly in the third bin; 2 exactly in the sixth.
    EXPECT_EQ(common::dump_compact(v["histogram"]), "[1, 0, 1, 0, 0, 1]");
    // Cells go by entry time, with Monday as 0, so the undated trade has a place here although the
    // series leaves it out. Entries at 9:00 and 9:30 share one cell, 10 - 4 = 6.
    EXPECT_EQ(
        common::dump_compact(v["heatmap"]),
        R"([{"weekday": 0, "hour": 9, "count": 2, "pnl": 6.0}, {"weekday": 1, "hour": 23, "count": 1, "pnl": 2.5}, )"
        R"({"weekday": 6, "hour": 0, "count": 1, "pnl": 1.0}])");
    // Sorted order: u (no exit), a, b (same exit, by id), c.
    EXPECT_EQ(common::dump_compact(v["playbooks"]),
              R"([{"id": "", "count": 2, "pnl": -3.0}, {"id": "pb1", "count": 2, "pnl": 12.5}])");
    // Pending means closed with no answer on whether the plan was followed. That leaves "c"; the
    // open trade has no answer either but isn't counted.
    EXPECT_EQ(v["pending_count"], 1);
    ASSERT_EQ(v["pending"].size(), 1u);
    EXPECT_EQ(v["pending"][0]["id"], "c");
    EXPECT_EQ(v["pending"][0].size(), 41u);  // the full trade form
}

TEST(JournalDashboardVisuals, PendingKeepsTwelveLatestFirstAndNullsUntilSeen) {
    std::vector<TradeRecord> trades;
    for (int i = 0; i < 15; ++i) {
        // Ids run from t10 to t24, with exits one hour apart from 0:00 to 14:00, so a higher
        // number means a later exit.
        trades.push_back(closed_trade("t" + std::to_string(10 + i), 1.0, std::nullopt, on_day(4, 0), on_day(4, i)));
    }
    trades.push_back(closed_trade("nodate", 1.0, std::nullopt, on_day(4, 0), std::nullopt));
    const ojson v = journal::dashboard_visuals(trades);
    // The count covers all sixteen unanswered trades, while the list stops at twelve: t24 down to
    // t13. The undated trade sorts last and falls outside the cut.
    EXPECT_EQ(v["pending_count"], 16);
    ASSERT_EQ(v["pending"].size(), 12u);
    EXPECT_EQ(v["pending"][0]["id"], "t24");
    EXPECT_EQ(v["pending"][11]["id"], "t13");
    ASSERT_EQ(v["series"].size(), 1u);
    EXPECT_TRUE(v["series"][0]["r"].is_null());
    EXPECT_TRUE(v["series"][0]["score"].is_null());
    EXPECT_TRUE(v["series"][0]["compliance"].is_null());
    EXPECT_EQ(v["series"][0]["pnl"], 15.0);

    // The undated trade is last in the reversed order.
    trades.resize(3);
    // With only t10 to t12 left beside it, the list stays under twelve and the undated trade
    // becomes visible at its end.
    trades.push_back(closed_trade("nodate", 1.0, std::nullopt, on_day(4, 0), std::nullopt));
    const ojson few = journal::dashboard_visuals(trades);
    ASSERT_EQ(few["pending"].size(), 4u);
    EXPECT_EQ(few["pending"][3]["id"], "nodate");
}
