// The Tavine Lab's judgement of candidates by the ordinary engine, on a small M1 data set written
// to a real store: candidate backtests stored as runs with their evidence, the refusals that come
// before any budget is spent, finalists frozen, the sealed holdout consumed exactly once (and not
// at all while its ledger is damaged), and candidates applied to a real visual strategy folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/ai/tavine/errors.hpp"
#include "corvane_backtester/ai/tavine/evaluation.hpp"
#include "corvane_backtester/ai/tavine/manager.hpp"
#include "corvane_backtester/ai/tavine/repository.hpp"
#include "corvane_backtester/ai/tavine/selection.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/repository.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "error_of.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::ai::tavine;
using corvane::common::ojson;
using corvane::engine::UtcMicros;
using corvane::testing::error_of;

// Each test drives the lab manager end to end over a temporary folder and then reads back what
// reached the disk: campaigns, candidates, events, budget counters, stored runs and the holdout
// ledger. The fixture writes ten sine swings of EURUSD minute bars, and one strategy with an entry
// level and an exit level trades them, so candidates differ just in their stop. Tests build up
// state in a fixed order: create and start a campaign, add a child, record validation evidence,
// freeze finalists, then consume the holdout. Several helpers save records straight through the
// repository to reach states the manager would not produce by itself. The expected messages are
// compared word for word, so a change of wording in the lab shows up here.
const UtcMicros kEvalMonday = corvane::common::from_civil({2024, 1, 8, 0, 0, 0, 0});
constexpr UtcMicros kEvalMinute = corvane::common::kMicrosPerMinute;
// Ten hours of minutes, which is ten full cycles of the 60-bar sine in write_swings. The bounds on
// trades and trace records further down depend on this count.
constexpr std::size_t kEvalBars = 600;
// Each spec built here carries this id, so the base, its children and the bases of separate
// campaigns all stand for one and the same visual strategy. The test on applying candidates relies
// on that clash.
constexpr const char* kEvalStrategyId = "bbbbbbbb-0000-4000-8000-000000000001";

ojson eval_compare_close(const char* op, double level) {
    return ojson{{"type", "compare"},
                 {"operator", op},
                 {"left", {{"type", "series_value"}, {"series", {{"type", "ohlc"}, {"field", "close"}}}}},
                 {"right", {{"type", "literal"}, {"value_type", "price"}, {"price_role", "level"}, {"value", level}}}};
}

ojson eval_buy(double sl_pips) {
    return ojson{
        {"action", "buy"},
        {"risk", {{"mode", "fixed_lots"}, {"value", {{"type", "literal"}, {"value_type", "number"}, {"value", 0.1}}}}},
        {"stop_loss",
         {{"mode", "pips"}, {"value", {{"type", "literal"}, {"value_type", "pips"}, {"value", sl_pips}}}}}};
}

// Buys when the close crosses above 1.1000, closes below 1.0990: a trade per swing of the data.
ojson eval_spec(double sl_pips = 50.0) {
    // Both levels lie inside the default swing, which runs from 1.0975 to 1.1015, with a gap of
    // 0.0010 between them. An entry near 1.1001 puts a 30-pip stop near 1.0971, under the lowest
    // low of 1.0974, so the exit rule closes such a trade and not the stop.
    return ojson{{"schema_version", 2},
                 {"id", kEvalStrategyId},
                 {"metadata", {{"name", "Cruce de nivel"}}},
                 {"symbol", "EURUSD"},
                 {"timeframe", {{"unit", "M"}, {"multiple", 1}}},
                 {"indicators", ojson::array()},
                 {"rules", ojson::array({{{"name", "Entrada"},
                                          {"kind", "entry"},
                                          {"when", eval_compare_close("gt", 1.1000)},
                                          {"then", ojson::array({eval_buy(sl_pips)})}},
                                         {{"name", "Salida"},
                                          {"kind", "exit"},
                                          {"when", eval_compare_close("lt", 1.0990)},
                                          {"then", ojson::array({{{"action", "close"}}})}}})}};
}

// Equal as JSON whatever the order of their keys (files are written with sorted keys).
bool same_json(const ojson& a, const ojson& b) {
    // Key order matters to ojson's own comparison, so a record built in memory and the same record
    // read from its file could differ without this sorting.
    return corvane::visual::sorted_keys(a) == corvane::visual::sorted_keys(b);
}

// GoogleTest builds a new fixture for each test, so campaigns, ledger, runs and strategies start
// empty every time. The manager works on the folders below, and the tests check it through the
// same repository and the same strategy store that it writes to.
class TavineEvaluations : public ::testing::Test {
protected:
    // Must stay the first member: the paths, the strategy repository and the manager are
    // initialised from it in declaration order, and it is destroyed after them.
    corvane::testing::TempDir dir;
    fs::path data_root = dir.path() / "data";
    fs::path results_root = dir.path() / "results";
    // Shared with the manager, so a test can edit a strategy as a trader would and the lab then
    // meets the new revision.
    std::shared_ptr<corvane::visual::VisualStrategyRepository> strategies =
        std::make_shared<corvane::visual::VisualStrategyRepository>(dir.path() / "strategies_visual");
    TavineLabManager lab{dir.path() / "ai", strategies, nullptr, data_root, results_root};

    // With an amplitude of 0.0020 the closes go well past both levels in each cycle, so every test
    // starts from data that produces trades.
    void SetUp() override { write_swings(0.0020); }

    // A sine of 60 bars around 1.0995 with the given amplitude; the spread is 0.
    void write_swings(double amplitude) const {
        corvane::data::MarketDataStore store(data_root);
        corvane::data::BarColumns bars;
        for (std::size_t i = 0; i < kEvalBars; ++i) {
            // The open of bar i is the sine at i and the close is the sine at i + 1, so each bar
            // opens exactly where the one before it closed and the data has no gaps. With
            // amplitude 0.0020, bar 14 closes at the peak (i + 1 = 15, a quarter of the cycle):
            // 1.0995 + 0.0020 = 1.1015, with its high at 1.1016.
            const double mid = 1.0995 + amplitude * std::sin(static_cast<double>(i) * 2.0 * M_PI / 60.0);
            const double next = 1.0995 + amplitude * std::sin(static_cast<double>(i + 1) * 2.0 * M_PI / 60.0);
            const double high = std::max(mid, next) + 0.0001;
            const double low = std::min(mid, next) - 0.0001;
            bars.push_back(kEvalMonday + static_cast<UtcMicros>(i) * kEvalMinute, {mid, high, low, next},
                           {mid, high, low, next}, 10.0);
        }
        // Tests call this again with another amplitude over the same timestamps. The new bars have
        // to take the place of the old ones, which is what the tests on rewritten data look for.
        store.write_partition("EURUSD", bars);
    }

    static corvane::engine::BacktestConfig config() {
        corvane::engine::BacktestConfig c;
        c.start = kEvalMonday;
        // One microsecond before the minute after the last bar: 600 minutes from midnight gives
        // 09:59:59.999999, so the range covers the ten hours and nothing past them. Spread and
        // commission are forced to zero below, which leaves the price swings and the rules as the
        // source of the results.
        c.end = kEvalMonday + static_cast<UtcMicros>(kEvalBars) * kEvalMinute - 1;
        c.spread_override_points = 0.0;
        c.commission_override_per_lot = 0.0;
        return c;
    }

    const TavineLabRepository& repo() const { return lab.repository(); }

    // A started campaign; answers its id and its base candidate's id.
    std::pair<std::string, std::string> started(const ojson& protocol = ojson::object()) {
        // Each call makes a separate campaign in the same lab, with its own base candidate built
        // from the same strategy. The campaign is left in EXPLORING, the state in which
        // evaluations are accepted, and the base is the first entry of candidate_ids.
        CampaignCreation creation;
        creation.mission = "Cruces de nivel en EURUSD";
        creation.strategy_spec_json = eval_spec();
        creation.protocol = protocol;
        const std::string id = lab.create_campaign(creation)["campaign_id"].get<std::string>();
        lab.start(id);
        return {id, repo().campaign(id)["candidate_ids"][0].get<std::string>()};
    }

    // A child of the base with another stop, added to the campaign and its population.
    std::string add_child(const std::string& campaign_id, const std::string& parent_id, double sl_pips) {
        // Starts from a copy of the parent's record and replaces what identifies the child. It is
        // written through the repository and not through the manager, so it spends no budget,
        // records no event and ignores the campaign's state; one test uses this to add a candidate
        // after the finalists are frozen.
        ojson child = repo().candidate(parent_id);
        // The fingerprint and the complexity are taken from the parsed spec and its JSON, the same
        // form that is stored in the record. Taking them from the raw input could make the stored
        // fingerprint disagree with the stored spec.
        const auto spec = corvane::visual::parse_strategy_spec(eval_spec(sl_pips));
        child["candidate_id"] = new_lab_id(CANDIDATE_ID_PREFIX);
        child["parent_candidate_ids"] = ojson::array({parent_id});
        child["generation"] = 1;
        child["strategy_spec"] = spec.json;
        child["fingerprint"] = semantic_fingerprint(spec);
        child["complexity"] = strategy_complexity(spec.json);
        child["created_by"] = "ai:builder";
        child["status"] = "eligible";
        // The copy would otherwise bring along the parent's evaluations, and validation evidence
        // of the parent could then qualify the child as a finalist.
        child["evaluations"] = ojson::array();
        repo().save_candidate(child);
        // The candidate is saved before the campaign names it, so the campaign does not point at a
        // record that does not exist. Both lists are needed: candidate_ids makes it a member that
        // can be frozen by name, and population_ids is what a freeze with an empty list takes.
        ojson campaign = repo().campaign(campaign_id);
        campaign["candidate_ids"].push_back(child["candidate_id"]);
        campaign["population_ids"].push_back(child["candidate_id"]);
        repo().save_campaign(campaign);
        return child["candidate_id"].get<std::string>();
    }

    ojson usage(const std::string& campaign_id) const { return repo().campaign(campaign_id)["budget_usage"]; }
    std::int64_t used(const std::string& campaign_id, const char* resource) const {
        // A counter that is not in the usage record reads as zero, so a test can ask for a
        // resource that has not been drawn on.
        return usage(campaign_id).value(resource, std::int64_t{0});
    }
    std::size_t stored_runs() const { return corvane::engine::list_runs(results_root).size(); }
    std::vector<std::string> event_types(const std::string& campaign_id) const {
        std::vector<std::string> out;
        for (const ojson& e : repo().events(campaign_id)) out.push_back(e["type"].get<std::string>());
        return out;
    }

    // Validation evidence recorded without a run of its own (it draws on the budget itself).
    static EvaluationInput validation_evidence(std::vector<std::string> run_ids = {}) {
        // With no run ids this evidence costs one backtest; with run ids it costs one for each, as
        // the test on finalists checks. No run is stored under results_root for it.
        EvaluationInput in;
        in.stage = "validation";
        in.dataset_slice_id = "val-1";
        in.config_fingerprint = config_fingerprint(config());
        in.metrics = ojson{{"total_trades", 30}, {"net_profit", 120.5}, {"profit_factor", 1.4}};
        in.run_ids = std::move(run_ids);
        return in;
    }

    // The campaign with two validated finalists frozen: {campaign, base, child}.
    std::array<std::string, 3> awaiting_holdout(const ojson& protocol) {
        // Leaves two backtests spent, one for each piece of evidence, and no stored run. A holdout
        // run after this therefore brings the backtests counter to 3 and holdout_queries to 1, the
        // numbers the holdout tests expect. The finalists keep this order, base first.
        const auto [campaign_id, base] = started(protocol);
        const std::string child = add_child(campaign_id, base, 30.0);
        lab.record_evaluation(base, validation_evidence());
        lab.record_evaluation(child, validation_evidence());
        lab.freeze_finalists(campaign_id, std::vector<std::string>{base, child});
        return {campaign_id, base, child};
    }
};

TEST_F(TavineEvaluations, ACandidateBacktestIsStoredAsARunAndRecordedWithItsEvidence) {
    // The gate is set above what ten swings can give this strategy, so the run succeeds as a
    // backtest and yet its decision is a fail with a known reason.
    const auto [campaign_id, base] = started(ojson{{"gates", {{"min_trades", 20}}}});
    const std::string child = add_child(campaign_id, base, 30.0);

    const ojson record = lab.run_candidate_backtest(child, config(), "development", "dev-enero");

    // The run is an ordinary stored run with the candidate's identity.
    ASSERT_EQ(record["run_ids"].size(), 1u);
    const std::string run_id = record["run_ids"][0].get<std::string>();
    const auto folder = corvane::engine::run_folder(results_root, run_id);
    ASSERT_TRUE(folder);
    const ojson manifest = corvane::engine::load_manifest(*folder);
    EXPECT_EQ(manifest["strategy_origin"], "visual");
    EXPECT_EQ(manifest["strategy_id"], kEvalStrategyId);
    EXPECT_EQ(manifest["strategy_version"], 2);
    // The revision names the candidate, which makes it possible to go from a stored run back to
    // the candidate that produced it, while strategy_id stays that of the strategy.
    EXPECT_EQ(manifest["strategy_revision"], "tavine-candidate:" + child);
    const ojson stored_child = repo().candidate(child);
    EXPECT_EQ(manifest["strategy_fingerprint"], stored_child["fingerprint"]);
    EXPECT_TRUE(same_json(corvane::engine::load_metrics(*folder), record["metrics"]));

    // The trace went to the run's file whole, and its counts into the digest.
    const ojson trace_meta = corvane::engine::visual_trace_metadata(*folder);
    ASSERT_TRUE(trace_meta["available"].get<bool>());
    const ojson& causal = record["evidence"]["causal_trace"];
    EXPECT_EQ(causal["trace_records"], trace_meta["total"]);
    // The run covers 600 bars, so more than 500 records shows that the trace kept nearly one for
    // each bar and was not cut down to a sample. The digest in the evidence has to report the same
    // total as the file.
    EXPECT_GT(trace_meta["total"].get<std::int64_t>(), 500);
    ASSERT_EQ(causal["top_rules"].size(), 2u);
    const std::int64_t trades = record["metrics"]["total_trades"].get<std::int64_t>();
    // Keeps the data honest for the checks that follow: enough trades for the signal counts to
    // mean something, and fewer than the gate of 20 so that the fail has its cause in the trades.
    ASSERT_GT(trades, 2);
    ASSERT_LT(trades, 20);
    // Both rules are evaluated on every traced record. Their conditions are comparisons with a
    // level, which can hold for many bars of one swing, so a rule may signal more often than
    // trades are made; hence at least as many signals as trades and not an equal number.
    for (const ojson& rule : causal["top_rules"]) {
        EXPECT_EQ(rule["evaluations"], trace_meta["total"]);
        EXPECT_GE(rule["signals"].get<std::int64_t>(), trades);
    }

    // Fewer trades than the gate: one reason, the gate as written.
    EXPECT_EQ(record["decision"], "fail");
    EXPECT_EQ(record["reasons"], ojson::array({"total_trades<20"}));
    EXPECT_EQ(record["stage"], "development");
    EXPECT_EQ(record["dataset_slice_id"], "dev-enero");
    EXPECT_EQ(record["strategy_fingerprint"], stored_child["fingerprint"]);
    EXPECT_EQ(record["config_fingerprint"], config_fingerprint(config()));
    // The child differs from its parent in the value of one literal, 50 pips against 30, so no
    // node, indicator or rule is added or removed and each delta is 0.
    EXPECT_EQ(record["evidence"]["semantic_diff"],
              (ojson{{"parent_candidate_id", base}, {"nodes_delta", 0}, {"indicators_delta", 0}, {"rules_delta", 0}}));
    EXPECT_EQ(record["evidence"]["metrics"]["total_trades"], trades);

    // The answer and the stored copy must agree: the record is appended to the candidate's own
    // evaluations, and the event that closes the work refers to it by evaluation_id.
    ASSERT_EQ(repo().candidate(child)["evaluations"].size(), 1u);
    EXPECT_TRUE(same_json(repo().candidate(child)["evaluations"][0], record));
    EXPECT_EQ(used(campaign_id, "backtests"), 1);
    EXPECT_EQ(event_types(campaign_id).back(), "evaluation_recorded");
    EXPECT_EQ(repo().events(campaign_id).back()["payload"],
              (ojson{{"candidate_id", child}, {"evaluation_id", record["evaluation_id"]}, {"stage", "development"}}));
}

TEST_F(TavineEvaluations, TheConfigFingerprintHashesEveryFieldWithInstantsAsText) {
    corvane::engine::BacktestConfig c = config();
    // 90 minutes and one microsecond after midnight, to show both forms of an instant: the
    // fraction is written as .000001 when there is one and left out when there is none, as in the
    // start.
    c.end = c.start + 90 * kEvalMinute + 1;
    const ojson form = config_fingerprint_form(c);
    EXPECT_EQ(form["start"], "2024-01-08 00:00:00+00:00");
    EXPECT_EQ(form["end"], "2024-01-08 01:30:00.000001+00:00");
    // Compares the number of fields with the engine's own dictionary, so a setting later added to
    // the engine but not to the hashed form makes this fail. Without it two different configs
    // could share a fingerprint unnoticed.
    EXPECT_EQ(form.size(), corvane::engine::to_dict(c).size());
    EXPECT_EQ(config_fingerprint(c), json_hash(form));
    corvane::engine::BacktestConfig other = c;
    other.leverage = 50.0;
    EXPECT_NE(config_fingerprint(other), config_fingerprint(c));
}

TEST_F(TavineEvaluations, RefusedBacktestsSpendNoBudgetAndStoreNoRun) {
    // A slice may be declared as plain text or as an object with a slice_id, and both kinds are
    // used below. The stage smoke is left out of the protocol on purpose.
    const ojson protocol{
        {"slices",
         {{"development", ojson::array({"dev-a", {{"slice_id", "dev-b"}}})}, {"holdout", ojson::array({"hold-1"})}}}};
    const auto [campaign_id, base] = started(protocol);
    struct Case {
        const char* stage;
        const char* slice;
        const char* message;
    };
    // The first slice is in no list, the second is listed but under another stage, and the third
    // is listed under its own stage and is still refused, because holdout runs have to go through
    // consume_holdout.
    const Case cases[] = {
        {"development", "dev-c", "El slice no pertenece a la etapa declarada en el protocolo congelado."},
        {"development", "hold-1", "El slice no pertenece a la etapa declarada en el protocolo congelado."},
        {"holdout", "hold-1", "El holdout sólo se consume mediante confirmación explícita."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.stage) + " " + c.slice);
        EXPECT_EQ(error_of<TavineLabError>([&] { lab.run_candidate_backtest(base, config(), c.stage, c.slice); }),
                  c.message);
    }
    // A setting the engine would refuse is refused before the run, as a backtest's launch is.
    corvane::engine::BacktestConfig unreadable = config();
    unreadable.timeframe = "X1";
    EXPECT_EQ(error_of<corvane::engine::RunSettingsError>(
                  [&] { lab.run_candidate_backtest(base, unreadable, "development", "dev-a"); }),
              "Timeframe inválido: 'X1'. Formato esperado: <MN|M|H|D|W><entero positivo>, p. ej. 'M7' o 'MN1'.");
    // Checked after all the refusals together: if one of them had reserved a backtest or started a
    // run, the counter or the results folder would show it.
    EXPECT_EQ(used(campaign_id, "backtests"), 0);
    EXPECT_EQ(stored_runs(), 0u);

    // Both entry forms name a slice; smoke lists nothing, so any slice goes.
    lab.run_candidate_backtest(base, config(), "development", "dev-a");
    lab.run_candidate_backtest(base, config(), "development", "dev-b");
    lab.run_candidate_backtest(base, config(), "smoke", "lo-que-sea");
    EXPECT_EQ(used(campaign_id, "backtests"), 3);

    // Pausing comes after the three accepted runs, so the counter has a value other than zero to
    // hold on to when the next request is refused.
    lab.pause(campaign_id);
    EXPECT_EQ(
        error_of<TavineLabStateError>([&] { lab.run_candidate_backtest(base, config(), "development", "dev-a"); }),
        "La campaña no acepta evaluaciones en su estado actual.");
    EXPECT_EQ(used(campaign_id, "backtests"), 3);

    // A second manager over the same lab folder but with no results_root. The campaign is still
    // paused at this point, yet the message is about the roots, so that check comes before the one
    // on the campaign's state.
    TavineLabManager rootless{dir.path() / "ai", strategies, nullptr, data_root, std::nullopt};
    EXPECT_EQ(
        error_of<TavineLabStateError>([&] { rootless.run_candidate_backtest(base, config(), "development", "dev-a"); }),
        "El evaluador necesita data_root y results_root configurados.");
}

TEST_F(TavineEvaluations, AFailedRunKeepsItsReservationAndRecordsNothing) {
    const auto [campaign_id, base] = started();
    // A spec the compiler refuses fails the run after its reservation.
    ojson broken = repo().candidate(base);
    broken["strategy_spec"]["rules"][0]["then"] = ojson::array({{{"action", "teleport"}}});
    repo().save_candidate(broken);
    const std::string message =
        error_of<TavineLabError>([&] { lab.run_candidate_backtest(base, config(), "smoke", "s"); });
    ASSERT_EQ(message.rfind("La evaluación del motor falló: ", 0), 0u) << message;
    // The backtest is counted although it gave no result: the reservation is made before the run
    // and is not handed back. The candidate gets no evaluation and no run is stored; the trace of
    // the failure is the event below, whose error is the thrown message without its prefix.
    EXPECT_EQ(used(campaign_id, "backtests"), 1);
    EXPECT_TRUE(repo().candidate(base)["evaluations"].empty());
    const ojson failed = repo().events(campaign_id).back();
    EXPECT_EQ(failed["type"], "evaluation_failed");
    EXPECT_EQ(failed["payload"]["candidate_id"], base);
    EXPECT_EQ(failed["payload"]["stage"], "smoke");
    EXPECT_EQ("La evaluación del motor falló: " + failed["payload"]["error"].get<std::string>(), message);
    EXPECT_EQ(stored_runs(), 0u);
}

TEST_F(TavineEvaluations, StoredDataRewrittenBetweenBacktestsIsReadAfresh) {
    const auto [campaign_id, base] = started();
    const ojson first = lab.run_candidate_backtest(base, config(), "smoke", "s");
    // Same config and same files, so the repeated run has to give the same figures even if the
    // bars come from memory.
    const ojson again = lab.run_candidate_backtest(base, config(), "smoke", "s");
    EXPECT_EQ(again["metrics"]["total_trades"], first["metrics"]["total_trades"]);
    EXPECT_EQ(again["metrics"]["net_profit"], first["metrics"]["net_profit"]);

    // Swings too small to cross the levels: no trade at all.
    write_swings(0.0002);
    const ojson flat = lab.run_candidate_backtest(base, config(), "smoke", "s");
    EXPECT_EQ(flat["metrics"]["total_trades"], 0);
}

TEST_F(TavineEvaluations, BacktestsShareTheirBarsUntilTheStoredFilesChange) {
    // Keeps up to two ranges. The comparisons below ask whether the very same object is handed out
    // again, not whether its bars are equal.
    EvaluationBars bars(2);
    corvane::engine::BacktestConfig c = config();
    const auto first = bars.for_run(data_root, "EURUSD", c);
    EXPECT_EQ(bars.for_run(data_root, "EURUSD", c), first);
    c.timeframe = "H1";  // another view of the same read
    EXPECT_EQ(bars.for_run(data_root, "EURUSD", c), first);
    c.end -= kEvalMinute;  // a second range is kept beside the first
    EXPECT_EQ(bars.for_run(data_root, "EURUSD", c), first);

    write_swings(0.0010);
    const auto rewritten = bars.for_run(data_root, "EURUSD", c);
    EXPECT_NE(rewritten, first);
    // The original range joins the shortened one in the new object, which fills the two places.
    // The next, shorter still, is a third range and so gets another object.
    EXPECT_EQ(bars.for_run(data_root, "EURUSD", config()), rewritten);
    c.end -= kEvalMinute;  // a third range: the keeping starts anew
    EXPECT_NE(bars.for_run(data_root, "EURUSD", c), rewritten);
}

TEST_F(TavineEvaluations, FinalistsAreFrozenOnlyWithValidationEvidence) {
    const auto [campaign_id, base] = started();
    const std::string child = add_child(campaign_id, base, 30.0);
    // A second campaign in the same lab provides a candidate that exists but belongs elsewhere, so
    // the refusal is about membership and not about an unknown id.
    const std::string other_campaign = started().first;
    const std::string foreign = repo().campaign(other_campaign)["candidate_ids"][0].get<std::string>();

    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{base, base}, std::vector<std::string>{base, foreign}}) {
        EXPECT_EQ(error_of<TavineLabProposalError>([&] { lab.freeze_finalists(campaign_id, bad); }),
                  "Las finalistas deben ser candidatas únicas de la campaña.");
    }

    lab.record_evaluation(base, validation_evidence());
    // Evidence of the wrong stage: it is recorded and paid for, with one backtest for each of its
    // two run ids, but it does not qualify the child as a finalist.
    EvaluationInput development = validation_evidence({"r1", "r2"});
    development.stage = "development";
    const ojson recorded = lab.record_evaluation(child, development);
    EXPECT_EQ(recorded["run_ids"], ojson::array({"r1", "r2"}));
    EXPECT_EQ(used(campaign_id, "backtests"), 3);  // one, then one per run id
    EXPECT_EQ(error_of<TavineLabStateError>([&] {
                  lab.freeze_finalists(campaign_id, std::vector<std::string>{base, child});
              }),
              "Cada finalista necesita al menos una evaluación de validación.");
    // The one checked first keeps its label; the campaign is as it was.
    EXPECT_EQ(repo().candidate(base)["status"], "finalist");
    EXPECT_EQ(repo().candidate(child)["status"], "eligible");
    ojson campaign = repo().campaign(campaign_id);
    EXPECT_EQ(campaign["state"], "EXPLORING");
    EXPECT_TRUE(campaign["finalist_ids"].empty());

    // An empty list freezes the current population.
    lab.record_evaluation(child, validation_evidence());
    // The population is base and child, in the order they were added. Base already carries the
    // finalist label from the refused attempt, and that does not stop this freeze.
    const ojson snapshot = lab.freeze_finalists(campaign_id, std::vector<std::string>{});
    EXPECT_EQ(snapshot["state"], "AWAITING_HOLDOUT_APPROVAL");
    EXPECT_EQ(snapshot["finalist_ids"], ojson::array({base, child}));
    EXPECT_EQ(repo().events(campaign_id).back()["payload"], (ojson{{"candidate_ids", {base, child}}}));

    // Frozen means frozen: no second freeze, no more evaluations.
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab.freeze_finalists(campaign_id, std::vector<std::string>{base}); }),
              "La campaña no puede congelar finalistas en su estado actual.");
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab.run_candidate_backtest(child, config(), "validation", "v"); }),
              "La campaña no acepta evaluaciones en su estado actual.");
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab.record_evaluation(child, validation_evidence()); }),
              "La campaña no acepta evaluaciones en su estado actual.");
    EXPECT_EQ(repo().campaign(campaign_id)["finalist_ids"], ojson::array({base, child}));

    const std::string empty_campaign = started().first;
    ojson emptied = repo().campaign(empty_campaign);
    // Members remain in candidate_ids, but with nothing in the population an unnamed freeze has
    // nothing to choose from and is refused.
    emptied["population_ids"] = ojson::array();
    repo().save_campaign(emptied);
    EXPECT_EQ(error_of<TavineLabStateError>([&] { lab.freeze_finalists(empty_campaign); }),
              "No hay candidatas seleccionadas para congelar.");
}

TEST_F(TavineEvaluations, TheSealedHoldoutIsConsumedExactlyOnce) {
    // The validation list is empty, which restricts nothing: the evidence on val-1 recorded by
    // awaiting_holdout is accepted. The holdout has two slices, one as text and one as an object
    // with an extra field, so the ledger can be checked for keeping the object whole.
    const ojson protocol{
        {"slices",
         {{"development", ojson::array({"dev-1"})},
          {"validation", ojson::array()},
          {"holdout", ojson::array({"hold-texto", {{"slice_id", "hold-2024"}, {"start", "2024-01-08"}}})}}}};
    const auto [campaign_id, base, child] = awaiting_holdout(protocol);
    const std::size_t runs_before = stored_runs();

    EXPECT_EQ(
        error_of<TavineLabProposalError>([&] { lab.consume_holdout(campaign_id, base, config(), "dev-1", "Ana"); }),
        "El slice solicitado no es el holdout sellado de la campaña.");
    // Added after the freeze, so it belongs to the campaign but is not among finalist_ids. It has
    // to be refused by that list and not by membership.
    const std::string outsider = add_child(campaign_id, base, 40.0);
    EXPECT_EQ(error_of<TavineLabProposalError>(
                  [&] { lab.consume_holdout(campaign_id, outsider, config(), "hold-2024", "Ana"); }),
              "Sólo una candidata finalista puede consumir el holdout.");
    EXPECT_EQ(stored_runs(), runs_before);
    EXPECT_FALSE(repo().campaign(campaign_id)["holdout_consumed"].get<bool>());

    const ojson evaluation = lab.consume_holdout(campaign_id, child, config(), "hold-2024", "Ana Pérez");
    EXPECT_EQ(evaluation["stage"], "holdout");
    EXPECT_EQ(evaluation["decision"], "pass");  // no gates: the holdout certifies
    const ojson campaign = repo().campaign(campaign_id);
    EXPECT_EQ(campaign["state"], "CERTIFIED");
    EXPECT_TRUE(campaign["stop_reason"].is_null());
    EXPECT_TRUE(campaign["holdout_consumed"].get<bool>());
    EXPECT_EQ(campaign["budget_usage"]["holdout_queries"], 1);
    // Two from the validation evidence and one for the holdout run, which is charged both as a
    // backtest and as a holdout query.
    EXPECT_EQ(campaign["budget_usage"]["backtests"], 3);

    const std::vector<ojson> ledger = repo().holdout_ledger();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["campaign_id"], campaign_id);
    EXPECT_EQ(ledger[0]["candidate_id"], child);
    EXPECT_TRUE(same_json(ledger[0]["dataset_slice"], ojson{{"slice_id", "hold-2024"}, {"start", "2024-01-08"}}));
    EXPECT_EQ(ledger[0]["confirmed_by"], "Ana Pérez");
    EXPECT_EQ(ledger[0]["result"], "certified");
    EXPECT_EQ(ledger[0]["evaluation_id"], evaluation["evaluation_id"]);
    EXPECT_EQ(ledger[0]["strategy_fingerprint"], evaluation["strategy_fingerprint"]);
    EXPECT_EQ(ledger[0]["config_fingerprint"], evaluation["config_fingerprint"]);
    EXPECT_EQ(repo().events(campaign_id).back()["type"], "holdout_consumed");

    // A second attempt, on either finalist, is refused and spends nothing.
    for (const std::string& finalist : {base, child}) {
        EXPECT_EQ(error_of<TavineLabStateError>(
                      [&] { lab.consume_holdout(campaign_id, finalist, config(), "hold-2024", "Ana"); }),
                  "El holdout no está autorizado para esta campaña.");
    }
    EXPECT_EQ(repo().holdout_ledger().size(), 1u);
    EXPECT_EQ(repo().campaign(campaign_id)["budget_usage"]["backtests"], 3);
}

TEST_F(TavineEvaluations, TwoHoldoutRequestsAtOnceConsumeItOnce) {
    const auto [campaign_id, base, child] =
        awaiting_holdout(ojson{{"slices", {{"holdout", ojson::array({"hold-1"})}}}});
    // Each thread writes its own slot, so the slots need no lock, and they are read after both
    // joins.
    std::array<std::string, 2> outcome;
    std::array<std::string, 2> finalists{base, child};
    std::vector<std::thread> requests;
    for (std::size_t i = 0; i < 2; ++i) {
        requests.emplace_back([&, i] {
            try {
                outcome[i] = lab.consume_holdout(campaign_id, finalists[i], config(), "hold-1", "Ana")["stage"]
                                 .get<std::string>();
            } catch (const TavineLabStateError& e) {
                outcome[i] = e.what();
            }
        });
    }
    for (std::thread& t : requests) t.join();
    // Which request wins is not fixed, so the outcomes are sorted before comparing; the refusal
    // starts with a capital E and comes before "holdout". Its wording is that of a campaign
    // already decided, so the loser must have been checked after the winner had finished, not
    // halfway through its run.
    std::sort(outcome.begin(), outcome.end());
    EXPECT_EQ(outcome, (std::array<std::string, 2>{"El holdout no está autorizado para esta campaña.", "holdout"}));
    EXPECT_EQ(repo().holdout_ledger().size(), 1u);
    EXPECT_EQ(used(campaign_id, "holdout_queries"), 1);
    EXPECT_EQ(used(campaign_id, "backtests"), 3);
}

TEST_F(TavineEvaluations, BacktestsOfTwoCampaignsRunAtOnceOverTheSameBars) {
    // Two campaigns in one manager, with equal strategies over the same stored bars. The results
    // must match in trades and profit, which would not hold if one run disturbed the bars or the
    // state of the other.
    const std::string first = started().second;
    const std::string second = started().second;
    std::array<ojson, 2> records;
    std::thread other([&] { records[1] = lab.run_candidate_backtest(second, config(), "smoke", "s"); });
    records[0] = lab.run_candidate_backtest(first, config(), "smoke", "s");
    other.join();
    EXPECT_EQ(records[0]["metrics"]["total_trades"], records[1]["metrics"]["total_trades"]);
    EXPECT_EQ(records[0]["metrics"]["net_profit"], records[1]["metrics"]["net_profit"]);
    // The node ids differ (each campaign's base got its own), the counts may not.
    const auto counts = [](const ojson& record) {
        const ojson& trace = record["evidence"]["causal_trace"];
        std::vector<std::int64_t> out{trace["trace_records"].get<std::int64_t>()};
        for (const ojson& rule : trace["top_rules"]) out.push_back(rule["signals"].get<std::int64_t>());
        for (const ojson& action : trace["actions"]) out.push_back(action["attempts"].get<std::int64_t>());
        return out;
    };
    EXPECT_EQ(counts(records[0]), counts(records[1]));
    EXPECT_NE(records[0]["run_ids"], records[1]["run_ids"]);
}

TEST_F(TavineEvaluations, AFailingHoldoutRejectsAndAFailedRunBurnsTheHoldout) {
    // A gate of 1000 trades is out of reach for this data. The evidence recorded by
    // awaiting_holdout has 30 trades and the freeze still goes through, so freezing asks for an
    // evaluation of the validation stage and not for one that meets the gates.
    const auto [rejected_id, base, child] =
        awaiting_holdout(ojson{{"gates", {{"min_trades", 1000}}}, {"slices", {{"holdout", ojson::array({"hold-1"})}}}});
    const ojson evaluation = lab.consume_holdout(rejected_id, base, config(), "hold-1", "Luis");
    EXPECT_EQ(evaluation["decision"], "fail");
    EXPECT_EQ(repo().campaign(rejected_id)["state"], "REJECTED");
    EXPECT_EQ(repo().campaign(rejected_id)["stop_reason"], "holdout_no_supera_gates");
    ASSERT_EQ(repo().holdout_ledger().size(), 1u);
    EXPECT_EQ(repo().holdout_ledger()[0]["result"], "rejected");
    // A slice declared as plain text is stored in the ledger as an object with its slice_id, so
    // entries have one shape whichever way the protocol was written.
    EXPECT_EQ(repo().holdout_ledger()[0]["dataset_slice"], (ojson{{"slice_id", "hold-1"}}));

    // The engine fails on the holdout run: the query is spent, no entry is written, and only
    // cancelling remains.
    const auto [burnt_id, burnt_base, burnt_child] =
        awaiting_holdout(ojson{{"slices", {{"holdout", ojson::array({"hold-1"})}}}});
    // Broken after the freeze, so the finalist passes the checks of consume_holdout and fails in
    // the engine, when the holdout is already marked as consumed.
    ojson broken = repo().candidate(burnt_base);
    broken["strategy_spec"]["rules"][0]["then"] = ojson::array({{{"action", "teleport"}}});
    repo().save_candidate(broken);
    EXPECT_EQ(error_of<TavineLabError>([&] {
                  lab.consume_holdout(burnt_id, burnt_base, config(), "hold-1", "Luis");
              }).rfind("La evaluación del motor falló: ", 0),
              0u);
    ojson burnt = repo().campaign(burnt_id);
    EXPECT_EQ(burnt["state"], "AWAITING_HOLDOUT_APPROVAL");
    EXPECT_TRUE(burnt["holdout_consumed"].get<bool>());
    EXPECT_EQ(burnt["budget_usage"]["holdout_queries"], 1);
    // The one entry is that of the rejected campaign above: the ledger is shared by all campaigns
    // of the lab, and the failed run adds nothing to it.
    EXPECT_EQ(repo().holdout_ledger().size(), 1u);
    // The state still awaits approval here, so the refusal comes from the holdout_consumed flag
    // and has a different message from that of a certified campaign. The other finalist, which is
    // intact, cannot use the holdout either.
    EXPECT_EQ(
        error_of<TavineLabStateError>([&] { lab.consume_holdout(burnt_id, burnt_child, config(), "hold-1", "Luis"); }),
        "El holdout ya fue consumido por esta campaña.");
    EXPECT_EQ(lab.cancel(burnt_id)["state"], "CANCELLED");
}

TEST_F(TavineEvaluations, ADamagedLedgerRefusesTheHoldoutAndConsumesNothing) {
    const auto [campaign_id, base, child] =
        awaiting_holdout(ojson{{"slices", {{"holdout", ojson::array({"hold-1"})}}}});
    const fs::path ledger = repo().root() / "holdout_ledger.json";
    const ojson usage_before = usage(campaign_id);
    const std::size_t runs_before = stored_runs();
    // Three kinds of damage: text cut short that does not parse, valid JSON whose entries are not
    // a list, and valid JSON that is not an object at all. Each has to be refused before the flag,
    // the budget or the results folder is touched.
    for (const std::string& damaged :
         {std::string("{\"entries\": [tor"), std::string("{\"entries\": {}}\n"), std::string("[1, 2]\n")}) {
        SCOPED_TRACE(damaged);
        corvane::common::write_file_atomic(ledger, damaged);
        // error_of answers "<no error>" when nothing is thrown, so this asks for a refusal of the
        // right type without fixing its wording, which may vary with the damage.
        EXPECT_NE(error_of<TavineLabError>([&] { lab.consume_holdout(campaign_id, base, config(), "hold-1", "Ana"); }),
                  "<no error>");
        const ojson campaign = repo().campaign(campaign_id);
        EXPECT_EQ(campaign["state"], "AWAITING_HOLDOUT_APPROVAL");
        EXPECT_FALSE(campaign["holdout_consumed"].get<bool>());
        EXPECT_EQ(campaign["budget_usage"], usage_before);
        EXPECT_EQ(stored_runs(), runs_before);
        // The file must keep its exact bytes. Replacing a damaged ledger with an empty one would
        // lose the record of holdouts already consumed.
        EXPECT_EQ(corvane::common::read_file(ledger), damaged);
    }

    // Mended, the same request goes through once.
    corvane::common::write_file_atomic(ledger, "{\"entries\": []}\n");
    // Shows that the three refusals left the campaign fully usable: the same finalist, slice and
    // config now certify it, with a single entry in the ledger.
    lab.consume_holdout(campaign_id, base, config(), "hold-1", "Ana");
    EXPECT_EQ(repo().campaign(campaign_id)["state"], "CERTIFIED");
    EXPECT_EQ(repo().holdout_ledger().size(), 1u);
}

TEST_F(TavineEvaluations, ApplyingCreatesThenRevisesAVisualStrategy) {
    const auto [campaign_id, base] = started();
    const std::string child = add_child(campaign_id, base, 30.0);

    // The mode create takes its id from the candidate's spec, so a strategy_id given by the caller
    // is refused and not ignored.
    EXPECT_EQ(error_of<TavineLabError>([&] { lab.apply_candidate(child, "create", std::string("x")); }),
              "strategy_id no corresponde al modo create.");
    const auto created = lab.apply_candidate(base, "create");
    EXPECT_EQ(created.revision, 1);
    EXPECT_EQ(created.spec.id, kEvalStrategyId);
    const ojson ai_lab = (*created.authoring_metadata)["ai_lab"];
    EXPECT_TRUE(same_json(ai_lab, ojson{{"campaign_id", campaign_id},
                                        {"candidate_id", base},
                                        {"fingerprint", repo().candidate(base)["fingerprint"]},
                                        {"hypothesis", "Cruces de nivel en EURUSD"}}));
    EXPECT_EQ(strategies->get(kEvalStrategyId).revision, 1);
    EXPECT_EQ(repo().candidate(base)["status"], "promoted");
    EXPECT_EQ(repo().events(campaign_id).back()["payload"],
              (ojson{{"candidate_id", base}, {"strategy_id", kEvalStrategyId}, {"target", "create"}}));

    // The child keeps the stored strategy's id: only a revision can take it.
    EXPECT_EQ(error_of<TavineLabError>([&] { lab.apply_candidate(child, "create"); }),
              "La candidata conserva un ID existente; usa el modo revisión.");
    // A revision needs both the target and the revision the caller has seen. An empty id counts as
    // none, like the first case.
    const std::vector<std::pair<std::optional<std::string>, std::optional<long long>>> incomplete = {
        {std::nullopt, 1}, {std::string(""), 1}, {std::string(kEvalStrategyId), std::nullopt}};
    for (const auto& [id, revision] : incomplete) {
        EXPECT_EQ(error_of<TavineLabError>([&] { lab.apply_candidate(child, "revision", id, revision); }),
                  "El modo revisión requiere strategy_id y expected_revision.");
    }

    // The trader's editor state and metadata survive a revision.
    auto edited = strategies->get(kEvalStrategyId);
    edited.workspace_json = ojson{{"blocks", {{"languageVersion", 0}}}};
    edited.authoring_metadata = ojson{{"notas", "mi versión"}, {"ai_lab", ai_lab}};
    // Saved against revision 1, this makes the stored strategy revision 2, so the request below
    // that still expects 1 is out of date.
    strategies->update(edited, 1);

    const std::string stale = error_of<corvane::visual::VisualStrategyConflictError>(
        [&] { lab.apply_candidate(child, "revision", std::string(kEvalStrategyId), 1); });
    EXPECT_EQ(stale,
              "La estrategia cambió en otra ventana: esperabas la revisión 1, pero la vigente es 2. Recarga antes de "
              "guardar para no sobrescribirla.");
    EXPECT_EQ(repo().candidate(child)["status"], "eligible");

    // Expecting 2, it is accepted and becomes revision 3. The spec comes from the candidate, with
    // its stop of 30 pips, while the workspace and the trader's notes stay; in the metadata just
    // ai_lab is replaced, and it now names the child.
    const auto revised = lab.apply_candidate(child, "revision", std::string(kEvalStrategyId), 2);
    EXPECT_EQ(revised.revision, 3);
    EXPECT_EQ(revised.workspace_json, edited.workspace_json);
    EXPECT_EQ((*revised.authoring_metadata)["notas"], "mi versión");
    EXPECT_EQ((*revised.authoring_metadata)["ai_lab"]["candidate_id"], child);
    EXPECT_EQ(revised.spec.json["rules"][0]["then"][0]["stop_loss"]["value"]["value"], 30.0);
    // Two versions are listed while the current revision is 3, so the two it replaced are kept and
    // the current one is not counted among them.
    EXPECT_EQ(strategies->list_versions(kEvalStrategyId).size(), 2u);
    EXPECT_EQ(repo().candidate(child)["status"], "promoted");

    // Twice in a row with the right revisions: two more revisions.
    lab.apply_candidate(child, "revision", std::string(kEvalStrategyId), 3);
    EXPECT_EQ(strategies->get(kEvalStrategyId).revision, 4);
}

}  // namespace
