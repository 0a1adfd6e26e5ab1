/*
 * Registers the routes of four panels, one helper for each. The progress, campaign and rewards
 * reads run a sync before they build their payload, so even a GET does more than look up stored
 * values. The progress and rewards reads catch every exception, log it and go on to a degraded
 * payload. Errors thrown by the campaign, equip and ascension calls themselves leave the handler.
 */
#include "corvane_backtester/ui/progression/progression_routes.hpp"

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/progression/ascension.hpp"
#include "corvane_backtester/progression/campaign.hpp"
#include "corvane_backtester/progression/progression.hpp"
#include "corvane_backtester/progression/rewards.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/learning/learning_schemas.hpp"
#include "corvane_backtester/ui/progression/progression_schemas.hpp"
#include "corvane_backtester/ui/progression/session_evidence.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

namespace {

// The logger is fetched at the first call and not at program start, and the static is initialised
// once even when several threads arrive together.
std::shared_ptr<spdlog::logger> progression_routes_log() {
    static const auto logger = logging::get_logger("corvane_backtester.ui.progression.routes");
    return logger;
}

// The payload of a fresh, empty profile, as the progress panel shows it when it cannot build
// the real one.
ojson degraded_profile_payload(const AppState& state) {
    // The system time is the fallback; the clock of the service replaces it when the service can
    // be reached. Failures there are swallowed because this function already runs after an error,
    // and a second throw would leave the handler without its degraded answer.
    common::UtcMicros now = common::now_utc();
    try {
        // store().clock() yields a callable, and the second pair of parentheses calls it to get
        // the time.
        if (auto service = state.progression_service()) now = service->store().clock()();
    } catch (...) {
    }
    ojson payload = progression::build_profile_payload(progression::fresh_profile(common::iso_utc(now)));
    payload["degraded"] = true;
    return payload;
}

void register_progress_routes(http::App& app, AppState& state) {
    app.get("/api/progression", [&state](Request&) {
        try {
            auto service = state.progression_service();
            // Runs before the payload is built, so that what the sync grants already shows in this
            // answer.
            sync_progress_from_existing_state(*service, *state.session_manager());
            return Response::json(service->profile_payload());
        } catch (...) {
            logging::log_exception(*progression_routes_log(), spdlog::level::err,
                                   "fallo inesperado en /api/progression -- perfil vacío degradado",
                                   std::current_exception());
        }
        // Reached only after a failure, since the normal path returns from inside the try block.
        return Response::json(degraded_profile_payload(state));
    });
}

// The lazy resync of the campaign panel; a failure is logged and the stored state is served.
void resync_campaign(http::App& app, const AppState& state, progression::CampaignService& campaign) {
    try {
        // The adapter lives for this one sync and holds the session manager that the state has at
        // this moment.
        LiveCampaignSessions sessions(app, state.session_manager());
        progression::sync_campaign_from_existing_evidence(campaign, sessions);
    } catch (...) {
        logging::log_exception(*progression_routes_log(), spdlog::level::warn,
                               "fallo inesperado resincronizando la campaña -- se sirve tal cual",
                               std::current_exception());
    }
}

void register_campaign_routes(http::App& app, AppState& state) {
    app.get("/api/campaign", [&app, &state](Request&) {
        // Keeping the service in a local makes the resync and the payload work on the same object,
        // even if the state is given another one in between.
        auto campaign = state.campaign_service();
        resync_campaign(app, state, *campaign);
        return Response::json(campaign->payload());
    });
    app.post("/api/campaign/start", [&state](Request&) { return Response::json(state.campaign_service()->start()); });
    app.post("/api/campaign/pause", [&state](Request&) { return Response::json(state.campaign_service()->pause()); });
    // The resync does nothing unless the campaign is active, so a paused campaign is resynced by
    // the next read of the panel.
    app.post("/api/campaign/resume", [&app, &state](Request&) {
        auto campaign = state.campaign_service();
        resync_campaign(app, state, *campaign);
        return Response::json(campaign->resume());
    });
    // Takes the same two steps as the GET, for a client that asks for the resync explicitly. A
    // failed resync is not reported in the answer, which then carries the stored state.
    app.post("/api/campaign/sync", [&app, &state](Request&) {
        auto campaign = state.campaign_service();
        resync_campaign(app, state, *campaign);
        return Response::json(campaign->payload());
    });
}

// The rewards panel when it cannot be built: an empty catalogue, nothing equipped.
ojson degraded_rewards_payload() {
    // Built from constants without calling any service, so the fault that broke the real payload
    // cannot break this one too. The catalogue and the challenges are empty arrays and not null,
    // so a client can still loop over them.
    ojson payload = ojson::object();
    payload["schema_version"] = 1;
    payload["catalog"] = ojson::array();
    payload["equipped"] = ojson::object();
    payload["challenges"] = ojson::array();
    payload["weekly"] = nullptr;
    payload["degraded"] = true;
    return payload;
}

void register_rewards_routes(http::App& app, AppState& state) {
    // One handler serves both the GET and the sync post, so the post also answers the whole
    // rewards payload and also falls back to the degraded one.
    const auto read_rewards = [&state](Request&) {
        try {
            auto rewards = state.reward_service();
            // Syncing first lets rewards that have just been earned appear in the payload below.
            rewards->sync();
            return Response::json(rewards->payload());
        } catch (...) {
            logging::log_exception(*progression_routes_log(), spdlog::level::err,
                                   "fallo inesperado en /api/rewards -- catálogo vacío degradado",
                                   std::current_exception());
        }
        return Response::json(degraded_rewards_payload());
    };
    app.get("/api/rewards", read_rewards);
    // Equipping has no degraded fallback: an error from the service leaves the handler, so the
    // client learns that its choice failed and does not see an empty catalogue instead.
    app.post_model<schemas::RewardEquipRequest>(
        "/api/rewards/equip", [&state](Request&, schemas::RewardEquipRequest&& body) {
            return Response::json(state.reward_service()->equip_json(body.reward_id));
        });
    app.post("/api/rewards/sync", read_rewards);
}

void register_ascension_routes(http::App& app, AppState& state) {
    using schemas::LearningDiagnosticRequest;
    app.get("/api/ascension", [&state](Request&) { return Response::json(state.ascension_service()->status()); });
    // A trial is started by rank key but submitted by attempt id, so the middle part of these two
    // similar paths names different things.
    app.post("/api/ascension/trials/{rank_key}/start", [&state](Request& request) {
        return Response::json(state.ascension_service()->start_trial(request.param("rank_key")));
    });
    app.post_model<LearningDiagnosticRequest>(
        "/api/ascension/trials/{attempt_id}/submit", [&state](Request& request, LearningDiagnosticRequest&& body) {
            return Response::json(state.ascension_service()->submit_trial(request.param("attempt_id"), body.answers));
        });
}

}  // namespace

void register_progression_routes(http::App& app, AppState& state) {
    register_progress_routes(app, state);
    register_campaign_routes(app, state);
    register_rewards_routes(app, state);
    register_ascension_routes(app, state);
}

}  // namespace corvane::ui
