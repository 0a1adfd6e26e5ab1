/*
 * Exposes the update check, the start of an installer download and its polling as HTTP routes over
 * the shared update_manager; the id answered by the second route is the one the third takes in its
 * path.
 */
#include "corvane_backtester/ui/desktop/update_routes.hpp"

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/desktop/update_check.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/desktop/update_manager.hpp"
#include "corvane_backtester/ui/http/app.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

// The handlers keep a reference to state, so it must outlive them. They catch nothing: the error
// mapping turns NoUpdateAvailableError into 400 and UpdateDownloadNotFoundError into 404.
void register_update_routes(http::App& app, AppState& state) {
    // The digest stays on the server: the client can never choose what gets verified.
    app.get("/api/updates/check", [&state](Request&) {
        const std::string& current = state.update_manager->current_version();
        const auto result = update_check::check_for_update(current);
        ojson body;
        body["has_update"] = result.has_update;
        // Absent values are sent as null, so the keys are present even when there is no update.
        body["latest_version"] = common::value_or_null(result.latest_version);
        body["download_url"] = common::value_or_null(result.download_url);
        body["current_version"] = current;
        return Response::json(body);
    });
    app.post("/api/updates/download", [&state](Request&) {
        ojson body;
        body["download_id"] = state.update_manager->start_download();
        return Response::json(body);
    });
    app.get("/api/updates/download/{download_id}", [&state](Request& request) {
        return Response::json(state.update_manager->get_download(request.param("download_id")));
    });
}

}  // namespace corvane::ui
