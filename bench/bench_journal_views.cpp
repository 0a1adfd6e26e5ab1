// The journal's views at 100,000 trades: the analytics object, the insights report and the
// dashboard visuals as pure calculations, and the dashboard's whole payload through the manager
// over a real journal.db and through the served route. The journal is built once per run
// (CORVANE_BENCH_JOURNAL_TRADES trades, 100,000 by default), in one transaction.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/analytics.hpp"
#include "corvane_backtester/journal/insights.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "http_client.hpp"
#include "process.hpp"

namespace common = corvane::common;
namespace journal = corvane::journal;
using common::ojson;

namespace {

long long view_trade_count() {
    const char* env = std::getenv("CORVANE_BENCH_JOURNAL_TRADES");
    return env ? std::atoll(env) : 100000;
}

journal::TradeRecord view_trade(const std::string& account, const std::vector<std::string>& playbook_ids, long long i) {
    static const char* kSessions[] = {"Asia", "Londres", "Nueva York", "Fuera de sesión"};
    static const char* kPlans[] = {"yes", "partial", "no"};
    journal::TradeRecord t;
    t.id = journal::new_id();
    t.account_id = account;
    t.source = i % 2 ? "manual" : "import_csv";
    t.symbol = i % 3 == 0 ? "GBPUSD" : (i % 3 == 1 ? "EURUSD" : "USDJPY");
    t.direction = i % 2 ? "long" : "short";
    t.entry_time = common::from_civil({2020, 1, 1}) + i * 37 * common::kMicrosPerMinute;
    t.exit_time = t.entry_time + (5 + i % 90) * common::kMicrosPerMinute;
    t.entry_price = 1.1;
    t.exit_price = 1.101;
    t.volume = 0.5 + static_cast<double>(i % 4) * 0.5;
    if (i % 10) t.stop_loss_at_open = 1.098;
    t.sl_moved = i % 13 == 0;
    t.pnl_account_currency = static_cast<double>(i % 7 - 3) * 12.5;
    if (i % 10) t.r_multiple = static_cast<double>(i % 7 - 3) * 0.5;
    t.mae_account_currency = static_cast<double>(i % 11) * 3.0;
    t.mfe_account_currency = static_cast<double>(i % 17) * 4.0;
    t.session_label = kSessions[i % 4];
    t.setup = i % 4 ? "ruptura" : "retroceso";
    if (i % 5) t.followed_plan = kPlans[i % 3];
    t.execution_score = 50.0 + static_cast<double>(i % 50);
    t.execution_score_breakdown =
        ojson{{"disciplina", 65.0}, {"riesgo", 90.0}, {"entrada", 60.0}, {"salida", 85.0}, {"cumplimiento", 70.0}};
    if (i % 3 == 0) t.playbook_id = playbook_ids[static_cast<std::size_t>(i % 2)];
    t.created_at = t.updated_at = common::now_utc();
    return t;
}

class ViewsFixture {
public:
    static ViewsFixture& get() {
        static ViewsFixture fixture;
        return fixture;
    }
    const std::string& base() const { return base_; }
    corvane::ui::JournalManager& manager() { return *app_->state().journal_manager(); }
    const std::vector<journal::TradeRecord>& trades() const { return trades_; }

private:
    ViewsFixture() {
        corvane::ui::ExplicitRoots roots;
        roots.journal_root = dir_.path() / "journal";
        roots.data_root = dir_.path() / "data";
        roots.sessions_root = dir_.path() / "sessions";
        roots.results_root = dir_.path() / "results";
        roots.update_cache_root = dir_.path() / "updates";
        app_ = corvane::ui::create_app(roots);
        auto& store = app_->state().journal_manager()->store();
        const std::string account = store.ensure_default_account().id;
        std::vector<std::string> playbook_ids;
        for (const char* name : {"Ruptura de Londres", "Retroceso a la media"}) {
            journal::Playbook p;
            p.id = journal::new_id();
            p.name = name;
            playbook_ids.push_back(store.create_playbook(p).id);
        }
        store.run_in_transaction([&] {
            for (long long i = 0, n = view_trade_count(); i < n; ++i) {
                journal::TradeRecord t = view_trade(account, playbook_ids, i);
                store.upsert_trade(t);
            }
        });
        trades_ = store.list_trades({});
        server_ = std::make_unique<corvane::http::Server>(app_->http(), "127.0.0.1", 0);
        server_->start_background("bench-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }

    corvane::testing::TempDir dir_;
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string base_;
    std::vector<journal::TradeRecord> trades_;
};

void BM_TradeAnalytics(benchmark::State& state) {
    const auto& trades = ViewsFixture::get().trades();
    for (auto _ : state) benchmark::DoNotOptimize(journal::compute_trade_analytics(trades));
    state.counters["trades"] = static_cast<double>(trades.size());
}
BENCHMARK(BM_TradeAnalytics)->Unit(benchmark::kMillisecond);

void BM_DashboardVisuals(benchmark::State& state) {
    const auto& trades = ViewsFixture::get().trades();
    for (auto _ : state) benchmark::DoNotOptimize(journal::dashboard_visuals(trades));
}
BENCHMARK(BM_DashboardVisuals)->Unit(benchmark::kMillisecond);

void BM_InsightsReport(benchmark::State& state) {
    const auto& trades = ViewsFixture::get().trades();
    for (auto _ : state) benchmark::DoNotOptimize(journal::build_insights_report(trades));
}
BENCHMARK(BM_InsightsReport)->Unit(benchmark::kMillisecond);

// The dashboard's read alone: every trade of the account from journal.db, newest entry first.
void BM_ReadAllTrades(benchmark::State& state) {
    auto& fixture = ViewsFixture::get();
    for (auto _ : state) benchmark::DoNotOptimize(fixture.manager().store().list_trades({}));
}
BENCHMARK(BM_ReadAllTrades)->Unit(benchmark::kMillisecond);

// Reading the trades from journal.db included.
void BM_DashboardThroughManager(benchmark::State& state) {
    auto& fixture = ViewsFixture::get();
    for (auto _ : state) benchmark::DoNotOptimize(fixture.manager().dashboard(std::nullopt, std::nullopt, {}, {}));
}
BENCHMARK(BM_DashboardThroughManager)->Unit(benchmark::kMillisecond);

void BM_DashboardRoute(benchmark::State& state) {
    auto& fixture = ViewsFixture::get();
    corvane::testing::HttpClient client;
    const std::string url = fixture.base() + "/api/journal/dashboard";
    for (auto _ : state) {
        const auto r = client.request("GET", url);
        if (r.status != 200) state.SkipWithError("dashboard route failed");
        benchmark::DoNotOptimize(r.body.size());
    }
}
BENCHMARK(BM_DashboardRoute)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
