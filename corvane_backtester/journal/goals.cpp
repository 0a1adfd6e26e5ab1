/*
 * Judges closed trades one at a time against a goal's metric and turns the verdicts into a
 * compliance percentage. The metric table ties each key to a test function and a default
 * threshold; goal_target and goal_from_insight build targets from it, and compute_goal_progress
 * looks the metric up again from the stored target. That function sorts the closed trades, walks
 * them from the goal's start date until the window is full, and counts passes and fails.
 * resolve_goal_status then takes the finished progress, so it has to run after it. The tables are
 * constant and no other state is shared.
 */
#include "corvane_backtester/journal/goals.hpp"

#include <algorithm>
#include <array>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/journal/errors.hpp"

namespace corvane::journal {

namespace {

using Outcome = MetricOutcome;

Outcome passes_if(bool ok) { return ok ? Outcome::pass : Outcome::fail; }

// Anything but "yes" fails, "partial" included; only a missing answer leaves the trade out of the
// percentage.
Outcome followed_plan_test(const TradeRecord& t, const TradeRecord*, double) {
    if (!t.followed_plan) return Outcome::not_applicable;
    return passes_if(*t.followed_plan == "yes");
}

// Has no not_applicable case: a missing stop is the very thing being tested, so it fails.
Outcome stop_loss_present_test(const TradeRecord& t, const TradeRecord*, double) {
    return passes_if(t.stop_loss_at_open.has_value());
}

Outcome stop_loss_not_moved_test(const TradeRecord& t, const TradeRecord*, double) {
    // Without a stop there was nothing to move, so the trade is left out rather than passed, which
    // would reward opening without one.
    if (!t.stop_loss_at_open) return Outcome::not_applicable;
    return passes_if(!t.sl_moved);
}

// Applies to winners with a known mfe_account_currency. At the default threshold of 1.5, a result
// of 100 passes with 149 and fails with 150, the same boundary execution_score.cpp uses with its
// fixed 1.5.
Outcome no_cutting_winners_early_test(const TradeRecord& t, const TradeRecord*, double threshold) {
    if (!t.pnl_account_currency || *t.pnl_account_currency <= 0.0 || !t.mfe_account_currency) {
        return Outcome::not_applicable;
    }
    return passes_if(*t.mfe_account_currency < *t.pnl_account_currency * threshold);
}

Outcome execution_rating_min_test(const TradeRecord& t, const TradeRecord*, double threshold) {
    if (!t.execution_rating) return Outcome::not_applicable;
    return passes_if(static_cast<double>(*t.execution_rating) >= threshold);
}

// Reads the score stored on the trade and does not compute it, so a trade not yet scored is left
// out.
Outcome execution_score_min_test(const TradeRecord& t, const TradeRecord*, double threshold) {
    if (!t.execution_score) return Outcome::not_applicable;
    return passes_if(*t.execution_score >= threshold);
}

// Looks only at the trade directly before this one by entry time, and applies only if that one
// closed at a loss.
Outcome no_extra_trade_after_loss_test(const TradeRecord& t, const TradeRecord* previous, double threshold) {
    if (previous == nullptr || !previous->exit_time || !previous->pnl_account_currency ||
        *previous->pnl_account_currency >= 0.0) {
        return Outcome::not_applicable;
    }
    const double minutes =
        static_cast<double>(t.entry_time - *previous->exit_time) / static_cast<double>(common::kMicrosPerMinute);
    // Three conditions must hold together to fail. After a loss at volume 1.0 closed at 10:00, an
    // entry at 10:10 with volume 2.0 fails at threshold 15; the same entry at volume 1.0 passes,
    // as does one at 10:20. Negative minutes mean the trade was opened before the loss was closed,
    // so it could not be a reaction to it.
    const bool revenge = minutes >= 0.0 && minutes <= threshold && t.volume > previous->volume;
    return passes_if(!revenge);
}

// Tests for non-empty text only, so a note made of spaces counts as filled in.
Outcome documentation_complete_test(const TradeRecord& t, const TradeRecord*, double) {
    return passes_if(t.setup && !t.setup->empty() && t.notes && !t.notes->empty());
}

// Keys are stored in goal targets, so renaming one leaves existing goals with an unknown metric
// and empty progress. The array size is explicit: set too high, it would leave a blank entry with
// a null test. Where the default threshold is nullopt, the test ignores the 0.0 it receives.
constexpr std::array<GoalMetricSpec, 8> kGoalMetrics = {{
    {"followed_plan", "Seguiste tu plan o Playbook", "cumplimiento", followed_plan_test, std::nullopt},
    {"stop_loss_present", "Abriste con Stop Loss registrado", "riesgo", stop_loss_present_test, std::nullopt},
    {"stop_loss_not_moved", "No moviste el Stop Loss", "riesgo", stop_loss_not_moved_test, std::nullopt},
    {"no_cutting_winners_early", "No cerraste ganadoras antes de tiempo", "salida", no_cutting_winners_early_test, 1.5},
    {"execution_rating_min", "Calidad de entrada autoevaluada alta", "entrada", execution_rating_min_test, 4.0},
    {"execution_score_min", "Calidad de ejecución sobre el mínimo", "disciplina", execution_score_min_test, 70.0},
    {"no_extra_trade_after_loss", "Sin operaciones extra tras una pérdida", "consistencia",
     no_extra_trade_after_loss_test, 15.0},
    {"documentation_complete", "Registraste setup y notas", "calidad_datos", documentation_complete_test, std::nullopt},
}};

struct InsightMetric {
    std::string_view kind;
    std::string_view metric;
};

// Several kinds may share a metric, but each metric named here must exist in kGoalMetrics, because
// goal_from_insight uses the looked-up entry without a null check. The same holds for the fallback
// below.
constexpr std::array<InsightMetric, 7> kInsightMetrics = {{
    {"no_stop_loss", "stop_loss_present"},
    {"sl_moved", "stop_loss_not_moved"},
    {"cut_winners_early", "no_cutting_winners_early"},
    {"plan_deviation", "followed_plan"},
    {"extra_trades_after_loss", "no_extra_trade_after_loss"},
    {"post_loss_risk_increase", "no_extra_trade_after_loss"},
    {"reduced_time_between_trades", "no_extra_trade_after_loss"},
}};
constexpr std::string_view kFallbackInsightMetric = "execution_score_min";

struct PrefillDescription {
    std::string_view metric;
    std::string_view description;
};

// Keyed by metric rather than by position, so the order may differ from kGoalMetrics. A metric
// missing here would get an empty description.
constexpr std::array<PrefillDescription, 8> kPrefillDescriptions = {{
    {"stop_loss_present", "Abrir siempre con un Stop Loss registrado."},
    {"stop_loss_not_moved", "No mover el Stop Loss una vez abierta la operación."},
    {"no_cutting_winners_early", "Mantener el Take Profit sin cerrar operaciones ganadoras antes de tiempo."},
    {"followed_plan", "Seguir tu plan o Playbook en cada operación."},
    {"no_extra_trade_after_loss", "No abrir operaciones extra inmediatamente después de una pérdida."},
    {"execution_score_min", "Mantener la calidad de ejecución sobre el mínimo."},
    {"execution_rating_min", "Mantener alta la calidad de entrada autoevaluada."},
    {"documentation_complete", "Registrar setup y notas en cada operación."},
}};

ojson optional_number(const std::optional<double>& v) { return v ? ojson(*v) : ojson(nullptr); }

// A stored target's number, or the fallback when the key is absent, null or not a number.
std::optional<double> target_number(const ojson& target, const char* key) {
    if (!target.is_object()) return std::nullopt;
    auto it = target.find(key);
    if (it == target.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// nullopt means a window without end. A fractional number is cut towards zero, so 20.7 becomes 20.
std::optional<long long> target_window(const ojson& target) {
    if (!target.is_object()) return std::nullopt;
    auto it = target.find("window_trades");
    if (it == target.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) return static_cast<long long>(it->get<double>());
    return std::nullopt;
}

}  // namespace

std::span<const GoalMetricSpec> goal_metrics() { return kGoalMetrics; }

const GoalMetricSpec* find_goal_metric(std::string_view key) {
    for (const auto& m : kGoalMetrics) {
        if (m.key == key) return &m;
    }
    return nullptr;
}

// The result points into the caller's trades, which must outlive it and not be moved meanwhile.
std::vector<const TradeRecord*> closed_history(std::span<const TradeRecord> trades) {
    std::vector<const TradeRecord*> out;
    out.reserve(trades.size());
    for (const auto& t : trades) {
        if (is_goal_closed(t)) out.push_back(&t);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const TradeRecord* a, const TradeRecord* b) { return a->entry_time < b->entry_time; });
    return out;
}

ojson list_goal_metrics() {
    ojson out = ojson::array();
    for (const auto& m : kGoalMetrics) {
        out.push_back(ojson{{"key", m.key},
                            {"label", m.label},
                            {"category", m.category},
                            {"default_threshold", optional_number(m.default_threshold)}});
    }
    return out;
}

// Passing nullopt for window_trades stores null, and such a goal counts trades without limit and
// never reports a complete window.
ojson goal_target(const std::string& metric, double value, std::optional<long long> window_trades,
                  std::optional<double> threshold) {
    const GoalMetricSpec* spec = find_goal_metric(metric);
    if (spec == nullptr) throw JournalValueError(kUnknownGoalMetricPrefix + metric);
    return ojson{{"metric", metric},
                 {"value", value},
                 {"window_trades", window_trades ? ojson(*window_trades) : ojson(nullptr)},
                 {"threshold", optional_number(threshold ? threshold : spec->default_threshold)}};
}

ojson goal_from_insight(const ojson& insight) {
    // Stays in place when the insight is not an object, has no text kind or has a kind not in the
    // table, so a usable draft comes back in those cases too.
    std::string_view metric = kFallbackInsightMetric;
    ojson source_id = nullptr;
    if (insight.is_object()) {
        if (auto kind = insight.find("kind"); kind != insight.end() && kind->is_string()) {
            const auto& text = kind->get_ref<const std::string&>();
            for (const auto& m : kInsightMetrics) {
                if (m.kind == text) metric = m.metric;
            }
        }
        if (auto id = insight.find("id"); id != insight.end() && id->is_string()) source_id = *id;
    }
    const GoalMetricSpec* spec = find_goal_metric(metric);
    std::string_view description;
    for (const auto& d : kPrefillDescriptions) {
        if (d.metric == metric) description = d.description;
    }
    return ojson{{"category", spec->category},
                 {"description", description},
                 {"target", ojson{{"metric", metric},
                                  {"value", kDefaultGoalValue},
                                  {"window_trades", kDefaultGoalWindowTrades},
                                  {"threshold", optional_number(spec->default_threshold)}}},
                 {"source_insight_id", source_id}};
}

ojson to_dict(const GoalProgress& p) {
    return ojson{{"current", p.current},
                 {"total", p.total},
                 {"target_total", p.target_total ? ojson(*p.target_total) : ojson(nullptr)},
                 {"compliance_pct", optional_number(p.compliance_pct)},
                 {"window_complete", p.window_complete},
                 {"achieved", p.achieved ? ojson(*p.achieved) : ojson(nullptr)}};
}

GoalProgress compute_goal_progress(const Goal& goal, std::span<const TradeRecord> trades) {
    GoalProgress progress;
    progress.target_total = target_window(goal.target);
    const ojson metric_key = goal.target.is_object() ? goal.target.value("metric", ojson(nullptr)) : ojson(nullptr);
    const GoalMetricSpec* spec =
        metric_key.is_string() ? find_goal_metric(metric_key.get_ref<const std::string&>()) : nullptr;
    // target_total is already set, so even an empty progress reports the goal's window.
    if (spec == nullptr) return progress;

    const std::vector<const TradeRecord*> history = closed_history(trades);
    const std::optional<double> threshold = target_number(goal.target, "threshold");
    const std::optional<long long>& size = progress.target_total;
    long long in_window = 0;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const TradeRecord& trade = *history[i];
        // Earlier trades are skipped here and not filtered out beforehand, so the first trade of
        // the goal can still see the one before it as previous.
        if (trade.entry_time < goal.start_date) continue;
        // The history is in entry order, so once the window is full no later trade can belong to
        // it.
        if (size && in_window >= *size) break;
        ++in_window;
        const TradeRecord* previous = i > 0 ? history[i - 1] : nullptr;
        switch (spec->evaluate(trade, previous, threshold)) {
            case MetricOutcome::pass:
                ++progress.current;
                ++progress.total;
                break;
            case MetricOutcome::fail:
                ++progress.total;
                break;
            // The trade has used a place in the window but does not enter the percentage. In a
            // window of 20 with 15 passes, 1 fail and 4 not applicable, total is 16 and the result
            // 93.8.
            case MetricOutcome::not_applicable:
                break;
        }
    }
    if (progress.total > 0) {
        progress.compliance_pct =
            common::py_round(100.0 * static_cast<double>(progress.current) / static_cast<double>(progress.total), 1);
        // Compares the rounded figure, so the verdict agrees with the percentage shown: 89.96
        // counts as 90.0. With no judged trade both fields stay null, since there is nothing to
        // divide by.
        progress.achieved = *progress.compliance_pct >= target_number(goal.target, "value").value_or(kDefaultGoalValue);
    }
    // Counts places used, not verdicts, so a window filled with not applicable trades is complete
    // while achieved is still null.
    progress.window_complete = size.has_value() && in_window >= *size;
    return progress;
}

// Returns the status without changing the goal; storing it is up to the caller. A missed target
// leaves a goal active even after its window is complete, and a null achieved counts as missed.
std::string resolve_goal_status(const Goal& goal, const GoalProgress& progress) {
    if (goal.status != "active") return goal.status;
    if (progress.window_complete && progress.achieved.value_or(false)) return "completed";
    return goal.status;
}

}  // namespace corvane::journal
