#pragma once

// The market-data routes: stored symbols, the data manager's jobs and inventory, candles of any
// timeframe for a range, and the economic calendar. Handlers read the managers from the
// application state at each request, so the wizard's rebuild is followed at once.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::http {
class App;
struct Request;
struct MultipartForm;
struct ValidationProblem;
}  // namespace corvane::http

namespace corvane::ui {

struct AppState;

// GET /api/symbols.
void register_symbol_routes(http::App& app, AppState& state);
// /api/data: inventory, downloadable symbols, downloads, updates, bundles, deletion.
void register_data_routes(http::App& app, AppState& state);
// GET /api/candles, GET /api/news and POST /api/news/import.
void register_candle_and_news_routes(http::App& app, AppState& state);

// A fresh folder for one upload inside the server's spool folder, removed with everything in it
// when the request ends; a killed request's is swept with the spool folder it lies in.
class UploadScratchDir {
public:
    explicit UploadScratchDir(const std::filesystem::path& spool_dir) : dir_(spool_dir, "stored-") {}
    const std::filesystem::path& path() const { return dir_.path(); }

private:
    common::OwnedScratchDir dir_;
};

// Query and form values read the way typed request models read them: a missing or unreadable
// value becomes a 422 problem at ("query" | "body", name).
std::optional<std::string> required_text(const std::vector<std::pair<std::string, std::string>>& values,
                                         const char* where, const char* name,
                                         std::vector<http::ValidationProblem>& problems);
// An ISO 8601 date-time; `naive` is set when it carries no offset (the instant is then read
// as UTC, for the caller to refuse).
std::optional<common::UtcMicros> required_datetime(const std::vector<std::pair<std::string, std::string>>& values,
                                                   const char* where, const char* name,
                                                   std::vector<http::ValidationProblem>& problems, bool& naive);

}  // namespace corvane::ui
