/*
 * Binds the HTTP paths of the journal's AI features to JournalAIManager calls and turns their
 * results into JSON. Plain handlers answer when the manager's call returns; deferred ones hand the
 * manager a callback and leave, and that callback answers later through its copy of reply. A
 * weekly review spans two plain routes: the launch answers an id, which the client then passes to
 * the status route. Nothing here catches errors, so whatever the manager or the body parsing
 * throws passes on to the app.
 */
#include "corvane_backtester/ui/journal_ai/journal_ai_routes.hpp"

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/journal_ai/journal_ai_manager.hpp"
#include "corvane_backtester/ui/journal_ai/journal_ai_schemas.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

// The handlers keep a reference to state, so it has to outlive app. The manager is fetched through
// state on every request, not once at registration.
void register_journal_ai_routes(http::App& app, AppState& state) {
    using namespace schemas;

    app.get("/api/journal/coach/chat", [&state](Request& request) {
        if (auto chat = state.journal_ai_manager()->get_coach_chat(request.query_param("account_id"))) {
            return Response::json(chat->to_dict());
        }
        // An account without a chat gets a normal answer, not an error: a null context_id and an
        // empty message list.
        return Response::json(ojson{{"context_id", nullptr}, {"messages", ojson::array()}});
    });

    app.post_deferred("/api/journal/coach/messages", [&state](Request& request, http::Reply reply) {
        const auto body = http::parse_model<CoachChatMessageRequest>(request.body);
        // An unknown account or a busy chat throws straight out of this handler; what goes wrong
        // in the turn itself arrives in the outcome.
        state.journal_ai_manager()->send_coach_message_async(
            body.account_id, body.text, [reply](const Outcome<ai::ChatSession>& outcome) {
                // The outcome is opened inside the function given to reply, so whatever outcome()
                // throws is raised there. It is captured by reference and must not be used after
                // this callback returns.
                reply([&outcome] { return Response::json(outcome().to_dict()); });
            });
    });

    app.del("/api/journal/coach/chat", [&state](Request& request) {
        state.journal_ai_manager()->delete_coach_chat(request.query_param("account_id"));
        return Response::json(ojson{{"deleted", true}});
    });

    app.post_model<LaunchWeeklyReviewRequest>(
        "/api/journal/weekly-review", [&state](Request&, LaunchWeeklyReviewRequest&& body) {
            const std::string id = state.journal_ai_manager()->launch_weekly_review(body.account_id, body.week_start);
            return Response::json(ojson{{"review_id", id}});
        });

    app.get("/api/journal/weekly-review/{review_id}", [&state](Request& request) {
        return Response::json(state.journal_ai_manager()->weekly_review_status(request.param("review_id")));
    });

    app.get("/api/journal/weekly-reviews", [&state](Request& request) {
        return Response::json(state.journal_ai_manager()->list_weekly_reviews(request.query_param("account_id")));
    });

    app.post_deferred("/api/journal/search/translate", [&state](Request& request, http::Reply reply) {
        const auto body = http::parse_model<NaturalLanguageSearchRequest>(request.body);
        state.journal_ai_manager()->translate_search_async(body.query, [reply](const Outcome<ojson>& outcome) {
            reply([&outcome] { return Response::json(outcome()); });
        });
    });

    app.post_deferred(
        "/api/journal/playbooks/{playbook_id}/lab/clarify", [&state](Request& request, http::Reply reply) {
            state.journal_ai_manager()->clarify_playbook_for_lab_async(
                request.param("playbook_id"),
                [reply](const Outcome<ojson>& outcome) { reply([&outcome] { return Response::json(outcome()); }); });
        });

    app.post_model<PlaybookLabSendRequest>(
        "/api/journal/playbooks/{playbook_id}/lab/send", [&state](Request& request, PlaybookLabSendRequest&& body) {
            PlaybookLabSettings settings;
            // The dates are unwrapped from their HTTP type to plain UtcMicros; the texts and
            // answers are moved, as body is not read again.
            settings.is_start = body.is_start.value;
            settings.is_end = body.is_end.value;
            settings.oos_start = body.oos_start.value;
            settings.oos_end = body.oos_end.value;
            settings.symbol = std::move(body.symbol);
            settings.timeframe = std::move(body.timeframe);
            settings.clarification_answers = std::move(body.clarification_answers);
            settings.max_iterations = body.max_iterations;
            const std::string lab_id =
                state.journal_ai_manager()->send_playbook_to_lab(request.param("playbook_id"), settings);
            return Response::json(ojson{{"lab_id", lab_id}});
        });
}

}  // namespace corvane::ui
