#pragma once

// Three small calculations over the trader's own records: a playbook's status from the R
// multiples of its trades, the choice and score of practice scenarios among trades really taken,
// and the thesis text that seeds a code-lab experiment from a playbook's stated rules.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

inline constexpr int MIN_TRADES_FOR_VALIDATION_EXIT = 20;
inline constexpr int DEGRADATION_WINDOW_TRADES = 40;
inline constexpr double DEGRADATION_MARGIN_R = 0.15;
inline constexpr int DEFAULT_SCENARIO_COUNT = 5;

// "validando", "estable" or "deterioro"; recomputed from the trades alone every time.
using PlaybookStatus = std::string;

PlaybookStatus compute_playbook_status(std::span<const TradeRecord> trades,
                                       int min_trades = MIN_TRADES_FOR_VALIDATION_EXIT,
                                       int window = DEGRADATION_WINDOW_TRADES, double margin_r = DEGRADATION_MARGIN_R);

struct ScenarioFilters {
    OptText symbol;
    OptText setup;
    OptText session_label;
    std::set<std::string> exclude_ids;
};

// Trades with an exit time that match every given filter, newest entry first, at most `count`.
std::vector<TradeRecord> find_practice_scenarios(std::span<const TradeRecord> trades, const ScenarioFilters& filters,
                                                 int count = DEFAULT_SCENARIO_COUNT);

// correct / scenarios x 100 to one decimal, the count held within 0..scenarios; null without
// scenarios.
std::optional<double> compute_practice_score(long long correct_count, long long scenario_count);

// One line of sentences built only from what the playbook states, then the clarification answers
// in the order given.
std::string build_thesis_from_playbook(const common::ojson& playbook,
                                       const std::vector<std::pair<std::string, std::string>>& clarifications = {});

}  // namespace corvane::journal
