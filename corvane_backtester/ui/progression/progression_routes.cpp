#include "corvane_backtester/ui/progression/progression_routes.hpp"

#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/progression/ascension.hpp"
#include "corvane_backtester/progression/progression.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/learning/learning_schemas.hpp"
#include "corvane_backtester/ui/progression/session_evidence.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

namespace {

std::shared_ptr<spdlog::logger> progression_routes_log() {
    static const auto logger = logging::get_logger("corvane_backtester.ui.progression.routes");
    return logger;
}

// The payload of a fresh, empty profile, as the progress panel shows it when it cannot build
// the real one.
ojson degraded_profile_payload(const AppState& state) {
    common::UtcMicros now = common::now_utc();
    try {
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
            sync_progress_from_existing_state(*service, *state.session_manager());
            return Response::json(service->profile_payload());
        } catch (...) {
            logging::log_exception(*progression_routes_log(), spdlog::level::err,
                                   "fallo inesperado en /api/progression -- perfil vacío degradado",
                                   std::current_exception());
        }
        return Response::json(degraded_profile_payload(state));
    });
}

void register_ascension_routes(http::App& app, AppState& state) {
    using schemas::LearningDiagnosticRequest;
    app.get("/api/ascension", [&state](Request&) { return Response::json(state.ascension_service()->status()); });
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
    register_ascension_routes(app, state);
}

}  // namespace corvane::ui
