/*
 * Edits a JSON copy of a strategy through a list of typed operations and can parse the result into
 * a StrategySpec. mutate_strategy_json copies the parent and passes each operation to
 * mutation_apply_one, which picks the branch or helper by the operation's name. Operations share
 * that one copy, so a later one sees what an earlier one did and their order matters. A refusal
 * leaves as an exception and the half-edited copy goes with it. apply_mutations parses and
 * diagnoses only the final result, so the states in between may be incomplete.
 */
#include "corvane_backtester/ai/tavine/mutations.hpp"

#include <algorithm>
#include <string>

#include "corvane_backtester/ai/tavine/errors.hpp"
#include "corvane_backtester/ai/tavine/selection.hpp"
#include "corvane_backtester/strategies/visual/diagnostics.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"

namespace corvane::ai::tavine {

using common::ojson;

namespace {

[[noreturn]] void refuse_mutation(const std::string& reason) { throw TavineLabProposalError(reason); }

// The payload's member, or null when the payload lacks it.
const ojson& mutation_payload_value(const MutationOperation& operation, const char* key) {
    // Static because the function returns a reference: a local null would be gone once the caller
    // reads it. A member that holds an explicit null looks the same to callers as a missing one.
    static const ojson absent = nullptr;
    if (!operation.payload.is_object()) return absent;
    auto it = operation.payload.find(key);
    return it == operation.payload.end() ? absent : *it;
}

// The strategy must be an object here, which mutate_strategy_json checks first. A missing key, or
// a value that is not an array, becomes an empty array, so callers can scan or append at once. The
// reference points into the strategy: use it before adding other keys.
ojson& mutation_list(ojson& strategy, const char* key) {
    ojson& list = strategy[key];
    if (!list.is_array()) list = ojson::array();
    return list;
}

// Every entry of the list whose id equals the target; the count removed.
std::size_t mutation_remove_by_id(ojson& list, const std::string& id) {
    // The survivors are moved to a new array in their old order, so no index shifts during the
    // scan. With ids a, b, a and target a, the list becomes [b] and the result is 2.
    ojson kept = ojson::array();
    std::size_t removed = 0;
    for (ojson& item : list) {
        // The order of the tests matters: operator[] on a mutable object would insert a missing
        // id, and get_ref throws when the value is not a string. Entries without a string id never
        // match and are kept.
        const bool match = item.is_object() && item.contains("id") && item["id"].is_string() &&
                           item["id"].get_ref<const std::string&>() == id;
        if (match)
            ++removed;
        else
            kept.push_back(std::move(item));
    }
    list = std::move(kept);
    return removed;
}

// Only direct entries of the named list are compared, so an id nested deeper counts as not found.
// A removal that matches nothing refuses the proposal instead of passing as a silent no-op.
void mutation_remove(ojson& strategy, const MutationOperation& operation, const char* list_key, const char* op_name,
                     const char* missing_reason) {
    if (!operation.target_node_id) refuse_mutation(std::string(op_name) + " requiere target_node_id.");
    if (mutation_remove_by_id(mutation_list(strategy, list_key), *operation.target_node_id) == 0)
        refuse_mutation(missing_reason);
}

// Payload and rule use different names for the same part: "condition" goes to "when" and "actions"
// to "then". The old value is replaced whole, not merged. Object and array are both accepted for
// either part; the finer shape is left to the parse in apply_mutations.
void mutation_replace_in_rule(ojson& strategy, const MutationOperation& operation, const char* payload_key,
                              const char* rule_key) {
    ojson* rule = operation.target_node_id ? find_node(strategy, *operation.target_node_id) : nullptr;
    const bool is_rule = rule != nullptr && rule->contains("type") && (*rule)["type"] == "rule";
    if (!is_rule) refuse_mutation("La operación requiere una regla objetivo existente.");
    const ojson& value = mutation_payload_value(operation, payload_key);
    if (!value.is_object() && !value.is_array())
        refuse_mutation(operation.op + " requiere payload." + payload_key + ".");
    (*rule)[rule_key] = value;
}

void mutation_change_parameter(ojson& strategy, const MutationOperation& operation) {
    ojson* node = operation.target_node_id ? find_node(strategy, *operation.target_node_id) : nullptr;
    const ojson& field = mutation_payload_value(operation, "field");
    // The field must be on the list as well as present in the node. For example "period_offset"
    // may be changed, while "period" is refused even if the node has it.
    const bool allowed =
        field.is_string() && std::find(SCALAR_MUTABLE_FIELDS.begin(), SCALAR_MUTABLE_FIELDS.end(),
                                       field.get_ref<const std::string&>()) != SCALAR_MUTABLE_FIELDS.end();
    // This refusal must precede the next lines: once past it, field is known to be a string and
    // node is not null.
    if (node == nullptr || !allowed) refuse_mutation("change_parameter usa un objetivo o campo no permitido.");
    const std::string& name = field.get_ref<const std::string&>();
    auto current = node->find(name);
    // No field is ever added, and a nested object or array cannot be overwritten through this
    // operation. A field that now holds null counts as scalar.
    if (current == node->end() || current->is_object() || current->is_array())
        refuse_mutation("change_parameter solo puede cambiar un campo escalar existente.");
    *current = mutation_payload_value(operation, "value");
}

ojson mutation_from_template(const MutationOperation& operation, std::size_t operation_count) {
    // The template replaces the whole strategy, so edits made before it would be lost and later
    // ones would no longer act on the parent. The count covers the whole proposal: with two
    // operations this refuses whichever place the template has.
    if (operation_count > 1) refuse_mutation("create_from_template no puede combinarse con otras mutaciones.");
    const ojson& template_id = mutation_payload_value(operation, "template_id");
    if (!template_id.is_string()) refuse_mutation("La plantilla solicitada no existe.");
    // Only the lookup failure is turned into a refusal; other exceptions from the builder pass
    // unchanged.
    try {
        return visual::build_template(template_id.get_ref<const std::string&>());
    } catch (const visual::VisualLookupError&) {
        refuse_mutation("La plantilla solicitada no existe.");
    }
}

void mutation_apply_one(ojson& strategy, const MutationOperation& operation, std::size_t operation_count) {
    const std::string& op = operation.op;
    if (op == "create_from_template") {
        strategy = mutation_from_template(operation, operation_count);
    } else if (op == "add_indicator" || op == "add_rule") {
        const bool indicator = op == "add_indicator";
        const ojson& value = mutation_payload_value(operation, indicator ? "indicator" : "rule");
        if (!value.is_object())
            refuse_mutation(indicator ? "add_indicator requiere payload.indicator."
                                      : "add_rule requiere payload.rule.");
        // The new entry goes to the end of the list. Its id is not compared with those already
        // there.
        mutation_list(strategy, indicator ? "indicators" : "rules").push_back(value);
    } else if (op == "remove_indicator") {
        mutation_remove(strategy, operation, "indicators", "remove_indicator",
                        "El indicador objetivo no existe en la candidata padre.");
    } else if (op == "remove_rule") {
        mutation_remove(strategy, operation, "rules", "remove_rule",
                        "La regla objetivo no existe en la candidata padre.");
    } else if (op == "replace_rule_condition") {
        mutation_replace_in_rule(strategy, operation, "condition", "when");
    } else if (op == "replace_rule_actions") {
        mutation_replace_in_rule(strategy, operation, "actions", "then");
    } else if (op == "change_parameter") {
        mutation_change_parameter(strategy, operation);
    } else if (op == "replace_execution_policy") {
        const ojson& value = mutation_payload_value(operation, "execution_policy");
        if (!value.is_object()) refuse_mutation("replace_execution_policy requiere payload.execution_policy.");
        // The policy is replaced, not merged: keys the payload leaves out are gone afterwards.
        strategy["execution_policy"] = value;
    } else {
        // The envelope's check admits only the nine names; anything else is never applied.
        refuse_mutation("Operación de mutación desconocida: " + op + ".");
    }
}

}  // namespace

ojson mutate_strategy_json(const ojson& parent_strategy, const std::vector<MutationOperation>& operations) {
    ojson strategy = parent_strategy;
    // Checked before the first operation because the helpers index the strategy by key. With an
    // empty operation list the copy is returned unchanged.
    if (!strategy.is_object()) refuse_mutation("La candidata padre no contiene una estrategia válida.");
    for (const MutationOperation& operation : operations) mutation_apply_one(strategy, operation, operations.size());
    return strategy;
}

visual::StrategySpec apply_mutations(const ojson& parent_strategy, const std::vector<MutationOperation>& operations) {
    const ojson mutated = mutate_strategy_json(parent_strategy, operations);
    visual::StrategySpec spec;
    // Both failures of the parse become the lab's own proposal error, with the parser's text kept
    // after the prefix.
    try {
        spec = visual::parse_strategy_spec(mutated);
    } catch (const visual::StrategySpecValidationError& e) {
        throw TavineLabProposalError(std::string("La propuesta completa no valida: ") + e.what());
    } catch (const visual::StrategyMigrationError& e) {
        throw TavineLabProposalError(std::string("La propuesta completa no valida: ") + e.what());
    }
    // Diagnostics of any other severity do not stop the proposal and are not passed on to the
    // caller.
    for (const visual::StaticDiagnostic& diagnostic : visual::analyze_strategy(spec)) {
        if (diagnostic.severity == "error")
            throw TavineLabProposalError("La propuesta contiene diagnósticos estáticos de error.");
    }
    return spec;
}

}  // namespace corvane::ai::tavine
