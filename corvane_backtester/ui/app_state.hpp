#pragma once
// What every route group reads of the running application: the storage roots resolved at start,
// the managers built on them (replaced whole by the first-run wizard's rebuild) and the locks
// shared between groups.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace corvane::visual {
class VisualStrategyRepository;
}

namespace corvane::learning {
class LearningService;
}

namespace corvane::ai::tavine {
class TavineLabManager;
}
namespace corvane::progression {
class ProgressionService;
class CampaignService;
class RewardService;
class AscensionService;
}  // namespace corvane::progression

namespace corvane::ui {

class SessionManager;
class UpdateManager;
class DataManager;
class BacktestManager;
class OptimizerManager;
class JournalManager;
class AIManager;
class JournalAIManager;
class LearningEvidenceManager;

inline constexpr unsigned short PREFERRED_APP_PORT = 48123;
inline constexpr int UI_API_SCHEMA_VERSION = 2;
inline constexpr const char* HOST = "127.0.0.1";

// Null in the desktop application; fixed folders isolate a test run.
struct ExplicitRoots {
    std::optional<std::filesystem::path> data_root;
    std::optional<std::filesystem::path> sessions_root;
    std::optional<std::filesystem::path> results_root;
    std::optional<std::filesystem::path> ai_root;
    std::optional<std::filesystem::path> news_root;
    std::optional<std::filesystem::path> journal_root;
    std::optional<std::filesystem::path> update_cache_root;
    std::optional<std::filesystem::path> progression_root;
    std::optional<std::filesystem::path> campaign_root;
    std::optional<std::filesystem::path> rewards_root;
    std::optional<std::filesystem::path> strategies_root;
    std::optional<std::filesystem::path> learning_root;
    std::optional<std::filesystem::path> ascension_root;
    std::optional<std::filesystem::path> user_strategies_root;
    // The academy's shipped content folder (its `es` files); null: the one beside the program.
    std::optional<std::filesystem::path> learning_content_root;
};

// A field that the rebuild replaces. A request that already read it keeps the instance it read.
template <class T>
class Replaceable {
public:
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void set(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

// What the state build creates; replaced whole by the rebuild after the first-run wizard.
struct ManagerSet {
    std::filesystem::path data_root;
    std::filesystem::path sessions_root;
    std::filesystem::path results_root;
    std::filesystem::path ai_root;
    std::filesystem::path news_root;
    std::filesystem::path journal_root;
    std::filesystem::path progression_root;
    std::filesystem::path learning_root;
    std::filesystem::path strategies_root;
    std::filesystem::path campaign_root;
    std::filesystem::path rewards_root;
    std::filesystem::path ascension_root;
    std::filesystem::path user_strategies_root;
    std::shared_ptr<SessionManager> session_manager;
    std::shared_ptr<BacktestManager> backtest_manager;
    std::shared_ptr<OptimizerManager> optimizer_manager;
    std::shared_ptr<DataManager> data_manager;
    std::shared_ptr<JournalManager> journal_manager;
    std::shared_ptr<AIManager> ai_manager;
    std::shared_ptr<JournalAIManager> journal_ai_manager;
    std::shared_ptr<visual::VisualStrategyRepository> visual_repository;
    std::shared_ptr<learning::LearningService> learning_service;
    std::shared_ptr<LearningEvidenceManager> learning_evidence_manager;
    std::shared_ptr<ai::tavine::TavineLabManager> tavine_manager;
    std::shared_ptr<progression::ProgressionService> progression_service;
    std::shared_ptr<progression::CampaignService> campaign_service;
    std::shared_ptr<progression::RewardService> reward_service;
    std::shared_ptr<progression::AscensionService> ascension_service;
};

struct AppState {
    std::mutex session_creation_lock;
    ExplicitRoots explicit_roots;
    Replaceable<ManagerSet> managers;
    std::shared_ptr<UpdateManager> update_manager;

    std::shared_ptr<SessionManager> session_manager() const;
    std::shared_ptr<BacktestManager> backtest_manager() const;
    std::shared_ptr<OptimizerManager> optimizer_manager() const;
    std::shared_ptr<DataManager> data_manager() const;
    std::shared_ptr<JournalManager> journal_manager() const;
    std::shared_ptr<AIManager> ai_manager() const;
    std::shared_ptr<JournalAIManager> journal_ai_manager() const;
    std::shared_ptr<visual::VisualStrategyRepository> visual_repository() const;
    std::shared_ptr<learning::LearningService> learning_service() const;
    std::shared_ptr<LearningEvidenceManager> learning_evidence_manager() const;
    std::shared_ptr<ai::tavine::TavineLabManager> tavine_manager() const;
    std::shared_ptr<progression::ProgressionService> progression_service() const;
    std::shared_ptr<progression::CampaignService> campaign_service() const;
    std::shared_ptr<progression::RewardService> reward_service() const;
    std::shared_ptr<progression::AscensionService> ascension_service() const;
    std::filesystem::path data_root() const;
    // Whether the market-data store at the current data root lists any symbol; read afresh at
    // each call, so it follows the wizard's rebuild.
    bool has_market_data() const;
    std::filesystem::path news_root() const;
};

}  // namespace corvane::ui
