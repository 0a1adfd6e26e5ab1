/*
 * Exposes the crash-reporting switch and the forwarding of front-end script errors as JSON routes.
 * The handlers hold no state of their own: each asks crash_reports for the setting when it runs,
 * so a change made through the PUT route governs the client reports that come after it.
 */
#include "corvane_backtester/ui/desktop/crash_routes.hpp"

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/desktop/crash_reports.hpp"
#include "corvane_backtester/ui/desktop/crash_schemas.hpp"
#include "corvane_backtester/ui/http/app.hpp"

namespace corvane::ui {

namespace {

// Shared by the GET and PUT routes, so both answer the setting as it stands at that moment.
http::Response enabled_answer() {
    common::ojson out;
    out["enabled"] = crash_reports::is_enabled();
    return http::Response::json(out);
}

}  // namespace

void register_crash_routes(http::App& app, AppState&) {
    using schemas::ClientCrashReportRequest;
    using schemas::CrashReportingSettingsRequest;

    app.get("/api/crash-reporting", [](http::Request&) { return enabled_answer(); });
    // Answers what the file holds after writing it; a failed write is this request's failure.
    app.put_model<CrashReportingSettingsRequest>("/api/crash-reporting",
                                                 [](http::Request&, CrashReportingSettingsRequest&& body) {
                                                     crash_reports::set_enabled(body.enabled);
                                                     return enabled_answer();
                                                 });
    app.post_model<ClientCrashReportRequest>("/api/crash-reports/client", [](http::Request&,
                                                                             ClientCrashReportRequest&& body) {
        // Stays false while reporting is off: no report is built then, and the request still
        // succeeds with sent false.
        bool sent = false;
        if (crash_reports::is_enabled())
            sent = crash_reports::submit(crash_reports::build_javascript_report(body.name, body.message, body.stack));
        common::ojson out;
        out["sent"] = sent;
        return http::Response::json(out);
    });
}

}  // namespace corvane::ui
