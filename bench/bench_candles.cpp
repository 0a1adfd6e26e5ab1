// GET /api/candles for a year of H1 bars through a real server on loopback: the stored M1 year is
// read, resampled and written as JSON on every request, as the backtest results view asks it.
// Under that load from many clients at once, /api/health must still answer at once: the shell
// polls it to tell a busy backend from a dead one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "http_client.hpp"
#include "process.hpp"

namespace common = corvane::common;
namespace data = corvane::data;

namespace {

// A weekday M1 year of one symbol (about 375,000 bars) behind a served application.
class CandleServer {
public:
    CandleServer() {
        const common::UtcMicros start = common::from_civil({2023, 1, 1, 0, 0, 0, 0});
        const common::UtcMicros end = common::from_civil({2024, 1, 1, 0, 0, 0, 0});
        data::BarColumns bars;
        double price = 1.1;
        for (common::UtcMicros t = start; t < end; t += common::kMicrosPerMinute) {
            if (common::weekday(t) >= 5) continue;
            price += 1e-5 * std::sin(static_cast<double>(t / common::kMicrosPerMinute));
            bars.push_back(t, {price, price + 2e-5, price - 2e-5, price + 1e-5},
                           {price + 1e-4, price + 1.2e-4, price + 0.8e-4, price + 1.1e-4}, 1.0);
        }
        data::MarketDataStore(dir_.path() / "data").write_partition("EURUSD", bars);

        corvane::ui::ExplicitRoots roots;
        roots.data_root = dir_.path() / "data";
        roots.sessions_root = dir_.path() / "sessions";
        roots.update_cache_root = dir_.path() / "updates";
        app_ = corvane::ui::create_app(roots);
        server_ = std::make_unique<corvane::http::Server>(app_->http(), "127.0.0.1", 0);
        server_->start_background("bench-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
        url_ = base_ + "/api/candles?symbol=EURUSD&timeframe=H1&start=2023-01-01T00:00:00Z&end=2023-12-31T23:59:59Z";
    }
    ~CandleServer() { server_->stop(); }
    const std::string& url() const { return url_; }
    std::string health_url() const { return base_ + "/api/health"; }

private:
    corvane::testing::TempDir dir_;
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string base_;
    std::string url_;
};

CandleServer& candle_server() {
    static CandleServer server;
    return server;
}

void BM_CandlesYearOfH1(benchmark::State& state) {
    CandleServer& server = candle_server();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto reply = corvane::testing::http_get(server.url());
        if (reply.status != 200) throw std::runtime_error("candles answered " + std::to_string(reply.status));
        bytes = reply.body.size();
        benchmark::DoNotOptimize(reply.body.data());
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CandlesYearOfH1)->Unit(benchmark::kMillisecond);

double percentile_ms(std::vector<double> samples, double fraction) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(index, samples.size() - 1)];
}

// Health latencies of one client polling every 10 ms until `until`.
std::vector<double> poll_health(corvane::testing::HttpClient& client, const std::string& url,
                                std::chrono::steady_clock::time_point until, std::atomic<std::size_t>& failures) {
    using clock = std::chrono::steady_clock;
    std::vector<double> samples;
    while (clock::now() < until) {
        const auto t0 = clock::now();
        try {
            if (client.request("GET", url).status != 200) failures.fetch_add(1);
        } catch (const std::exception&) {
            failures.fetch_add(1);
        }
        samples.push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return samples;
}

// range(0) clients loop on the candle year (each on its keep-alive connection) for range(1)
// seconds while one more client polls /api/health every 10 ms; health latency is sampled only
// once every candle client has its first request in flight. Two seconds of polling without the
// load first give the machine's own noise (other processes share its cores).
void BM_HealthUnderCandleLoad(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    CandleServer& server = candle_server();
    const auto clients = static_cast<std::size_t>(state.range(0));
    const auto duration = std::chrono::seconds(state.range(1));
    for (auto _ : state) {
        // Handles are made here, one thread, so that curl's global set-up runs once.
        std::vector<std::unique_ptr<corvane::testing::HttpClient>> handles;
        for (std::size_t i = 0; i <= clients; ++i) handles.push_back(std::make_unique<corvane::testing::HttpClient>());
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> started{0};
        std::atomic<std::size_t> candles{0};
        std::atomic<std::size_t> failures{0};
        corvane::testing::HttpClient& health = *handles.back();
        const std::string health_url = server.health_url();
        const std::vector<double> idle_ms =
            poll_health(health, health_url, clock::now() + std::chrono::seconds(2), failures);
        std::vector<std::thread> threads;
        const auto begin = clock::now();
        for (std::size_t i = 0; i < clients; ++i) {
            threads.emplace_back([&, client = handles[i].get()] {
                started.fetch_add(1);
                while (!stop.load()) {
                    try {
                        const auto reply = client->request("GET", server.url());
                        (reply.status == 200 ? candles : failures).fetch_add(1);
                    } catch (const std::exception&) {
                        failures.fetch_add(1);
                    }
                }
            });
        }
        while (started.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const std::vector<double> health_ms = poll_health(health, health_url, begin + duration, failures);
        stop.store(true);
        for (auto& thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(clock::now() - begin).count();

        state.counters["idle_health_p50_ms"] = percentile_ms(idle_ms, 0.50);
        state.counters["idle_health_p99_ms"] = percentile_ms(idle_ms, 0.99);
        state.counters["health_p50_ms"] = percentile_ms(health_ms, 0.50);
        state.counters["health_p99_ms"] = percentile_ms(health_ms, 0.99);
        state.counters["health_max_ms"] = percentile_ms(health_ms, 1.0);
        state.counters["health_samples"] = static_cast<double>(health_ms.size());
        state.counters["candles_per_s"] = static_cast<double>(candles.load()) / seconds;
        state.counters["failures"] = static_cast<double>(failures.load());
    }
}
BENCHMARK(BM_HealthUnderCandleLoad)->Args({100, 10})->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
