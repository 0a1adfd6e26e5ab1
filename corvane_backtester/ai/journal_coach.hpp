#pragma once

// What the journal's AI features show the model: the coach chat's system text, the weekly
// review's narrative call, the translation of a plain-language search into trade-list filters,
// and the clarification of a playbook's ambiguous rules. The contexts are built from plain values
// the journal already computed (serialised trades, analytics, insight reports, playbook rows),
// never from the journal itself, and are bounded whatever its size: a few significant trades and
// insights beside ready-made aggregates. The same values always give the same text.
//
// The model calls raise the client's AI errors unchanged; the callers decide how to degrade.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/ai/ai_settings.hpp"
#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/ai/structured_outputs.hpp"
#include "corvane_backtester/common/json.hpp"

namespace corvane::ai {

inline constexpr std::size_t COACH_SIGNIFICANT_TRADES = 10;
inline constexpr std::size_t COACH_MAX_INSIGHTS = 10;
inline constexpr std::size_t WEEKLY_REVIEW_SIGNIFICANT_TRADES = 8;
inline constexpr std::string_view DEFAULT_COACH_PERIOD_LABEL = "toda la cuenta";

inline constexpr int WEEKLY_REVIEW_MAX_TOKENS = 2000;
inline constexpr int SEARCH_TRANSLATION_MAX_TOKENS = 800;
inline constexpr int PLAYBOOK_CLARIFICATION_MAX_TOKENS = 1500;

// The Spanish rules every coaching text ends with before its closing instruction.
extern const std::string_view STATISTICAL_SAFETY_RULES;

const std::string& journal_coach_system_prompt();
const std::string& weekly_review_system_prompt();
const std::string& search_translation_system_prompt();
const std::string& playbook_clarification_system_prompt();

// Up to n closed trades (those with a result in account currency) of `trades` (serialised journal
// trades, in the store's order): the best by result, then the worst, then the largest adverse
// excursions, as JournalTradeSummary objects in time order, numbered among all closed trades.
common::ojson journal_significant_trades(const common::ojson& trades, std::size_t n);

// id, name, status ("validando" when missing), trades (0 when missing), profit_factor, win_rate.
common::ojson playbook_summary(const common::ojson& row);

struct JournalCoachInput {
    std::string account_id;
    std::string account_name;
    common::ojson trades = common::ojson::array();  // serialised, the store's order
    common::ojson performance = nullptr;            // the journal's trade analytics
    common::ojson execution_score = nullptr;
    common::ojson execution_score_breakdown = nullptr;
    common::ojson insight_report = nullptr;  // insights, counterfactual, ...
    common::ojson playbook_rows = common::ojson::array();
    std::size_t sample_size = COACH_SIGNIFICANT_TRADES;
    std::string period_label = std::string(DEFAULT_COACH_PERIOD_LABEL);
    std::size_t max_insights = COACH_MAX_INSIGHTS;
};

common::ojson build_journal_coach_context(const JournalCoachInput& input);

struct WeeklyReviewInput {
    std::string account_name;
    std::string week_start;  // YYYY-MM-DD
    std::string week_end;    // YYYY-MM-DD
    common::ojson current = nullptr;
    common::ojson previous = nullptr;
    common::ojson deltas = nullptr;
    common::ojson week_trades = common::ojson::array();  // serialised
    common::ojson top_insight = nullptr;
    std::size_t sample_size = WEEKLY_REVIEW_SIGNIFICANT_TRADES;
};

common::ojson build_weekly_review_context(const WeeklyReviewInput& input);

// The system text of a new coach chat: the coach prompt, then the context on one line in a json
// fence. Built once, when the chat is created.
std::string build_chat_system_context(const common::ojson& coach_context);

std::string weekly_review_user_text(const common::ojson& context);
// "Símbolos disponibles: ...", a blank line, "Consulta del usuario:" and the query.
std::string search_translation_user_text(const std::string& query, const std::vector<std::string>& symbols);
std::string playbook_clarification_user_text(const common::ojson& playbook);

WeeklyReviewNarrative generate_weekly_review_narrative(const common::ojson& context, const AIClient& client,
                                                       const AIConfig& config);
NaturalLanguageSearchResult translate_natural_language_query(const std::string& query,
                                                             const std::vector<std::string>& symbols,
                                                             const AIClient& client, const AIConfig& config);
PlaybookClarificationResult clarify_playbook_rules(const common::ojson& playbook, const AIClient& client,
                                                   const AIConfig& config);

}  // namespace corvane::ai
