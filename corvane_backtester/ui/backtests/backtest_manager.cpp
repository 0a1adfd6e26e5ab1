/*
 * Starts backtests on background threads and answers for them afterwards. launch() resolves the
 * strategy name, checks the launch, enters a record in the job table and starts the thread, which
 * writes progress and the final status into that record while the run itself is stored under the
 * results root. status() asks the table first and the disk second, so a stored run is still found
 * when the table has no record of it. Results, traces, comparisons and MQL exports work from the
 * stored folder alone. The thread shares ownership of the table and copies the roots, so it does
 * not use the manager itself.
 */
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/launch_checks.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/strategy_trace.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/strategy_listing.hpp"
#include "corvane_backtester/ui/job_table.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;

namespace {

std::shared_ptr<spdlog::logger> backtest_log() { return logging::get_logger("corvane_backtester.ui.backtest_manager"); }

inline constexpr const char* kUnknownRun = "backtest desconocido: ";
inline constexpr const char* kNoStoredRun = "todavía no hay resultados persistidos para ";
inline constexpr const char* kNoVisualBuilder =
    "El constructor visual de estrategias no está disponible en esta versión.";

// _ActiveRun.
struct RunRecord {
    std::string run_id;
    std::string strategy_name;
    // Starts as "running" and ends as "done" or "error"; the thread in start_job() makes that
    // change once.
    std::string status = "running";
    double progress = 0.0;
    std::optional<std::string> error;
    // Set together with "done". It stays inside the program: to_json() leaves it out.
    std::optional<fs::path> result_dir;

    ojson to_json() const {
        ojson out;
        out["run_id"] = run_id;
        out["strategy_name"] = strategy_name;
        out["status"] = status;
        out["progress"] = progress;
        // The key is present even without an error, as null, so a reader need not test for it.
        out["error"] = error ? ojson(*error) : ojson(nullptr);
        return out;
    }
};

// A default or bound keeps the kind it was declared with: 40 stays 40, 1.0 stays 1.0.
ojson param_number(const engine::ParamValue& value) {
    if (value.whole) return ojson(static_cast<long long>(value.value));
    return ojson(value.value);
}

// A parameter without a bound shows null, which keeps it apart from a bound of 0.
ojson optional_number(const std::optional<engine::ParamValue>& value) {
    return value ? param_number(*value) : ojson(nullptr);
}

ojson catalogue_entry(const engine::StrategyClass& cls) {
    ojson params = ojson::object();
    for (const auto& [name, param] : cls.param_specs()) {
        ojson p;
        p["default"] = param_number(param.default_value);
        p["min"] = optional_number(param.min);
        p["max"] = optional_number(param.max);
        p["step"] = param_number(param.step);
        p["label"] = param.label ? *param.label : name;
        params[name] = std::move(p);
    }
    ojson entry;
    entry["name"] = cls.name();
    entry["symbol"] = cls.symbol();
    entry["timeframe"] = cls.timeframe();
    entry["doc"] = common::strip(cls.doc());
    entry["params"] = std::move(params);
    return entry;
}

// Entries from catalogue_entry() carry no label and sort by name; an entry with a text label sorts
// by that. Case is folded so that "alpha" comes before "Zeta", which plain byte order would
// reverse.
std::string sort_key(const ojson& entry) {
    const auto label = entry.find("label");
    if (label != entry.end() && label->is_string()) return common::casefold(label->get<std::string>());
    return common::casefold(entry.at("name").get<std::string>());
}

// A user strategy runs in a confined worker of its own, which stores the run; what the
// catalogue shows of a coded class is what its run records, so nothing is added here.
fs::path run_confined(const engine::StrategyClass& cls, const engine::ParamOverrides& params,
                      const engine::BacktestConfig& config, const fs::path& data_root, const std::string& run_id,
                      const fs::path& results_root, const engine::ProgressFn& on_progress) {
    // The returned folder already holds the stored run, so the caller must not persist it again.
    engine::BacktestJob job;
    job.strategy_cls = engine::reference_of(cls);
    job.params = params;
    job.config = config;
    job.data_root = data_root;
    job.run_id = run_id;
    return engine::run_stored_in_worker(std::move(job), results_root, on_progress);
}

ojson catalogue_json(const strategies::StrategyCatalog& catalog, const VisualStrategyToolkit* visual) {
    std::vector<ojson> entries;
    entries.reserve(catalog.size());
    for (const auto& [name, cls] : catalog.entries()) entries.push_back(catalogue_entry(*cls));
    if (visual != nullptr) {
        for (auto& entry : visual->catalogue_entries()) entries.push_back(std::move(entry));
    }
    // Sorts small key and index pairs rather than the JSON entries, so each key is computed once
    // and each entry moved once. With "Zeta" at 0 and "alpha" at 1, the pairs sort to (alpha, 1),
    // (zeta, 0) and the output takes entry 1, then entry 0.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(sort_key(entries[i]), i);
    // Compares the keys alone, and the sort is stable: entries with equal keys keep their order,
    // coded strategies before visual ones.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ojson out = ojson::array();
    for (const auto& [key, index] : keys) out.push_back(std::move(entries[index]));
    return out;
}

// The config file is the mark of a stored run; a folder without it counts as having no results.
// The error code overload makes a failed file query answer false instead of throwing.
bool has_stored_results(const fs::path& run_dir) {
    std::error_code ec;
    return fs::is_regular_file(run_dir / engine::CONFIG_FILE, ec);
}

}  // namespace

struct BacktestManager::Jobs : JobTable<RunRecord> {};

// An unknown name is not thrown here but returned as a message with an empty resolution, which
// leaves the kind of error to the caller. resolve_strategy() turns it into UnknownStrategyError.
CodedStrategyLookup find_coded_strategy(const fs::path& user_strategies_root, const std::string& strategy_name) {
    strategies::ConfinedLookup found = strategies::find_strategy_confined({user_strategies_root}, strategy_name);
    CodedStrategyLookup lookup;
    engine::StrategyClassPtr cls = std::move(found.cls);
    if (!cls) {
        std::vector<std::string> names = std::move(found.known_names);
        std::sort(names.begin(), names.end());
        lookup.unknown_message =
            "estrategia desconocida: '" + strategy_name + "' (disponibles: " + common::py_repr_list(names) + ")";
        // The class may well be in a file that could not be read.
        for (const std::string& file : found.unreadable) lookup.unknown_message += "; no se pudo leer " + file;
        return lookup;
    }
    StrategyResolution resolution;
    resolution.display_name = cls->name();
    resolution.origin = "python";
    resolution.strategy_id = cls->strategy_id();
    // Moved last, because the lines above still read the name and id through `cls`.
    resolution.strategy_cls = std::move(cls);
    lookup.resolution = std::move(resolution);
    return lookup;
}

BacktestManager::BacktestManager(fs::path data_root, fs::path results_root, fs::path user_strategies_root,
                                 std::shared_ptr<const VisualStrategyToolkit> visual)
    : data_root_(std::move(data_root)),
      results_root_(std::move(results_root)),
      user_strategies_root_(std::move(user_strategies_root)),
      visual_(std::move(visual)),
      jobs_(std::make_shared<Jobs>()) {}

BacktestManager::~BacktestManager() = default;

// Does slow first-time work ahead of need and discards what it reads.
void BacktestManager::warm_up() const {
    strategies::discover_strategies();
    // The user folder's listing goes on by itself: a file that takes its whole limit to load
    // holds neither this nor the program's end, which waits for this.
    strategies::discover_strategies_confined_async({user_strategies_root_}, [](const strategies::CatalogOutcome&) {});
    const auto store = data::shared_store(data_root_);
    // The first read starts the Parquet engine's threads and warms its allocator and readers.
    const std::vector<data::SymbolInventory> inventory = store->list_inventory();
    // One symbol is enough: the loop takes the first M1 entry that has a last timestamp, reads the
    // hour up to it and stops. Entries without data are passed over, and an empty store reads
    // nothing.
    for (const data::SymbolInventory& entry : inventory) {
        const std::optional<common::UtcMicros> last = entry.max_ts();
        if (entry.granularity == data::Granularity::m1 && last) {
            store->read_m1(entry.symbol, *last - common::kMicrosPerHour, *last);
            break;
        }
    }
    engine::prepare_run_saves();
}

// Without the visual toolkit the pointer is null and the catalogue lists coded strategies alone.
ojson BacktestManager::strategies_catalog() const {
    return catalogue_json(strategies::discover_strategies_confined({user_strategies_root_}), visual_.get());
}

void BacktestManager::strategies_catalog_async(std::function<void(const std::function<ojson()>&)> done) const {
    // Captures the toolkit by shared ownership and not `this`, so the callback does not depend on
    // the manager still existing.
    strategies::discover_strategies_confined_async(
        {user_strategies_root_}, [visual = visual_, done = std::move(done)](const strategies::CatalogOutcome& listed) {
            // The catalogue is built only when `done` calls the function it receives, so an
            // exception from listed() surfaces inside `done`, where it can be handled. That
            // function refers to `listed` and to this closure's toolkit, so `done` must call it
            // before returning and not keep it.
            done([&] { return catalogue_json(listed(), visual.get()); });
        });
}

StrategyResolution BacktestManager::resolve_strategy(const std::string& strategy_name) const {
    // The prefix sends a name to the toolkit only if there is one. Otherwise a prefixed name goes
    // through the coded lookup like any other.
    if (visual_ && strategy_name.starts_with(kVisualPrefix)) return visual_->resolve(strategy_name);
    CodedStrategyLookup lookup = find_coded_strategy(user_strategies_root_, strategy_name);
    if (!lookup.resolution) throw UnknownStrategyError(lookup.unknown_message);
    return std::move(*lookup.resolution);
}

std::string BacktestManager::launch(const std::string& strategy_name, const engine::ParamOverrides& params,
                                    const engine::BacktestConfig& config) {
    StrategyResolution resolution = resolve_strategy(strategy_name);
    // Checked before an id or a record exists, so a refused launch leaves nothing in the table.
    engine::require_launchable(data_root_, *resolution.strategy_cls, params, config);
    const std::string run_id = engine::new_run_id();
    RunRecord record;
    record.run_id = run_id;
    // Copied now, because the resolution is moved into the thread further down.
    record.strategy_name = resolution.display_name;
    // The record must exist before the thread starts, since the thread's updates look it up by run
    // id.
    jobs_->begin(run_id, std::move(record));
    try {
        start_job(jobs_, run_id, std::move(resolution), params, config);
    } catch (...) {
        // If the thread could not be started, nothing would ever finish this record and it would
        // stay "running". It is withdrawn and the caller gets the original error.
        jobs_->abandon(run_id);
        throw;
    }
    return run_id;
}

void BacktestManager::start_job(std::shared_ptr<Jobs> jobs, const std::string& run_id, StrategyResolution resolution,
                                const engine::ParamOverrides& params, const engine::BacktestConfig& config) const {
    // Everything is captured by value, the table through its shared pointer, because launch()
    // returns while the run goes on and its references end with it. Each way out of the body has
    // to reach job_finished().
    logging::start_daemon_thread("backtest-" + run_id, [jobs, run_id, resolution = std::move(resolution), params,
                                                        config, data_root = data_root_, results_root = results_root_] {
        try {
            // The runner reports after every price event; the table's lock is taken only once the
            // fraction has moved by a thousandth, which is finer than anything that polls it.
            double reported = -1.0;
            // Starting from -1.0 lets the first report through even at 0.0. After 0.250 is
            // recorded, 0.2504 is dropped and 0.2512 goes through. A fraction of 1.0 passes
            // however small the step, so the end is not lost to the threshold.
            const engine::ProgressFn on_progress = [&jobs, &run_id, &reported](double fraction) {
                if (fraction - reported < 0.001 && fraction < 1.0) return;
                reported = fraction;
                jobs->update(run_id, [fraction](RunRecord& r) { r.progress = fraction; });
            };
            if (resolution.strategy_cls->confined()) {
                const fs::path folder = run_confined(*resolution.strategy_cls, params, config, data_root, run_id,
                                                     results_root, on_progress);
                // Status, progress and folder change in a single update, so a poll does not find
                // the run done with its old progress.
                jobs->update(run_id, [&folder](RunRecord& r) {
                    r.status = "done";
                    r.progress = 1.0;
                    r.result_dir = folder;
                });
                // This branch returns before the shared call at the end of the body, so it needs
                // its own.
                jobs->job_finished();
                return;
            }
            // A visual strategy's trace goes to its file as the run goes, not held until the save.
            engine::RunResult result =
                engine::run_backtest(*resolution.strategy_cls, params, config, data_root, std::nullopt, on_progress,
                                     run_id, std::nullopt, results_root);
            // Filled in before persist() so that the stored run carries the identity the name
            // resolved to. tested_spec() later depends on the origin and fingerprint in the
            // manifest.
            result.strategy_name = resolution.display_name;
            result.strategy_origin = resolution.origin;
            result.strategy_id = resolution.strategy_id;
            result.strategy_version = resolution.strategy_version;
            result.strategy_revision = resolution.strategy_revision;
            result.strategy_fingerprint = resolution.strategy_fingerprint;
            // Stored before the record says "done", so a client that sees "done" and asks for the
            // results finds the folder. If storing throws, the run ends as "error".
            const fs::path folder = engine::persist(result, results_root);
            jobs->update(run_id, [&folder](RunRecord& r) {
                r.status = "done";
                r.progress = 1.0;
                r.result_dir = folder;
            });
        } catch (...) {
            // launch() returned long ago, so no caller is left to receive the exception; it goes
            // to the log and into the record, where status() shows it.
            const auto error = std::current_exception();
            // A failure of strategy code in this process brings its trace; a worker's was logged
            // where its answer arrived.
            std::string trace = engine::strategy_trace_of(error);
            while (trace.ends_with('\n')) trace.pop_back();
            logging::log_exception(
                *backtest_log(), spdlog::level::err,
                "backtest " + run_id + ": fallo en segundo plano" + (trace.empty() ? "" : "\n") + trace, error);
            const std::string text = logging::exception_text(error);
            jobs->update(run_id, [&text](RunRecord& r) {
                r.status = "error";
                r.error = text;
            });
        }
        // Comes after the final status is written, whether the run succeeded or failed, so a job
        // counted as finished already has its end state.
        jobs->job_finished();
    });
}

ojson BacktestManager::status(const std::string& run_id) const {
    if (!engine::is_valid_run_id(run_id)) throw BacktestNotFoundError(kUnknownRun + run_id);
    // The table comes first because it alone knows runs still in progress and the error text of
    // failed ones.
    if (const auto record = jobs_->find(run_id)) return record->to_json();
    // A stored folder implies a finished run, hence the fixed "done" and 1.0 below. A manifest
    // without a strategy name gives an empty one.
    const fs::path folder = stored_run_dir(run_id, kUnknownRun + run_id);
    const ojson manifest = engine::load_manifest(folder);
    RunRecord stored;
    stored.run_id = run_id;
    stored.strategy_name = manifest.value("strategy_name", std::string());
    stored.status = "done";
    stored.progress = 1.0;
    return stored.to_json();
}

// A missing folder and a folder without its config file raise the same error. The caller supplies
// the text, so the same lookup can say that the run is unknown or that it has no stored results
// yet.
fs::path BacktestManager::stored_run_dir(const std::string& run_id, const std::string& message) const {
    const auto folder = engine::run_folder(results_root_, run_id);
    if (!folder || !has_stored_results(*folder)) throw BacktestNotFoundError(message);
    return *folder;
}

ojson BacktestManager::results(const std::string& run_id) const {
    // Looks only at the disk: for a run that is still going and has stored nothing, this raises
    // the "no results yet" error even though status() knows the run.
    const fs::path folder = stored_run_dir(run_id, kNoStoredRun + run_id);
    ojson out;
    out["config"] = engine::load_manifest(folder);
    out["metrics"] = engine::load_metrics(folder);
    out["equity_curve"] = engine::load_equity_curve(folder);
    out["trades"] = engine::load_trades(folder);
    return out;
}

ojson BacktestManager::list_runs() const {
    ojson out = ojson::array();
    for (auto& manifest : engine::list_runs(results_root_)) out.push_back(std::move(manifest));
    return out;
}

ojson BacktestManager::visual_trace_metadata(const std::string& run_id) const {
    return engine::visual_trace_metadata(stored_run_dir(run_id, kNoStoredRun + run_id));
}

ojson BacktestManager::visual_trace(const std::string& run_id, std::optional<common::UtcMicros> start,
                                    std::optional<common::UtcMicros> end, std::int64_t offset,
                                    std::int64_t limit) const {
    return engine::load_visual_trace(stored_run_dir(run_id, kNoStoredRun + run_id), start, end, offset, limit);
}

void BacktestManager::delete_run(const std::string& run_id) {
    if (!engine::is_valid_run_id(run_id)) throw BacktestNotFoundError(kUnknownRun + run_id);
    // The table is asked before the disk is touched, and is given the text for a run still in
    // progress, so that files are not removed under a thread that is writing them.
    jobs_->erase_finished(run_id, "el backtest " + run_id + " sigue en curso; espera a que termine para borrarlo");
    engine::delete_run(results_root_, run_id);
}

// The toolkit is optional, so operations that need it go through here and raise a conflict when it
// is absent, rather than dereference null.
const VisualStrategyToolkit& BacktestManager::require_visual() const {
    if (!visual_) throw common::ConflictError(kNoVisualBuilder);
    return *visual_;
}

ojson BacktestManager::compare(const std::string& left_run_id, const std::string& right_run_id) const {
    // Both calls are made for their error alone and the folders are dropped. The left run is
    // checked first, so it is the one named when neither exists.
    stored_run_dir(left_run_id, kUnknownRun + left_run_id);
    stored_run_dir(right_run_id, kUnknownRun + right_run_id);
    return require_visual().compare(results_root_, left_run_id, right_run_id);
}

// Gathers what an MQL export needs from the run's own folder, so the export matches the strategy
// as it was tested and not as it may have been edited since. Each check that fails raises a
// conflict with its own message.
BacktestManager::TestedSpec BacktestManager::tested_spec(const std::string& run_id) const {
    const fs::path folder = stored_run_dir(run_id, kUnknownRun + run_id);
    TestedSpec tested;
    tested.manifest = engine::load_manifest(folder);
    if (tested.manifest.value("strategy_origin", std::string()) != "visual") {
        throw common::ConflictError("Solo una estrategia visual probada puede exportarse a MQL.");
    }
    const fs::path spec_file = folder / engine::STRATEGY_SPEC_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(spec_file, ec)) {
        throw common::ConflictError("El resultado no conserva un StrategySpec visual exportable.");
    }
    const VisualStrategyToolkit& visual = require_visual();
    tested.spec = ojson::parse(common::read_file(spec_file));
    // Computed afresh from the stored spec and then compared with the manifest's. A difference
    // means that spec and manifest no longer belong together, and the export is refused.
    tested.fingerprint = visual.fingerprint(tested.spec);
    const auto stored = tested.manifest.find("strategy_fingerprint");
    // Only a text fingerprint is compared. A manifest that has none, or holds null, passes and
    // takes the computed one below.
    if (stored != tested.manifest.end() && stored->is_string() && stored->get<std::string>() != tested.fingerprint) {
        throw common::ConflictError("El snapshot del resultado no coincide con su fingerprint persistido.");
    }
    // Changes the copy in memory; the manifest on disk stays as it is.
    tested.manifest["strategy_fingerprint"] = tested.fingerprint;
    return tested;
}

ojson BacktestManager::mql_compatibility(const std::string& run_id) const {
    const TestedSpec tested = tested_spec(run_id);
    const VisualStrategyToolkit& visual = require_visual();
    ojson out;
    out["source_run_id"] = run_id;
    // A run whose manifest has no revision answers null here.
    out["strategy_revision"] = tested.manifest.value("strategy_revision", ojson(nullptr));
    out["strategy_fingerprint"] = tested.fingerprint;
    // Both targets are reported in one answer, so a client can offer the choice before calling
    // export_mql().
    ojson targets;
    targets["mql4"] = visual.mql_compatibility(tested.spec, "mql4");
    targets["mql5"] = visual.mql_compatibility(tested.spec, "mql5");
    out["targets"] = std::move(targets);
    return out;
}

MqlArtifact BacktestManager::export_mql(const std::string& run_id, const std::string& target) const {
    // Goes through the same checks as mql_compatibility(), so a run refused there for its origin,
    // spec or fingerprint is refused here too. The run id and fingerprint are passed along with
    // the spec to tie the artifact to its source run.
    const TestedSpec tested = tested_spec(run_id);
    return require_visual().export_mql(tested.spec, target, run_id, tested.fingerprint);
}

void BacktestManager::wait_idle() const { jobs_->wait_idle(); }

}  // namespace corvane::ui
