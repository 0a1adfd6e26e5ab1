// Visual strategies backtested and optimised through the served application over HTTP, against a
// real market-data store, results folder and visual strategy repository.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/diagnostics.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/backtests/optimizer_manager.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace {

using corvane::common::ojson;
using corvane::testing::HttpResult;
using corvane::testing::TempDir;
namespace fs = std::filesystem;

// Every launch request below uses this range, Monday 8 to Wednesday 10 January 2024, with the UTC
// offset written out. It has to overlap the prices seeded in SetUp, or the runs would have no bars
// to trade on.
constexpr const char* kStart = "2024-01-08T00:00:00+00:00";
constexpr const char* kEnd = "2024-01-10T23:59:00+00:00";
// These ids are fixed rather than generated because the tests look for them again: kFast is
// expected in the trace records and inside the error text of a failed run. kFast and kSlow differ
// only in their last digit.
constexpr const char* kFast = "aaaaaaaa-0000-4000-8000-00000000000f";
constexpr const char* kSlow = "aaaaaaaa-0000-4000-8000-00000000000a";
// Joins the "fast" parameter to the period of the kFast indicator. The two places in the spec must
// carry the same id, or the period would refer to nothing.
constexpr const char* kFastParam = "bbbbbbbb-0000-4000-8000-00000000000f";

ojson parse(const std::string& text) { return ojson::parse(text); }

// The value is an int, so constants built here are whole numbers, and the unit travels beside it
// as value_type: literal(30, "pips") is a distance, literal(1, "percent") a risk.
ojson literal(int v, const char* type) { return ojson{{"type", "literal"}, {"value_type", type}, {"value", v}}; }

// An EMA cross on M15: flat -> buy on a cross above, SL 30 / TP 60 pips, 1 % risk; the fast
// period is a parameter.
ojson ema_cross_spec() {
    const ojson close{{"type", "ohlc"}, {"field", "close"}};
    // Lists are wrapped in ojson::array because a bare nested brace list can be read as an object
    // or collapse when it has one element. The order inside them matters too: the trace test
    // expects kFast as indicator 0, and the refusal test edits input 1 of the rule, the cross. The
    // spec has no id of its own; store() takes it from the reply.
    return ojson{
        {"schema_version", 2},
        {"metadata", {{"name", "Cruce EMA visual"}}},
        {"symbol", "EURUSD"},
        {"timeframe", {{"unit", "M"}, {"multiple", 15}}},
        {"parameters", ojson::array({{{"id", kFastParam},
                                      {"name", "fast"},
                                      {"value_type", "bars"},
                                      {"default", 4},
                                      {"minimum", 2},
                                      {"maximum", 8},
                                      {"step", 2}}})},
        {"indicators", ojson::array({{{"id", kFast},
                                      {"type", "moving_average"},
                                      {"method", "EMA"},
                                      {"source", close},
                                      {"period", {{"type", "parameter_ref"}, {"parameter_id", kFastParam}}}},
                                     {{"id", kSlow},
                                      {"type", "moving_average"},
                                      {"method", "EMA"},
                                      {"source", close},
                                      {"period", literal(12, "bars")}}})},
        {"rules",
         ojson::array(
             {{{"name", "Entrada"},
               {"kind", "entry"},
               {"when",
                {{"type", "logic"},
                 {"operator", "and"},
                 {"inputs", ojson::array({{{"type", "position_state"}, {"state", "flat"}},
                                          {{"type", "cross"},
                                           {"operator", "crosses_above"},
                                           {"left", {{"type", "indicator_ref"}, {"indicator_id", kFast}}},
                                           {"right", {{"type", "indicator_ref"}, {"indicator_id", kSlow}}}}})}}},
               {"then", ojson::array({{{"action", "buy"},
                                       {"risk", {{"value", literal(1, "percent")}}},
                                       {"stop_loss", {{"mode", "pips"}, {"value", literal(30, "pips")}}},
                                       {"take_profit", {{"mode", "pips"}, {"value", literal(60, "pips")}}}}})}}})}};
}

// GoogleTest builds a new fixture for each test, so each one has its own directory, server and
// empty run lists. The checks for "[]" depend on that.
class VisualRuns : public ::testing::Test {
protected:
    // The price data is written before the server starts, and both calls use the same temporary
    // directory, so the application finds a filled store from its first request.
    void SetUp() override {
        corvane::testing::seed_eurusd_wave(dir_.path() / "data", 3);
        served_.start(corvane::testing::roots_under(dir_.path()));
    }
    // This also runs after a failed ASSERT or a timed-out wait(), when a run may still be working.
    // Both managers must be idle before the server stops and the directory that runs write to is
    // removed.
    void TearDown() override {
        served_.app().state().backtest_manager()->wait_idle();
        served_.app().state().optimizer_manager()->wait_idle();
        served_.stop();
    }

    HttpResult get(const std::string& path) { return served_.get(path); }
    HttpResult post(const std::string& path, const ojson& body) { return served_.post(path, body); }

    // Saves the spec over HTTP and returns the id found in the reply, which callers prefix with
    // "visual:" to name the strategy. EXPECT is used since ASSERT macros can't appear in a
    // function that returns a value.
    std::string store(const ojson& spec) {
        const HttpResult r = post("/api/strategy-tavine/strategies", ojson{{"strategy_spec_json", spec}});
        EXPECT_EQ(r.status, 201) << r.body;
        return parse(r.body)["strategy_spec_json"]["id"].get<std::string>();
    }

    // Polls every 20 ms until the status is anything but "running", so a failed run comes back as
    // well and callers must check for "done" or "error" themselves. After 120 seconds it records a
    // test failure and returns a JSON null. The steady clock keeps the deadline unaffected by
    // changes to the system time.
    ojson wait(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            const HttpResult r = get(path);
            EXPECT_EQ(r.status, 200) << r.body;
            ojson status = parse(r.body);
            if (status["status"] != "running") return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "still running: " << path;
        return {};
    }

    fs::path strategies_root() const { return dir_.path() / "visual_strategies"; }

    // Declared before served_ so that it is destroyed after it: the directory outlives the server
    // that works in it.
    TempDir dir_;
    corvane::testing::ServedApp served_;
};

TEST_F(VisualRuns, AVisualBacktestKeepsItsSpecFingerprintAndTraceInTheRunFolder) {
    const std::string id = store(ema_cross_spec());
    const ojson catalogue = parse(get("/api/strategies").body);
    const auto entry =
        std::find_if(catalogue.begin(), catalogue.end(), [&](const ojson& e) { return e["name"] == "visual:" + id; });
    // Must be an ASSERT, because the lines after it dereference the iterator.
    ASSERT_NE(entry, catalogue.end());
    EXPECT_EQ((*entry)["label"], "🧱 Cruce EMA visual");
    // Unit "M" and multiple 15 in the spec are joined into the catalogue's "M15".
    EXPECT_EQ((*entry)["timeframe"], "M15");
    EXPECT_EQ((*entry)["params"]["fast"]["max"], 8.0);

    // The reply only carries a run id; the result is reached by polling that id until the run
    // ends.
    HttpResult r = post("/api/backtests", ojson{{"strategy_name", "visual:" + id}, {"start", kStart}, {"end", kEnd}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string run_id = parse(r.body)["run_id"];
    const ojson status = wait("/api/backtests/" + run_id);
    ASSERT_EQ(status["status"], "done") << status.dump();
    EXPECT_EQ(status["strategy_name"], "Cruce EMA visual");

    const ojson results = parse(get("/api/backtests/" + run_id + "/results").body);
    const ojson& manifest = results["config"];
    EXPECT_EQ(manifest["strategy_origin"], "visual");
    // The strategy name was sent without an "@" version suffix, so the run is recorded against the
    // current revision.
    EXPECT_EQ(manifest["strategy_revision"], "current");
    EXPECT_EQ(manifest["strategy_id"], id);
    const std::string fingerprint = manifest["strategy_fingerprint"];
    EXPECT_EQ(fingerprint.size(), 64u);
    // Guards against a run that ends as "done" without the cross ever having opened a position.
    EXPECT_FALSE(results["trades"].empty());

    const fs::path folder = dir_.path() / "results" / run_id;
    EXPECT_TRUE(fs::is_regular_file(folder / "visual_trace.parquet"));
    std::ifstream spec_file(folder / "strategy_spec.json");
    const ojson stored = ojson::parse(spec_file);
    EXPECT_EQ(stored["id"], id);
    // The fingerprint stored at launch is the one the stored spec gives again.
    EXPECT_EQ(corvane::visual::strategy_fingerprint(stored), fingerprint);

    r = get("/api/backtests/" + run_id + "/visual-trace/metadata");
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson metadata = parse(r.body);
    // Offset counts bars from 0, so a page of three starting at 20 must open with bar_index 20.
    r = get("/api/backtests/" + run_id + "/visual-trace?limit=3&offset=20");
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson page = parse(r.body);
    ASSERT_TRUE(page.contains("records")) << page.dump().substr(0, 400);
    ASSERT_EQ(page["records"].size(), 3u);
    const ojson& record = page["records"][0];
    EXPECT_EQ(record["bar_index"], 20);
    EXPECT_EQ(record["indicators"][0]["id"], kFast);
    EXPECT_EQ(record["rules"][0]["name"], "Entrada");
    EXPECT_FALSE(metadata.empty());
}

TEST_F(VisualRuns, RefusalsComeBeforeAnyRunAndRunFaultsNameTheRuleWithoutHarmingTheServer) {
    // A stored document that builds but fails the semantic pass (a dangling indicator reference).
    const std::string id = store(ema_cross_spec());
    // The file is edited on disk, behind the API, because the aim is a broken document that is
    // already stored.
    const fs::path file = strategies_root() / (id + ".visual.json");
    ojson document = ojson::parse(std::ifstream(file));
    // Input 0 is the position state and input 1 the cross. The new id keeps the same shape as the
    // others but matches neither kFast nor kSlow, so only the reference is broken.
    document["strategy_spec_json"]["rules"][0]["when"]["inputs"][1]["left"]["indicator_id"] =
        "dddddddd-0000-4000-8000-000000000000";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next request reads it.
    std::ofstream(file) << document.dump(2);
    // The repository refuses to hand it out: nothing runs.
    HttpResult r = post("/api/backtests", ojson{{"strategy_name", "visual:" + id}, {"start", kStart}, {"end", kEnd}});
    EXPECT_EQ(r.status, 422) << r.body;
    // An empty list shows that the refused request left no run entry behind. This has to be
    // checked before the valid strategy further down is launched.
    EXPECT_EQ(get("/api/backtests").body, "[]");
    r = post("/api/optimizations", ojson{{"strategy_name", "visual:" + id}, {"start", kStart}, {"end", kEnd}});
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(get("/api/optimizations").body, "[]");

    // An unknown strategy, and a stored version offered to the optimiser.
    r = post("/api/backtests", ojson{{"strategy_name", "visual:no-existe"}, {"start", kStart}, {"end", kEnd}});
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(corvane::testing::detail_of(r), "estrategia visual desconocida: 'no-existe'");

    // A period that the run's parameter makes fractional fails the run at its first bar, naming
    // the node and the rule; the server answers on.
    const std::string good = store(ema_cross_spec());
    // 2.5 lies within the declared 2 to 8, and the launch is accepted with 200; the fault appears
    // only in the status of the run.
    r = post("/api/backtests",
             ojson{{"strategy_name", "visual:" + good}, {"start", kStart}, {"end", kEnd}, {"params", {{"fast", 2.5}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    const ojson failed = wait("/api/backtests/" + parse(r.body)["run_id"].get<std::string>());
    EXPECT_EQ(failed["status"], "error");
    const std::string error = failed["error"];
    EXPECT_NE(error.find("INVALID_PERIOD en nodo "), std::string::npos) << error;
    EXPECT_NE(error.find("período no entero o no positivo (indicador " + std::string(kFast) + ")"), std::string::npos)
        << error;
    EXPECT_EQ(get("/api/health").status, 200);
}

TEST_F(VisualRuns, AVisualOptimisationSweepsItsParametersInProcess) {
    const std::string id = store(ema_cross_spec());
    HttpResult r = post("/api/optimizations", ojson{{"strategy_name", "visual:" + id},
                                                    {"start", kStart},
                                                    {"end", kEnd},
                                                    {"n_windows", 2},
                                                    {"oos_fraction", 0.5},
                                                    {"top_k", 1},
                                                    {"seed", 3}});
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string opt_id = parse(r.body)["opt_id"];
    const ojson status = wait("/api/optimizations/" + opt_id);
    ASSERT_EQ(status["status"], "done") << status.dump();
    const ojson results = parse(get("/api/optimizations/" + opt_id + "/results").body);
    // fast 2, 4, 6, 8: four combinations, every one run.
    ASSERT_EQ(results["full_range_grid"].size(), 4u) << results.dump().substr(0, 600);
    // Four rows alone could hide a repeated value. Collecting the periods in a set and comparing
    // it with {2, 4, 6, 8} shows that each step from minimum 2 to maximum 8 occurs exactly once.
    std::set<double> fast;
    for (const ojson& g : results["full_range_grid"]) {
        EXPECT_TRUE(g["ok"].get<bool>()) << g.dump();
        fast.insert(g["params"]["fast"].get<double>());
    }
    EXPECT_EQ(fast, (std::set<double>{2, 4, 6, 8}));
    EXPECT_EQ(results["strategy_origin"], "visual");
    EXPECT_TRUE(fs::is_regular_file(dir_.path() / "results" / "optimizations" / opt_id / "strategy_spec.json"));

    // The strategy id is stored, but this test never created such a version, so the answer is 404
    // and not the 422 given for an invalid document.
    const std::string version = "visual:" + id + "@20240101T000000000000Z-00000000";
    r = post("/api/optimizations", ojson{{"strategy_name", version}, {"start", kStart}, {"end", kEnd}});
    EXPECT_EQ(r.status, 404) << r.body;
}

}  // namespace
