/*
 * Assembles the JSON a model role receives, sends it in one structured call and turns the reported
 * usage into token records. Inputs are built field by field, so a member of a campaign or
 * candidate reaches the model only when it is named here. builder_ai_usage and role_consultation
 * write the token keys that usage_tokens later reads back. campaign_ai_tokens sums those records
 * afresh on each call, and only the tally of refused answers is kept as a running number.
 */
#include "corvane_backtester/ai/tavine/roles.hpp"

#include <algorithm>
#include <stdexcept>

#include "corvane_backtester/ai/tavine/evidence.hpp"

namespace corvane::ai::tavine {

using common::ojson;

namespace {

// A missing key, or a value that is not an object, reads as the shared static null, so lookups can
// be chained without checks. The result otherwise refers into `object`, which must outlive it.
const ojson& role_member(const ojson& object, const char* key) {
    static const ojson absent = nullptr;
    if (!object.is_object()) return absent;
    auto it = object.find(key);
    return it == object.end() ? absent : *it;
}

// Anything but an array counts as an empty list, so callers can loop over the result directly.
const ojson& role_list(const ojson& object, const char* key) {
    static const ojson empty = ojson::array();
    const ojson& value = role_member(object, key);
    return value.is_array() ? value : empty;
}

// The evidence digest of one evaluation record, null when it has none.
ojson role_evidence_of(const ojson& evaluation) { return role_member(evaluation, "evidence"); }

// A fractional count is cut toward zero (12.9 gives 12); null, text and booleans give 0.
std::int64_t role_count(const ojson& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_float()) return static_cast<std::int64_t>(value.get<double>());
    return 0;
}

// Null keeps "no count reported" apart from a real 0 in the stored record; the sums treat both as
// 0.
ojson role_optional_count(const std::optional<std::int64_t>& count) { return count ? ojson(*count) : ojson(nullptr); }

}  // namespace

// The views refer to string literals, so they stay valid for the whole run. "builder" throws here
// too, because its prompt is the header constant.
std::string_view role_system_prompt(std::string_view role) {
    if (role == "strategist")
        return "Eres el Estratega. Devuelve sólo tesis diversas y no propongas operaciones, código ni "
               "certificaciones. No solicites ni infieras holdout.";
    if (role == "critic")
        return "Eres el Crítico. Devuelve sólo una explicación causal basada en los IDs de evidencia entregados. "
               "Distingue observed, inferred y unknown; no propongas holdout.";
    if (role == "planner")
        return "Eres el Planificador. Devuelve sólo pruebas siguientes dentro del presupuesto; no elijas por "
               "beneficio aislado ni propongas mutaciones o certificaciones.";
    throw std::invalid_argument("Rol IA desconocido: " + std::string(role) + ".");
}

ojson builder_input(const ojson& campaign, const ojson& parent, const ojson& capability_manifest,
                    const ojson& visible_protocol) {
    // Members absent from the records are written as null rather than left out, so the input has
    // the same keys each time.
    ojson input = ojson::object();
    input["mission"] = role_member(campaign, "mission");
    input["parent_candidate"] = ojson{{"candidate_id", role_member(parent, "candidate_id")},
                                      {"strategy_spec", role_member(parent, "strategy_spec")},
                                      {"complexity", role_member(parent, "complexity")}};
    input["capability_manifest"] = capability_manifest;
    input["visible_experiment_policy"] = visible_protocol;
    return input;
}

ojson role_input(std::string_view role, const ojson& campaign, const std::vector<ojson>& candidates,
                 const ojson& visible_protocol, const ojson* candidate) {
    const ojson& population_ids = role_list(campaign, "population_ids");
    ojson population = ojson::array();
    for (const ojson& c : candidates) {
        const ojson& id = role_member(c, "candidate_id");
        // Membership decides who is included, but the order follows `candidates`, not
        // population_ids.
        if (std::find(population_ids.begin(), population_ids.end(), id) == population_ids.end()) continue;
        const ojson& evaluations = role_list(c, "evaluations");
        // Only the last evaluation is digested. The empty check must come first, since back() on
        // an empty array is undefined.
        population.push_back(
            ojson{{"candidate_id", id},
                  {"fingerprint", role_member(c, "fingerprint")},
                  {"complexity", role_member(c, "complexity")},
                  {"latest_evidence", evaluations.empty() ? ojson(nullptr) : role_evidence_of(evaluations.back())}});
    }
    ojson input = ojson::object();
    input["mission"] = role_member(campaign, "mission");
    input["protocol"] = visible_protocol;
    input["budget_usage"] = role_member(campaign, "budget_usage");
    input["population"] = std::move(population);
    input["role_constraints"] =
        ojson{{"holdout_visible", false}, {"may_modify_strategy", false}, {"must_cite_evidence_ids", role == "critic"}};
    // Without a candidate the key is left out altogether, not set to null.
    if (candidate != nullptr) {
        // One entry per evaluation, null where it has no evidence, so positions match the
        // evaluations list. The rest of each evaluation record is not copied.
        ojson evidence = ojson::array();
        for (const ojson& evaluation : role_list(*candidate, "evaluations"))
            evidence.push_back(role_evidence_of(evaluation));
        input["candidate"] = ojson{{"candidate_id", role_member(*candidate, "candidate_id")},
                                   {"strategy_spec", role_member(*candidate, "strategy_spec")},
                                   {"evaluations", std::move(evidence)}};
    }
    return input;
}

std::pair<ojson, ReasonerUsage> ask_role(const StructuredReasoner& reasoner, const std::string& model,
                                         std::string_view system, const ojson& input, const ojson& schema) {
    // The content is the input serialised to a string, not a nested object. The explicit array
    // call keeps the single message inside a list.
    const ojson messages = ojson::array({ojson{{"role", "user"}, {"content", common::dump_compact(input)}}});
    // Nothing is caught here: if the call throws, the caller gets no usage to record.
    return reasoner.complete_structured(model, std::string(system), messages, schema);
}

ojson builder_ai_usage(const ReasonerUsage& usage, const std::string& model) {
    return ojson{{"input_tokens", role_optional_count(usage.input_tokens)},
                 {"output_tokens", role_optional_count(usage.output_tokens)},
                 {"model", model}};
}

ojson role_consultation(std::string_view role, const std::string& model, const std::optional<std::string>& candidate_id,
                        const ReasonerUsage& usage, const ojson& output) {
    return ojson{{"role", std::string(role)},
                 {"model", model},
                 {"candidate_id", candidate_id ? ojson(*candidate_id) : ojson(nullptr)},
                 {"input_tokens", role_optional_count(usage.input_tokens)},
                 {"output_tokens", role_optional_count(usage.output_tokens)},
                 {"output", output}};
}

// A record of 1200 input tokens and null output tokens gives 1200. A null record gives 0, which
// covers candidates without ai_usage.
std::int64_t usage_tokens(const ojson& record) {
    return role_count(role_member(record, "input_tokens")) + role_count(role_member(record, "output_tokens"));
}

std::int64_t usage_tokens(const ReasonerUsage& usage) {
    return usage.input_tokens.value_or(0) + usage.output_tokens.value_or(0);
}

// Candidates with 1500 and 700 tokens, one consultation with 300 and a refused tally of 200 give
// 2700. A candidate left out of `candidates` is not counted, so pass the campaign's full list.
std::int64_t campaign_ai_tokens(const ojson& campaign, const std::vector<ojson>& candidates) {
    std::int64_t total = 0;
    for (const ojson& c : candidates) total += usage_tokens(role_member(c, "ai_usage"));
    for (const ojson& consultation : role_list(campaign, "ai_interventions")) total += usage_tokens(consultation);
    // The lookup takes a C string, which a string_view does not promise to be; the temporary
    // string lives until the call has returned.
    return total + role_count(role_member(campaign, std::string(REFUSED_ANSWER_TOKENS_KEY).c_str()));
}

// A campaign without the key starts from 0. Only the object in memory changes, so the caller has
// to save it.
void add_refused_answer_tokens(ojson& campaign, const ReasonerUsage& usage) {
    const std::string key(REFUSED_ANSWER_TOKENS_KEY);
    campaign[key] = role_count(role_member(campaign, key.c_str())) + usage_tokens(usage);
}

std::optional<std::int64_t> ai_token_limit(const ojson& campaign) {
    // Kept in a named local so that the limits and the iterator into them stay valid until the
    // value is copied out.
    const CampaignBudget budget = CampaignBudget::from_campaign(campaign);
    const auto& limits = budget.limits();
    auto it = limits.find("max_ai_tokens");
    if (it == limits.end()) return std::nullopt;
    return it->second;
}

}  // namespace corvane::ai::tavine
