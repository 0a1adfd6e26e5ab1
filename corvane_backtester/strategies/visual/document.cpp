/*
 * Turns outside JSON into the typed spec and document, and these back into one canonical text.
 * Both from_json functions apply their limits before build_record, which gathers faults in a list;
 * any fault becomes a StrategySchemaError, so no half-built object gets out. A document passes its
 * inner spec on to StrategySpec::from_json, so the typed fields and spec.json are filled in one
 * place only.
 */
#include "corvane_backtester/strategies/visual/document.hpp"

#include <utility>
#include <vector>

#include "corvane_backtester/strategies/visual/errors.hpp"

namespace corvane::visual {

using common::ojson;

namespace {

std::string fault_text(const std::vector<SchemaFault>& faults) {
    std::string out;
    for (const auto& f : faults) out += (out.empty() ? "" : "; ") + path_text(f.path) + ": " + f.message;
    return out;
}

}  // namespace

// The base class is built before faults_, so the message is made from the list before the list is
// moved.
StrategySchemaError::StrategySchemaError(std::vector<SchemaFault> faults)
    : common::UnprocessableError(fault_text(faults)), faults_(std::move(faults)) {}

VisualStrategyWorkspaceTooLargeError::VisualStrategyWorkspaceTooLargeError()
    : common::UnprocessableError("El workspace supera el máximo de 1000000 bytes.") {}

StrategySpec StrategySpec::from_json(const ojson& input) {
    std::vector<SchemaFault> faults;
    // json_depth does not recurse, so it can measure any nesting. The limit has to hold before
    // recursive passes such as sorted_keys meet the form.
    if (json_depth(input) > MAX_SPEC_JSON_DEPTH) {
        faults.push_back(
            {{}, false, "La estrategia anida más de " + std::to_string(MAX_SPEC_JSON_DEPTH) + " niveles de JSON."});
        throw StrategySchemaError(std::move(faults));
    }
    ojson form = build_record("StrategySpec", input, {}, faults);
    if (!faults.empty()) throw StrategySchemaError(std::move(faults));
    StrategySpec spec;
    spec.id = form["id"].get<std::string>();
    spec.name = form["metadata"]["name"].get<std::string>();
    spec.symbol = form["symbol"].get<std::string>();
    spec.timeframe = {form["timeframe"]["unit"].get<std::string>(), form["timeframe"]["multiple"].get<long long>()};
    // Moved last, because the typed fields above are read from form.
    spec.json = std::move(form);
    return spec;
}

VisualStrategyDocument VisualStrategyDocument::from_json(const ojson& input) {
    if (input.is_object() && input.contains("workspace_json")) check_workspace_size(input["workspace_json"]);
    std::vector<SchemaFault> faults;
    // Checked here as well, since StrategySpec::from_json runs only after build_record has gone
    // through the whole document; the fault then carries the path of the inner field.
    if (input.is_object() && input.contains("strategy_spec_json") &&
        json_depth(input["strategy_spec_json"]) > MAX_SPEC_JSON_DEPTH) {
        faults.push_back({{std::string("strategy_spec_json")},
                          false,
                          "La estrategia anida más de " + std::to_string(MAX_SPEC_JSON_DEPTH) + " niveles de JSON."});
        throw StrategySchemaError(std::move(faults));
    }
    ojson form = build_record("VisualStrategyDocument", input, {}, faults);
    if (!faults.empty()) throw StrategySchemaError(std::move(faults));
    VisualStrategyDocument doc;
    doc.revision = form["revision"].get<long long>();
    if (form.contains("saved_at_utc")) doc.saved_at_utc = form["saved_at_utc"].get<std::string>();
    // The spec inside form has been through build_record already and goes through it again, so a
    // built form must itself be valid input.
    doc.spec = StrategySpec::from_json(form["strategy_spec_json"]);
    if (form.contains("workspace_json")) doc.workspace_json = form["workspace_json"];
    if (form.contains("authoring_metadata")) doc.authoring_metadata = form["authoring_metadata"];
    return doc;
}

// The version comes from the constant, as the struct holds none. Unset optional fields are left
// out, not written as null.
ojson VisualStrategyDocument::to_json() const {
    ojson out = ojson::object();
    out["schema_version"] = SCHEMA_VERSION;
    out["revision"] = revision;
    if (saved_at_utc) out["saved_at_utc"] = *saved_at_utc;
    out["strategy_spec_json"] = spec.json;
    if (workspace_json) out["workspace_json"] = *workspace_json;
    if (authoring_metadata) out["authoring_metadata"] = *authoring_metadata;
    return out;
}

// Sorts pairs of key and pointer, so no subtree is copied while sorting. Arrays keep their order.
ojson sorted_keys(const ojson& value) {
    if (value.is_array()) {
        ojson out = ojson::array();
        for (const auto& item : value) out.push_back(sorted_keys(item));
        return out;
    }
    if (!value.is_object()) return value;
    std::vector<std::pair<std::string, const ojson*>> items;
    items.reserve(value.size());
    for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(it.key(), &it.value());
    // std::string compares bytes, and UTF-8 byte order is code point order.
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ojson out = ojson::object();
    // Relies on ojson keeping insertion order.
    for (const auto& [key, item] : items) out[key] = sorted_keys(*item);
    return out;
}

std::string canonical_json(const ojson& form) { return common::dump_pretty(sorted_keys(form)) + "\n"; }
std::string canonical_json(const StrategySpec& spec) { return canonical_json(spec.json); }
std::string canonical_json(const VisualStrategyDocument& document) { return canonical_json(document.to_json()); }

// Each stack entry holds a node and the number of containers around it. For {"a": [1]} the object
// gives 1, the array 2, and the scalar is skipped, so the result is 2.
std::size_t json_depth(const ojson& value) {
    std::size_t deepest = 0;
    std::vector<std::pair<const ojson*, std::size_t>> stack{{&value, 0}};
    while (!stack.empty()) {
        // A copy, because pop_back and emplace_back would invalidate a reference into the stack.
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (!node->is_structured()) continue;
        deepest = std::max(deepest, depth + 1);
        for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
    }
    return deepest;
}

void check_workspace_size(const ojson& workspace) {
    if (workspace.is_null()) return;
    // Counts bytes, not characters; exactly MAX_WORKSPACE_BYTES still passes.
    if (common::dump_compact(workspace).size() > MAX_WORKSPACE_BYTES) throw VisualStrategyWorkspaceTooLargeError();
}

}  // namespace corvane::visual
