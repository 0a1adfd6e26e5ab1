// The code lab's experiment files and the promotion of a certified candidate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "corvane_backtester/ai/lab/lab_store.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "market_data_fixture.hpp"

namespace corvane::ai::lab {
namespace {

namespace fs = std::filesystem;
using common::ojson;
using ::testing::HasSubstr;

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

ojson stored_experiment(const std::string& lab_id, const std::string& created_at) {
    return ojson{{"lab_id", lab_id},
                 {"config", {{"symbol", "EURUSD"}, {"timeframe", "M15"}, {"thesis", nullptr}}},
                 {"iterations", ojson::array({ojson::object(), ojson::object()})},
                 {"candidate_code", nullptr},
                 {"candidate_module_path", nullptr},
                 {"certification", nullptr},
                 {"created_at", created_at}};
}

TEST(LabStore, ListingSkipsWhatCannotBeReadAndDamagedFilesReadAsAbsent) {
    corvane::testing::TempDir ai;
    const fs::path runs = resolve_lab_runs_root(ai.path());
    EXPECT_EQ(list_lab_experiments(ai.path()), ojson::array());

    save_experiment(runs / "bbbbbbbbbbbb", stored_experiment("bbbbbbbbbbbb", "2024-05-01T10:00:00Z"));
    ojson certified = stored_experiment("aaaaaaaaaaaa", "2024-05-01T10:00:00Z");
    certified["certification"] = {{"certified", true}};
    certified["config"]["origin_playbook_id"] = "pb1";
    save_experiment(runs / "aaaaaaaaaaaa", certified);
    save_experiment(runs / "cccccccccccc", stored_experiment("cccccccccccc", "2024-06-01T00:00:00Z"));
    write_text(runs / "dddddddddddd" / "experiment.json", "{\"lab_id\": \"dddd");  // torn
    write_text(runs / "eeeeeeeeeeee" / "experiment.json", "[1, 2]");               // not an object
    fs::create_directories(runs / "ffffffffffff" / "iter_0");                      // still running

    const ojson rows = list_lab_experiments(ai.path());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["lab_id"], "cccccccccccc");
    EXPECT_EQ(rows[1]["lab_id"], "aaaaaaaaaaaa");  // equal times: ascending ids
    EXPECT_EQ(rows[2]["lab_id"], "bbbbbbbbbbbb");
    EXPECT_EQ(rows[1], (ojson{{"lab_id", "aaaaaaaaaaaa"},
                              {"symbol", "EURUSD"},
                              {"timeframe", "M15"},
                              {"thesis", nullptr},
                              {"n_iterations", 2},
                              {"certified", true},
                              {"created_at", "2024-05-01T10:00:00Z"},
                              {"origin_playbook_id", "pb1"}}));
    EXPECT_EQ(rows[2]["certified"], false);
    EXPECT_EQ(rows[2]["origin_playbook_id"], nullptr);

    EXPECT_TRUE(load_lab_experiment(ai.path(), "aaaaaaaaaaaa").has_value());
    for (const std::string id : {"dddddddddddd", "eeeeeeeeeeee", "ffffffffffff", "../aaaaaaaa", "AAAAAAAAAAAA"}) {
        EXPECT_FALSE(load_lab_experiment(ai.path(), id).has_value()) << id;
    }
}

TEST(LabStore, IterationFilesAreWrittenWhole) {
    corvane::testing::TempDir ai;
    const fs::path dir = resolve_lab_runs_root(ai.path()) / "abcdefabcdef";
    const ojson iteration = {{"index", 3},
                             {"model", "m"},
                             {"reasoning", "porque sí"},
                             {"code", "x = 1\n"},
                             {"action", "iterate"},
                             {"ok", false},
                             {"metrics", nullptr},
                             {"strategy_params", nullptr},
                             {"error", "nombre no permitido: 'open'"},
                             {"input_tokens", 5},
                             {"output_tokens", 7}};
    persist_iteration(dir, iteration);
    EXPECT_EQ(common::read_file(dir / "iter_3" / "code.py"), "x = 1\n");
    EXPECT_EQ(common::read_file(dir / "iter_3" / "reasoning.txt"), "porque sí");
    EXPECT_EQ(ojson::parse(common::read_file(dir / "iter_3" / "result.json")), iteration);
}

constexpr const char* kCandidate = R"PY(from corvane_backtester.engine.strategy import Strategy, Param


class LabBreakout(Strategy):
    symbol = "EURUSD"
    timeframe = "M5"
    every = Param(12)

    def on_bar(self, bar):
        pass
)PY";

ojson certified_experiment(const std::string& code) {
    ojson e = stored_experiment("0123456789ab", "2024-07-01T12:00:00+00:00");
    e["candidate_code"] = code;
    // Free text that would end the header early or start bad escapes.
    e["config"]["thesis"] = "Ruptura en C:\\Users\\ana \"\"\" fin\\";
    e["config"]["symbol"] = "EUR\"\"\"USD\\";
    e["config"]["oos_start"] = "2024-01-01T00:00:00+00:00";
    e["config"]["oos_end"] = "2024-03-01T00:00:00+00:00";
    e["certification"] = {{"certified", true},
                          {"oos_metrics", {{"total_trades", 31}, {"net_profit_pct", 4.5}, {"profit_factor", nullptr}}}};
    return e;
}

class LabPromotion : public ::testing::Test {
protected:
    static void SetUpTestSuite() { engine::set_worker_executable(CORVANE_APP_EXECUTABLE); }
    static void TearDownTestSuite() { engine::set_worker_executable({}); }
    corvane::testing::TempDir dir_;
    fs::path target() const { return dir_.path() / "strategies_user"; }
};

TEST_F(LabPromotion, HeaderWithHostileTextStillParsesAndTheStrategyIsDiscovered) {
    const fs::path path = promote_candidate(certified_experiment(kCandidate), target(), {"EmaCross"});
    EXPECT_EQ(path, target() / "lab_promoted_0123456789ab.py");
    const std::string text = common::read_file(path);
    EXPECT_THAT(text, HasSubstr("Tesis: Ruptura en C:\\\\Users\\\\ana \\\"\\\"\\\" fin\\\\\n"));
    EXPECT_THAT(text, HasSubstr("trades=31, net_profit_pct=4.5, profit_factor=None\n\"\"\"\n\nfrom corvane"));
    EXPECT_EQ(strategies::syntax_error_in_worker(text), std::nullopt);

    const strategies::StrategyCatalog catalog =
        strategies::discover_strategies(strategies::BUILTIN_STRATEGIES_PACKAGE, {target()});
    ASSERT_NE(catalog.find("LabBreakout"), nullptr);

    // Promoting again replaces the one file.
    promote_candidate(certified_experiment(kCandidate), target(), {"EmaCross"});
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(target())) files += entry.path().extension() == ".py" ? 1 : 0;
    EXPECT_EQ(files, 2u);  // the package marker and the promoted file
}

TEST_F(LabPromotion, RefusalsWriteNothing) {
    ojson uncertified = certified_experiment(kCandidate);
    uncertified["certification"]["certified"] = false;
    ojson no_code = certified_experiment("");
    struct Case {
        ojson experiment;
        std::set<std::string> taken;
        std::string message;
    };
    const std::vector<Case> cases = {
        {uncertified, {}, "el experimento 0123456789ab no tiene una candidata certificada para promover"},
        {no_code, {}, "el experimento 0123456789ab no tiene código de candidata"},
        {certified_experiment(kCandidate),
         {"EmaCross", "LabBreakout"},
         "no se puede promover el experimento 0123456789ab: ya existe una estrategia llamada 'LabBreakout'; "
         "cambia el nombre de la clase antes de promoverla"},
        {certified_experiment("class LabBreakout(Strategy:\n"),
         {},
         "el archivo promovido del experimento 0123456789ab no sería válido: error de sintaxis: "},
    };
    for (const Case& c : cases) {
        try {
            promote_candidate(c.experiment, target(), c.taken);
            ADD_FAILURE() << "promoted: " << c.message;
        } catch (const strategies::LabError& e) {
            EXPECT_THAT(e.what(), ::testing::StartsWith(c.message));
        }
        EXPECT_FALSE(fs::exists(target())) << c.message;
    }
}

TEST(LabIterationResults, StoredRunIsReadAndPartialOrMissingRunsAreAbsent) {
    engine::set_worker_executable(CORVANE_APP_EXECUTABLE);
    corvane::testing::TempDir dir;
    const fs::path data_root = dir.path() / "data";
    constexpr common::UtcMicros kStart = 1704153600LL * 1'000'000;
    data::MarketDataStore(data_root).write_partition("EURUSD", engine::testing::minute_bars(kStart, 24 * 60));
    engine::BacktestConfig config;
    config.start = kStart;
    config.end = kStart + common::kMicrosPerDay - common::kMicrosPerMinute;
    const fs::path ai = dir.path() / "ai";
    const fs::path exp = resolve_lab_runs_root(ai) / "0123456789ab";
    const strategies::LabWorkerResult r =
        strategies::run_iteration_backtest(kCandidate, std::nullopt, config, data_root, 60.0, exp / "iter_0");
    engine::set_worker_executable({});
    ASSERT_TRUE(r.ok) << r.error;

    const std::optional<ojson> stored = load_iteration_results(ai, "0123456789ab", 0);
    ASSERT_TRUE(stored.has_value());
    for (const char* key : {"config", "metrics", "equity_curve", "trades"}) EXPECT_TRUE(stored->contains(key)) << key;
    EXPECT_EQ((*stored)["metrics"]["total_trades"], r.metrics->at("total_trades"));

    EXPECT_FALSE(load_iteration_results(ai, "0123456789ab", 1).has_value());
    EXPECT_FALSE(load_iteration_results(ai, "0123456789ab", -1).has_value());
    EXPECT_FALSE(load_iteration_results(ai, "../0123456789", 0).has_value());
    fs::remove(exp / "iter_0" / "run" / "trades.json");
    EXPECT_FALSE(load_iteration_results(ai, "0123456789ab", 0).has_value());
}

}  // namespace
}  // namespace corvane::ai::lab
