/*
 * Gives the rest of the UI one place to reach its managers, services and data folders. Each
 * accessor goes through managers.get() at the time of the call and keeps nothing here, so callers
 * see what the holder gives at that moment. Managers come back as shared pointers, so a caller's
 * copy keeps its object alive for as long as it is held.
 */
#include "corvane_backtester/ui/app_state.hpp"

#include "corvane_backtester/data/store.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;

std::shared_ptr<SessionManager> AppState::session_manager() const { return managers.get()->session_manager; }
std::shared_ptr<BacktestManager> AppState::backtest_manager() const { return managers.get()->backtest_manager; }
std::shared_ptr<OptimizerManager> AppState::optimizer_manager() const { return managers.get()->optimizer_manager; }
std::shared_ptr<DataManager> AppState::data_manager() const { return managers.get()->data_manager; }
std::shared_ptr<JournalManager> AppState::journal_manager() const { return managers.get()->journal_manager; }
std::shared_ptr<AIManager> AppState::ai_manager() const { return managers.get()->ai_manager; }
std::shared_ptr<JournalAIManager> AppState::journal_ai_manager() const { return managers.get()->journal_ai_manager; }
std::shared_ptr<visual::VisualStrategyRepository> AppState::visual_repository() const {
    return managers.get()->visual_repository;
}
std::shared_ptr<learning::LearningService> AppState::learning_service() const {
    return managers.get()->learning_service;
}
std::shared_ptr<LearningEvidenceManager> AppState::learning_evidence_manager() const {
    return managers.get()->learning_evidence_manager;
}
std::shared_ptr<ai::tavine::TavineLabManager> AppState::tavine_manager() const {
    return managers.get()->tavine_manager;
}
std::shared_ptr<progression::ProgressionService> AppState::progression_service() const {
    return managers.get()->progression_service;
}
std::shared_ptr<progression::CampaignService> AppState::campaign_service() const {
    return managers.get()->campaign_service;
}
std::shared_ptr<progression::RewardService> AppState::reward_service() const { return managers.get()->reward_service; }
std::shared_ptr<progression::AscensionService> AppState::ascension_service() const {
    return managers.get()->ascension_service;
}
// Returned by value, so the caller's path does not change with the holder afterwards.
fs::path AppState::data_root() const { return managers.get()->data_root; }
// Builds a store on the current data root and lists its inventory on every call; nothing is
// cached, so the answer follows the folder but costs a listing each time. One entry is enough for
// true.
bool AppState::has_market_data() const { return !data::MarketDataStore(data_root()).list_inventory().empty(); }
fs::path AppState::news_root() const { return managers.get()->news_root; }

}  // namespace corvane::ui
