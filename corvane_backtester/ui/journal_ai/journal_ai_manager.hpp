#pragma once

// Where the trading journal meets the AI layer: the coach chat of a journal account, the weekly
// review as a polled background job stored in the journal, the translation of a plain-language
// search into the trade list's filters, and a playbook sent to the code lab. It reads the journal
// through the journal manager's store, computes the week's numbers itself and hands plain values
// to the AI layer's coach contexts. Every model call goes through the AI manager's one client (one
// token budget for the program run) and, except the weekly review's, waits on the AI manager's
// model-call threads, never on a request worker.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/ai/chats.hpp"
#include "corvane_backtester/ai/lab/lab_experiment.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/records.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"

namespace corvane::ui {

class JournalManager;

class WeeklyReviewNotFoundError : public journal::JournalError {
public:
    using JournalError::JournalError;
};

// The context id of an account's coach chat.
std::string coach_context_id(const std::string& account_id);

// What a playbook is sent to the code lab with; empty texts count as not given.
struct PlaybookLabSettings {
    common::UtcMicros is_start = 0;
    common::UtcMicros is_end = 0;
    common::UtcMicros oos_start = 0;
    common::UtcMicros oos_end = 0;
    std::optional<std::string> symbol;
    std::optional<std::string> timeframe;
    // Question to answer, in the order sent.
    std::vector<std::pair<std::string, std::string>> clarification_answers;
    std::optional<std::int64_t> max_iterations;
};

// The week a review covers: from its Monday 00:00 UTC up to, not including, the next Monday.
struct ReviewWeek {
    common::UtcMicros monday = 0;
    common::UtcMicros next_monday = 0;
    // The stored end, the Sunday at 23:59:59.
    common::UtcMicros stored_end() const { return next_monday - common::kMicrosPerSecond; }
};

// The week of the calendar date written at the start of an ISO 8601 date or date-time (its offset
// does not move the day); the current UTC week without one. JournalValueError for any other text.
ReviewWeek review_week(const std::optional<std::string>& week_start, common::UtcMicros now = common::now_utc());

// trades_count, result_r, execution_score, compliance_pct, execution_score_breakdown.
common::ojson week_metrics(const std::vector<journal::TradeRecord>& trades);
// Current minus previous; null without a previous week.
common::ojson week_deltas(const common::ojson& current, const common::ojson& previous);

class JournalAIManager {
public:
    JournalAIManager(std::shared_ptr<JournalManager> journal, std::shared_ptr<AIManager> ai);
    ~JournalAIManager();
    JournalAIManager(const JournalAIManager&) = delete;
    JournalAIManager& operator=(const JournalAIManager&) = delete;

    // The named account (which must exist: JournalError "cuenta desconocida: {id}") or, for a
    // missing or empty id, the default one.
    journal::Account resolve_account(const std::optional<std::string>& account_id);

    std::optional<ai::ChatSession> get_coach_chat(const std::optional<std::string>& account_id);
    // Resolves the account here; the turn (and, for a new chat, the coach context) runs on the
    // model-call threads and `done` gets its outcome there. ChatBusyError while the chat's
    // previous turn waits.
    void send_coach_message_async(const std::optional<std::string>& account_id, const std::string& text,
                                  std::function<void(const Outcome<ai::ChatSession>&)> done);
    void delete_coach_chat(const std::optional<std::string>& account_id);
    // The system text a new coach chat of the account would open with.
    std::string coach_system_context(const journal::Account& account);

    // Answers the job id at once; the job checks its input itself and ends "done" or "error".
    std::string launch_weekly_review(const std::optional<std::string>& account_id,
                                     const std::optional<std::string>& week_start);
    // review_id, status, error, result; WeeklyReviewNotFoundError for an id not in memory.
    common::ojson weekly_review_status(const std::string& review_id) const;
    common::ojson list_weekly_reviews(const std::optional<std::string>& account_id);

    // filters (those filled), raw_filters (all nine), explanation, on the model-call threads. Filters
    // the trade list would refuse end the call with RequestValidationError (422) in Spanish.
    void translate_search_async(const std::string& query, std::function<void(const Outcome<common::ojson>&)> done);
    // Reads the playbook here (PlaybookNotFoundError), then asks the model on the model-call threads.
    void clarify_playbook_for_lab_async(const std::string& playbook_id,
                                        std::function<void(const Outcome<common::ojson>&)> done);
    // PlaybookNotFoundError for an unknown playbook, or one without market when no symbol is given.
    ai::lab::LabExperimentConfig build_playbook_lab_config(const std::string& playbook_id,
                                                           const PlaybookLabSettings& settings);
    // Builds the settings, refuses them as the code lab's own launch does (RequestValidationError,
    // 422), and launches the experiment: answers its lab id.
    std::string send_playbook_to_lab(const std::string& playbook_id, const PlaybookLabSettings& settings);

    // Waits until no weekly-review job runs (tests).
    void wait_idle() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::ui
