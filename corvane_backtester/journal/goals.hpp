#pragma once

// Goal metrics: per-trade process tests (never money), the target of a goal, its progress over
// the account's closed trades, the one automatic status change and the prefill of a goal drafted
// from an insight.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

enum class MetricOutcome { pass, fail, not_applicable };

// One per-trade test; `previous` is the closed trade before it in the account's history (null
// for the first), `threshold` the metric's secondary parameter (its default when not given).
using MetricTest = MetricOutcome (*)(const TradeRecord& trade, const TradeRecord* previous, double threshold);

struct GoalMetricSpec {
    std::string_view key;
    std::string_view label;
    std::string_view category;
    MetricTest test;
    std::optional<double> default_threshold;

    MetricOutcome evaluate(const TradeRecord& trade, const TradeRecord* previous,
                           std::optional<double> threshold) const {
        return test(trade, previous, threshold ? *threshold : default_threshold.value_or(0.0));
    }
};

// Every metric, in listing order (also the order in which progress evaluates them).
std::span<const GoalMetricSpec> goal_metrics();
const GoalMetricSpec* find_goal_metric(std::string_view key);

inline constexpr const char* kUnknownGoalMetricPrefix = "métrica de objetivo desconocida: ";
inline constexpr double kDefaultGoalValue = 90.0;
inline constexpr long long kDefaultGoalWindowTrades = 20;

// A trade that counts for goals, progress and milestones: net result and exit time present.
inline bool is_goal_closed(const TradeRecord& t) { return t.pnl_account_currency && t.exit_time; }

// The closed trades by entry time, oldest first; equal times keep the given order.
std::vector<const TradeRecord*> closed_history(std::span<const TradeRecord> trades);

// [{key, label, category, default_threshold}, ...] for the goal form.
ojson list_goal_metrics();

// {metric, value, window_trades, threshold}: the threshold given, else the metric's default.
// An unknown metric is refused (JournalValueError).
ojson goal_target(const std::string& metric, double value = kDefaultGoalValue,
                  std::optional<long long> window_trades = kDefaultGoalWindowTrades,
                  std::optional<double> threshold = std::nullopt);

// A prefilled goal {category, description, target, source_insight_id} for an insight object as
// the insights route answered it. Stores nothing.
ojson goal_from_insight(const ojson& insight);

struct GoalProgress {
    long long current = 0;
    long long total = 0;
    std::optional<long long> target_total;
    std::optional<double> compliance_pct;
    bool window_complete = false;
    std::optional<bool> achieved;
};

ojson to_dict(const GoalProgress& p);

// `trades`: all trades of the goal's account, in any order. Never fails: a stored goal whose
// metric is unknown gets an empty progress.
GoalProgress compute_goal_progress(const Goal& goal, std::span<const TradeRecord> trades);

// The only automatic change: an active goal whose window is complete and target achieved is
// completed. Every other status stays.
std::string resolve_goal_status(const Goal& goal, const GoalProgress& progress);

}  // namespace corvane::journal
