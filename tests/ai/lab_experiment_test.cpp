// The code lab's experiment records, launch checks and loop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "corvane_backtester/ai/lab/lab_experiment.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::ai::lab {
namespace {

using common::ojson;

common::UtcMicros at(const char* text) { return *common::parse_iso8601(text); }

LabExperimentConfig dated_config() {
    LabExperimentConfig c;
    c.symbol = "EURUSD";
    c.timeframe = "H1";
    c.is_start = at("2024-01-01T00:00:00Z");
    c.is_end = at("2024-03-01T00:00:00Z");
    c.oos_start = at("2024-03-01T00:00:00Z");
    c.oos_end = at("2024-04-01T00:00:00Z");
    return c;
}

TEST(LabExperimentRecords, SerialiseInTheirFieldOrder) {
    LabExperimentConfig c = dated_config();
    c.thesis = "rupturas de Londres";
    const ojson d = to_dict(c);
    std::vector<std::string> keys;
    for (const auto& item : d.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"symbol",
                                              "timeframe",
                                              "is_start",
                                              "is_end",
                                              "oos_start",
                                              "oos_end",
                                              "thesis",
                                              "allowed_indicator_hint",
                                              "max_iterations",
                                              "timeout_seconds_per_backtest",
                                              "deep_model_last_n_iterations",
                                              "account_currency",
                                              "initial_balance",
                                              "mode",
                                              "min_trades",
                                              "min_oos_profit_factor",
                                              "max_oos_drawdown_pct",
                                              "min_pct_windows_oos_positive",
                                              "max_prop_violation_pct",
                                              "n_windows",
                                              "oos_fraction",
                                              "n_monte_carlo_simulations",
                                              "origin_playbook_id"}));
    EXPECT_EQ(common::dump_compact(d),
              "{\"symbol\": \"EURUSD\", \"timeframe\": \"H1\", \"is_start\": \"2024-01-01T00:00:00+00:00\", "
              "\"is_end\": \"2024-03-01T00:00:00+00:00\", \"oos_start\": \"2024-03-01T00:00:00+00:00\", "
              "\"oos_end\": \"2024-04-01T00:00:00+00:00\", \"thesis\": \"rupturas de Londres\", "
              "\"allowed_indicator_hint\": null, \"max_iterations\": 8, \"timeout_seconds_per_backtest\": 30.0, "
              "\"deep_model_last_n_iterations\": 2, \"account_currency\": \"USD\", \"initial_balance\": 10000.0, "
              "\"mode\": \"m1\", \"min_trades\": 20, \"min_oos_profit_factor\": 1.0, \"max_oos_drawdown_pct\": "
              "30.0, \"min_pct_windows_oos_positive\": 50.0, \"max_prop_violation_pct\": null, \"n_windows\": 3, "
              "\"oos_fraction\": 0.25, \"n_monte_carlo_simulations\": 500, \"origin_playbook_id\": null}");

    LabIteration it;
    it.index = 2;
    it.model = "deep";
    it.reasoning = "r";
    it.code = "c";
    it.action = "iterate";
    it.error = "falló";
    it.input_tokens = 7;
    it.output_tokens = 9;
    EXPECT_EQ(common::dump_compact(to_dict(it)),
              "{\"index\": 2, \"model\": \"deep\", \"reasoning\": \"r\", \"code\": \"c\", \"action\": \"iterate\", "
              "\"ok\": false, \"metrics\": null, \"strategy_params\": null, \"error\": \"falló\", "
              "\"input_tokens\": 7, \"output_tokens\": 9}");
}

constexpr const char* kIsEndRule = "is_end: is_end debe ser posterior a is_start";
constexpr const char* kOosStartRule =
    "oos_start: oos_start no puede ser anterior a is_end (el OOS debe quedar reservado, nunca visto durante la "
    "iteración)";
constexpr const char* kOosEndRule = "oos_end: oos_end debe ser posterior a oos_start";

TEST(LabExperimentLaunch, DateChecksRunInOrderEachOnlyAfterAValidEarlierField) {
    const common::UtcMicros second = common::kMicrosPerSecond;
    struct Case {
        const char* name;
        common::UtcMicros is_start, is_end, oos_start, oos_end;
        std::vector<std::string> problems;
    };
    const common::UtcMicros t0 = at("2024-01-01T00:00:00Z");
    const common::UtcMicros t1 = at("2024-03-01T00:00:00Z");
    const common::UtcMicros t2 = at("2024-04-01T00:00:00Z");
    const std::vector<Case> cases = {
        {"oos right after in-sample", t0, t1, t1, t2, {}},
        {"oos one second early", t0, t1, t1 - second, t2, {kOosStartRule}},
        {"in-sample empty", t0, t0, t0, t2, {kIsEndRule}},
        // is_end refused, so oos_start is not compared with it; oos_end still follows oos_start.
        {"in-sample reversed, oos before it", t1, t0, t0 - second, t2, {kIsEndRule}},
        {"in-sample reversed, oos reversed", t1, t0, t2, t1, {kIsEndRule, kOosEndRule}},
        // oos_start refused, so oos_end is not compared with it.
        {"oos early and reversed", t0, t1, t0, t0 - second, {kOosStartRule}},
        {"oos empty", t0, t1, t2, t2, {kOosEndRule}},
    };
    for (const Case& c : cases) {
        LabExperimentConfig config = dated_config();
        config.is_start = c.is_start;
        config.is_end = c.is_end;
        config.oos_start = c.oos_start;
        config.oos_end = c.oos_end;
        EXPECT_EQ(lab_config_problems(config), c.problems) << c.name;
    }
}

TEST(LabExperimentLaunch, FieldRulesListEveryBrokenOne) {
    EXPECT_THAT(lab_config_problems(dated_config()), ::testing::IsEmpty());

    LabExperimentConfig edges = dated_config();  // every bound that is allowed exactly
    edges.max_iterations = 30;
    edges.deep_model_last_n_iterations = 0;
    edges.min_trades = 0;
    edges.min_oos_profit_factor = 0.0;
    edges.min_pct_windows_oos_positive = 100.0;
    edges.max_prop_violation_pct = 0.0;
    edges.n_windows = 1;
    edges.n_monte_carlo_simulations = 1;
    edges.mode = "tick";
    EXPECT_THAT(lab_config_problems(edges), ::testing::IsEmpty());

    LabExperimentConfig bad = dated_config();
    bad.is_end = bad.is_start;
    bad.max_iterations = 31;
    bad.timeout_seconds_per_backtest = 0.0;
    bad.deep_model_last_n_iterations = -1;
    bad.initial_balance = -5.0;
    bad.mode = "M1";
    bad.min_trades = -1;
    bad.min_oos_profit_factor = -0.5;
    bad.max_oos_drawdown_pct = 0.0;
    bad.min_pct_windows_oos_positive = 100.5;
    bad.max_prop_violation_pct = -1.0;
    bad.n_windows = 0;
    bad.oos_fraction = 1.0;
    bad.n_monte_carlo_simulations = 0;
    EXPECT_EQ(lab_config_problems(bad),
              (std::vector<std::string>{
                  kIsEndRule, "max_iterations: Input should be less than or equal to 30",
                  "timeout_seconds_per_backtest: Input should be greater than 0",
                  "deep_model_last_n_iterations: Input should be greater than or equal to 0",
                  "initial_balance: Input should be greater than 0", "mode: Input should be 'tick' or 'm1'",
                  "min_trades: Input should be greater than or equal to 0",
                  "min_oos_profit_factor: Input should be greater than or equal to 0",
                  "max_oos_drawdown_pct: Input should be greater than 0",
                  "min_pct_windows_oos_positive: Input should be less than or equal to 100",
                  "max_prop_violation_pct: Input should be greater than or equal to 0",
                  "n_windows: Input should be greater than or equal to 1", "oos_fraction: Input should be less than 1",
                  "n_monte_carlo_simulations: Input should be greater than or equal to 1"}));

    LabExperimentConfig low = dated_config();
    low.max_iterations = 0;
    low.oos_fraction = 0.0;
    low.timeout_seconds_per_backtest = std::nan("");
    EXPECT_EQ(lab_config_problems(low),
              (std::vector<std::string>{"max_iterations: Input should be greater than or equal to 1",
                                        "timeout_seconds_per_backtest: Input should be a finite number",
                                        "oos_fraction: Input should be greater than 0"}));
}

}  // namespace
}  // namespace corvane::ai::lab
