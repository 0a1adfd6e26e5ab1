/*
 * Reduces visual strategies to comparable values and picks a population from them. Walking a
 * strategy's JSON yields its size, a hash that ignores the chosen ids and a set of structural
 * labels, while a candidate's last evaluation yields five objectives. select_diverse_population
 * joins the two: it takes the Pareto frontier first, then fills the remaining places by distance
 * between label sets. Results are computed afresh from the arguments. The pointers from
 * walk_objects and find_node lead into the caller's JSON and last only as long as it does.
 */
#include "corvane_backtester/ai/tavine/selection.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "corvane_backtester/ai/tavine/repository.hpp"
#include "corvane_backtester/common/numbers.hpp"

namespace corvane::ai::tavine {

using common::ojson;

namespace {

std::size_t strategy_list_length(const ojson& strategy, const char* key) {
    if (!strategy.is_object()) return 0;
    auto it = strategy.find(key);
    return it != strategy.end() && it->is_array() ? it->size() : 0;
}

// Anything that is not a `logic` object counts as 1, even null. A logic over a plain condition and
// a second logic holding one plain condition gives 1 + max(1, 2) = 3; a logic without inputs gives
// 1. This recurses, so stack use grows with the nesting.
std::int64_t condition_depth_of(const ojson& condition) {
    if (!condition.is_object()) return 1;
    auto type = condition.find("type");
    if (type == condition.end() || !type->is_string() || type->get_ref<const std::string&>() != "logic") return 1;
    std::int64_t deepest = 0;
    auto inputs = condition.find("inputs");
    if (inputs != condition.end() && inputs->is_array()) {
        for (const ojson& input : *inputs) deepest = std::max(deepest, condition_depth_of(input));
    }
    return 1 + deepest;
}

// A value as Python's str() writes it in a signature entry.
std::string signature_text(const ojson& object, const char* key) {
    // A missing member and a null one give the same text, so they make the same label.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return "None";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
    if (it->is_number_float()) return common::py_repr(it->get<double>());
    return common::dump_compact(*it);
}

const ojson& strategy_list(const ojson& object, const char* key) {
    static const ojson empty = ojson::array();
    if (!object.is_object()) return empty;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : empty;
}

// Replaces whole string values that equal a known id, in whatever member they stand, so references
// change together with the `id` they name. Object keys are never renamed.
ojson with_aliases(const ojson& value, const std::map<std::string, std::string>& aliases) {
    if (value.is_string()) {
        auto found = aliases.find(value.get_ref<const std::string&>());
        return found == aliases.end() ? value : ojson(found->second);
    }
    if (value.is_array()) {
        ojson out = ojson::array();
        for (const ojson& item : value) out.push_back(with_aliases(item, aliases));
        return out;
    }
    if (value.is_object()) {
        ojson out = ojson::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = with_aliases(it.value(), aliases);
        return out;
    }
    return value;
}

std::optional<double> objective_number(const ojson& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// True when `a` is nowhere lower and somewhere higher, so equal vectors do not dominate each
// other. Both must have the same length, because the index runs over `a` alone.
bool objectives_dominate(const std::vector<double>& a, const std::vector<double>& b) {
    bool greater = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] < b[i]) return false;
        if (a[i] > b[i]) greater = true;
    }
    return greater;
}

std::string selection_candidate_id(const ojson& candidate) {
    auto it = candidate.find("candidate_id");
    return it != candidate.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sets {x, y, z} and {y, z, w} share 2 of 4 labels, giving 1 - 2/4 = 0.5. The early return for two
// empty sets avoids dividing zero by zero.
double signature_distance(const std::set<std::string>& a, const std::set<std::string>& b) {
    if (a.empty() && b.empty()) return 0.0;
    std::size_t shared = 0;
    for (const std::string& s : a) shared += b.count(s);
    const std::size_t joined = a.size() + b.size() - shared;
    return 1.0 - static_cast<double>(shared) / static_cast<double>(joined);
}

}  // namespace

// Uses its own stack in place of recursion. For {"a": {"b": {}}, "c": {}} the order is the root,
// a, b, c. The pointers refer into `value`, so a temporary must not be passed and the tree must
// not be restructured while they are in use.
std::vector<const ojson*> walk_objects(const ojson& value) {
    std::vector<const ojson*> out;
    std::vector<const ojson*> pending{&value};
    while (!pending.empty()) {
        const ojson* v = pending.back();
        pending.pop_back();
        if (v->is_object()) out.push_back(v);
        if (v->is_object() || v->is_array()) {
            // Children go on the stack last first, so they come off in their order.
            std::vector<const ojson*> children;
            children.reserve(v->size());
            for (auto it = v->begin(); it != v->end(); ++it) children.push_back(&*it);
            for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
        }
    }
    return out;
}

// The whole tree is walked before the search begins, so each lookup costs a full pass even when
// the match is near the root.
const ojson* find_node(const ojson& root, std::string_view id) {
    for (const ojson* node : walk_objects(root)) {
        auto it = node->find("id");
        if (it != node->end() && it->is_string() && it->get_ref<const std::string&>() == id) return node;
    }
    return nullptr;
}

// The cast is sound because `root` arrived as non-const. Adding or removing members or items in
// the tree can move nodes and leave the pointer dangling.
ojson* find_node(ojson& root, std::string_view id) {
    return const_cast<ojson*>(find_node(static_cast<const ojson&>(root), id));
}

ojson strategy_complexity(const ojson& strategy) {
    std::int64_t depth = 0;
    for (const ojson& rule : strategy_list(strategy, "rules")) {
        // A rule without `when` is read as null and still has depth 1, so condition_depth is 0
        // only when there are no rules.
        const ojson when = rule.is_object() ? rule.value("when", ojson(nullptr)) : ojson(nullptr);
        depth = std::max(depth, condition_depth_of(when));
    }
    ojson out = ojson::object();
    // The root counts as well: {"indicators": [{}, {}], "rules": [{"when": {}}]} has 1 + 2 + 1 + 1
    // = 5 nodes.
    out["nodes"] = walk_objects(strategy).size();
    out["indicators"] = strategy_list_length(strategy, "indicators");
    out["rules"] = strategy_list_length(strategy, "rules");
    out["parameters"] = strategy_list_length(strategy, "parameters");
    out["condition_depth"] = depth;
    return out;
}

std::string semantic_fingerprint(const visual::StrategySpec& spec) {
    std::map<std::string, std::string> aliases;
    for (const ojson* node : walk_objects(spec.json)) {
        auto it = node->find("id");
        if (it == node->end() || !it->is_string()) continue;
        const std::string& id = it->get_ref<const std::string&>();
        // The size is read before the insertion, so the first id becomes node_0 and the next new
        // one node_1; a repeated id keeps its first alias. Numbers follow the walk order, which is
        // settled before json_hash sorts the keys.
        if (aliases.count(id) == 0) aliases.emplace(id, "node_" + std::to_string(aliases.size()));
    }
    return json_hash(with_aliases(spec.json, aliases));
}

std::string semantic_fingerprint(const ojson& strategy) {
    return semantic_fingerprint(visual::StrategySpec::from_json(strategy));
}

// Being a set, it ignores repeats: two indicators of one type give one label. Only the type of
// `when` itself is taken, so conditions nested in a logic add nothing, and neither do parameter
// values.
std::set<std::string> strategy_signature(const ojson& strategy) {
    std::set<std::string> out;
    for (const ojson& indicator : strategy_list(strategy, "indicators")) {
        if (indicator.is_object()) out.insert("indicator:" + signature_text(indicator, "type"));
    }
    for (const ojson& rule : strategy_list(strategy, "rules")) {
        if (!rule.is_object()) continue;
        out.insert("rule:" + signature_text(rule, "kind"));
        auto when = rule.find("when");
        if (when != rule.end() && when->is_object()) out.insert("condition:" + signature_text(*when, "type"));
        for (const ojson& action : strategy_list(rule, "then")) {
            if (action.is_object()) out.insert("action:" + signature_text(action, "action"));
        }
    }
    return out;
}

double semantic_distance(const ojson& a, const ojson& b) {
    return signature_distance(strategy_signature(a), strategy_signature(b));
}

std::optional<std::vector<double>> candidate_objectives(const ojson& candidate) {
    const ojson& evaluations = strategy_list(candidate, "evaluations");
    // Only the last evaluation counts; an earlier one with complete metrics is not used instead.
    if (evaluations.empty() || !evaluations.back().is_object()) return std::nullopt;
    const ojson metrics = evaluations.back().value("metrics", ojson(nullptr));
    const auto net_profit = objective_number(metrics, "net_profit");
    const auto profit_factor = objective_number(metrics, "profit_factor");
    const auto trades = objective_number(metrics, "total_trades");
    if (!net_profit || !profit_factor || !trades) return std::nullopt;
    // Must follow the check above: three numbers found prove that `metrics` is an object, and
    // value() throws on anything else.
    const ojson drawdown = metrics.value("drawdown", ojson(nullptr));
    const ojson complexity = candidate.value("complexity", ojson(nullptr));
    // Costs are negated so that higher is better throughout: profit 1200, drawdown 8.5, factor
    // 1.6, 40 trades and 22 nodes give {1200, -8.5, 1.6, 40, -22}. A missing drawdown or node
    // count becomes 0 and does not drop the candidate.
    return std::vector<double>{*net_profit, -objective_number(drawdown, "max_drawdown_pct").value_or(0.0),
                               *profit_factor, *trades, -objective_number(complexity, "nodes").value_or(0.0)};
}

std::vector<ojson> pareto_frontier(const std::vector<ojson>& candidates) {
    // Holds pointers into `candidates`, so records are copied only once they make the frontier.
    std::vector<std::pair<const ojson*, std::vector<double>>> scored;
    for (const ojson& c : candidates) {
        if (auto objectives = candidate_objectives(c)) scored.emplace_back(&c, std::move(*objectives));
    }
    std::vector<ojson> out;
    for (const auto& [candidate, objectives] : scored) {
        // The scan also meets the candidate itself; the inequality test skips it, along with any
        // other with identical objectives, so ties all stay on the frontier.
        const bool dominated = std::any_of(scored.begin(), scored.end(), [&](const auto& other) {
            return other.second != objectives && objectives_dominate(other.second, objectives);
        });
        if (!dominated) out.push_back(*candidate);
    }
    // Ordering by id makes the result independent of the input order as long as ids differ. It
    // also decides which members select_diverse_population keeps when the frontier exceeds its
    // limit.
    std::stable_sort(out.begin(), out.end(), [](const ojson& a, const ojson& b) {
        return selection_candidate_id(a) < selection_candidate_id(b);
    });
    return out;
}

std::vector<std::string> select_diverse_population(const std::vector<ojson>& candidates, std::size_t limit) {
    const std::vector<ojson> frontier = pareto_frontier(candidates);
    std::vector<std::string> selected;
    std::vector<std::set<std::string>> selected_signatures;
    for (std::size_t i = 0; i < frontier.size() && selected.size() < limit; ++i) {
        selected.push_back(selection_candidate_id(frontier[i]));
        selected_signatures.push_back(strategy_signature(frontier[i].value("strategy_spec", ojson(nullptr))));
    }
    struct PoolEntry {
        std::string id;
        std::set<std::string> signature;
    };
    std::vector<PoolEntry> pool;
    for (const ojson& c : candidates) {
        const std::string id = selection_candidate_id(c);
        // Frontier members are recognised by id. Those cut off by the limit do enter the pool, but
        // the loop below does not run then, as the selection is already full.
        if (!candidate_objectives(c) || std::find(selected.begin(), selected.end(), id) != selected.end()) continue;
        pool.push_back({id, strategy_signature(c.value("strategy_spec", ojson(nullptr)))});
    }
    // Each round adds the entry whose nearest chosen neighbour is farthest away. Distances of 0.2
    // and 0.7 count as 0.2, so an entry with 0.4 and 0.5 wins with 0.4. Everything is measured
    // again each round, because the last pick may now be the nearest.
    while (!pool.empty() && selected.size() < limit) {
        std::size_t best = 0;
        // Below any real distance, so the first entry is taken even at distance 0; the strict
        // comparison then keeps the earliest on a tie.
        double best_distance = -1.0;
        for (std::size_t i = 0; i < pool.size(); ++i) {
            // 1.0 is the largest distance possible, so starting there never hides a closer
            // neighbour.
            double nearest = 1.0;
            for (const auto& s : selected_signatures)
                nearest = std::min(nearest, signature_distance(pool[i].signature, s));
            if (nearest > best_distance) {
                best_distance = nearest;
                best = i;
            }
        }
        selected.push_back(pool[best].id);
        // The signature is moved out before the entry is erased, and joins the set that the next
        // round measures against.
        selected_signatures.push_back(std::move(pool[best].signature));
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(best));
    }
    return selected;
}

}  // namespace corvane::ai::tavine
