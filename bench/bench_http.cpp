// Hostile request bodies of the largest size the server reads into memory (16 MB), POSTed to a
// model route of a served application on loopback: each must be answered, or refused, in well
// under a second, whatever its shape.

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "http_client.hpp"
#include "process.hpp"

namespace {

constexpr std::size_t kBodySize = corvane::http::kDefaultBodyLimit - 64;

class BodyServer {
public:
    BodyServer() {
        corvane::ui::ExplicitRoots roots;
        roots.data_root = dir_.path() / "data";
        roots.results_root = dir_.path() / "results";
        roots.sessions_root = dir_.path() / "sessions";
        roots.update_cache_root = dir_.path() / "updates";
        app_ = corvane::ui::create_app(roots);
        server_ = std::make_unique<corvane::http::Server>(app_->http(), "127.0.0.1", 0);
        server_->start_background("bench-server");
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    ~BodyServer() { server_->stop(); }
    const std::string& base() const { return base_; }

private:
    corvane::testing::TempDir dir_;
    std::unique_ptr<corvane::ui::Application> app_;
    std::unique_ptr<corvane::http::Server> server_;
    std::string base_;
};

BodyServer& server() {
    static BodyServer instance;
    return instance;
}

// Repeats `item` (joined by `sep`) between `open` and `close` up to about kBodySize bytes.
std::string filled(const std::string& open, const std::string& item, const std::string& sep, const std::string& close) {
    std::string body = open;
    body.reserve(kBodySize);
    bool first = true;
    while (body.size() + item.size() + sep.size() + close.size() < kBodySize) {
        if (!first) body += sep;
        body += item;
        first = false;
    }
    return body + close;
}

// An object with `keys` keys whose names differ (numbered from `from`).
std::string object_of(std::size_t from, std::size_t keys) {
    std::string text = "{";
    for (std::size_t i = 0; i < keys; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(from + i) + "\":0";
    return text + "}";
}

std::string body_of_shape(int shape) {
    switch (shape) {
        case 0:  // nested 8 million levels deep
            return std::string(kBodySize / 2, '[') + std::string(kBodySize / 2, ']');
        case 1: {  // one object with a million and a half keys
            std::string body = "{";
            for (std::size_t i = 0; body.size() < kBodySize - 32; ++i) {
                body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
            }
            return body + "}";
        }
        case 2: {  // objects at the key bound, as many as fit
            std::string body = "[";
            for (std::size_t i = 0; body.size() < kBodySize - 300000; ++i) {
                body += (i ? "," : "") + object_of(i * 10000, 10000);
            }
            return body + "]";
        }
        case 3:  // eight million numbers
            return filled("[", "0", ",", "]");
        case 4:  // one string
            return "\"" + std::string(kBodySize - 2, 'a') + "\"";
        default:  // the model's own field, with a long list of unknown ones beside it
            return filled("{\"strategy_name\":\"x\",\"extra\":[", "1.5", ",", "]}");
    }
}

void BM_HostileBody(benchmark::State& state) {
    const std::string body = body_of_shape(static_cast<int>(state.range(0)));
    const std::string url = server().base() + "/api/backtests";
    corvane::testing::HttpClient client;
    for (auto _ : state) {
        const auto reply = client.request("POST", url, body, {"Content-Type: application/json"});
        if (reply.status != 422) throw std::runtime_error("unexpected status " + std::to_string(reply.status));
        benchmark::DoNotOptimize(reply.body.size());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_HostileBody)
    ->ArgName("shape")
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
