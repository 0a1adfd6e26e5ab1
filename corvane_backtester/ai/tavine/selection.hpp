#pragma once

// The semantic identity of a visual strategy (fingerprint, signature, distance), its complexity,
// and the selection of a campaign's population by Pareto frontier and structural diversity.
// Pure functions over strategies and candidate records in their JSON form.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::ai::tavine {

// Every object of the value in pre-order: an object, then the walks of its member values in
// member order; a list gives the walks of its items. Iterative, whatever the depth.
std::vector<const common::ojson*> walk_objects(const common::ojson& value);

// The first object of the walk whose `id` equals the text; null when none does.
const common::ojson* find_node(const common::ojson& root, std::string_view id);
common::ojson* find_node(common::ojson& root, std::string_view id);

// nodes (every object of the walk), indicators, rules, parameters (list lengths, 0 when absent)
// and condition_depth (the deepest rule condition; a `logic` adds one level over its inputs).
common::ojson strategy_complexity(const common::ojson& strategy);

// "sha256:..." of the strategy with every node id, and every reference to one, renamed by the
// order in which the ids first appear; two strategies that differ only in their ids share it.
// The JSON form is read through the builder's model first, so defaults count as written.
std::string semantic_fingerprint(const visual::StrategySpec& spec);
std::string semantic_fingerprint(const common::ojson& strategy);

// "indicator:{type}", "rule:{kind}", "condition:{type of when}", "action:{action}".
std::set<std::string> strategy_signature(const common::ojson& strategy);
// The Jaccard distance of the two signatures; 0.0 when both are empty.
double semantic_distance(const common::ojson& a, const common::ojson& b);

// The five objectives of a candidate, all maximised: net profit, minus the maximum drawdown %,
// profit factor, trade count, minus the complexity's nodes. None without an evaluation, or when
// the last evaluation's metrics lack net_profit, profit_factor or total_trades.
std::optional<std::vector<double>> candidate_objectives(const common::ojson& candidate);

// The candidates with objectives that no other one dominates, by candidate_id.
std::vector<common::ojson> pareto_frontier(const std::vector<common::ojson>& candidates);

// The first `limit` of the frontier, then the most distant of the rest (max-min distance, the
// earliest on a tie) until `limit` are chosen. Candidates without objectives never are.
std::vector<std::string> select_diverse_population(const std::vector<common::ojson>& candidates, std::size_t limit = 4);

}  // namespace corvane::ai::tavine
