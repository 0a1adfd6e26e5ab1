// Construction, recovery, states, protocol, budgets, candidates and population of
// TavineLabManager.

#include "corvane_backtester/ai/tavine/manager.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>

#include "corvane_backtester/ai/tavine/selection.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/visual/catalog.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::ai::tavine {

namespace fs = std::filesystem;
using common::ojson;

namespace {

auto manager_log() { return logging::get_logger("corvane_backtester.ai.tavine.manager"); }

// A missing key and a value that is not text both give an empty string, so callers make one check
// for "nothing usable here" and never get a type exception from a damaged record.
std::string campaign_text(const ojson& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// A record whose state is missing or not text matches no named state, so the guards built on this
// refuse it instead of throwing a JSON error.
bool campaign_in_state(const ojson& campaign, std::string_view state) {
    return campaign_text(campaign, "state") == state;
}

// The returned reference points into the campaign itself, so a push through it changes the record
// in memory, and the caller still has to save it. A missing or non-array member is replaced with
// an empty array first, which drops whatever other value was there.
ojson& campaign_list(ojson& campaign, const char* key) {
    ojson& list = campaign[key];
    if (!list.is_array()) list = ojson::array();
    return list;
}

// A limit or count stored in the protocol as a whole number; Python's int() truncates a float.
std::int64_t whole_protocol_number(const ojson& value, const char* what) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        // Truncation goes toward zero, so 2.9 becomes 2 and -2.9 becomes -2. An infinity or NaN
        // skips this return, is not a boolean either, and ends in the exception below.
        if (std::isfinite(v)) return static_cast<std::int64_t>(std::trunc(v));
    }
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    throw std::invalid_argument(std::string(what) + " debe ser un número entero.");
}

// Walks protocol, then the optional section, then the key, and gives nullptr as soon as a step is
// absent or not an object. A null section looks for the key directly under protocol. A key that
// holds a JSON null still gives a valid pointer, so callers must test both for nullptr and for
// is_null(). The pointer refers into the campaign and must not outlive it.
const ojson* protocol_member(const ojson& campaign, const char* section, const char* key) {
    auto protocol = campaign.find("protocol");
    if (protocol == campaign.end() || !protocol->is_object()) return nullptr;
    if (section == nullptr) {
        auto it = protocol->find(key);
        return it == protocol->end() ? nullptr : &*it;
    }
    auto part = protocol->find(section);
    if (part == protocol->end() || !part->is_object()) return nullptr;
    auto it = part->find(key);
    return it == part->end() ? nullptr : &*it;
}

// The upper bound is inclusive and is also spelled out in the refusal message of
// check_budget_limits, so the two must change together.
constexpr double kMaxBudgetLimit = 1000000000.0;

// Each limit is read as a whole number at every reservation and time check, so one that cannot
// be (a text, an infinity's stand-in, a list) is refused before the campaign exists.
void check_budget_limits(const ojson& user_protocol) {
    if (!user_protocol.is_object()) return;
    auto budget = user_protocol.find("budget");
    // An absent or null budget means the defaults that freeze_protocol fills in, so there is
    // nothing to check yet.
    if (budget == user_protocol.end() || budget->is_null()) return;
    if (!budget->is_object()) throw TavineLabError("El presupuesto de la campaña debe ser un objeto.");
    for (auto it = budget->begin(); it != budget->end(); ++it) {
        // rfind with position 0 is a prefix test. Keys without the "max_" prefix are not limits
        // and pass unchecked, and a null limit is accepted because it leaves its resource
        // unlimited.
        if (it.key().rfind("max_", 0) != 0 || it.value().is_null()) continue;
        const ojson& limit = it.value();
        // is_number() must come first: the short circuit keeps get<double>() from being called on
        // a text or a list, which would throw a JSON error instead of the lab's own. Fractions are
        // let through here and lose their decimals when the limit is read, so 90.7 minutes acts as
        // 90.
        const bool in_range = limit.is_number() && std::isfinite(limit.get<double>()) && limit.get<double>() >= 0.0 &&
                              limit.get<double>() <= kMaxBudgetLimit;
        if (!in_range)
            throw TavineLabError("El presupuesto " + common::py_repr_str(it.key()) +
                                 " debe ser un número finito entre 0 y 1000000000.");
    }
}

}  // namespace

// These values apply to each limit the user's protocol leaves out; freeze_protocol lays the user's
// entries over them one key at a time.
ojson default_campaign_budget() {
    ojson budget = ojson::object();
    budget["max_ai_tokens"] = 120000;
    budget["max_ai_calls"] = 60;
    budget["max_backtests"] = 250;
    budget["max_optimizer_combinations"] = 120;
    budget["max_wall_clock_minutes"] = 90;
    budget["max_parallel_jobs"] = 2;
    budget["max_holdout_queries"] = 1;
    return budget;
}

// Builds the complete protocol that is stored with the campaign, so later steps read their
// settings from the record and a change to the defaults does not reach campaigns that already
// exist. Anything other than an object counts as an empty protocol and yields defaults throughout.
ojson freeze_protocol(const ojson& user_protocol) {
    const ojson user = user_protocol.is_object() ? user_protocol : ojson::object();
    ojson protocol = ojson::object();

    ojson budget = default_campaign_budget();
    auto user_budget = user.find("budget");
    if (user_budget != user.end() && user_budget->is_object()) {
        // The merge is per key: a user budget of {"max_backtests": 10} changes that limit to 10
        // and keeps the other defaults. An explicit null also replaces the default, which is how a
        // user lifts a limit.
        for (auto it = user_budget->begin(); it != user_budget->end(); ++it) budget[it.key()] = it.value();
    } else if (user_budget != user.end() && !user_budget->is_null()) {
        // Not checked here: the budget step reports a budget of the wrong kind when it reads it.
        budget = *user_budget;
    }
    protocol["budget"] = std::move(budget);

    // Null and absent are treated alike, here and for slices and the stagnation window, so a
    // client may send null to ask for the default.
    auto gates = user.find("gates");
    protocol["gates"] = gates != user.end() && !gates->is_null() ? *gates : ojson::object();

    auto slices = user.find("slices");
    if (slices != user.end() && !slices->is_null()) {
        protocol["slices"] = *slices;
    } else {
        ojson empty = ojson::object();
        empty["development"] = ojson::array();
        empty["validation"] = ojson::array();
        empty["holdout"] = ojson::array();
        protocol["slices"] = std::move(empty);
    }

    auto stagnant = user.find("max_stagnant_generations");
    protocol["max_stagnant_generations"] =
        stagnant != user.end() && !stagnant->is_null() ? *stagnant : ojson(DEFAULT_MAX_STAGNANT_GENERATIONS);

    // Carries over the user's other settings untouched. The contains() test keeps the raw budget,
    // gates, slices and window from overwriting the values settled above, for example a partial
    // budget from replacing the merged one.
    for (auto it = user.begin(); it != user.end(); ++it) {
        if (!protocol.contains(it.key())) protocol[it.key()] = it.value();
    }
    return protocol;
}

// Works on a copy, so the stored protocol keeps its holdout entries. Both traces are removed, the
// query limit and the slices themselves, while every other setting stays visible. Missing members
// are fine, and a protocol that is not an object comes back as it is.
ojson visible_protocol(const ojson& protocol) {
    ojson visible = protocol;
    if (!visible.is_object()) return visible;
    auto budget = visible.find("budget");
    if (budget != visible.end() && budget->is_object()) budget->erase("max_holdout_queries");
    auto slices = visible.find("slices");
    if (slices != visible.end() && slices->is_object()) slices->erase("holdout");
    return visible;
}

// Closed is final: cancel refuses such a campaign, and neither start nor resume accepts it. A
// degraded, paused or interrupted campaign is not closed and can still be cancelled.
bool is_closed_state(std::string_view state) {
    return state == STATE_CERTIFIED || state == STATE_REJECTED || state == STATE_CANCELLED;
}

// Recovery runs in the constructor body because it needs repository_ to be ready. It treats every
// campaign found exploring as left over from an earlier run, so construct the manager before any
// work on the same data root begins.
TavineLabManager::TavineLabManager(const fs::path& ai_data_root,
                                   std::shared_ptr<visual::VisualStrategyRepository> strategy_repository,
                                   std::shared_ptr<const StructuredReasoner> reasoner,
                                   std::optional<fs::path> data_root, std::optional<fs::path> results_root)
    : repository_(ai_data_root),
      strategy_repository_(std::move(strategy_repository)),
      reasoner_(std::move(reasoner)),
      data_root_(std::move(data_root)),
      results_root_(std::move(results_root)) {
    recover_interrupted_campaigns();
}

// Returns with the campaign's mutex held, and the caller keeps it for the whole read, change and
// save cycle; without that, two requests could read the same record and the later save would erase
// the earlier one. The mutex is not recursive, so code that already holds the lock must not call
// this again for the same campaign.
TavineLabManager::CampaignLock TavineLabManager::lock_campaign(std::string_view campaign_id) {
    // Refuses a malformed id; a well-formed one of no campaign gets no lock, so requests for
    // made-up ids cannot grow the table.
    repository_.require_campaign(campaign_id);
    std::shared_ptr<std::mutex> mutex;
    {
        // This guard protects only the table and is released at the end of the block, before the
        // campaign's own mutex is taken. Waiting for one busy campaign therefore does not hold up
        // requests for the others.
        std::lock_guard guard(campaign_locks_mutex_);
        auto it = campaign_locks_.find(campaign_id);
        if (it == campaign_locks_.end())
            it = campaign_locks_.emplace(std::string(campaign_id), std::make_shared<std::mutex>()).first;
        mutex = it->second;
    }
    // The table never drops an entry, so the mutex outlives the lock.
    return CampaignLock(*mutex);
}

std::pair<TavineLabManager::CampaignLock, ojson> TavineLabManager::lock_candidate_campaign(
    std::string_view candidate_id) {
    // A candidate never changes campaign, so the first read names the lock to take.
    const ojson first = repository_.candidate(candidate_id);
    CampaignLock lock = lock_campaign(campaign_text(first, "campaign_id"));
    // The candidate is read again because another thread may have changed it between the first
    // read and the moment the lock was granted. The caller receives the lock together with the
    // fresh record and must keep both while it works.
    return {std::move(lock), repository_.candidate(candidate_id)};
}

// Takes no campaign locks, since it runs inside the constructor, before another thread can use
// this manager.
void TavineLabManager::recover_interrupted_campaigns() {
    for (ojson& campaign : repository_.list_campaigns()) {
        if (!campaign_in_state(campaign, STATE_EXPLORING)) continue;
        const std::string id = campaign_text(campaign, "campaign_id");
        // The try block sits inside the loop so that one campaign that cannot be written is logged
        // and skipped, and does not stop the others from being recovered or the manager from being
        // built.
        try {
            // The old state has to be copied before it is overwritten, because resume returns to
            // exactly this remembered value and refuses when it is empty.
            campaign["interrupted_from_state"] = campaign["state"];
            campaign["state"] = STATE_INTERRUPTED;
            repository_.save_campaign(campaign);
            repository_.append_event(id, "campaign_interrupted_on_recovery", ojson::object());
        } catch (const std::exception& error) {
            manager_log()->warn("no se pudo marcar como interrumpida la campaña {}: {}", id, error.what());
        }
    }
}

// Returns quietly when there is no limit or no readable start time, and otherwise throws once the
// time is used up. Before throwing it saves the degraded state and the event, so the refusal
// persists beyond the request that found it. Callers should hold the campaign lock, since this may
// write the whole record.
void TavineLabManager::ensure_wall_clock_budget(ojson& campaign) const {
    const ojson* limit = protocol_member(campaign, "budget", "max_wall_clock_minutes");
    if (limit == nullptr || limit->is_null()) return;
    const std::string started = campaign_text(campaign, "started_at_utc");
    if (started.empty()) return;
    const auto started_at = common::parse_iso_instant(started, common::OffsetRule::assume_utc);
    if (!started_at) return;
    const std::int64_t limit_minutes = whole_protocol_number(*limit, "max_wall_clock_minutes");
    // The clock difference is in microseconds, hence the division by 1e6. With a limit of 90
    // minutes the threshold is 5400 seconds: exactly 5400 still passes, while 5430 stops the
    // campaign and records 90.5 minutes.
    const double elapsed_seconds = static_cast<double>(common::now_utc() - *started_at) / 1e6;
    if (elapsed_seconds <= static_cast<double>(limit_minutes) * 60.0) return;

    campaign["state"] = STATE_DEGRADED;
    campaign["stop_reason"] = "presupuesto_de_tiempo_agotado";
    ojson& usage = campaign["budget_usage"];
    if (!usage.is_object()) usage = ojson::object();
    usage["wall_clock_minutes"] = elapsed_seconds / 60.0;
    repository_.save_campaign(campaign);
    ojson payload = ojson::object();
    payload["resource"] = "wall_clock_minutes";
    payload["limit"] = *limit;
    repository_.append_event(campaign_text(campaign, "campaign_id"), "budget_exceeded", payload);
    throw TavineLabStateError("Presupuesto de tiempo de campaña agotado.");
}

// Reserves all amounts or none: they are added to a separate budget view, and the campaign's usage
// is replaced only after the last one is accepted. With 240 of 250 backtests used, 10 more are
// granted and 11 are refused. On success the campaign changes only in memory, so the caller must
// save it or the reservation is lost.
void TavineLabManager::reserve_budget(ojson& campaign,
                                      const std::vector<std::pair<std::string, std::int64_t>>& amounts) const {
    CampaignBudget budget = CampaignBudget::from_campaign(campaign);
    try {
        for (const auto& [resource, amount] : amounts) budget.reserve(resource, amount);
    } catch (const CampaignBudgetExceededError& refused) {
        // A refusal degrades the campaign and is saved at once, with the usage as it was before
        // the call. Other errors, such as a non-positive amount, are not caught here and leave the
        // state alone.
        campaign["state"] = STATE_DEGRADED;
        repository_.save_campaign(campaign);
        throw TavineLabStateError(refused.what());
    }
    ojson usage = budget.to_dict();
    // The time budget's fraction is kept: the budget view holds whole numbers only.
    auto old_usage = campaign.find("budget_usage");
    if (old_usage != campaign.end() && old_usage->is_object()) {
        auto minutes = old_usage->find("wall_clock_minutes");
        if (minutes != old_usage->end()) usage["wall_clock_minutes"] = *minutes;
    }
    campaign["budget_usage"] = std::move(usage);
}

void TavineLabManager::reserve_budget(ojson& campaign, const std::string& resource, std::int64_t amount) const {
    reserve_budget(campaign, std::vector<std::pair<std::string, std::int64_t>>{{resource, amount}});
}

// Builds the record without storing it; the caller saves the candidate and links it to the
// campaign. Parents must already be in the repository, because their generation is read from
// there.
ojson TavineLabManager::new_candidate(const ojson& campaign, const visual::StrategySpec& spec,
                                      const std::vector<std::string>& parent_ids, const ojson& proposal,
                                      std::string_view created_by) const {
    std::int64_t generation = 0;
    if (!parent_ids.empty()) {
        std::int64_t highest = 0;
        for (const std::string& parent_id : parent_ids) {
            const ojson parent = repository_.candidate(parent_id);
            auto g = parent.find("generation");
            if (g != parent.end() && g->is_number()) highest = std::max(highest, g->get<std::int64_t>());
        }
        // A child comes one generation after its most advanced parent, so parents of generations 2
        // and 4 give 5. A parent without a numeric generation counts as 0, and a candidate without
        // parents stays at 0.
        generation = highest + 1;
    }
    ojson candidate = ojson::object();
    candidate["candidate_id"] = new_lab_id(CANDIDATE_ID_PREFIX);
    candidate["campaign_id"] = campaign_text(campaign, "campaign_id");
    candidate["parent_candidate_ids"] = ojson::array();
    for (const std::string& parent_id : parent_ids) candidate["parent_candidate_ids"].push_back(parent_id);
    candidate["generation"] = generation;
    candidate["strategy_spec"] = spec.json;
    candidate["fingerprint"] = semantic_fingerprint(spec);
    candidate["complexity"] = strategy_complexity(spec.json);
    candidate["created_at_utc"] = lab_now();
    candidate["created_by"] = std::string(created_by);
    ojson proposal_id = nullptr;
    ojson hypothesis = "";
    if (proposal.is_object()) {
        auto id = proposal.find("proposal_id");
        if (id != proposal.end() && !id->is_null()) proposal_id = *id;
        auto h = proposal.find("hypothesis");
        if (h != proposal.end() && !h->is_null()) hypothesis = *h;
    }
    candidate["proposal_id"] = std::move(proposal_id);
    candidate["hypothesis"] = std::move(hypothesis);
    candidate["status"] = "eligible";
    candidate["proposal"] = proposal;
    candidate["evaluations"] = ojson::array();
    return candidate;
}

ojson TavineLabManager::capability_manifest() const {
    ojson catalog = visual::catalog_payload();
    ojson reference = visual::technical_reference_payload();
    ojson identity = ojson::object();
    identity["catalog"] = catalog;
    identity["reference"] = reference;

    ojson manifest = ojson::object();
    manifest["strategy_schema_version"] = visual::SCHEMA_VERSION;
    // The version is a hash of the catalog and the technical reference only. A change in the
    // limits, templates or mutations below leaves it the same.
    manifest["catalog_version"] = json_hash(identity);
    ojson limits = ojson::object();
    limits["max_nodes"] = visual::MAX_STRATEGY_NODES;
    limits["max_indicators"] = visual::MAX_STRATEGY_INDICATORS;
    limits["max_rules"] = visual::MAX_STRATEGY_RULES;
    limits["max_condition_depth"] = visual::MAX_CONDITION_DEPTH;
    manifest["limits"] = std::move(limits);
    auto blocks = catalog.find("blocks");
    // The blocks are moved out of the local catalog, which is possible only because identity took
    // its own copy and was hashed before this point.
    manifest["blocks"] = blocks != catalog.end() ? std::move(*blocks) : ojson::array();
    manifest["reference"] = std::move(reference);
    manifest["templates"] = visual::template_catalog();
    ojson mutations = ojson::array();
    for (const std::string& name : mutation_names()) mutations.push_back(name);
    manifest["mutations"] = std::move(mutations);
    return manifest;
}

// Every check on the request runs before the repository is touched, so a refused request leaves no
// half-made campaign behind. The result is a stored record; start is what adds the first
// candidate.
ojson TavineLabManager::create_campaign(const CampaignCreation& request) const {
    // Each optional counts as 0 or 1, so both no base at all (0) and two competing bases (2) are
    // refused, and the branches below can rely on exactly one being set.
    const int bases = int(request.template_id.has_value()) + int(request.base_strategy_id.has_value()) +
                      int(request.strategy_spec_json.has_value());
    if (bases != 1) throw TavineLabError("Indica exactamente una estrategia base, plantilla o StrategySpec.");
    const std::string refused = "La estrategia base no supera el contrato del Tavinador: ";

    ojson base;
    if (request.template_id) {
        try {
            base = visual::build_template(*request.template_id);
        } catch (const visual::VisualLookupError&) {
            throw TavineLabError(refused + "'" + *request.template_id + "'");
        }
    } else if (request.base_strategy_id) {
        // An unknown or unreadable stored strategy keeps the repository's own error.
        base = strategy_repository_->get(*request.base_strategy_id).spec.json;
    } else {
        base = *request.strategy_spec_json;
    }

    visual::StrategySpec spec;
    try {
        // All three kinds of base pass through the same parser, stored strategies and templates
        // included. The campaign then keeps the parsed spec's JSON and not the raw input.
        spec = visual::parse_strategy_spec(base);
    } catch (const visual::StrategySpecValidationError& invalid) {
        throw TavineLabError(refused + invalid.what());
    }

    const ojson user_protocol = request.protocol.value_or(ojson::object());
    // Must see the user's own protocol before it is frozen, because freeze_protocol copies limits
    // without checking them.
    check_budget_limits(user_protocol);

    const ojson manifest = capability_manifest();
    ojson payload = ojson::object();
    payload["mission"] = request.mission;
    payload["base_strategy_spec"] = spec.json;
    payload["protocol"] = freeze_protocol(user_protocol);
    // Records which catalog the campaign was created against, so that a later change of the blocks
    // can be noticed by comparing versions.
    payload["catalog_fingerprint"] = manifest["catalog_version"];
    return repository_.create_campaign(payload);
}

ojson TavineLabManager::start(std::string_view campaign_id) {
    CampaignLock lock = lock_campaign(campaign_id);
    ojson campaign = repository_.campaign(campaign_id);
    if (!campaign_in_state(campaign, STATE_DRAFT))
        throw TavineLabStateError("Solo una campaña en borrador puede iniciarse.");

    // The record holds plain JSON, while new_candidate needs a parsed spec to compute the
    // fingerprint. Parsing before any change also means that a stored spec which is no longer
    // accepted leaves the campaign in draft.
    const visual::StrategySpec spec = visual::parse_strategy_spec(campaign["base_strategy_spec"]);
    ojson proposal = ojson::object();
    proposal["kind"] = "base";
    proposal["hypothesis"] = campaign.value("mission", ojson(""));
    const ojson candidate = new_candidate(campaign, spec, {}, proposal, "human");
    const std::string candidate_id = candidate["candidate_id"].get<std::string>();

    campaign_list(campaign, "candidate_ids").push_back(candidate_id);
    campaign["population_ids"] = ojson::array({candidate_id});
    campaign["state"] = STATE_EXPLORING;
    campaign["started_at_utc"] = lab_now();
    // The candidate is written before the campaign that names it, so a failure between the two
    // saves leaves an unreferenced candidate and not a campaign pointing to a missing one. The
    // event comes last, once both records exist.
    repository_.save_candidate(candidate);
    repository_.save_campaign(campaign);
    repository_.append_event(campaign_id, "campaign_started", ojson{{"base_candidate_id", candidate_id}});
    return snapshot_of(campaign);
}

// Only an exploring campaign can be paused. The state it had is remembered in the record, so
// resume also works after a restart; recovery leaves paused campaigns alone.
ojson TavineLabManager::pause(std::string_view campaign_id) {
    CampaignLock lock = lock_campaign(campaign_id);
    ojson campaign = repository_.campaign(campaign_id);
    if (!campaign_in_state(campaign, STATE_EXPLORING))
        throw TavineLabStateError("La campaña no se puede pausar en su estado actual.");
    campaign["paused_from_state"] = campaign["state"];
    campaign["state"] = STATE_PAUSED;
    repository_.save_campaign(campaign);
    repository_.append_event(campaign_id, "campaign_paused", ojson::object());
    return snapshot_of(campaign);
}

ojson TavineLabManager::resume(std::string_view campaign_id) {
    CampaignLock lock = lock_campaign(campaign_id);
    ojson campaign = repository_.campaign(campaign_id);
    const bool paused = campaign_in_state(campaign, STATE_PAUSED);
    const bool interrupted = campaign_in_state(campaign, STATE_INTERRUPTED);
    // Pausing and interruption keep the previous state under different keys, so the current state
    // decides which one to read. When the campaign is in neither state the value read does not
    // matter, as the check below refuses it.
    const std::string remembered = campaign_text(campaign, paused ? "paused_from_state" : "interrupted_from_state");
    if ((!paused && !interrupted) || remembered.empty())
        throw TavineLabStateError("La campaña no está pausada ni interrumpida.");
    campaign["state"] = remembered;
    // Both memories are cleared whichever was used, so a stale one cannot decide a later resume.
    campaign["paused_from_state"] = nullptr;
    campaign["interrupted_from_state"] = nullptr;
    repository_.save_campaign(campaign);
    repository_.append_event(campaign_id, "campaign_resumed", ojson::object());
    return snapshot_of(campaign);
}

// Works from any state that is not closed, drafts and degraded campaigns included.
ojson TavineLabManager::cancel(std::string_view campaign_id) {
    CampaignLock lock = lock_campaign(campaign_id);
    ojson campaign = repository_.campaign(campaign_id);
    if (is_closed_state(campaign_text(campaign, "state"))) throw TavineLabStateError("La campaña ya está cerrada.");
    campaign["state"] = STATE_CANCELLED;
    campaign["paused_from_state"] = nullptr;
    campaign["interrupted_from_state"] = nullptr;
    repository_.save_campaign(campaign);
    repository_.append_event(campaign_id, "campaign_cancelled", ojson::object());
    return snapshot_of(campaign);
}

// Reads without taking the campaign lock, so a snapshot does not wait for a running operation, but
// the campaign and its candidates may be read on either side of a concurrent save.
ojson TavineLabManager::snapshot(std::string_view campaign_id) const {
    return snapshot_of(repository_.campaign(campaign_id));
}

// The campaign comes from the caller, while the candidates are read from the repository, so
// changed candidates must be saved before this is called. It takes no lock, which lets methods
// that already hold one use it for their result.
ojson TavineLabManager::snapshot_of(const ojson& campaign) const {
    ojson snapshot = campaign;
    ojson summaries = ojson::array();
    for (const ojson& candidate : repository_.candidates(campaign_text(campaign, "campaign_id"))) {
        ojson summary = ojson::object();
        // Only these fields are copied, which leaves the full strategy spec, the proposal and the
        // evaluation history out of the answer. A field missing from the candidate appears as
        // null, so every summary has the same keys.
        for (const char* key : {"candidate_id", "parent_candidate_ids", "generation", "fingerprint", "hypothesis",
                                "complexity", "status", "created_by"}) {
            auto it = candidate.find(key);
            summary[key] = it != candidate.end() ? *it : ojson(nullptr);
        }
        ojson latest = nullptr;
        auto evaluations = candidate.find("evaluations");
        if (evaluations != candidate.end() && evaluations->is_array() && !evaluations->empty() &&
            evaluations->back().is_object()) {
            // Only the last element is reported, which relies on evaluations being appended in
            // order. A candidate not yet evaluated keeps a null latest_evaluation.
            const ojson& last = evaluations->back();
            latest = ojson::object();
            latest["stage"] = last.value("stage", ojson(nullptr));
            latest["decision"] = last.value("decision", ojson(nullptr));
            latest["metrics"] = compact_metrics(last.value("metrics", ojson::object()));
        }
        summary["latest_evaluation"] = std::move(latest);
        summaries.push_back(std::move(summary));
    }
    snapshot["candidates"] = std::move(summaries);
    return snapshot;
}

std::vector<std::string> TavineLabManager::refresh_population(std::string_view campaign_id, std::size_t limit) {
    CampaignLock lock = lock_campaign(campaign_id);
    return refresh_population_locked(campaign_id, limit);
}

// The caller must already hold the campaign lock. This variant exists apart from
// refresh_population because complete_generation needs the same work under a lock it has taken,
// and locking the mutex a second time would not work.
std::vector<std::string> TavineLabManager::refresh_population_locked(std::string_view campaign_id, std::size_t limit) {
    ojson campaign = repository_.campaign(campaign_id);
    std::vector<ojson> candidates = repository_.candidates(campaign_id);
    const std::vector<std::string> selected = select_diverse_population(candidates, limit);

    ojson population = ojson::array();
    for (const std::string& id : selected) population.push_back(id);
    campaign["population_ids"] = population;
    for (ojson& candidate : candidates) {
        const std::string id = campaign_text(candidate, "candidate_id");
        const bool chosen = std::find(selected.begin(), selected.end(), id) != selected.end();
        // The status is rewritten for every candidate, not just the chosen ones, so a finalist of
        // an earlier round that is no longer selected falls back to eligible.
        candidate["status"] = chosen ? "finalist" : "eligible";
        repository_.save_candidate(candidate);
    }
    repository_.save_campaign(campaign);
    repository_.append_event(campaign_id, "population_selected", ojson{{"candidate_ids", population}});
    return selected;
}

// Closes one generation under a single lock: it selects the population, records its signature,
// advances the counter and rejects the campaign when the selection has stopped changing.
ojson TavineLabManager::complete_generation(std::string_view campaign_id, std::size_t limit) {
    CampaignLock lock = lock_campaign(campaign_id);
    if (!campaign_in_state(repository_.campaign(campaign_id), STATE_EXPLORING))
        throw TavineLabStateError("La campaña no puede cerrar una generación en su estado actual.");
    const std::vector<std::string> selected = refresh_population_locked(campaign_id, limit);

    // Read again on purpose: the refresh has just saved a new population_ids, and saving a copy
    // read before it would put the old population back.
    ojson campaign = repository_.campaign(campaign_id);
    std::vector<std::string> fingerprints;
    for (const std::string& id : selected)
        fingerprints.push_back(campaign_text(repository_.candidate(id), "fingerprint"));
    // Sorting makes the signature independent of selection order, so the same strategies ranked
    // differently still count as no change. Because it holds fingerprints and not ids, swapping a
    // candidate for another with the same fingerprint does not count as progress either.
    std::sort(fingerprints.begin(), fingerprints.end());
    ojson signature = ojson::array();
    for (const std::string& f : fingerprints) signature.push_back(f);

    ojson& history = campaign_list(campaign, "selection_history");
    history.push_back(signature);
    std::int64_t generation = 0;
    if (auto g = campaign.find("generation"); g != campaign.end() && g->is_number())
        generation = g->get<std::int64_t>();
    campaign["generation"] = generation + 1;

    std::int64_t window = DEFAULT_MAX_STAGNANT_GENERATIONS;
    if (const ojson* n = protocol_member(campaign, nullptr, "max_stagnant_generations"); n != nullptr && !n->is_null())
        window = whole_protocol_number(*n, "max_stagnant_generations");
    // A window of 0 or less compares the whole history, as a slice from -0 would.
    const std::size_t size = history.size();
    const std::size_t count = window > 0 ? static_cast<std::size_t>(window) : size;
    // With fewer entries than the window there is not enough history to judge: a window of 3
    // cannot stop the campaign before its third generation.
    bool stagnant = size >= count;
    // Compares the last count entries with the new signature, which is itself the last of them.
    // With 5 entries and a window of 3 it checks indexes 2, 3 and 4, and one difference ends the
    // loop. A window of 1 compares the signature only with itself, so it stops at the first
    // generation.
    for (std::size_t i = size - std::min(count, size); stagnant && i < size; ++i) stagnant = history[i] == signature;

    ojson stopped = nullptr;
    if (stagnant) {
        const std::string reason = "sin_evidencia_suficiente: frontera de Pareto sin mejora";
        // Rejected is a closed state, so a campaign stopped here cannot be resumed or cancelled
        // afterwards.
        campaign["state"] = STATE_REJECTED;
        campaign["stop_reason"] = reason;
        stopped = ojson{{"reason", reason}, {"generations", window}};
    }
    // The counter, the history and a possible rejection are stored in one save, before the events
    // that report them. The checkpoint event is written in both cases, after the early stop event
    // if there is one.
    repository_.save_campaign(campaign);
    if (!stopped.is_null()) repository_.append_event(campaign_id, "campaign_stopped_early", stopped);
    ojson checkpoint = ojson::object();
    checkpoint["generation"] = campaign["generation"];
    checkpoint["candidate_ids"] = campaign["population_ids"];
    repository_.append_event(campaign_id, "generation_checkpointed", checkpoint);
    return snapshot_of(campaign);
}

}  // namespace corvane::ai::tavine
