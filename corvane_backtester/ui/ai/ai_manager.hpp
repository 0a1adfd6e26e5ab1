#pragma once

// The AI layer's service for the web layer: it owns the AI settings, the one token budget and
// the one client of the program run, runs analyses and reports as polled background jobs, and
// serves the run and replay chats inside the request. It is the only piece that knows both the
// AI layer and the stored runs and replay sessions: it extracts plain records from them.
//
// Ids from requests are used only in their id form; any other id is treated as one that names
// nothing stored, with the same message, and never reaches a path.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_backtester/ai/ai_settings.hpp"
#include "corvane_backtester/ai/chats.hpp"
#include "corvane_backtester/ai/claude_client.hpp"
#include "corvane_backtester/ai/lab/lab_experiment.hpp"
#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/ai/replay_source.hpp"

namespace corvane::ui {

class AnalysisNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

class ReportNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

class ChatNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

class LabExperimentNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

class SqxSheetNotFoundError : public common::NotFoundError {
public:
    using NotFoundError::NotFoundError;
};

// Another turn of the chat still waits for its answer.
class ChatBusyError : public common::ConflictError {
public:
    using ConflictError::ConflictError;
};

// Every model-call thread is taken and the queue before them is full.
class ModelCallsBusyError : public common::ConflictError {
public:
    using ConflictError::ConflictError;
};

// The outcome of work that ran on another thread: calling it gives the result or throws the
// work's error. Valid only during the callback it is handed to.
template <class T>
using Outcome = std::function<T()>;

// What a new chat of another feature opens with: its label and its system text.
struct ChatOpening {
    std::string label;
    std::string system_context;
};

class AIManager {
public:
    // Loads settings.json; writes nothing. `timeouts` and `key_source` are the client's (tests).
    AIManager(std::filesystem::path ai_root, std::filesystem::path results_root, std::filesystem::path sessions_root,
              ai::TransportTimeouts timeouts = {}, ai::ApiKeySource key_source = {});
    ~AIManager();
    AIManager(const AIManager&) = delete;
    AIManager& operator=(const AIManager&) = delete;

    // Shared with every other AI feature of the program run.
    const std::shared_ptr<ai::AIClient>& client() const { return client_; }
    std::shared_ptr<const ai::AIConfig> config() const { return config_->get(); }
    const std::filesystem::path& ai_root() const { return ai_root_; }

    // Given by the replay sessions; without it replay work ends with ReplaySessionsUnavailableError.
    void set_replay_session_source(std::shared_ptr<ReplaySessionSource> source);
    // The market-data root the code lab runs on and the user strategies folder it promotes into;
    // until given, the default roots of the user data folder.
    void set_code_lab_roots(std::filesystem::path data_root, std::filesystem::path user_strategies_root);

    // config, available_models, has_api_key, budget.
    common::ojson settings() const;
    common::ojson update_settings(const std::optional<std::string>& deep_model,
                                  const std::optional<std::string>& cheap_model,
                                  const std::optional<std::int64_t>& session_budget_tokens);
    // Tests the key with one minimal call, then stores it whatever the outcome: (verified, message).
    std::pair<bool, std::string> set_api_key(const std::string& api_key);
    // The same off the caller's thread: the key test waits on the model-call threads and `done`
    // gets the outcome there. A blank key is refused at once.
    void set_api_key_async(const std::string& api_key,
                           std::function<void(const Outcome<std::pair<bool, std::string>>&)> done);
    // Tests a key on the model-call threads without storing it (the first-run wizard's test).
    void test_api_key_async(const std::string& api_key,
                            std::function<void(const Outcome<std::pair<bool, std::string>>&)> done);
    void clear_api_key();
    common::ojson reset_budget();

    std::string launch_strategy_analysis(const std::vector<std::string>& run_ids);
    std::string launch_journal_analysis(const std::string& session_id, std::size_t max_trades_with_images = 6);
    // analysis_id, kind, status, error, result (memory only).
    common::ojson analysis_status(const std::string& analysis_id) const;

    std::optional<ai::ChatSession> get_chat(const std::string& context_id) const;
    ai::ChatSession send_chat_message(const std::string& context_id, const std::string& text);
    // One turn on the model-call threads, never on the caller's: `done` gets the outcome there.
    // Refused at once, before any call, with ChatBusyError while another turn of the chat waits
    // for its answer, and with ModelCallsBusyError when too many calls already wait.
    void send_chat_message_async(const std::string& context_id, const std::string& text,
                                 std::function<void(const Outcome<ai::ChatSession>&)> done);
    // The same for a chat that another feature defines: when the chat does not exist yet, `open`
    // gives its label and system text, on the model-call thread (it may read what it summarises).
    void send_chat_message_async(const std::string& context_id, const std::string& text,
                                 std::function<ChatOpening()> open,
                                 std::function<void(const Outcome<ai::ChatSession>&)> done);
    // ChatBusyError while a turn of the chat waits for its answer, which would write it back.
    void delete_chat(const std::string& context_id);

    // Work that waits on the model, run on the model-call threads; ModelCallsBusyError at once
    // when too many calls already wait. `call` must handle its own failures.
    void submit_model_call(std::function<void()> call);

    std::string launch_backtest_report(const std::string& run_id, bool include_ai_analysis = true);
    std::string launch_manual_report(const std::string& session_id, bool include_ai_analysis = true);
    // report_id, kind, status, error, paths (memory, else the folder on disk).
    common::ojson report_status(const std::string& report_id) const;
    std::filesystem::path report_file_path(const std::string& report_id, const std::string& filename) const;

    // Code lab. The launch answers the new lab id at once; the experiment runs on its own thread.
    std::string launch_lab_experiment(const ai::lab::LabExperimentConfig& config);
    // lab_id, status, error, iterations_done, last_iteration (memory, else experiment.json).
    common::ojson lab_experiment_status(const std::string& lab_id) const;
    // The stored experiment (experiment.json).
    common::ojson lab_experiment_result(const std::string& lab_id) const;
    // Summary rows of the stored experiments, newest first.
    common::ojson list_lab_experiments() const;
    // config, metrics, equity_curve, trades of one iteration's stored run.
    common::ojson lab_iteration_results(const std::string& lab_id, std::int64_t index) const;
    // Writes the certified candidate into the user strategies folder and answers the file's path.
    // Refused (LabError) when there is none, or when its class name is already the name of a
    // built-in strategy or of another user strategy: discovery would list only one of them.
    std::filesystem::path promote_lab_candidate(const std::string& lab_id);
    // The same, answered through `done` from a thread of its own (an experiment not stored is
    // refused at once): the names it checks wait on the user folder's listing, which may wait on
    // a file's load for its whole limit.
    void promote_lab_candidate_async(const std::string& lab_id,
                                     std::function<void(const Outcome<std::filesystem::path>&)> done);

    // StrategyQuant X replication sheets: "backtest-{run_id}" and "lab-{lab_id}". Jobs of one
    // sheet id take their turn, so two never write the same file at once.
    std::string launch_sqx_sheet_for_backtest(const std::string& run_id);
    std::string launch_sqx_sheet_for_lab(const std::string& lab_id);
    // sheet_id, status, error (memory only).
    common::ojson sqx_sheet_status(const std::string& sheet_id) const;
    // The stored sheet, found from disk whatever the job's state.
    std::filesystem::path sqx_sheet_file_path(const std::string& sheet_id) const;

    // Waits until no job or model call of this manager runs (tests); jobs never end early.
    void wait_idle() const;

    struct Shared;

private:
    std::filesystem::path ai_root_;
    std::shared_ptr<ai::SharedAIConfig> config_;
    std::shared_ptr<ai::AIClient> client_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::ui
