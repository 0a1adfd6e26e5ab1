/*
 * Keeps a campaign's budget and turns a finished backtest into a compact evidence digest and a
 * gate decision. CampaignBudget reads limits and usage from the campaign document, checks each
 * reservation against them and gives the usage back as JSON. TraceSummary accumulates rule and
 * action counts record by record, either during a run or from a stored trace, and
 * build_evidence_digest joins its top entries with selected metrics, diagnostics and complexity.
 * evaluate_gates compares the metrics with the protocol's thresholds. Missing metrics become null
 * in the digest but fail a gate that needs them.
 */
#include "corvane_backtester/ai/tavine/evidence.hpp"

#include <algorithm>
#include <cmath>

#include "corvane_backtester/common/numbers.hpp"

namespace corvane::ai::tavine {

using common::ojson;

namespace {

// A budget value as a whole number, as int() would take it (a fraction is cut toward zero).
std::optional<std::int64_t> budget_whole_number(const ojson& v) {
    // Booleans count as numbers here: true is 1 and false is 0.
    if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double x = v.get<double>();
        // The bound lies just under 2^63 (about 9.22e18), because casting a double outside the
        // int64 range is undefined. Below it, 2.9 gives 2 and -2.9 gives -2.
        if (!std::isfinite(x) || std::fabs(x) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(x));
    }
    if (v.is_string()) {
        const auto parsed = common::parse_py_int(v.get<std::string>());
        if (parsed) return static_cast<std::int64_t>(*parsed);
    }
    return std::nullopt;
}

// Names the offending key in the error, so that a bad entry can be found in the campaign document.
std::int64_t budget_value_or_throw(const std::string& key, const ojson& v) {
    const auto n = budget_whole_number(v);
    if (!n) throw std::invalid_argument("El presupuesto de la campaña no es válido en '" + key + "'.");
    return *n;
}

// The id of a trace entry as text; "unknown" when it has none.
std::string trace_entry_id(const ojson& entry) {
    auto it = entry.find("id");
    if (it == entry.end() || it->is_null()) return "unknown";
    if (it->is_string()) return it->get<std::string>();
    // An id that is not text is written as JSON, so the number 7 shares its counter with the text
    // "7".
    return common::dump_compact(*it);
}

// Only a real boolean true sets the flag; 1 or "true" does not.
bool trace_flag_set(const ojson& entry, const char* key) {
    auto it = entry.find(key);
    return it != entry.end() && it->is_boolean() && it->get<bool>();
}

// Gives null both for a missing key and for metrics that are not an object, so lookups can be
// chained without checks, as max_drawdown_of does.
ojson digest_metric(const ojson& metrics, const char* key) {
    if (!metrics.is_object()) return nullptr;
    auto it = metrics.find(key);
    return it == metrics.end() ? ojson(nullptr) : *it;
}

ojson max_drawdown_of(const ojson& metrics) {
    const ojson drawdown = digest_metric(metrics, "drawdown");
    return digest_metric(drawdown, "max_drawdown_pct");
}

// Falls back to an empty object, so that the digest's breakdowns are objects even when the metrics
// lack them.
ojson breakdown_of(const ojson& metrics, const char* key) {
    const ojson v = digest_metric(metrics, key);
    return v.is_object() ? v : ojson::object();
}

// Null or text gives no number, which evaluate_gates treats as a failed gate and not as zero.
std::optional<double> gate_metric_number(const ojson& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

// The gate's value as the protocol wrote it: whole numbers without a point, others shortest.
std::string gate_text(const ojson& v) {
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    return common::py_repr(v.get<double>());
}

}  // namespace

// Tolerates a missing protocol, budget or usage, each of which reads as empty, but throws
// std::invalid_argument for an entry that is no whole number. The budget then starts from the
// stored usage, so earlier reservations still count.
CampaignBudget CampaignBudget::from_campaign(const ojson& campaign) {
    CampaignBudget out;
    const ojson protocol = campaign.is_object() ? campaign.value("protocol", ojson::object()) : ojson::object();
    const ojson budget = protocol.is_object() ? protocol.value("budget", ojson::object()) : ojson::object();
    if (budget.is_object()) {
        for (auto it = budget.begin(); it != budget.end(); ++it) {
            // A null limit means no limit, and keys without the "max_" prefix are not limits.
            // Usage below has no such exception: a null amount there throws.
            if (it.key().rfind("max_", 0) != 0 || it.value().is_null()) continue;
            out.limits_[it.key()] = budget_value_or_throw(it.key(), it.value());
        }
    }
    const ojson usage = campaign.is_object() ? campaign.value("budget_usage", ojson::object()) : ojson::object();
    if (usage.is_object()) {
        for (auto it = usage.begin(); it != usage.end(); ++it)
            out.used_.emplace_back(it.key(), budget_value_or_throw(it.key(), it.value()));
    }
    return out;
}

// Checks first and changes the count last, so a refused reservation leaves the usage as it was.
// With a limit of 10 and 8 used, an amount of 2 is accepted and reaches 10, while 3 throws with
// "8/10" in the message.
void CampaignBudget::reserve(std::string_view resource, std::int64_t amount) {
    if (amount <= 0) throw std::invalid_argument("La reserva debe ser positiva.");
    auto used = std::find_if(used_.begin(), used_.end(), [&](const auto& e) { return e.first == resource; });
    const std::int64_t current = used == used_.end() ? 0 : used->second;
    // The limit for a resource is stored under "max_" plus its name. A resource without one is
    // still counted, but never refused.
    auto limit = limits_.find("max_" + std::string(resource));
    if (limit != limits_.end() && current + amount > limit->second) {
        throw CampaignBudgetExceededError("Presupuesto de " + std::string(resource) + " agotado (" +
                                          std::to_string(current) + "/" + std::to_string(limit->second) + ").");
    }
    // A resource used for the first time is appended, which keeps the stored order of the others
    // when to_dict() writes them back.
    if (used == used_.end()) {
        used_.emplace_back(std::string(resource), amount);
    } else {
        used->second = current + amount;
    }
}

ojson CampaignBudget::to_dict() const {
    ojson out = ojson::object();
    for (const auto& [name, amount] : used_) out[name] = amount;
    return out;
}

// Adds one trace record to the running totals. The record counts even when its rules and actions
// are malformed; entries that are not objects are skipped, and those without an id gather under
// "unknown".
void TraceSummary::add_record(const ojson& rules, const ojson& actions) {
    ++records_;
    if (rules.is_array()) {
        for (const ojson& rule : rules) {
            if (!rule.is_object()) continue;
            RuleCount& c = rules_[trace_entry_id(rule)];
            ++c.evaluations;
            if (trace_flag_set(rule, "triggered")) ++c.signals;
        }
    }
    if (actions.is_array()) {
        for (const ojson& action : actions) {
            if (!action.is_object()) continue;
            ActionCount& c = actions_[trace_entry_id(action)];
            ++c.attempts;
            if (trace_flag_set(action, "rejected")) ++c.rejections;
        }
    }
}

ojson TraceSummary::to_json() const {
    // The maps iterate ids in ascending order, and the stable sorts keep it among equal counts.
    std::vector<std::pair<std::string, RuleCount>> rules(rules_.begin(), rules_.end());
    // Sorting comes before the cut below, so the rules that signalled most are kept. Actions are
    // ranked by attempts, not by rejections.
    std::stable_sort(rules.begin(), rules.end(),
                     [](const auto& a, const auto& b) { return a.second.signals > b.second.signals; });
    std::vector<std::pair<std::string, ActionCount>> actions(actions_.begin(), actions_.end());
    std::stable_sort(actions.begin(), actions.end(),
                     [](const auto& a, const auto& b) { return a.second.attempts > b.second.attempts; });
    ojson top_rules = ojson::array();
    for (std::size_t i = 0; i < rules.size() && i < DIGEST_MAX_RULES; ++i) {
        const auto& [id, c] = rules[i];
        ojson entry = ojson::object();
        entry["node_id"] = id;
        entry["evaluations"] = c.evaluations;
        entry["signals"] = c.signals;
        // 3 signals in 12 evaluations give 0.25; the test avoids a division by zero.
        entry["signal_rate"] =
            c.evaluations > 0 ? static_cast<double>(c.signals) / static_cast<double>(c.evaluations) : 0.0;
        top_rules.push_back(std::move(entry));
    }
    ojson top_actions = ojson::array();
    for (std::size_t i = 0; i < actions.size() && i < DIGEST_MAX_ACTIONS; ++i) {
        const auto& [id, c] = actions[i];
        ojson entry = ojson::object();
        entry["node_id"] = id;
        entry["attempts"] = c.attempts;
        entry["rejections"] = c.rejections;
        top_actions.push_back(std::move(entry));
    }
    ojson out = ojson::object();
    // Counts every record added, not just those behind the entries that survive the cut.
    out["trace_records"] = records_;
    out["top_rules"] = std::move(top_rules);
    out["actions"] = std::move(top_actions);
    return out;
}

// Each key is written even when the metric is missing, with null as its value, so the digest keeps
// one shape for every run. The drawdown is lifted out of its nested object to the top level.
ojson compact_metrics(const ojson& metrics) {
    ojson out = ojson::object();
    for (const char* key : {"total_trades", "net_profit", "net_profit_pct", "profit_factor", "expectancy", "win_rate",
                            "sharpe_annualized", "exposure_pct"})
        out[key] = digest_metric(metrics, key);
    out["max_drawdown_pct"] = max_drawdown_of(metrics);
    return out;
}

ojson build_evidence_digest(const ojson& metrics, const TraceSummary& trace, const ojson& diagnostics,
                            const ojson& complexity, const ojson& semantic_diff) {
    ojson breakdowns = ojson::object();
    breakdowns["by_hour_of_day_utc"] = breakdown_of(metrics, "by_hour_of_day_utc");
    breakdowns["by_day_of_week"] = breakdown_of(metrics, "by_day_of_week");
    ojson first_diagnostics = ojson::array();
    if (diagnostics.is_array()) {
        // Takes the first diagnostics in the order given, without ranking them by severity.
        for (std::size_t i = 0; i < diagnostics.size() && i < DIGEST_MAX_DIAGNOSTICS; ++i)
            first_diagnostics.push_back(diagnostics[i]);
    }
    ojson out = ojson::object();
    out["metrics"] = compact_metrics(metrics);
    out["by_direction_or_session"] = std::move(breakdowns);
    out["causal_trace"] = trace.to_json();
    out["diagnostics"] = std::move(first_diagnostics);
    out["complexity"] = complexity;
    out["semantic_diff"] = semantic_diff;
    return out;
}

ojson build_evidence_digest(const ojson& metrics, const ojson& trace, const ojson& diagnostics, const ojson& complexity,
                            const ojson& semantic_diff) {
    // Recounts a stored trace into a TraceSummary, whose type then selects the other overload, so
    // both paths build the digest with the same code.
    TraceSummary summary;
    if (trace.is_array()) {
        for (const ojson& record : trace) {
            if (!record.is_object()) continue;
            summary.add_record(record.value("rules", ojson::array()), record.value("actions", ojson::array()));
        }
    }
    return build_evidence_digest(metrics, summary, diagnostics, complexity, semantic_diff);
}

// Every gate that is set gets checked, even after one has failed, so `reasons` lists all the
// failures in a fixed order. A value equal to its threshold passes: a profit factor of 1.2 meets a
// minimum of 1.2.
GateDecision evaluate_gates(const ojson& metrics, const ojson& gates) {
    GateDecision out;
    // Gates that are not an object mean that none are set, so the candidate passes without
    // reasons.
    if (!gates.is_object()) {
        out.decision = "pass";
        return out;
    }
    // A missing or null gate is simply not applied, but one of another type throws, so that a
    // mistyped threshold cannot pass unnoticed.
    const auto gate = [&](const char* key) -> const ojson* {
        auto it = gates.find(key);
        if (it == gates.end() || it->is_null()) return nullptr;
        if (!it->is_number()) throw std::invalid_argument("La compuerta '" + std::string(key) + "' no es un número.");
        return &*it;
    };
    if (const ojson* g = gate("min_trades")) {
        const auto trades = gate_metric_number(digest_metric(metrics, "total_trades"));
        const auto minimum = budget_whole_number(*g);
        // Both sides are cut to whole numbers: a gate of 30.7 asks for 30 trades, though the
        // reason still shows 30.7. A gate that does not fit a whole number fails the candidate.
        if (!trades || !minimum || static_cast<std::int64_t>(std::trunc(*trades)) < *minimum)
            out.reasons.push_back("total_trades<" + gate_text(*g));
    }
    if (const ojson* g = gate("min_profit_factor")) {
        const auto pf = gate_metric_number(digest_metric(metrics, "profit_factor"));
        if (!pf || *pf < g->get<double>()) out.reasons.push_back("profit_factor<" + gate_text(*g));
    }
    if (const ojson* g = gate("min_expectancy")) {
        const auto expectancy = gate_metric_number(digest_metric(metrics, "expectancy"));
        if (!expectancy || *expectancy < g->get<double>()) out.reasons.push_back("expectancy<" + gate_text(*g));
    }
    if (const ojson* g = gate("max_drawdown_pct")) {
        const auto dd = gate_metric_number(max_drawdown_of(metrics));
        // The one upper bound among the gates: a limit of 20 fails a drawdown figure of 20.1 and
        // accepts 20.
        if (!dd || *dd > g->get<double>()) out.reasons.push_back("max_drawdown_pct>" + gate_text(*g));
    }
    out.decision = out.reasons.empty() ? "pass" : "fail";
    return out;
}

}  // namespace corvane::ai::tavine
