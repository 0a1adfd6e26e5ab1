/*
 * Binds the market-data paths to handlers that check their input, call the data manager or a
 * store, and wrap the result as JSON. The handlers keep a reference to the application state, so
 * the state must outlive the routes. Posts that start a job answer only its id, and the client
 * passes that id to the matching GET route to read the job. The candle and news handlers gather
 * every problem with their query values in one list and raise it before any data is read.
 */
#include "corvane_backtester/ui/market_data/data_routes.hpp"

#include <system_error>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/data/calendar.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/data/timeframe.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/multipart.hpp"
#include "corvane_backtester/ui/market_data/data_manager.hpp"
#include "corvane_backtester/ui/market_data/data_schemas.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;
using http::Request;
using http::Response;
using http::ValidationProblem;

namespace {

// Has to match the length of the ids that the data manager hands out, because checked_job_id
// answers any other length as an unknown job.
inline constexpr std::size_t kJobIdLength = 12;
inline constexpr const char* kNaiveBoundsMessage = "start/end deben ser datetimes con tz-info (UTC)";
inline constexpr std::string_view kCalendarUploadName = "calendar.csv";

// Shared by the three routes that start a job, so a download, an update and a bundle download all
// answer the same one-key object.
Response answer_id(const std::string& id) {
    ojson body;
    body["download_id"] = id;
    return Response::json(body);
}

// An id that does not have the form of ours cannot name a job; it is unknown, and never
// reaches anything else.
std::string checked_job_id(const Request& request, const char* unknown_prefix) {
    const std::string& id = request.param("download_id");
    // The message is the caller's prefix followed by the id as received, which lets the two GET
    // routes word an unknown download and an unknown bundle differently.
    if (!common::is_hex_id(id, kJobIdLength)) throw DownloadNotFoundError(unknown_prefix + id);
    return id;
}

// "eur, usd,," -> ["EUR", "USD"]; empty items dropped.
std::vector<std::string> parse_currencies(const std::optional<std::string>& text) {
    std::vector<std::string> out;
    if (!text) return out;
    std::size_t begin = 0;
    // The test is <= so that a text ending in a comma, or an empty one, gets a last pass with
    // begin equal to the size. substr accepts that position and yields an empty item, which is
    // dropped below.
    while (begin <= text->size()) {
        std::size_t comma = text->find(',', begin);
        // The last item has no comma after it, so the end of the text stands in for one. For "eur,
        // usd" (8 characters) the first comma is at 3 and begin becomes 4; the next search finds
        // none, comma becomes 8, begin becomes 9 and the loop ends.
        if (comma == std::string::npos) comma = text->size();
        std::string item = common::strip(std::string_view(*text).substr(begin, comma - begin));
        // Only ASCII letters are raised, independent of the locale; other bytes pass through
        // unchanged.
        for (char& c : item) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        if (!item.empty()) out.push_back(std::move(item));
        begin = comma + 1;
    }
    return out;
}

// Turns the columns into one object per bar by reading every column at the same index, so the
// columns must have equal lengths. The prices sent are the bid side.
ojson candles_payload(const data::BarColumns& bars) {
    ojson out = ojson::array();
    for (std::size_t i = 0; i < bars.size(); ++i) {
        // The open bid alone decides whether a bar is sent. Bars without one are left out, so the
        // array can be shorter than the columns and its positions do not match theirs.
        if (data::is_null(bars.open_bid[i])) continue;
        ojson bar;
        bar["timestamp_utc"] = common::iso_utc(bars.timestamp_utc[i]);
        bar["open"] = bars.open_bid[i];
        bar["high"] = bars.high_bid[i];
        bar["low"] = bars.low_bid[i];
        bar["close"] = bars.close_bid[i];
        bar["volume"] = bars.volume[i];
        out.push_back(std::move(bar));
    }
    return out;
}

}  // namespace

// The first pair with the name wins, so a repeated key keeps its first value. An empty value
// counts as present; only a missing name adds a problem.
std::optional<std::string> required_text(const std::vector<std::pair<std::string, std::string>>& values,
                                         const char* where, const char* name,
                                         std::vector<ValidationProblem>& problems) {
    for (const auto& [key, value] : values) {
        if (key == name) return value;
    }
    problems.push_back(ValidationProblem{
        {std::string(where), std::string(name)}, "Field required", "missing", ojson(nullptr), std::nullopt});
    return std::nullopt;
}

// An empty result always comes with a new entry in `problems`. Callers rely on this: once they
// have raised the list, they dereference the result without testing it.
std::optional<common::UtcMicros> required_datetime(const std::vector<std::pair<std::string, std::string>>& values,
                                                   const char* where, const char* name,
                                                   std::vector<ValidationProblem>& problems, bool& naive) {
    auto text = required_text(values, where, name, problems);
    if (!text) return std::nullopt;
    // The strict reading goes first, so a text that only the second reading accepts is a valid
    // date-time without an offset. "2024-01-10T08:00:00Z" returns here, while
    // "2024-01-10T08:00:00" falls through and sets `naive`.
    if (auto aware = common::parse_iso_instant(*text, common::OffsetRule::require)) return aware;
    if (auto local = common::parse_iso_instant(*text, common::OffsetRule::assume_utc)) {
        // The flag is only ever raised here, so one variable can serve several calls; the caller
        // has to start it at false.
        naive = true;
        return local;
    }
    problems.push_back(ValidationProblem{{std::string(where), std::string(name)},
                                         "Input should be a valid datetime, invalid datetime format",
                                         "datetime_from_date_parsing",
                                         ojson(*text),
                                         std::nullopt});
    return std::nullopt;
}

void register_symbol_routes(http::App& app, AppState& state) {
    app.get("/api/symbols", [&state](Request&) { return Response::json(stored_symbols(state.data_root())); });
}

void register_data_routes(http::App& app, AppState& state) {
    using schemas::DataBundleDownloadRequest;
    using schemas::DataDownloadRequest;
    using schemas::DataUpdateRequest;

    app.get("/api/data/inventory", [&state](Request&) { return Response::json(state.data_manager()->inventory()); });
    app.get("/api/data/downloadable",
            [&state](Request&) { return Response::json(state.data_manager()->downloadable_symbols()); });

    // The body arrives as a typed DataDownloadRequest, whose from_body holds the checks on the
    // dates and the granularity; the handler adds none of its own.
    app.post_model<DataDownloadRequest>("/api/data/downloads", [&state](Request&, DataDownloadRequest&& body) {
        return answer_id(state.data_manager()->start_download(body.symbol, body.start, body.end, body.granularity));
    });
    app.post_model<DataUpdateRequest>("/api/data/updates", [&state](Request&, DataUpdateRequest&& body) {
        return answer_id(state.data_manager()->start_update(body.symbol));
    });
    app.get("/api/data/downloads/{download_id}", [&state](Request& request) {
        const std::string id = checked_job_id(request, "descarga desconocida: ");
        return Response::json(state.data_manager()->get_download(id));
    });

    app.get("/api/data/bundles",
            [&state](Request&) { return Response::json(state.data_manager()->bundles_manifest()); });
    app.post_model<DataBundleDownloadRequest>(
        "/api/data/bundles/downloads", [&state](Request&, DataBundleDownloadRequest&& body) {
            return answer_id(state.data_manager()->start_bundle_download(body.symbol));
        });
    // Bundle jobs are looked up with their own manager call, so an id has to be read through the
    // route of the kind of job that produced it.
    app.get("/api/data/bundles/downloads/{download_id}", [&state](Request& request) {
        const std::string id = checked_job_id(request, "descarga de paquete desconocida: ");
        return Response::json(state.data_manager()->get_bundle_download(id));
    });

    app.del("/api/data/{symbol}", [&state](Request& request) {
        const auto granularity = request.query_param("granularity");
        if (granularity) {
            // Refused like any other query value outside its literal set: an unknown value must
            // never fall back to deleting every granularity.
            const ojson values = {{"granularity", *granularity}};
            std::vector<ValidationProblem> problems;
            // The reader works on a JSON object, which is why the single query value is wrapped in
            // one. The "query" location makes a problem point at the query string and not at a
            // body.
            http::FieldReader reader(values, {std::string("query")}, problems);
            // The word "both", which a download body may use, is not in this set; to delete every
            // granularity the client leaves the parameter out.
            reader.literal("granularity", *granularity, {"tick", "m1"});
            http::raise_if_any(problems);
        }
        return Response::json(state.data_manager()->delete_data(request.param("symbol"), granularity));
    });
}

void register_candle_and_news_routes(http::App& app, AppState& state) {
    app.get("/api/candles", [&state](Request& request) {
        std::vector<ValidationProblem> problems;
        bool naive = false;
        // All four values are read before anything is raised, so one answer can list every missing
        // or unreadable one.
        auto symbol = required_text(request.query, "query", "symbol", problems);
        auto timeframe = required_text(request.query, "query", "timeframe", problems);
        auto start = required_datetime(request.query, "query", "start", problems, naive);
        auto end = required_datetime(request.query, "query", "end", problems, naive);
        // The dereferences below depend on this call: past it, all four optionals hold a value.
        http::raise_if_any(problems);
        // This call and the next are made for their checks alone and their results are dropped;
        // they run before the store is built.
        data::validate_symbol(*symbol);
        data::parse_timeframe(*timeframe);
        // Comes after the problem list, so a bound without an offset gets its own error only once
        // every value could be read.
        if (naive) throw common::BadInputError(kNaiveBoundsMessage);
        data::MarketDataStore store(state.data_root());
        return Response::json(candles_payload(store.get_candles(*symbol, *timeframe, *start, *end, 0)));
    });

    app.get("/api/news", [&state](Request& request) {
        std::vector<ValidationProblem> problems;
        bool naive = false;
        auto start = required_datetime(request.query, "query", "start", problems, naive);
        auto end = required_datetime(request.query, "query", "end", problems, naive);
        http::raise_if_any(problems);
        if (naive) throw common::BadInputError(kNaiveBoundsMessage);
        // A missing parameter, an empty one and one made only of commas all give the same empty
        // list.
        const auto currencies = parse_currencies(request.query_param("currencies"));
        ojson out = ojson::array();
        for (const auto& event : data::read_news_range(state.news_root(), *start, *end, currencies)) {
            out.push_back(event.to_dict());
        }
        return Response::json(out);
    });

    app.post_upload("/api/news/import", [&app, &state](Request& request) {
        http::MultipartForm form = http::parse_multipart(request, app.spool_dir());
        const http::UploadedFile* file = form.file("file");
        if (file == nullptr) {
            // The list gets exactly one entry, so the raise below does not return and `file` is
            // not null past this block.
            std::vector<ValidationProblem> problems;
            problems.push_back(ValidationProblem{
                {std::string("body"), std::string("file")}, "Field required", "missing", ojson(nullptr), std::nullopt});
            http::raise_if_any(problems);
        }
        // Has to be declared before the upload is stored and stay in scope until the import has
        // read the file, since its destructor removes the folder. The import runs inside this
        // handler, so the end of the scope is late enough.
        UploadScratchDir scratch(app.spool_dir());
        const fs::path stored = http::store_upload(*file, scratch.path(), kCalendarUploadName);
        ojson body;
        body["imported"] = data::import_news_csv(stored, state.news_root());
        return Response::json(body);
    });
}

}  // namespace corvane::ui
