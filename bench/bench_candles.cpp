// GET /api/candles for a year of H1 bars through a real server on loopback: the stored M1 year is
// read, resampled and written as JSON on every request, as the backtest results view asks it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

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
        url_ = "http://127.0.0.1:" + std::to_string(server_->port()) +
               "/api/candles?symbol=EURUSD&timeframe=H1&start=2023-01-01T00:00:00Z&end=2023-12-31T23:59:59Z";
    }
    ~CandleServer() { server_->stop(); }
    const std::string& url() const { return url_; }

private:
    corvane::testing::TempDir dir_;
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string url_;
};

void BM_CandlesYearOfH1(benchmark::State& state) {
    static CandleServer server;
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

}  // namespace

BENCHMARK_MAIN();
