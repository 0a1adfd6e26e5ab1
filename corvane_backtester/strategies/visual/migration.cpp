/*
 * Raises a strategy payload to the current schema version, working on raw JSON and not on the
 * typed model. migrate_strategy_payload checks the version, copies the payload and runs the
 * registered step for each version in turn. The step for version 1 reads from the rules how many
 * positions they may open, then fills the execution policy keys that are absent. Values of the
 * wrong shape are carried along for the model to report.
 */
#include "corvane_backtester/strategies/visual/migration.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <optional>

#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/visual/document.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"

namespace corvane::visual {

using common::ojson;

namespace {

bool is_entry_action(const ojson& action) {
    if (!action.is_object() || !action.contains("action") || !action["action"].is_string()) return false;
    const std::string name = action["action"].get<std::string>();
    return name == "buy" || name == "sell" || name == "add_position";
}

// A whole number as the step reads it; shapes that are not numbers are skipped so the model
// reports them.
std::optional<long long> whole(const ojson& v) {
    // Integers are taken as they are; a float is cut toward zero, so 2.9 gives 2.
    if (v.is_number_integer()) return v.get<long long>();
    // Beyond any bound of the model: the cast would be undefined, and the model refuses it anyway.
    if (v.is_number_float() && std::fabs(v.get<double>()) < 1e15) return static_cast<long long>(v.get<double>());
    return std::nullopt;
}

// Changes the spec in place. The rules are read first, because the position limits and
// one_entry_per_bar depend on their actions. One rule with a single add_position of max_positions
// 3 and no policy ends with 3 positions in total and per side, "netting" and "allow".
void migrate_spec_v1(ojson& spec) {
    std::vector<long long> add_limits;
    bool several_entries_in_one_rule = false;
    if (spec.contains("rules") && spec["rules"].is_array()) {
        for (const auto& rule : spec["rules"]) {
            if (!rule.is_object() || !rule.contains("then") || !rule["then"].is_array()) continue;
            int entries = 0;
            for (const auto& action : rule["then"]) {
                if (!action.is_object()) continue;
                if (is_entry_action(action)) ++entries;
                if (action.contains("action") && action["action"] == "add_position") {
                    // An add_position without max_positions counts as 2. One whose value is not a
                    // number adds no limit, and if no other gives one, the spec is treated as not
                    // adding at all.
                    std::optional<long long> limit =
                        action.contains("max_positions") ? whole(action["max_positions"]) : 2;
                    if (limit) add_limits.push_back(*limit);
                }
            }
            // A buy and an add_position in the same "then" make two entries, which turns the
            // default of one_entry_per_bar to false.
            if (entries > 1) several_entries_in_one_rule = true;
        }
    }
    const bool adds = !add_limits.empty();
    const long long explicit_max = adds ? *std::max_element(add_limits.begin(), add_limits.end()) : 1;

    ojson policy = spec.contains("execution_policy") && spec["execution_policy"].is_object() ? spec["execution_policy"]
                                                                                             : ojson::object();
    if (spec.contains("execution_policy") && !spec["execution_policy"].is_null() &&
        !spec["execution_policy"].is_object()) {
        // Not a policy at all: leave it for the model to refuse.
        spec["schema_version"] = 2;
        return;
    }
    // An absent maximum reads as 1. One that is not a number gives nullopt and is left as it
    // stands.
    std::optional<long long> stated = policy.contains("max_positions") ? whole(policy["max_positions"]) : 1;
    if (adds) {
        // Raises the stated maximum but never lowers it: 5 with an add limit of 2 stays 5.
        if (stated) policy["max_positions"] = std::max(*stated, explicit_max);
    } else if (!policy.contains("max_positions")) {
        policy["max_positions"] = 1;
    }
    // A version-1 policy that already allows several positions needs netting and pyramiding too,
    // or the migrated document would fail its own coherence rules and become unreadable.
    const bool several_positions =
        adds || (policy["max_positions"].is_number() && policy["max_positions"].get<double>() > 1);
    // A key that is present with null counts as present and is not filled.
    const auto set_default = [&](const char* key, ojson value) {
        if (!policy.contains(key)) policy[key] = std::move(value);
    };
    // The sides take the largest limit found in the rules, not the policy's own maximum: a stated
    // 5 with an add limit of 2 gives 5 in total and 2 per side.
    set_default("max_long_positions", adds ? explicit_max : 1);
    set_default("max_short_positions", adds ? explicit_max : 1);
    set_default("max_pending_orders", 2);
    set_default("max_pending_buy", 1);
    set_default("max_pending_sell", 1);
    set_default("allow_duplicate_entries", false);
    set_default("one_entry_per_bar", !several_entries_in_one_rule);
    set_default("minimum_bars_between_entries", 0);
    set_default("cooldown_bars_after_exit", 0);
    set_default("trading_schedule", "always");
    set_default("trading_weekdays", ojson::array({0, 1, 2, 3, 4, 5, 6}));
    set_default("trading_start_minute", 0);
    set_default("trading_end_minute", 0);
    set_default("trading_timezone_offset_minutes", 0);
    set_default("position_mode", several_positions ? "netting" : "single");
    set_default("pyramiding", several_positions ? "allow" : "forbid");
    set_default("rule_order", "exits_first");
    set_default("entry_conflict_policy", "first_match");
    set_default("close_positions_at_session_end", false);
    set_default("close_positions_at_backtest_end", false);
    spec["execution_policy"] = std::move(policy);
    spec["schema_version"] = 2;
}

// An object under "strategy_spec_json" marks a whole document, where both the inner and the outer
// version are set. Any other payload is taken as a bare spec.
ojson migrate_v1_to_v2(ojson payload) {
    if (payload.contains("strategy_spec_json") && payload["strategy_spec_json"].is_object()) {
        migrate_spec_v1(payload["strategy_spec_json"]);
        payload["schema_version"] = 2;
    } else {
        migrate_spec_v1(payload);
    }
    return payload;
}

// Keyed by the version that a step starts from. The loop below looks steps up with at(), which
// throws on a missing key, so each version from 1 up to SCHEMA_VERSION needs an entry.
const std::map<long long, std::function<ojson(ojson)>>& migrations() {
    static const std::map<long long, std::function<ojson(ojson)>> table{{1, migrate_v1_to_v2}};
    return table;
}

}  // namespace

ojson migrate_strategy_payload(const ojson& payload) {
    if (!payload.is_object()) throw StrategyMigrationError("La estrategia visual debe ser un objeto JSON.");
    if (!payload.contains("schema_version"))
        throw StrategyMigrationError("Falta schema_version en la estrategia visual.");
    const ojson& version = payload["schema_version"];
    if (!version.is_number_integer()) throw StrategyMigrationError("schema_version debe ser un entero.");
    const std::string text = version.dump();
    // Unsigned values are compared as unsigned: 18446744073709551615 read as long long would be -1
    // and be reported as unsupported instead of newer. The 2 here and in the message has to move
    // together with SCHEMA_VERSION.
    if (version.is_number_unsigned() ? version.get<std::uint64_t>() > 2 : version.get<long long>() > 2) {
        throw FutureSchemaVersionError(
            "La estrategia usa schema_version=" + text +
            ", pero esta versión de Corvane solo admite hasta v2. Actualiza la aplicación antes "
            "de abrirla.");
    }
    long long current = version.get<long long>();
    if (current < 1) throw StrategyMigrationError("schema_version=" + text + " no es una versión soportada.");
    ojson copy = payload;
    // A payload already at the current version skips the loop and comes back as a plain copy.
    while (current < SCHEMA_VERSION) {
        copy = migrations().at(current)(std::move(copy));
        ++current;
        logging::get_logger("corvane_backtester.strategies.visual.migration")
            ->info("visual_strategy_migrated schema_version={}", current);
    }
    return copy;
}

}  // namespace corvane::visual
