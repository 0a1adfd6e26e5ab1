#pragma once

// Milestones (badges with a target and the progress towards it) and progress levels per process
// category, both computed from the journal's trades on every request. None uses money as a
// criterion.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

inline constexpr long long TRADES_REGISTERED_TARGET = 50;
inline constexpr long long RISK_STREAK_TARGET = 20;
inline constexpr long long COMPLIANCE_WINDOW = 20;
inline constexpr double COMPLIANCE_TARGET_PCT = 90.0;
inline constexpr long long WEEKLY_REVIEWS_TARGET = 10;
inline constexpr long long PLAYBOOK_TRADES_TARGET = 100;
inline constexpr long long DEFAULT_PROGRESS_WINDOW_TRADES = 100;

struct ProgressCategory {
    std::string_view key;
    std::string_view label;
};

inline constexpr std::array<ProgressCategory, 7> PROGRESS_CATEGORIES = {{
    {"disciplina", "Disciplina"},
    {"riesgo", "Gestión de riesgo"},
    {"consistencia", "Consistencia"},
    {"entrada", "Entradas"},
    {"salida", "Salidas"},
    {"calidad_datos", "Calidad de datos"},
    {"cumplimiento", "Cumplimiento del plan"},
}};

struct Milestone {
    std::string id;
    std::string title;
    std::string description;
    std::string category;
    bool unlocked = false;
    double progress_current = 0.0;
    double progress_target = 0.0;
    // Counting milestones show whole numbers; the compliance one a percentage.
    bool whole_numbers = true;
    OptText playbook_id;
    OptText playbook_name;
};

ojson to_dict(const Milestone& m);

// The four account milestones: trades recorded, risk streak, best compliance window, weekly reviews.
std::vector<Milestone> compute_account_milestones(std::span<const TradeRecord> trades,
                                                  long long weekly_review_count = 0);

// 100 trades filed under one playbook (open ones included).
Milestone compute_playbook_milestone(const Playbook& playbook, std::span<const TradeRecord> trades);

// {categories: {key: {label, score, level}}, window_trades, window_trades_target} over the last
// `window` closed trades (all of them when 0). The level comes from the rounded score.
ojson compute_progress(std::span<const TradeRecord> trades, long long window = DEFAULT_PROGRESS_WINDOW_TRADES);

}  // namespace corvane::journal
