// Replay sessions as the replay screen drives them: JSON messages over the session WebSocket of
// a served application on loopback. The round trip of `step_bar` with five chart indicators, and
// the frames a client receives while the session plays at maximum speed with two connected.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "ws_client.hpp"

namespace testing = corvane::testing;
using corvane::common::ojson;

namespace {

// 150 days of M1 bars behind a served application, one session on an H1 view with five
// indicators, its socket open.
class ReplayServer {
public:
    ReplayServer() {
        testing::seed_eurusd_wave(dir_.path() / "data", 150);
        served_.start(testing::roots_under(dir_.path()));
        const ojson body = {{"name", "bench"},
                            {"symbol", "EURUSD"},
                            {"start", "2024-01-10T00:00:00+00:00"},
                            {"end", "2024-06-05T00:00:00+00:00"},
                            {"initial_balance", 10000},
                            {"warmup_lookback_days", 2}};
        const auto r = served_.post("/api/sessions", body);
        if (r.status != 200) throw std::runtime_error("no se pudo crear la sesión: " + r.body);
        id_ = ojson::parse(r.body)["session_id"];
    }
    ~ReplayServer() { served_.stop(); }

    unsigned short port() const { return static_cast<unsigned short>(std::stoi(served_.base().substr(17))); }

    std::unique_ptr<testing::TestWsClient> connect() {
        auto ws = std::make_unique<testing::TestWsClient>();
        if (!ws->connect(port(), "/ws/sessions/" + id_, served_.base()).accepted) {
            throw std::runtime_error("conexión WebSocket rechazada");
        }
        ws->receive_until("snapshot");
        return ws;
    }

    void add_indicators(testing::TestWsClient& ws) {
        const std::vector<ojson> adds = {
            {{"type", "add_indicator"}, {"instance_id", "ema"}, {"key", "ema"}, {"params", {{"period", 50}}}},
            {{"type", "add_indicator"}, {"instance_id", "sma"}, {"key", "sma"}, {"params", {{"period", 20}}}},
            {{"type", "add_indicator"}, {"instance_id", "rsi"}, {"key", "rsi"}},
            {{"type", "add_indicator"}, {"instance_id", "bb"}, {"key", "bollinger"}},
            {{"type", "add_indicator"}, {"instance_id", "atr"}, {"key", "atr"}, {"panel", "sub"}},
        };
        for (const ojson& m : adds) {
            ws.send(m);
            if (!ws.receive_until("ack", "add_indicator")) throw std::runtime_error("indicador rechazado");
        }
    }

private:
    testing::TempDir dir_;
    testing::ServedApp served_;
    std::string id_;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    return values[index];
}

void BM_WsStepBarRoundTrip(benchmark::State& state) {
    ReplayServer server;
    auto ws = server.connect();
    server.add_indicators(*ws);
    const std::string step = ojson{{"type", "step_bar"}}.dump();
    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ws->send(step);
        auto frame = ws->receive();
        const auto t1 = std::chrono::steady_clock::now();
        if (!frame) {
            state.SkipWithError("sin respuesta");
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        benchmark::DoNotOptimize(frame);
    }
    if (!micros.empty()) {
        state.counters["p50_us"] = percentile(micros, 0.50);
        state.counters["p99_us"] = percentile(micros, 0.99);
    }
}
BENCHMARK(BM_WsStepBarRoundTrip)->Unit(benchmark::kMicrosecond)->Iterations(1000);

// The actions that change orders, each answered after its state frame, with the academy's
// notifications on: a market order, a bracket of two legs, a step with the positions open and the
// closing of what the round opened. Four positions stay open throughout.
void BM_WsOrderActionsRoundTrip(benchmark::State& state) {
    ReplayServer server;
    auto ws = server.connect();
    server.add_indicators(*ws);
    // The last frame that came before the answer of `type`, and the time to that answer.
    ojson frame;
    const auto round_trip = [&](const ojson& message, const std::string& type) {
        const std::string text = message.dump();
        const auto t0 = std::chrono::steady_clock::now();
        ws->send(text);
        for (;;) {
            auto answer = ws->receive_json();
            if (!answer) throw std::runtime_error("sin respuesta a " + text);
            const std::string got = (*answer)["type"];
            if (got == "error") throw std::runtime_error("rechazado: " + answer->dump());
            if (got == "frame") frame = std::move(*answer);
            if (got == type) break;
        }
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    };
    const ojson market = {{"type", "place_market_order"}, {"side", "buy"}, {"volume", 0.1}};
    const ojson bracket = {
        {"type", "place_bracket_order"}, {"side", "sell"},   {"order_type", "market"},
        {"total_volume", 0.2},           {"stop_loss", 1.2}, {"take_profits", {{0.5, 1.0}, {0.5, 0.99}}}};
    const ojson step = {{"type", "step_bar"}};
    std::set<std::string> kept;
    round_trip(step, "frame");
    for (int i = 0; i < 4; ++i) round_trip(market, "order_placed");
    for (const ojson& p : frame["positions"]) kept.insert(p["position_id"].get<std::string>());

    std::vector<double> market_us, bracket_us, step_us, close_us;
    for (auto _ : state) {
        market_us.push_back(round_trip(market, "order_placed"));
        bracket_us.push_back(round_trip(bracket, "bracket_placed"));
        step_us.push_back(round_trip(step, "frame"));
        std::vector<std::string> opened;
        for (const ojson& p : frame["positions"]) {
            const std::string id = p["position_id"];
            if (!kept.contains(id)) opened.push_back(id);
        }
        for (const std::string& id : opened) {
            close_us.push_back(round_trip(ojson{{"type", "close_position"}, {"position_id", id}}, "ack"));
        }
    }
    const auto report = [&](const char* name, const std::vector<double>& values) {
        if (values.empty()) return;
        state.counters[std::string(name) + "_p50_us"] = percentile(values, 0.50);
        state.counters[std::string(name) + "_p99_us"] = percentile(values, 0.99);
    };
    report("market", market_us);
    report("bracket", bracket_us);
    report("step", step_us);
    report("close", close_us);
}
BENCHMARK(BM_WsOrderActionsRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(300);

// step_bar with that many positions open, each with a stop and a target far away.
void BM_WsStepBarWithPositions(benchmark::State& state) {
    ReplayServer server;
    auto ws = server.connect();
    server.add_indicators(*ws);
    ws->send(ojson{{"type", "step_bar"}});
    ws->receive_until("frame");
    const ojson order = {
        {"type", "place_market_order"}, {"side", "buy"}, {"volume", 0.01}, {"stop_loss", 0.5}, {"take_profit", 2.0}};
    for (int64_t i = 0; i < state.range(0); ++i) {
        ws->send(order);
        if (!ws->receive_until("order_placed")) throw std::runtime_error("orden rechazada");
    }
    const std::string step = ojson{{"type", "step_bar"}}.dump();
    std::vector<double> micros;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        ws->send(step);
        auto frame = ws->receive();
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        if (!frame) {
            state.SkipWithError("sin respuesta");
            break;
        }
    }
    state.counters["p50_us"] = percentile(micros, 0.50);
    state.counters["p99_us"] = percentile(micros, 0.99);
}
BENCHMARK(BM_WsStepBarWithPositions)->Unit(benchmark::kMicrosecond)->Iterations(300)->Arg(1)->Arg(8)->Arg(32);

// Frames reach the connection that joined last; the other stays connected.
void BM_WsPlayMaxSpeedTwoClients(benchmark::State& state) {
    ReplayServer server;
    auto first = server.connect();
    server.add_indicators(*first);
    auto second = server.connect();
    for (auto _ : state) {
        first->send(ojson{{"type", "play"}, {"speed", 1e9}});
        first->receive_until("ack", "play");
        const auto t0 = std::chrono::steady_clock::now();
        const auto until = t0 + std::chrono::seconds(3);
        std::size_t frames = 0;
        std::size_t bytes = 0;
        std::string first_time;
        std::string last_time;
        while (std::chrono::steady_clock::now() < until) {
            auto text = second->receive(std::chrono::milliseconds(500));
            if (!text) break;
            const ojson frame = ojson::parse(*text);
            if (frame["type"] != "frame") continue;
            ++frames;
            bytes += text->size();
            if (first_time.empty()) first_time = frame["last_timestamp_utc"];
            last_time = frame["last_timestamp_utc"];
            if (frame["status"] == "finished") break;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        first->send(ojson{{"type", "pause"}});
        first->receive_until("ack", "pause");
        state.counters["frames_per_s"] = static_cast<double>(frames) / seconds;
        // Four sub-events per simulated minute.
        const auto span =
            corvane::common::parse_iso_instant(last_time, corvane::common::OffsetRule::require).value_or(0) -
            corvane::common::parse_iso_instant(first_time, corvane::common::OffsetRule::require).value_or(0);
        state.counters["events_per_s"] =
            4.0 * static_cast<double>(span) / static_cast<double>(corvane::common::kMicrosPerMinute) / seconds;
        state.counters["kB_per_frame"] = frames ? static_cast<double>(bytes) / static_cast<double>(frames) / 1024 : 0;
    }
}
BENCHMARK(BM_WsPlayMaxSpeedTwoClients)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
