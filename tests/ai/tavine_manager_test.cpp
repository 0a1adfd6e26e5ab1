// The Tavine Lab manager over real campaign folders: creation and the frozen protocol, every
// state transition (allowed and refused), the recovery pass at construction, the time and
// reservation budgets, the population refresh and the generation checkpoint.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane_backtester/ai/tavine/errors.hpp"
#include "corvane_backtester/ai/tavine/manager.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/strategies/visual/repository.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "error_of.hpp"
#include "process.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvane::ai::tavine;
using corvane::common::ojson;
using corvane::testing::error_of;

// Each test gets its own temporary folder, with the visual strategies and the lab's campaigns in
// two separate subfolders. Nothing is mocked, so what a test reads back is what was really written
// to disk.
struct TavineManager : ::testing::Test {
    corvane::testing::TempDir dir;
    std::shared_ptr<corvane::visual::VisualStrategyRepository> strategies =
        std::make_shared<corvane::visual::VisualStrategyRepository>(dir.path() / "visual");
    // Must stay declared after dir and strategies: members are initialised in declaration order
    // and fresh_manager reads both. Destruction runs in reverse, so the manager goes before the
    // folder it works in.
    std::unique_ptr<TavineLabManager> lab = fresh_manager();

    // Stands in for a restart of the program: assigning the result to lab opens a new manager over
    // the same folders, and its construction runs the recovery pass. The new manager is built
    // before the assignment destroys the old one, so for a moment both exist.
    std::unique_ptr<TavineLabManager> fresh_manager() {
        return std::make_unique<TavineLabManager>(dir.path() / "ai", strategies);
    }
    // Goes through lab on every call, so after a test replaces lab the helpers below read through
    // the new manager.
    const TavineLabRepository& repo() { return lab->repository(); }

    // Makes a draft from a known template. The protocol passed in is only a set of overrides,
    // which the manager merges over its defaults. Only the id is returned, so tests look at the
    // stored campaign rather than at the reply.
    std::string create(ojson protocol = ojson::object()) {
        CampaignCreation creation;
        creation.mission = "Cruce de medias más robusto";
        creation.template_id = "ma_cross";
        creation.protocol = std::move(protocol);
        return lab->create_campaign(creation)["campaign_id"].get<std::string>();
    }
    // Leaves the campaign in EXPLORING with its base candidate made, which base_candidate and
    // every evaluation need.
    std::string started(ojson protocol = ojson::object()) {
        const std::string id = create(std::move(protocol));
        lab->start(id);
        return id;
    }
    // Puts a stored campaign into any state, as a file written by an earlier run would hold it.
    void force_state(const std::string& id, const std::string& state, ojson paused_from = nullptr,
                     ojson interrupted_from = nullptr) {
        // Edits a copy and saves it through the repository, going round the manager's operations,
        // so no transition rule can refuse the state.
        ojson campaign = repo().campaign(id);
        campaign["state"] = state;
        // Both remembered states are overwritten on every call, with null by default, so a value
        // left by an earlier operation cannot leak into the next check.
        campaign["paused_from_state"] = std::move(paused_from);
        campaign["interrupted_from_state"] = std::move(interrupted_from);
        repo().save_campaign(campaign);
    }
    // Returns the raw text rather than parsed JSON, so a comparison also notices a rewrite that
    // changes only the formatting.
    std::string campaign_text(const std::string& id) {
        return corvane::common::read_file(repo().campaign_dir(id) / "campaign.json");
    }
    std::vector<std::string> event_types(const std::string& id) {
        std::vector<std::string> out;
        for (const ojson& e : repo().events(id)) out.push_back(e["type"].get<std::string>());
        return out;
    }
    // Needs a started campaign: a draft has no candidate yet, and the first id in the list is the
    // base that start made.
    std::string base_candidate(const std::string& id) { return repo().campaign(id)["candidate_ids"][0]; }
    void set_started_minutes_ago(const std::string& id, double minutes) {
        ojson campaign = repo().campaign(id);
        // Moves the stored start back instead of waiting. A minute is 60e6 microseconds, so 89.9
        // minutes become 5,394,000,000, which is more than 32 bits hold.
        const auto at = corvane::common::now_utc() - static_cast<corvane::common::UtcMicros>(minutes * 60e6);
        campaign["started_at_utc"] = corvane::common::iso_utc(at);
        repo().save_campaign(campaign);
    }
};

// Slice and configuration are the same in every evaluation, so two results for one candidate
// differ only in the metrics and stage the test passes.
EvaluationInput evaluation_with(ojson metrics, const std::string& stage = "development") {
    EvaluationInput e;
    e.stage = stage;
    e.dataset_slice_id = "dev-2023";
    e.config_fingerprint = "sha256:config";
    e.metrics = std::move(metrics);
    return e;
}

// Only the net profit varies. The other figures are fixed at values with which the default
// protocol, whose gates are empty, gives the decision "pass".
ojson scoring_metrics(double net_profit) {
    return ojson{{"net_profit", net_profit}, {"profit_factor", 1.4}, {"total_trades", 40}, {"max_drawdown_pct", 8.0}};
}

// Covers the two ways to get the number of bases wrong (none and two) and the two ways a single
// base can be unusable (an unknown template and a broken spec).
TEST_F(TavineManager, CreationNeedsExactlyOneBaseAndAValidOne) {
    const std::string one_base = "Indica exactamente una estrategia base, plantilla o StrategySpec.";
    CampaignCreation none;
    none.mission = "m";
    CampaignCreation two = none;
    two.template_id = "ma_cross";
    two.strategy_spec_json = corvane::visual::build_template("ma_cross");
    CampaignCreation unknown = none;
    unknown.template_id = "no_existe";
    // This one passes the count check, because it names a single base, and so reaches the contract
    // check. There it fails: the indicators are gone and the only rule is an entry with nothing
    // but its type and kind.
    CampaignCreation invalid = none;
    invalid.strategy_spec_json = corvane::visual::build_template("ma_cross");
    (*invalid.strategy_spec_json)["rules"] = ojson::array();
    invalid.strategy_spec_json->erase("indicators");
    (*invalid.strategy_spec_json)["rules"].push_back(ojson{{"type", "rule"}, {"kind", "entry"}});

    EXPECT_EQ(error_of<TavineLabError>([&] { lab->create_campaign(none); }), one_base);
    EXPECT_EQ(error_of<TavineLabError>([&] { lab->create_campaign(two); }), one_base);
    EXPECT_EQ(error_of<TavineLabError>([&] { lab->create_campaign(unknown); }),
              "La estrategia base no supera el contrato del Tavinador: 'no_existe'");
    // Only the start of the message is compared, since the rest is the validator's own wording.
    // rfind with position 0 returns 0 only when the text begins with the prefix.
    EXPECT_EQ(error_of<TavineLabError>([&] {
                  lab->create_campaign(invalid);
              }).rfind("La estrategia base no supera el contrato del Tavinador: ", 0),
              0u);
    // None of the four refused creations may leave a campaign behind in the folder.
    EXPECT_TRUE(repo().list_campaigns().empty());
}

TEST_F(TavineManager, TheProtocolIsFrozenOverTheDefaults) {
    // Three kinds of override at once: max_ai_calls replaces a default, max_extra is a key the
    // defaults lack, and notes is new at the top level. The merge goes inside budget, so naming
    // two of its keys keeps the other defaults instead of replacing the whole object.
    const std::string id = create(ojson{{"budget", {{"max_ai_calls", 5}, {"max_extra", 7}}}, {"notes", "propio"}});
    const ojson campaign = repo().campaign(id);
    const ojson& protocol = campaign["protocol"];
    const ojson expected_budget = {{"max_ai_calls", 5},        {"max_ai_tokens", 120000},
                                   {"max_backtests", 250},     {"max_extra", 7},
                                   {"max_holdout_queries", 1}, {"max_optimizer_combinations", 120},
                                   {"max_parallel_jobs", 2},   {"max_wall_clock_minutes", 90}};
    EXPECT_EQ(protocol["budget"], expected_budget);
    EXPECT_EQ(protocol["gates"], ojson::object());
    EXPECT_EQ(protocol["slices"],
              (ojson{{"development", ojson::array()}, {"holdout", ojson::array()}, {"validation", ojson::array()}}));
    EXPECT_EQ(protocol["notes"], "propio");
    EXPECT_EQ(protocol["max_stagnant_generations"], 3);
    EXPECT_EQ(campaign["state"], "DRAFT");
    EXPECT_EQ(campaign["catalog_fingerprint"], lab->capability_manifest()["catalog_version"]);
    // The fingerprint covers the merged protocol, defaults included, not just the overrides that
    // were passed in.
    EXPECT_EQ(campaign["protocol_fingerprint"], json_hash(protocol));

    // What a model may read of it: neither the holdout's slices nor its query budget.
    const ojson visible = visible_protocol(protocol);
    EXPECT_FALSE(visible["budget"].contains("max_holdout_queries"));
    EXPECT_FALSE(visible["slices"].contains("holdout"));
    EXPECT_EQ(visible["budget"]["max_ai_calls"], 5);
    // The holdout is dropped only from the returned protocol. The campaign's own must keep it.
    EXPECT_TRUE(protocol["slices"].contains("holdout"));
}

TEST_F(TavineManager, AStoredStrategyIsTheBaseWithItsOwnId) {
    const auto spec = corvane::visual::parse_strategy_spec(corvane::visual::build_template("ma_cross"));
    // The strategy has to be in the repository first, because the campaign refers to it by id
    // alone.
    strategies->create(spec, std::nullopt, std::nullopt);
    CampaignCreation creation;
    creation.mission = "Mejorar la guardada";
    creation.base_strategy_id = spec.id;
    const ojson campaign = lab->create_campaign(creation);
    EXPECT_EQ(campaign["base_strategy_spec"]["id"], spec.id);

    // Differs from the accepted request only in the id, so the missing strategy is the sole reason
    // for the refusal.
    CampaignCreation missing = creation;
    missing.base_strategy_id = "no-existe";
    // A missing stored strategy surfaces as the strategy repository's own error type, unlike an
    // unknown template, which becomes a TavineLabError. Only the type is checked here, not the
    // wording.
    EXPECT_NE(error_of<corvane::visual::VisualStrategyNotFoundError>([&] { lab->create_campaign(missing); }),
              "<no error>");
}

TEST_F(TavineManager, StartMakesTheBaseCandidateOnce) {
    const std::string id = create();
    const ojson snapshot = lab->start(id);
    EXPECT_EQ(snapshot["state"], "EXPLORING");
    // An ASSERT, because the checks below index the first candidate and would mean nothing on an
    // empty list.
    ASSERT_EQ(snapshot["candidate_ids"].size(), 1u);
    EXPECT_EQ(snapshot["population_ids"], snapshot["candidate_ids"]);
    ASSERT_EQ(snapshot["candidates"].size(), 1u);
    const ojson& base = snapshot["candidates"][0];
    EXPECT_EQ(base["generation"], 0);
    EXPECT_EQ(base["created_by"], "human");
    // The base has no proposal from a model behind it, so the campaign's mission serves as its
    // hypothesis, both here and in the stored proposal.
    EXPECT_EQ(base["hypothesis"], "Cruce de medias más robusto");
    EXPECT_TRUE(base["latest_evaluation"].is_null());
    // The snapshot is compared with the candidate's own stored record, which also carries the
    // proposal, the status and the full spec.
    const ojson stored = repo().candidate(base["candidate_id"].get<std::string>());
    EXPECT_EQ(stored["proposal"], (ojson{{"hypothesis", "Cruce de medias más robusto"}, {"kind", "base"}}));
    EXPECT_EQ(stored["status"], "eligible");
    EXPECT_EQ(stored["strategy_spec"], repo().campaign(id)["base_strategy_spec"]);
    EXPECT_TRUE(snapshot["started_at_utc"].is_string());
    EXPECT_EQ(event_types(id), (std::vector<std::string>{"campaign_created", "campaign_started"}));
    EXPECT_EQ(repo().events(id)[1]["payload"]["base_candidate_id"], base["candidate_id"]);
}

// Every operation of the state machine from every state: the allowed ones reach their state,
// the refused ones raise their message and leave the file byte for byte as it was.
TEST_F(TavineManager, EveryTransitionIsAllowedOrRefusedAsTheStatesSay) {
    using Op = ojson (TavineLabManager::*)(std::string_view);
    const auto checkpoint = [](TavineLabManager& m, std::string_view id) { return m.complete_generation(id); };
    // A starting state together with what the campaign remembers of the state it was in before a
    // pause or an interruption.
    struct Row {
        const char* from;
        ojson paused_from = nullptr;
        ojson interrupted_from = nullptr;
    };
    // PAUSED and INTERRUPTED appear twice, with and without a remembered state, because resume
    // depends on it. Eleven rows by five operations give 55 combinations: 13 are allowed (one
    // start, one pause, two resumes, eight cancels, one checkpoint) and 42 are refused.
    const Row rows[] = {{"DRAFT"},
                        {"EXPLORING"},
                        {"PAUSED", "EXPLORING"},
                        {"PAUSED"},
                        {"INTERRUPTED", nullptr, "EXPLORING"},
                        {"INTERRUPTED"},
                        {"DEGRADED"},
                        {"AWAITING_HOLDOUT_APPROVAL"},
                        {"CERTIFIED"},
                        {"REJECTED"},
                        {"CANCELLED"}};
    // Pairs a call with its expected result, so a new operation needs one more entry in the table
    // and is then tried from every row.
    struct Operation {
        const char* name;
        std::function<ojson(TavineLabManager&, std::string_view)> call;
        // (from, has remembered state) -> the state reached, or the refusal's message.
        std::function<std::pair<bool, std::string>(const std::string&, bool)> expect;
    };
    // Binds a member function but not the manager, which is handed over at call time.
    const auto op = [](Op member) {
        return [member](TavineLabManager& m, std::string_view id) { return (m.*member)(id); };
    };
    const Operation operations[] = {
        {"start", op(&TavineLabManager::start),
         [](const std::string& from, bool) -> std::pair<bool, std::string> {
             if (from == "DRAFT") return {true, "EXPLORING"};
             return {false, "Solo una campaña en borrador puede iniciarse."};
         }},
        {"pause", op(&TavineLabManager::pause),
         [](const std::string& from, bool) -> std::pair<bool, std::string> {
             if (from == "EXPLORING") return {true, "PAUSED"};
             return {false, "La campaña no se puede pausar en su estado actual."};
         }},
        {"resume", op(&TavineLabManager::resume),
         [](const std::string& from, bool remembered) -> std::pair<bool, std::string> {
             // Being paused is not enough: without a remembered state there is nowhere to return
             // to, and the refusal is the same as for a campaign that was never paused.
             if ((from == "PAUSED" || from == "INTERRUPTED") && remembered) return {true, "EXPLORING"};
             return {false, "La campaña no está pausada ni interrumpida."};
         }},
        {"cancel", op(&TavineLabManager::cancel),
         [](const std::string& from, bool) -> std::pair<bool, std::string> {
             // These three are the closed states. Every other row can be cancelled, including a
             // draft and DEGRADED.
             if (from == "CERTIFIED" || from == "REJECTED" || from == "CANCELLED")
                 return {false, "La campaña ya está cerrada."};
             return {true, "CANCELLED"};
         }},
        {"complete_generation", checkpoint,
         [](const std::string& from, bool) -> std::pair<bool, std::string> {
             // The campaign stays open because one checkpoint is fewer than the default window of
             // three stagnant generations. Each row uses its own campaign, so checkpoints do not
             // add up across rows.
             if (from == "EXPLORING") return {true, "EXPLORING"};
             return {false, "La campaña no puede cerrar una generación en su estado actual."};
         }},
    };

    for (const Row& row : rows) {
        // One campaign per starting state, put back into it before each operation.
        const std::string id = std::string(row.from) == "DRAFT" ? create() : started();
        for (const Operation& operation : operations) {
            SCOPED_TRACE(std::string(operation.name) + " from " + row.from +
                         (row.paused_from.is_null() && row.interrupted_from.is_null() ? "" : " (remembered)"));
            // Puts back only the state and the two remembered fields. Candidates, generation and
            // events pile up from the operations before, which is why the checks below compare
            // with a count taken here and not with fixed numbers.
            force_state(id, row.from, row.paused_from, row.interrupted_from);
            const bool remembered = !row.paused_from.is_null() || !row.interrupted_from.is_null();
            const auto [allowed, outcome] = operation.expect(row.from, remembered);
            // Has to be read after force_state, which rewrites the file itself.
            const std::string before = campaign_text(id);
            const std::size_t events_before = repo().events(id).size();
            if (allowed) {
                const ojson snapshot = operation.call(*lab, id);
                EXPECT_EQ(snapshot["state"], outcome);
                EXPECT_EQ(repo().campaign(id)["state"], outcome);
                // Pausing must record where it came from, since resume returns to that state.
                if (outcome == "PAUSED") EXPECT_EQ(snapshot["paused_from_state"], "EXPLORING");
                // Both ways out must clear the memory of the earlier state, whichever of the two
                // fields held it.
                if (std::string(operation.name) == "resume" || outcome == "CANCELLED") {
                    EXPECT_TRUE(snapshot["paused_from_state"].is_null());
                    EXPECT_TRUE(snapshot["interrupted_from_state"].is_null());
                }
            } else {
                EXPECT_EQ(error_of<TavineLabStateError>([&] { operation.call(*lab, id); }), outcome);
                EXPECT_EQ(campaign_text(id), before);
                EXPECT_EQ(repo().events(id).size(), events_before);
            }
        }
    }
}

TEST_F(TavineManager, UnknownAndMalformedCampaignsAreNotFound) {
    // A well-formed id that no campaign has, one that would climb out of the campaigns folder if
    // joined to a path, and one of the wrong shape. Callers get the same error type for all three.
    for (const char* id : {"camp_0123456789abcdef", "../camp_x", "CAMP"}) {
        SCOPED_TRACE(id);
        EXPECT_NE(error_of<TavineLabNotFoundError>([&] { lab->start(id); }), "<no error>");
        EXPECT_NE(error_of<TavineLabNotFoundError>([&] { lab->snapshot(id); }), "<no error>");
        EXPECT_NE(error_of<TavineLabNotFoundError>([&] { lab->refresh_population(id); }), "<no error>");
    }
}

// Requests on one campaign take their turn: of many simultaneous starts exactly one wins, and
// the campaign has one base candidate.
TEST_F(TavineManager, SimultaneousStartsOfOneCampaignStartItOnce) {
    const std::string id = create();
    // Atomic because the threads increment them with no lock of their own.
    std::atomic<int> started{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            try {
                lab->start(id);
                ++started;
            } catch (const TavineLabStateError&) {
                // Only the expected refusal is caught. Any other exception would escape its thread
                // and end the whole test program through std::terminate.
                ++refused;
            }
        });
    }
    // The threads hold references to the locals above, so all must finish before the counters are
    // read or the test returns.
    for (auto& t : threads) t.join();
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(refused.load(), 7);
    EXPECT_EQ(repo().campaign(id)["candidate_ids"].size(), 1u);
    // Counts the stored candidates as well as the ids listed in the campaign, so a losing start
    // that had saved a candidate without listing it would show up.
    EXPECT_EQ(repo().candidates(id).size(), 1u);
}

TEST_F(TavineManager, RecoveryInterruptsOnlyExploringCampaignsAndSurvivesADamagedFile) {
    const std::string exploring = started();
    const std::string paused = started();
    lab->pause(paused);
    const std::string draft = create();
    const std::string damaged = started();
    // Broken only after a normal start, so the folder looks like that of any running campaign and
    // just its campaign.json cannot be parsed.
    corvane::common::write_file_atomic(repo().campaign_dir(damaged) / "campaign.json", "{ no es json");

    lab = fresh_manager();

    EXPECT_EQ(repo().campaign(exploring)["state"], "INTERRUPTED");
    EXPECT_EQ(repo().campaign(exploring)["interrupted_from_state"], "EXPLORING");
    EXPECT_EQ(event_types(exploring).back(), "campaign_interrupted_on_recovery");
    EXPECT_EQ(repo().campaign(paused)["state"], "PAUSED");
    EXPECT_EQ(repo().campaign(draft)["state"], "DRAFT");
    // Recovery leaves the unreadable file exactly as it found it, neither repairing nor replacing
    // it, and still handles the other campaigns.
    EXPECT_EQ(corvane::common::read_file(repo().campaign_dir(damaged) / "campaign.json"), "{ no es json");
    for (const std::string& id : {paused, draft}) EXPECT_NE(event_types(id).back(), "campaign_interrupted_on_recovery");

    // A second start of the program finds nothing left to interrupt.
    lab = fresh_manager();
    const auto types = event_types(exploring);
    // The first recovery already moved the campaign to INTERRUPTED, and only EXPLORING ones are
    // interrupted, so the event is not added again.
    EXPECT_EQ(std::count(types.begin(), types.end(), "campaign_interrupted_on_recovery"), 1);

    // Recovery does not carry on by itself. The campaign goes back to work only when someone
    // resumes it, and it then returns to the remembered state.
    const ojson resumed = lab->resume(exploring);
    EXPECT_EQ(resumed["state"], "EXPLORING");
    EXPECT_TRUE(resumed["interrupted_from_state"].is_null());
}

TEST_F(TavineManager, TheTimeBudgetCountsFromTheStartWhateverTheState) {
    struct Case {
        const char* name;
        double minutes_ago;
        bool passes;
    };
    // The gap of 0.1 minutes below the limit leaves six seconds for the evaluation to run before
    // the budget would really expire.
    const Case cases[] = {{"just inside the default 90 minutes", 89.9, true}, {"one minute past it", 91.0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = started();
        // Paused time counts: pause and resume leave the start where it was.
        lab->pause(id);
        lab->resume(id);
        set_started_minutes_ago(id, c.minutes_ago);
        const std::string candidate = base_candidate(id);
        if (c.passes) {
            lab->record_evaluation(candidate, evaluation_with(scoring_metrics(100.0)));
            EXPECT_EQ(repo().campaign(id)["state"], "EXPLORING");
            continue;
        }
        EXPECT_EQ(error_of<TavineLabStateError>(
                      [&] { lab->record_evaluation(candidate, evaluation_with(scoring_metrics(100.0))); }),
                  "Presupuesto de tiempo de campaña agotado.");
        const ojson campaign = repo().campaign(id);
        EXPECT_EQ(campaign["state"], "DEGRADED");
        EXPECT_EQ(campaign["stop_reason"], "presupuesto_de_tiempo_agotado");
        // Compared with a lower bound because the clock keeps running after the start is set to 91
        // minutes ago, so the exact figure is not fixed.
        EXPECT_GT(campaign["budget_usage"]["wall_clock_minutes"].get<double>(), 90.9);
        EXPECT_TRUE(campaign["budget_usage"]["wall_clock_minutes"].is_number_float());
        // The budget is checked before the result is stored, so the refused evaluation leaves no
        // trace on the candidate.
        EXPECT_TRUE(repo().candidate(candidate)["evaluations"].empty());
        const ojson last = repo().events(id).back();
        EXPECT_EQ(last["type"], "budget_exceeded");
        EXPECT_EQ(last["payload"], (ojson{{"limit", 90}, {"resource", "wall_clock_minutes"}}));
        // Degraded is left only by cancelling.
        EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->resume(id); }),
                  "La campaña no está pausada ni interrumpida.");
        EXPECT_EQ(lab->cancel(id)["state"], "CANCELLED");
    }
}

TEST_F(TavineManager, AnExhaustedReservationDegradesWithoutAnEventOrAStopReason) {
    // With a budget of one backtest, the first evaluation uses it up and the second is refused.
    // The (1/1) in the message is the amount used over the limit.
    const std::string id = started(ojson{{"budget", {{"max_backtests", 1}}}});
    const std::string candidate = base_candidate(id);
    lab->record_evaluation(candidate, evaluation_with(scoring_metrics(100.0)));
    EXPECT_EQ(repo().campaign(id)["budget_usage"]["backtests"], 1);
    // Counted after the accepted evaluation, so the comparison below measures only what the
    // refused one adds.
    const std::size_t events = repo().events(id).size();

    EXPECT_EQ(error_of<TavineLabStateError>(
                  [&] { lab->record_evaluation(candidate, evaluation_with(scoring_metrics(200.0))); }),
              "Presupuesto de backtests agotado (1/1).");
    const ojson campaign = repo().campaign(id);
    EXPECT_EQ(campaign["state"], "DEGRADED");
    // Unlike the time budget, which records a stop reason and a budget_exceeded event, running out
    // of reservations shows only in the state and in the error raised.
    EXPECT_TRUE(campaign["stop_reason"].is_null());
    EXPECT_EQ(campaign["budget_usage"]["backtests"], 1);
    EXPECT_EQ(repo().events(id).size(), events);
    EXPECT_EQ(repo().candidate(candidate)["evaluations"].size(), 1u);
}

TEST_F(TavineManager, ARefreshRelabelsEveryCandidate) {
    const std::string id = started();
    const std::string base = base_candidate(id);
    ojson candidate = repo().candidate(base);
    // Written by hand to plant a label that the refresh has to remove.
    candidate["status"] = "promoted";
    repo().save_candidate(candidate);

    // Without an evaluation nothing is selected, and the promoted label goes.
    EXPECT_TRUE(lab->refresh_population(id).empty());
    EXPECT_EQ(repo().candidate(base)["status"], "eligible");
    // An empty selection is stored too, replacing the population that start had filled with the
    // base.
    EXPECT_EQ(repo().campaign(id)["population_ids"], ojson::array());
    EXPECT_EQ(repo().events(id).back()["type"], "population_selected");

    lab->record_evaluation(base, evaluation_with(scoring_metrics(100.0)));
    // With an evaluation the base can be selected. The second argument asks for a population of
    // one, and the chosen candidate is relabelled as finalist.
    EXPECT_EQ(lab->refresh_population(id, 1), std::vector<std::string>{base});
    EXPECT_EQ(repo().candidate(base)["status"], "finalist");
    const ojson latest = lab->snapshot(id)["candidates"][0]["latest_evaluation"];
    EXPECT_EQ(latest["stage"], "development");
    EXPECT_EQ(latest["decision"], "pass");
    EXPECT_EQ(latest["metrics"]["net_profit"], 100.0);

    // Refreshing is allowed in every state, a closed one included.
    lab->cancel(id);
    EXPECT_EQ(lab->refresh_population(id, 1), std::vector<std::string>{base});
}

TEST_F(TavineManager, StagnantGenerationsRejectTheCampaign) {
    struct Case {
        const char* name;
        ojson window;                    // max_stagnant_generations, null for the default of 3
        int evaluate_before_checkpoint;  // the checkpoint before which the base gets its evaluation; 0 never
        int rejected_at;                 // the checkpoint that rejects, 0 none of the three
    };
    // A window of three needs three equal selections. Empty, empty, empty rejects at the third
    // checkpoint, while empty, empty, base does not. A window of one has only a single selection
    // to compare, so the first checkpoint already counts as stagnant.
    const Case cases[] = {
        {"three empty populations in a row", nullptr, 0, 3},
        {"two equal and a different third", nullptr, 3, 0},
        {"a window of one rejects at once", 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id =
            started(c.window.is_null() ? ojson::object() : ojson{{"max_stagnant_generations", c.window}});
        int rejected = 0;
        // Stops at the rejection, because another checkpoint on a rejected campaign would throw.
        for (int checkpoint = 1; checkpoint <= 3 && rejected == 0; ++checkpoint) {
            // The evaluation comes just before the checkpoint so that the selection made there is
            // the first that is not empty.
            if (checkpoint == c.evaluate_before_checkpoint)
                lab->record_evaluation(base_candidate(id), evaluation_with(scoring_metrics(100.0)));
            const ojson snapshot = lab->complete_generation(id);
            // Start leaves the generation at 0 and each checkpoint adds one, along with one entry
            // in the selection history, even when the selection is empty.
            EXPECT_EQ(snapshot["generation"], checkpoint);
            EXPECT_EQ(snapshot["selection_history"].size(), static_cast<std::size_t>(checkpoint));
            if (snapshot["state"] == "REJECTED") rejected = checkpoint;
        }
        EXPECT_EQ(rejected, c.rejected_at);
        const ojson campaign = repo().campaign(id);
        const std::vector<std::string> types = event_types(id);
        if (c.rejected_at == 0) {
            EXPECT_EQ(campaign["state"], "EXPLORING");
            // The history holds candidate fingerprints, not ids, so this is the value that
            // successive generations are compared by.
            EXPECT_EQ(campaign["selection_history"][2],
                      ojson::array({repo().candidate(base_candidate(id))["fingerprint"]}));
            continue;
        }
        EXPECT_EQ(campaign["stop_reason"], "sin_evidencia_suficiente: frontera de Pareto sin mejora");
        // Guards the size minus two below, which is unsigned and would wrap round on a shorter
        // list.
        ASSERT_GE(types.size(), 2u);
        // The order is fixed: the early stop is logged first and the checkpoint that caused it
        // closes the list.
        EXPECT_EQ(types[types.size() - 2], "campaign_stopped_early");
        EXPECT_EQ(types.back(), "generation_checkpointed");
        const ojson stopped = repo().events(id)[types.size() - 2]["payload"];
        // The event reports the window that was in force, so 3 when the protocol left the default
        // and 1 in the last case.
        EXPECT_EQ(stopped["generations"], c.window.is_null() ? ojson(3) : c.window);
        EXPECT_EQ(error_of<TavineLabStateError>([&] { lab->complete_generation(id); }),
                  "La campaña no puede cerrar una generación en su estado actual.");
    }
}

TEST_F(TavineManager, TheManifestAdvertisesTheBuildersLiveCatalogue) {
    const ojson manifest = lab->capability_manifest();
    EXPECT_EQ(manifest["strategy_schema_version"], 2);
    EXPECT_EQ(manifest["limits"],
              (ojson{{"max_nodes", 500}, {"max_indicators", 100}, {"max_rules", 100}, {"max_condition_depth", 20}}));
    // The number of mutations and the two ends of the list are pinned, so adding, dropping or
    // moving one of these has to be reflected here.
    EXPECT_EQ(manifest["mutations"].size(), 9u);
    EXPECT_EQ(manifest["mutations"][0], "create_from_template");
    EXPECT_EQ(manifest["mutations"][8], "replace_execution_policy");
    EXPECT_EQ(manifest["templates"], corvane::visual::template_catalog());
    EXPECT_FALSE(manifest["blocks"].empty());
    EXPECT_EQ(manifest["catalog_version"].get<std::string>().rfind("sha256:", 0), 0u);
    // Asking twice must give the same version, since each campaign stores it at creation as its
    // catalogue fingerprint and a changing value could not be compared later.
    EXPECT_EQ(lab->capability_manifest()["catalog_version"], manifest["catalog_version"]);
}

}  // namespace
