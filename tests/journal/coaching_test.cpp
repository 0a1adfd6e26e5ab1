// Goal metrics and progress, milestones and progress levels, habit rules, local days and streaks,
// over small hand-worked tables of trades.
#include <gtest/gtest.h>

#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/goals.hpp"
#include "corvane_backtester/journal/habits.hpp"
#include "corvane_backtester/journal/milestones.hpp"
#include "error_of.hpp"
#include "journal_fixture.hpp"

using namespace corvane;
using common::ojson;
using common::UtcMicros;
using corvane::testing::error_of;
using journal::Goal;
using journal::TradeRecord;

namespace {

// Every date in these tests falls in 2024 and is UTC, in microseconds. 2024 is a leap year, so
// day_at(2, 29, ...) is a real day and lies directly before the usual goal start, March 1.
UtcMicros day_at(int month, int day, int hour, int minute = 0) {
    return common::from_civil({2024, month, day, hour, minute, 0, 0});
}

// A closed trade entered at `entry`, out ten minutes later with the given result.
TradeRecord closed_trade(UtcMicros entry, double pnl = 10.0) {
    // The result is set by hand and is not derived from the prices, so a test can pick a win or a
    // loss freely. The default of 10.0 makes each trade a win, which the metrics that look at the
    // preceding trade rely on.
    TradeRecord t = corvane::testing::sample_trade("acc", entry);
    t.exit_time = entry + 10 * common::kMicrosPerMinute;
    t.exit_price = 1.2;
    t.pnl_account_currency = pnl;
    return t;
}

// One closed trade an hour from 2024-03-01 00:00 UTC on.
std::vector<TradeRecord> hourly_trades(int count) {
    std::vector<TradeRecord> out;
    // Entries are an hour apart and each trade lasts ten minutes, so no two overlap, and the list
    // runs oldest first. Index i is therefore also the chronological position, which the streak
    // and window tests count on.
    for (int i = 0; i < count; ++i) out.push_back(closed_trade(day_at(3, 1, 0) + i * common::kMicrosPerHour));
    return out;
}

// Passing std::nullopt as the window asks for an open-ended goal, while leaving the argument out
// gives 20 trades. No threshold is passed on, so the target carries the metric's own default. The
// start date equals the entry of the first hourly trade, which therefore belongs to the goal.
Goal goal_on(const std::string& metric, std::optional<long long> window = 20, double value = 90.0) {
    Goal g;
    g.id = journal::new_id();
    g.account_id = "acc";
    g.category = "cumplimiento";
    g.description = "x";
    g.target = journal::goal_target(metric, value, window);
    g.start_date = day_at(3, 1, 0);
    return g;
}

// Callers pass only keys that the journal knows. The expectation prints the key, so a renamed
// metric can be recognised in the test output.
const journal::GoalMetricSpec& metric(std::string_view key) {
    const auto* spec = journal::find_goal_metric(key);
    EXPECT_NE(spec, nullptr) << key;
    return *spec;
}

}  // namespace

// ---- Goal metrics ----------------------------------------------------------------------------

TEST(GoalMetrics, EachTestAtAndJustPastItsThreshold) {
    using journal::MetricOutcome;
    // The preceding trade enters at 10:00 and exits at 10:10; the judged trade enters at 11:00
    // unless a case moves it. The post-loss cases all count their minutes from that 10:10 exit.
    const UtcMicros t0 = day_at(3, 5, 10);
    struct Case {
        const char* what;
        const char* metric;
        // The function receives both trades even when with_previous is false. In that case the
        // second one is changed in vain, because evaluate is then given a null pointer in its
        // place.
        std::function<void(TradeRecord&, TradeRecord&)> shape;  // (trade, previous)
        bool with_previous;
        MetricOutcome expected;
    };
    const TradeRecord base = closed_trade(t0 + common::kMicrosPerHour);
    // Three outcomes are kept apart: an unanswered or irrelevant trade is not_applicable and must
    // not count as a fail. The numeric rows sit in pairs on both sides of a limit, so turning a
    // strict comparison into an inclusive one, or the reverse, breaks a row.
    const std::vector<Case> cases = {
        {"unanswered plan", "followed_plan", [](TradeRecord&, TradeRecord&) {}, false, MetricOutcome::not_applicable},
        {"partial plan fails", "followed_plan", [](TradeRecord& t, TradeRecord&) { t.followed_plan = "partial"; },
         false, MetricOutcome::fail},
        {"yes passes", "followed_plan", [](TradeRecord& t, TradeRecord&) { t.followed_plan = "yes"; }, false,
         MetricOutcome::pass},
        {"no stop fails", "stop_loss_present", [](TradeRecord&, TradeRecord&) {}, false, MetricOutcome::fail},
        {"no stop, not moved n/a", "stop_loss_not_moved", [](TradeRecord&, TradeRecord&) {}, false,
         MetricOutcome::not_applicable},
        {"moved stop fails", "stop_loss_not_moved",
         [](TradeRecord& t, TradeRecord&) {
             // The opening stop has to be set as well: without one the metric does not apply, and
             // the moved flag would never be looked at.
             t.stop_loss_at_open = 1.09;
             t.sl_moved = true;
         },
         false, MetricOutcome::fail},
        {"mfe exactly 1.5 x pnl fails", "no_cutting_winners_early",
         [](TradeRecord& t, TradeRecord&) { t.mfe_account_currency = 15.0; }, false, MetricOutcome::fail},
        {"mfe just under passes", "no_cutting_winners_early",
         [](TradeRecord& t, TradeRecord&) { t.mfe_account_currency = 14.99; }, false, MetricOutcome::pass},
        {"losing trade n/a", "no_cutting_winners_early",
         [](TradeRecord& t, TradeRecord&) {
             // The favourable excursion of 100.0 is far above any multiple of the result, so only
             // the negative result can make this case not applicable.
             t.pnl_account_currency = -5.0;
             t.mfe_account_currency = 100.0;
         },
         false, MetricOutcome::not_applicable},
        {"rating 4 passes", "execution_rating_min", [](TradeRecord& t, TradeRecord&) { t.execution_rating = 4; }, false,
         MetricOutcome::pass},
        {"rating 3 fails", "execution_rating_min", [](TradeRecord& t, TradeRecord&) { t.execution_rating = 3; }, false,
         MetricOutcome::fail},
        {"score 70 passes", "execution_score_min", [](TradeRecord& t, TradeRecord&) { t.execution_score = 70.0; },
         false, MetricOutcome::pass},
        {"score 69.9 fails", "execution_score_min", [](TradeRecord& t, TradeRecord&) { t.execution_score = 69.9; },
         false, MetricOutcome::fail},
        {"first trade n/a", "no_extra_trade_after_loss", [](TradeRecord&, TradeRecord&) {}, false,
         MetricOutcome::not_applicable},
        {"after a win n/a", "no_extra_trade_after_loss", [](TradeRecord&, TradeRecord&) {}, true,
         MetricOutcome::not_applicable},
        {"15 min after a loss, larger volume fails", "no_extra_trade_after_loss",
         [](TradeRecord& t, TradeRecord& p) {
             // Three conditions must meet for a fail: the preceding trade lost, the entry comes no
             // later than 15 minutes after its exit, and the volume is larger. Here the entry is
             // at 10:25 exactly, which shows that the window includes its last moment.
             p.pnl_account_currency = -1.0;
             t.entry_time = *p.exit_time + 15 * common::kMicrosPerMinute;
             t.volume = 2.0;
         },
         true, MetricOutcome::fail},
        {"one second past the window passes", "no_extra_trade_after_loss",
         [](TradeRecord& t, TradeRecord& p) {
             p.pnl_account_currency = -1.0;
             // The entry at 10:25:01 is outside the window. The outcome is pass and not
             // not_applicable, because the trade still follows a loss and so counts among the
             // judged ones.
             t.entry_time = *p.exit_time + 15 * common::kMicrosPerMinute + common::kMicrosPerSecond;
             t.volume = 2.0;
         },
         true, MetricOutcome::pass},
        {"same volume passes", "no_extra_trade_after_loss",
         [](TradeRecord& t, TradeRecord& p) {
             p.pnl_account_currency = -1.0;
             // Five minutes is well inside the window, but both trades keep the volume they were
             // built with, so the size has not grown and the metric passes.
             t.entry_time = *p.exit_time + 5 * common::kMicrosPerMinute;
         },
         true, MetricOutcome::pass},
        {"overlapping trade passes", "no_extra_trade_after_loss",
         [](TradeRecord& t, TradeRecord& p) {
             p.pnl_account_currency = -1.0;
             // The entry at 10:09 comes before the preceding trade closed at 10:10. The gap is
             // negative, and a check of only its upper bound would wrongly count this as a
             // reaction to the loss.
             t.entry_time = *p.exit_time - common::kMicrosPerMinute;
             t.volume = 2.0;
         },
         true, MetricOutcome::pass},
        {"setup without notes fails", "documentation_complete", [](TradeRecord& t, TradeRecord&) { t.setup = "x"; },
         false, MetricOutcome::fail},
        {"setup and notes pass", "documentation_complete",
         [](TradeRecord& t, TradeRecord&) {
             t.setup = "x";
             t.notes = "y";
         },
         false, MetricOutcome::pass},
    };
    for (const auto& c : cases) {
        // Both trades are built afresh for each case, since the shaping function changes them in
        // place and a change would otherwise leak into the following rows.
        TradeRecord trade = base;
        TradeRecord previous = closed_trade(t0);
        c.shape(trade, previous);
        // The empty threshold makes evaluate fall back on the metric's default, which is what the
        // rows with limits of 4, 70 and 15 minutes depend on.
        EXPECT_EQ(metric(c.metric).evaluate(trade, c.with_previous ? &previous : nullptr, std::nullopt), c.expected)
            << c.what;
    }
    // A threshold sent replaces the default.
    TradeRecord rated = base;
    // A rating of 3 fails in the table under the default of 4, so a pass here can only come from
    // the threshold that was sent.
    rated.execution_rating = 3;
    EXPECT_EQ(metric("execution_rating_min").evaluate(rated, nullptr, 3.0), MetricOutcome::pass);
}

TEST(GoalMetrics, ListTargetsAndPrefills) {
    const ojson list = journal::list_goal_metrics();
    // This stops the test when the size differs, since the lines below index up to element 6. The
    // positions are checked too, so reordering the metrics fails here.
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0], (ojson{{"key", "followed_plan"},
                              {"label", "Seguiste tu plan o Playbook"},
                              {"category", "cumplimiento"},
                              {"default_threshold", nullptr}}));
    EXPECT_EQ(list[6]["key"], "no_extra_trade_after_loss");
    EXPECT_EQ(list[6]["default_threshold"], 15.0);

    // With only the metric named, the value, the window and the threshold are all filled in, and
    // the threshold comes from the metric, here 4.0.
    EXPECT_EQ(journal::goal_target("execution_rating_min"),
              (ojson{{"metric", "execution_rating_min"}, {"value", 90.0}, {"window_trades", 20}, {"threshold", 4.0}}));
    // An explicit std::nullopt is stored as a null window and is not replaced by the default of
    // 20. Null is how a stored goal says that it has no end.
    EXPECT_TRUE(journal::goal_target("followed_plan", 80.0, std::nullopt)["window_trades"].is_null());
    EXPECT_EQ(error_of<journal::JournalValueError>([] { journal::goal_target("profit"); }),
              "métrica de objetivo desconocida: profit");

    // This kind has no prefill of its own here and gets the general execution score goal. The
    // insight's id is still carried along, so the goal can be traced back to its source.
    const ojson fallback = journal::goal_from_insight(ojson{{"id", "edge:hour_utc:9"}, {"kind", "risk_inconsistency"}});
    EXPECT_EQ(fallback,
              (ojson{{"category", "disciplina"},
                     {"description", "Mantener la calidad de ejecución sobre el mínimo."},
                     {"target",
                      {{"metric", "execution_score_min"}, {"value", 90.0}, {"window_trades", 20}, {"threshold", 70.0}}},
                     {"source_insight_id", "edge:hour_utc:9"}}));
    // Without an id in the insight the source is null instead of an error. The threshold is null
    // because this metric is a plain yes or no and has no limit to compare with.
    const ojson moved = journal::goal_from_insight(ojson{{"kind", "sl_moved"}});
    EXPECT_EQ(moved["category"], "riesgo");
    EXPECT_EQ(moved["target"]["metric"], "stop_loss_not_moved");
    EXPECT_TRUE(moved["target"]["threshold"].is_null());
    EXPECT_TRUE(moved["source_insight_id"].is_null());
    EXPECT_EQ(journal::goal_from_insight(ojson{{"kind", "post_loss_risk_increase"}})["target"]["metric"],
              "no_extra_trade_after_loss");
}

// ---- Goal progress ---------------------------------------------------------------------------

TEST(GoalProgress, CompletesExactlyWhenItsWindowFills) {
    // 18 yes, 1 no, 1 unanswered in the window; trades before the start and open ones are not part of it.
    std::vector<TradeRecord> trades = hourly_trades(22);
    // Its answer is \"no\", so including it by mistake would change the counts. The remaining
    // indexes 1 to 21 are the trades on or after the start date.
    trades[0].entry_time = day_at(2, 28, 23);  // before the start date
    trades[0].followed_plan = "no";
    for (int i = 1; i < 22; ++i) trades[i].followed_plan = "yes";
    trades[5].followed_plan = "no";
    // An unanswered trade uses up a place in the window but is left out of total. That is why 20
    // closed trades give a total of 19.
    trades[9].followed_plan.reset();
    // The open trade falls between the hourly ones at 02:30 and answers \"no\", so it would lower
    // the compliance if it were counted, or fill a place in the window too early.
    TradeRecord open = corvane::testing::sample_trade("acc", day_at(3, 1, 2, 30));
    open.followed_plan = "no";
    trades.push_back(open);

    struct Case {
        std::size_t closed_in_window;
        long long current, total;
        double compliance;
        bool complete;
        const char* status;
    };
    // With 19 trades, 17 of 18 answers are yes, 94.44 and rounded to 94.4; the value is above 90
    // but the window is not full, so the goal stays active. With 20 it is 18 of 19, 94.74 and
    // rounded to 94.7. Counting the 21st, a yes, would give 19 of 20 and 95.0.
    const std::vector<Case> cases = {
        {19, 17, 18, 94.4, false, "active"},
        {20, 18, 19, 94.7, true, "completed"},
        {21, 18, 19, 94.7, true, "completed"},  // the 21st is past the window
    };
    const Goal goal = goal_on("followed_plan");
    for (const auto& c : cases) {
        // The extra 1 keeps trade 0, the one before the start date, in every case; the given
        // number of trades inside the goal's dates follows it.
        std::vector<TradeRecord> some(trades.begin(), trades.begin() + 1 + c.closed_in_window);
        some.push_back(open);
        const auto p = journal::compute_goal_progress(goal, some);
        EXPECT_EQ(p.current, c.current) << c.closed_in_window;
        EXPECT_EQ(p.total, c.total) << c.closed_in_window;
        EXPECT_EQ(p.compliance_pct, c.compliance) << c.closed_in_window;
        EXPECT_EQ(p.window_complete, c.complete) << c.closed_in_window;
        EXPECT_EQ(journal::resolve_goal_status(goal, p), c.status) << c.closed_in_window;
    }
    // The totals differ on purpose: total counts the 19 trades the metric could judge, and
    // target_total is the window size of 20.
    const ojson json = journal::to_dict(journal::compute_goal_progress(goal, trades));
    EXPECT_EQ(json, (ojson{{"current", 18},
                           {"total", 19},
                           {"target_total", 20},
                           {"compliance_pct", 94.7},
                           {"window_complete", true},
                           {"achieved", true}}));
}

TEST(GoalProgress, TargetValueExactlyAndBelowAndStatusesThatStay) {
    std::vector<TradeRecord> trades = hourly_trades(20);
    // 18 of 20 is exactly 90.0, so reaching the target value is enough. The partial answers count
    // as fails and stay in the total.
    for (int i = 0; i < 20; ++i) trades[i].followed_plan = i < 18 ? "yes" : "partial";
    Goal at_value = goal_on("followed_plan");  // 90.0 exactly
    EXPECT_EQ(journal::resolve_goal_status(at_value, journal::compute_goal_progress(at_value, trades)), "completed");
    // One more fail gives 17 of 20. The window is full but the value is missed, and the goal
    // remains active; no failed status is set.
    trades[17].followed_plan = "no";  // 85.0
    const auto below = journal::compute_goal_progress(at_value, trades);
    EXPECT_EQ(below.compliance_pct, 85.0);
    EXPECT_EQ(below.achieved, false);
    EXPECT_EQ(journal::resolve_goal_status(at_value, below), "active");

    // Only active -> completed happens by itself.
    for (const char* status : {"completed", "abandoned"}) {
        // The progress passed in misses its target, so a completed goal must not fall back to
        // active when later figures are worse, and an abandoned one must keep its status.
        Goal g = goal_on("followed_plan");
        g.status = status;
        EXPECT_EQ(journal::resolve_goal_status(g, below), status);
    }
    // An open window never completes; a metric that does not apply gives no compliance.
    const Goal open_ended = goal_on("followed_plan", std::nullopt, 10.0);
    const auto open = journal::compute_goal_progress(open_ended, trades);
    EXPECT_FALSE(open.window_complete);
    EXPECT_FALSE(open.target_total);
    EXPECT_EQ(journal::resolve_goal_status(open_ended, open), "active");
    // None of these trades has a stop, so the metric applies to none of them. Compliance stays
    // empty instead of 0, since zero of zero says nothing about the trader.
    const auto not_moved = journal::compute_goal_progress(goal_on("stop_loss_not_moved"), trades);
    EXPECT_EQ(not_moved.total, 0);
    EXPECT_FALSE(not_moved.compliance_pct);
    EXPECT_FALSE(not_moved.achieved);
    EXPECT_TRUE(not_moved.window_complete);  // all window trades count, applicable or not

    // A stored goal with an unknown metric keeps an empty progress.
    Goal unknown = goal_on("followed_plan");
    // The key is written straight into the stored target because goal_target throws for an unknown
    // metric. Progress must not throw for it, but it still reports the window size found in the
    // target.
    unknown.target["metric"] = "profit";
    const auto empty = journal::compute_goal_progress(unknown, trades);
    EXPECT_EQ(empty.total, 0);
    EXPECT_FALSE(empty.window_complete);
    EXPECT_EQ(empty.target_total, 20);
}

TEST(GoalProgress, PreviousTradeComesFromTheWholeHistoryAndNullThresholdIsTheDefault) {
    // The losing trade lies before the start date; the first window trade, 5 minutes after its
    // exit with a larger volume, still fails.
    std::vector<TradeRecord> trades;
    // Entered at 23:50, this trade exits at 00:00 on March 1, exactly at the goal's start.
    // Membership goes by entry time, so it is outside the goal and serves only as the preceding
    // trade.
    TradeRecord loss = closed_trade(day_at(2, 29, 23, 50), -20.0);
    trades.push_back(loss);
    TradeRecord revenge = closed_trade(*loss.exit_time + 5 * common::kMicrosPerMinute);
    revenge.volume = 3.0;
    trades.push_back(revenge);
    trades.push_back(closed_trade(day_at(3, 1, 5)));
    // Given newest first, as the store lists them.
    std::reverse(trades.begin(), trades.end());
    Goal g = goal_on("no_extra_trade_after_loss");
    // A null threshold in a stored target means the default of 15 minutes, not zero. The entry at
    // 00:05 is within it, so the trade fails.
    g.target["threshold"] = nullptr;
    const auto p = journal::compute_goal_progress(g, trades);
    EXPECT_EQ(p.total, 1);  // the third follows a win
    EXPECT_EQ(p.current, 0);
    g.target["threshold"] = 4.0;  // 5 minutes is past a 4-minute window
    EXPECT_EQ(journal::compute_goal_progress(g, trades).current, 1);
}

// ---- Milestones ------------------------------------------------------------------------------

TEST(Milestones, AccountMilestonesAtAndBelowTheirTargets) {
    // The list has all four milestones even without trades, and the checks below pick them by
    // position, so their order matters as well.
    EXPECT_EQ(journal::compute_account_milestones({}).size(), 4u);
    // The compliance milestone reports a percentage, and its JSON value must remain a
    // floating-point number even when it is zero.
    const ojson empty = journal::to_dict(journal::compute_account_milestones({})[2]);
    EXPECT_EQ(empty["progress_current"], 0.0);
    EXPECT_TRUE(empty["progress_current"].is_number_float());
    EXPECT_EQ(empty["title"], "90% de cumplimiento durante 20 operaciones");

    struct Case {
        const char* what;
        // Answers are given oldest first, one for each closed trade.
        std::vector<const char*> answers;  // followed_plan per closed trade, nullptr unanswered
        double measure;
        bool unlocked;
    };
    // The first 20 answers hold 18 yes, or 90.0, while the last 20 hold 15 yes and 5 no, or 75.0.
    // The milestone keeps the best run of 20, so a later bad spell does not lock it again.
    std::vector<const char*> best_then_worse(20, "yes");
    best_then_worse[0] = best_then_worse[1] = "partial";
    for (int i = 0; i < 5; ++i) best_then_worse.push_back("no");
    std::vector<const char*> seventeen(20, "yes");
    seventeen[3] = seventeen[8] = seventeen[15] = "no";
    std::vector<const char*> nineteen(19, "yes");
    // Six unanswered trades are put in the middle, giving 25 closed trades but only 19 answers.
    // That is short of 20, so the measure stays at 0.0 although every answer given is yes.
    nineteen.insert(nineteen.begin() + 4, 6, nullptr);
    const std::vector<Case> cases = {
        {"18 of 20 then worse", best_then_worse, 90.0, true},
        {"17 of 20", seventeen, 85.0, false},
        {"19 answered", nineteen, 0.0, false},
    };
    for (const auto& c : cases) {
        std::vector<TradeRecord> trades = hourly_trades(static_cast<int>(c.answers.size()));
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            if (c.answers[i]) trades[i].followed_plan = c.answers[i];
        }
        const auto m = journal::compute_account_milestones(trades)[2];
        EXPECT_EQ(m.progress_current, c.measure) << c.what;
        EXPECT_EQ(m.unlocked, c.unlocked) << c.what;
    }

    // 49 closed and one open: 50 recorded; a streak of 12, a break, then 15.
    std::vector<TradeRecord> trades = hourly_trades(49);
    // Every trade gets a stop first and the breaks are made afterwards: index 12 loses its stop
    // and index 28 has it moved. This leaves runs of 12 (0 to 11), 15 (13 to 27) and 20 (29 to
    // 48).
    for (int i = 0; i < 49; ++i) trades[i].stop_loss_at_open = 1.09;
    trades[12].stop_loss_at_open.reset();
    for (int i = 28; i < 49; ++i) trades[i].sl_moved = i == 28;
    // The open trade brings the recorded trades from 49 to 50. The first milestone counts it,
    // unlike the compliance and goal figures, which use closed trades.
    trades.push_back(corvane::testing::sample_trade("acc", day_at(4, 1, 0)));
    // The second argument is the number of weekly summaries made. With 12 given, the progress
    // shown further down is still 10, since it is capped at the target.
    const auto list = journal::compute_account_milestones(trades, 12);
    EXPECT_TRUE(list[0].unlocked);
    EXPECT_EQ(journal::to_dict(list[0])["progress_current"], 50);
    EXPECT_EQ(list[1].progress_current, 20.0);  // trades 29..48 after the moved stop
    // This splits the run of 20 into 11 (29 to 39) and 8 (41 to 48), both shorter than the run
    // before the first moved stop.
    trades[40].sl_moved = true;                 // now 15 (13..27) is the longest
    EXPECT_EQ(journal::compute_account_milestones(trades)[1].progress_current, 15.0);
    EXPECT_FALSE(journal::compute_account_milestones(trades)[1].unlocked);
    EXPECT_EQ(journal::to_dict(list[3]),
              (ojson{{"id", "weekly_reviews_10"},
                     {"title", "10 revisiones semanales"},
                     {"description",
                      "Generaste 10 revisiones semanales: revisas tu operativa con regularidad, no solo la registras."},
                     {"category", "consistencia"},
                     {"unlocked", true},
                     {"progress_current", 10},
                     {"progress_target", 10},
                     {"playbook_id", nullptr},
                     {"playbook_name", nullptr}}));

    journal::Playbook playbook;
    playbook.id = "pb1";
    playbook.name = "Ruptura";
    // Progress stops at the target here too: 130 trades are shown as 100. The id is made from the
    // milestone's name and the playbook's id, which keeps the milestones of several playbooks
    // apart.
    const auto pm = journal::to_dict(journal::compute_playbook_milestone(playbook, hourly_trades(130)));
    EXPECT_EQ(pm["id"], "playbook_100_trades:pb1");
    EXPECT_EQ(pm["title"], "100 operaciones en 'Ruptura'");
    EXPECT_EQ(pm["unlocked"], true);
    EXPECT_EQ(pm["progress_current"], 100);
    EXPECT_EQ(journal::compute_playbook_milestone(playbook, hourly_trades(99)).unlocked, false);
}

TEST(Progress, WindowPreviousTradeAndLevelsFromTheRoundedScore) {
    // With no trades, a category has a null score and level instead of 0, so no data cannot be
    // mistaken for a poor result.
    const ojson empty = journal::compute_progress({});
    EXPECT_EQ(empty["window_trades"], 0);
    EXPECT_EQ(empty["window_trades_target"], 100);
    EXPECT_EQ(empty["categories"]["riesgo"],
              (ojson{{"label", "Gestión de riesgo"}, {"score", nullptr}, {"level", nullptr}}));
    // The order of the categories is part of the result, with disciplina first and not in
    // alphabetical order.
    EXPECT_EQ(empty["categories"].begin().key(), "disciplina");

    // 150 trades: the window is the last 100; the 50th (a loss) is the previous trade of the 51st.
    std::vector<TradeRecord> trades = hourly_trades(150);
    // Index 49 is the last trade before the window of 50 to 149. If the preceding trade were
    // looked up only inside the window, index 50 would have none, and the consistencia score would
    // be null instead of 0.0.
    trades[49].pnl_account_currency = -5.0;
    trades[50].entry_time = *trades[49].exit_time + common::kMicrosPerMinute;
    trades[50].volume = 2.0;
    const ojson p = journal::compute_progress(trades);
    EXPECT_EQ(p["window_trades"], 100);
    EXPECT_EQ(p["categories"]["consistencia"]["score"], 0.0);  // the one applicable trade failed
    // No trade here has both a setup and notes, so documentation fails on all of them. Disciplina
    // is null for another reason: its metrics have no answers or ratings to judge.
    EXPECT_EQ(p["categories"]["calidad_datos"]["score"], 0.0);
    EXPECT_TRUE(p["categories"]["disciplina"]["score"].is_null());
    // A window of 0 means no limit, so all 150 trades are used.
    EXPECT_EQ(journal::compute_progress(trades, 0)["window_trades"], 150);

    struct Case {
        const char* what;
        // These are counts: the first with_stop trades get a stop, and the first not_moved of
        // those keep it in place.
        int trades, with_stop, not_moved;
        double score;
        long long level;
    };
    // The riesgo score is the mean of two rates, stops present among all trades and stops left
    // alone among those with one. The level is a tenth of the rounded score, rounded to a whole
    // number: 72.5 gives 7.25 and level 7, and 55.0 gives 5.5 and level 6.
    const std::vector<Case> cases = {
        // (9/28 + 7/9) / 2 = 54.96..: the rounded 55.0 gives 6, the raw score would give 5.
        {"54.96 rounds to 55.0", 28, 9, 7, 55.0, 6},
        {"(45 + 100) / 2", 20, 9, 9, 72.5, 7},
        {"every stop kept", 10, 10, 10, 100.0, 10},
    };
    for (const auto& c : cases) {
        std::vector<TradeRecord> set = hourly_trades(c.trades);
        for (int i = 0; i < c.with_stop; ++i) {
            set[i].stop_loss_at_open = 1.09;
            // From index not_moved on, the stop counts as moved. With 9 and 7, the last two of the
            // nine stops fail the second rate.
            set[i].sl_moved = i >= c.not_moved;
        }
        const ojson riesgo = journal::compute_progress(set)["categories"]["riesgo"];
        EXPECT_EQ(riesgo["score"], c.score) << c.what;
        EXPECT_EQ(riesgo["level"], c.level) << c.what;
    }
    // A single metric at 45.0 and 55.0: halves go to the even level.
    for (const auto& [passing, level] : std::vector<std::pair<int, long long>>{{9, 4}, {11, 6}}) {
        std::vector<TradeRecord> set = hourly_trades(20);
        // 80.0 is above the default limit of 70 and 50.0 is below it, so the number of passing
        // trades sets the score: 9 of 20 gives 45.0 and 11 of 20 gives 55.0. Ordinary rounding up
        // would turn 4.5 into 5; here it must become 4.
        for (int i = 0; i < 20; ++i) set[i].execution_score = i < passing ? 80.0 : 50.0;
        EXPECT_EQ(journal::compute_progress(set)["categories"]["disciplina"]["level"], level) << passing;
    }
}

// ---- Habits ----------------------------------------------------------------------------------

namespace {

// The name is padded on purpose so that a test can check that it is trimmed. A creation time of 0
// makes the rule older than any day used here, so it applies to all of them.
journal::HabitRule rule_of(const std::string& kind, std::optional<double> value, UtcMicros created = 0) {
    journal::HabitRule r = journal::make_habit_rule("  regla ", kind, value);
    r.created_at = created;
    return r;
}

// Builds one day of trades, an hour apart from 09:00 on March 5. The R multiple is always set; the
// account result is either the same number or absent, which lets the same table check that a loss
// is recognised from R alone.
std::vector<TradeRecord> day_of_results(const std::vector<std::optional<double>>& r_values, bool as_pnl) {
    std::vector<TradeRecord> out;
    for (std::size_t i = 0; i < r_values.size(); ++i) {
        TradeRecord t = closed_trade(day_at(3, 5, 9) + static_cast<long long>(i) * common::kMicrosPerHour);
        // closed_trade has filled in a win of 10.0, which would hide the losses of the table, so
        // it is cleared before the wanted value is set.
        t.pnl_account_currency.reset();
        if (as_pnl) t.pnl_account_currency = r_values[i];
        t.r_multiple = r_values[i];
        out.push_back(t);
    }
    return out;
}

// The pointers refer to the elements of the given vector, so it must outlive the result and must
// not grow meanwhile. Callers therefore keep the trades in a named variable.
std::vector<const TradeRecord*> pointers(const std::vector<TradeRecord>& trades) {
    std::vector<const TradeRecord*> out;
    for (const auto& t : trades) out.push_back(&t);
    return out;
}

}  // namespace

TEST(Habits, RulesJudgedOnOneDay) {
    using journal::RuleStatus;
    struct Case {
        const char* what;
        const char* kind;
        double value;
        std::vector<std::optional<double>> results;
        RuleStatus expected;
    };
    // The two loss rules are about trading on after the limit, not about the loss itself. With -1,
    // -1, +3 the limit of 2 is reached after the second trade, so the third breaks the rule even
    // though the day ends at +1. With -1, -1.5 the loss is larger, but no trade follows and the
    // rule is kept.
    const std::vector<Case> cases = {
        {"3 trades of 3", "max_trades_per_day", 3, {1, 1, 1}, RuleStatus::kept},
        {"4 trades of 3", "max_trades_per_day", 3, {1, 1, 1, 1}, RuleStatus::broken},
        {"no trades", "max_trades_per_day", 3, {}, RuleStatus::no_data},
        {"loss loss win", "stop_after_losses", 2, {-1, -1, 1}, RuleStatus::broken},
        {"loss win loss", "stop_after_losses", 2, {-1, 1, -1}, RuleStatus::kept},
        {"loss loss", "stop_after_losses", 2, {-1, -1}, RuleStatus::kept},
        {"break-even resets", "stop_after_losses", 2, {-1, 0, -1, 1}, RuleStatus::kept},
        {"-1 -1 +3", "max_daily_loss_r", 2, {-1, -1, 3}, RuleStatus::broken},
        {"-1 -1.5", "max_daily_loss_r", 2, {-1, -1.5}, RuleStatus::kept},
        {"-1.99 then one more", "max_daily_loss_r", 2, {-1.99, 1}, RuleStatus::kept},
        {"no R", "max_daily_loss_r", 2, {std::nullopt, std::nullopt}, RuleStatus::no_data},
    };
    for (bool as_pnl : {true, false}) {
        for (const auto& c : cases) {
            const auto trades = day_of_results(c.results, as_pnl);
            const auto list = pointers(trades);
            EXPECT_EQ(journal::evaluate_rule(rule_of(c.kind, c.value), list, nullptr), c.expected)
                << c.what << (as_pnl ? " (P&L)" : " (R only)");
        }
    }

    // A manual rule is answered by hand and has no limit, so the 5.0 passed here is dropped.
    const auto manual = rule_of("manual", 5.0);
    EXPECT_FALSE(manual.value);
    EXPECT_EQ(manual.name, "regla");
    journal::DailyCheckin checkin;
    checkin.day = "2024-03-05";
    // A check-in without an entry for this rule gives no_data; silence is not taken as a broken
    // rule. The answers are stored by rule id, so the name can change without losing them.
    EXPECT_EQ(journal::evaluate_rule(manual, {}, &checkin), RuleStatus::no_data);
    checkin.manual_rules[manual.id] = false;
    EXPECT_EQ(journal::evaluate_rule(manual, {}, &checkin), RuleStatus::broken);
    checkin.manual_rules[manual.id] = true;
    EXPECT_EQ(journal::evaluate_rule(manual, {}, &checkin), RuleStatus::kept);
}

TEST(Habits, ValidationMessages) {
    using journal::HabitValidationError;
    EXPECT_EQ(error_of<HabitValidationError>([] { journal::validate_rule("sleep", 1.0); }),
              "tipo de regla desconocido: sleep");
    // A missing number, zero and a negative number share one message, because the limit has to be
    // above zero.
    for (std::optional<double> v : {std::optional<double>(), std::optional<double>(0.0), std::optional<double>(-1.0)}) {
        EXPECT_EQ(error_of<HabitValidationError>([&] { journal::validate_rule("max_trades_per_day", v); }),
                  "esta regla necesita un número mayor que cero");
    }
    EXPECT_NO_THROW(journal::validate_rule("manual", std::nullopt));

    struct Case {
        const char* day;
        std::optional<long long> mood;
        std::optional<double> sleep;
        const char* message;  // nullptr when accepted
    };
    // Each refused row breaks a single field, so its message shows which check fired. February 29
    // exists in 2024 but not in 2026, so days are checked against the calendar and not only by
    // their shape. Both ends of the sleep range, 0.0 and 24.0, are accepted.
    const std::vector<Case> cases = {
        {"2024-02-29", 5, 0.0, nullptr},
        {"2024-02-30", std::nullopt, std::nullopt, "el día debe tener el formato AAAA-MM-DD"},
        {"2026-02-29", std::nullopt, std::nullopt, "el día debe tener el formato AAAA-MM-DD"},
        {"20240305", std::nullopt, std::nullopt, "el día debe tener el formato AAAA-MM-DD"},
        {"2024-3-05", std::nullopt, std::nullopt, "el día debe tener el formato AAAA-MM-DD"},
        {"2024-03-05", 0, std::nullopt, "el ánimo va de 1 a 5"},
        {"2024-03-05", 1, 24.5, "las horas de sueño van de 0 a 24"},
        {"2024-03-05", 1, 24.0, nullptr},
    };
    for (const auto& c : cases) {
        // Mood and sleep are optional: a row leaves them empty to test the day alone, and the
        // empty fields add no message of their own.
        journal::DailyCheckin checkin;
        checkin.day = c.day;
        checkin.mood = c.mood;
        checkin.sleep_hours = c.sleep;
        if (c.message) {
            EXPECT_EQ(error_of<HabitValidationError>([&] { journal::validate_checkin(checkin); }), c.message) << c.day;
        } else {
            EXPECT_NO_THROW(journal::validate_checkin(checkin)) << c.day;
        }
    }
    // 840 minutes is 14 hours, and both ends are allowed. The value 1LL << 40 below is there
    // because cutting it to 32 bits would leave 0, a valid offset, so the check has to see the
    // full number.
    for (long long offset : {-840LL, 0LL, 840LL}) EXPECT_NO_THROW(journal::check_tz_offset(offset));
    for (long long offset : {-841LL, 841LL, 1LL << 40}) {
        EXPECT_EQ(error_of<HabitValidationError>([&] { journal::check_tz_offset(offset); }),
                  "tz_offset_minutes debe estar entre -840 y 840")
            << offset;
    }
}

TEST(Habits, LocalDaysCrossMidnightByTheOffset) {
    // The offset is added to UTC before the date is taken: 02:30 minus 240 minutes is 22:30 on the
    // day before, and 23:30 plus 120 is 01:30 on the next day. The case at New Year crosses a
    // month and a year as well.
    EXPECT_EQ(journal::local_day(day_at(3, 15, 2, 30), -240), "2024-03-14");
    EXPECT_EQ(journal::local_day(day_at(3, 15, 23, 30), 120), "2024-03-16");
    EXPECT_EQ(journal::local_day(day_at(3, 15, 23, 59), 0), "2024-03-15");
    EXPECT_EQ(journal::local_day(day_at(1, 1, 0, 30), -60), "2023-12-31");
    // Weekdays count from Monday as 0, which the weekday streak depends on.
    EXPECT_EQ(journal::local_weekday(*journal::parse_local_day("2024-03-18")), 0);  // a Monday

    // One trade a local day at most, with the second one of Monday UTC falling on Tuesday local
    // time: three kept days in a row at +60, a broken Monday when the days were UTC.
    const auto rule = rule_of("max_trades_per_day", 1.0, day_at(3, 1, 0));
    // At +60 the trade of 23:30 on the 18th becomes 00:30 on the 19th, so the 18th, 19th and 20th
    // have one trade each. At offset 0 the 18th has two and the 19th has none.
    const std::vector<TradeRecord> trades = {closed_trade(day_at(3, 18, 10)), closed_trade(day_at(3, 18, 23, 30)),
                                             closed_trade(day_at(3, 20, 10))};
    const auto today = *journal::parse_local_day("2024-03-20");
    // The summary covers three days ending with today, oldest first, so index 0 is the 18th and
    // index 2 the 20th.
    const ojson local = journal::build_summary({&rule, 1}, {}, trades, today, 3, 60);
    EXPECT_EQ(local["streaks"]["discipline"], (ojson{{"current", 3}, {"best", 3}}));
    EXPECT_EQ(local["days"][1]["day"], "2024-03-19");
    EXPECT_EQ(local["days"][1]["trades"], 1);
    // The 18th is over the limit and breaks the run, and the 19th has nothing to judge, so only
    // the 20th counts and both streak figures are 1.
    const ojson utc = journal::build_summary({&rule, 1}, {}, trades, today, 3, 0);
    EXPECT_EQ(utc["streaks"]["discipline"], (ojson{{"current", 1}, {"best", 1}}));
    EXPECT_EQ(utc["days"][0]["all_kept"], false);
    EXPECT_TRUE(utc["days"][1]["all_kept"].is_null());  // a day without trades judges nothing

    // A rule made on the 19th (local) does not judge the 18th; an inactive one judges nothing.
    auto late = rule_of("max_trades_per_day", 5.0, day_at(3, 18, 23, 30));
    ojson days = journal::build_summary({&late, 1}, {}, trades, today, 3, 60)["days"];
    EXPECT_TRUE(days[0]["rules"].empty());
    EXPECT_EQ(days[1]["rules"].size(), 1u);
    late.active = false;
    days = journal::build_summary({&late, 1}, {}, trades, today, 3, 60)["days"];
    // Today is the day checked because the rule existed by then, which leaves the inactive flag as
    // the only reason for the empty list.
    EXPECT_TRUE(days[2]["rules"].empty());
    // The summary checks the offset itself, so a caller that skips check_tz_offset still gets the
    // validation error for 841.
    EXPECT_THROW(journal::build_summary({&late, 1}, {}, trades, today, 3, 841), journal::HabitValidationError);
}

TEST(Habits, CheckinStreakCountsWeekdays) {
    auto days = [](std::vector<const char*> texts) {
        std::vector<journal::LocalDay> out;
        for (const char* t : texts) out.push_back(*journal::parse_local_day(t));
        return out;
    };
    auto d = [](const char* t) { return *journal::parse_local_day(t); };
    // Saturdays and Sundays neither extend nor break a streak, so Friday and Monday are
    // neighbours. Today without a check-in does not end the streak yet, but a missing earlier
    // weekday does: on Tuesday the 19th with Monday absent, current is 0 while best keeps the 2 of
    // Thursday and Friday.
    struct Case {
        const char* what;
        std::vector<const char*> checkins;
        const char* today;
        long long current, best;
    };
    // 2024-03-15 is a Friday.
    const std::vector<Case> cases = {
        {"Friday and Monday, Tuesday open", {"2024-03-15", "2024-03-18"}, "2024-03-19", 2, 2},
        {"Mon-Wed and Saturday, next Monday open",
         {"2024-03-11", "2024-03-12", "2024-03-13", "2024-03-16"},
         "2024-03-18",
         0,
         3},
        {"today checked in", {"2024-03-18", "2024-03-19"}, "2024-03-19", 2, 2},
        {"yesterday missing", {"2024-03-14", "2024-03-15"}, "2024-03-19", 0, 2},
        {"weekend only", {"2024-03-16", "2024-03-17"}, "2024-03-18", 0, 0},
        {"none", {}, "2024-03-18", 0, 0},
    };
    for (const auto& c : cases) {
        const auto s = journal::checkin_streak(days(c.checkins), d(c.today));
        EXPECT_EQ(s.current, c.current) << c.what;
        EXPECT_EQ(s.best, c.best) << c.what;
    }
}

TEST(Habits, InsightsNeedThreeDaysAGroupAndAClearDifference) {
    // Days 4..9 of March: sleep 5 on the first three, 7 on the last three.
    auto build = [](const std::vector<double>& scores, const std::vector<double>& sleep) {
        // Scores and sleep are read by the same index and must have the same length. Each day gets
        // one trade and one check-in, joined by the local day at offset 0, which must match the
        // offset given to trades_by_day later.
        std::vector<TradeRecord> trades;
        journal::CheckinsByDay checkins;
        for (std::size_t i = 0; i < scores.size(); ++i) {
            TradeRecord t = closed_trade(day_at(3, 4 + static_cast<int>(i), 10));
            t.execution_score = scores[i];
            // R is the same on every day, so the groups differ only in execution score, and the
            // insight has to come from that alone.
            t.r_multiple = 0.5;
            trades.push_back(t);
            journal::DailyCheckin c;
            c.day = journal::local_day(t.entry_time, 0);
            c.sleep_hours = sleep[i];
            checkins[c.day] = c;
        }
        return std::make_pair(trades, checkins);
    };
    // The groups split at 6 hours of sleep. The means are (60 + 62 + 64) / 3 = 62 and (76 + 78 +
    // 80) / 3 = 78, the two numbers in the sentence below.
    const auto [trades, checkins] = build({60, 62, 64, 76, 78, 80}, {5, 5, 5, 7, 7, 7});
    const ojson insights = journal::habit_insights(checkins, journal::trades_by_day(trades, 0));
    // The test stops here if there is no insight, since the following lines read element 0. Mood
    // and the other check-in fields are left unset, so sleep is the only grouping with data.
    ASSERT_EQ(insights.size(), 1u);
    EXPECT_EQ(insights[0]["id"], "habit:sleep");
    EXPECT_EQ(insights[0]["confidence"], "preliminar");
    EXPECT_EQ(insights[0]["description"],
              "Según tus check-ins, tu calidad de ejecución promedio es 62 con menos de 6 horas de sueño y 78 con 6 "
              "horas o más.");
    EXPECT_EQ(insights[0]["evidence"], (ojson{{"days_worse", 3},
                                              {"days_better", 3},
                                              {"worse_label", "con menos de 6 horas de sueño"},
                                              {"better_label", "con 6 horas o más"},
                                              {"execution_score_worse", 62.0},
                                              {"execution_score_better", 78.0},
                                              {"r_per_day_worse", 0.5},
                                              {"r_per_day_better", 0.5}}));

    // A difference of exactly 3 points counts, 2.5 does not; two days in a group give nothing.
    const auto [t3, c3] = build({60, 60, 60, 63, 63, 63}, {5, 5, 5, 7, 7, 7});
    EXPECT_EQ(journal::habit_insights(c3, journal::trades_by_day(t3, 0)).size(), 1u);
    const auto [t2, c2] = build({60, 60, 60, 62.5, 62.5, 62.5}, {5, 5, 5, 7, 7, 7});
    EXPECT_TRUE(journal::habit_insights(c2, journal::trades_by_day(t2, 0)).empty());
    // The means are 60 and 80, a difference far above 3 points, so the empty result can only come
    // from the group of short nights having two days.
    const auto [tf, cf] = build({60, 60, 80, 80, 80, 80}, {5, 5, 7, 7, 7, 7});
    EXPECT_TRUE(journal::habit_insights(cf, journal::trades_by_day(tf, 0)).empty());
}
