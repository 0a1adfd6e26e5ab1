#pragma once

// The insight engine: deterministic statistics over the trader's own journal (strategy edges,
// execution patterns, behaviour after losses), each insight with its evidence and a confidence
// label that grows with the sample, plus counterfactual net R without some kinds of trades.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

inline constexpr const char* kInsightConfigFileName = "insights_config.json";
inline constexpr long long MIN_TOTAL_TRADES_FOR_INSIGHTS = 20;
inline constexpr const char* kCounterfactualDisclaimer =
    "Este análisis es contrafactual y no representa resultados que necesariamente habrían ocurrido.";

struct InsightConfig {
    long long threshold_preliminary = 20;
    long long threshold_potential = 50;
    long long threshold_moderate = 100;
    long long min_group_size = 5;
    double min_edge_delta_r = 0.15;
    double post_loss_window_minutes = 15.0;
    double cut_winner_mfe_ratio = 1.5;
    double a_plus_score_threshold = 80.0;

    ojson to_json() const;
    // Missing keys take their defaults; an unknown key or a value of the wrong kind is refused
    // (JournalValueError).
    static InsightConfig from_json(const ojson& value);
};

// The stored settings, or the defaults when the file does not exist. An unreadable file fails;
// nothing falls back to the defaults.
InsightConfig load_insight_config(const std::filesystem::path& journal_root);
// Written through a temporary sibling and a rename (parents created), so a crash never leaves a
// torn file.
void save_insight_config(const std::filesystem::path& journal_root, const InsightConfig& config);

// "preliminar", "potencial", "moderado" or "alto".
std::string confidence_label(long long sample_size, const InsightConfig& config = {});

struct Insight {
    std::string id;
    std::string category;  // strategy, execution, behavior
    std::string kind;
    std::string title;
    std::string description;
    long long sample_size = 0;
    std::string confidence;
    ojson evidence = ojson::object();
    std::vector<std::string> trade_ids;
    std::vector<std::string> suggested_actions;

    ojson to_json() const;
};

// Behaviour, then execution, then strategy insights; within a category by sample size
// descending, equal sizes in detector order. No floor on the number of trades.
std::vector<Insight> generate_insights(std::span<const TradeRecord> trades, const InsightConfig& config = {});

// real_net_r, trades_considered, scenarios, disclaimer. No floor on the number of trades.
ojson counterfactual_analysis(std::span<const TradeRecord> trades, const InsightConfig& config = {});

// insights, counterfactual, total_trades_considered, min_trades_required; empty below 20 trades
// with a P&L.
ojson build_insights_report(std::span<const TradeRecord> trades, const InsightConfig& config = {});

}  // namespace corvane::journal
