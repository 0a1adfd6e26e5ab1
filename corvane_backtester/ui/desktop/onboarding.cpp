/*
 * Carries the first-run wizard from choosing a data folder to the first import and the completion
 * marker. The free functions do the work and return JSON or a DataRootChoice; the routes at the
 * end check the request, call them and wrap the answer. A new folder is probed first, then stored
 * as the user data root, and only then are the managers refreshed. The import and completion
 * routes ask the app state for its data root on each request, so they follow such a change.
 */
#include "corvane_backtester/ui/desktop/onboarding.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "corvane_backtester/ai/api_key_store.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/sqx_import.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/ui/ai/ai_manager.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/desktop/onboarding_schemas.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/multipart.hpp"
#include "corvane_backtester/ui/market_data/data_routes.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;
using http::Request;
using http::Response;

namespace {

std::shared_ptr<spdlog::logger> onboarding_log() { return logging::get_logger("corvane_backtester.ui.onboarding"); }

// The operating system's words for a failed file operation: "[Errno 13] Permission denied: '/x'".
std::string system_error_text(int code, const fs::path& path) {
    return "[Errno " + std::to_string(code) + "] " + std::strerror(code) + ": " + common::py_repr_str(path.string());
}

// Writes and removes the probe; answers the error text when the folder cannot take files.
std::optional<std::string> probe_folder(const fs::path& folder) {
    std::error_code ec;
    // Missing parent folders are created as well, and a folder that already exists is no error.
    // What was created here stays even when the probe below fails.
    fs::create_directories(folder, ec);
    if (ec) return system_error_text(ec.value(), folder);
    const fs::path probe = folder / std::string(WRITE_PROBE_FILE_NAME);
    // The C standard does not oblige fopen to set errno, so it is cleared first: a value left by
    // an earlier call cannot be mistaken for this failure, and zero falls back to EIO.
    errno = 0;
    std::FILE* file = std::fopen(probe.c_str(), "wb");
    if (file == nullptr) return system_error_text(errno != 0 ? errno : EIO, probe);
    // Two bytes normally wait in the stdio buffer until fclose, so a full disk may show up only
    // there. Both results are therefore checked, and errno is copied after each call before the
    // next one can change it.
    const bool written = std::fwrite("ok", 1, 2, file) == 2;
    const int write_errno = errno;
    const bool closed = std::fclose(file) == 0;
    const int close_errno = errno;
    if (!written || !closed) {
        // Clean-up only: its own result is ignored, because the answer reports the write or close
        // failure. When both failed, the write error is the one told.
        fs::remove(probe, ec);
        return system_error_text(
            !written ? (write_errno != 0 ? write_errno : EIO) : (close_errno != 0 ? close_errno : EIO), probe);
    }
    // A probe that cannot be deleted again also makes the folder count as unusable.
    fs::remove(probe, ec);
    if (ec) return system_error_text(ec.value(), probe);
    return std::nullopt;
}

ojson optional_instant(const std::optional<common::UtcMicros>& t) {
    return t ? ojson(common::iso_utc(*t)) : ojson(nullptr);
}

// Makes a field that was not sent and one sent empty look the same to the caller.
std::string form_or_empty(const http::MultipartForm& form, const char* name) {
    auto value = form.field(name);
    return value ? *value : std::string();
}

}  // namespace

ojson DataRootChoice::to_json() const {
    ojson out;
    out["path"] = path;
    out["writable"] = writable;
    // The key is present in either case, null when there is no error, so the client can read it
    // without testing for it.
    out["error"] = error ? ojson(*error) : ojson(nullptr);
    return out;
}

fs::path onboarding_marker_path() { return paths::onboarding_marker_path(); }

bool needs_onboarding() {
    // With an error_code the lookup does not throw: a marker that cannot be found gives true, and
    // the status route still gets its answer.
    std::error_code ec;
    return !fs::exists(onboarding_marker_path(), ec);
}

ojson mark_onboarding_complete(bool skipped, const std::optional<fs::path>& data_root) {
    // An explicit root wins; resolve_data_root is called only when the caller passes none.
    const fs::path root = data_root ? *data_root : paths::resolve_data_root();
    ojson marker;
    marker["completed_at"] = common::iso_utc(common::now_utc());
    marker["data_root"] = root.string();
    marker["skipped"] = skipped;
    // Comes last, so an exception while the root is resolved or the marker is filled leaves no new
    // marker, and the wizard remains due.
    common::write_file_atomic(onboarding_marker_path(), common::dump_pretty(marker, /*ensure_ascii=*/true));
    return marker;
}

DataRootChoice choose_data_root(const std::string& candidate) {
    DataRootChoice choice;
    choice.path = candidate;
    // The probe goes before the override, so a folder that cannot take files never replaces the
    // current one.
    if (auto error = probe_folder(fs::path(candidate))) {
        choice.writable = false;
        choice.error = std::move(error);
        return choice;
    }
    // The folder itself works by now, but storing the choice can still fail. Both kinds of file
    // failure become a normal answer with writable false; other exceptions pass to the caller.
    try {
        paths::set_user_data_root_override(fs::path(candidate));
    } catch (const fs::filesystem_error& error) {
        choice.writable = false;
        // Rebuilt in the same "[Errno ...]" form as the probe's errors, with the path the failed
        // operation was working on, which need not be the candidate.
        choice.error = system_error_text(error.code().value(), error.path1());
        return choice;
    } catch (const common::IoError& error) {
        choice.writable = false;
        choice.error = error.what();
        return choice;
    }
    choice.writable = true;
    return choice;
}

ojson import_first_dataset_from_sqx(const fs::path& csv_path, const std::string& symbol, double tz_offset_hours,
                                    const std::optional<std::string>& price_side, const fs::path& data_root) {
    data::SqxImportOptions options;
    options.price_side = price_side;
    options.data_root = data_root;
    const data::ImportResult result = data::import_sqx_csv(csv_path, symbol, tz_offset_hours, options);
    const data::ImportReport& report = result.report;
    ojson summary;
    summary["symbol"] = report.symbol;
    summary["granularity"] = std::string(data::granularity_name(report.granularity));
    summary["rows_read"] = report.rows_read;
    // write_stats is optional; without it the summary says 0 rows written, whatever rows_read is.
    summary["rows_written"] = report.write_stats ? report.write_stats->rows_added() : 0;
    summary["min_timestamp"] = optional_instant(report.min_timestamp);
    summary["max_timestamp"] = optional_instant(report.max_timestamp);
    // Only the number of gaps goes into the summary, not the gaps themselves.
    summary["unexpected_gaps"] = report.unexpected_gaps().size();
    summary["warnings"] = report.warnings;
    return summary;
}

ojson import_first_dataset_from_dukascopy(const std::string& symbol, const data::CalendarDate& start,
                                          const data::CalendarDate& end, const fs::path& data_root) {
    // Runs before the catalogue is loaded and the download starts, so a refused symbol costs
    // neither.
    data::validate_symbol(symbol);
    const auto catalog = config::load_symbols();
    const config::SymbolSpec* spec = catalog->find(symbol);
    data::DownloadOptions options;
    options.data_root = data_root;
    // A symbol the catalogue does not know is used unchanged as its own feed name, so it can still
    // be tried.
    options.dukascopy_symbol = spec != nullptr ? spec->dukascopy_symbol() : symbol;
    options.granularity = data::DownloadGranularity::tick;
    data::DownloadReport report;
    try {
        report = data::download_range(symbol, start, end, options);
    } catch (const data::DukascopyDownloadError& failure) {
        // The wizard shows the counts of a download that fetched nothing; the failed hours are
        // reported there rather than as an error of the request.
        report = failure.report();
    }
    ojson summary;
    summary["symbol"] = report.symbol;
    summary["hours_total"] = report.hours_total;
    summary["hours_ok"] = report.hours_ok;
    summary["hours_empty"] = report.hours_empty;
    summary["hours_not_found"] = report.hours_not_found;
    summary["hours_error"] = report.hours_error;
    summary["ticks_downloaded"] = report.ticks_downloaded;
    summary["rows_written"] = report.write_stats ? report.write_stats->rows_added() : 0;
    return summary;
}

// The handlers outlive this call: app and state are captured by reference and must live as long as
// the routes can be called, while refresh_roots is copied into its handler.
void register_onboarding_routes(http::App& app, AppState& state, std::function<void()> refresh_roots) {
    using schemas::OnboardingApiKeyTestRequest;
    using schemas::OnboardingCompleteRequest;
    using schemas::OnboardingDataRootRequest;
    using schemas::OnboardingDownloadDukascopyRequest;

    app.get("/api/onboarding/status", [](Request&) {
        ojson body;
        body["needs_onboarding"] = needs_onboarding();
        body["data_root"] = paths::user_data_root().string();
        body["has_api_key"] = ai::has_api_key();
        return Response::json(body);
    });

    app.post_model<OnboardingDataRootRequest>("/api/onboarding/data-root",
                                              [refresh_roots](Request&, OnboardingDataRootRequest&& body) {
                                                  const DataRootChoice choice = choose_data_root(body.path);
                                                  // writable is true only when both the probe and the
                                                  // stored override succeeded, so a refused folder
                                                  // leaves the running managers untouched and is
                                                  // answered as an ordinary result.
                                                  if (choice.writable) refresh_roots();
                                                  return Response::json(choice.to_json());
                                              });

    // The key test waits on the model service: answered later, holding no request worker.
    app.post_deferred("/api/onboarding/api-key/test", [&state](Request& request, http::Reply reply) {
        // Parsed before the test is started, so an invalid body never reaches the model service.
        const auto body = http::parse_model<OnboardingApiKeyTestRequest>(request.body);
        // The manager is fetched on each request because refresh_roots may have built a new one
        // since the routes were registered.
        state.ai_manager()->test_api_key_async(body.api_key,
                                               [reply](const Outcome<std::pair<bool, std::string>>& outcome) {
                                                   // The outcome is opened inside the function given to
                                                   // reply, so a failure it carries surfaces there and
                                                   // not in the manager's callback. It is borrowed by
                                                   // reference, so that function has to run before this
                                                   // callback returns.
                                                   reply([&outcome] {
                                                       const auto [ok, message] = outcome();
                                                       ojson answer;
                                                       answer["ok"] = ok;
                                                       answer["message"] = message;
                                                       return Response::json(answer);
                                                   });
                                               });
    });

    app.post_upload("/api/onboarding/import-sqx", [&app, &state](Request& request) {
        http::MultipartForm form = http::parse_multipart(request, app.spool_dir());
        // Problems are collected rather than raised one at a time, so a form lacking both symbol
        // and file hears of both in one answer.
        std::vector<http::ValidationProblem> problems;
        auto symbol = required_text(form.fields, "body", "symbol", problems);
        auto offset_text = required_text(form.fields, "body", "tz_offset_hours", problems);
        std::optional<double> offset;
        // Parsed only when the text is there: a missing offset is reported once as missing, while
        // "abc" is reported as float_parsing.
        if (offset_text) {
            offset = common::parse_py_float(*offset_text);
            if (!offset) {
                problems.push_back(
                    http::ValidationProblem{{std::string("body"), std::string("tz_offset_hours")},
                                            "Input should be a valid number, unable to parse string as a number",
                                            "float_parsing",
                                            ojson(*offset_text),
                                            std::nullopt});
            }
        }
        const http::UploadedFile* file = form.file("file");
        if (file == nullptr) {
            problems.push_back(http::ValidationProblem{
                {std::string("body"), std::string("file")}, "Field required", "missing", ojson(nullptr), std::nullopt});
        }
        // Must stay ahead of the lines below, which dereference symbol, offset and file without
        // testing them again.
        http::raise_if_any(problems);
        std::optional<std::string> price_side;
        // An empty price_side counts as not sent, and the importer then receives no side at all.
        if (std::string side = form_or_empty(form, "price_side"); !side.empty()) price_side = side;
        // Checked before the upload is stored, so a bad symbol is refused without copying the
        // file.
        data::validate_symbol(*symbol);

        // The stored file lies inside this scratch folder, so scratch has to stay in scope until
        // the import has read it.
        UploadScratchDir scratch(app.spool_dir());
        const fs::path stored = http::store_upload(*file, scratch.path(), SQX_UPLOAD_FILE_NAME);
        ojson summary = import_first_dataset_from_sqx(stored, *symbol, *offset, price_side, state.data_root());
        onboarding_log()->info("Onboarding: import SQX de {} completado ({})", *symbol, stored.string());
        return Response::json(summary);
    });

    app.post_model<OnboardingDownloadDukascopyRequest>(
        "/api/onboarding/download-dukascopy", [&state](Request&, OnboardingDownloadDukascopyRequest&& body) {
            ojson summary = import_first_dataset_from_dukascopy(body.symbol, body.start, body.end, state.data_root());
            onboarding_log()->info("Onboarding: descarga Dukascopy de {} ({} a {}) completada", body.symbol,
                                   data::format_date(body.start), data::format_date(body.end));
            return Response::json(summary);
        });

    app.post_model<OnboardingCompleteRequest>(
        "/api/onboarding/complete", [&state](Request&, OnboardingCompleteRequest&& body) {
            // Passing the state's root makes the marker record the folder the application is
            // working with, instead of resolving one anew.
            return Response::json(mark_onboarding_complete(body.skipped, state.data_root()));
        });
}

}  // namespace corvane::ui
