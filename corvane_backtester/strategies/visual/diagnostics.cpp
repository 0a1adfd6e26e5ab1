/*
 * Proves facts about a strategy from the JSON of its rules, without any market data.
 * analyze_strategy hands the rules in list order to a StaticAnalysis, which first searches the
 * logic groups of a rule's "when" and then tries to reduce the whole condition to a constant.
 * Nodes are compared through semantic_key, so two of them match by content alone. Findings gather
 * in one list inside the object and leave it through take(). The fingerprints, by contrast, hash
 * the canonical text with its ids.
 */
#include "corvane_backtester/strategies/visual/diagnostics.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/strategies/visual/detail/json_access.hpp"

namespace corvane::visual {

using common::ojson;

namespace {

using detail::id_of;
using detail::text;

// Drops only the key spelled exactly "id". Keys such as "indicator_id" or "parameter_id" stay, so
// conditions that point at different indicators keep different keys.
ojson without_ids(const ojson& value) {
    if (value.is_array()) {
        ojson out = ojson::array();
        for (const auto& item : value) out.push_back(without_ids(item));
        return out;
    }
    if (!value.is_object()) return value;
    ojson out = ojson::object();
    for (auto it = value.begin(); it != value.end(); ++it)
        if (it.key() != "id") out[it.key()] = without_ids(it.value());
    return out;
}

bool is_logic(const ojson& node) { return node.is_object() && text(node, "type") == "logic"; }

// Falls back to one static empty array, so callers can hold the result as a reference, loop over
// it and test its size without asking whether "inputs" is there.
const ojson& inputs_of(const ojson& node) {
    static const ojson none = ojson::array();
    const auto it = node.find("inputs");
    return it != node.end() && it->is_array() ? *it : none;
}

// One end of an interval; strict means that the value itself is excluded, as with gt and lt.
struct Bound {
    double value;
    bool strict;
};

// A comparison of one term with a number, held as "term op value" with the term on the left.
struct Constraint {
    std::string op;
    double value;
};

// Whether a numeric literal ({"type": "literal", "value": <number>}) and its number.
std::optional<double> numeric_literal(const ojson& node) {
    // Only a number written in the node counts. A parameter_ref gives nullopt, so no contradiction
    // is claimed from a value that the condition does not show.
    if (!node.is_object() || text(node, "type") != "literal") return std::nullopt;
    const auto it = node.find("value");
    if (it == node.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Rewrites "number op term" as "term op number": 5 lt x becomes x gt 5. Any operator outside these
// four, eq among them, passes unchanged.
std::string mirrored(const std::string& op) {
    if (op == "gt") return "lt";
    if (op == "lt") return "gt";
    if (op == "gte") return "lte";
    if (op == "lte") return "gte";
    return op;
}

// Folds the constraints on one term into the set of required values and the tightest bound on each
// side, then asks whether any number is left. For gt 5 with lte 5 the lower bound is {5, strict}
// and the upper {5, not strict}: the values meet, but one end is open, so the answer is true.
// Operators other than eq, gt, gte, lt and lte are ignored.
bool contradicts(const std::vector<Constraint>& constraints) {
    std::set<double> equals;
    std::optional<Bound> lower, upper;
    for (const auto& c : constraints) {
        if (c.op == "eq") {
            equals.insert(c.value);
        } else if (c.op == "gt" || c.op == "gte") {
            const bool strict = c.op == "gt";
            // At an equal value the strict bound replaces the other, being the tighter one: gte 5
            // with gt 5 keeps gt 5.
            if (!lower || c.value > lower->value || (c.value == lower->value && strict)) lower = Bound{c.value, strict};
        } else if (c.op == "lt" || c.op == "lte") {
            const bool strict = c.op == "lt";
            if (!upper || c.value < upper->value || (c.value == upper->value && strict)) upper = Bound{c.value, strict};
        }
    }
    if (equals.size() > 1) return true;
    if (equals.size() == 1) {
        // With a single required value the bounds need only admit it. Lower against upper needs no
        // test then: if both admit v, they share v.
        const double v = *equals.begin();
        if (lower && (v < lower->value || (v == lower->value && lower->strict))) return true;
        if (upper && (v > upper->value || (v == upper->value && upper->strict))) return true;
        return false;
    }
    // Treats the term as continuous: gt 1 with lt 2 is no contradiction here, even for a term that
    // moves in whole steps.
    if (lower && upper)
        return lower->value > upper->value || (lower->value == upper->value && (lower->strict || upper->strict));
    return false;
}

// Collects the findings for one strategy. take() moves the list out, so it comes after the last
// call of rule().
class StaticAnalysis {
public:
    // Reports what it finds inside the condition first, then at most one verdict on the whole.
    // That verdict rests on "constant" nodes alone, so contradictory bounds by themselves do not
    // also mark the rule as unreachable.
    void rule(const ojson& rule, std::size_t index) {
        const auto when = rule.find("when");
        if (when == rule.end()) return;
        const std::string path = "rules[" + std::to_string(index) + "].when";
        group(*when, path);
        const std::optional<bool> truth = constant_truth(*when);
        if (!truth) return;
        const std::string name = text(rule, "name");
        if (*truth) {
            add("info", "STATIC_ALWAYS_TRUE_RULE", path, id_of(rule),
                "La regla «" + name + "» se cumple en cada evaluación.",
                "Confirma que una regla incondicional es realmente intencional.");
        } else {
            add("error", "STATIC_UNREACHABLE_RULE", path, id_of(rule), "La regla «" + name + "» nunca puede cumplirse.",
                "Corrige la contradicción o elimina la condición constante falsa.");
        }
    }

    std::vector<StaticDiagnostic> take() { return std::move(found_); }

private:
    // Checks one group and, through the recursion in the first loop, the groups nested in it, so
    // findings of inner groups come before the contradictions of the outer one. Any node that is
    // not logic ends the descent.
    void group(const ojson& node, const std::string& path) {
        if (!is_logic(node)) return;
        const ojson& inputs = inputs_of(node);
        std::vector<std::string> keys;
        keys.reserve(inputs.size());
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const std::string child_path = path + ".inputs[" + std::to_string(k) + "]";
            std::string key = semantic_key(inputs[k]);
            // Later copies are reported, each at its own path, and the first is left alone: for
            // inputs A, B, A only inputs[2] gets a warning.
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                add("warning", "STATIC_REDUNDANT_CONDITION", child_path, id_of(inputs[k]),
                    "Esta condición repite exactamente otra rama del mismo grupo.",
                    "Elimina la copia si no aporta una intención visual distinta.");
            }
            // A repeated key is pushed too, because the second loop pairs keys[k] with inputs[k].
            keys.push_back(std::move(key));
            group(inputs[k], child_path);
        }
        // Branches of an "or" are alternatives and may exclude each other, so the contradiction
        // checks below hold for "and" alone.
        if (text(node, "operator") != "and") return;

        std::set<std::string> positive, negative;
        std::map<std::string, std::vector<Constraint>> constraints;
        for (std::size_t k = 0; k < inputs.size(); ++k) {
            const ojson& child = inputs[k];
            // Only direct children count as required conditions. A nested group is neither opened
            // nor added to positive, so a "not" around a group never finds a match.
            if (!is_logic(child)) {
                positive.insert(keys[k]);
            } else if (text(child, "operator") == "not" && inputs_of(child).size() == 1) {
                negative.insert(semantic_key(inputs_of(child)[0]));
            }
            if (!child.is_object() || text(child, "type") != "compare") continue;
            const auto left = child.find("left");
            const auto right = child.find("right");
            if (left == child.end() || right == child.end()) continue;
            const std::string op = text(child, "operator");
            // The side that is not the literal names the term. "rsi gt 70" and "30 gt rsi" land in
            // one list, the second mirrored to "rsi lt 30", and together they leave no value.
            if (const auto number = numeric_literal(*right)) {
                constraints[semantic_key(*left)].push_back({op, *number});
            } else if (const auto number = numeric_literal(*left)) {
                constraints[semantic_key(*right)].push_back({mirrored(op), *number});
            }
        }
        const bool negated = std::any_of(positive.begin(), positive.end(),
                                         [&](const std::string& key) { return negative.count(key) > 0; });
        if (negated) {
            add("error", "STATIC_NEGATION_CONTRADICTION", path, id_of(node),
                "La conjunción exige una condición y su negación al mismo tiempo.",
                "Quita una de las dos ramas o cambia Y por O si esa era la intención.");
        }
        for (const auto& [term, list] : constraints) {
            if (!contradicts(list)) continue;
            add("error", "STATIC_BOUND_CONTRADICTION", path, id_of(node),
                "Los límites de esta conjunción no comparten ningún valor posible.",
                "Revisa los operadores y umbrales aplicados al mismo término.");
            // The finding names the group and not the term, so a second term would only repeat the
            // same code, path and id.
            break;
        }
    }

    // Evaluates a condition as far as constants decide it; nullopt means unknown. "or" over a true
    // constant and a compare is true, while "and" over the same two is unknown.
    static std::optional<bool> constant_truth(const ojson& node) {
        if (!node.is_object()) return std::nullopt;
        const std::string type = text(node, "type");
        if (type == "constant") {
            const auto it = node.find("value");
            if (it != node.end() && it->is_boolean()) return it->get<bool>();
            return std::nullopt;
        }
        if (type != "logic") return std::nullopt;
        const std::string op = text(node, "operator");
        const ojson& inputs = inputs_of(node);
        if (op == "not") {
            if (inputs.size() != 1) return std::nullopt;
            const auto inner = constant_truth(inputs[0]);
            return inner ? std::optional<bool>(!*inner) : std::nullopt;
        }
        if (op != "and" && op != "or") return std::nullopt;
        // `and` is decided by one false input, `or` by one true input; all-known the other way
        // decides too.
        const bool decisive = op == "or";
        // An empty group starts as not known, so it stays undecided instead of counting as true or
        // false.
        bool all_known = !inputs.empty();
        for (const auto& input : inputs) {
            const auto truth = constant_truth(input);
            if (truth && *truth == decisive) return decisive;
            if (!truth) all_known = false;
        }
        // No input was decisive and all are known, so all hold the opposite value: "and" over
        // trues is true, "or" over falses is false.
        if (all_known) return !decisive;
        return std::nullopt;
    }

    // Drops a finding whose code, path and node id are already listed; the text of the first one
    // stays.
    void add(const char* severity, const char* code, const std::string& path, std::optional<std::string> node_id,
             std::string message, const char* hint) {
        const auto same = [&](const StaticDiagnostic& d) {
            return d.code == code && d.path == path && d.node_id == node_id;
        };
        if (std::any_of(found_.begin(), found_.end(), same)) return;
        found_.push_back({severity, code, path, std::move(node_id), std::move(message), hint, "proven"});
    }

    std::vector<StaticDiagnostic> found_;
};

}  // namespace

// An absent node_id is written as null, so each finding has the same keys.
ojson StaticDiagnostic::to_dict() const {
    ojson out = ojson::object();
    out["severity"] = severity;
    out["code"] = code;
    out["path"] = path;
    out["node_id"] = node_id ? ojson(*node_id) : ojson();
    out["message"] = message;
    out["hint"] = hint;
    out["certainty"] = certainty;
    return out;
}

// Sorting is needed because ojson keeps insertion order: the same condition with its keys written
// in another order would give another text. Array order is kept, so "and" over A, B and over B, A
// have different keys.
std::string semantic_key(const ojson& node) { return common::dump_tight(sorted_keys(without_ids(node))); }

// A missing or non-array "rules" yields an empty result. The position in the list becomes the
// index in each path.
std::vector<StaticDiagnostic> analyze_strategy(const StrategySpec& spec) {
    StaticAnalysis analysis;
    const auto rules = spec.json.find("rules");
    if (rules != spec.json.end() && rules->is_array()) {
        for (std::size_t i = 0; i < rules->size(); ++i) analysis.rule((*rules)[i], i);
    }
    return analysis.take();
}

std::string strategy_fingerprint(const StrategySpec& spec) { return common::sha256_hex(canonical_json(spec)); }

// Only sorts and formats: defaults are not filled in here, so the stored JSON must already be the
// form that StrategySpec::from_json builds, or the hash will differ.
std::string strategy_fingerprint(const ojson& stored_spec) { return common::sha256_hex(canonical_json(stored_spec)); }

}  // namespace corvane::visual
