/*
 * Binds the paths for journal accounts, trades, plans, screenshots, tags and setups to journal
 * manager calls and wraps each result as a JSON or file response. Posted and patched JSON bodies
 * reach the handlers already read into their request types, while the trade listing hands its
 * query parameters to the filter parser. The handlers keep a reference to the state, and the
 * upload one to the app too, so both must outlive the routes. Refusals leave a handler as
 * exceptions. The screenshot upload reads its own form and checks sizes in two stages.
 */
#include "corvane_backtester/ui/journal/journal_routes.hpp"

#include <system_error>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/multipart.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/journal/journal_schemas.hpp"
#include "corvane_backtester/ui/journal/trade_filter_query.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;
using http::Request;
using http::Response;
using http::ValidationProblem;

namespace {

// Shared by both size checks of the upload, so the client reads the same text whichever one
// refuses.
constexpr const char* kScreenshotTooLarge = "la captura supera el tamaño máximo de 20 MB";

Response deleted(const std::string& id) { return Response::json(ojson{{"deleted", id}}); }

// Screenshot bytes are served as they came: the browser must not guess another type from them.
Response screenshot_answer(Response response) {
    response.set_header("X-Content-Type-Options", "nosniff");
    return response;
}

// Size of a file on disk, or 0 when it cannot be read. The error_code overload keeps a failed
// lookup from throwing; the 0 then passes the upload's early check and leaves the decision to the
// size of the parsed file part.
std::uintmax_t size_of(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

}  // namespace

void register_journal_trade_routes(http::App& app, AppState& state) {
    using schemas::CreateJournalAccountRequest;
    using schemas::CreateManualTradeRequest;
    using schemas::PatchTradeRequest;
    using schemas::ScreenshotAnnotationsRequest;
    using schemas::TradePlanRequest;

    app.get("/api/journal/accounts",
            [&state](Request&) { return Response::json(state.journal_manager()->list_accounts()); });

    app.post_model<CreateJournalAccountRequest>(
        "/api/journal/accounts", [&state](Request&, CreateJournalAccountRequest&& body) {
            return Response::json(
                state.journal_manager()->create_account(body.name, body.broker, body.currency, body.kind));
        });

    app.get("/api/journal/trades", [&state](Request& request) {
        // The parser asks for parameters by name through the lambda, which borrows the request and
        // is valid only during this call.
        return Response::json(state.journal_manager()->list_trades(
            parse_trade_filters([&request](const char* name) { return request.query_param(name); })));
    });

    app.post_model<CreateManualTradeRequest>(
        "/api/journal/trades", [&state](Request&, CreateManualTradeRequest&& body) {
            return Response::json(state.journal_manager()->create_manual_trade(body.trade));
        });

    app.get("/api/journal/trades/{trade_id}", [&state](Request& request) {
        return Response::json(state.journal_manager()->get_trade(request.param("trade_id")));
    });

    app.patch_model<PatchTradeRequest>("/api/journal/trades/{trade_id}", [&state](Request& request,
                                                                                  PatchTradeRequest&& body) {
        // `fields` holds just the validated keys that were sent, null included; tags travel apart
        // as their own optional list.
        return Response::json(state.journal_manager()->update_trade(request.param("trade_id"), body.fields, body.tags));
    });

    app.del("/api/journal/trades/{trade_id}", [&state](Request& request) {
        const std::string& trade_id = request.param("trade_id");
        // The manager answers false when it deleted nothing; without the throw the client would be
        // told that an unknown trade was deleted.
        if (!state.journal_manager()->delete_trade(trade_id)) {
            throw journal::JournalError("trade desconocido: " + trade_id);
        }
        return deleted(trade_id);
    });

    app.post_model<TradePlanRequest>(
        "/api/journal/trades/{trade_id}/plan", [&state](Request& request, TradePlanRequest&& body) {
            return Response::json(state.journal_manager()->upsert_trade_plan(request.param("trade_id"), body.plan));
        });

    app.get("/api/journal/trades/{trade_id}/plan", [&state](Request& request) {
        return Response::json(state.journal_manager()->get_trade_plan(request.param("trade_id")));
    });

    // Takes a form with a text field `type` and a file part `file`. The order matters: whole body
    // size, parsing, required parts, exact file size, and only then are the bytes loaded into
    // memory.
    app.post_upload("/api/journal/trades/{trade_id}/screenshots", [&app, &state](Request& request) {
        // A whole form well beyond the cap is refused before it is parsed.
        if (request.body_file && size_of(*request.body_file) > kMaxScreenshotBytes + 1024 * 1024) {
            // The extra 1 MiB leaves room for boundaries, part headers and the `type` field around
            // an image of exactly the allowed size. A request without a body file skips this check
            // and meets the one after parsing.
            throw http::HttpError(413, kScreenshotTooLarge);
        }
        http::MultipartForm form = http::parse_multipart(request, app.spool_dir());
        // Problems are gathered rather than thrown one by one, so a form lacking both parts is
        // answered with both.
        std::vector<ValidationProblem> problems;
        const auto type = form.field("type");
        if (!type) {
            problems.push_back(ValidationProblem{
                {std::string("body"), std::string("type")}, "Field required", "missing", ojson(nullptr), {}});
        } else {
            // Wrapping the text in an object lets the field reader used for JSON bodies check it
            // too; a bad value joins the same list of problems.
            const ojson values = {{"type", *type}};
            http::FieldReader reader(values, {std::string("body")}, problems);
            reader.literal("type", *type, {"before", "after"});
        }
        const http::UploadedFile* file = form.file("file");
        if (file == nullptr) {
            problems.push_back(ValidationProblem{
                {std::string("body"), std::string("file")}, "Field required", "missing", ojson(nullptr), {}});
        }
        // Must come before the lines below: a missing `type` or `file` has left a problem in the
        // list, so past this point both can be dereferenced.
        http::raise_if_any(problems);
        // The early limit counts the whole form, so a file slightly over the cap can get this far.
        // Here the part's own size decides, and one of exactly the cap passes.
        if (file->size > kMaxScreenshotBytes) throw http::HttpError(413, kScreenshotTooLarge);
        const std::string bytes = common::read_file(file->temp_path);
        return screenshot_answer(
            Response::json(state.journal_manager()->add_screenshot(request.param("trade_id"), *type, bytes)));
    });

    app.get("/api/journal/trades/{trade_id}/screenshots", [&state](Request& request) {
        return screenshot_answer(Response::json(state.journal_manager()->list_screenshots(request.param("trade_id"))));
    });

    // The screenshot routes use only the screenshot id; the trade id of the path is not compared.
    app.get("/api/journal/trades/{trade_id}/screenshots/{screenshot_id}/file", [&state](Request& request) {
        const fs::path path = state.journal_manager()->screenshot_file_path(request.param("screenshot_id"));
        std::error_code ec;
        // A screenshot can still be known to the manager after its file is gone from disk. With
        // the error_code overload a failed lookup also counts as missing instead of raising a
        // filesystem error.
        if (!fs::is_regular_file(path, ec)) throw journal::JournalError(kScreenshotMissingOnDisk);
        return screenshot_answer(Response::file_inline(path, "image/png"));
    });

    app.patch_model<ScreenshotAnnotationsRequest>(
        "/api/journal/trades/{trade_id}/screenshots/{screenshot_id}",
        [&state](Request& request, ScreenshotAnnotationsRequest&& body) {
            return screenshot_answer(Response::json(state.journal_manager()->update_screenshot_annotations(
                request.param("screenshot_id"), body.annotations)));
        });

    app.del("/api/journal/trades/{trade_id}/screenshots/{screenshot_id}", [&state](Request& request) {
        const std::string& screenshot_id = request.param("screenshot_id");
        // As with trades, false becomes an error that names the id, so a repeated delete is not
        // answered as a success.
        if (!state.journal_manager()->delete_screenshot(screenshot_id)) {
            throw journal::JournalError("captura desconocida: " + screenshot_id);
        }
        return screenshot_answer(deleted(screenshot_id));
    });

    app.get("/api/journal/tags", [&state](Request&) { return Response::json(state.journal_manager()->list_tags()); });

    app.get("/api/journal/setups",
            [&state](Request&) { return Response::json(state.journal_manager()->list_setups()); });
}

}  // namespace corvane::ui
