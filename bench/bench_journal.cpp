// The journal at 100,000 trades: storing them with tags and plans, and the trade list route with
// filters and paging through a served application (the recompute of every score is in
// bench_journal_import.cpp). The journal is built once per run (CORVANE_BENCH_JOURNAL_TRADES
// trades, 100,000 by default) and shared by the benchmarks.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "corvane_backtester/common/json.hpp"
#include "http_client.hpp"
#include "served_journal.hpp"

namespace common = corvane::common;
namespace journal = corvane::journal;
using common::ojson;

namespace {

// Apart from the new id and the creation time, the record depends only on i, so the share of
// trades that each filter below selects is the same on every run.
journal::TradeRecord trade_at(const std::string& account, long long i) {
    journal::TradeRecord t;
    t.id = journal::new_id();
    t.account_id = account;
    t.source = "manual";
    t.symbol = i % 3 == 0 ? "GBPUSD" : "EURUSD";
    t.direction = i % 2 ? "long" : "short";
    // Minute resolution with repeats, as imports give.
    t.entry_time = common::from_civil({2020, 1, 1}) + (i / 2) * common::kMicrosPerMinute * 7;
    // Trades 2k and 2k+1 share an entry minute and the pairs are seven minutes apart, so ordering
    // by time meets ties, which paging has to break.
    t.exit_time = t.entry_time + 30 * common::kMicrosPerMinute;
    t.entry_price = 1.1;
    t.exit_price = 1.101;
    t.volume = 1.0;
    t.stop_loss_at_open = 1.098;
    // The result cycles through -20, -10, 0, 10 and 20, so two trades in five win and one in five
    // breaks even.
    t.pnl_account_currency = (i % 5 - 2) * 10.0;
    t.setup = i % 4 ? "ruptura" : "retroceso";
    t.notes = "nota del trade " + std::to_string(i);
    t.tags = {"tag" + std::to_string(i % 7), "sesion" + std::to_string(i % 3)};
    t.created_at = t.updated_at = common::now_utc();
    return t;
}

// One journal of N trades behind a served application, built on first use.
class JournalFixture {
public:
    // The first caller pays for building the journal; later ones get the same instance.
    static JournalFixture& get() {
        static JournalFixture fixture;
        return fixture;
    }
    // Time spent in the insert loop alone, kept for the benchmark that reports it.
    double insert_seconds = 0.0;
    const std::string& base() const { return journal_.base(); }
    const std::string& account() const { return account_; }
    corvane::ui::JournalManager& manager() { return journal_.manager(); }

private:
    // The store is filled directly and served only afterwards, so neither the account's creation
    // nor the application's start falls inside the measured interval.
    JournalFixture() {
        auto& store = journal_.store();
        account_ = store.ensure_default_account().id;
        const auto start = std::chrono::steady_clock::now();
        journal::TradePlan plan;
        plan.checklist = ojson::array({{{"checked", true}}, {{"checked", false}}});
        plan.rules = {"esperar el cierre"};
        for (long long i = 0, n = corvane::bench::journal_trade_count(); i < n; ++i) {
            journal::TradeRecord t = trade_at(account_, i);
            // The plan is stored under the trade's id, so the trade goes in first.
            store.upsert_trade(t);
            store.upsert_trade_plan(t.id, plan);
        }
        insert_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        journal_.serve();
    }

    corvane::bench::ServedJournal journal_;
    std::string account_;
};

// The inserts happen only once, in the fixture's constructor, so the benchmark reports the time
// saved there as manual time. One iteration is enough, as more would repeat the same number; the
// figure holds even if another benchmark built the fixture first.
void BM_InsertTradesWithTagsAndPlans(benchmark::State& state) {
    for (auto _ : state) {
        auto& fixture = JournalFixture::get();
        state.SetIterationTime(fixture.insert_seconds);
    }
    state.counters["trades"] = static_cast<double>(corvane::bench::journal_trade_count());
}
BENCHMARK(BM_InsertTradesWithTagsAndPlans)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// The fixture, client and URL are ready before the loop, so the time is that of the request and
// its reply.
void list_route(benchmark::State& state, const std::string& query) {
    auto& fixture = JournalFixture::get();
    corvane::testing::HttpClient client;
    const std::string url = fixture.base() + "/api/journal/trades?" + query;
    for (auto _ : state) {
        const auto r = client.request("GET", url);
        if (r.status != 200) state.SkipWithError("list route failed");
        benchmark::DoNotOptimize(r.body.size());
    }
}

// The offset is the middle of the default 100,000 trades; with a journal of 50,000 or fewer the
// page would be empty.
void BM_ListRoutePage(benchmark::State& state) { list_route(state, "limit=100&offset=50000"); }
BENCHMARK(BM_ListRoutePage)->Unit(benchmark::kMillisecond);

void BM_ListRouteFirstPage(benchmark::State& state) { list_route(state, "limit=100"); }
BENCHMARK(BM_ListRouteFirstPage)->Unit(benchmark::kMillisecond);

// EURUSD is two trades in three, a win two in five and tag3 one in seven, so about 3,800 of
// 100,000 match and the page at offset 200 is full.
void BM_ListRouteFilteredPage(benchmark::State& state) {
    auto& fixture = JournalFixture::get();
    list_route(state, "account_id=" + fixture.account() + "&symbol=EURUSD&result=win&tag=tag3&limit=100&offset=200");
}
BENCHMARK(BM_ListRouteFilteredPage)->Unit(benchmark::kMillisecond);

// The text "trade 12" occurs in the notes of trades 12, 120 to 129, 1200 to 1299 and 12000 to
// 12999, which is 1,111 of 100,000.
void BM_ListRouteSearchPage(benchmark::State& state) { list_route(state, "search=trade%2012&limit=100"); }
BENCHMARK(BM_ListRouteSearchPage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
