/*
 * Compares two stored runs and saves the outcome as a JSON file. Manifests and specs are checked
 * first, and unlike runs are refused before anything is counted or written. Metrics, spec
 * differences and trace counts are then gathered for each side and joined with an identity whose
 * hash names the file. The left run is the baseline throughout: deltas are right minus left, and
 * "added" means present only on the right.
 */
#include "corvane_backtester/strategies/visual/comparison.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/strategies/visual/diagnostics.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"

namespace corvane::visual {

namespace fs = std::filesystem;
using common::ojson;

namespace {

// Manifest fields that must be equal in both runs. The same list is copied into the result's
// "range" and so enters the hashed identity: adding or removing a field here also changes the ids
// of later comparisons.
constexpr std::array<const char*, 7> kRangeFields{"symbol", "timeframe",        "mode",           "start",
                                                  "end",    "account_currency", "initial_balance"};
constexpr std::array<const char*, 5> kMetricKeys{"total_trades", "net_profit", "net_profit_pct", "profit_factor",
                                                 "win_rate"};
// Trace records asked for in one read. count_trace follows the offsets from page to page, so this
// sets the size of a read and not how much is counted.
constexpr std::int64_t kTracePage = 2000;

// An absent key, an explicit null and a parent that is not an object all read as null. Two
// manifests that both lack a field therefore count as equal in it.
ojson field_or_null(const ojson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? ojson(nullptr) : *it;
}

// A file the run does not hold reads as `missing`; a damaged one still fails.
ojson run_json_or(const fs::path& file, ojson missing) {
    try {
        return engine::read_run_json(file);
    } catch (const engine::RunFileNotFoundError&) {
        return missing;
    }
}

// Booleans and numeric strings are not numbers here, so such a metric gets a null delta.
bool is_plain_number(const ojson& v) { return v.is_number(); }

// Right minus left, or null when either side is missing or not a number. Two integers stay an
// integer: 40 and 52 trades give 12, not 12.0. One integer and one fraction are subtracted as
// doubles: 2 and 1.5 give -0.5.
ojson difference(const ojson& left, const ojson& right) {
    if (!is_plain_number(left) || !is_plain_number(right)) return nullptr;
    if (left.is_number_integer() && right.is_number_integer()) {
        return ojson(right.get<std::int64_t>() - left.get<std::int64_t>());
    }
    return ojson(right.get<double>() - left.get<double>());
}

// Totals over the whole trace of one run, filled by count_trace and only read afterwards.
struct TraceCounts {
    // Action key -> {action, executed, rejected, omitted}; std::map keeps the keys ascending.
    std::map<std::string, ojson> actions;
    // Event name -> number of times it was seen.
    ojson broker_events = ojson::object();
    // The count of "fill" events again as a plain number; zero makes the caller estimate fills
    // from closed trades.
    std::int64_t fills = 0;
};

// Anything but a string reads as empty, which callers take as the sign to try their next fallback.
std::string text_or_empty(const ojson& entry, const char* key) {
    const ojson v = field_or_null(entry, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Walks the trace page by page and adds up what each action and broker event did. Records whose
// "actions" or "broker_events" is not an array add nothing for that part, so incomplete records do
// not stop the count.
TraceCounts count_trace(const fs::path& run_dir) {
    TraceCounts counts;
    std::int64_t offset = 0;
    for (;;) {
        const ojson page = engine::load_visual_trace(run_dir, std::nullopt, std::nullopt, offset, kTracePage);
        for (const ojson& record : page.value("records", ojson::array())) {
            const ojson actions = field_or_null(record, "actions");
            if (actions.is_array()) {
                for (const ojson& entry : actions) {
                    // Entries are grouped by id, then by action name, then under "unknown".
                    // Entries without an id that share an action name are thus counted together.
                    std::string key = text_or_empty(entry, "id");
                    if (key.empty()) key = text_or_empty(entry, "action");
                    if (key.empty()) key = "unknown";
                    // try_emplace leaves an existing entry alone, so the zeros are set only once
                    // per key and "action" stays that of the first entry seen.
                    auto [it, fresh] = counts.actions.try_emplace(key);
                    if (fresh) {
                        it->second = ojson{{"action", field_or_null(entry, "action")},
                                           {"executed", 0},
                                           {"rejected", 0},
                                           {"omitted", 0}};
                    }
                    // Only a literal true counts. Executed wins over rejected, and an entry with
                    // neither flag set is omitted, so each entry adds to exactly one bucket.
                    const bool executed = field_or_null(entry, "executed") == ojson(true);
                    const bool rejected = field_or_null(entry, "rejected") == ojson(true);
                    const char* bucket = executed ? "executed" : (rejected ? "rejected" : "omitted");
                    it->second[bucket] = it->second[bucket].get<std::int64_t>() + 1;
                }
            }
            const ojson events = field_or_null(record, "broker_events");
            if (events.is_array()) {
                for (const ojson& event : events) {
                    std::string name = text_or_empty(event, "event");
                    if (name.empty()) name = "unknown";
                    if (name == "fill") ++counts.fills;
                    // A name not seen before is inserted as null, which the next line turns into
                    // 1.
                    ojson& n = counts.broker_events[name];
                    n = n.is_null() ? ojson(1) : ojson(n.get<std::int64_t>() + 1);
                }
            }
        }
        const ojson next = page.value("next_offset", ojson(nullptr));
        // The next offset must be an integer and must move forward. At offset 2000, a next_offset
        // of null or of 2000 ends the loop; without the second test a repeated offset would loop
        // forever.
        if (!next.is_number_integer() || next.get<std::int64_t>() <= offset) break;
        offset = next.get<std::int64_t>();
    }
    return counts;
}

// A run with no trades file counts as zero trades, the same as one with an empty list.
std::int64_t closed_trade_count(const fs::path& run_dir) {
    const ojson trades = run_json_or(run_dir / engine::TRADES_JSON_FILE, ojson::array());
    return trades.is_array() ? static_cast<std::int64_t>(trades.size()) : 0;
}

// Rules are matched by id but reported by name; a rule without a name shows its id.
std::string rule_label(const ojson& rule) {
    const std::string name = text_or_empty(rule, "name");
    return name.empty() ? text_or_empty(rule, "id") : name;
}

// Nodes of `key` in the spec's list, matched by `match` (id for rules, name for parameters).
std::vector<std::pair<std::string, const ojson*>> keyed(const ojson& spec, const char* list, const char* match) {
    std::vector<std::pair<std::string, const ojson*>> out;
    if (!spec.is_object() || !spec.contains(list) || !spec[list].is_array()) return out;
    const ojson& items = spec[list];
    // The pointers refer into `spec`, which must outlive the returned list. Items without the
    // match field are kept under the empty key.
    for (const ojson& item : items) out.emplace_back(text_or_empty(item, match), &item);
    return out;
}

// With duplicate keys the first one in list order is found. The result is nullptr when the key is
// absent.
const ojson* find_keyed(const std::vector<std::pair<std::string, const ojson*>>& items, const std::string& key) {
    for (const auto& [k, node] : items) {
        if (k == key) return node;
    }
    return nullptr;
}

// Matches items by key and calls a matched pair changed when their semantic_key results differ.
// With rules a, b on the left and b, c on the right, c is added, a is removed, and b is compared.
// Parameters are matched by name, so a renamed one shows as one removal and one addition.
ojson spec_changes(const ojson& left, const ojson& right) {
    ojson rules_added = ojson::array(), rules_removed = ojson::array(), rules_changed = ojson::array();
    const auto left_rules = keyed(left, "rules", "id");
    const auto right_rules = keyed(right, "rules", "id");
    for (const auto& [id, rule] : right_rules) {
        const ojson* before = find_keyed(left_rules, id);
        if (!before) {
            rules_added.push_back(rule_label(*rule));
        } else if (semantic_key(*before) != semantic_key(*rule)) {
            rules_changed.push_back(rule_label(*rule));
        }
    }
    for (const auto& [id, rule] : left_rules) {
        if (!find_keyed(right_rules, id)) rules_removed.push_back(rule_label(*rule));
    }

    std::vector<std::string> added, removed, changed;
    const auto left_params = keyed(left, "parameters", "name");
    const auto right_params = keyed(right, "parameters", "name");
    for (const auto& [name, param] : right_params) {
        const ojson* before = find_keyed(left_params, name);
        if (!before) {
            added.push_back(name);
        } else if (semantic_key(*before) != semantic_key(*param)) {
            changed.push_back(name);
        }
    }
    for (const auto& [name, param] : left_params) {
        if (!find_keyed(right_params, name)) removed.push_back(name);
    }
    // Parameter names are sorted and listed once, while rule labels keep the order of their spec.
    // Sorting must come first, since std::unique drops only neighbouring duplicates.
    auto sorted_list = [](std::vector<std::string> names) {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        ojson out = ojson::array();
        for (auto& n : names) out.push_back(std::move(n));
        return out;
    };
    ojson out;
    out["rules_added"] = std::move(rules_added);
    out["rules_removed"] = std::move(rules_removed);
    out["rules_changed"] = std::move(rules_changed);
    out["parameters_added"] = sorted_list(std::move(added));
    out["parameters_removed"] = sorted_list(std::move(removed));
    out["parameters_changed"] = sorted_list(std::move(changed));
    return out;
}

// One side's part of the hashed identity. The fingerprint is taken from the stored spec, so it
// enters the comparison id along with the run id and revision.
ojson side_identity(std::string_view run_id, const ojson& manifest, const ojson& spec) {
    ojson out;
    out["run_id"] = std::string(run_id);
    out["schema_version"] = field_or_null(spec, "schema_version");
    out["revision"] = field_or_null(manifest, "strategy_revision");
    out["fingerprint"] = strategy_fingerprint(spec);
    return out;
}

// A missing spec file is read as an empty object, so it is refused in the same way as a stored
// null or {}.
bool is_empty_spec(const ojson& spec) { return spec.is_null() || (spec.is_object() && spec.empty()); }

}  // namespace

ojson compare_backtest_runs(const fs::path& results_root, std::string_view left_run_id, std::string_view right_run_id) {
    const fs::path left_dir = results_root / std::string(left_run_id);
    const fs::path right_dir = results_root / std::string(right_run_id);
    const ojson left_manifest = engine::load_manifest(left_dir);
    const ojson right_manifest = engine::load_manifest(right_dir);

    // All differing fields are collected before throwing, so the message names them together, as
    // in "start, end".
    std::string differing;
    for (const char* field : kRangeFields) {
        if (field_or_null(left_manifest, field) != field_or_null(right_manifest, field)) {
            differing += (differing.empty() ? "" : ", ") + std::string(field);
        }
    }
    if (!differing.empty()) {
        throw common::ConflictError(
            "Los backtests deben usar exactamente el mismo rango y configuración base; difieren: " + differing + ".");
    }
    if (field_or_null(left_manifest, "strategy_id") != field_or_null(right_manifest, "strategy_id")) {
        throw common::ConflictError("Los backtests deben pertenecer a la misma estrategia visual.");
    }
    const ojson left_spec = run_json_or(left_dir / engine::STRATEGY_SPEC_FILE, ojson::object());
    const ojson right_spec = run_json_or(right_dir / engine::STRATEGY_SPEC_FILE, ojson::object());
    if (is_empty_spec(left_spec) || is_empty_spec(right_spec)) {
        throw common::ConflictError("Ambos backtests deben conservar su StrategySpec visual.");
    }

    // Metrics are optional, unlike the spec: with no file, that side's values and the deltas
    // become null and the comparison goes on.
    const ojson left_metrics = run_json_or(left_dir / engine::METRICS_FILE, ojson::object());
    const ojson right_metrics = run_json_or(right_dir / engine::METRICS_FILE, ojson::object());
    ojson metrics;
    for (const char* key : kMetricKeys) {
        const ojson l = field_or_null(left_metrics, key);
        const ojson r = field_or_null(right_metrics, key);
        metrics[key] = ojson{{"left", l}, {"right", r}, {"delta", difference(l, r)}};
    }

    const TraceCounts left_counts = count_trace(left_dir);
    const TraceCounts right_counts = count_trace(right_dir);
    auto executed_sum = [](const TraceCounts& counts) {
        std::int64_t sum = 0;
        for (const auto& [key, c] : counts.actions) sum += c["executed"].get<std::int64_t>();
        return sum;
    };
    ojson action_differences = ojson::array();
    {
        // The union of both sides' keys in ascending order; the bool is only a placeholder. This
        // also reaches actions that appear in one run alone.
        std::map<std::string, bool> keys;
        for (const auto& [key, c] : left_counts.actions) keys[key] = true;
        for (const auto& [key, c] : right_counts.actions) keys[key] = true;
        for (const auto& [key, unused] : keys) {
            const auto l = left_counts.actions.find(key);
            const auto r = right_counts.actions.find(key);
            // An action absent from one run is shown as {}. It can never equal a set of counts, so
            // an action seen in one run only is always listed, while equal counts on both sides
            // are left out.
            const ojson lc = l == left_counts.actions.end() ? ojson::object() : l->second;
            const ojson rc = r == right_counts.actions.end() ? ojson::object() : r->second;
            if (lc != rc) action_differences.push_back(ojson{{"node_id", key}, {"left", lc}, {"right", rc}});
        }
    }

    ojson range;
    // The left manifest can speak for both, because these fields were found equal above.
    for (const char* field : kRangeFields) range[field] = field_or_null(left_manifest, field);
    ojson identity;
    identity["strategy_id"] = field_or_null(left_manifest, "strategy_id");
    identity["range"] = range;
    identity["left"] = side_identity(left_run_id, left_manifest, left_spec);
    identity["right"] = side_identity(right_run_id, right_manifest, right_spec);
    // Sorted keys and a tight ASCII dump give the same text for the same identity, whatever order
    // the fields were added in. The first 20 hex digits, 80 bits, are kept. Left and right are
    // part of the text, so swapping two different runs gives another id.
    const std::string comparison_id =
        common::sha256_hex(common::dump_tight(sorted_keys(identity), /*ensure_ascii=*/true)).substr(0, 20);

    const bool fill_events = left_counts.fills > 0 || right_counts.fills > 0;
    // Without fill events, each closed trade is taken as two fills, one to open and one to close:
    // 15 closed trades give 30. The choice is made for each side by itself.
    auto fills_of = [](const TraceCounts& counts, const fs::path& dir) {
        return counts.fills > 0 ? counts.fills : 2 * closed_trade_count(dir);
    };

    ojson result;
    result["comparison_id"] = comparison_id;
    result["strategy_id"] = identity["strategy_id"];
    result["range"] = identity["range"];
    result["left"] = identity["left"];
    result["right"] = identity["right"];
    result["spec_changes"] = spec_changes(left_spec, right_spec);
    result["metrics"] = std::move(metrics);
    result["orders"] = ojson{{"left", executed_sum(left_counts)}, {"right", executed_sum(right_counts)}};
    result["fills"] = ojson{{"left", fills_of(left_counts, left_dir)},
                            {"right", fills_of(right_counts, right_dir)},
                            {"source", fill_events ? "broker_events" : "closed_trades_fallback"}};
    result["broker_events"] = ojson{{"left", left_counts.broker_events}, {"right", right_counts.broker_events}};
    result["action_differences"] = std::move(action_differences);

    // Written last, so a failure in any step above leaves no new file. Comparing the same pair
    // again with unchanged identity leads to the same path.
    common::write_file_atomic(results_root / "comparisons" / (comparison_id + ".json"),
                              common::dump_pretty(result) + "\n");
    return result;
}

}  // namespace corvane::visual
