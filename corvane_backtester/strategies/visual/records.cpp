/*
 * Turns the JSON form of a spec into typed structs that own copies of what they read, so a result
 * does not depend on the form staying alive. The metadata, parameter, money management and
 * execution policy readers index their required keys directly and rely on the form being complete
 * and correctly typed. The rule reader tests what it finds before using it and passes the nested
 * condition and action nodes to the node readers. The functions share no state and can be called
 * in any order.
 */
#include "corvane_backtester/strategies/visual/records.hpp"

#include <climits>
#include <cstdint>

namespace corvane::visual {

using common::ojson;

namespace {

// Only a missing key gives nullopt. A key that is there must hold a T, because null is not treated
// as absent and get<T>() throws on it for text and numbers.
template <class T>
std::optional<T> optional_of(const ojson& o, const char* key) {
    // The key has to be tested first, since operator[] on a const object must not be given a key
    // that is missing.
    if (!o.contains(key)) return std::nullopt;
    return o[key].get<T>();
}

}  // namespace

StrategyMetadata metadata_of(const ojson& form) {
    const ojson& m = form["metadata"];
    return {m["name"].get<std::string>(), m["description"].get<std::string>()};
}

std::vector<ParameterSpec> parameters_of(const ojson& form) {
    std::vector<ParameterSpec> out;
    for (const auto& p : form["parameters"]) {
        // The braces fill ParameterSpec by position, so the order here must follow the order of
        // its fields. Numbers are read as double, so a default of 14 is stored as 14.0.
        out.push_back({p["id"].get<std::string>(), p["name"].get<std::string>(), p["value_type"].get<std::string>(),
                       optional_of<std::string>(p, "price_role"), p["default"].get<double>(),
                       optional_of<double>(p, "minimum"), optional_of<double>(p, "maximum"),
                       optional_of<double>(p, "step")});
    }
    return out;
}

MoneyManagementSpec money_management_of(const ojson& form) {
    const ojson& m = form["money_management"];
    return {m["mode"].get<std::string>(), m["value"].get<double>()};
}

ExecutionPolicy execution_policy_of(const ojson& form) {
    const ojson& p = form["execution_policy"];
    // Each field that is not optional is overwritten below, so the struct's initial values do not
    // stand in for missing keys; the optional ones stay empty when their key is absent.
    ExecutionPolicy e;
    e.id = p["id"].get<std::string>();
    e.evaluation = p["evaluation"].get<std::string>();
    e.max_positions = p["max_positions"].get<int>();
    e.max_long_positions = p["max_long_positions"].get<int>();
    e.max_short_positions = p["max_short_positions"].get<int>();
    e.max_pending_orders = p["max_pending_orders"].get<int>();
    e.max_pending_buy = p["max_pending_buy"].get<int>();
    e.max_pending_sell = p["max_pending_sell"].get<int>();
    e.allow_duplicate_entries = p["allow_duplicate_entries"].get<bool>();
    e.one_entry_per_bar = p["one_entry_per_bar"].get<bool>();
    e.minimum_bars_between_entries = p["minimum_bars_between_entries"].get<int>();
    e.cooldown_bars_after_exit = p["cooldown_bars_after_exit"].get<int>();
    e.max_entries_per_day = optional_of<int>(p, "max_entries_per_day");
    e.max_entries_per_session = optional_of<int>(p, "max_entries_per_session");
    e.block_after_consecutive_losses = optional_of<int>(p, "block_after_consecutive_losses");
    e.trading_schedule = p["trading_schedule"].get<std::string>();
    e.trading_weekdays = p["trading_weekdays"].get<std::vector<int>>();
    e.trading_start_minute = p["trading_start_minute"].get<int>();
    e.trading_end_minute = p["trading_end_minute"].get<int>();
    e.trading_timezone_offset_minutes = p["trading_timezone_offset_minutes"].get<int>();
    e.active_from_utc = optional_of<std::string>(p, "active_from_utc");
    e.active_until_utc = optional_of<std::string>(p, "active_until_utc");
    e.position_mode = p["position_mode"].get<std::string>();
    e.pyramiding = p["pyramiding"].get<std::string>();
    e.entry_trigger = p["entry_trigger"].get<std::string>();
    e.exit_trigger = p["exit_trigger"].get<std::string>();
    e.rule_order = p["rule_order"].get<std::string>();
    e.entry_conflict_policy = p["entry_conflict_policy"].get<std::string>();
    e.opposite_signal_policy = p["opposite_signal_policy"].get<std::string>();
    e.opposite_signal_policy_long = optional_of<std::string>(p, "opposite_signal_policy_long");
    e.opposite_signal_policy_short = optional_of<std::string>(p, "opposite_signal_policy_short");
    e.close_positions_at_session_end = p["close_positions_at_session_end"].get<bool>();
    e.close_positions_at_backtest_end = p["close_positions_at_backtest_end"].get<bool>();
    return e;
}

std::vector<Rule> rules_of(const ojson& form) {
    std::vector<Rule> out;
    auto rules = form.find("rules");
    // A form with no rules, or with rules that are not an array, gives an empty list rather than
    // an error.
    if (rules == form.end() || !rules->is_array()) return out;
    const auto text = [](const ojson& o, const char* key) {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& r : *rules) {
        auto when = r.find("when");
        Rule rule{
            text(r, "id"), text(r, "name"), 100, text(r, "kind"), condition_of(when != r.end() ? *when : ojson()), {}};
        // An unsigned priority above the signed range saturates rather than wrapping.
        if (auto priority = r.find("priority"); priority != r.end() && priority->is_number_unsigned()) {
            rule.priority = priority->get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX)
                                ? LLONG_MAX
                                : priority->get<long long>();
        } else if (priority != r.end() && priority->is_number_integer()) {
            // is_number_integer() is also true of unsigned values, so the unsigned test must come
            // first; a signed value such as -5 arrives here. A priority of 10.5 or "high" matches
            // neither branch and keeps the 100 set above.
            rule.priority = priority->get<long long>();
        }
        if (auto then = r.find("then"); then != r.end() && then->is_array()) {
            // Actions keep their order in the array.
            for (const auto& action : *then) rule.then.push_back(action_of(action));
        }
        out.push_back(std::move(rule));
    }
    return out;
}

}  // namespace corvane::visual
