// The journal's coaching views at 100,000 trades (CORVANE_BENCH_JOURNAL_TRADES), each through its
// served route over a real journal.db: a goal with its progress, the progress levels, the
// account's milestones and the habits summary (3 rules, a check-in a day). The trades end now,
// so the habits window of the last 30 days is full.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/journal/goals.hpp"
#include "corvane_backtester/journal/habits.hpp"
#include "http_client.hpp"
#include "served_journal.hpp"

using namespace corvane;

namespace {

// One trade every 20 minutes up to now, a loss in three, plans answered, stops and scores on most.
journal::TradeRecord coaching_trade(const std::string& account, common::UtcMicros entry, long long i) {
    journal::TradeRecord t;
    t.id = journal::new_id();
    t.account_id = account;
    t.source = "manual";
    t.symbol = "EURUSD";
    t.direction = i % 2 ? "long" : "short";
    t.entry_time = entry;
    t.exit_time = t.entry_time + 12 * common::kMicrosPerMinute;
    t.entry_price = 1.1;
    t.exit_price = 1.101;
    t.volume = 1.0 + static_cast<double>(i % 3);
    t.pnl_account_currency = i % 3 == 0 ? -15.0 : 22.0;
    t.r_multiple = i % 3 == 0 ? -1.0 : 1.4;
    t.mfe_account_currency = 30.0;
    if (i % 5) t.stop_loss_at_open = 1.098;
    t.sl_moved = i % 11 == 0;
    t.followed_plan = i % 4 ? "yes" : "partial";
    t.execution_rating = 1 + i % 5;
    t.execution_score = 50.0 + static_cast<double>(i % 50);
    t.setup = "ruptura";
    if (i % 2) t.notes = "nota";
    t.created_at = t.updated_at = common::now_utc();
    return t;
}

class CoachingFixture {
public:
    static CoachingFixture& get() {
        static CoachingFixture fixture;
        return fixture;
    }
    const std::string& base() const { return journal_.base(); }
    const std::string& goal_id() const { return goal_id_; }

private:
    CoachingFixture() {
        auto& store = journal_.store();
        const std::string account = store.ensure_default_account().id;
        const long long n = bench::journal_trade_count();
        const common::UtcMicros last = common::now_utc() - common::kMicrosPerHour;
        store.run_in_transaction([&] {
            for (long long i = 0; i < n; ++i) {
                const common::UtcMicros entry = last - (n - 1 - i) * 20 * common::kMicrosPerMinute;
                journal::TradeRecord t = coaching_trade(account, entry, i);
                store.upsert_trade(t);
                if (i % 72 == 0) {
                    journal::DailyCheckin c;
                    c.day = journal::local_day(entry, -300);
                    c.mood = 1 + i % 5;
                    c.sleep_hours = 5.0 + static_cast<double>(i % 4);
                    store.upsert_checkin(c);
                }
            }
        });
        journal::Goal goal;
        goal.id = journal::new_id();
        goal.account_id = account;
        goal.target = journal::goal_target("no_extra_trade_after_loss", 90.0, std::nullopt);
        goal.start_date = last - 400 * common::kMicrosPerDay;
        goal_id_ = store.create_goal(goal).id;
        store.create_habit_rule(journal::make_habit_rule("Tres al día", "max_trades_per_day", 3.0));
        store.create_habit_rule(journal::make_habit_rule("Dos pérdidas", "stop_after_losses", 2.0));
        store.create_habit_rule(journal::make_habit_rule("Menos 2R", "max_daily_loss_r", 2.0));
        journal_.serve();
    }

    bench::ServedJournal journal_;
    std::string goal_id_;
};

void coaching_route(benchmark::State& state, const std::string& path) {
    auto& fixture = CoachingFixture::get();
    corvane::testing::HttpClient client;
    const std::string url = fixture.base() + path;
    for (auto _ : state) {
        const auto r = client.request("GET", url);
        if (r.status != 200) state.SkipWithError(("route failed: " + path).c_str());
        benchmark::DoNotOptimize(r.body.size());
    }
}

void BM_GoalProgressRoute(benchmark::State& state) {
    coaching_route(state, "/api/journal/goals/" + CoachingFixture::get().goal_id());
}
BENCHMARK(BM_GoalProgressRoute)->Unit(benchmark::kMillisecond);

void BM_ProgressRoute(benchmark::State& state) { coaching_route(state, "/api/journal/progress"); }
BENCHMARK(BM_ProgressRoute)->Unit(benchmark::kMillisecond);

void BM_MilestonesRoute(benchmark::State& state) { coaching_route(state, "/api/journal/milestones"); }
BENCHMARK(BM_MilestonesRoute)->Unit(benchmark::kMillisecond);

void BM_HabitsSummaryRoute(benchmark::State& state) {
    coaching_route(state, "/api/journal/habits/summary?tz_offset_minutes=-300");
}
BENCHMARK(BM_HabitsSummaryRoute)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
