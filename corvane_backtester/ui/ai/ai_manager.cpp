// The AI manager: its settings, the API key and the token budget, and the queue every model call
// of the program run waits in. Its other concerns live beside it: analyses, chats, reports and the
// code lab with its SQX sheets.

#include "corvane_backtester/ui/ai/ai_manager.hpp"

#include "corvane_backtester/ai/api_key_store.hpp"
#include "corvane_backtester/ai/claude_key_test.hpp"
#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/ui/ai/ai_manager_shared.hpp"

namespace corvane::ui {

using namespace ai_detail;
using common::ojson;

AIManager::AIManager(fs::path ai_root, fs::path results_root, fs::path sessions_root, ai::TransportTimeouts timeouts,
                     ai::ApiKeySource key_source)
    : ai_root_(ai_root),
      config_(std::make_shared<ai::SharedAIConfig>(ai::load_config(ai_root))),
      shared_(std::make_shared<Shared>(ai_root, std::move(results_root), std::move(sessions_root))) {
    auto budget = std::make_shared<ai::SessionBudget>(config_->get()->session_budget_tokens);
    client_ = std::make_shared<ai::AIClient>(std::move(budget), std::move(key_source), timeouts);
    shared_->client = client_;
    shared_->config = config_;
}

AIManager::~AIManager() { shared_->model_calls.close(); }

void AIManager::set_code_lab_roots(fs::path data_root, fs::path user_strategies_root) {
    std::lock_guard lock(shared_->roots_mutex);
    shared_->data_root = std::move(data_root);
    shared_->user_strategies_root = std::move(user_strategies_root);
}

void AIManager::set_replay_session_source(std::shared_ptr<ReplaySessionSource> source) {
    std::lock_guard lock(shared_->source_mutex);
    shared_->replay = std::move(source);
}

ojson AIManager::settings() const {
    ojson out;
    out["config"] = config_->get()->to_dict();
    out["available_models"] = ai::available_models_json();
    out["has_api_key"] = ai::has_api_key();
    out["budget"] = client_->budget().status().to_dict();
    return out;
}

ojson AIManager::update_settings(const std::optional<std::string>& deep_model,
                                 const std::optional<std::string>& cheap_model,
                                 const std::optional<std::int64_t>& session_budget_tokens) {
    ai::AIConfig next = *config_->get();
    if (deep_model) next.deep_model = *deep_model;
    if (cheap_model) next.cheap_model = *cheap_model;
    if (session_budget_tokens) next.session_budget_tokens = *session_budget_tokens;
    // Written first: a file that could not be written leaves the running settings as they were.
    ai::save_config(next, ai_root_);
    if (session_budget_tokens) client_->budget().set_limit(*session_budget_tokens);
    config_->set(std::move(next));
    return settings();
}

std::pair<bool, std::string> AIManager::set_api_key(const std::string& api_key) {
    const std::string key = common::strip(api_key);
    if (key.empty()) throw ai::ApiKeyValidationError();
    // The key that will be stored is the one tested.
    auto outcome = ai::test_claude_api_key(key);
    ai::set_api_key(key);
    return outcome;
}

void AIManager::set_api_key_async(const std::string& api_key,
                                  std::function<void(const Outcome<std::pair<bool, std::string>>&)> done) {
    std::string key = common::strip(api_key);
    if (key.empty()) throw ai::ApiKeyValidationError();
    auto test = [key = std::move(key), done = std::move(done)] {
        done([&key]() -> std::pair<bool, std::string> {
            auto outcome = ai::test_claude_api_key(key);
            ai::set_api_key(key);
            return outcome;
        });
    };
    if (!shared_->model_calls.submit(std::move(test))) throw ModelCallsBusyError(kModelCallsBusyMessage);
}

void AIManager::test_api_key_async(const std::string& api_key,
                                   std::function<void(const Outcome<std::pair<bool, std::string>>&)> done) {
    auto test = [key = api_key, done = std::move(done)] {
        done([&key]() -> std::pair<bool, std::string> { return ai::test_claude_api_key(key); });
    };
    if (!shared_->model_calls.submit(std::move(test))) throw ModelCallsBusyError(kModelCallsBusyMessage);
}

void AIManager::clear_api_key() { ai::clear_api_key(); }

ojson AIManager::reset_budget() {
    client_->budget().reset();
    return client_->budget().status().to_dict();
}

void AIManager::submit_model_call(std::function<void()> call) {
    if (!shared_->model_calls.submit(std::move(call))) throw ModelCallsBusyError(kModelCallsBusyMessage);
}

void AIManager::wait_idle() const {
    shared_->model_calls.wait_idle();
    shared_->analyses.wait_idle();
    shared_->reports.wait_idle();
    shared_->labs.wait_idle();
    shared_->sheets.wait_idle();
}

}  // namespace corvane::ui
