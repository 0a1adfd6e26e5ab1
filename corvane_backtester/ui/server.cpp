#include "corvane_backtester/ui/server.hpp"

#include <cstdint>
#include <memory>
#include <mutex>

#include "corvane_backtester/ai/tavine/manager.hpp"
#include "corvane_backtester/ai/tavine/reasoner.hpp"
#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/stale_temps.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/batch_pool.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/learning/catalog.hpp"
#include "corvane_backtester/learning/service.hpp"
#include "corvane_backtester/learning/store.hpp"
#include "corvane_backtester/learning/toolkit.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/progression/ascension.hpp"
#include "corvane_backtester/progression/campaign.hpp"
#include "corvane_backtester/progression/progression.hpp"
#include "corvane_backtester/progression/rewards.hpp"
#include "corvane_backtester/strategies/visual/repository.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/ai/ai_routes.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/backtests/backtest_routes.hpp"
#include "corvane_backtester/ui/backtests/optimization_routes.hpp"
#include "corvane_backtester/ui/backtests/optimizer_manager.hpp"
#include "corvane_backtester/ui/desktop/crash_routes.hpp"
#include "corvane_backtester/ui/desktop/onboarding.hpp"
#include "corvane_backtester/ui/desktop/support_routes.hpp"
#include "corvane_backtester/ui/desktop/update_manager.hpp"
#include "corvane_backtester/ui/desktop/update_routes.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/journal/journal_routes.hpp"
#include "corvane_backtester/ui/journal_ai/journal_ai_manager.hpp"
#include "corvane_backtester/ui/journal_ai/journal_ai_routes.hpp"
#include "corvane_backtester/ui/learning/learning_evidence_manager.hpp"
#include "corvane_backtester/ui/learning/learning_routes.hpp"
#include "corvane_backtester/ui/market_data/data_manager.hpp"
#include "corvane_backtester/ui/market_data/data_routes.hpp"
#include "corvane_backtester/ui/progression/progression_routes.hpp"
#include "corvane_backtester/ui/progression/replay_notifications.hpp"
#include "corvane_backtester/ui/replay/indicator_routes.hpp"
#include "corvane_backtester/ui/replay/session_routes.hpp"
#include "corvane_backtester/ui/replay/ws.hpp"
#include "corvane_backtester/ui/replay_session_source.hpp"
#include "corvane_backtester/ui/session_manager.hpp"
#include "corvane_backtester/ui/tavine/tavine_routes.hpp"
#include "corvane_backtester/ui/visual/visual_routes.hpp"
#include "corvane_backtester/ui/visual/visual_toolkit.hpp"
#include "corvane_backtester/version.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;

namespace {

// Whether any symbol has a stored year of ticks or M1 bars. Folder listings only, through the
// process's kept store of that root. The campaign and the rewards ask it on every replay step, on
// the event loop: a yes is kept until this process writes or deletes stored data; a no is looked
// for again at every call, so that files copied in by hand count at once.
std::function<bool()> stored_market_data_probe(fs::path data_root) {
    struct Kept {
        std::mutex mutex;
        bool found = false;
        std::uint64_t revision = 0;
    };
    auto kept = std::make_shared<Kept>();
    return [data_root = std::move(data_root), kept] {
        const std::uint64_t revision = data::stored_data_revision();
        {
            std::lock_guard lock(kept->mutex);
            if (kept->found && kept->revision == revision) return true;
        }
        const bool found = [&] {
            std::error_code ec;
            if (!fs::is_directory(data_root, ec)) return false;
            const auto store = data::shared_store(data_root);
            for (const auto& entry : fs::directory_iterator(data_root, ec)) {
                if (!entry.is_directory(ec)) continue;
                const std::string symbol = entry.path().filename().string();
                for (const auto granularity : {data::Granularity::tick, data::Granularity::m1}) {
                    if (!store->available_years(symbol, granularity).empty()) return true;
                }
            }
            return false;
        }();
        std::lock_guard lock(kept->mutex);
        if (found || kept->revision <= revision) {
            kept->found = found;
            kept->revision = revision;
        }
        return found;
    };
}

// Builds every manager, store and service on the roots resolved now. Creates no folder: each
// owner creates what it needs on first use.
std::shared_ptr<ManagerSet> build_managers(const ExplicitRoots& roots, http::App& app) {
    auto set = std::make_shared<ManagerSet>();
    set->data_root = paths::resolve_data_root(roots.data_root);
    set->sessions_root = paths::resolve_sessions_root(roots.sessions_root);
    set->results_root = paths::resolve_results_root(roots.results_root);
    set->ai_root = paths::resolve_ai_root(roots.ai_root);
    set->news_root = paths::resolve_news_root(roots.news_root);
    set->journal_root = paths::resolve_journal_root(roots.journal_root);
    set->progression_root = paths::resolve_progression_root(roots.progression_root);
    set->learning_root = paths::resolve_learning_root(roots.learning_root);
    set->strategies_root = paths::resolve_strategies_root(roots.strategies_root);
    set->user_strategies_root = paths::resolve_user_strategies_root(roots.user_strategies_root);

    // Run folders whose save was killed; a save still running (of any process) keeps its own.
    engine::sweep_interrupted_run_saves(set->results_root);
    // Temporary files of session, journal and visual-strategy saves that were killed; the file
    // of a save still running (of any process) stays.
    for (const fs::path* root : {&set->sessions_root, &set->journal_root, &set->strategies_root}) {
        common::sweep_stale_atomic_temps(*root);
    }
    // Bars files of sweeps and code-lab runs whose program was killed: gigabytes, maybe.
    engine::sweep_stale_bars_folders();

    set->session_manager = std::make_shared<SessionManager>(set->data_root, set->sessions_root);
    set->session_manager->set_event_loop([&app] { return app.event_loop(); });
    // Before the managers that compile "visual:" names through it.
    set->visual_repository = std::make_shared<visual::VisualStrategyRepository>(set->strategies_root);
    const auto visual_toolkit = std::make_shared<VisualToolkit>(set->visual_repository);
    set->backtest_manager =
        std::make_shared<BacktestManager>(set->data_root, set->results_root, set->user_strategies_root, visual_toolkit);
    set->optimizer_manager = std::make_shared<OptimizerManager>(set->data_root, set->results_root,
                                                                set->user_strategies_root, visual_toolkit);
    set->data_manager = std::make_shared<DataManager>(set->data_root);
    set->journal_manager = std::make_shared<JournalManager>(set->journal_root, set->session_manager, set->results_root,
                                                            set->data_root, set->backtest_manager, set->sessions_root);
    set->journal_manager->set_live_session_reader(make_live_session_reader(set->session_manager, app));
    set->ai_manager = std::make_shared<AIManager>(set->ai_root, set->results_root, set->sessions_root);
    set->ai_manager->set_replay_session_source(make_replay_session_source(set->session_manager, app));
    set->ai_manager->set_code_lab_roots(set->data_root, set->user_strategies_root);
    // The journal's AI features share the AI manager's client, settings and model-call threads.
    set->journal_ai_manager = std::make_shared<JournalAIManager>(set->journal_manager, set->ai_manager);
    // The Tavine Lab draws on the same client (and so the same token budget) and writes applied
    // candidates into the visual builder's own repository. Its recovery pass runs here.
    set->tavine_manager = std::make_shared<ai::tavine::TavineLabManager>(
        set->ai_root, set->visual_repository, std::make_shared<ai::tavine::AIClientReasoner>(set->ai_manager->client()),
        set->data_root, set->results_root);

    // The academy's content is read and checked here: a missing or invalid file stops assembly
    // with its message, which the shell logs and shows in the error dialog.
    const std::string locale = learning::kDefaultLocale;
    auto catalog = std::make_shared<const learning::LearningCatalog>(locale, roots.learning_content_root);
    auto toolkit = std::make_shared<const learning::LearningToolkit>(locale, roots.learning_content_root);
    auto learning_store = std::make_shared<learning::LearningStore>(set->learning_root);
    set->learning_service = std::make_shared<learning::LearningService>(catalog, learning_store, toolkit);
    set->learning_evidence_manager = std::make_shared<LearningEvidenceManager>(
        set->learning_service, set->session_manager, set->backtest_manager, set->journal_manager);

    set->campaign_root = paths::resolve_campaign_root(roots.campaign_root);
    set->rewards_root = paths::resolve_rewards_root(roots.rewards_root);
    set->ascension_root = paths::resolve_ascension_root(roots.ascension_root);

    // The progression layer: one store per document, each owning its file. The rewards read the
    // payloads of the others (their locks always after the rewards' own).
    set->progression_service = std::make_shared<progression::ProgressionService>(
        std::make_shared<progression::ProgressionStore>(set->progression_root));
    const auto has_data = stored_market_data_probe(set->data_root);
    set->campaign_service = std::make_shared<progression::CampaignService>(
        std::make_shared<progression::CampaignStore>(set->campaign_root), has_data);
    set->reward_service = std::make_shared<progression::RewardService>(
        std::make_shared<progression::RewardsStore>(set->rewards_root),
        [progression = set->progression_service] { return progression->profile_payload(); },
        [campaign = set->campaign_service] { return campaign->payload(); }, has_data,
        [learning = set->learning_service] { return learning->catalog_payload(); });
    set->ascension_service = std::make_shared<progression::AscensionService>(
        std::make_shared<progression::AscensionStore>(set->ascension_root),
        [progression = set->progression_service] { return progression->profile_payload(); },
        progression::academy_question_bank(set->learning_service));
    return set;
}

// Answered on the event loop, never behind the worker pool: the shell polls it to tell a backend
// that is busy from one that is gone.
void register_health_routes(http::App& app) {
    app.get_async("/api/health", [](http::Request&) {
        common::ojson body;
        body["status"] = "ok";
        body["version"] = std::string(kVersion);
        body["api_schema_version"] = UI_API_SCHEMA_VERSION;
        return http::Response::json(body);
    });
}

fs::path frontend_dir() { return paths::package_resource_dir() / "ui" / "frontend"; }

constexpr std::string_view kSpoolPrefix = "spool-";

// Each process spools uploads into a folder of its own under one shared parent, so the spool of
// a killed process (a whole upload, tens of MB) can be told from a living one's and swept.
std::unique_ptr<common::OwnedScratchDir> own_upload_spool() {
    try {
        const fs::path parent = fs::temp_directory_path() / "corvane-uploads";
        common::sweep_unowned_scratch_dirs(parent, kSpoolPrefix);
        return std::make_unique<common::OwnedScratchDir>(parent, kSpoolPrefix);
    } catch (const std::exception& error) {
        logging::get_logger("corvane_backtester.ui.server")
            ->warn("no se pudo preparar la carpeta de subidas: {}", error.what());
        return nullptr;
    }
}

}  // namespace

Application::Application(ExplicitRoots roots)
    : http_(std::make_unique<http::App>(std::string(kAppTitle), std::string(kVersion))), spool_(own_upload_spool()) {
    state_.explicit_roots = std::move(roots);
    if (spool_) http_->set_spool_dir(spool_->path());
}

// A job still running keeps its store open until it ends; the process's copies close here.
Application::~Application() { data::close_shared_stores(); }

http::App& Application::http() { return *http_; }
http::EventLoop* Application::event_loop() { return http_->event_loop(); }

std::unique_ptr<Application> create_app(ExplicitRoots roots) {
    auto application = std::make_unique<Application>(std::move(roots));
    AppState& state = application->state();
    http::App& app = application->http();
    state.managers.set(build_managers(state.explicit_roots, app));
    state.update_manager =
        std::make_shared<UpdateManager>(std::string(kVersion), state.explicit_roots.update_cache_root);

    http::set_request_crash_reporter(
        [](std::exception_ptr error) { logging::hand_to_crash_reporting(error, http::kRequestCrashSource); });
    register_health_routes(app);
    register_symbol_routes(app, state);
    register_data_routes(app, state);
    register_candle_and_news_routes(app, state);
    register_backtest_routes(app, state);
    register_optimization_routes(app, state);
    register_indicator_routes(app);
    auto replay_notifications = std::make_shared<ProgressionReplayNotifications>(app, state);
    register_session_routes(app, state, replay_notifications);
    register_session_ws(app, state, replay_notifications);
    register_journal_trade_routes(app, state);
    register_journal_import_routes(app, state);
    register_journal_coaching_routes(app, state);
    register_journal_view_routes(app, state);
    register_journal_practice_routes(app, state);
    register_ai_routes(app, state);
    register_journal_ai_routes(app, state);
    register_tavine_routes(app, state);
    register_onboarding_routes(app, state, [raw = application.get()] { refresh_state_roots_after_onboarding(*raw); });
    register_crash_routes(app, state);
    register_support_routes(app, state);
    register_update_routes(app, state);
    register_visual_routes(app, state);
    register_learning_routes(app, state);
    register_progression_routes(app, state);

    const fs::path frontend = frontend_dir();
    std::error_code ec;
    if (fs::is_directory(frontend, ec)) app.mount_static(frontend);
    return application;
}

SaveAllReport save_live_sessions(Application& application) {
    auto sessions = application.state().session_manager();
    http::EventLoop* loop = application.event_loop();
    if (loop == nullptr) return sessions->save_all_active();
    return loop->call([&] { return sessions->save_all_active(); });
}

void refresh_state_roots_after_onboarding(Application& application) {
    // Nothing unsaved may be dropped with the old set.
    const SaveAllReport report = save_live_sessions(application);
    if (!report.failures.empty()) {
        const auto& first = report.failures.front();
        throw common::IoError("no se pudo guardar la sesión " + first.session_id + ": " + first.error);
    }
    AppState& state = application.state();
    auto old = state.managers.get();
    state.managers.set(build_managers(state.explicit_roots, application.http()));
    // The old registry's sessions were saved; their connections and timers end with them.
    if (http::EventLoop* loop = application.event_loop()) {
        loop->call([&] { old->session_manager->shutdown(); });
    } else {
        old->session_manager->shutdown();
    }
}

}  // namespace corvane::ui
