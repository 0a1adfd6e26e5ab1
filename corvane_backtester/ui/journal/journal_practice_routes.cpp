// The journal's playbook routes, and its practice, hypothesis and open-in-replay routes.

#include <mutex>

#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/journal/journal_practice_schemas.hpp"
#include "corvane_backtester/ui/journal/journal_routes.hpp"
#include "corvane_backtester/ui/session_manager.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

namespace {

// New sessions are built on the worker (the warm-up reads market data) and handed to the loop
// that owns the live sessions, as the session routes do, under the same creation lock.
ReplaySessionCreator practice_session_creator(http::App& app, AppState& state) {
    // The creator keeps references to the app and the state, so both must outlive it. The handlers
    // below make a new one for each request and pass it to the journal manager, which can then
    // open a replay session without knowing about the HTTP side.
    return [&app, &state](const std::string& name, const replay::SessionConfig& config) {
        // Held through both the build and the adoption, so sessions are created one at a time on
        // this path.
        std::lock_guard lock(state.session_creation_lock);
        auto manager = state.session_manager();
        std::unique_ptr<replay::ReplaySession> built = manager->build(name, config);
        // adopt takes over the session, and built is empty from here on. The function passed uses
        // built and manager by reference, so the result has to be waited for, as the next line
        // needs it anyway.
        auto session = on_session_loop(app, [&] { return manager->adopt(std::move(built)); });
        return session->session_id();
    };
}

// Both delete routes answer with the id that was removed, as {"deleted": "abc"} for the id abc.
Response practice_deleted(const std::string& id) { return Response::json(ojson{{"deleted", id}}); }

Response practice_session_answer(const std::string& session_id) {
    return Response::json(ojson{{"session_id", session_id}});
}

}  // namespace

// Ties each path to one call on the journal manager. The handlers fetch the manager from the state
// per request instead of keeping it, and hold state by reference, so state must live as long as
// the app serves. A body is read and checked by its schema type before the handler gets it.
void register_journal_practice_routes(http::App& app, AppState& state) {
    using schemas::CreateHypothesisRequest;
    using schemas::CreatePlaybookRequest;
    using schemas::CreatePracticeSessionRequest;
    using schemas::FindPracticeScenariosRequest;
    using schemas::InvestigateHypothesisRequest;
    using schemas::PatchHypothesisRequest;
    using schemas::PatchPlaybookRequest;
    using schemas::RecordPracticeResultRequest;

    // ---- Playbooks ----
    app.get("/api/journal/playbooks",
            [&state](Request&) { return Response::json(state.journal_manager()->list_playbooks()); });

    // The checked playbook is moved out of the body, which is not used again afterwards.
    app.post_model<CreatePlaybookRequest>("/api/journal/playbooks", [&state](Request&, CreatePlaybookRequest&& body) {
        return Response::json(state.journal_manager()->create_playbook(std::move(body.playbook)));
    });

    app.get("/api/journal/playbooks/{playbook_id}", [&state](Request& request) {
        return Response::json(state.journal_manager()->get_playbook(request.param("playbook_id")));
    });

    app.patch_model<PatchPlaybookRequest>(
        "/api/journal/playbooks/{playbook_id}", [&state](Request& request, PatchPlaybookRequest&& body) {
            // fields holds just the keys the client sent. A key that is absent means "leave as it
            // is", and one that is null means "clear it".
            return Response::json(state.journal_manager()->update_playbook(request.param("playbook_id"), body.fields));
        });

    app.del("/api/journal/playbooks/{playbook_id}", [&state](Request& request) {
        const std::string& playbook_id = request.param("playbook_id");
        // The manager reports an unknown id by returning false, not by throwing, so the handler
        // turns that into the error. Without this check, deleting a playbook that does not exist
        // would be answered as a success.
        if (!state.journal_manager()->delete_playbook(playbook_id)) {
            throw journal::JournalError("playbook desconocido: " + playbook_id);
        }
        return practice_deleted(playbook_id);
    });

    app.get("/api/journal/playbooks/{playbook_id}/stats", [&state](Request& request) {
        return Response::json(state.journal_manager()->playbook_stats(request.param("playbook_id")));
    });

    // ---- Open in replay and practice ----
    app.post("/api/journal/trades/{trade_id}/open-in-replay", [&app, &state](Request& request) {
        // Only the lack of market data is caught here. Anything else, such as an error about the
        // trade itself, goes on to the app's own error handling.
        try {
            return practice_session_answer(state.journal_manager()->open_in_replay(
                request.param("trade_id"), practice_session_creator(app, state)));
        } catch (const NoDataCoverageError& error) {
            // Answered as a normal reply: the front end shows the message and offers the download.
            return Response::json(ojson{{"error", "no_data_coverage"}, {"message", error.what()}});
        }
    });

    app.post_model<FindPracticeScenariosRequest>(
        "/api/journal/practice/scenarios", [&state](Request&, FindPracticeScenariosRequest&& body) {
            // A search sent by POST because its criteria, among them a list of trade ids to leave
            // out, come in the body.
            return Response::json(state.journal_manager()->find_practice_scenarios(body.search));
        });

    app.post_model<CreatePracticeSessionRequest>(
        "/api/journal/practice/sessions", [&state](Request&, CreatePracticeSessionRequest&& body) {
            return Response::json(state.journal_manager()->create_practice_session(body.session));
        });

    app.get("/api/journal/practice/sessions", [&state](Request& request) {
        // account_id comes from the query string and is handed on as received, so the manager
        // decides what its absence means.
        return Response::json(state.journal_manager()->list_practice_sessions(request.query_param("account_id")));
    });

    app.get("/api/journal/practice/sessions/{session_id}", [&state](Request& request) {
        return Response::json(state.journal_manager()->get_practice_session(request.param("session_id")));
    });

    app.patch_model<RecordPracticeResultRequest>(
        "/api/journal/practice/sessions/{session_id}", [&state](Request& request, RecordPracticeResultRequest&& body) {
            // correct_count has already been checked to be zero or more by the time it gets here.
            return Response::json(
                state.journal_manager()->record_practice_result(request.param("session_id"), body.correct_count));
        });

    // The path names a practice session and one of its trades, and both are passed on together.
    // The creator is the same one that opening a single trade uses, so the two routes build and
    // adopt their replay sessions alike.
    app.post("/api/journal/practice/sessions/{session_id}/scenarios/{trade_id}/open-in-replay",
             [&app, &state](Request& request) {
                 return practice_session_answer(state.journal_manager()->open_practice_scenario_in_replay(
                     request.param("session_id"), request.param("trade_id"), practice_session_creator(app, state)));
             });

    // ---- Hypotheses ----
    app.post_model<CreateHypothesisRequest>(
        "/api/journal/hypotheses", [&state](Request&, CreateHypothesisRequest&& body) {
            return Response::json(state.journal_manager()->create_hypothesis(body.hypothesis));
        });

    app.get("/api/journal/hypotheses", [&state](Request& request) {
        // The three filters are separate and are passed in this order: account, playbook, status.
        // The last two are easy to swap unnoticed, as they have the same type.
        return Response::json(state.journal_manager()->list_hypotheses(
            request.query_param("account_id"), request.query_param("playbook_id"), request.query_param("status")));
    });

    app.get("/api/journal/hypotheses/{hypothesis_id}", [&state](Request& request) {
        return Response::json(state.journal_manager()->get_hypothesis(request.param("hypothesis_id")));
    });

    app.patch_model<PatchHypothesisRequest>(
        "/api/journal/hypotheses/{hypothesis_id}", [&state](Request& request, PatchHypothesisRequest&& body) {
            // Like the playbook patch, this passes on just the keys that were sent. The schema has
            // by now refused a null description or status and a status outside its list.
            return Response::json(
                state.journal_manager()->update_hypothesis(request.param("hypothesis_id"), body.fields));
        });

    app.del("/api/journal/hypotheses/{hypothesis_id}", [&state](Request& request) {
        const std::string& hypothesis_id = request.param("hypothesis_id");
        // Same contract as for playbooks: false means there was no such hypothesis, and the client
        // gets an error instead of a confirmation.
        if (!state.journal_manager()->delete_hypothesis(hypothesis_id)) {
            throw journal::JournalError("hipótesis desconocida: " + hypothesis_id);
        }
        return practice_deleted(hypothesis_id);
    });

    app.post_model<InvestigateHypothesisRequest>(
        "/api/journal/hypotheses/{hypothesis_id}/investigate",
        [&state](Request& request, InvestigateHypothesisRequest&& body) {
            // The try covers the whole call, yet only an unknown strategy is turned into a 400. An
            // unknown hypothesis, which the path does name as a resource, keeps its own error.
            try {
                return Response::json(state.journal_manager()->investigate_hypothesis_in_backtester(
                    request.param("hypothesis_id"), body.investigation));
            } catch (const UnknownStrategyError& error) {
                // Here the strategy is part of the request, not a resource being looked up.
                throw http::HttpError(400, error.what());
            }
        });

    app.get("/api/journal/hypotheses/{hypothesis_id}/comparison", [&state](Request& request) {
        return Response::json(
            state.journal_manager()->compare_hypothesis_with_backtest(request.param("hypothesis_id")));
    });
}

}  // namespace corvane::ui
