// The AI manager's code lab: experiments as polled jobs, their stored results, the promotion of a
// candidate, and the SQX sheets of a run's strategy or of a lab candidate.

#include "corvane_backtester/ui/ai/ai_manager.hpp"

#include <exception>
#include <optional>
#include <set>

#include "corvane_backtester/ai/errors.hpp"
#include "corvane_backtester/ai/lab/lab_store.hpp"
#include "corvane_backtester/ai/lab/sqx_sheet.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/module_files.hpp"
#include "corvane_backtester/strategies/host/strategy_listing.hpp"
#include "corvane_backtester/ui/ai/ai_manager_shared.hpp"

namespace corvane::ui {

using namespace ai_detail;
using common::ojson;

namespace {

// Runs code-lab experiments as polled jobs, reads their stored results back, promotes certified
// candidates into the user strategies folder and builds SQX sheets. Jobs report progress through
// in-memory records, while results, promotions and sheets work from what is on disk. Promotions
// share one mutex and sheet jobs lock per sheet id, so that checks and writes do not interleave.
// The JSON helpers read missing or mistyped members as null or empty, which lets the sheet
// builders accept incomplete experiments.
constexpr const char* kLabFallbackClassName = "EstrategiaDelLaboratorio";

std::string lab_not_stored_message(const std::string& lab_id) {
    return "todavía no hay resultados persistidos para " + lab_id;
}

// A damaged experiment.json reads as absent, like a missing one.
ojson stored_experiment(const fs::path& ai_root, const std::string& lab_id) {
    std::optional<ojson> experiment = ai::lab::load_lab_experiment(ai_root, lab_id);
    if (!experiment) throw LabExperimentNotFoundError(lab_not_stored_message(lab_id));
    return std::move(*experiment);
}

// Answers a shared null for a non-object or a missing key, so lookups can be chained: with no
// "certification" member, asking it for "certified" gives null again instead of throwing. The
// reference points into `object`, which must outlive it.
const ojson& lab_json_member(const ojson& object, const char* key) {
    static const ojson null_value;
    if (!object.is_object()) return null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

std::optional<std::string> lab_json_text(const ojson& value) {
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

// Class names that other strategy files already provide: every built-in, and every user strategy
// but those of this experiment's own promoted file (promoting again replaces that file).
std::set<std::string> taken_class_names(const fs::path& user_strategies_root, const std::string& lab_id) {
    std::set<std::string> taken;
    // Built-in names go in first and without exception, so a name that a built-in holds stays
    // taken even if this experiment's own promoted file uses it too.
    for (const std::string& name : strategies::discover_strategies().names()) taken.insert(name);
    const std::string own_leaf = ".lab_promoted_" + lab_id;
    const strategies::StrategyCatalog all = strategies::discover_strategies_confined({user_strategies_root});
    for (const auto& [name, cls] : all.entries()) {
        // The leading dot ties the match to the whole last part of the module path. For a lab id
        // "x1" the path must end in ".lab_promoted_x1", so a longer file name that merely ends the
        // same way still counts as taken.
        if (!cls->package_dir().empty() && cls->module_path().ends_with(own_leaf)) continue;
        taken.insert(name);
    }
    return taken;
}

// The parameters of the latest iteration that ran; an empty mapping when none did or it has none.
ojson latest_successful_params(const ojson& experiment) {
    const ojson& iterations = lab_json_member(experiment, "iterations");
    if (iterations.is_array()) {
        // Walks from the newest iteration back. With ok values true, true, false, the second
        // iteration supplies the parameters.
        for (auto it = iterations.rbegin(); it != iterations.rend(); ++it) {
            // Compared with a JSON true, so a missing or non-boolean "ok" counts as not having
            // run.
            if (lab_json_member(*it, "ok") != ojson(true)) continue;
            const ojson& params = lab_json_member(*it, "strategy_params");
            // The search ends at this iteration even when it has no parameters; older ones are not
            // consulted.
            return params.is_object() ? params : ojson::object();
        }
    }
    return ojson::object();
}

}  // namespace

std::string AIManager::launch_lab_experiment(const ai::lab::LabExperimentConfig& config) {
    const std::string id = ai::lab::new_lab_id();
    LabRecord record;
    record.lab_id = id;
    start_job(shared_, shared_->labs, id, std::move(record), "laboratorio IA " + id + ": fallo en segundo plano",
              [id, config](Shared& s) {
                  // The roots are read when the job runs, not at launch.
                  const auto [data_root, user_root] = s.lab_roots();
                  // Held in a local so that the same settings object stays alive and in use for
                  // the whole experiment, even if the settings are replaced meanwhile.
                  const std::shared_ptr<const ai::AIConfig> settings = s.config->get();
                  ai::lab::run_lab_experiment(config, *s.client, *settings, data_root, s.ai_root, id,
                                              [&s, &id](const ai::lab::LabIteration& iteration) {
                                                  ojson last = ai::lab::to_dict(iteration);
                                                  s.labs.update(id, [&](LabRecord& r) {
                                                      // `index` counts from zero, so finishing iteration 0
                                                      // reports 1 done.
                                                      r.iterations_done = iteration.index + 1;
                                                      r.last_iteration = std::move(last);
                                                  });
                                              });
                  // Reached only when the experiment returns without throwing.
                  s.labs.update(id, [](LabRecord& r) { r.status = "done"; });
              });
    return id;
}

ojson AIManager::lab_experiment_status(const std::string& lab_id) const {
    if (auto record = shared_->labs.find(lab_id)) return record->to_json();
    // With no record in memory, for example after a restart, a stored experiment that loads is
    // reported as done.
    if (ai::lab::load_lab_experiment(shared_->ai_root, lab_id)) {
        LabRecord record;
        record.lab_id = lab_id;
        record.status = "done";
        // Left empty because the running count lives only in the memory record.
        record.iterations_done = std::nullopt;
        return record.to_json();
    }
    throw LabExperimentNotFoundError("experimento de laboratorio desconocido: " + lab_id);
}

ojson AIManager::lab_experiment_result(const std::string& lab_id) const {
    return stored_experiment(shared_->ai_root, lab_id);
}

ojson AIManager::list_lab_experiments() const { return ai::lab::list_lab_experiments(shared_->ai_root); }

ojson AIManager::lab_iteration_results(const std::string& lab_id, std::int64_t index) const {
    std::optional<ojson> stored = ai::lab::load_iteration_results(shared_->ai_root, lab_id, index);
    if (!stored) {
        throw LabExperimentNotFoundError("sin resultados visuales para la iteración " + std::to_string(index) + " de " +
                                         lab_id);
    }
    return std::move(*stored);
}

// Promotes on the caller's thread, so the caller also waits for other promotions and for the
// strategy listing. An experiment that is not stored throws before the lock is taken.
fs::path AIManager::promote_lab_candidate(const std::string& lab_id) {
    const ojson experiment = stored_experiment(shared_->ai_root, lab_id);
    const fs::path user_root = shared_->lab_roots().second;
    // Promotions take their turn: the names a promotion checks must not change before it writes.
    std::lock_guard lock(shared_->promotions_mutex);
    return ai::lab::promote_candidate(experiment, user_root, taken_class_names(user_root, lab_id));
}

void AIManager::promote_lab_candidate_async(const std::string& lab_id,
                                            std::function<void(const Outcome<fs::path>&)> done) {
    // An experiment that is not stored is refused at once.
    stored_experiment(shared_->ai_root, lab_id);
    // The thread holds its own reference to the shared state and does not touch the manager
    // object.
    const std::shared_ptr<Shared> shared = shared_;
    logging::start_daemon_thread("lab-promotion", [shared, lab_id, done = std::move(done)] {
        // The work runs inside the outcome, so a refused promotion is thrown to `done` when it
        // calls the outcome. The experiment is loaded again here, since the first load only served
        // the early refusal.
        done([&] {
            const ojson experiment = stored_experiment(shared->ai_root, lab_id);
            const fs::path user_root = shared->lab_roots().second;
            // The same mutex as the direct call, so both ways of promoting take turns with each
            // other.
            std::lock_guard lock(shared->promotions_mutex);
            return ai::lab::promote_candidate(experiment, user_root, taken_class_names(user_root, lab_id));
        });
    });
}

namespace {

// A sheet's data and the folder it is saved in.
struct SheetPlan {
    ai::lab::SqxSheetData data;
    fs::path folder;
};

// The sheet of a stored run: the coded strategy named by its manifest, the class alone.
SheetPlan backtest_sheet_plan(const fs::path& results_root, const fs::path& user_strategies_root,
                              const std::string& run_id) {
    const auto folder = engine::run_folder(results_root, run_id);
    if (!folder) throw AnalysisNotFoundError("run desconocido: " + run_id);
    ojson manifest;
    try {
        // A manifest that cannot be loaded gets the same error as a run that does not exist.
        manifest = engine::load_manifest(*folder);
    } catch (const std::exception&) {
        throw AnalysisNotFoundError("run desconocido: " + run_id);
    }
    const std::string name = text_of(manifest, "strategy_name");
    // An empty strategy name skips the lookup; the null class then leads to the unknown-strategy
    // error below.
    const engine::StrategyClassPtr cls =
        name.empty() ? nullptr : strategies::find_strategy_confined({user_strategies_root}, name).cls;
    // The file as this process finds it, whatever the class's description says.
    const std::optional<fs::path> file =
        cls ? strategies::class_module_file(*cls, {user_strategies_root}) : std::nullopt;
    if (!file) throw AnalysisNotFoundError("estrategia desconocida (ni en strategies/ ni promovida): " + name);
    const std::string file_text = common::read_file(*file);

    ai::lab::SqxSheetData data;
    data.strategy_name = name;
    data.symbol = text_of(manifest, "symbol");
    data.timeframe = text_of(manifest, "timeframe");
    const ojson& params = lab_json_member(manifest, "strategy_params");
    data.strategy_params = params.is_object() ? params : ojson::object();
    // A class that its file does not define at the top level keeps the whole file as its source.
    data.source_code = strategies::class_source_segment(file_text, name).value_or(file_text);
    data.run_id = run_id;
    return {std::move(data), *folder};
}

// The sheet of a certified code-lab candidate, saved in the experiment's folder.
SheetPlan lab_sheet_plan(const fs::path& ai_root, const std::string& lab_id) {
    const ojson experiment = stored_experiment(ai_root, lab_id);
    const ojson& certification = lab_json_member(experiment, "certification");
    // Only a JSON true passes; a missing certification is refused like a failed one.
    if (lab_json_member(certification, "certified") != ojson(true)) {
        throw strategies::LabError("el experimento " + lab_id + " no tiene una candidata certificada");
    }
    const ojson& config = lab_json_member(experiment, "config");
    ai::lab::SqxSheetData data;
    data.source_code = lab_json_text(lab_json_member(experiment, "candidate_code")).value_or("");
    // The class name comes from the candidate's code, with a fixed fallback when none can be
    // extracted, so the sheet still has a title.
    data.strategy_name = strategies::extract_strategy_class_name(data.source_code).value_or(kLabFallbackClassName);
    data.symbol = lab_json_text(lab_json_member(config, "symbol")).value_or("");
    data.timeframe = lab_json_text(lab_json_member(config, "timeframe")).value_or("");
    data.strategy_params = latest_successful_params(experiment);
    // Unlike symbol and timeframe, a missing thesis stays absent instead of becoming empty text.
    data.thesis = lab_json_text(lab_json_member(config, "thesis"));
    data.lab_id = lab_id;
    return {std::move(data), ai::lab::resolve_lab_runs_root(ai_root) / lab_id};
}

// Builds and saves one sheet; jobs of one sheet id run in turn, so one file has one writer.
template <class PlanFn>
void run_sheet_job(AIManager::Shared& s, const std::string& sheet_id, PlanFn plan_fn) {
    // Taken before the plan is built, so a job that waited reads the stored data afresh when its
    // turn comes.
    const auto file_lock = s.sheet_files.get(sheet_id);
    std::lock_guard lock(*file_lock);
    SheetPlan plan = plan_fn();
    ai::lab::SqxSheetData& data = plan.data;
    // The pseudocode is optional: an `AIError` is logged and the sheet is saved without it. Other
    // exceptions leave this function and the sheet is not saved.
    try {
        data.ai_pseudocode = ai::lab::generate_pseudocode(data.source_code, *s.client, *s.config->get());
    } catch (const ai::AIError& error) {
        manager_log()->warn("hoja SQX {}: pseudocódigo IA no disponible ({})", sheet_id, error.what());
    }
    // Saved before the status changes, so that a poll that sees done can fetch the file.
    ai::lab::save_sqx_sheet(ai::lab::generate_sqx_sheet(data), plan.folder);
    s.sheets.update(sheet_id, [](SheetRecord& r) { r.status = "done"; });
}

}  // namespace

std::string AIManager::launch_sqx_sheet_for_backtest(const std::string& run_id) {
    // The id follows from the run, so launching again for run "r7" reuses "backtest-r7" and its
    // file lock.
    const std::string id = "backtest-" + run_id;
    SheetRecord record;
    record.sheet_id = id;
    start_job(shared_, shared_->sheets, id, std::move(record), "hoja SQX " + id + ": fallo en segundo plano",
              [id, run_id](Shared& s) {
                  const fs::path user_root = s.lab_roots().second;
                  // Capturing by reference is enough here, because `run_sheet_job` calls the plan
                  // function before it returns.
                  run_sheet_job(s, id, [&] { return backtest_sheet_plan(s.results_root, user_root, run_id); });
              });
    return id;
}

std::string AIManager::launch_sqx_sheet_for_lab(const std::string& lab_id) {
    const std::string id = "lab-" + lab_id;
    SheetRecord record;
    record.sheet_id = id;
    start_job(shared_, shared_->sheets, id, std::move(record), "hoja SQX " + id + ": fallo en segundo plano",
              [id, lab_id](Shared& s) { run_sheet_job(s, id, [&] { return lab_sheet_plan(s.ai_root, lab_id); }); });
    return id;
}

// Knows only the jobs in memory. A sheet saved by an earlier program run is unknown here, yet
// `sqx_sheet_file_path` can still find it.
ojson AIManager::sqx_sheet_status(const std::string& sheet_id) const {
    if (auto record = shared_->sheets.find(sheet_id)) return record->to_json();
    throw SqxSheetNotFoundError("hoja SQX desconocida: " + sheet_id);
}

fs::path AIManager::sqx_sheet_file_path(const std::string& sheet_id) const {
    // Splits at the first hyphen, so ids may contain hyphens: "lab-a-b" gives the prefix "lab" and
    // the id "a-b".
    const auto hyphen = sheet_id.find('-');
    const std::string prefix = sheet_id.substr(0, hyphen);
    // Without a hyphen the id must be empty. Adding 1 to `npos` wraps to 0, and the whole text
    // would be taken as the id.
    const std::string id = hyphen == std::string::npos ? std::string() : sheet_id.substr(hyphen + 1);
    std::optional<fs::path> folder;
    if (prefix == "backtest") {
        folder = engine::run_folder(shared_->results_root, id);
    } else if (prefix == "lab") {
        // The id is checked before it becomes part of a path; an invalid one leaves the folder
        // empty and ends in the not-found error.
        if (ai::lab::is_valid_lab_id(id)) folder = ai::lab::resolve_lab_runs_root(shared_->ai_root) / id;
    } else {
        throw SqxSheetNotFoundError("hoja SQX con prefijo desconocido: " + sheet_id);
    }
    if (folder) {
        const fs::path path = *folder / ai::lab::SQX_SHEET_FILE;
        std::error_code ec;
        // The error-code overload makes a filesystem error read as an absent sheet instead of
        // throwing another exception type.
        if (fs::is_regular_file(path, ec)) return path;
    }
    throw SqxSheetNotFoundError("hoja SQX no encontrada: " + sheet_id);
}

}  // namespace corvane::ui
