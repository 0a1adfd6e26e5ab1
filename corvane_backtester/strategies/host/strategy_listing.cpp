#include "corvane_backtester/strategies/host/strategy_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "corvane_backtester/common/folder_stamp.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/listed_strategy.hpp"
#include "corvane_backtester/strategies/host/module_files.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
#include "corvane_backtester/strategies/host/strategy_names.hpp"
#include "corvane_backtester/strategies/host/user_code_confinement.hpp"

namespace corvane::strategies {

namespace fs = std::filesystem;
using common::ojson;

namespace {

constexpr const char* kListingLogger = "corvane_backtester.engine.runner";

// How long one user file may take to load in a listing; past it the file is left out and its
// worker killed, whatever its code is doing.
constexpr const char* kListingLimitVariable = "CORVANE_STRATEGY_LISTING_TIMEOUT_SECONDS";
constexpr double kDefaultListingLimitSeconds = 120.0;
constexpr double kMaxListingLimitSeconds = 1e6;  // keeps the deadline far from overflow

constexpr const char* kListRequest = "list_strategies";

// The longest a listing worker may take to start and reach its first file, beyond the limit.
constexpr auto kWorkerStartAllowance = std::chrono::milliseconds(60'000);

double listing_limit_seconds() {
    const char* raw = std::getenv(kListingLimitVariable);
    if (raw == nullptr || *raw == '\0') return kDefaultListingLimitSeconds;
    const std::optional<double> seconds = common::parse_py_float(raw);
    if (seconds && *seconds > 0.0) return std::min(*seconds, kMaxListingLimitSeconds);
    logging::get_logger(kListingLogger)
        ->warn("{}='{}' no es un número positivo de segundos; se usa el límite de {} s", kListingLimitVariable, raw,
               common::py_repr(static_cast<long long>(kDefaultListingLimitSeconds)));
    return kDefaultListingLimitSeconds;
}

std::string seconds_text(double seconds) {
    if (seconds == std::floor(seconds)) return common::py_repr(static_cast<long long>(seconds));
    return common::py_repr(seconds);
}

ojson path_list(const std::vector<fs::path>& paths) {
    ojson out = ojson::array();
    for (const fs::path& p : paths) out.push_back(p.string());
    return out;
}

// The user classes a fresh confined worker found in `folders`, in `only` those files when it is
// set. A file whose load passes the limit, or ends the worker, is left out (logged) and the rest
// is listed again by a new worker.
std::vector<engine::StrategyClassPtr> list_in_worker(const std::vector<fs::path>& folders,
                                                     const std::optional<std::vector<fs::path>>& only = std::nullopt) {
    const double limit_seconds = listing_limit_seconds();
    const auto limit = std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(limit_seconds * 1000.0)));
    // What the folders hold as this process finds it: the answer names files only by these.
    const ModuleFiles module_files = user_module_files(folders);
    std::set<std::string> module_file_names;
    for (const auto& [key, file] : module_files) module_file_names.insert(file.string());
    std::vector<fs::path> skipped;
    ojson answer;
    for (;;) {
        ojson listing{{"folders", path_list(folders)}, {"skip", path_list(skipped)}};
        if (only) listing["only"] = path_list(*only);
        std::string loading;
        std::set<std::string> loaded;
        // Only a module file of the folders, each once, starts a wait of its own: the code being
        // listed may write notes too, and could otherwise hold the listing, or its retries, for good.
        const engine::WorkerNoteWait on_note = [&](const ojson& note) -> std::optional<std::chrono::milliseconds> {
            const auto file = note.is_object() ? note.find("loading") : note.end();
            if (!note.is_object() || file == note.end() || !file->is_string()) return std::nullopt;
            const auto ours = module_file_names.find(file->get<std::string>());
            if (ours == module_file_names.end() || !loaded.insert(*ours).second) return std::nullopt;
            loading = *ours;
            return limit;
        };
        try {
            // The worker's start (a fork server's too, the first time) is no file's time.
            answer = engine::ask_fresh_worker(ojson{{kListRequest, listing}}, limit + kWorkerStartAllowance, on_note);
            break;
        } catch (const engine::BatchError& e) {
            // Before its first file the worker itself failed: nothing to leave out.
            if (loading.empty() || std::find(skipped.begin(), skipped.end(), loading) != skipped.end()) throw;
            logging::get_logger(kListingLogger)
                ->warn(
                    "no se pudo cargar el archivo de estrategia '{}'; se omite:\nsu carga no terminó en el límite "
                    "de {} s o terminó su proceso de trabajo, que se detuvo ({})",
                    loading, seconds_text(limit_seconds), e.what());
            skipped.emplace_back(loading);
        }
    }
    const auto list = answer.is_object() ? answer.find("strategies") : answer.end();
    if (!answer.is_object() || list == answer.end() || !list->is_array()) {
        const std::string error = answer.is_object() ? answer.value("error", "") : "";
        throw engine::StrategyError("El proceso que lista las estrategias de usuario dio una respuesta no válida" +
                                    (error.empty() ? std::string(".") : ": " + error));
    }
    std::vector<engine::StrategyClassPtr> out;
    out.reserve(list->size());
    for (const ojson& item : *list) {
        engine::StrategyClassPtr cls = listed_strategy_class(item);
        // The answer comes from the code being listed: a class of a module that is none of the
        // folders' files would send whoever reads or runs its file to a path of the code's choice.
        if (!module_files.contains({cls->package_dir(), cls->module_path()})) {
            logging::get_logger(kListingLogger)
                ->warn(
                    "se descarta la estrategia '{}' que dio el proceso que lista las estrategias de usuario: su "
                    "módulo '{}' de la carpeta '{}' no es ningún archivo de las carpetas de estrategias",
                    cls->name(), cls->module_path(), cls->package_dir());
            continue;
        }
        out.push_back(std::move(cls));
    }
    return out;
}

// What a listing depends on: every file and folder beneath the folders (the interpreter's
// caches aside, which the confined worker never writes).
using common::folders_stamp;

// The last listing, used again while no file beneath its folders changed. One listing at a time,
// so that requests arriving together share one worker; the result itself is read under a lock
// of its own, which no listing holds while it waits for its worker.
struct ListingCache {
    std::mutex listing;
    std::mutex mutex;
    std::string stamp;
    std::vector<engine::StrategyClassPtr> classes;
};

ListingCache& listing_cache() {
    static ListingCache cache;
    return cache;
}

// The last listing's classes while it still holds for the folders as they are now.
std::optional<std::vector<engine::StrategyClassPtr>> fresh_listing(ListingCache& cache, const std::string& stamp) {
    const std::lock_guard lock(cache.mutex);
    if (cache.stamp.empty() || stamp != cache.stamp) return std::nullopt;
    return cache.classes;
}

std::vector<engine::StrategyClassPtr> listed_user_classes(const std::vector<fs::path>& folders) {
    ListingCache& cache = listing_cache();
    const std::lock_guard listing(cache.listing);
    std::string stamp = folders_stamp(folders);
    if (auto fresh = fresh_listing(cache, stamp)) return std::move(*fresh);
    std::vector<engine::StrategyClassPtr> classes = list_in_worker(folders);
    const std::lock_guard lock(cache.mutex);
    // A file changed while it was read is read again next time.
    cache.stamp = folders_stamp(folders) == stamp ? std::move(stamp) : std::string();
    cache.classes = classes;
    return classes;
}

// As discovery names a class's folder: absolute, without a trailing separator; only those that
// exist.
std::vector<fs::path> existing_folders(const std::vector<fs::path>& user_folders) {
    std::vector<fs::path> existing;
    for (const fs::path& folder : user_folders) {
        std::error_code ec;
        fs::path normal = fs::absolute(folder, ec).lexically_normal();
        if (normal.filename().empty() && normal.has_parent_path()) normal = normal.parent_path();
        if (!ec && fs::is_directory(normal, ec)) existing.push_back(std::move(normal));
    }
    return existing;
}

void log_listing_failure(const std::exception& e) {
    logging::get_logger(kListingLogger)->error("no se pudieron listar las estrategias de usuario: {}", e.what());
}

// The user class of that name, from the files whose syntax tree defines a class of that name,
// listed by a worker of their own (the last such file's, as a listing replaces earlier ones).
engine::StrategyClassPtr user_class_named(const std::vector<fs::path>& folders,
                                          const std::vector<UserFileClasses>& files, const std::string& name) {
    std::vector<fs::path> candidates;
    for (const UserFileClasses& file : files) {
        if (std::find(file.classes.begin(), file.classes.end(), name) != file.classes.end()) {
            candidates.push_back(file.file);
        }
    }
    if (candidates.empty()) return nullptr;
    engine::StrategyClassPtr found;
    try {
        for (engine::StrategyClassPtr& cls : list_in_worker(folders, candidates)) {
            if (cls->name() == name) found = std::move(cls);
        }
    } catch (const std::exception& e) {
        log_listing_failure(e);
    }
    return found;
}

std::vector<std::string> unreadable_files(const std::vector<UserFileClasses>& files) {
    std::vector<std::string> out;
    for (const UserFileClasses& file : files) {
        if (!file.failure.empty()) out.push_back(file.file.filename().string() + ": " + file.failure);
    }
    return out;
}

}  // namespace

StrategyCatalog discover_strategies_confined(const std::vector<fs::path>& user_folders) {
    StrategyCatalog catalog = discover_strategies();
    const std::vector<fs::path> existing = existing_folders(user_folders);
    if (existing.empty()) return catalog;
    try {
        for (engine::StrategyClassPtr& cls : listed_user_classes(existing)) catalog.put(std::move(cls));
    } catch (const std::exception& e) {
        log_listing_failure(e);
    }
    return catalog;
}

ConfinedLookup find_strategy_confined(const std::vector<fs::path>& user_folders, const std::string& name) {
    StrategyCatalog catalog = discover_strategies();
    ConfinedLookup lookup;
    const std::vector<fs::path> existing = existing_folders(user_folders);
    if (!existing.empty()) {
        if (auto fresh = fresh_listing(listing_cache(), folders_stamp(existing))) {
            for (engine::StrategyClassPtr& cls : *fresh) catalog.put(std::move(cls));
        } else {
            const std::vector<UserFileClasses> files = user_file_classes(existing);
            lookup.cls = user_class_named(existing, files, name);
            if (lookup.cls) return lookup;
            lookup.cls = catalog.find(name);
            if (lookup.cls) return lookup;
            // Short of running the files, the classes their syntax tree shows as strategies.
            lookup.known_names = catalog.names();
            for (const UserFileClasses& file : files) {
                for (const std::string& cls : file.strategies) {
                    if (std::find(lookup.known_names.begin(), lookup.known_names.end(), cls) ==
                        lookup.known_names.end()) {
                        lookup.known_names.push_back(cls);
                    }
                }
            }
            lookup.unreadable = unreadable_files(files);
            return lookup;
        }
    }
    lookup.cls = catalog.find(name);
    if (!lookup.cls) {
        lookup.known_names = catalog.names();
        if (!existing.empty()) lookup.unreadable = unreadable_files(user_file_classes(existing));
    }
    return lookup;
}

std::optional<std::string> answer_strategy_listing(const ojson& request, const engine::WorkerNoteFn& note) {
    const auto it = request.find(kListRequest);
    if (it == request.end()) return std::nullopt;
    ojson answer = ojson::object();
    try {
        std::vector<fs::path> folders;
        for (const ojson& f : it->at("folders")) folders.emplace_back(f.get<std::string>());
        std::set<std::string> skip;
        for (const ojson& f : it->value("skip", ojson::array())) skip.insert(f.get<std::string>());
        std::optional<std::set<std::string>> only;
        if (it->contains("only")) {
            only.emplace();
            for (const ojson& f : it->at("only")) only->insert(f.get<std::string>());
        }
        PythonHost::instance();
        register_builtin_strategies_package();
        confine_for_user_code(UserCodeRoots{folders, {}});
        // The parent learns which file is loading: the one to leave out should the worker stop.
        const ExtraFileGate gate = [&](const fs::path& file) {
            const std::string path = file.string();
            if (skip.contains(path) || (only && !only->contains(path))) return false;
            if (note) note(ojson{{"loading", path}});
            return true;
        };
        const StrategyCatalog catalog = discover_strategies(BUILTIN_STRATEGIES_PACKAGE, folders, gate);
        answer["strategies"] = ojson::array();
        for (const auto& [name, cls] : catalog.entries()) {
            if (!cls->package_dir().empty()) answer["strategies"].push_back(describe_strategy_class(*cls));
        }
    } catch (const std::exception& e) {
        answer = ojson{{"error", e.what()}};
    }
    return common::dump_tight(answer);
}

}  // namespace corvane::strategies
