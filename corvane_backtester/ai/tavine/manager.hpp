#pragma once

// The Tavine Lab's application service: campaigns with a frozen protocol, budgets and a state
// machine; immutable candidates proposed by the model or by hand through typed mutations;
// evaluations run on the visual runtime; finalists, one sealed holdout run and applying a
// candidate as a visual strategy. Every operation runs inside its request, reads what it needs
// from disk and writes its changes before it returns; nothing is kept between requests but the
// campaign locks.
//
// manager.cpp: construction, recovery, states, protocol, budgets, candidates, population.
// manager_ai.cpp: the builder call, the advisory roles and the proposal gateway.
// manager_evaluations.cpp: evaluations, finalists, the holdout and apply.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/ai/tavine/envelopes.hpp"
#include "corvane_backtester/ai/tavine/errors.hpp"
#include "corvane_backtester/ai/tavine/evaluation.hpp"
#include "corvane_backtester/ai/tavine/evidence.hpp"
#include "corvane_backtester/ai/tavine/reasoner.hpp"
#include "corvane_backtester/ai/tavine/repository.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/repository.hpp"

namespace corvane::ai::tavine {

inline constexpr std::string_view STATE_DRAFT = "DRAFT";
inline constexpr std::string_view STATE_EXPLORING = "EXPLORING";
inline constexpr std::string_view STATE_PAUSED = "PAUSED";
inline constexpr std::string_view STATE_INTERRUPTED = "INTERRUPTED";
inline constexpr std::string_view STATE_DEGRADED = "DEGRADED";
inline constexpr std::string_view STATE_AWAITING_HOLDOUT = "AWAITING_HOLDOUT_APPROVAL";
inline constexpr std::string_view STATE_CERTIFIED = "CERTIFIED";
inline constexpr std::string_view STATE_REJECTED = "REJECTED";
inline constexpr std::string_view STATE_CANCELLED = "CANCELLED";

inline constexpr std::int64_t DEFAULT_MAX_STAGNANT_GENERATIONS = 3;
inline constexpr std::size_t DEFAULT_POPULATION_LIMIT = 4;
inline constexpr std::string_view DEFAULT_PROPOSAL_CREATOR = "ai:builder";

// The budget every protocol starts from, in its documented order.
common::ojson default_campaign_budget();

// The protocol frozen at creation: the default budget with the user's budget laid over it key by
// key, the user's gates (or {}), slices (or the three empty lists) and every other key as given.
common::ojson freeze_protocol(const common::ojson& user_protocol);

// The only form of the protocol a model receives: without budget.max_holdout_queries and
// slices.holdout (each removed only when its parent is an object).
common::ojson visible_protocol(const common::ojson& protocol);

// Whether the state is closed for good.
bool is_closed_state(std::string_view state);

// What a campaign is created from: the mission and exactly one base.
struct CampaignCreation {
    std::string mission;
    std::optional<std::string> template_id;
    std::optional<std::string> base_strategy_id;
    std::optional<common::ojson> strategy_spec_json;
    std::optional<common::ojson> protocol;
};

// What one evaluation records (record_evaluation).
struct EvaluationInput {
    std::string stage;
    std::string dataset_slice_id;
    std::string config_fingerprint;
    common::ojson metrics = common::ojson::object();
    // The run's visual trace, counted; absent when the run kept none.
    std::optional<TraceSummary> trace;
    common::ojson diagnostics = common::ojson::array();
    std::vector<std::string> run_ids;
    // Set by the candidate backtest, which reserved its backtest before the run.
    bool backtest_reserved = false;
};

class TavineLabManager {
public:
    // Runs the recovery pass. Without a reasoner the AI operations refuse; without a data root or
    // a results root candidate backtests refuse.
    TavineLabManager(const std::filesystem::path& ai_data_root,
                     std::shared_ptr<visual::VisualStrategyRepository> strategy_repository,
                     std::shared_ptr<const StructuredReasoner> reasoner = nullptr,
                     std::optional<std::filesystem::path> data_root = std::nullopt,
                     std::optional<std::filesystem::path> results_root = std::nullopt);

    TavineLabManager(const TavineLabManager&) = delete;
    TavineLabManager& operator=(const TavineLabManager&) = delete;

    // The routes read listings, events and candidates through it directly.
    const TavineLabRepository& repository() const { return repository_; }

    // --- campaigns and their states (manager.cpp) ---

    // Built anew on every call from the builder's live catalogue.
    common::ojson capability_manifest() const;
    // The new campaign record ("DRAFT").
    common::ojson create_campaign(const CampaignCreation& request) const;
    // Each answers the campaign snapshot after the change.
    common::ojson start(std::string_view campaign_id);
    common::ojson pause(std::string_view campaign_id);
    common::ojson resume(std::string_view campaign_id);
    common::ojson cancel(std::string_view campaign_id);
    // Every key of the record plus `candidates`, one summary per candidate. Takes no lock.
    common::ojson snapshot(std::string_view campaign_id) const;
    // Allowed in every state; relabels every candidate "finalist" or "eligible".
    std::vector<std::string> refresh_population(std::string_view campaign_id,
                                                std::size_t limit = DEFAULT_POPULATION_LIMIT);
    // The snapshot after the checkpoint; rejects a stagnant campaign.
    common::ojson complete_generation(std::string_view campaign_id, std::size_t limit = DEFAULT_POPULATION_LIMIT);

    // --- the AI builder, advisory roles and the proposal gateway (manager_ai.cpp) ---

    // The new candidate, with its ai_usage.
    common::ojson generate_proposal(std::string_view campaign_id, const std::string& model);
    // The role consultation recorded in the campaign's ai_interventions.
    common::ojson generate_role_response(std::string_view campaign_id, std::string_view role, const std::string& model,
                                         const std::optional<std::string>& candidate_id = std::nullopt);
    // The gateway: the new candidate record.
    common::ojson submit_proposal(std::string_view campaign_id, const common::ojson& envelope,
                                  std::string_view created_by = DEFAULT_PROPOSAL_CREATOR);

    // --- evaluations, finalists, the holdout and apply (manager_evaluations.cpp) ---

    // The evaluation record. Only consume_holdout sets holdout_authorized.
    common::ojson run_candidate_backtest(std::string_view candidate_id, const engine::BacktestConfig& config,
                                         std::string_view stage, std::string_view dataset_slice_id,
                                         bool holdout_authorized = false);
    common::ojson record_evaluation(std::string_view candidate_id, const EvaluationInput& evaluation);
    // The snapshot; without ids (or with none) the current population is frozen.
    common::ojson freeze_finalists(std::string_view campaign_id,
                                   const std::optional<std::vector<std::string>>& candidate_ids = std::nullopt);
    // The holdout evaluation record. The ledger is read and validated before anything is reserved,
    // so a damaged ledger refuses the request and consumes nothing.
    common::ojson consume_holdout(std::string_view campaign_id, std::string_view candidate_id,
                                  const engine::BacktestConfig& config, std::string_view dataset_slice_id,
                                  std::string_view confirmed_by);
    // The stored document. target "create" or "revision".
    visual::VisualStrategyDocument apply_candidate(std::string_view candidate_id, std::string_view target,
                                                   const std::optional<std::string>& strategy_id = std::nullopt,
                                                   std::optional<long long> expected_revision = std::nullopt);

private:
    using CampaignLock = std::unique_lock<std::mutex>;

    // The lock of one campaign, held from an operation's first read to its last write. Refuses an
    // id of another form (TavineLabNotFoundError) before any lock is made for it.
    CampaignLock lock_campaign(std::string_view campaign_id);
    // The lock of the candidate's campaign, and the candidate as read under it.
    std::pair<CampaignLock, common::ojson> lock_candidate_campaign(std::string_view candidate_id);

    // EXPLORING -> INTERRUPTED for every stored campaign, newest first. An unreadable campaign is
    // logged and skipped: start-up never stops on it.
    void recover_interrupted_campaigns();

    // The time check: passes, or stores DEGRADED with the stop reason, the elapsed minutes and a
    // "budget_exceeded" event, then raises TavineLabStateError.
    void ensure_wall_clock_budget(common::ojson& campaign) const;

    // The budget step: reserves every amount on the campaign's budget. Refused: stores DEGRADED
    // with the usage unchanged (no event, stop_reason kept) and raises TavineLabStateError with
    // the budget's message. Granted: budget_usage holds the new usage; the caller saves.
    void reserve_budget(common::ojson& campaign,
                        const std::vector<std::pair<std::string, std::int64_t>>& amounts) const;
    void reserve_budget(common::ojson& campaign, const std::string& resource, std::int64_t amount = 1) const;

    // A new candidate record, not yet saved.
    common::ojson new_candidate(const common::ojson& campaign, const visual::StrategySpec& spec,
                                const std::vector<std::string>& parent_ids, const common::ojson& proposal,
                                std::string_view created_by) const;

    // The snapshot of a record already read.
    common::ojson snapshot_of(const common::ojson& campaign) const;
    // The population refresh under a lock the caller already holds.
    std::vector<std::string> refresh_population_locked(std::string_view campaign_id, std::size_t limit);

    // The gateway under the campaign lock the caller already holds (manager_ai.cpp).
    common::ojson submit_proposal_locked(std::string_view campaign_id, const common::ojson& envelope,
                                         std::string_view created_by);

    // The parent's strategy with the envelope's mutations applied, parsed and checked
    // (manager_ai.cpp).
    visual::StrategySpec apply_operations(const common::ojson& parent, const ProposalEnvelope& envelope) const;

    // The candidate backtest and the recording of an evaluation under the lock of the candidate's
    // campaign, which the caller holds (manager_evaluations.cpp).
    common::ojson run_candidate_backtest_locked(std::string_view candidate_id, const engine::BacktestConfig& config,
                                                std::string_view stage, std::string_view dataset_slice_id,
                                                bool holdout_authorized);
    common::ojson record_evaluation_locked(std::string_view candidate_id, const EvaluationInput& evaluation);

    TavineLabRepository repository_;
    std::shared_ptr<visual::VisualStrategyRepository> strategy_repository_;
    std::shared_ptr<const StructuredReasoner> reasoner_;
    std::optional<std::filesystem::path> data_root_;
    std::optional<std::filesystem::path> results_root_;
    // The bars of recent candidate backtests, read again once the stored files change.
    EvaluationBars evaluation_bars_;

    std::mutex campaign_locks_mutex_;
    std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> campaign_locks_;
};

}  // namespace corvane::ai::tavine
