// The journal's views at 100,000 trades: the analytics object, the insights report and the
// dashboard visuals as pure calculations, and the dashboard's whole payload through the manager
// over a real journal.db and through the served route. The journal is built once per run
// (CORVANE_BENCH_JOURNAL_TRADES trades, 100,000 by default), in one transaction.
//
// Then a served journal filled through POST /api/journal/import/csv: each view alone (the first
// request after an edit of one trade, then warm), 30 clients at once for
// CORVANE_BENCH_LOAD_SECONDS (60 by default) on the dashboard, analytics and insights and on the
// progression panels, and the two exports (alone and eight at once). Bodies are counted and
// dropped by the client, so the resident sizes reported are the server's.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/analytics.hpp"
#include "corvane_backtester/journal/insights.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "http_client.hpp"
#include "served_journal.hpp"

namespace common = corvane::common;
namespace journal = corvane::journal;
using common::ojson;

namespace {

journal::TradeRecord view_trade(const std::string& account, const std::vector<std::string>& playbook_ids, long long i) {
    static const char* kSessions[] = {"Asia", "Londres", "Nueva York", "Fuera de sesión"};
    static const char* kPlans[] = {"yes", "partial", "no"};
    journal::TradeRecord t;
    t.id = journal::new_id();
    t.account_id = account;
    t.source = i % 2 ? "manual" : "import_csv";
    t.symbol = i % 3 == 0 ? "GBPUSD" : (i % 3 == 1 ? "EURUSD" : "USDJPY");
    t.direction = i % 2 ? "long" : "short";
    // Entries lie 37 minutes apart and holding times run from 5 to 94 minutes, so neighbouring
    // trades can overlap. At 100,000 trades the entries span about 2,569 days, roughly seven
    // years.
    t.entry_time = common::from_civil({2020, 1, 1}) + i * 37 * common::kMicrosPerMinute;
    t.exit_time = t.entry_time + (5 + i % 90) * common::kMicrosPerMinute;
    t.entry_price = 1.1;
    t.exit_price = 1.101;
    t.volume = 0.5 + static_cast<double>(i % 4) * 0.5;
    // Each tenth trade has no stop, and the same test below leaves its R multiple unset, so the
    // two fields are present or absent together.
    if (i % 10) t.stop_loss_at_open = 1.098;
    t.sl_moved = i % 13 == 0;
    // The remainder 0 to 6 becomes -3 to 3, giving results from -37.5 to 37.5 with a zero at i % 7
    // == 3. The value comes from the index and not from the prices above.
    t.pnl_account_currency = static_cast<double>(i % 7 - 3) * 12.5;
    if (i % 10) t.r_multiple = static_cast<double>(i % 7 - 3) * 0.5;
    t.mae_account_currency = static_cast<double>(i % 11) * 3.0;
    t.mfe_account_currency = static_cast<double>(i % 17) * 4.0;
    t.session_label = kSessions[i % 4];
    t.setup = i % 4 ? "ruptura" : "retroceso";
    // Left unset for each fifth trade, so the calculations also meet records without an answer
    // about the plan.
    if (i % 5) t.followed_plan = kPlans[i % 3];
    t.execution_score = 50.0 + static_cast<double>(i % 50);
    t.execution_score_breakdown =
        ojson{{"disciplina", 65.0}, {"riesgo", 90.0}, {"entrada", 60.0}, {"salida", 85.0}, {"cumplimiento", 70.0}};
    // A third of the trades carry a playbook, alternating between the two: i = 0 takes the first,
    // i = 3 the second, i = 6 the first again. The vector passed in must hold at least two ids.
    if (i % 3 == 0) t.playbook_id = playbook_ids[static_cast<std::size_t>(i % 2)];
    t.created_at = t.updated_at = common::now_utc();
    return t;
}

// Holds a journal filled directly through its store, along with the trades read back from it. The
// pure calculations run on that vector, while the manager and route benchmarks work on the journal
// behind it, so both sides see the same data.
class ViewsFixture {
public:
    static ViewsFixture& get() {
        // Built by the first benchmark that asks and kept until the program ends. Callers take the
        // reference before their timed loop, which keeps the filling out of the measurements.
        static ViewsFixture fixture;
        return fixture;
    }
    const std::string& base() const { return journal_.base(); }
    corvane::ui::JournalManager& manager() { return journal_.manager(); }
    const std::vector<journal::TradeRecord>& trades() const { return trades_; }

private:
    ViewsFixture() {
        auto& store = journal_.store();
        // Account and playbooks come before the trades because view_trade writes their ids into
        // the records.
        const std::string account = store.ensure_default_account().id;
        std::vector<std::string> playbook_ids;
        for (const char* name : {"Ruptura de Londres", "Retroceso a la media"}) {
            journal::Playbook p;
            p.id = journal::new_id();
            p.name = name;
            playbook_ids.push_back(store.create_playbook(p).id);
        }
        store.run_in_transaction([&] {
            for (long long i = 0, n = corvane::bench::journal_trade_count(); i < n; ++i) {
                journal::TradeRecord t = view_trade(account, playbook_ids, i);
                store.upsert_trade(t);
            }
        });
        // Read back from the store instead of collected in the loop above, so the calculations get
        // the records in the form and order in which the store hands them out.
        trades_ = store.list_trades({});
        // Serving starts once the direct writes are done, so no request can meet a half-filled
        // journal.
        journal_.serve();
    }

    corvane::bench::ServedJournal journal_;
    std::vector<journal::TradeRecord> trades_;
};

// DoNotOptimize keeps the compiler from dropping a result that nothing reads. The counter records
// the number of trades, since the environment can change it between runs.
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

// Covers the request from end to end, including the client's own copy of the body, which this
// client keeps and CountingClient does not.
void BM_DashboardRoute(benchmark::State& state) {
    auto& fixture = ViewsFixture::get();
    corvane::testing::HttpClient client;
    const std::string url = fixture.base() + "/api/journal/dashboard";
    for (auto _ : state) {
        const auto r = client.request("GET", url);
        // SkipWithError marks the run as failed but does not leave the scope, so the rest of the
        // iteration still executes.
        if (r.status != 200) state.SkipWithError("dashboard route failed");
        benchmark::DoNotOptimize(r.body.size());
    }
}
BENCHMARK(BM_DashboardRoute)->Unit(benchmark::kMillisecond);

// ---- Through the served application, filled by the CSV import ---------------------------------

// kB of a "VmRSS:" or "VmHWM:" line of /proc/self/status.
double views_status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind with position 0 matches at the start of the line alone. The key has to include the
        // colon, because stod then skips the blanks and stops before the unit: "VmRSS:  204800 kB"
        // gives 204800, which rss_mb turns into 200.
        if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::string(key).size()));
    }
    return 0.0;
}
// This is the size of the whole process. The benchmark's clients run in it too, which is why they
// must not hold on to response bodies while it is being measured.
double rss_mb() { return views_status_kb("VmRSS:") / 1024.0; }
double peak_rss_mb() { return views_status_kb("VmHWM:") / 1024.0; }
// On Linux, writing 5 here sets VmHWM back to the current resident size, so the next peak covers
// just what follows. The temporary stream flushes and closes at the end of the statement. A failed
// write goes unreported and leaves the older peak in place.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Unset means 60. Text that does not start with a number reads as 0, and the client loops then end
// before their first request.
long long load_seconds() {
    const char* env = std::getenv("CORVANE_BENCH_LOAD_SECONDS");
    return env ? std::atoll(env) : 60;
}

// libcurl may call this several times for one body, so the sizes are added up. It must return the
// full size * n, since any other value makes libcurl abort the transfer with a write error.
std::size_t count_body(char*, std::size_t size, std::size_t n, void* counted) {
    *static_cast<std::size_t*>(counted) += size * n;
    return size * n;
}

// A keep-alive client that counts the body's bytes and keeps none of them.
class CountingClient {
public:
    // The object owns its curl handle from here to the destructor. A handle may be used by one
    // thread at a time, so each load thread creates its own client.
    CountingClient() : curl_(curl_easy_init()) {}
    ~CountingClient() { curl_easy_cleanup(curl_); }
    // A copy would share the handle and clean it up twice.
    CountingClient(const CountingClient&) = delete;
    CountingClient& operator=(const CountingClient&) = delete;

    // A status of 0 means the transfer itself failed, so a comparison with 200 catches both that
    // and an HTTP error.
    struct Answer {
        long status = 0;
        std::size_t bytes = 0;
        double ms = 0.0;
    };
    // Sends other methods as well, despite its name. The body argument is used for those and
    // ignored for GET.
    Answer get(const std::string& url, const std::string& method = "GET", const std::string& body = {}) {
        Answer a;
        // Clears what the previous request set, such as a PATCH method with its headers, but
        // leaves open connections alone, so the handle can reuse them.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        // Bypasses a proxy configured in the environment, which would otherwise stand between the
        // client and the local server.
        curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 600L);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, count_body);
        // Points into the local answer, which is fine because curl_easy_perform returns only after
        // the last call to count_body.
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &a.bytes);
        curl_slist* headers = nullptr;
        if (method != "GET") {
            curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
            // libcurl does not copy this buffer, so the body must stay alive until the transfer
            // ends, as the caller's argument does. The explicit size on the next line spares it a
            // search for a terminating zero.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.data());
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            headers = curl_slist_append(headers, "Content-Type: application/json");
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        }
        const auto start = std::chrono::steady_clock::now();
        // The status is read after a completed transfer only. The elapsed time is stored either
        // way, so a failed request still has a duration.
        if (curl_easy_perform(curl_) == CURLE_OK) curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &a.status);
        a.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // Freed after the transfer because libcurl uses the list without copying it. For GET the
        // pointer is null, which this function accepts. The handle keeps the old pointer until the
        // reset at the next call.
        curl_slist_free_all(headers);
        return a;
    }

private:
    CURL* curl_;
};

std::string imported_csv(long long n) {
    std::string t = "symbol;direction;entry_time;entry_price;volume;exit_time;exit_price;stop_loss;pnl;notes\n";
    for (long long i = 0; i < n; ++i) {
        const common::UtcMicros entry = common::from_civil({2021, 1, 1}) + i * 23 * common::kMicrosPerMinute;
        const auto e = common::to_civil(entry);
        const auto x = common::to_civil(entry + (5 + i % 90) * common::kMicrosPerMinute);
        // A row comes to about a hundred characters, well within the buffer. Longer columns need a
        // look at this size, as snprintf would cut the row and its newline off.
        char row[256];
        // The padding to four digits matters for the prices: 785 has to become 1.0785, while
        // without the leading zero it would read 1.785. Each seventh row lowers its exit by 25,
        // which puts it below the entry.
        std::snprintf(row, sizeof row,
                      "%s;%s;%04d-%02d-%02d %02d:%02d:00;1.%04lld;%.1f;%04d-%02d-%02d %02d:%02d:00;1.%04lld;1.%04lld;"
                      "%.1f;nota %lld\n",
                      i % 3 ? "EURUSD" : "GBPUSD", i % 2 ? "buy" : "sell", e.year, e.month, e.day, e.hour, e.minute,
                      800 + i % 400, 0.5 + static_cast<double>(i % 4) * 0.5, x.year, x.month, x.day, x.hour, x.minute,
                      810 + i % 400 - (i % 7 == 0 ? 25 : 0), 780 + i % 400, static_cast<double>(i % 7 - 3) * 12.5, i);
        t += row;
    }
    return t;
}

// A second journal, separate from the one in ViewsFixture and filled by a single upload through
// the import route. The served benchmarks share it and change it as they go, so its contents
// depend on which of them ran before.
class ImportedFixture {
public:
    static ImportedFixture& get() {
        static ImportedFixture fixture;
        return fixture;
    }
    const std::string& base() const { return journal_.base(); }
    const std::string& goal_id() const { return goal_id_; }
    const std::string& trade_id() const { return trade_id_; }
    bool ok() const { return ok_; }

    // An edit of one trade's notes through its route: every view's data changes.
    void write() {
        CountingClient client;
        // The growing counter gives each edit a text different from the edit before it.
        const ojson body = {{"notes", "nota " + std::to_string(++edits_)}};
        // Failures are remembered and never cleared here. Benchmarks that depend on the edits ask
        // ok() after their loop.
        if (client.get(base() + "/api/journal/trades/" + trade_id_, "PATCH", body.dump()).status != 200) ok_ = false;
    }

private:
    // The order matters: the account exists before the upload, the server runs before the first
    // request, and the trade id can be looked up only once the import has put trades in.
    ImportedFixture() {
        journal_.store().ensure_default_account();
        journal_.serve();
        // The header names the boundary as it is, each part starts with two more dashes in front
        // of it, and the last line adds two behind it as well. The text must not occur in the CSV
        // itself.
        const std::string boundary = "----corvane-bench-views";
        std::string body =
            "--" + boundary +
            "\r\nContent-Disposition: form-data; name=\"mapping\"\r\n\r\n"
            R"({"symbol":"symbol","direction":"direction","entry_time":"entry_time","entry_price":"entry_price",)"
            R"("volume":"volume","exit_time":"exit_time","exit_price":"exit_price","stop_loss":"stop_loss",)"
            R"("pnl":"pnl","notes":"notes"})"
            "\r\n--" +
            boundary +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"operaciones.csv\"\r\n"
            "Content-Type: text/csv\r\n\r\n";
        body += imported_csv(corvane::bench::journal_trade_count());
        body += "\r\n--" + boundary + "--\r\n";
        corvane::testing::HttpClient client;
        const auto imported = client.request("POST", base() + "/api/journal/import/csv", body,
                                             {"Content-Type: multipart/form-data; boundary=" + boundary}, 900);
        ok_ = imported.status == 200;
        auto& manager = journal_.manager();
        // The goal and the two habit rules go in through the manager, not through a route. The
        // goal's id is kept because view_path needs it for the path of the single goal.
        goal_id_ = manager
                       .create_goal(ojson{{"category", "disciplina"},
                                          {"description", "Sin operaciones extra tras una pérdida"},
                                          {"target", {{"metric", "no_extra_trade_after_loss"}, {"value", 90.0}}}})
                       .at("id")
                       .get<std::string>();
        manager.create_habit_rule("Tres al día", "max_trades_per_day", 3.0);
        manager.create_habit_rule("Dos pérdidas", "stop_after_losses", 2.0);
        const auto listed = client.request("GET", base() + "/api/journal/trades?limit=1");
        // Takes the first trade listed as the one to edit. With an empty list at(0) throws, so the
        // fixture fails to build instead of carrying an empty id.
        trade_id_ = ojson::parse(listed.body).at(0).at("id").get<std::string>();
    }

    corvane::bench::ServedJournal journal_;
    std::string goal_id_;
    std::string trade_id_;
    long long edits_ = 0;
    bool ok_ = false;
};

// Turns a name from kServedViews into its path. Two names need more than the common prefix, and
// the rest are appended unchanged. Asking for "goal" builds the fixture if it does not exist yet.
std::string view_path(const std::string& view) {
    if (view == "goal") return "/api/journal/goals/" + ImportedFixture::get().goal_id();
    if (view == "habits") return "/api/journal/habits/summary?tz_offset_minutes=-300";
    return "/api/journal/" + view;
}

// The position in this list is the benchmark argument. Both DenseRange(0, 7) registrations below
// cover its eight entries and must grow with it.
const std::vector<std::string> kServedViews = {"dashboard", "analytics", "insights",   "goals",
                                               "goal",      "progress",  "milestones", "habits"};

// Each view's first answer after an edit of one trade (the edit itself not timed).
void BM_ServedViewFirstAfterWrite(benchmark::State& state) {
    auto& fixture = ImportedFixture::get();
    const std::string url = fixture.base() + view_path(kServedViews[static_cast<std::size_t>(state.range(0))]);
    CountingClient client;
    for (auto _ : state) {
        // The edit is repeated before each timed request. Without it, the second and third
        // iterations would measure the warm case.
        state.PauseTiming();
        fixture.write();
        state.ResumeTiming();
        if (client.get(url).status != 200) state.SkipWithError("view failed");
    }
    if (!fixture.ok()) state.SkipWithError("the journal could not be filled or edited");
    state.SetLabel(kServedViews[static_cast<std::size_t>(state.range(0))]);
}
// The count is fixed at three because the library otherwise picks it from timed work alone, and
// the untimed edits could then make the run very long.
BENCHMARK(BM_ServedViewFirstAfterWrite)->DenseRange(0, 7)->Iterations(3)->Unit(benchmark::kMillisecond);

// The dashboard's first answer after a write of many trades through its route (the write itself
// not timed, the dashboard answered once before it): /0 a CSV import of 1,000 more trades, /1 a
// playbook deleted.
void BM_ServedViewFirstAfterBulkWrite(benchmark::State& state) {
    auto& fixture = ImportedFixture::get();
    const std::string url = fixture.base() + view_path("dashboard");
    CountingClient client;
    const std::string boundary = "----corvane-bench-bulk";
    // The entries of the journal's first thousand trades again: the rows land among the held ones.
    const std::string csv_body = [&] {
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"mapping\"\r\n\r\n"
                           R"({"symbol":"symbol","direction":"direction","entry_time":"entry_time",)"
                           R"("entry_price":"entry_price","volume":"volume","exit_time":"exit_time",)"
                           R"("exit_price":"exit_price","stop_loss":"stop_loss","pnl":"pnl","notes":"notes"})"
                           "\r\n--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"mes.csv\"\r\n"
                           "Content-Type: text/csv\r\n\r\n";
        // Built once before the loop and sent again in each round, so the cost of formatting rows
        // is not part of any round.
        body += imported_csv(1000);
        body += "\r\n--" + boundary + "--\r\n";
        return body;
    }();
    long long round = 0;
    bool ok = fixture.ok();
    for (auto _ : state) {
        state.PauseTiming();
        // Answers the dashboard before the write, so the timed request measures the step from an
        // already answered state to the changed one.
        client.get(url);
        // Makes the playbook's name differ from round to round, so the search by name below finds
        // the one just created.
        ++round;
        switch (state.range(0)) {
            case 0: {
                corvane::testing::HttpClient upload;
                // After a failure the && keeps later rounds from sending another write, and the
                // run is reported as failed at the end.
                ok = ok && upload.request("POST", fixture.base() + "/api/journal/import/csv", csv_body,
                                          {"Content-Type: multipart/form-data; boundary=" + boundary}, 900)
                                   .status == 200;
                break;
            }
            default: {
                const auto created = client.get(fixture.base() + "/api/journal/playbooks", "POST",
                                                ojson{{"name", "Rango " + std::to_string(round)}}.dump());
                ok = ok && created.status == 200;
                // CountingClient drops bodies, so the new playbook's id is not available from the
                // create call. This client keeps the list's body, and the id is found there by
                // name.
                corvane::testing::HttpClient reader;
                const auto listed = reader.request("GET", fixture.base() + "/api/journal/playbooks");
                std::string id;
                for (const auto& p : ojson::parse(listed.body)) {
                    if (p.at("name") == "Rango " + std::to_string(round)) id = p.at("id").get<std::string>();
                }
                // An empty id stops the chain before the DELETE, which would otherwise go to the
                // bare collection path.
                ok = ok && !id.empty() &&
                     client.get(fixture.base() + "/api/journal/playbooks/" + id, "DELETE").status == 200;
            }
        }
        state.ResumeTiming();
        if (client.get(url).status != 200) state.SkipWithError("view failed");
    }
    if (!ok) state.SkipWithError("the journal could not be filled or written");
    static const char* const kWrites[] = {"csv import of 1000", "playbook deleted"};
    // Indexed by the same argument as the switch above, so the two must keep the same order.
    state.SetLabel(kWrites[state.range(0)]);
}
BENCHMARK(BM_ServedViewFirstAfterBulkWrite)->DenseRange(0, 1)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ServedViewWarm(benchmark::State& state) {
    auto& fixture = ImportedFixture::get();
    const std::string url = fixture.base() + view_path(kServedViews[static_cast<std::size_t>(state.range(0))]);
    CountingClient client;
    // One untimed request first, with no edit after it, so the loop measures repeated answers over
    // unchanged data.
    client.get(url);
    for (auto _ : state) {
        if (client.get(url).status != 200) state.SkipWithError("view failed");
    }
    state.SetLabel(kServedViews[static_cast<std::size_t>(state.range(0))]);
}
BENCHMARK(BM_ServedViewWarm)->DenseRange(0, 7)->Unit(benchmark::kMillisecond);

// Takes a copy because it sorts. The index is p * n rounded down and limited to the last element:
// with 50 values, 0.50 picks index 25 and 0.99 picks 49. No values gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// 30 clients for the load's seconds, each cycling through its paths; one edit of a trade at the
// start, so the load begins on fresh data. Latencies per group of paths, resident sizes before,
// at the peak and once idle again.
void served_load(benchmark::State& state, const std::vector<std::vector<std::string>>& groups,
                 const std::vector<int>& clients_per_group, const std::vector<std::string>& names) {
    // The three vectors run in parallel, one entry per group, and each group needs at least one
    // path because the clients take a remainder by its size.
    auto& fixture = ImportedFixture::get();
    for (auto _ : state) {
        fixture.write();
        {
            // Requests each path once. The inner scope closes this client's connection before the
            // load starts.
            CountingClient warm;
            for (const auto& g : groups) {
                for (const auto& p : g) warm.get(fixture.base() + p);
            }
        }
        // A second edit after the warm pass, so the first requests of the load again meet a
        // changed journal.
        fixture.write();
        // Read before the peak is reset, so both figures start from the same idle state.
        const double before = rss_mb();
        reset_peak_rss();
        std::vector<std::vector<double>> latencies(groups.size());
        std::mutex mutex;
        std::atomic<long long> failures{0};
        // One deadline for all the threads. A request begun just before it still runs to its end,
        // so the load can last a little longer than the set seconds.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(load_seconds());
        std::vector<std::thread> threads;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            for (int c = 0; c < clients_per_group[g]; ++c) {
                // The group and client numbers are captured by value because the loops move on
                // while the thread runs. The rest is captured by reference and outlives the
                // threads, which are joined in this scope.
                threads.emplace_back([&, g, c] {
                    CountingClient client;
                    std::vector<double> mine;
                    // Starting at the client's own number spreads the clients over the paths: with
                    // three paths, clients 0, 1 and 2 begin on different ones and client 3 on the
                    // first again.
                    for (std::size_t i = static_cast<std::size_t>(c); std::chrono::steady_clock::now() < until; ++i) {
                        const auto a = client.get(fixture.base() + groups[g][i % groups[g].size()]);
                        if (a.status != 200) ++failures;
                        // The time is recorded whatever the status, so the "_answers" counters
                        // include the requests also counted as failures.
                        mine.push_back(a.ms);
                    }
                    // Each thread merges its times once, after its last request, so the lock does
                    // not slow the load.
                    std::lock_guard lock(mutex);
                    latencies[g].insert(latencies[g].end(), mine.begin(), mine.end());
                });
            }
        }
        for (auto& t : threads) t.join();
        const double peak = peak_rss_mb();
        // The peak is taken before this pause and the idle size after it, which gives the process
        // time to release memory.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double after = rss_mb();
        for (std::size_t g = 0; g < groups.size(); ++g) {
            state.counters[names[g] + "_answers"] = static_cast<double>(latencies[g].size());
            state.counters[names[g] + "_p50_ms"] = percentile(latencies[g], 0.50);
            state.counters[names[g] + "_p99_ms"] = percentile(latencies[g], 0.99);
        }
        state.counters["failures"] = static_cast<double>(failures.load());
        state.counters["rss_before_mb"] = before;
        state.counters["rss_peak_mb"] = peak;
        state.counters["rss_after_mb"] = after;
    }
}

void BM_ServedThirtyClientsOnViews(benchmark::State& state) {
    served_load(state, {{"/api/journal/dashboard", "/api/journal/analytics", "/api/journal/insights"}}, {30},
                {"views"});
}
// Wall time is the measure because the work happens in other threads while this one waits in join.
// The reported seconds include the edits, the warm pass and the pause, so the latencies are in the
// counters.
BENCHMARK(BM_ServedThirtyClientsOnViews)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The progression panels and the milestones beside clients of the journal views.
void BM_ServedPanelsUnderLoad(benchmark::State& state) {
    // 20, 7 and 3 clients make 30 again, so the total matches the benchmark above while the mix of
    // paths differs.
    served_load(state,
                {{"/api/journal/dashboard", "/api/journal/analytics", "/api/journal/insights"},
                 {"/api/progression", "/api/campaign", "/api/rewards"},
                 {"/api/journal/milestones"}},
                {20, 7, 3}, {"views", "panels", "milestones"});
}
BENCHMARK(BM_ServedPanelsUnderLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One export (arg 1: eight at once) of every trade; time, bytes and the resident size it added.
void BM_ServedExport(benchmark::State& state) {
    auto& fixture = ImportedFixture::get();
    const std::string url =
        fixture.base() + (state.range(0) == 0 ? "/api/journal/export/trades.json" : "/api/journal/export/trades.csv");
    const int at_once = state.range(1) ? 8 : 1;
    CountingClient(/*warm the snapshot of the trades*/).get(fixture.base() + "/api/journal/dashboard");
    // The largest growth over the iterations. Starting from 0 means that a process which ends up
    // smaller than before reports 0 and not a negative size.
    double added = 0.0, left = 0.0;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const double before = rss_mb();
        reset_peak_rss();
        std::vector<std::thread> threads;
        std::atomic<std::size_t> total{0};
        for (int i = 0; i < at_once; ++i) {
            threads.emplace_back([&] {
                CountingClient client;
                const auto a = client.get(url);
                if (a.status == 200) total += a.bytes;
            });
        }
        for (auto& t : threads) t.join();
        // Pausing here keeps the one-second wait before the second memory reading out of the
        // export's time.
        state.PauseTiming();
        added = std::max(added, peak_rss_mb() - before);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        left = std::max(left, rss_mb() - before);
        // The average body per client in the latest iteration. A failed export adds no bytes, so
        // one failure among eight lowers it to seven eighths.
        bytes = total.load() / static_cast<std::size_t>(at_once);
        state.ResumeTiming();
    }
    // Divides by a million, whereas the resident sizes use units of 1024 * 1024 bytes.
    state.counters["body_mb"] = static_cast<double>(bytes) / 1e6;
    state.counters["rss_added_mb"] = added;
    state.counters["rss_left_mb"] = left;
    state.SetLabel(std::string(state.range(0) == 0 ? "json" : "csv") + (at_once > 1 ? " x8" : ""));
}
// The first argument picks JSON (0) or CSV (1), the second one client (0) or eight (1).
BENCHMARK(BM_ServedExport)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
