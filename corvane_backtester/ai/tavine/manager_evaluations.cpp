// Evaluations, finalists, the holdout and apply of TavineLabManager.

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "corvane_backtester/ai/tavine/evaluation.hpp"
#include "corvane_backtester/ai/tavine/manager.hpp"
#include "corvane_backtester/ai/tavine/selection.hpp"
#include "corvane_backtester/engine/launch_checks.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::ai::tavine {

using common::ojson;

namespace {

// Shared by the check before a run and the one before recording, so both refuse with the same
// words.
const char* const kEvaluationStateRefused = "La campaña no acepta evaluaciones en su estado actual.";

// An absent or non-string field reads as empty, so a damaged state matches none of the states
// compared here.
std::string eval_text_of(const ojson& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool eval_state_is(const ojson& campaign, std::string_view state) { return eval_text_of(campaign, "state") == state; }

// Keeps the stored order and drops entries that are not strings: ["a", 3, "b"] gives ["a", "b"].
// An absent key or a value that is no list gives an empty list.
std::vector<std::string> eval_id_list(const ojson& record, const char* key) {
    std::vector<std::string> out;
    auto it = record.find(key);
    if (it == record.end() || !it->is_array()) return out;
    for (const ojson& id : *it)
        if (id.is_string()) out.push_back(id.get<std::string>());
    return out;
}

// While exploring, every stage passes this test, the holdout included; the caller refuses an
// unauthorized holdout separately. While awaiting approval, only an authorized holdout run passes,
// so validation runs stop once the finalists are frozen.
bool eval_accepts_stage(const ojson& campaign, std::string_view stage, bool holdout_authorized) {
    if (eval_state_is(campaign, STATE_EXPLORING)) return true;
    return stage == STAGE_HOLDOUT && holdout_authorized && eval_state_is(campaign, STATE_AWAITING_HOLDOUT);
}

// The result may refer into the campaign passed in and must not outlive it. A protocol that is
// absent or not an object reads as an empty one.
const ojson& eval_protocol_of(const ojson& campaign) {
    static const ojson none = ojson::object();
    auto it = campaign.find("protocol");
    return it != campaign.end() && it->is_object() ? *it : none;
}

ojson eval_gates_of(const ojson& campaign) {
    const ojson& protocol = eval_protocol_of(campaign);
    auto it = protocol.find("gates");
    return it != protocol.end() && it->is_object() ? *it : ojson::object();
}

// One evaluation with stage "validation" is enough, whatever its decision was: a failed validation
// counts as well.
bool eval_has_validation(const ojson& candidate) {
    auto evaluations = candidate.find("evaluations");
    if (evaluations == candidate.end() || !evaluations->is_array()) return false;
    return std::any_of(evaluations->begin(), evaluations->end(),
                       [](const ojson& e) { return e.is_object() && eval_text_of(e, "stage") == "validation"; });
}

ojson eval_string_list(const std::vector<std::string>& ids) {
    ojson out = ojson::array();
    for (const std::string& id : ids) out.push_back(id);
    return out;
}

}  // namespace

ojson TavineLabManager::run_candidate_backtest(std::string_view candidate_id, const engine::BacktestConfig& config,
                                               std::string_view stage, std::string_view dataset_slice_id,
                                               bool holdout_authorized) {
    // Checked before the lock, so a manager without these folders refuses without reading any
    // record.
    if (!data_root_ || !results_root_)
        throw TavineLabStateError("El evaluador necesita data_root y results_root configurados.");
    // The lock is what matters in this pair: it lives until the return and covers the whole engine
    // run. The locked form reads the candidate again for itself.
    auto [lock, candidate] = lock_candidate_campaign(candidate_id);
    return run_candidate_backtest_locked(candidate_id, config, stage, dataset_slice_id, holdout_authorized);
}

ojson TavineLabManager::run_candidate_backtest_locked(std::string_view candidate_id,
                                                      const engine::BacktestConfig& config, std::string_view stage,
                                                      std::string_view dataset_slice_id, bool holdout_authorized) {
    // Repeated because consume_holdout calls this form directly, without passing through the
    // public method.
    if (!data_root_ || !results_root_)
        throw TavineLabStateError("El evaluador necesita data_root y results_root configurados.");
    const ojson candidate = repository_.candidate(candidate_id);
    const std::string campaign_id = eval_text_of(candidate, "campaign_id");
    ojson campaign = repository_.campaign(campaign_id);
    const bool holdout = stage == STAGE_HOLDOUT;
    if (!eval_accepts_stage(campaign, stage, holdout_authorized)) throw TavineLabStateError(kEvaluationStateRefused);
    // Reached by a holdout asked for while the campaign is still exploring, a state that accepts
    // every stage in the test above.
    if (holdout && !holdout_authorized)
        throw TavineLabStateError("El holdout sólo se consume mediante confirmación explícita.");
    // A holdout slice is not matched here, because consume_holdout has already compared it with
    // the sealed one.
    if (!holdout && !slice_belongs_to_stage(eval_protocol_of(campaign), stage, dataset_slice_id))
        throw TavineLabProposalError("El slice no pertenece a la etapa declarada en el protocolo congelado.");
    // The slice id alone would let an earlier stage read the sealed dates under another name.
    if (!holdout) {
        for (const auto& [sealed_start, sealed_end] : holdout_periods(eval_protocol_of(campaign))) {
            // Both comparisons are strict, so periods that only touch do not overlap. With a
            // sealed period from 100 to 200, a run from 50 to 100 passes, since 100 < 100 is
            // false, while one from 50 to 101 is refused.
            if (config.start < sealed_end && sealed_start < config.end)
                throw TavineLabStateError("El periodo del backtest se solapa con el holdout sellado de la campaña.");
        }
    }
    // A period without data, or an account the run cannot convert into, is refused before it costs a
    // backtest of the budget or the holdout.
    std::string symbol;
    // The symbol of the request wins over the one in the strategy. When neither gives one, the
    // empty string goes on to the launch check.
    if (config.symbol) {
        symbol = *config.symbol;
    } else if (const ojson& spec = candidate.value("strategy_spec", ojson::object());
               spec.is_object() && spec.contains("symbol") && spec["symbol"].is_string()) {
        symbol = spec["symbol"].get<std::string>();
    }
    engine::require_launchable(*data_root_, symbol, config);
    ensure_wall_clock_budget(campaign);

    // A holdout costs one backtest and one holdout query. Both go into a single reservation, so a
    // refusal of either leaves the usage of both unchanged.
    std::vector<std::pair<std::string, std::int64_t>> amounts{{"backtests", 1}};
    if (holdout) amounts.emplace_back("holdout_queries", 1);
    reserve_budget(campaign, amounts);
    // From here the reservation stands, whatever becomes of the run: a failed or interrupted run
    // never gives its budget back, nor a holdout its one query.
    if (holdout) campaign["holdout_consumed"] = true;
    // Saved before the engine starts, so the cost survives a crash. record_evaluation_locked also
    // reads the campaign from disk and would lose a reservation held only in memory.
    repository_.save_campaign(campaign);

    CandidateRunOutcome outcome;
    try {
        CandidateRunRequest request;
        request.candidate_id = std::string(candidate_id);
        request.fingerprint = eval_text_of(candidate, "fingerprint");
        // Parsed inside the try on purpose: a stored strategy that no longer parses is then
        // reported as a failed evaluation, like an engine error, and its reservation stands.
        request.spec = std::make_shared<const visual::StrategySpec>(
            visual::parse_strategy_spec(candidate.value("strategy_spec", ojson::object())));
        request.config = config;
        outcome = run_candidate(request, *data_root_, *results_root_, &evaluation_bars_);
    } catch (...) {
        // Whatever was thrown becomes an "evaluation_failed" event and a TavineLabError, and the
        // campaign keeps its state. After a failed holdout it therefore still awaits approval, but
        // holdout_consumed is set and consume_holdout refuses a second attempt.
        const std::string error = logging::exception_text(std::current_exception());
        ojson payload = ojson::object();
        payload["candidate_id"] = std::string(candidate_id);
        payload["stage"] = std::string(stage);
        payload["error"] = error;
        repository_.append_event(campaign_id, "evaluation_failed", payload);
        throw TavineLabError("La evaluación del motor falló: " + error);
    }

    EvaluationInput input;
    input.stage = std::string(stage);
    input.dataset_slice_id = std::string(dataset_slice_id);
    input.config_fingerprint = config_fingerprint(config);
    input.metrics = std::move(outcome.metrics);
    input.trace = std::move(outcome.trace);
    input.diagnostics = std::move(outcome.diagnostics);
    input.run_ids = {outcome.run_id};
    // Stops record_evaluation_locked from charging a second backtest for the run already paid for
    // above.
    input.backtest_reserved = true;
    return record_evaluation_locked(candidate_id, input);
}

// Takes results from runs made elsewhere. Unless the input says that its backtest was reserved,
// the cost is charged while recording.
ojson TavineLabManager::record_evaluation(std::string_view candidate_id, const EvaluationInput& evaluation) {
    auto [lock, candidate] = lock_candidate_campaign(candidate_id);
    return record_evaluation_locked(candidate_id, evaluation);
}

ojson TavineLabManager::record_evaluation_locked(std::string_view candidate_id, const EvaluationInput& evaluation) {
    // Both records are read again from disk, so a caller that changed either one must have saved
    // it first.
    ojson candidate = repository_.candidate(candidate_id);
    const std::string campaign_id = eval_text_of(candidate, "campaign_id");
    ojson campaign = repository_.campaign(campaign_id);
    const bool holdout = evaluation.stage == STAGE_HOLDOUT;
    if (!eval_state_is(campaign, STATE_EXPLORING) && !(holdout && eval_state_is(campaign, STATE_AWAITING_HOLDOUT)))
        throw TavineLabStateError(kEvaluationStateRefused);
    // A run that took the campaign past its time is stored with the results but not recorded.
    ensure_wall_clock_budget(campaign);
    if (!evaluation.backtest_reserved) {
        // One backtest is charged for each run id and never fewer than one: no ids cost 1, three
        // ids cost 3.
        const auto runs = static_cast<std::int64_t>(evaluation.run_ids.size());
        reserve_budget(campaign, "backtests", std::max<std::int64_t>(1, runs));
    }

    const std::vector<std::string> parents = eval_id_list(candidate, "parent_candidate_ids");
    std::optional<ojson> parent;
    // Only the first parent serves as the baseline of the difference. A candidate without parents
    // is compared with nothing, through a null pointer.
    if (!parents.empty()) parent = repository_.candidate(parents.front());
    const ojson diff = semantic_difference(candidate, parent ? &*parent : nullptr);
    // The complexity stored with the candidate is preferred; it is computed from the strategy only
    // when the record has none.
    const ojson complexity =
        candidate.contains("complexity") ? candidate["complexity"] : strategy_complexity(candidate["strategy_spec"]);
    // The gates come from the campaign's protocol, not from the request, so a caller cannot choose
    // its own thresholds. The decision "pass" is the value consume_holdout later looks for.
    const GateDecision gates = evaluate_gates(evaluation.metrics, eval_gates_of(campaign));

    ojson record = ojson::object();
    record["evaluation_id"] = new_lab_id(EVALUATION_ID_PREFIX);
    record["candidate_id"] = std::string(candidate_id);
    record["dataset_slice_id"] = evaluation.dataset_slice_id;
    record["stage"] = evaluation.stage;
    record["run_ids"] = eval_string_list(evaluation.run_ids);
    record["config_fingerprint"] = evaluation.config_fingerprint;
    // The fingerprint is copied into the record because consume_holdout takes it from here for its
    // ledger entry.
    record["strategy_fingerprint"] = candidate.value("fingerprint", ojson(nullptr));
    record["metrics"] = evaluation.metrics;
    record["diagnostics"] = evaluation.diagnostics;
    record["decision"] = gates.decision;
    record["reasons"] = eval_string_list(gates.reasons);
    // A run that kept no trace is digested with a default TraceSummary, so the digest is built in
    // either case.
    record["evidence"] = build_evidence_digest(evaluation.metrics, evaluation.trace.value_or(TraceSummary{}),
                                               evaluation.diagnostics, complexity, diff);

    ojson& evaluations = candidate["evaluations"];
    if (!evaluations.is_array()) evaluations = ojson::array();
    // Evaluations are only appended, so the list keeps the order in which they were recorded and a
    // repeated stage does not replace the earlier result.
    evaluations.push_back(record);
    repository_.save_candidate(candidate);
    repository_.save_campaign(campaign);
    ojson payload = ojson::object();
    payload["candidate_id"] = std::string(candidate_id);
    payload["evaluation_id"] = record["evaluation_id"];
    payload["stage"] = evaluation.stage;
    // Written after both saves, so the event never names an evaluation that was not stored.
    repository_.append_event(campaign_id, "evaluation_recorded", payload);
    return record;
}

ojson TavineLabManager::freeze_finalists(std::string_view campaign_id,
                                         const std::optional<std::vector<std::string>>& candidate_ids) {
    CampaignLock lock = lock_campaign(campaign_id);
    ojson campaign = repository_.campaign(campaign_id);
    if (!eval_state_is(campaign, STATE_EXPLORING))
        throw TavineLabStateError("La campaña no puede congelar finalistas en su estado actual.");
    // An absent list and an empty one mean the same: freeze the current population. A given list
    // is used as it is, whether or not its ids belong to the population.
    const std::vector<std::string> finalists =
        candidate_ids && !candidate_ids->empty() ? *candidate_ids : eval_id_list(campaign, "population_ids");
    if (finalists.empty()) throw TavineLabStateError("No hay candidatas seleccionadas para congelar.");
    const std::vector<std::string> members = eval_id_list(campaign, "candidate_ids");
    std::set<std::string> seen;
    // The whole list is checked before any label is written. insert() reports false for an id seen
    // before, so ["a", "b", "a"] is refused at its third entry, and so is an id the campaign does
    // not list.
    for (const std::string& id : finalists) {
        const bool member = std::find(members.begin(), members.end(), id) != members.end();
        if (!seen.insert(id).second || !member)
            throw TavineLabProposalError("Las finalistas deben ser candidatas únicas de la campaña.");
    }
    // Each finalist is labelled as soon as it is checked: one refused later leaves the earlier
    // labels, while the campaign itself stays as it was.
    for (const std::string& id : finalists) {
        ojson candidate = repository_.candidate(id);
        // The finalist must have been validated, but need not have passed: the gates decide only
        // on the holdout run.
        if (!eval_has_validation(candidate))
            throw TavineLabStateError("Cada finalista necesita al menos una evaluación de validación.");
        candidate["status"] = "finalist";
        repository_.save_candidate(candidate);
    }
    campaign["finalist_ids"] = eval_string_list(finalists);
    // Leaving EXPLORING closes the campaign to proposals, role consultations and ordinary
    // evaluations, since each of them checks for that state. It also opens the way to
    // consume_holdout.
    campaign["state"] = STATE_AWAITING_HOLDOUT;
    repository_.save_campaign(campaign);
    repository_.append_event(std::string(campaign_id), "finalists_frozen",
                             ojson{{"candidate_ids", eval_string_list(finalists)}});
    return snapshot_of(campaign);
}

// Certifies or rejects the campaign with a single run. Every check that can refuse for free comes
// first; the locked backtest then reserves and runs, and the decision goes to the ledger before
// the campaign is closed.
ojson TavineLabManager::consume_holdout(std::string_view campaign_id, std::string_view candidate_id,
                                        const engine::BacktestConfig& config, std::string_view dataset_slice_id,
                                        std::string_view confirmed_by) {
    CampaignLock lock = lock_campaign(campaign_id);
    ojson campaign = repository_.campaign(campaign_id);
    if (!eval_state_is(campaign, STATE_AWAITING_HOLDOUT))
        throw TavineLabStateError("El holdout no está autorizado para esta campaña.");
    // The flag is stored together with the reservation, before the engine starts, so it also
    // blocks a repeat after a run that failed or was interrupted.
    if (campaign.value("holdout_consumed", false) == true)
        throw TavineLabStateError("El holdout ya fue consumido por esta campaña.");
    const std::vector<std::string> finalists = eval_id_list(campaign, "finalist_ids");
    if (std::find(finalists.begin(), finalists.end(), candidate_id) == finalists.end())
        throw TavineLabProposalError("Sólo una candidata finalista puede consumir el holdout.");
    // This is the only match of the slice against the sealed holdout, since the backtest skips its
    // own slice check for this stage. The identity found is kept for the ledger entry.
    const std::optional<ojson> slice = holdout_slice_identity(eval_protocol_of(campaign), dataset_slice_id);
    if (!slice) throw TavineLabProposalError("El slice solicitado no es el holdout sellado de la campaña.");
    // The ledger must be readable before the one query is spent: a damaged ledger refuses here,
    // with nothing reserved, instead of after the campaign has been closed.
    (void)repository_.holdout_ledger();

    // The locked form is used because this method already holds the campaign's mutex. If it
    // throws, no ledger entry is written and the state is neither CERTIFIED nor REJECTED.
    const ojson evaluation = run_candidate_backtest_locked(candidate_id, config, STAGE_HOLDOUT, dataset_slice_id,
                                                           /*holdout_authorized=*/true);

    // The backtest saved the new usage and holdout_consumed through its own copy. Saving the copy
    // read at the start would undo both, so the record is read again.
    campaign = repository_.campaign(campaign_id);
    // Anything other than "pass" rejects the campaign, an evaluation without a decision included.
    const bool certified = evaluation.value("decision", std::string()) == "pass";
    ojson entry = ojson::object();
    entry["campaign_id"] = std::string(campaign_id);
    entry["candidate_id"] = std::string(candidate_id);
    entry["dataset_slice"] = *slice;
    entry["strategy_fingerprint"] = evaluation.value("strategy_fingerprint", ojson(nullptr));
    entry["config_fingerprint"] = evaluation.value("config_fingerprint", ojson(nullptr));
    entry["confirmed_by"] = std::string(confirmed_by);
    entry["consumed_at_utc"] = lab_now();
    entry["result"] = certified ? "certified" : "rejected";
    entry["evaluation_id"] = evaluation.value("evaluation_id", ojson(nullptr));
    // The ledger first: should it fail now, the campaign is not closed without its entry.
    repository_.append_holdout_ledger(entry);
    campaign["state"] = certified ? STATE_CERTIFIED : STATE_REJECTED;
    // Certification clears any earlier stop reason; only a rejection leaves one.
    campaign["stop_reason"] = certified ? ojson(nullptr) : ojson("holdout_no_supera_gates");
    repository_.save_campaign(campaign);
    ojson payload = ojson::object();
    payload["candidate_id"] = std::string(candidate_id);
    payload["evaluation_id"] = entry["evaluation_id"];
    repository_.append_event(std::string(campaign_id), "holdout_consumed", payload);
    return evaluation;
}

visual::VisualStrategyDocument TavineLabManager::apply_candidate(std::string_view candidate_id, std::string_view target,
                                                                 const std::optional<std::string>& strategy_id,
                                                                 std::optional<long long> expected_revision) {
    // The lock is held to the end, so the candidate saved below cannot overwrite an evaluation
    // recorded in the meantime.
    auto [lock, candidate] = lock_candidate_campaign(candidate_id);
    ojson spec_json = candidate.value("strategy_spec", ojson::object());
    // Recorded in the strategy's metadata in both modes, so a stored strategy can be traced back
    // to its campaign and candidate.
    ojson ai_lab = ojson::object();
    ai_lab["campaign_id"] = candidate.value("campaign_id", ojson(nullptr));
    ai_lab["candidate_id"] = std::string(candidate_id);
    ai_lab["fingerprint"] = candidate.value("fingerprint", ojson(nullptr));
    ai_lab["hypothesis"] = candidate.value("hypothesis", ojson(""));

    visual::VisualStrategyDocument stored;
    if (target == "create") {
        // A new strategy takes the id inside the candidate's spec, so a separate id would be
        // ambiguous and is refused.
        if (strategy_id) throw TavineLabError("strategy_id no corresponde al modo create.");
        const visual::StrategySpec spec = visual::parse_strategy_spec(spec_json);
        try {
            // Nothing is overwritten when the id is taken: the error is turned into a hint to use
            // the revision mode.
            stored = strategy_repository_->create(spec, std::nullopt, ojson{{"ai_lab", ai_lab}});
        } catch (const visual::VisualStrategyAlreadyExistsError&) {
            throw TavineLabError("La candidata conserva un ID existente; usa el modo revisión.");
        }
    } else if (target == "revision") {
        if (!strategy_id || strategy_id->empty() || !expected_revision)
            throw TavineLabError("El modo revisión requiere strategy_id y expected_revision.");
        const visual::VisualStrategyDocument current = strategy_repository_->get(*strategy_id);
        // The candidate's strategy takes the id of the one it revises; otherwise the update would
        // carry the candidate's own id. Only the local copy changes, and the candidate record
        // keeps its id.
        spec_json["id"] = current.spec.id;
        visual::VisualStrategyDocument next;
        // The next document starts from the current one and keeps its revision, save time and
        // workspace; only the strategy and the ai_lab metadata are new.
        next.revision = current.revision;
        next.saved_at_utc = current.saved_at_utc;
        next.spec = visual::parse_strategy_spec(spec_json);
        next.workspace_json = current.workspace_json;
        ojson metadata = current.authoring_metadata && current.authoring_metadata->is_object()
                             ? *current.authoring_metadata
                             : ojson::object();
        // Only this key is replaced, so the other metadata of the strategy survives and a second
        // application overwrites the earlier origin.
        metadata["ai_lab"] = ai_lab;
        next.authoring_metadata = std::move(metadata);
        stored = strategy_repository_->update(next, expected_revision);
    } else {
        throw TavineLabError("El modo de aplicación debe ser create o revision.");
    }

    // Reached only once the strategy is stored: a refused mode, a parse error or a failed write
    // leaves the candidate's status as it was.
    candidate["status"] = "promoted";
    repository_.save_candidate(candidate);
    ojson payload = ojson::object();
    payload["candidate_id"] = std::string(candidate_id);
    payload["target"] = std::string(target);
    // Taken from the stored document, because in revision mode it differs from the id in the
    // candidate's spec when the two were not the same.
    payload["strategy_id"] = stored.spec.id;
    repository_.append_event(eval_text_of(candidate, "campaign_id"), "candidate_applied", payload);
    return stored;
}

}  // namespace corvane::ai::tavine
