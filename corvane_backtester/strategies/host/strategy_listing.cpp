#include "corvane_backtester/strategies/host/strategy_listing.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "corvane_backtester/common/folder_stamp.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/logging/exception_hook.hpp"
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

std::atomic<bool>& listings_ended() {
    static std::atomic<bool> ended{false};
    return ended;
}

constexpr const char* kListingsEndedMessage = "El programa se está cerrando: no se listan las estrategias de usuario.";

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
        // The program is ending: its workers are being killed, and none may start again.
        if (listings_ended().load()) throw engine::StrategyError(kListingsEndedMessage);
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
            if (loading.empty() || std::find(skipped.begin(), skipped.end(), loading) != skipped.end() ||
                listings_ended().load()) {
                throw;
            }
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

using ClassesOutcome = std::function<std::vector<engine::StrategyClassPtr>()>;
using ClassesDone = std::function<void(const ClassesOutcome&)>;

// A listing in flight, for the folders as they were when it began; requests that find it for
// the folders as they are now wait for its result instead of starting another.
struct ListingInFlight {
    std::string key;
    std::uint64_t generation = 0;
    std::vector<ClassesDone> waiting;
};

// The last listing, used again while no file beneath its folders changed, and the listing in
// flight. A listing runs on a thread of its own: no request waits for it holding a thread.
struct ListingCache {
    std::mutex mutex;
    std::string key;
    std::uint64_t stored_generation = 0;
    std::uint64_t generations = 0;
    std::vector<engine::StrategyClassPtr> classes;
    std::shared_ptr<ListingInFlight> in_flight;
};

// Never destroyed: a listing's thread may still end while the program leaves.
ListingCache& listing_cache() {
    static ListingCache* const cache = new ListingCache;
    return *cache;
}

// The folders and their stamp: two listings of other folders share nothing.
std::string listing_key(const std::vector<fs::path>& folders) {
    std::string key;
    for (const fs::path& folder : folders) key += folder.string() + '\n';
    return key + '\n' + folders_stamp(folders);
}

// The last listing's classes while it still holds for the folders as they are now.
std::optional<std::vector<engine::StrategyClassPtr>> fresh_listing(ListingCache& cache, const std::string& key) {
    const std::lock_guard lock(cache.mutex);
    if (cache.key.empty() || key != cache.key) return std::nullopt;
    return cache.classes;
}

void finish_listing(const std::shared_ptr<ListingInFlight>& listing, const std::vector<fs::path>& folders) {
    std::vector<engine::StrategyClassPtr> classes;
    std::exception_ptr failure;
    try {
        classes = list_in_worker(folders);
    } catch (...) {
        failure = std::current_exception();
    }
    ListingCache& cache = listing_cache();
    std::vector<ClassesDone> waiting;
    {
        // A file changed while it was read is read again next time; an older listing that ends
        // after a newer one keeps the newer one's result.
        const bool unchanged = !failure && listing_key(folders) == listing->key;
        const std::lock_guard lock(cache.mutex);
        if (unchanged && listing->generation > cache.stored_generation) {
            cache.key = listing->key;
            cache.stored_generation = listing->generation;
            cache.classes = classes;
        }
        if (cache.in_flight == listing) cache.in_flight.reset();
        waiting.swap(listing->waiting);
    }
    const ClassesOutcome outcome = [&]() -> std::vector<engine::StrategyClassPtr> {
        if (failure) std::rethrow_exception(failure);
        return classes;
    };
    for (const ClassesDone& done : waiting) {
        try {
            done(outcome);
        } catch (const std::exception& e) {
            logging::get_logger(kListingLogger)->error("fallo al entregar la lista de estrategias: {}", e.what());
        }
    }
}

// `done` gets the user classes: at once from the last listing while it holds, else once the
// listing in flight for the folders as they are now ends (one is started when there is none).
void listed_user_classes(const std::vector<fs::path>& folders, ClassesDone done) {
    ListingCache& cache = listing_cache();
    std::string key = listing_key(folders);
    std::optional<std::vector<engine::StrategyClassPtr>> fresh;
    std::shared_ptr<ListingInFlight> started;
    {
        const std::lock_guard lock(cache.mutex);
        if (!cache.key.empty() && cache.key == key) {
            fresh = cache.classes;
        } else if (cache.in_flight && cache.in_flight->key == key) {
            cache.in_flight->waiting.push_back(std::move(done));
            return;
        } else {
            started = std::make_shared<ListingInFlight>();
            started->key = std::move(key);
            started->generation = ++cache.generations;
            started->waiting.push_back(std::move(done));
            cache.in_flight = started;
        }
    }
    if (fresh) {
        done([&] { return *fresh; });
        return;
    }
    try {
        logging::start_daemon_thread("strategy-listing", [started, folders] { finish_listing(started, folders); });
    } catch (const std::system_error&) {
        // No thread to spare: this one lists, and its waiters are answered all the same.
        finish_listing(started, folders);
    }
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

void discover_strategies_confined_async(const std::vector<fs::path>& user_folders, CatalogDone done) {
    const std::vector<fs::path> existing = existing_folders(user_folders);
    if (existing.empty()) {
        done([] { return discover_strategies(); });
        return;
    }
    listed_user_classes(existing, [done = std::move(done)](const ClassesOutcome& listed) {
        done([&] {
            StrategyCatalog catalog = discover_strategies();
            try {
                for (engine::StrategyClassPtr& cls : listed()) catalog.put(std::move(cls));
            } catch (const std::exception& e) {
                log_listing_failure(e);
            }
            return catalog;
        });
    });
}

StrategyCatalog discover_strategies_confined(const std::vector<fs::path>& user_folders) {
    std::promise<StrategyCatalog> answer;
    std::future<StrategyCatalog> answered = answer.get_future();
    discover_strategies_confined_async(user_folders, [&answer](const CatalogOutcome& outcome) {
        try {
            answer.set_value(outcome());
        } catch (...) {
            answer.set_exception(std::current_exception());
        }
    });
    return answered.get();
}

void end_strategy_listings() { listings_ended().store(true); }

ConfinedLookup find_strategy_confined(const std::vector<fs::path>& user_folders, const std::string& name) {
    StrategyCatalog catalog = discover_strategies();
    ConfinedLookup lookup;
    const std::vector<fs::path> existing = existing_folders(user_folders);
    if (!existing.empty()) {
        if (auto fresh = fresh_listing(listing_cache(), listing_key(existing))) {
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
