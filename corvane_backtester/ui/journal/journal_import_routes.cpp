// The journal's import routes: CSV and MetaTrader uploads with their previews, imports from
// replay sessions and backtest runs, and the import batches.

#include <map>
#include <system_error>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/multipart.hpp"
#include "corvane_backtester/ui/journal/journal_import_schemas.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/journal/journal_routes.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;
using http::Request;
using http::Response;
using http::ValidationProblem;
using journal::JournalValueError;

namespace {

// A history report or trade list of many years stays far below this; the file is read whole.
constexpr std::uintmax_t kMaxImportFileBytes = 32ull * 1024 * 1024;
// The number in the text has to follow kMaxImportFileBytes; nothing ties the two together.
constexpr const char* kImportFileTooLarge = "el archivo supera el tamaño máximo de 32 MB";
constexpr const char* kCsvNotUtf8 = "el archivo CSV no está codificado en UTF-8";
// These two limits bound the work spent on JSON that arrives as form text. Both are also quoted in
// the refusals of form_object.
constexpr std::size_t kMaxFormJsonDepth = 8;
constexpr std::size_t kMaxFormJsonKeys = 10000;

// Collects instead of throwing, so that one answer can list every missing part.
void missing_field(std::vector<ValidationProblem>& problems, const char* name) {
    problems.push_back(
        ValidationProblem{{std::string("body"), std::string(name)}, "Field required", "missing", ojson(nullptr), {}});
}

// The form of an upload with its file part read whole; refused before parsing when the body is
// plainly too large.
struct Upload {
    http::MultipartForm form;
    std::string bytes;
    // The name the client gave, possibly empty; client_file_name turns an empty one into "no
    // name".
    std::string file_name;
};

// The order goes from cheap to costly: size of the spooled body, parsing, missing parts, size of
// the file part, and only then reading it into memory.
Upload read_upload(const http::App& app, Request& request, const std::vector<const char*>& required_fields) {
    if (request.body_file) {
        std::error_code ec;
        const auto size = fs::file_size(*request.body_file, ec);
        // The extra 1 MiB leaves room for the other form fields and the multipart framing. A body
        // of 32.5 MiB is parsed and its file judged below; one of 34 MiB is refused at once. If
        // the size cannot be read, parsing goes ahead and the later check decides.
        if (!ec && size > kMaxImportFileBytes + 1024 * 1024) throw http::HttpError(413, kImportFileTooLarge);
    }
    Upload upload{http::parse_multipart(request, app.spool_dir()), {}, {}};
    std::vector<ValidationProblem> problems;
    const http::UploadedFile* file = upload.form.file("file");
    if (file == nullptr) missing_field(problems, "file");
    for (const char* name : required_fields) {
        if (!upload.form.field(name)) missing_field(problems, name);
    }
    // Has to run before `file` is dereferenced: a null file has added a problem by now, so this
    // throws.
    http::raise_if_any(problems);
    // The exact limit, on the file part alone; a file of just 32 MiB still passes.
    if (file->size > kMaxImportFileBytes) throw http::HttpError(413, kImportFileTooLarge);
    upload.bytes = common::read_file(file->temp_path);
    upload.file_name = file->filename;
    return upload;
}

std::optional<std::string> optional_text(const Upload& upload, const char* name) { return upload.form.field(name); }

std::optional<std::string> client_file_name(const Upload& upload) {
    return upload.file_name.empty() ? std::nullopt : std::optional(upload.file_name);
}

// The upload as text: UTF-8 only, a leading byte-order mark dropped.
std::string_view csv_text(const std::string& bytes) {
    // Checked over all bytes before anything is handed on, so the importer does not meet broken
    // text halfway through.
    if (!common::is_valid_utf8(bytes)) throw JournalValueError(kCsvNotUtf8);
    std::string_view text = bytes;
    // Left in place, the mark would become part of the first column's name and a mapping to that
    // column would not match. Text shorter than three bytes simply compares unequal.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    // The view points into `bytes`, so the caller must keep its Upload alive as long as it uses
    // the text.
    return text;
}

// A JSON object sent as form text; `name` prefixes the refusals.
ojson form_object(const std::string& text, const std::string& name) {
    ojson value;
    try {
        value = common::parse_ordered(text, kMaxFormJsonDepth, kMaxFormJsonKeys);
    } catch (const common::JsonParseError& error) {
        std::string why;
        switch (error.reason()) {
            case common::JsonParseError::Reason::too_deep:
                why = "anida más de " + std::to_string(kMaxFormJsonDepth) + " niveles";
                break;
            case common::JsonParseError::Reason::too_many_keys:
                why = "tiene más de " + std::to_string(kMaxFormJsonKeys) + " claves";
                break;
            case common::JsonParseError::Reason::syntax:
                // The offset counts from 0 and the message from 1: an error at the very start is
                // reported as character 1.
                why = "JSON no válido en el carácter " + std::to_string(error.offset() + 1);
                break;
        }
        throw JournalValueError(name + " inválido: " + why);
    }
    // Valid JSON is not enough: [1] or "x" parses and is refused here, so callers can iterate over
    // keys.
    if (!value.is_object()) throw JournalValueError(name + " debe ser un objeto");
    return value;
}

journal::importers::CsvMapping csv_mapping(const std::string& text) {
    const ojson value = form_object(text, "mapping");
    journal::importers::CsvMapping mapping;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it->is_null()) {
            // A null keeps its entry with an empty column text instead of dropping the key, so the
            // importer still sees that the field was named.
            mapping.emplace_back(it.key(), std::string());
        } else if (it->is_string()) {
            mapping.emplace_back(it.key(), it->get<std::string>());
        } else {
            // Numbers are not converted as they are in the symbol map: {"price": 3} is refused
            // with the key named.
            throw JournalValueError("mapping inválido: el valor de " + common::py_repr_str(it.key()) +
                                    " debe ser el texto de una columna");
        }
    }
    return mapping;
}

// Python's str() of a JSON value, which the symbol map applies to every key and value.
std::string as_text(const ojson& v) {
    // Taken out as it is, because dump() would put quotes around it.
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "None";
    if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
    if (v.is_number_integer()) return v.dump();
    // Keeps Python's spelling of floats, so 1.0 becomes "1.0" and not "1".
    if (v.is_number_float()) return common::py_repr(v.get<double>());
    // What remains, lists and objects, becomes compact JSON text.
    return common::dump_compact(v);
}

std::map<std::string, std::string> symbol_map_of(const std::string& text) {
    std::map<std::string, std::string> map;
    const ojson value = form_object(text, "symbol_map");
    // A value that is no text is converted, not refused: {"A": 5} maps "A" to "5", and a null maps
    // to "None".
    for (auto it = value.begin(); it != value.end(); ++it) map[it.key()] = as_text(*it);
    return map;
}

}  // namespace

void register_journal_import_routes(http::App& app, AppState& state) {
    using schemas::ImportFromBacktestRequest;

    app.post_upload("/api/journal/import/csv/preview", [&app, &state](Request& request) {
        // The upload is a named local because csv_text returns a view into its bytes, which must
        // last through the call below.
        const Upload upload = read_upload(app, request, {});
        // The preview comes back as finished JSON text and is sent unchanged, only labelled with
        // its content type.
        return Response::text(state.journal_manager()->preview_csv(csv_text(upload.bytes)), "application/json");
    });

    app.post_upload("/api/journal/import/csv", [&app, &state](Request& request) {
        const Upload upload = read_upload(app, request, {"mapping"});
        const std::string_view text = csv_text(upload.bytes);
        // The field can be dereferenced because read_upload was told to require it. The encoding
        // was checked first, so a file that is not UTF-8 is reported ahead of a bad mapping.
        const auto mapping = csv_mapping(*upload.form.field("mapping"));
        return Response::json(state.journal_manager()->import_csv(text, mapping, client_file_name(upload),
                                                                  optional_text(upload, "account_id")));
    });

    app.post_upload("/api/journal/import/mt/preview", [&app, &state](Request& request) {
        const Upload upload = read_upload(app, request, {});
        // The report goes to the manager as raw bytes; the UTF-8 rule of the CSV routes is not
        // applied to it.
        return Response::json(
            state.journal_manager()->preview_mt_report(upload.bytes, optional_text(upload, "account_id")));
    });

    app.post_upload("/api/journal/import/mt", [&app, &state](Request& request) {
        const Upload upload = read_upload(app, request, {});
        // Stays 0 when the form has no offset field.
        double offset = 0.0;
        if (const auto text = upload.form.field("fixed_offset_hours")) {
            const auto parsed = common::parse_py_float(*text);
            if (!parsed) {
                std::vector<ValidationProblem> problems{
                    ValidationProblem{{std::string("body"), std::string("fixed_offset_hours")},
                                      "Input should be a valid number, unable to parse string as a number",
                                      "float_parsing",
                                      ojson(*text),
                                      {}}};
                // The list holds one problem, so this throws and `parsed` has a value on the line
                // after the block.
                http::raise_if_any(problems);
            }
            offset = *parsed;
        }
        // A missing field is read as "{}", so it takes the same path as a sent one and yields an
        // empty map.
        const auto symbol_map = symbol_map_of(upload.form.field("symbol_map").value_or("{}"));
        // Only the default is set here; an unknown mode is passed on to the manager as sent.
        const std::string tz_mode = upload.form.field("tz_mode").value_or("ny_close");
        return Response::json(state.journal_manager()->import_mt_report(
            upload.bytes, symbol_map, tz_mode, offset, optional_text(upload, "account_id"), client_file_name(upload)));
    });

    app.post("/api/journal/import/from-session/{session_id}", [&state](Request& request) {
        // With no body to read, the account comes from the query string; the backtest import below
        // takes it from its body.
        return Response::json(state.journal_manager()->import_from_session(request.param("session_id"),
                                                                           request.query_param("account_id")));
    });

    app.post_model<ImportFromBacktestRequest>(
        "/api/journal/import/from-backtest", [&state](Request&, ImportFromBacktestRequest&& body) {
            return Response::json(state.journal_manager()->import_from_backtest(body.run_id, body.account_id));
        });

    app.get("/api/journal/import/batches",
            [&state](Request&) { return Response::json(state.journal_manager()->list_import_batches()); });

    app.get("/api/journal/import/batches/{batch_id}", [&state](Request& request) {
        return Response::json(state.journal_manager()->get_import_batch(request.param("batch_id")));
    });
}

}  // namespace corvane::ui
