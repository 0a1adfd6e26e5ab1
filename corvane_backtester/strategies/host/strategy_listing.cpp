#include "corvane_backtester/strategies/host/strategy_listing.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/worker_channel.hpp"
#include "corvane_backtester/engine/worker_process.hpp"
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
constexpr auto kListingLimit = std::chrono::seconds(300);

// The answer line, or an empty text when the worker ends or stays silent past the limit.
std::string read_answer_line(int fd, std::chrono::steady_clock::time_point deadline) {
    std::string text;
    char chunk[1 << 16];
    for (;;) {
        const auto nl = text.find('\n');
        if (nl != std::string::npos) return text.substr(0, nl);
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return {};
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        text.append(chunk, static_cast<std::size_t>(n));
    }
}

void end_worker(pid_t pid, bool kill_first) {
    if (kill_first) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// The user classes a fresh confined worker found in `folders`.
std::vector<engine::StrategyClassPtr> list_in_worker(const std::vector<fs::path>& folders) {
    ojson request = ojson::object();
    request["folders"] = ojson::array();
    for (const fs::path& f : folders) request["folders"].push_back(f.string());
    const std::string line = common::dump_tight(request) + "\n";

    const engine::detail::WorkerChannelEnds ends = engine::detail::make_worker_channel();
    pid_t pid = -1;
    try {
        pid = engine::detail::spawn_worker_program(engine::worker_executable(), STRATEGY_LISTING_WORKER_TASK,
                                                   ends.child_end);
    } catch (...) {
        ::close(ends.parent_end);
        ::close(ends.child_end);
        throw;
    }
    ::close(ends.child_end);
    std::string answer;
    if (engine::write_all(ends.parent_end, line)) {
        answer = read_answer_line(ends.parent_end, std::chrono::steady_clock::now() + kListingLimit);
    }
    ::close(ends.parent_end);
    end_worker(pid, answer.empty());
    if (answer.empty()) {
        throw engine::StrategyError("El proceso que lista las estrategias de usuario terminó sin respuesta.");
    }
    const ojson parsed = ojson::parse(answer, nullptr, false);
    const auto list = parsed.is_object() ? parsed.find("strategies") : parsed.end();
    if (!parsed.is_object() || list == parsed.end() || !list->is_array()) {
        throw engine::StrategyError("El proceso que lista las estrategias de usuario dio una respuesta no válida.");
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

// What a listing depends on: every file and folder beneath the folders, with its size and time
// of change (the interpreter's caches aside, which the confined worker never writes).
std::string folders_stamp(const std::vector<fs::path>& folders) {
    std::string stamp;
    for (const fs::path& folder : folders) {
        stamp += folder.string();
        stamp += '\n';
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == "__pycache__") {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            stamp += it->path().string();
            stamp += ' ' + std::to_string(st.st_mode) + ' ' + std::to_string(st.st_size) + ' ' +
                     std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ' ' +
                     std::to_string(st.st_ino) + '\n';
        }
    }
    return stamp;
}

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

int serve_strategy_listing_worker() {
    engine::WorkerChannel channel;
    if (!engine::take_worker_channel("proceso de listado de estrategias", 3, channel)) return 2;
    std::string line;
    char chunk[1 << 16];
    for (;;) {
        if (line.find('\n') != std::string::npos) break;
        const ssize_t n = ::read(channel.in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.append(chunk, static_cast<std::size_t>(n));
    }
    ojson answer = ojson::object();
    try {
        const ojson request = ojson::parse(line.substr(0, line.find('\n')));
        std::vector<fs::path> folders;
        for (const ojson& f : request.at("folders")) folders.emplace_back(f.get<std::string>());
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
    return engine::write_all(channel.out, common::dump_tight(answer) + "\n") ? 0 : 1;
}

}  // namespace corvane::strategies
