#include "corvane_backtester/strategies/host/discovery.hpp"

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <tuple>

#include "corvane_backtester/engine/strategy_limits.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/paths/paths.hpp"
#include "corvane_backtester/strategies/host/detail/lock_then_gil.hpp"
#include "corvane_backtester/strategies/host/detail/strategy_file_place.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/hook_watch.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
#include "corvane_backtester/strategies/host/python_sources.hpp"
#include "corvane_backtester/strategies/host/strategy_adapter.hpp"

namespace corvane::strategies {

namespace fs = std::filesystem;
namespace py = pybind11;

// ---- StrategyCatalog ----

void StrategyCatalog::put(engine::StrategyClassPtr cls) {
    std::string name = cls->name();
    for (auto& entry : entries_) {
        if (entry.first == name) {
            entry.second = std::move(cls);
            return;
        }
    }
    entries_.emplace_back(std::move(name), std::move(cls));
}

engine::StrategyClassPtr StrategyCatalog::find(std::string_view name) const {
    for (const auto& [entry_name, cls] : entries_) {
        if (entry_name == name) return cls;
    }
    return nullptr;
}

std::vector<std::string> StrategyCatalog::names() const {
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
}

namespace {

constexpr const char* kRunnerLogger = "corvane_backtester.engine.runner";

// Strategy packages live in sys.modules like any package, but their modules are found by a
// finder of our own placed first on sys.meta_path, which compiles every file from its text:
// the standard finder would prefer a stale __pycache__ file over a source edited within the
// same second. Sibling imports ("from ._helpers import x", "from strategies_user._helpers
// import x") go through it too, so user folders need no __init__.py. Their text is
// python/discovery.py.

// One lock for everything that changes the loaded strategy packages. Taken before the GIL
// (detail::LockThenGil).
std::mutex& discovery_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

// The helpers of python/discovery.py; built on first use, kept for the life of the process.
struct Helpers {
    py::object check_package_name;
    py::object register_package;
    py::object drop_modules;
    py::object evict_stale;
    py::object module_files;
    py::object load_source;
    py::object import_module;
    py::object loaded;
    py::object forget;
    py::object is_strategy_class;
    py::object strategy_classes;
    py::object format_error;
    py::object failure_place;
};

// Built under the discovery lock, not behind a function-local static's guard: a thread waiting on
// that guard would wait with the GIL held for the thread that runs the initialiser, which needs
// the GIL again as soon as the interpreter switches threads.
const Helpers* g_helpers = nullptr;

// Discovery lock and GIL held.
const Helpers& helpers() {
    if (g_helpers == nullptr) {
        constexpr const char* kFile = "<corvane_backtester.strategies.discovery>";
        py::module_ builtins = py::module_::import("builtins");
        py::dict ns;
        ns["__builtins__"] = builtins;
        ns["__name__"] = "corvane_backtester.strategies.discovery";
        ns["__file__"] = kFile;
        builtins.attr("exec")(
            builtins.attr("compile")(py::str(std::string(pyhost::python_sources::discovery())), kFile, "exec"), ns);
        g_helpers = new Helpers{ns["check_package_name"], ns["register_package"], ns["drop_modules"],
                                ns["evict_stale"],        ns["module_files"],     ns["load_source"],
                                ns["import_module"],      ns["loaded"],           ns["forget"],
                                ns["is_strategy_class"],  ns["strategy_classes"], ns["format_error"],
                                ns["failure_place"]};
    }
    return *g_helpers;
}

// Absolute and without a trailing separator, so that the folder's own name is the package name.
fs::path package_folder(const fs::path& folder) {
    fs::path p = fs::absolute(folder).lexically_normal();
    if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
    return p;
}

void ensure_builtin_package() {
    helpers().register_package(std::string(BUILTIN_STRATEGIES_PACKAGE), builtin_strategies_dir().string());
}

bool is_identifier(const std::string& name) { return py::str(name).attr("isidentifier")().cast<bool>(); }

std::string error_text(py::error_already_set& e) {
    try {
        return helpers().format_error(e.type(), e.value(), e.trace()).cast<std::string>();
    } catch (const py::error_already_set&) {
        return e.what();
    }
}

[[noreturn]] void throw_load_timeout(const std::string& path) {
    throw StrategyError(engine::load_timeout_message(path, pyhost::hook_timeout_seconds()));
}

// Runs a module load under the watchdog: a file that loops at import cannot hold the discovery
// lock forever.
template <class F>
py::object watched_load(const std::string& path, F&& load) {
    pyhost::HookWatch watch;
    try {
        py::object module = load();
        if (watch.fired()) throw_load_timeout(path);
        return module;
    } catch (py::error_already_set&) {
        if (watch.fired()) throw_load_timeout(path);
        throw;
    }
}

void collect(StrategyCatalog& out, py::handle module, const std::string& package_dir) {
    py::list classes = helpers().strategy_classes(module);
    for (py::handle cls : classes) {
        out.put(pyhost::wrap_strategy_class(py::reinterpret_borrow<py::object>(cls), package_dir));
    }
}

// The modules of an installed package (the built-in one), each loaded once per process; any
// failure fails discovery.
void collect_package(StrategyCatalog& out, const std::string& package_name) {
    py::object package = helpers().import_module(package_name);
    py::list folders = py::list(py::getattr(package, "__path__", py::list()));
    for (py::handle folder : folders) {
        py::tuple listing = helpers().module_files(folder);
        for (py::handle item : py::list(listing[0])) {
            const auto stem = item[py::int_(0)].cast<std::string>();
            const auto path = item[py::int_(1)].cast<std::string>();
            py::object module = watched_load(path, [&] { return helpers().import_module(package_name + "." + stem); });
            if (stem.front() == '_') continue;  // support library
            collect(out, module, {});
        }
    }
}

void warn_skipped(const std::string& path, const std::string& reason) {
    logging::get_logger(kRunnerLogger)
        ->warn("no se pudo cargar el archivo de estrategia '{}'; se omite:\n{}", path, reason);
}

// A user folder: a package named after the folder, every module read again from its text. A
// file that fails is skipped and logged; the rest still load.
void collect_user_folder(StrategyCatalog& out, const fs::path& folder, const ExtraFileGate& gate) {
    const Helpers& h = helpers();
    const std::string name = folder.filename().string();
    const std::string dir = folder.string();
    py::tuple listing;
    try {
        h.check_package_name(name, dir);
        h.evict_stale(name, dir);
        h.register_package(name, dir);
        // Siblings imported by one file must be read again too, so the whole package starts over.
        h.drop_modules(name);
        listing = h.module_files(dir);
    } catch (py::error_already_set& e) {
        logging::get_logger(kRunnerLogger)
            ->warn("se omite la carpeta de estrategias '{}': {}", dir, py::str(e.value()).cast<std::string>());
        return;
    }
    for (py::handle item : py::list(listing[1])) {
        warn_skipped(item[py::int_(1)].cast<std::string>(),
                     "el nombre del archivo no es un nombre válido de módulo de Python");
    }
    for (py::handle item : py::list(listing[0])) {
        const auto stem = item[py::int_(0)].cast<std::string>();
        const auto path = item[py::int_(1)].cast<std::string>();
        const std::string fullname = name + "." + stem;
        if (gate && !gate(fs::path(path))) continue;
        try {
            py::object module = h.loaded(fullname);  // already read in this pass by an earlier file's import
            if (module.is_none()) module = watched_load(path, [&] { return h.load_source(fullname, path); });
            if (stem.front() == '_') continue;
            StrategyCatalog found;  // a class that cannot be described skips its whole file
            collect(found, module, dir);
            for (const auto& [cls_name, cls] : found.entries()) out.put(cls);
        } catch (py::error_already_set& e) {
            warn_skipped(path, error_text(e));
            h.forget(fullname);
        } catch (const std::exception& e) {
            warn_skipped(path, e.what());
            h.forget(fullname);
        }
    }
}

[[noreturn]] void throw_not_found(const engine::StrategyClassRef& ref) {
    throw StrategyError("no se encuentra la estrategia '" + ref.module_path + "." + ref.class_name + "'");
}

// The module of a reference without folder: a built-in module (loaded once), or one this
// process already holds. None when there is none.
py::object builtin_module(const engine::StrategyClassRef& ref) {
    const std::string prefix = std::string(BUILTIN_STRATEGIES_PACKAGE) + ".";
    if (ref.module_path.rfind(prefix, 0) == 0) {
        const std::string stem = ref.module_path.substr(prefix.size());
        if (!is_identifier(stem)) return py::none();
        const fs::path file = builtin_strategies_dir() / (stem + ".py");
        std::error_code ec;
        if (!fs::is_regular_file(file, ec)) return py::none();
        return watched_load(file.string(), [&] { return helpers().import_module(ref.module_path); });
    }
    return helpers().loaded(ref.module_path);
}

// The module of a reference with folder, read from its text. None when the path does not name a
// file of that folder (the module path comes from outside: it never leaves the folder).
py::object user_module(const engine::StrategyClassRef& ref, const fs::path& folder) {
    const Helpers& h = helpers();
    const std::string name = folder.filename().string();
    const std::string dir = folder.string();
    const std::string prefix = name + ".";
    if (ref.module_path.rfind(prefix, 0) != 0) return py::none();
    const std::string stem = ref.module_path.substr(prefix.size());
    if (!is_identifier(stem)) return py::none();
    const fs::path file = folder / (stem + ".py");
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return py::none();
    try {
        h.check_package_name(name, dir);
    } catch (py::error_already_set& e) {
        throw StrategyError(py::str(e.value()).cast<std::string>());
    }
    h.evict_stale(name, dir);
    h.register_package(name, dir);
    return watched_load(file.string(), [&] { return h.load_source(ref.module_path, file.string()); });
}

}  // namespace

namespace pyhost::detail {

std::string strategy_file_place(py::handle traceback) {
    // Written once with the GIL held, which this reader holds too; no strategy file ran before.
    if (g_helpers == nullptr || traceback.is_none()) return {};
    try {
        py::object place = g_helpers->failure_place(traceback);
        if (place.is_none()) return {};
        const auto [file, line, function] = place.cast<std::tuple<std::string, long long, std::string>>();
        return "(" + file + ", línea " + std::to_string(line) + ", en " + function + ")";
    } catch (const std::exception&) {
        return {};  // the failure itself is what the run reports
    }
}

}  // namespace pyhost::detail

fs::path builtin_strategies_dir() { return paths::package_resource_dir() / "strategies"; }

void register_builtin_strategies_package() {
    PythonHost::instance();
    const detail::LockThenGil lock(discovery_mutex());
    try {
        ensure_builtin_package();
    } catch (py::error_already_set& e) {
        pyhost::rethrow_python_error(e);
    }
}

StrategyCatalog discover_strategies(std::string_view package_name, const std::vector<fs::path>& extra_folders,
                                    const ExtraFileGate& gate) {
    PythonHost::instance();
    const detail::LockThenGil lock(discovery_mutex());
    StrategyCatalog catalog;
    try {
        ensure_builtin_package();
        collect_package(catalog, std::string(package_name));
        for (const fs::path& extra : extra_folders) {
            const fs::path folder = package_folder(extra);
            std::error_code ec;
            if (!fs::is_directory(folder, ec)) continue;
            collect_user_folder(catalog, folder, gate);
        }
    } catch (py::error_already_set& e) {
        pyhost::rethrow_python_error(e);
    }
    return catalog;
}

void evict_stale_package_cache(std::string_view package_name, const fs::path& expected_folder) {
    PythonHost::instance();
    const detail::LockThenGil lock(discovery_mutex());
    try {
        helpers().evict_stale(std::string(package_name), package_folder(expected_folder).string());
    } catch (py::error_already_set& e) {
        pyhost::rethrow_python_error(e);
    }
}

engine::StrategyClassPtr load_strategy_class(const engine::StrategyClassRef& ref) {
    PythonHost::instance();
    const detail::LockThenGil lock(discovery_mutex());
    try {
        ensure_builtin_package();
        const fs::path folder = ref.package_dir.empty() ? fs::path() : package_folder(ref.package_dir);
        py::object module = folder.empty() ? builtin_module(ref) : user_module(ref, folder);
        if (module.is_none() || !is_identifier(ref.class_name)) throw_not_found(ref);
        py::object cls = py::getattr(module, ref.class_name.c_str(), py::none());
        if (!helpers().is_strategy_class(cls).cast<bool>()) throw_not_found(ref);
        return pyhost::wrap_strategy_class(std::move(cls), folder.empty() ? std::string() : folder.string());
    } catch (py::error_already_set& e) {
        pyhost::rethrow_python_error(e);
    }
}

}  // namespace corvane::strategies
