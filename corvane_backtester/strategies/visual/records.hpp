#pragma once

// Typed views of the spec-wide records, read from a spec's validated JSON form (which stays the
// source of the canonical text). The node trees' records are in records_nodes.hpp.

#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/records_nodes.hpp"

namespace corvane::visual {

struct StrategyMetadata {
    std::string name;
    std::string description;
};

struct ParameterSpec {
    std::string id;
    std::string name;
    std::string value_type;
    std::optional<std::string> price_role;
    double default_value = 0.0;
    std::optional<double> minimum, maximum, step;
};

struct MoneyManagementSpec {
    std::string mode;
    double value = 1.0;
};

struct ExecutionPolicy {
    std::string id;
    std::string evaluation;
    int max_positions = 1;
    int max_long_positions = 1;
    int max_short_positions = 1;
    int max_pending_orders = 2;
    int max_pending_buy = 1;
    int max_pending_sell = 1;
    bool allow_duplicate_entries = false;
    bool one_entry_per_bar = true;
    int minimum_bars_between_entries = 0;
    int cooldown_bars_after_exit = 0;
    std::optional<int> max_entries_per_day;
    std::optional<int> max_entries_per_session;
    std::optional<int> block_after_consecutive_losses;
    std::string trading_schedule;
    std::vector<int> trading_weekdays;
    int trading_start_minute = 0;
    int trading_end_minute = 0;
    int trading_timezone_offset_minutes = 0;
    std::optional<std::string> active_from_utc;
    std::optional<std::string> active_until_utc;
    std::string position_mode;
    std::string pyramiding;
    std::string entry_trigger;
    std::string exit_trigger;
    std::string rule_order;
    std::string entry_conflict_policy;
    std::string opposite_signal_policy;
    std::optional<std::string> opposite_signal_policy_long;
    std::optional<std::string> opposite_signal_policy_short;
    bool close_positions_at_session_end = false;
    bool close_positions_at_backtest_end = false;
};

struct Rule {
    std::string id;
    std::string name;
    long long priority = 100;
    std::string kind;
    Condition when;
    std::vector<Action> then;
};

// From the JSON form of a built spec (StrategySpec::json); the form must be one the model built.
StrategyMetadata metadata_of(const common::ojson& form);
std::vector<ParameterSpec> parameters_of(const common::ojson& form);
MoneyManagementSpec money_management_of(const common::ojson& form);
ExecutionPolicy execution_policy_of(const common::ojson& form);
std::vector<Rule> rules_of(const common::ojson& form);

}  // namespace corvane::visual
