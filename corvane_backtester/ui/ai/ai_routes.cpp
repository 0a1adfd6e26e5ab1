/*
 * Connects the HTTP routes under /api/ai to the AI manager and turns its answers into JSON or file
 * downloads. Long work follows one path: a launch route answers with an id, the client polls a
 * status route with it, and reports and sheets are then fetched from a download route. Requests
 * that wait on the model service or a folder listing are deferred, and the manager's callback
 * completes the reply. Errors from validation and from the manager are not caught here but left to
 * the HTTP layer. The handlers refer to the application state, which must outlive them.
 */
#include "corvane_backtester/ui/ai/ai_routes.hpp"

#include "corvane_backtester/ai/lab/sqx_sheet.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/ai/ai_schemas.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

namespace {

// The required query parameter `context_id`, refused like a missing body field.
std::string context_id_of(const Request& request) {
    // Absence is all that is refused here; what the id has to look like is left to the manager.
    const auto value = request.query_param("context_id");
    if (!value) {
        std::vector<http::ValidationProblem> problems;
        // The input is null because nothing was sent, unlike in whole_path_param, which echoes the
        // text that failed to parse.
        problems.push_back(http::ValidationProblem{
            {std::string("query"), std::string("context_id")}, "Field required", "missing", ojson(nullptr), {}});
        throw http::RequestValidationError(std::move(problems));
    }
    return *value;
}

// A path segment that must be a whole number, refused like a query value that is not one.
std::int64_t whole_path_param(const Request& request, const char* name) {
    const std::string& text = request.param(name);
    // The range is not checked: a number that parses is returned as it is, so the callee has to
    // deal with an index that does not exist.
    if (const auto value = common::parse_py_int(text)) return *value;
    std::vector<http::ValidationProblem> problems;
    problems.push_back(http::ValidationProblem{{std::string("path"), std::string(name)},
                                               "Input should be a valid integer, unable to parse string as an integer",
                                               "int_parsing",
                                               ojson(text),
                                               {}});
    throw http::RequestValidationError(std::move(problems));
}

// A name that ends in neither .md nor .pdf counts as PNG. For reports that holds because
// report_file_path accepts four names, the other two ending in .png; a new report format needs its
// own case here.
std::string media_type_of(const std::string& filename) {
    if (filename.ends_with(".md")) return "text/markdown; charset=utf-8";
    if (filename.ends_with(".pdf")) return "application/pdf";
    return "image/png";
}

}  // namespace

// Handlers ask state for the manager on each request instead of keeping a pointer to it, so they
// use the one state returns at that moment.
void register_ai_routes(http::App& app, AppState& state) {
    using namespace schemas;

    app.get("/api/ai/settings", [&state](Request&) { return Response::json(state.ai_manager()->settings()); });

    app.put_model<UpdateAISettingsRequest>("/api/ai/settings", [&state](Request&, UpdateAISettingsRequest&& body) {
        return Response::json(
            state.ai_manager()->update_settings(body.deep_model, body.cheap_model, body.session_budget_tokens));
    });

    // The key test and the chat turns wait on the model service: they are answered later,
    // holding no worker while they wait.
    app.post_deferred("/api/ai/settings/api-key", [&state](Request& request, http::Reply reply) {
        // A deferred route gets the raw request, so the body is parsed here; a bad one throws
        // before the key is handed on.
        const auto body = http::parse_model<SetApiKeyRequest>(request.body);
        // reply is captured by value because the callback can run after this handler has returned.
        state.ai_manager()->set_api_key_async(body.api_key,
                                              [reply](const Outcome<std::pair<bool, std::string>>& outcome) {
                                                  // outcome is called inside the function given to
                                                  // reply, so a failure it raises surfaces there and
                                                  // not directly in the manager's callback. The
                                                  // capture by reference needs reply to run the
                                                  // function before it returns.
                                                  reply([&outcome] {
                                                      const auto [verified, message] = outcome();
                                                      ojson out;
                                                      // ok is true whenever the call yields a result, even
                                                      // if verified is false, so a client has to read
                                                      // verified to learn how the key test went.
                                                      out["ok"] = true;
                                                      out["verified"] = verified;
                                                      out["message"] = message;
                                                      return Response::json(out);
                                                  });
                                              });
    });

    app.del("/api/ai/settings/api-key", [&state](Request&) {
        state.ai_manager()->clear_api_key();
        return Response::json(ojson{{"ok", true}});
    });

    app.post("/api/ai/budget/reset", [&state](Request&) { return Response::json(state.ai_manager()->reset_budget()); });

    app.post_model<AnalyzeStrategyRequest>(
        "/api/ai/analyses/strategy", [&state](Request&, AnalyzeStrategyRequest&& body) {
            const std::string id = state.ai_manager()->launch_strategy_analysis(body.run_ids);
            return Response::json(ojson{{"analysis_id", id}});
        });

    app.post_model<AnalyzeJournalRequest>("/api/ai/analyses/journal", [&state](Request&, AnalyzeJournalRequest&& body) {
        // The cast would turn a negative number into a huge count, -1 becoming the largest size_t,
        // so the request model has to refuse negatives before this point.
        const std::string id = state.ai_manager()->launch_journal_analysis(
            body.session_id, static_cast<std::size_t>(body.max_trades_with_images));
        return Response::json(ojson{{"analysis_id", id}});
    });

    app.get("/api/ai/analyses/{analysis_id}", [&state](Request& request) {
        return Response::json(state.ai_manager()->analysis_status(request.param("analysis_id")));
    });

    app.get("/api/ai/chat", [&state](Request& request) {
        const std::string context_id = context_id_of(request);
        if (auto chat = state.ai_manager()->get_chat(context_id)) return Response::json(chat->to_dict());
        // A context without a chat is not an error: the client gets its id back with an empty
        // message list.
        return Response::json(ojson{{"context_id", context_id}, {"messages", ojson::array()}});
    });

    app.post_deferred("/api/ai/chat/messages", [&state](Request& request, http::Reply reply) {
        const auto body = http::parse_model<ChatMessageRequest>(request.body);
        state.ai_manager()->send_chat_message_async(
            body.context_id, body.text, [reply](const Outcome<ai::ChatSession>& outcome) {
                reply([&outcome] { return Response::json(outcome().to_dict()); });
            });
    });

    app.del("/api/ai/chat", [&state](Request& request) {
        const std::string context_id = context_id_of(request);
        state.ai_manager()->delete_chat(context_id);
        return Response::json(ojson{{"deleted", context_id}});
    });

    app.post_model<GenerateReportRequest>(
        "/api/ai/reports/backtest/{run_id}", [&state](Request& request, GenerateReportRequest&& body) {
            // The answer is backtest- plus the run id and does not wait for the run to be looked
            // up, so an unknown run still gets a report_id here and shows its error when polled.
            const std::string id =
                state.ai_manager()->launch_backtest_report(request.param("run_id"), body.include_ai_analysis);
            return Response::json(ojson{{"report_id", id}});
        });

    app.post_model<GenerateReportRequest>(
        "/api/ai/reports/manual/{session_id}", [&state](Request& request, GenerateReportRequest&& body) {
            // Likewise manual- plus the session id; the prefix keeps the two kinds of report apart
            // in one job table and one reports folder.
            const std::string id =
                state.ai_manager()->launch_manual_report(request.param("session_id"), body.include_ai_analysis);
            return Response::json(ojson{{"report_id", id}});
        });

    app.get("/api/ai/reports/{report_id}", [&state](Request& request) {
        // Also answers for a report that has no job record, as long as its Markdown file is on
        // disk.
        return Response::json(state.ai_manager()->report_status(request.param("report_id")));
    });

    app.get("/api/ai/reports/{report_id}/download/{filename}", [&state](Request& request) {
        const std::string& filename = request.param("filename");
        // Both URL segments are checked by report_file_path, which throws on a refusal, so
        // media_type_of sees an accepted name.
        const auto path = state.ai_manager()->report_file_path(request.param("report_id"), filename);
        return Response::file_download(path, media_type_of(filename));
    });

    // Code lab: launches answer the new id at once; the experiment is polled.
    app.post_model<CreateLabExperimentRequest>(
        "/api/ai/lab/experiments", [&state](Request&, CreateLabExperimentRequest&& body) {
            const std::string id = state.ai_manager()->launch_lab_experiment(body.to_config());
            return Response::json(ojson{{"lab_id", id}});
        });

    app.get("/api/ai/lab/experiments",
            [&state](Request&) { return Response::json(state.ai_manager()->list_lab_experiments()); });

    app.get("/api/ai/lab/experiments/{lab_id}", [&state](Request& request) {
        return Response::json(state.ai_manager()->lab_experiment_status(request.param("lab_id")));
    });

    app.get("/api/ai/lab/experiments/{lab_id}/result", [&state](Request& request) {
        return Response::json(state.ai_manager()->lab_experiment_result(request.param("lab_id")));
    });

    app.get("/api/ai/lab/experiments/{lab_id}/iterations/{index}/results", [&state](Request& request) {
        // Parsed before the manager is called, so a malformed index is refused whether or not the
        // experiment exists.
        const std::int64_t index = whole_path_param(request, "index");
        return Response::json(state.ai_manager()->lab_iteration_results(request.param("lab_id"), index));
    });

    // The names a promotion checks come from the user folder's listing: answered later.
    app.post_deferred("/api/ai/lab/experiments/{lab_id}/promote", [&state](Request& request, http::Reply reply) {
        state.ai_manager()->promote_lab_candidate_async(
            request.param("lab_id"), [reply](const Outcome<std::filesystem::path>& outcome) {
                // The capture by reference again relies on reply running the function at once,
                // while outcome still exists.
                reply([&] { return Response::json(ojson{{"path", outcome().string()}}); });
            });
    });

    // Replication sheets: launched at once, polled, downloaded from disk whatever the job's state.
    app.post("/api/ai/sqx-sheet/backtest/{run_id}", [&state](Request& request) {
        // Sheets for runs and for lab experiments both answer with a sheet_id, so the two launch
        // routes share the status and download routes below.
        const std::string id = state.ai_manager()->launch_sqx_sheet_for_backtest(request.param("run_id"));
        return Response::json(ojson{{"sheet_id", id}});
    });

    app.post("/api/ai/sqx-sheet/lab/{lab_id}", [&state](Request& request) {
        const std::string id = state.ai_manager()->launch_sqx_sheet_for_lab(request.param("lab_id"));
        return Response::json(ojson{{"sheet_id", id}});
    });

    app.get("/api/ai/sqx-sheet/{sheet_id}", [&state](Request& request) {
        return Response::json(state.ai_manager()->sqx_sheet_status(request.param("sheet_id")));
    });

    app.get("/api/ai/sqx-sheet/{sheet_id}/download", [&state](Request& request) {
        const auto path = state.ai_manager()->sqx_sheet_file_path(request.param("sheet_id"));
        // The download name is passed explicitly and is the same for each sheet, whichever run or
        // experiment it came from.
        return Response::file_download(path, media_type_of(ai::lab::SQX_SHEET_FILE), ai::lab::SQX_SHEET_FILE);
    });
}

}  // namespace corvane::ui
