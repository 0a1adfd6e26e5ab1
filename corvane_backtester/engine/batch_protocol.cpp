/*
 * Turns batch jobs and their summaries into JSON objects and back, checking types and values on
 * the way in. The parent turns a job into JSON with to_dict and the worker rebuilds it with
 * backtest_job_from_dict; the summary makes the return trip through the other pair. The readers
 * pull fields through a few small helpers that treat an absent key and an explicit null alike, and
 * a field of the wrong form raises InvalidArgumentError naming it. Writer and reader of a pair
 * must agree on key names and on which keys may be missing, so a new field has to be added to
 * both. Nothing here keeps state between calls.
 */
#include "corvane_backtester/engine/batch_protocol.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/results_store.hpp"

namespace corvane::engine {

using common::ojson;

namespace {

// ---- JSON forms ---------------------------------------------------------------------------------

const ojson& member(const ojson& object, std::string_view key) {
    // One shared null stands in for a missing key, so the function can return a reference in both
    // cases. A reference to a found value lives only as long as the object it came from, so
    // callers must not pass a temporary.
    static const ojson null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

// Being [[noreturn]], it lets callers use the value right after the check. For kJob, "data_root"
// and "está vacío" the text reads: Trabajo de backtest no válido: el campo 'data_root' está vacío.
[[noreturn]] void bad_field(std::string_view what, std::string_view key, std::string_view expected) {
    throw InvalidArgumentError(std::string(what) + " no válido: el campo '" + std::string(key) + "' " +
                               std::string(expected));
}

// Without this check an array or a number would look like an object with no fields, and the error
// would blame the first required field instead of the whole message.
const ojson& require_object(const ojson& data, std::string_view what) {
    if (!data.is_object()) throw InvalidArgumentError(std::string(what) + " no válido: se esperaba un objeto JSON");
    return data;
}

// Refuses a missing key, null and non-text alike, but lets empty text through; callers that need
// content test for it themselves.
std::string required_text(const ojson& object, std::string_view key, std::string_view what) {
    const ojson& v = member(object, key);
    if (!v.is_string()) bad_field(what, key, "falta o no es texto");
    return v.get<std::string>();
}

// Absent and null both give nullopt, while empty text comes back as a present value. A number or
// an object is an error, not a missing value.
std::optional<std::string> optional_text(const ojson& object, std::string_view key, std::string_view what) {
    const ojson& v = member(object, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) bad_field(what, key, "no es texto ni null");
    return v.get<std::string>();
}

ojson optional_path(const std::optional<std::filesystem::path>& path) {
    return path ? ojson(path->string()) : ojson(nullptr);
}

// Sends each specification's raw JSON under its symbol, the same key and value pair from which
// symbols_from_json builds the SymbolSpec again.
ojson symbols_json(const SymbolSpecMap& specs) {
    ojson out = ojson::object();
    for (const auto& [symbol, spec] : specs) out[symbol] = spec.raw();
    return out;
}

// The caller handles null before this point, because null means that the job brings no
// specifications of its own, whereas an empty object gives an empty map.
SymbolSpecMap symbols_from_json(const ojson& data) {
    if (!data.is_object()) bad_field("Trabajo de backtest", "symbols_spec", "no es un objeto ni null");
    SymbolSpecMap out;
    for (auto it = data.begin(); it != data.end(); ++it)
        out.emplace(it.key(), config::SymbolSpec(it.key(), it.value()));
    return out;
}

constexpr std::string_view kJob = "Trabajo de backtest";
constexpr std::string_view kSummary = "Resumen de backtest";

}  // namespace

// The reference carries names and a folder, not code, so the worker has to be able to load the
// class from them; a class that exists only in this process's memory is refused here, before a job
// is built on it.
StrategyClassRef reference_of(const StrategyClass& strategy_cls) {
    if (!strategy_cls.transferable()) {
        throw InvalidArgumentError("La estrategia " + strategy_cls.name() +
                                   " se construyó en memoria y no puede enviarse a un proceso de trabajo.");
    }
    return StrategyClassRef{strategy_cls.module_path(), strategy_cls.name(), strategy_cls.package_dir()};
}

ojson to_dict(const BacktestJob& job) {
    ojson o = ojson::object();
    o["strategy_cls"] = ojson{{"module_path", job.strategy_cls.module_path},
                              {"class_name", job.strategy_cls.class_name},
                              {"package_dir", job.strategy_cls.package_dir}};
    // Whole values travel as JSON integers and fractional ones as floats, so the worker's run sees
    // each parameter with the kind the caller gave it.
    o["params"] = job.params ? params_to_json(ParamValues(job.params->begin(), job.params->end())) : ojson(nullptr);
    o["config"] = to_dict(job.config);
    o["data_root"] = job.data_root.string();
    o["results_root"] = optional_path(job.results_root);
    o["symbols_spec"] = job.symbols_spec ? symbols_json(*job.symbols_spec) : ojson(nullptr);
    // Absent texts are written as null, which optional_text reads back as nullopt.
    o["run_id"] = common::value_or_null(job.run_id);
    o["split"] = common::value_or_null(job.split);
    // Only sent when present, so other jobs keep their form.
    if (job.bars_file) {
        o["bars_file"] = ojson{{"path", job.bars_file->path.string()}, {"bytes", job.bars_file->bytes}};
    }
    // Sent only when true; the reader takes a missing key as false.
    if (job.equity_curve) o["equity_curve"] = true;
    // run_batch fills this on the copy it sends, with the same folders for each job of the batch.
    if (job.batch_folders) {
        ojson read = ojson::array();
        for (const auto& p : job.batch_folders->read) read.push_back(p.string());
        ojson write = ojson::array();
        for (const auto& p : job.batch_folders->write) write.push_back(p.string());
        o["batch_folders"] = ojson{{"read", std::move(read)}, {"write", std::move(write)}};
    }
    return o;
}

// Reads field by field and stops at the first bad one, so a caller gets a whole job or an
// exception. Keys it does not know are ignored.
BacktestJob backtest_job_from_dict(const ojson& data) {
    require_object(data, kJob);
    BacktestJob job;
    const ojson& cls = member(data, "strategy_cls");
    if (!cls.is_object()) bad_field(kJob, "strategy_cls", "falta o no es un objeto");
    job.strategy_cls.module_path = required_text(cls, "module_path", kJob);
    job.strategy_cls.class_name = required_text(cls, "class_name", kJob);
    // A missing folder becomes empty text, the mark of a built-in strategy.
    job.strategy_cls.package_dir = optional_text(cls, "package_dir", kJob).value_or("");
    // required_text accepts empty text, so the two names that locate the class are tested here.
    if (job.strategy_cls.module_path.empty() || job.strategy_cls.class_name.empty()) {
        throw InvalidArgumentError(std::string(kJob) + " no válido: la estrategia necesita módulo y clase.");
    }

    const ojson& params = member(data, "params");
    if (!params.is_null()) job.params = params_from_json(params);
    const ojson& config = member(data, "config");
    if (!config.is_object()) bad_field(kJob, "config", "falta o no es un objeto");
    job.config = backtest_config_from_dict(config);

    job.data_root = required_text(data, "data_root", kJob);
    if (job.data_root.empty()) bad_field(kJob, "data_root", "está vacío");
    // No results_root means that the run is not persisted. Empty text is refused so that it cannot
    // pass for a real folder.
    if (auto root = optional_text(data, "results_root", kJob)) {
        if (root->empty()) bad_field(kJob, "results_root", "está vacío");
        job.results_root = std::filesystem::path(*root);
    }
    const ojson& specs = member(data, "symbols_spec");
    if (!specs.is_null()) job.symbols_spec = symbols_from_json(specs);

    job.run_id = optional_text(data, "run_id", kJob);
    // The run id names the run folder: only a well-formed id may reach the disk.
    if (job.run_id && !is_valid_run_id(*job.run_id)) {
        throw InvalidArgumentError("run_id no válido: " + common::py_repr_str(*job.run_id) +
                                   " (se esperan 12 dígitos hexadecimales en minúscula).");
    }
    job.split = optional_text(data, "split", kJob);
    // A job without a split is valid; one with a split must use one of these two exact spellings.
    if (job.split && *job.split != "in_sample" && *job.split != "out_of_sample") {
        throw InvalidArgumentError("split no válido: " + common::py_repr_str(*job.split) +
                                   " (se espera 'in_sample' u 'out_of_sample').");
    }
    const ojson& bars_file = member(data, "bars_file");
    if (!bars_file.is_null()) {
        if (!bars_file.is_object()) bad_field(kJob, "bars_file", "no es un objeto ni null");
        const ojson& bytes = member(bars_file, "bytes");
        // The parser stores a non-negative integer as unsigned, so 4096 passes while -1, 4096.0
        // and "4096" are refused. The writer's std::uint64_t has the same kind.
        if (!bytes.is_number_unsigned()) bad_field(kJob, "bars_file.bytes", "falta o no es un entero positivo");
        const std::string path = required_text(bars_file, "path", kJob);
        if (path.empty()) bad_field(kJob, "bars_file.path", "está vacío");
        job.bars_file = SharedBarsFile{path, bytes.get<std::uint64_t>()};
    }
    // Compares with a JSON true instead of converting, so a missing key, null, 1 or "true" all
    // give false without an error.
    job.equity_curve = member(data, "equity_curve") == ojson(true);
    const ojson& folders = member(data, "batch_folders");
    if (!folders.is_null()) {
        if (!folders.is_object()) bad_field(kJob, "batch_folders", "no es un objeto");
        BatchFolders f;
        // Both lists are required once batch_folders is there: a missing "read" arrives as null,
        // is no array, and is reported as batch_folders.read. An empty list is accepted, an empty
        // path is not.
        const auto paths = [&](const char* key, std::vector<std::filesystem::path>& into) {
            const ojson& list = member(folders, key);
            if (!list.is_array()) bad_field(kJob, std::string("batch_folders.") + key, "no es una lista");
            for (const ojson& item : list) {
                if (!item.is_string() || item.get_ref<const std::string&>().empty()) {
                    bad_field(kJob, std::string("batch_folders.") + key, "tiene una ruta que no es un texto");
                }
                into.emplace_back(item.get<std::string>());
            }
        };
        paths("read", f.read);
        paths("write", f.write);
        // Assigned after both lists have been read, so the job never holds half of its folders.
        job.batch_folders = std::move(f);
    }
    return job;
}

// The first seven keys are written for each summary, with null for an absent error, metrics or
// result_dir. The last four appear only when they hold a value.
ojson to_dict(const BatchJobSummary& summary) {
    ojson o = ojson::object();
    o["run_id"] = summary.run_id;
    o["strategy_name"] = summary.strategy_name;
    o["symbol"] = summary.symbol;
    o["ok"] = summary.ok;
    o["error"] = common::value_or_null(summary.error);
    o["metrics"] = summary.metrics ? *summary.metrics : ojson(nullptr);
    o["result_dir"] = common::value_or_null(summary.result_dir);
    if (summary.error_type) o["error_type"] = *summary.error_type;
    if (summary.strategy_params) o["strategy_params"] = *summary.strategy_params;
    if (summary.equity_curve) o["equity_curve"] = *summary.equity_curve;
    if (summary.traceback) o["traceback"] = *summary.traceback;
    return o;
}

// Runs in the parent on the worker's answer. An exception from here becomes a BatchError in
// run_on_workers and ends the batch, unlike a well-formed summary with ok set to false, which
// counts as that job's result.
BatchJobSummary batch_job_summary_from_dict(const ojson& data) {
    require_object(data, kSummary);
    BatchJobSummary s;
    s.run_id = required_text(data, "run_id", kSummary);
    s.strategy_name = required_text(data, "strategy_name", kSummary);
    s.symbol = required_text(data, "symbol", kSummary);
    const ojson& ok = member(data, "ok");
    // There is no default for this flag: an answer without it is malformed, not a failed run.
    if (!ok.is_boolean()) bad_field(kSummary, "ok", "falta o no es booleano");
    s.ok = ok.get<bool>();
    s.error = optional_text(data, "error", kSummary);
    const ojson& metrics = member(data, "metrics");
    // Null leaves the metrics unset; an empty object is kept as present but empty.
    if (!metrics.is_null()) {
        if (!metrics.is_object()) bad_field(kSummary, "metrics", "no es un objeto ni null");
        s.metrics = metrics;
    }
    s.result_dir = optional_text(data, "result_dir", kSummary);
    s.error_type = optional_text(data, "error_type", kSummary);
    const ojson& params = member(data, "strategy_params");
    if (!params.is_null()) {
        if (!params.is_object()) bad_field(kSummary, "strategy_params", "no es un objeto ni null");
        s.strategy_params = params;
    }
    const ojson& curve = member(data, "equity_curve");
    // Anything but an array leaves the curve unset and raises nothing, so a caller that asked for
    // one should test for it.
    if (curve.is_array()) s.equity_curve = curve;
    s.traceback = optional_text(data, "traceback", kSummary);
    return s;
}

}  // namespace corvane::engine
