#include "corvane_backtester/strategies/host/strategy_listing.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "corvane_backtester/common/folder_stamp.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/strategies/host/listed_strategy.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
#include "corvane_backtester/strategies/host/user_code_confinement.hpp"

namespace corvane::strategies {

namespace fs = std::filesystem;
using common::ojson;

namespace {

constexpr const char* kListingLogger = "corvane_backtester.engine.runner";

// Every file may take up to the hook limit at import; past this the listing is given up.
constexpr auto kListingLimit = std::chrono::milliseconds(300'000);

constexpr const char* kListRequest = "list_strategies";

// The user classes a fresh confined worker found in `folders`.
std::vector<engine::StrategyClassPtr> list_in_worker(const std::vector<fs::path>& folders) {
    ojson folder_list = ojson::array();
    for (const fs::path& f : folders) folder_list.push_back(f.string());
    const ojson answer = engine::ask_fresh_worker(ojson{{kListRequest, {{"folders", folder_list}}}}, kListingLimit);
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
        // The answer comes from the code being listed: a class claiming another folder would
        // widen what the worker that runs it may read.
        const bool asked = std::any_of(folders.begin(), folders.end(),
                                       [&](const fs::path& f) { return f.string() == cls->package_dir(); });
        if (!asked) {
            throw engine::StrategyError(
                "El proceso que lista las estrategias de usuario nombró una carpeta que no se le pidió: " +
                cls->package_dir() + ".");
        }
        out.push_back(std::move(cls));
    }
    return out;
}

// What a listing depends on: every file and folder beneath the folders (the interpreter's
// caches aside, which the confined worker never writes).
using common::folders_stamp;

// The last listing, used again while no file beneath its folders changed; one listing at a
// time, so that requests arriving together share one worker.
struct ListingCache {
    std::mutex mutex;
    std::string stamp;
    std::vector<engine::StrategyClassPtr> classes;
};

ListingCache& listing_cache() {
    static ListingCache cache;
    return cache;
}

std::vector<engine::StrategyClassPtr> listed_user_classes(const std::vector<fs::path>& folders) {
    ListingCache& cache = listing_cache();
    const std::lock_guard lock(cache.mutex);
    std::string stamp = folders_stamp(folders);
    if (!cache.stamp.empty() && stamp == cache.stamp) return cache.classes;
    cache.stamp.clear();
    cache.classes = list_in_worker(folders);
    // A file changed while it was read is read again next time.
    if (folders_stamp(folders) == stamp) cache.stamp = std::move(stamp);
    return cache.classes;
}

}  // namespace

StrategyCatalog discover_strategies_confined(const std::vector<fs::path>& user_folders) {
    StrategyCatalog catalog = discover_strategies();
    std::vector<fs::path> existing;
    for (const fs::path& folder : user_folders) {
        std::error_code ec;
        // As discovery names a class's folder: absolute, without a trailing separator.
        fs::path normal = fs::absolute(folder, ec).lexically_normal();
        if (normal.filename().empty() && normal.has_parent_path()) normal = normal.parent_path();
        if (!ec && fs::is_directory(normal, ec)) existing.push_back(std::move(normal));
    }
    if (existing.empty()) return catalog;
    try {
        for (engine::StrategyClassPtr& cls : listed_user_classes(existing)) catalog.put(std::move(cls));
    } catch (const std::exception& e) {
        logging::get_logger(kListingLogger)->error("no se pudieron listar las estrategias de usuario: {}", e.what());
    }
    return catalog;
}

std::optional<std::string> answer_strategy_listing(const ojson& request) {
    const auto it = request.find(kListRequest);
    if (it == request.end()) return std::nullopt;
    ojson answer = ojson::object();
    try {
        std::vector<fs::path> folders;
        for (const ojson& f : it->at("folders")) folders.emplace_back(f.get<std::string>());
        PythonHost::instance();
        register_builtin_strategies_package();
        confine_for_user_code(UserCodeRoots{folders, {}});
        const StrategyCatalog catalog = discover_strategies(BUILTIN_STRATEGIES_PACKAGE, folders);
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
