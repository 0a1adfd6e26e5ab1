// One generation of a Tavine Lab campaign as the front end drives it, through the routes of the
// application served on loopback, the model answered by a loopback stand-in of the Messages API:
// a year of EURUSD M1 bars in the store, a campaign from the moving-average-cross template, then
// 15 builder calls (POST .../generate, each a change of the fast average's period), the 16
// candidates evaluated on the year at H1 (POST /candidates/{id}/backtest, each run stored and
// recorded) and the generation checkpoint (POST .../complete-generation). Creating and starting
// the campaign are outside the measure.
//
// Counters: proposals_s and evaluations_s (the builder calls and the 16 runs, each in seconds),
// per_evaluation_s.
//
// The builder calls read the API key from the credential store: run the program under the tests'
// private keyring, tests/support/private_keyring.sh build/bench/corvane_bench_tavine.

#include <benchmark/benchmark.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "corvane_backtester/ai/api_key_store.hpp"
#include "corvane_backtester/common/json.hpp"
#include "market_data_stand_ins.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "tavine_proposal.hpp"

namespace {

using corvane::common::ojson;
using corvane::testing::ClaudeStandIn;
using corvane::testing::HttpResult;

const std::string kLab = "/api/tavine-lab";
constexpr int kCandidates = 16;

ojson answered(const HttpResult& r, long status, const char* what) {
    if (r.status != status)
        throw std::runtime_error(std::string(what) + ": " + std::to_string(r.status) + " " + r.body);
    return ojson::parse(r.body);
}

void BM_TavineGenerationH1Year(benchmark::State& state) {
    corvane::testing::TempDir dir;
    ClaudeStandIn api;
    corvane::testing::ScopedEnv env{"CORVANE_CLAUDE_BASE_URL", api.base_url()};
    corvane::testing::seed_eurusd_wave(dir.path() / "data", 366);
    corvane::ai::set_api_key("sk-ant-bench");
    corvane::testing::ServedApp served;
    served.start(corvane::testing::roots_under(dir.path()));

    const ojson run = {{"start", "2024-01-08T00:00:00+00:00"},
                       {"end", "2025-01-07T00:00:00+00:00"},
                       {"dataset_slice_id", "dev-2024"},
                       {"stage", "development"},
                       {"symbol", "EURUSD"},
                       {"timeframe", "H1"}};
    double proposals_s = 0.0, evaluations_s = 0.0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::string id = answered(served.post(kLab + "/campaigns", ojson{{"mission", "Cruce más estable en H1"},
                                                                               {"template_id", "ma_cross"}}),
                                        201, "create")["campaign_id"];
        const std::string campaign = kLab + "/campaigns/" + id;
        const ojson started = answered(served.post(campaign + "/start", ojson::object()), 200, "start");
        const std::string base = started["candidate_ids"][0];
        const ojson spec = answered(served.get(kLab + "/candidates/" + base), 200, "candidate")["strategy_spec"];
        const ojson& fast = spec["indicators"][0]["period"];
        const ojson& slow = spec["indicators"][1]["period"];
        std::vector<long long> periods;
        for (long long p = 2; periods.size() < kCandidates - 1; ++p) {
            if (p != fast["value"].get<long long>() && p != slow["value"].get<long long>()) periods.push_back(p);
        }
        for (long long p : periods)
            api.queue_answer(
                200, ClaudeStandIn::text_message(
                         corvane::testing::tavine_value_change(fast["id"].get<std::string>(), p).dump(), 4000, 300));
        state.ResumeTiming();

        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::string> candidates{base};
        for (std::size_t i = 0; i < periods.size(); ++i) {
            candidates.push_back(
                answered(served.post(campaign + "/generate", ojson::object()), 201, "generate")["candidate_id"]);
        }
        const auto t1 = std::chrono::steady_clock::now();
        for (const std::string& candidate : candidates) {
            answered(served.post(kLab + "/candidates/" + candidate + "/backtest", run), 201, "backtest");
        }
        const auto t2 = std::chrono::steady_clock::now();
        const ojson checkpoint =
            answered(served.post(campaign + "/complete-generation?limit=4", ojson::object()), 200, "checkpoint");
        benchmark::DoNotOptimize(checkpoint);

        proposals_s += std::chrono::duration<double>(t1 - t0).count();
        evaluations_s += std::chrono::duration<double>(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["proposals_s"] = proposals_s / n;
    state.counters["evaluations_s"] = evaluations_s / n;
    state.counters["per_evaluation_s"] = evaluations_s / n / kCandidates;
    served.stop();
    corvane::ai::clear_api_key();
}
BENCHMARK(BM_TavineGenerationH1Year)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
