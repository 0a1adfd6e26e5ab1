#include "corvane_backtester/ui/desktop/support_routes.hpp"

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/desktop/bug_reports.hpp"
#include "corvane_backtester/ui/desktop/support_schemas.hpp"
#include "corvane_backtester/ui/http/app.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

void register_support_routes(http::App& app, AppState&) {
    // Shown to the user before sending, so what leaves the machine is what was seen.
    app.get("/api/support/diagnostics",
            [](Request& request) { return Response::json(bug_reports::diagnostics(request.query_param("screen"))); });

    // Validation errors answer 400, delivery errors 502, each with its message.
    app.post_model<schemas::BugReportRequest>(
        "/api/support/bug-report", [](Request&, schemas::BugReportRequest&& body) {
            const ojson payload = bug_reports::build_payload(std::move(body).to_report());
            ojson answer;
            answer["ok"] = true;
            answer["id"] = bug_reports::send(payload);
            return Response::json(answer);
        });
}

}  // namespace corvane::ui
