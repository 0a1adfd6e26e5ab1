/*
 * Turns journal trades and review counts into badges, and into a score per process category. The
 * account and playbook badges share one counting helper, except the compliance badge, which is
 * filled in by hand because its measure is an optional percentage. Streaks, compliance and
 * category scores are computed over the sequence closed_history returns, so its order decides
 * which trades count as consecutive. Nothing is kept between calls: each result depends on the
 * arguments and the fixed targets alone.
 */
#include "corvane_backtester/journal/milestones.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/journal/goals.hpp"

namespace corvane::journal {

namespace {

// The whole-number form drops the fraction, so it suits values that began as integers: 20.0 is
// written as 20, while 87.5 needs whole set to false.
ojson milestone_number(double value, bool whole) { return whole ? ojson(static_cast<long long>(value)) : ojson(value); }

// Unlocking tests the raw measure, while the displayed progress is capped at the target: 63
// against 50 unlocks and shows 50 of 50, and 12 against 50 stays locked at 12 of 50.
Milestone counting_milestone(std::string id, std::string title, std::string description, std::string category,
                             long long measure, long long target) {
    Milestone m;
    m.id = std::move(id);
    m.title = std::move(title);
    m.description = std::move(description);
    m.category = std::move(category);
    m.unlocked = measure >= target;
    m.progress_current = static_cast<double>(std::min(measure, target));
    m.progress_target = static_cast<double>(target);
    return m;
}

// One trade without a stop at open, or with a moved stop, resets the run to zero, but the best run
// survives. Twenty good trades followed by a bad one still give 20, so later lapses don't lower
// this measure.
long long longest_risk_streak(const std::vector<const TradeRecord*>& closed) {
    long long run = 0;
    long long best = 0;
    for (const TradeRecord* t : closed) {
        run = (t->stop_loss_at_open && !t->sl_moved) ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// The best share of "yes" over any COMPLIANCE_WINDOW consecutive answered trades, or none.
std::optional<double> best_window_compliance(const std::vector<const TradeRecord*>& closed) {
    // Trades with no answer are left out before the windows are formed, so they neither break a
    // window nor count against it. An answer other than "yes" takes a place and counts as a miss.
    std::vector<bool> yes;
    for (const TradeRecord* t : closed) {
        if (t->followed_plan) yes.push_back(*t->followed_plan == "yes");
    }
    const auto window = static_cast<std::size_t>(COMPLIANCE_WINDOW);
    // Fewer answers than a full window give no measure at all, and this return also keeps the
    // first loop below within bounds.
    if (yes.size() < window) return std::nullopt;
    long long count = 0;
    for (std::size_t i = 0; i < window; ++i) count += yes[i] ? 1 : 0;
    long long best = count;
    for (std::size_t i = window; i < yes.size(); ++i) {
        // Slides the window by one answer: the entering one is added and the one leaving on the
        // left is subtracted, so each step costs the same whatever the window length.
        count += (yes[i] ? 1 : 0) - (yes[i - window] ? 1 : 0);
        best = std::max(best, count);
    }
    // With a window of 20 each "yes" is worth 5 points, so a best count of 18 gives 90.0 and 17
    // gives 85.0.
    return common::py_round(static_cast<double>(best) * 100.0 / static_cast<double>(COMPLIANCE_WINDOW), 1);
}

std::string compliance_title() {
    char pct[32];
    std::snprintf(pct, sizeof pct, "%.0f", COMPLIANCE_TARGET_PCT);
    return std::string(pct) + "% de cumplimiento durante " + std::to_string(COMPLIANCE_WINDOW) + " operaciones";
}

}  // namespace

ojson to_dict(const Milestone& m) {
    return ojson{{"id", m.id},
                 {"title", m.title},
                 {"description", m.description},
                 {"category", m.category},
                 {"unlocked", m.unlocked},
                 {"progress_current", milestone_number(m.progress_current, m.whole_numbers)},
                 {"progress_target", milestone_number(m.progress_target, m.whole_numbers)},
                 {"playbook_id", m.playbook_id ? ojson(*m.playbook_id) : ojson(nullptr)},
                 {"playbook_name", m.playbook_name ? ojson(*m.playbook_name) : ojson(nullptr)}};
}

std::vector<Milestone> compute_account_milestones(std::span<const TradeRecord> trades, long long weekly_review_count) {
    // The trades-registered badge counts the full span, open trades included; the streak and
    // compliance badges use this closed list.
    const std::vector<const TradeRecord*> closed = closed_history(trades);
    std::vector<Milestone> out;
    out.push_back(counting_milestone(
        "trades_registered_50", std::to_string(TRADES_REGISTERED_TARGET) + " operaciones registradas",
        "Registraste tus primeras 50 operaciones en el Journal: la base de cualquier análisis serio.", "calidad_datos",
        static_cast<long long>(trades.size()), TRADES_REGISTERED_TARGET));
    out.push_back(counting_milestone("risk_respected_streak_20",
                                     std::to_string(RISK_STREAK_TARGET) + " operaciones seguidas respetando el riesgo",
                                     "Abriste con Stop Loss y no lo moviste en 20 operaciones seguidas.", "riesgo",
                                     longest_risk_streak(closed), RISK_STREAK_TARGET));

    Milestone compliance;
    compliance.id = "compliance_90_over_20";
    compliance.title = compliance_title();
    compliance.description = "Seguiste tu plan en al menos 18 de 20 operaciones seguidas.";
    compliance.category = "cumplimiento";
    compliance.whole_numbers = false;
    const std::optional<double> measure = best_window_compliance(closed);
    compliance.unlocked = measure && *measure >= COMPLIANCE_TARGET_PCT;
    // Capped like the counting badges, so 95.0 shows as 90.0 of 90.0. Without a full window of
    // answers progress stays at 0.0, even if all the answers so far are "yes".
    compliance.progress_current = measure ? std::min(*measure, COMPLIANCE_TARGET_PCT) : 0.0;
    compliance.progress_target = COMPLIANCE_TARGET_PCT;
    out.push_back(std::move(compliance));

    out.push_back(counting_milestone(
        "weekly_reviews_10", std::to_string(WEEKLY_REVIEWS_TARGET) + " revisiones semanales",
        "Generaste 10 revisiones semanales: revisas tu operativa con regularidad, no solo la registras.",
        "consistencia", weekly_review_count, WEEKLY_REVIEWS_TARGET));
    return out;
}

// Counts every trade it is given without checking which playbook it belongs to, so the caller must
// pass only this playbook's trades. The playbook id inside the milestone id keeps badges of
// different playbooks apart.
Milestone compute_playbook_milestone(const Playbook& playbook, std::span<const TradeRecord> trades) {
    Milestone m = counting_milestone("playbook_100_trades:" + playbook.id,
                                     std::to_string(PLAYBOOK_TRADES_TARGET) + " operaciones en '" + playbook.name + "'",
                                     "Acumulaste 100 operaciones bajo el Playbook '" + playbook.name +
                                         "': una muestra suficiente para confiar en sus estadísticas.",
                                     "consistencia", static_cast<long long>(trades.size()), PLAYBOOK_TRADES_TARGET);
    m.playbook_id = playbook.id;
    m.playbook_name = playbook.name;
    return m;
}

ojson compute_progress(std::span<const TradeRecord> trades, long long window) {
    const std::vector<const TradeRecord*> history = closed_history(trades);
    const std::size_t n = history.size();
    // Index of the first trade in the window: 130 closed trades with a window of 100 start at 30.
    // A window of zero or less, or one at least as long as the history, starts at 0.
    const std::size_t first =
        (window > 0 && static_cast<std::size_t>(window) < n) ? n - static_cast<std::size_t>(window) : 0;

    // Per category, the scores of its metrics that had a trade to evaluate, in metric order.
    std::array<std::vector<double>, PROGRESS_CATEGORIES.size()> scores;
    for (const GoalMetricSpec& metric : goal_metrics()) {
        long long evaluated = 0;
        long long passed = 0;
        for (std::size_t i = first; i < n; ++i) {
            // Taken from the whole history, so the first trade of the window is still compared
            // with the one before it. Only the very first closed trade has no predecessor.
            const TradeRecord* previous = i > 0 ? history[i - 1] : nullptr;
            const MetricOutcome outcome = metric.evaluate(*history[i], previous, std::nullopt);
            if (outcome == MetricOutcome::not_applicable) continue;
            ++evaluated;
            if (outcome == MetricOutcome::pass) ++passed;
        }
        // A metric that applied to no trade is left out of the average instead of counting as
        // zero, which also avoids dividing by zero.
        if (evaluated == 0) continue;
        for (std::size_t c = 0; c < PROGRESS_CATEGORIES.size(); ++c) {
            if (PROGRESS_CATEGORIES[c].key == metric.category) {
                scores[c].push_back(static_cast<double>(passed) / static_cast<double>(evaluated) * 100.0);
            }
        }
    }

    ojson categories = ojson::object();
    for (std::size_t c = 0; c < PROGRESS_CATEGORIES.size(); ++c) {
        ojson score = nullptr;
        ojson level = nullptr;
        if (!scores[c].empty()) {
            double sum = 0.0;
            for (double s : scores[c]) sum += s;
            // Each metric weighs the same however many trades it evaluated: 3 of 4 passed (75) and
            // 1 of 2 passed (50) average to 62.5, which becomes level 6. A category without scores
            // keeps null for both score and level.
            const double rounded = common::py_round(sum / static_cast<double>(scores[c].size()), 1);
            score = rounded;
            // From the rounded score, so that 45.0 gives 4 and 55.0 gives 6 whatever the sum's last bits.
            level = static_cast<long long>(common::py_round(rounded / 10.0, 0));
        }
        categories[std::string(PROGRESS_CATEGORIES[c].key)] =
            ojson{{"label", PROGRESS_CATEGORIES[c].label}, {"score", score}, {"level", level}};
    }
    // window_trades is the number of trades really covered, which is below the target while the
    // history is short; the target is returned as requested.
    return ojson{{"categories", std::move(categories)},
                 {"window_trades", static_cast<long long>(n - first)},
                 {"window_trades_target", window}};
}

}  // namespace corvane::journal
