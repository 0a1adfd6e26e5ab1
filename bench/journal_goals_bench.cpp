// Goal progress, progress levels, milestones and the habits summary over 100,000 journal trades
// held in memory (the manager reads them from the store first; that read is measured elsewhere).
#include <benchmark/benchmark.h>

#include <vector>

#include "corvane_backtester/journal/goals.hpp"
#include "corvane_backtester/journal/habits.hpp"
#include "corvane_backtester/journal/milestones.hpp"

using namespace corvane;

namespace {

// At 72 trades a day the list covers about 1,389 days, from 2020-01-01 to 2023-10-20.
constexpr int kTrades = 100'000;

// Newest first, as the store lists them: one trade every 20 minutes, a loss in three, plans
// answered, stops and scores on most.
const std::vector<journal::TradeRecord>& trades() {
    // A function-local static is filled on the first call and kept, so the benchmarks of one run
    // all read the same list.
    static const std::vector<journal::TradeRecord> list = [] {
        std::vector<journal::TradeRecord> out;
        out.reserve(kTrades);
        const common::UtcMicros first = common::from_civil({2020, 1, 1, 0, 0, 0, 0});
        // Counting down puts the latest entry time first; index 0, the oldest trade, is pushed
        // last.
        for (int i = kTrades - 1; i >= 0; --i) {
            journal::TradeRecord t;
            t.id = journal::new_id();
            t.account_id = "acc";
            t.source = "manual";
            t.symbol = "EURUSD";
            t.direction = i % 2 ? "long" : "short";
            // i is widened before the multiplication because the product does not fit in a 32-bit
            // int: 99,999 times 20 minutes is about 1.2e14 microseconds. With a 12 minute hold,
            // each trade closes 8 minutes before the next one opens.
            t.entry_time = first + static_cast<common::UtcMicros>(i) * 20 * common::kMicrosPerMinute;
            t.exit_time = t.entry_time + 12 * common::kMicrosPerMinute;
            t.entry_price = 1.1;
            t.exit_price = 1.101;
            t.volume = 1.0 + (i % 3);
            // In time order the pattern is loss, win, win, so two losses never follow each other.
            // The r_multiple below tests the same remainder, which keeps its sign in step with the
            // money result.
            t.pnl_account_currency = i % 3 == 0 ? -15.0 : 22.0;
            t.r_multiple = i % 3 == 0 ? -1.0 : 1.4;
            t.mfe_account_currency = 30.0;
            if (i % 5) t.stop_loss_at_open = 1.098;
            t.sl_moved = i % 11 == 0;
            t.followed_plan = i % 4 ? "yes" : "partial";
            t.execution_rating = 1 + i % 5;
            t.execution_score = 50.0 + i % 50;
            t.setup = "ruptura";
            if (i % 2) t.notes = "nota";
            out.push_back(std::move(t));
        }
        return out;
    }();
    return list;
}

void BM_GoalProgress(benchmark::State& state) {
    trades();  // built once, outside the timing
    journal::Goal goal;
    goal.id = "g";
    goal.account_id = "acc";
    goal.target = journal::goal_target("no_extra_trade_after_loss", 90.0, std::nullopt);
    // Starting in 2021 leaves the 26,352 trades of 2020 (366 days of 72) ahead of the goal's first
    // day.
    goal.start_date = common::from_civil({2021, 1, 1, 0, 0, 0, 0});
    for (auto _ : state) {
        auto progress = journal::compute_goal_progress(goal, trades());
        benchmark::DoNotOptimize(progress);
    }
}
BENCHMARK(BM_GoalProgress)->Unit(benchmark::kMillisecond);

void BM_ProgressLevels(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(journal::compute_progress(trades()));
}
BENCHMARK(BM_ProgressLevels)->Unit(benchmark::kMillisecond);

void BM_AccountMilestones(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(journal::compute_account_milestones(trades(), 12));
}
BENCHMARK(BM_AccountMilestones)->Unit(benchmark::kMillisecond);

void BM_HabitsSummary(benchmark::State& state) {
    std::vector<journal::HabitRule> rules = {journal::make_habit_rule("Tres al día", "max_trades_per_day", 3.0),
                                             journal::make_habit_rule("Dos pérdidas", "stop_after_losses", 2.0),
                                             journal::make_habit_rule("Menos 2R", "max_daily_loss_r", 2.0)};
    // Overwrites whatever creation time make_habit_rule gave, so the rules do not depend on when
    // the bench runs.
    for (auto& r : rules) r.created_at = 0;
    journal::CheckinsByDay checkins;
    // Many trades share a day, and emplace on a map leaves an existing key alone, so the newest
    // trade of a day, met first, sets its check-in. The remainders keep mood within 1 to 5 and
    // sleep within 5 to 8 hours.
    for (const auto& t : trades()) {
        journal::DailyCheckin c;
        c.day = journal::local_day(t.entry_time, -300);
        c.mood = 1 + static_cast<long long>(t.entry_time / common::kMicrosPerDay % 5);
        c.sleep_hours = 5.0 + static_cast<double>(t.entry_time / common::kMicrosPerDay % 4);
        checkins.emplace(c.day, c);
    }
    // The newest trade decides what today is, not the clock, so the summary works on the same days
    // at every run.
    const journal::LocalDay today = journal::local_day_of(trades().front().entry_time, -300);
    for (auto _ : state) {
        benchmark::DoNotOptimize(journal::build_summary(rules, checkins, trades(), today, 30, -300));
    }
}
BENCHMARK(BM_HabitsSummary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
