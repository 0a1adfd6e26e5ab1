#pragma once

// The JSON Schemas that force the model's typed answers (a wire format: property order as
// listed, every property required, no additional properties, no nullable types) and the
// records that read those answers. A reader trusts enum values but refuses a missing field or a
// value of another type with StructuredOutputError, so a malformed answer is never stored.
//
// Model texts are bounded where they are read, at sizes a report can use: each text field is cut
// with a note, and an answer with more list items or more text in all than any real answer holds
// is refused, so that no answer grows a report, a stored analysis or a session's snapshot past
// what a trader reads.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::ai {

// An answer of at most 8000 tokens holds far less than these.
inline constexpr std::size_t MAX_MODEL_TEXT_CHARS = 6000;
inline constexpr std::size_t MAX_MODEL_LIST_ITEMS = 50;
inline constexpr std::size_t MAX_MODEL_ANSWER_TEXT_CHARS = 60000;

// The text cut at max_chars code points, with a note saying so; shorter texts unchanged.
std::string bound_model_text(std::string_view text, std::size_t max_chars = MAX_MODEL_TEXT_CHARS);

const common::ojson& finding_schema();
const common::ojson& severity_finding_schema();
const common::ojson& suggestion_schema();
const common::ojson& behavior_finding_schema();
const common::ojson& playbook_clarification_question_schema();
const common::ojson& natural_language_search_filters_schema();
const common::ojson& strategy_analysis_schema();
const common::ojson& journal_analysis_schema();
const common::ojson& weekly_review_narrative_schema();
const common::ojson& natural_language_search_schema();
const common::ojson& playbook_clarification_schema();

struct Finding {
    std::string title;
    std::string detail;
};
struct SeverityFinding {
    std::string title;
    std::string severity;
    std::string detail;
};
struct Suggestion {
    std::string suggestion;
    std::string rationale;
};
struct BehaviorFinding {
    std::string title;
    std::string evidence;
    std::string detail;
};

struct StrategyAnalysis {
    std::string summary;
    std::vector<Finding> strengths;
    std::vector<Finding> weaknesses;
    std::vector<SeverityFinding> overfitting_signals;
    std::vector<SeverityFinding> structural_risks;
    std::vector<Suggestion> robustness_suggestions;

    static StrategyAnalysis from_dict(const common::ojson& data);
    common::ojson to_dict() const;
};

struct JournalAnalysis {
    std::string summary;
    std::vector<Finding> recurring_errors;
    std::vector<Finding> risk_inconsistency;
    std::vector<BehaviorFinding> biases;
    std::vector<Suggestion> recommendations;

    static JournalAnalysis from_dict(const common::ojson& data);
    common::ojson to_dict() const;
};

struct WeeklyReviewNarrative {
    std::string strength_title;
    std::string strength_detail;
    std::string weakness_title;
    std::string weakness_detail;
    std::string objective;
    std::string narrative;

    static WeeklyReviewNarrative from_dict(const common::ojson& data);
    common::ojson to_dict() const;
};

struct NaturalLanguageSearchFilters {
    std::string symbol, direction, session_label, setup, result, tag, search, date_from, date_to;

    static NaturalLanguageSearchFilters from_dict(const common::ojson& data);
    common::ojson to_dict() const;
    // Only the filters whose text is not empty, in schema order.
    common::ojson to_query_filters() const;
};

struct NaturalLanguageSearchResult {
    NaturalLanguageSearchFilters filters;
    std::string explanation;

    static NaturalLanguageSearchResult from_dict(const common::ojson& data);
    common::ojson to_dict() const;
};

struct PlaybookClarificationQuestion {
    std::string rule_text;
    std::string question;
    std::vector<std::string> suggested_options;
};

struct PlaybookClarificationResult {
    bool has_ambiguous_rules = false;
    std::vector<PlaybookClarificationQuestion> questions;
    std::string summary;

    static PlaybookClarificationResult from_dict(const common::ojson& data);
    common::ojson to_dict() const;
};

}  // namespace corvane::ai
