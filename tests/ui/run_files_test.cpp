// The files of a finished run, byte for byte: runs launched through the served application and
// persisted by the job, compared with digests of the files as an earlier writer produced them.
// Any change to the layout, a number's form or the order of keys shows up here. trades.parquet is
// left out: it carries the random position ids inside compressed pages.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "user_ema_cross.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::TempDir;

namespace {

// FNV-1a over the file's bytes: enough to tell two versions of a file apart.
std::string digest_of_text(const std::string& bytes) {
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : bytes) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    char out[17];
    std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
    return out;
}

std::string digest_of(const fs::path& file) { return digest_of_text(corvane::common::read_file(file)); }

// Position ids are random; each one becomes "posicion-<n>" in the order of the trades, and the
// rest of the bytes stay as written.
std::string digest_of_trades(const fs::path& file) {
    std::string bytes = corvane::common::read_file(file);
    const ojson trades = ojson::parse(bytes);
    for (std::size_t i = 0; i < trades.size(); ++i) {
        const std::string id = trades[i]["position_id"].get<std::string>();
        const std::string stand_in = "posicion-" + std::to_string(i);
        for (auto at = bytes.find(id); at != std::string::npos; at = bytes.find(id, at + stand_in.size())) {
            bytes.replace(at, id.size(), stand_in);
        }
    }
    return digest_of_text(bytes);
}

struct GoldenRun {
    const char* name;
    const char* strategy;
    const char* timeframe;
    const char* params;  // JSON
    const char* metrics;
    const char* trades_json;
    const char* equity_curve;
};

class RunFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_.path() / "strategies_user");
        std::ofstream(dir_.path() / "strategies_user" / "cruce_usuario.py") << kUserEmaCrossStrategy;
        corvane::testing::seed_eurusd_wave(dir_.path() / "data", 5);
        served_.start(corvane::testing::roots_under(dir_.path()));
    }
    void TearDown() override {
        served_.app().state().backtest_manager()->wait_idle();
        served_.stop();
    }

    fs::path finished_run(const GoldenRun& golden) {
        const ojson body{{"strategy_name", golden.strategy},
                         {"timeframe", golden.timeframe},
                         {"params", ojson::parse(golden.params)},
                         {"start", "2024-01-08T00:00:00+00:00"},
                         {"end", "2024-01-12T23:59:00+00:00"}};
        const auto r = served_.post("/api/backtests", body);
        EXPECT_EQ(r.status, 200) << r.body;
        const std::string run_id = ojson::parse(r.body)["run_id"].get<std::string>();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        std::string status = "running";
        while (status == "running" && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            status = ojson::parse(served_.get("/api/backtests/" + run_id).body)["status"].get<std::string>();
        }
        EXPECT_EQ(status, "done") << served_.get("/api/backtests/" + run_id).body;
        return dir_.path() / "results" / run_id;
    }

    TempDir dir_;
    corvane::testing::ServedApp served_;
};

// Regenerate only when a change of form or of the fills is intended: the new digests are in the
// failure messages.
constexpr GoldenRun kGolden[] = {
    {"user strategy, flat then one bracketed entry, M1", "CruceUsuario", "M1", "{}", "179bdcbb201bd7c6",
     "116f248f9b647f50", "37c06bbce71491b1"},
    // Stops wider than the wave, so that the position is reversed at the next cross.
    {"built-in EmaCross, reversed on every cross, M1", "EmaCross", "M1", R"({"sl_pips": 150, "tp_pips": 300})",
     "1008b23ec2f37f7a", "083ae0e1829b689c", "81a3a317b49afed2"},
    {"built-in EmaCross, H1", "EmaCross", "H1", "{}", "5cdc55acf3c183f4", "deb0b47ede1814d7", "2c326d7f29efe63a"},
};

TEST_F(RunFiles, APersistedRunWritesTheSameBytesAsBefore) {
    for (const GoldenRun& golden : kGolden) {
        SCOPED_TRACE(golden.name);
        const fs::path folder = finished_run(golden);
        const ojson metrics = ojson::parse(corvane::common::read_file(folder / corvane::engine::METRICS_FILE));
        EXPECT_GT(metrics["total_trades"].get<int>(), 0) << "the wave must make the averages cross";
        EXPECT_EQ(digest_of(folder / corvane::engine::METRICS_FILE), golden.metrics);
        EXPECT_EQ(digest_of_trades(folder / corvane::engine::TRADES_JSON_FILE), golden.trades_json);
        EXPECT_EQ(digest_of(folder / corvane::engine::EQUITY_CURVE_FILE), golden.equity_curve);
    }
}

}  // namespace
