// The builder call, the advisory roles and the proposal gateway of TavineLabManager.
//
// Each call holds its campaign's lock for the whole operation, the model call included; the
// client's transport time-outs bound how long that can be. Every answered call's tokens count
// against the campaign's max_ai_tokens, those of an answer the lab refused included: otherwise
// a model that keeps answering badly could spend past the limit without the campaign noticing.

#include "corvane_backtester/ai/tavine/manager.hpp"

#include <algorithm>
#include <stdexcept>

#include "corvane_backtester/ai/tavine/mutations.hpp"
#include "corvane_backtester/ai/tavine/roles.hpp"
#include "corvane_backtester/ai/tavine/selection.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::ai::tavine {

using common::ojson;

namespace {

auto ai_call_log() { return logging::get_logger("corvane_backtester.ai.tavine.ai"); }

// Reads one string field without throwing: an absent key or a value of another type gives an empty
// string, which then fails every comparison with a state or a campaign id.
std::string ai_call_text(const ojson& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A record whose state is absent or not a string counts as not exploring, so a damaged campaign is
// refused.
bool ai_call_exploring(const ojson& campaign) { return ai_call_text(campaign, "state") == STATE_EXPLORING; }

// Both AI operations call this before taking the campaign lock, so a manager built without a
// reasoner refuses at once instead of queueing behind a long model call.
void ai_call_require_reasoner(const std::shared_ptr<const StructuredReasoner>& reasoner) {
    if (!reasoner) throw TavineLabStateError("No hay proveedor IA disponible para esta campaña.");
}

// The result may refer into the campaign passed in, so it must not outlive that record; the static
// empty object stands in for an absent protocol.
const ojson& ai_call_protocol(const ojson& campaign) {
    static const ojson empty = ojson::object();
    auto it = campaign.find("protocol");
    return it == campaign.end() ? empty : *it;
}

// The newest candidate of the campaign: the parent when none is named.
std::string ai_call_newest_candidate(const ojson& campaign) {
    // The order of candidate_ids is the order of creation, because submit_proposal_locked appends
    // each new id at the end: ["a", "b", "c"] gives "c". An absent or empty list, or a last entry
    // that is no string, is refused.
    auto ids = campaign.find("candidate_ids");
    if (ids == campaign.end() || !ids->is_array() || ids->empty() || !ids->back().is_string())
        throw TavineLabNotFoundError("La campaña o candidata solicitada no existe.");
    return ids->back().get<std::string>();
}

// Stores the campaign's AI-token usage. Above max_ai_tokens the campaign is DEGRADED with a
// "budget_exceeded" event; the call that went over is never refused for it. The caller saves.
void ai_call_store_token_usage(const TavineLabRepository& repository, ojson& campaign, std::int64_t used) {
    // Reaching the limit is still within it: with a limit of 1000, a total of 1000 changes nothing
    // and 1001 degrades the campaign. Without a limit the usage is only stored.
    const auto limit = ai_token_limit(campaign);
    if (limit && used > *limit) {
        campaign["state"] = STATE_DEGRADED;
        ojson payload = ojson::object();
        payload["resource"] = "ai_tokens";
        payload["used"] = used;
        payload["limit"] = campaign["protocol"]["budget"]["max_ai_tokens"];
        // The event goes to the repository at once, while the DEGRADED state stays in memory until
        // the caller saves the campaign.
        repository.append_event(ai_call_text(campaign, "campaign_id"), "budget_exceeded", payload);
    }
    ojson& usage = campaign["budget_usage"];
    if (!usage.is_object()) usage = ojson::object();
    // The total replaces the stored figure and is not added to it, so callers must pass the tokens
    // of the whole campaign, not those of the last call.
    usage["ai_tokens"] = used;
}

// The tokens of an answer the lab refused, added to the campaign that paid for them. Runs while
// the refusal is on its way to the caller: a failure here is logged, never put in its place.
void ai_call_count_refused_answer(const TavineLabRepository& repository, std::string_view campaign_id,
                                  const ReasonerUsage& usage) {
    // An answer that reported no tokens has nothing to charge, so the campaign is neither read nor
    // written.
    if (usage_tokens(usage) <= 0) return;
    try {
        // Read afresh from disk rather than taken from the caller, so this save builds on the last
        // stored record, the reserved AI call included.
        ojson campaign = repository.campaign(campaign_id);
        // This must come before the total is taken: a refused answer leaves no candidate or
        // consultation to carry its usage, so the campaign record has to hold it.
        add_refused_answer_tokens(campaign, usage);
        ai_call_store_token_usage(repository, campaign,
                                  campaign_ai_tokens(campaign, repository.candidates(campaign_id)));
        repository.save_campaign(campaign);
    } catch (const std::exception& error) {
        ai_call_log()->warn("no se pudieron sumar los tokens de una respuesta rechazada a la campaña {}: {}",
                            std::string(campaign_id), error.what());
    }
}

}  // namespace

ojson TavineLabManager::generate_proposal(std::string_view campaign_id, const std::string& model) {
    ai_call_require_reasoner(reasoner_);
    CampaignLock lock = lock_campaign(campaign_id);
    ojson campaign = repository_.campaign(campaign_id);
    if (!ai_call_exploring(campaign))
        throw TavineLabStateError("La campaña debe estar explorando para generar una propuesta.");
    // An expired campaign is stopped here, before a call is reserved or the model is asked.
    ensure_wall_clock_budget(campaign);
    // The parent is read before the reservation, so a campaign without candidates refuses without
    // spending an AI call.
    const ojson parent = repository_.candidate(ai_call_newest_candidate(campaign));
    reserve_budget(campaign, "ai_calls");
    // Saved before the model is asked, so a call that times out or fails stays counted. The
    // gateway also reads the campaign from disk again and would otherwise work without the
    // reservation.
    repository_.save_campaign(campaign);

    // The protocol goes through visible_protocol first, which leaves the holdout slices and the
    // holdout query budget out of it.
    const ojson input =
        builder_input(campaign, parent, capability_manifest(), visible_protocol(ai_call_protocol(campaign)));
    const auto [answer, usage] = ask_role(*reasoner_, model, BUILDER_SYSTEM_PROMPT, input, proposal_schema());

    ojson candidate;
    try {
        // The locked form is required: the campaign mutex is not recursive, and submit_proposal
        // would try to lock it a second time on this thread.
        candidate = submit_proposal_locked(campaign_id, answer, DEFAULT_PROPOSAL_CREATOR);
    } catch (const TavineLabError&) {
        ai_call_count_refused_answer(repository_, campaign_id, usage);
        throw;
    }
    candidate["ai_usage"] = builder_ai_usage(usage, model);

    // The gateway added the new id to candidate_ids in its own copy of the campaign. Saving the
    // copy read at the start would drop that id, so the record is read again.
    campaign = repository_.campaign(campaign_id);
    std::vector<ojson> candidates = repository_.candidates(campaign_id);
    // The stored copy of the new candidate lacks its ai_usage yet; it counts once, as returned.
    for (ojson& c : candidates) {
        if (c.value("candidate_id", ojson(nullptr)) == candidate["candidate_id"]) c = candidate;
    }
    // Going over the limit here degrades the campaign for later calls, but this candidate is still
    // stored and returned.
    ai_call_store_token_usage(repository_, campaign, campaign_ai_tokens(campaign, candidates));
    repository_.save_campaign(campaign);
    repository_.save_candidate(candidate);
    ojson payload = ojson::object();
    payload["candidate_id"] = candidate["candidate_id"];
    payload["model"] = model;
    // A generated proposal leaves two events: "candidate_created" from the gateway, then this one,
    // which adds the model.
    repository_.append_event(campaign_id, "proposal_generated", payload);
    return candidate;
}

ojson TavineLabManager::generate_role_response(std::string_view campaign_id, std::string_view role,
                                               const std::string& model,
                                               const std::optional<std::string>& candidate_id) {
    ai_call_require_reasoner(reasoner_);
    // The role is checked before the lock and the budget, so an unknown role costs nothing.
    if (std::find(ADVISORY_ROLES.begin(), ADVISORY_ROLES.end(), role) == ADVISORY_ROLES.end())
        throw TavineLabProposalError("El rol debe ser strategist, critic o planner.");
    CampaignLock lock = lock_campaign(campaign_id);
    ojson campaign = repository_.campaign(campaign_id);
    if (!ai_call_exploring(campaign))
        throw TavineLabStateError("La campaña no admite razonamiento IA en su estado actual.");
    ensure_wall_clock_budget(campaign);
    reserve_budget(campaign, "ai_calls");
    repository_.save_campaign(campaign);

    // Every refusal from here on comes after the reservation: the call stays counted.
    const std::vector<ojson> candidates = repository_.candidates(campaign_id);
    std::optional<ojson> candidate;
    if (candidate_id) candidate = repository_.candidate(*candidate_id);
    if (role == "critic" && !candidate) throw TavineLabProposalError("El Crítico requiere una candidata concreta.");
    if (candidate && ai_call_text(*candidate, "campaign_id") != campaign_id)
        throw TavineLabProposalError("La candidata no pertenece a esta campaña.");

    // The pointer refers to the local optional and is null when no candidate was named, which only
    // the critic forbids.
    const ojson input = role_input(role, campaign, candidates, visible_protocol(ai_call_protocol(campaign)),
                                   candidate ? &*candidate : nullptr);
    const auto [answer, usage] = ask_role(*reasoner_, model, role_system_prompt(role), input, role_schema(role));
    ojson output;
    try {
        output = validate_role_envelope(role, answer);
    } catch (const EnvelopeValidationError& invalid) {
        // The tokens are stored through a fresh copy of the campaign. The local copy is stale from
        // then on, which does no harm because the throw below abandons it.
        ai_call_count_refused_answer(repository_, campaign_id, usage);
        throw TavineLabProposalError("La respuesta del rol " + std::string(role) + " no es válida: " + invalid.what());
    }

    const ojson consultation = role_consultation(role, model, candidate_id, usage, output);
    ojson& interventions = campaign["ai_interventions"];
    if (!interventions.is_array()) interventions = ojson::array();
    // The consultation joins the record before the total is taken, so the total is computed from a
    // campaign that already contains this call. No reread is needed here: on this path nothing
    // else has written the campaign since the reservation was saved, and the lock is still held.
    interventions.push_back(consultation);
    ai_call_store_token_usage(repository_, campaign, campaign_ai_tokens(campaign, candidates));
    repository_.save_campaign(campaign);
    repository_.append_event(campaign_id, "role_response_generated", consultation);
    return consultation;
}

ojson TavineLabManager::submit_proposal(std::string_view campaign_id, const ojson& envelope,
                                        std::string_view created_by) {
    CampaignLock lock = lock_campaign(campaign_id);
    return submit_proposal_locked(campaign_id, envelope, created_by);
}

// The caller must hold the campaign lock. Checks run from the state to the duplicate test, and
// nothing is written until all have passed. No budget is reserved here, so a proposal made by hand
// costs no AI call.
ojson TavineLabManager::submit_proposal_locked(std::string_view campaign_id, const ojson& envelope,
                                               std::string_view created_by) {
    ojson campaign = repository_.campaign(campaign_id);
    if (!ai_call_exploring(campaign)) throw TavineLabStateError("La campaña no acepta propuestas en su estado actual.");
    ProposalEnvelope proposal;
    try {
        proposal = ProposalEnvelope::from_json(envelope);
    } catch (const EnvelopeValidationError& invalid) {
        throw TavineLabProposalError(std::string("El envelope de propuesta no es válido: ") + invalid.what());
    }

    const std::string parent_id =
        proposal.parent_candidate_id ? *proposal.parent_candidate_id : ai_call_newest_candidate(campaign);
    const ojson parent = repository_.candidate(parent_id);
    // Candidates are looked up by id alone, so a parent named in the envelope could belong to
    // another campaign.
    if (ai_call_text(parent, "campaign_id") != campaign_id)
        throw TavineLabProposalError("La candidata padre no pertenece a esta campaña.");

    const visual::StrategySpec spec = apply_operations(parent, proposal);
    // Taken from the strategy after its mutations, not from the list of operations: two different
    // envelopes that end in the same fingerprint collide, and so does one that leaves the parent's
    // fingerprint unchanged.
    const std::string fingerprint = semantic_fingerprint(spec);
    for (const ojson& existing : repository_.candidates(campaign_id)) {
        if (ai_call_text(existing, "fingerprint") == fingerprint)
            throw TavineLabProposalError("La propuesta duplica semánticamente la candidata " +
                                         ai_call_text(existing, "candidate_id") + ".");
    }

    ojson record = proposal.to_json();
    record["proposal_id"] = new_lab_id(PROPOSAL_ID_PREFIX);
    ojson candidate = new_candidate(campaign, spec, {parent_id}, record, created_by);
    // The candidate is stored before the campaign lists it, so a failure in between cannot leave
    // the campaign with an id that has no record.
    repository_.save_candidate(candidate);
    ojson& ids = campaign["candidate_ids"];
    if (!ids.is_array()) ids = ojson::array();
    // Appending at the end is what makes this candidate the default parent of the next proposal.
    ids.push_back(candidate["candidate_id"]);
    repository_.save_campaign(campaign);
    ojson payload = ojson::object();
    payload["candidate_id"] = candidate["candidate_id"];
    payload["parent_candidate_id"] = parent_id;
    payload["proposal_id"] = record["proposal_id"];
    repository_.append_event(campaign_id, "candidate_created", payload);
    return candidate;
}

// The parent record is only read; the mutations produce a new strategy, so an existing candidate
// never changes through a proposal.
visual::StrategySpec TavineLabManager::apply_operations(const ojson& parent, const ProposalEnvelope& envelope) const {
    auto spec = parent.find("strategy_spec");
    if (spec == parent.end()) throw TavineLabProposalError("La candidata padre no contiene una estrategia válida.");
    return apply_mutations(*spec, envelope.operations);
}

}  // namespace corvane::ai::tavine
