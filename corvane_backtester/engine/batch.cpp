#include "corvane_backtester/engine/batch.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/folder_stamp.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/history.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/run_lines.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/engine/strategy_limits.hpp"
#include "corvane_backtester/engine/worker_process.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/errors.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/worker_channel.hpp"

namespace corvane::engine {

using common::ojson;

namespace {

// ---- JSON forms ---------------------------------------------------------------------------------

const ojson& member(const ojson& object, std::string_view key) {
    static const ojson null_value;
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

[[noreturn]] void bad_field(std::string_view what, std::string_view key, std::string_view expected) {
    throw InvalidArgumentError(std::string(what) + " no válido: el campo '" + std::string(key) + "' " +
                               std::string(expected));
}

const ojson& require_object(const ojson& data, std::string_view what) {
    if (!data.is_object()) throw InvalidArgumentError(std::string(what) + " no válido: se esperaba un objeto JSON");
    return data;
}

std::string required_text(const ojson& object, std::string_view key, std::string_view what) {
    const ojson& v = member(object, key);
    if (!v.is_string()) bad_field(what, key, "falta o no es texto");
    return v.get<std::string>();
}

std::optional<std::string> optional_text(const ojson& object, std::string_view key, std::string_view what) {
    const ojson& v = member(object, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_string()) bad_field(what, key, "no es texto ni null");
    return v.get<std::string>();
}

ojson optional_path(const std::optional<std::filesystem::path>& path) {
    return path ? ojson(path->string()) : ojson(nullptr);
}

ojson symbols_json(const SymbolSpecMap& specs) {
    ojson out = ojson::object();
    for (const auto& [symbol, spec] : specs) out[symbol] = spec.raw();
    return out;
}

SymbolSpecMap symbols_from_json(const ojson& data) {
    if (!data.is_object()) bad_field("Trabajo de backtest", "symbols_spec", "no es un objeto ni null");
    SymbolSpecMap out;
    for (auto it = data.begin(); it != data.end(); ++it)
        out.emplace(it.key(), config::SymbolSpec(it.key(), it.value()));
    return out;
}

constexpr std::string_view kJob = "Trabajo de backtest";
constexpr std::string_view kSummary = "Resumen de backtest";

// ---- Worker processes ---------------------------------------------------------------------------

std::mutex g_executable_mutex;
std::optional<std::filesystem::path> g_executable;

std::string errno_text(int code) { return std::strerror(code); }

std::string job_label(const BacktestJob& job) {
    return job.strategy_cls.class_name + " (" + job.run_id.value_or("sin id de ejecución") + ")";
}

std::atomic<std::uint64_t> g_batch_workers_started{0};

std::shared_ptr<spdlog::logger> batch_log() {
    static const auto logger = logging::get_logger("corvane_backtester.engine.batch");
    return logger;
}

// The longest line the parent takes from a batch worker, and the longest a worker takes from its
// parent (a job carries its whole batch's folders and catalogue).
constexpr std::size_t kMaxLine = 64u << 20;
constexpr std::size_t kMaxWorkerInputLine = 1u << 30;

}  // namespace

// Named, not file-local: BatchWorkers::Pool holds them.
namespace batch_workers {

struct Worker {
    std::filesystem::path executable;
    std::deque<std::size_t> jobs;  // indices of the jobs sent to it, in the order it answers them
    // Set until the fork server that forks this worker answers with its pid.
    std::shared_ptr<detail::WorkerForkServer> fork_server;
    std::uint64_t fork_ticket = 0;
    // Read into the log for as long as the pool holds the worker.
    std::unique_ptr<workers::WorkerStderr> stderr_log;
    // Its channel is held from the start; its pid, for a forked one, once its server answers.
    // Ended first when the worker goes, then its standard error is read to the end.
    workers::ChildProcess process;
    std::unique_ptr<workers::LineReader> reader;

    // The limits of its first job in flight.
    JobClock clock;

    int fd() const { return process.channel(); }
};

// The pool owns its processes: whatever way run_batch leaves, every worker still running is
// killed and every child reaped, and no descriptor stays open.
class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() { kill_all(); }

    std::vector<Worker>& workers() { return workers_; }

    // Forked from the fork server when there is one (its pid known once the server answers), or
    // started as its own program; jobs may be sent to it at once either way.
    void spawn(const std::filesystem::path& executable) {
        Worker w;
        workers::ChannelEnds ends;
        try {
            w.stderr_log = std::make_unique<workers::WorkerStderr>("proceso de trabajo");
            ends = workers::make_channel();
        } catch (const workers::WorkerError& e) {
            throw BatchError(e.what());
        }
        w.executable = executable;
        w.reader = std::make_unique<workers::LineReader>(ends.parent_end, kMaxLine);
        if (std::shared_ptr<detail::WorkerForkServer> server = detail::worker_fork_server(executable)) {
            if (const std::optional<std::uint64_t> ticket =
                    server->request_worker(ends.child_end, w.stderr_log->child_end())) {
                w.fork_server = std::move(server);
                w.fork_ticket = *ticket;
            }
        }
        if (!w.fork_server) {
            try {
                w.process = detail::spawn_worker_program(executable, {}, ends.child_end, w.stderr_log->child_end());
            } catch (...) {
                ::close(ends.child_end);
                ::close(ends.parent_end);
                throw;
            }
            w.stderr_log->set_pid(w.process.pid());
        }
        w.process.hold_channel(ends.parent_end);
        ::close(ends.child_end);
        w.stderr_log->start();
        workers_.push_back(std::move(w));
        g_batch_workers_started.fetch_add(1, std::memory_order_relaxed);
    }

    // A forked worker's pid arrives with its server's answer: false while it has not and `wait`
    // is false. A worker the server could not fork counts as one that ended at once.
    static bool know_pid(Worker& w, bool wait) {
        if (!w.fork_server) return true;
        const std::optional<pid_t> pid = w.fork_server->worker_pid(w.fork_ticket, wait);
        if (!pid) return false;
        // The server leaves once no worker waits for its answer.
        w.fork_server.reset();
        if (*pid > 0) {
            w.process.adopt(*pid);
            if (w.stderr_log) w.stderr_log->set_pid(*pid);
        } else {
            w.process.never_started(workers::ExitStatus{W_EXITCODE(127, 0)});
        }
        return true;
    }

    // Closing its channel is the worker's signal to finish.
    static void retire(Worker& w) { w.process.close_channel(); }

    // Exited children are reaped without blocking; answers whether this one has ended.
    static bool poll_exit(Worker& w) {
        if (w.process.reaped()) return true;
        if (!know_pid(w, false)) return false;
        return w.process.poll_exit();
    }

    // Waits up to `grace` for the worker to end by itself, then kills it.
    static void reap(Worker& w, std::chrono::milliseconds grace) {
        const auto deadline = std::chrono::steady_clock::now() + grace;
        while (!know_pid(w, false) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (w.process.started()) w.process.wait_until(deadline);
        kill_and_reap(w);
    }

    // With its process group: whatever the worker started ends with it.
    static void kill_group_and_reap(Worker& w) {
        know_pid(w, true);
        retire(w);
        kill_and_reap(w);
    }

    static void kill_and_reap(Worker& w) {
        know_pid(w, true);
        w.process.kill();
    }

    // Normal end: every channel closed, every worker given time to leave on its own.
    void finish() {
        for (Worker& w : workers_) retire(w);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (Worker& w : workers_) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            reap(w, std::max(left, std::chrono::milliseconds(0)));
        }
    }

    void kill_all() {
        for (Worker& w : workers_) {
            know_pid(w, true);
            w.process.signal_group(SIGKILL);
        }
        for (Worker& w : workers_) {
            retire(w);
            kill_and_reap(w);
        }
    }

    // Kept workers that have ended or lost their channel since the last batch leave the pool.
    void drop_ended() {
        std::erase_if(workers_, [](Worker& w) {
            if (w.fd() >= 0 && !poll_exit(w)) return false;
            retire(w);
            kill_and_reap(w);
            return true;
        });
    }

    void clear() {
        kill_all();
        workers_.clear();
    }

private:
    std::vector<Worker> workers_;
};

}  // namespace batch_workers

struct BatchWorkers::Pool : batch_workers::WorkerPool {
    // The class of every job run on the kept workers, unless they ran jobs of several.
    std::optional<StrategyClassRef> ran;
    bool ran_several = false;

    void note_jobs(const std::vector<BacktestJob>& jobs) {
        for (const BacktestJob& job : jobs) {
            if (!ran) ran = job.strategy_cls;
            if (*ran != job.strategy_cls) ran_several = true;
        }
    }
};

namespace {

using batch_workers::Worker;
using batch_workers::WorkerPool;

using workers::send_all;

// `running`: the worker had the job; otherwise it ended before the job could be given to it.
[[noreturn]] void fail_lost_worker(Worker& w, const BacktestJob& job, bool running = true) {
    WorkerPool::retire(w);
    WorkerPool::reap(w, std::chrono::seconds(2));
    throw BatchError(std::string(running ? "El proceso de trabajo murió durante el backtest de "
                                         : "Un proceso de trabajo terminó antes del backtest de ") +
                     job_label(job) + ": " + w.process.status().text() + ".");
}

// ---- Inside the worker --------------------------------------------------------------------------

std::string symbol_of_class(const StrategyClass& cls) {
    try {
        return cls.symbol();
    } catch (...) {
        return {};
    }
}

// What a worker keeps from one job to the next. The jobs of a batch are mostly the combinations of
// one sweep: the same class over the same data. The class of the last reference stays loaded
// (its module is not read again), and the bars of the last data scope (root, config, class) are
// read and resampled once; a job of another scope starts afresh, so memory stays that of one job.
class WorkerKeep {
public:
    explicit WorkerKeep(const StrategyClassLoader& load_class) : load_class_(load_class) {}

    StrategyClassPtr strategy_class(const BacktestJob& job) {
        const StrategyClassRef& ref = job.strategy_cls;
        if (!cls_ || ref.module_path != ref_.module_path || ref.class_name != ref_.class_name ||
            ref.package_dir != ref_.package_dir) {
            cls_.reset();
            note_strategy_code("load");
            try {
                cls_ = load_class_(job);
            } catch (...) {
                note_own_work();
                throw;
            }
            note_own_work();
            ref_ = ref;
        }
        return cls_;
    }

    SharedBars& bars_for(const BacktestJob& job) {
        std::string scope = job.data_root.string();
        scope.append(1, '\n').append(job.strategy_cls.module_path).append(1, '\n').append(job.strategy_cls.class_name);
        scope.append(1, '\n').append(common::dump_tight(to_dict(job.config)));
        // Each batch's file has a name of its own: a new file is new bars.
        if (job.bars_file) {
            scope.append(1, '\n').append(job.bars_file->path.string());
            scope += '\n' + std::to_string(job.bars_file->bytes);
        }
        if (!bars_ || scope != scope_) {
            bars_.reset();
            bars_ = std::make_unique<SharedBars>();
            scope_ = std::move(scope);
            if (job.bars_file && !read_shared_bars_file(job.bars_file->path, job.bars_file->bytes, *bars_)) {
                std::fprintf(stderr,
                             "proceso de trabajo: el archivo de velas %s no es válido; se leen del almacén de datos\n",
                             job.bars_file->path.c_str());
            }
        }
        return *bars_;
    }

    // The class of the batch's first job, loaded ahead of it; what fails here fails again there.
    void prepare(const std::string& line) {
        try {
            const ojson message = ojson::parse(line);
            strategy_class(backtest_job_from_dict(message.at("prepare")));
        } catch (...) {
        }
    }

    // Idle between two callers: nothing of the last one stays but the interpreter.
    void forget() {
        cls_.reset();
        ref_ = {};
        bars_.reset();
        scope_.clear();
        ::malloc_trim(0);
    }

private:
    const StrategyClassLoader& load_class_;
    StrategyClassRef ref_;
    StrategyClassPtr cls_;
    std::string scope_;
    std::unique_ptr<SharedBars> bars_;
};

BatchJobSummary answer_job(const std::string& line, WorkerKeep& keep, RunLineWriter& run_lines) {
    BatchJobSummary s;
    s.run_id = "?";
    std::optional<BacktestJob> job;
    // A failure reports the job's own id (or "?"), even when the run had drawn a new one.
    auto failed = [&](std::string error) {
        s.ok = false;
        s.run_id = job && job->run_id ? *job->run_id : "?";
        s.error = std::move(error);
        s.metrics.reset();
        s.result_dir.reset();
    };
    try {
        const ojson message = ojson::parse(line);
        if (!message.is_object() || !message.contains("job")) {
            throw InvalidArgumentError("Mensaje no válido para el proceso de trabajo: se esperaba {\"job\": ...}");
        }
        job = backtest_job_from_dict(message["job"]);
        s.run_id = job->run_id.value_or("?");
        s.strategy_name = job->strategy_cls.class_name;
        s.symbol = job->config.symbol.value_or("");
        const StrategyClassPtr cls = keep.strategy_class(*job);
        if (!cls) throw StrategyError("No se encontró la estrategia " + job->strategy_cls.class_name + ".");
        if (!job->config.symbol) s.symbol = symbol_of_class(*cls);
        // A stored run's equity curve is written to its file while the run goes, as in process.
        RunResult result = run_backtest(
            *cls, job->params.value_or(ParamOverrides{}), job->config, job->data_root, job->symbols_spec,
            [&run_lines](double f) { run_lines.progress(f); }, job->run_id, job->split, job->results_root,
            &keep.bars_for(*job));
        s.run_id = result.run_id;
        s.strategy_name = result.strategy_name;
        s.symbol = result.symbol;
        // A run that cannot be stored is a failed job like any other; the batch goes on.
        if (job->results_root) s.result_dir = persist(result, *job->results_root).string();
        s.metrics = to_dict(result.metrics);
        if (job->equity_curve) s.equity_curve = equity_curve_json(result.account->equity_curve);
        s.ok = true;
    } catch (const std::exception& e) {
        failed(e.what());
    } catch (...) {
        failed("Error desconocido en el proceso de trabajo.");
    }
    run_lines.job_done();
    return s;
}

std::string summary_line(BatchJobSummary summary) {
    try {
        return common::dump_tight(ojson{{"summary", to_dict(summary)}}) + "\n";
    } catch (const std::exception& e) {
        summary.ok = false;
        summary.error = std::string("No se pudo enviar el resumen del backtest: ") + e.what();
        summary.metrics.reset();
        summary.result_dir.reset();
        try {
            return common::dump_tight(ojson{{"summary", to_dict(summary)}}) + "\n";
        } catch (const std::exception&) {
            summary.error = "No se pudo enviar el resumen del backtest.";
            summary.strategy_name.clear();
            summary.symbol.clear();
            return common::dump_tight(ojson{{"summary", to_dict(summary)}}) + "\n";
        }
    }
}

}  // namespace

// ---- Public -------------------------------------------------------------------------------------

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
    o["run_id"] = common::value_or_null(job.run_id);
    o["split"] = common::value_or_null(job.split);
    // Only sent when present, so other jobs keep their form.
    if (job.bars_file) {
        o["bars_file"] = ojson{{"path", job.bars_file->path.string()}, {"bytes", job.bars_file->bytes}};
    }
    if (job.equity_curve) o["equity_curve"] = true;
    if (job.batch_folders) {
        ojson read = ojson::array();
        for (const auto& p : job.batch_folders->read) read.push_back(p.string());
        ojson write = ojson::array();
        for (const auto& p : job.batch_folders->write) write.push_back(p.string());
        o["batch_folders"] = ojson{{"read", std::move(read)}, {"write", std::move(write)}};
    }
    return o;
}

BacktestJob backtest_job_from_dict(const ojson& data) {
    require_object(data, kJob);
    BacktestJob job;
    const ojson& cls = member(data, "strategy_cls");
    if (!cls.is_object()) bad_field(kJob, "strategy_cls", "falta o no es un objeto");
    job.strategy_cls.module_path = required_text(cls, "module_path", kJob);
    job.strategy_cls.class_name = required_text(cls, "class_name", kJob);
    job.strategy_cls.package_dir = optional_text(cls, "package_dir", kJob).value_or("");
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
    if (job.split && *job.split != "in_sample" && *job.split != "out_of_sample") {
        throw InvalidArgumentError("split no válido: " + common::py_repr_str(*job.split) +
                                   " (se espera 'in_sample' u 'out_of_sample').");
    }
    const ojson& bars_file = member(data, "bars_file");
    if (!bars_file.is_null()) {
        if (!bars_file.is_object()) bad_field(kJob, "bars_file", "no es un objeto ni null");
        const ojson& bytes = member(bars_file, "bytes");
        if (!bytes.is_number_unsigned()) bad_field(kJob, "bars_file.bytes", "falta o no es un entero positivo");
        const std::string path = required_text(bars_file, "path", kJob);
        if (path.empty()) bad_field(kJob, "bars_file.path", "está vacío");
        job.bars_file = SharedBarsFile{path, bytes.get<std::uint64_t>()};
    }
    job.equity_curve = member(data, "equity_curve") == ojson(true);
    const ojson& folders = member(data, "batch_folders");
    if (!folders.is_null()) {
        if (!folders.is_object()) bad_field(kJob, "batch_folders", "no es un objeto");
        BatchFolders f;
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
        job.batch_folders = std::move(f);
    }
    return job;
}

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
    return o;
}

BatchJobSummary batch_job_summary_from_dict(const ojson& data) {
    require_object(data, kSummary);
    BatchJobSummary s;
    s.run_id = required_text(data, "run_id", kSummary);
    s.strategy_name = required_text(data, "strategy_name", kSummary);
    s.symbol = required_text(data, "symbol", kSummary);
    const ojson& ok = member(data, "ok");
    if (!ok.is_boolean()) bad_field(kSummary, "ok", "falta o no es booleano");
    s.ok = ok.get<bool>();
    s.error = optional_text(data, "error", kSummary);
    const ojson& metrics = member(data, "metrics");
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
    if (curve.is_array()) s.equity_curve = curve;
    return s;
}

void set_worker_executable(std::filesystem::path executable) {
    std::lock_guard lock(g_executable_mutex);
    if (executable.empty()) {
        g_executable.reset();
    } else {
        g_executable = std::move(executable);
    }
}

std::filesystem::path worker_executable() {
    {
        std::lock_guard lock(g_executable_mutex);
        if (g_executable) return *g_executable;
    }
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) {
        throw BatchError(
            "No se pudo determinar el ejecutable del programa para los procesos de trabajo: " + ec.message() + ".");
    }
    return default_worker_executable(self);
}

std::filesystem::path default_worker_executable(const std::filesystem::path& self) {
    std::filesystem::path beside = self.parent_path() / std::string(WORKER_PROGRAM_NAME);
    std::error_code ec;
    if (std::filesystem::is_regular_file(beside, ec) && ::access(beside.c_str(), X_OK) == 0) return beside;
    return self;
}

namespace {

// The batch on `pool`'s first `count` workers (started when missing); `keep`: every worker stays
// open for the next batch, otherwise each is told to exit once it has nothing left.
void start_workers(WorkerPool& pool, std::size_t count, bool keep) {
    if (keep) pool.drop_ended();
    if (pool.workers().size() < count) {
        const std::filesystem::path executable = worker_executable();
        while (pool.workers().size() < count) pool.spawn(executable);
    }
}

// The failure of a job whose worker was ended at its deadline.
BatchJobSummary timed_out(const BacktestJob& job, std::string error) {
    BatchJobSummary s;
    s.run_id = job.run_id.value_or("?");
    s.strategy_name = job.strategy_cls.class_name;
    s.symbol = job.config.symbol.value_or("");
    s.error = std::move(error);
    return s;
}

std::vector<BatchJobSummary> run_on_workers(WorkerPool& pool, const std::vector<BacktestJob>& jobs,
                                            const std::vector<std::string>& messages, std::size_t count,
                                            const JobDoneFn& on_job_done, bool keep,
                                            const JobProgressFn& on_job_progress) {
    std::vector<BatchJobSummary> summaries;
    start_workers(pool, count, keep);
    // Read once for the batch, as each worker read them at its start.
    const double hook_limit = strategy_hook_limit_seconds();
    const std::chrono::milliseconds run_limit = strategy_run_limit();
    std::vector<Worker>& workers = pool.workers();
    summaries.reserve(jobs.size());

    // Jobs go out in chunks, so that a worker finds its next job waiting when it finishes one and
    // keeps what it loaded for the whole chunk; a chunk is a share of what is left (guided), so
    // that the last jobs spread over every worker and all of them finish together. The cap keeps
    // a worker's unread summaries far below the channel's buffer while a long send to it blocks.
    constexpr std::size_t kMaxChunk = 16;
    std::size_t next = 0;
    // Jobs that were waiting on a worker ended at a deadline go out again first.
    std::deque<std::size_t> again;
    const auto left = [&] { return jobs.size() - next + again.size(); };
    const auto take_next = [&] {
        if (again.empty()) return next++;
        const std::size_t index = again.front();
        again.pop_front();
        return index;
    };
    auto dispatch = [&](Worker& w) {
        if (left() == 0) {
            if (w.jobs.empty() && !keep) WorkerPool::retire(w);
            return;
        }
        const std::size_t chunk = std::clamp<std::size_t>(left() / (2 * count), 1, kMaxChunk);
        if (w.jobs.empty()) w.clock.job_started(std::chrono::steady_clock::now(), hook_limit, run_limit);
        std::string text;
        std::optional<std::size_t> first;
        for (std::size_t k = 0; k < chunk && left() > 0; ++k) {
            const std::size_t index = take_next();
            if (!first) first = index;
            text += messages[index];
            w.jobs.push_back(index);
        }
        if (!send_all(w.fd(), text)) fail_lost_worker(w, jobs[*first]);
    };
    for (std::size_t i = 0; i < count; ++i) dispatch(workers[i]);

    // Index into `workers` of each polled descriptor.
    std::vector<pollfd> fds;
    std::vector<std::size_t> owners;
    while (summaries.size() < jobs.size()) {
        fds.clear();
        owners.clear();
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (workers[i].fd() >= 0 && !workers[i].jobs.empty()) {
                fds.push_back(pollfd{workers[i].fd(), POLLIN, 0});
                owners.push_back(i);
            }
        }
        if (fds.empty()) throw BatchError("No queda ningún proceso de trabajo para los backtests pendientes.");

        const int ready = ::poll(fds.data(), fds.size(), 200);
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw BatchError("Fallo al esperar a los procesos de trabajo: " + errno_text(errno) + ".");
        }
        for (std::size_t k = 0; k < fds.size(); ++k) {
            Worker& w = workers[owners[k]];
            // A worker whose channel a child of its own keeps open is still noticed when it ends.
            const bool ended = fds[k].revents == 0 && WorkerPool::poll_exit(w);
            if (fds[k].revents == 0 && !ended) continue;
            const bool open = w.reader->receive_available() && !ended;
            std::string line;
            workers::LineRead got = workers::LineRead::waiting;
            while (!w.jobs.empty() && (got = w.reader->take_buffered(line)) == workers::LineRead::line) {
                const std::size_t index = w.jobs.front();
                if (const std::optional<RunLine> run_line = parse_run_line(line)) {
                    w.clock.take(*run_line, std::chrono::steady_clock::now());
                    if (run_line->kind == RunLine::Kind::progress && on_job_progress) {
                        on_job_progress(index, run_line->fraction);
                    }
                    continue;
                }
                BatchJobSummary summary;
                try {
                    const ojson message = ojson::parse(line);
                    if (!message.is_object() || !message.contains("summary")) {
                        throw InvalidArgumentError("se esperaba {\"summary\": ...}");
                    }
                    summary = batch_job_summary_from_dict(message["summary"]);
                } catch (const std::exception& e) {
                    throw BatchError("Respuesta no válida del proceso de trabajo en el backtest de " +
                                     job_label(jobs[index]) + ": " + e.what());
                }
                w.jobs.pop_front();
                if (!w.jobs.empty()) w.clock.job_started(std::chrono::steady_clock::now(), hook_limit, run_limit);
                summaries.push_back(std::move(summary));
                if (on_job_done) on_job_done(summaries.back());
                // The next chunk goes out while the worker still runs its last job.
                if (open && w.jobs.size() <= 1) dispatch(w);
            }
            if (!w.jobs.empty() && got == workers::LineRead::too_long) {
                throw BatchError("Respuesta demasiado larga del proceso de trabajo en el backtest de " +
                                 job_label(jobs[w.jobs.front()]) + ".");
            }
            if (!open) {
                if (!w.jobs.empty()) fail_lost_worker(w, jobs[w.jobs.front()]);
                // Workers only leave when told to; one that ends on its own is lost even between
                // two jobs.
                if (left() > 0) fail_lost_worker(w, jobs[again.empty() ? next : again.front()], false);
                WorkerPool::retire(w);
            }
        }
        // A worker past its job's deadline is ended with everything it started; the job fails
        // with the time-out, the batch goes on, and a new worker takes what waited on it.
        const auto now = std::chrono::steady_clock::now();
        std::size_t ended = 0;
        for (Worker& w : workers) {
            if (w.fd() < 0 || w.jobs.empty() || now < w.clock.deadline()) continue;
            const BacktestJob& job = jobs[w.jobs.front()];
            std::string error = w.clock.timeout_message(job);
            batch_log()->warn("backtest {}: {}; se termina su proceso de trabajo", job_label(job), error);
            WorkerPool::kill_group_and_reap(w);
            w.jobs.pop_front();
            again.insert(again.end(), w.jobs.begin(), w.jobs.end());
            w.jobs.clear();
            summaries.push_back(timed_out(job, std::move(error)));
            if (on_job_done) on_job_done(summaries.back());
            ++ended;
        }
        if (ended > 0 && left() > 0) {
            const std::filesystem::path executable = worker_executable();
            for (std::size_t i = 0; i < ended && left() > 0; ++i) {
                pool.spawn(executable);
                dispatch(workers.back());
            }
        }
    }
    // Every fork has been answered by now; a server no worker waits for can leave.
    for (Worker& w : workers) WorkerPool::know_pid(w, true);
    if (!keep) pool.finish();
    return summaries;
}

constexpr std::string_view kBarsFolderPrefix = "sweep-";

}  // namespace

BatchFolders batch_folders_of(const std::vector<BacktestJob>& jobs) {
    BatchFolders out;
    const auto add = [](std::vector<std::filesystem::path>& into, const std::filesystem::path& p) {
        if (!p.empty() && std::find(into.begin(), into.end(), p) == into.end()) into.push_back(p);
    };
    add(out.read, bars_folder_parent());
    for (const BacktestJob& job : jobs) {
        add(out.read, job.strategy_cls.package_dir);
        add(out.read, job.data_root);
        if (job.bars_file) add(out.read, job.bars_file->path.parent_path());
        if (job.results_root) add(out.write, *job.results_root);
    }
    return out;
}

std::filesystem::path bars_folder_parent() { return std::filesystem::temp_directory_path() / "corvane-bars"; }

struct BatchWorkers::BarsHandOut {
    StrategyClassRef ref;
    // The class's code version when the bars were first shared, before any worker loaded it.
    std::string code_version;
    std::string symbol;
    std::string timeframe;
    std::unique_ptr<common::OwnedScratchDir> folder;
    std::uint64_t files_written = 0;
    // What the current file holds (root, symbol, timeframe, range, mode, daily close), and the file.
    std::string scope;
    std::optional<SharedBarsFile> file;
    // The symbol's stored files as they were before the file's read; a file kept from an earlier
    // caller's batches is used again only while they are unchanged.
    std::string stored_stamp;
    bool recheck_store = false;

    // Whether a file kept from an earlier caller still holds what the store holds; a store that
    // cannot be listed counts as changed (the read again meets the same failure or not).
    bool store_unchanged(const std::filesystem::path& data_root, const std::string& symbol) const {
        try {
            return file && data::stored_year_files_stamp(data_root, symbol) == stored_stamp;
        } catch (...) {
            return false;
        }
    }

    void drop_file() {
        if (file) {
            std::error_code ec;
            std::filesystem::remove(file->path, ec);
        }
        file.reset();
        scope.clear();
    }
};

BatchWorkers::BatchWorkers() : pool_(std::make_unique<Pool>()) {}

BatchWorkers::~BatchWorkers() {
    // Told to exit first: a worker leaving on its own closes its engine and interpreter cleanly.
    pool_->finish();
    // Then the bars' folder goes, whatever way the batches ended.
    bars_.reset();
}

void BatchWorkers::share_bars(const StrategyClass& strategy_cls) {
    auto hand_out = std::make_unique<BarsHandOut>();
    hand_out->ref = reference_of(strategy_cls);
    hand_out->code_version = strategy_code_version(hand_out->ref);
    hand_out->symbol = strategy_cls.symbol();
    hand_out->timeframe = strategy_cls.timeframe();
    bars_ = std::move(hand_out);
}

std::optional<SharedBarsFile> BatchWorkers::bars_file_for(const BacktestJob& job) {
    if (!bars_ || job.strategy_cls.module_path != bars_->ref.module_path ||
        job.strategy_cls.class_name != bars_->ref.class_name ||
        job.strategy_cls.package_dir != bars_->ref.package_dir) {
        return std::nullopt;
    }
    const BacktestConfig& config = job.config;
    const std::string symbol = config.symbol.value_or(bars_->symbol);
    const std::string timeframe = config.timeframe.value_or(bars_->timeframe);
    std::string scope = job.data_root.string();
    scope.append(1, '\n').append(symbol).append(1, '\n').append(timeframe);
    scope += '\n' + std::to_string(config.start) + '\n' + std::to_string(config.end) + '\n' +
             std::string(to_string(config.mode)) + '\n' + std::to_string(config.daily_close_hour_utc);
    const bool from_earlier_caller = std::exchange(bars_->recheck_store, false);
    if (scope == bars_->scope && (!from_earlier_caller || bars_->store_unchanged(job.data_root, symbol))) {
        return bars_->file;
    }

    // The workers of the batch before are idle: its file has been read by all who needed it.
    bars_->drop_file();
    bars_->scope = std::move(scope);
    try {
        if (!bars_->folder) {
            const std::filesystem::path parent = bars_folder_parent();
            common::sweep_unowned_scratch_dirs(parent, kBarsFolderPrefix);
            bars_->folder = std::make_unique<common::OwnedScratchDir>(parent, kBarsFolderPrefix);
        }
        // Taken first: a write during the read leaves a stamp that no longer matches.
        bars_->stored_stamp = data::stored_year_files_stamp(job.data_root, symbol);
        SharedBars bars;
        simulation_bars(*data::shared_store(job.data_root), symbol, config.start, config.end, config.mode, timeframe,
                        config.daily_close_hour_utc, &bars);
        const std::filesystem::path path =
            bars_->folder->path() / ("bars-" + std::to_string(++bars_->files_written) + ".bin");
        const std::uint64_t bytes = write_shared_bars_file(bars, path);
        bars_->file = SharedBarsFile{path, bytes};
    } catch (...) {
        // Whatever failed here (a symbol without data, a full disk), each worker meets it again in
        // its own read, and reports it as today.
        bars_->file.reset();
    }
    return bars_->file;
}

std::vector<pid_t> BatchWorkers::pids() {
    std::vector<pid_t> out;
    for (Worker& w : pool_->workers()) {
        if (w.fd() >= 0 && !w.process.reaped() && WorkerPool::know_pid(w, true) && w.process.started()) {
            out.push_back(w.process.pid());
        }
    }
    return out;
}

std::string strategy_code_version(const StrategyClassRef& ref) {
    std::string version = ref.module_path + '\n' + ref.class_name + '\n' + ref.package_dir + '\n';
    if (!ref.package_dir.empty()) version += common::folders_stamp({ref.package_dir});
    return version;
}

std::uint64_t batch_workers_started() { return g_batch_workers_started.load(std::memory_order_relaxed); }

std::size_t BatchWorkers::size() const {
    return static_cast<std::size_t>(std::count_if(pool_->workers().begin(), pool_->workers().end(),
                                                  [](const Worker& w) { return w.fd() >= 0 && !w.process.reaped(); }));
}

std::vector<BatchJobSummary> run_batch(const std::vector<BacktestJob>& jobs, std::optional<unsigned> max_workers,
                                       const JobDoneFn& on_job_done, BatchWorkers* kept,
                                       const JobProgressFn& on_job_progress) {
    if (max_workers && *max_workers == 0) throw InvalidArgumentError("max_workers debe ser mayor que 0.");
    if (jobs.empty()) return {};

    // Every job is put into its sendable form before any process starts.
    const BatchFolders folders = batch_folders_of(jobs);
    std::vector<std::string> messages;
    messages.reserve(jobs.size());
    for (const BacktestJob& job : jobs) {
        try {
            BacktestJob sent = job;
            sent.batch_folders = folders;
            messages.push_back(common::dump_tight(ojson{{"job", to_dict(sent)}}) + "\n");
        } catch (const std::exception& e) {
            throw BatchError("No se pudo enviar el backtest de " + job_label(job) +
                             " a un proceso de trabajo: " + e.what());
        }
    }

    const unsigned hardware = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = std::min<std::size_t>(max_workers.value_or(hardware), jobs.size());
    if (!kept) {
        WorkerPool pool;
        return run_on_workers(pool, jobs, messages, count, on_job_done, false, on_job_progress);
    }
    kept->pool().note_jobs(jobs);
    try {
        // The workers start, confine themselves and load the class while this process reads the
        // bars they will take.
        start_workers(kept->pool(), count, true);
        BacktestJob first = jobs.front();
        first.batch_folders = folders;
        const std::string prepare = std::string(WORKER_PREPARE_START) + common::dump_tight(to_dict(first)) + "}\n";
        // A worker that is gone already is met by the first job sent to it.
        for (std::size_t i = 0; i < count; ++i) send_all(kept->pool().workers()[i].fd(), prepare);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (jobs[i].bars_file) continue;
            if (std::optional<SharedBarsFile> file = kept->bars_file_for(jobs[i])) {
                BacktestJob sent = jobs[i];
                sent.bars_file = std::move(file);
                sent.batch_folders = folders;
                messages[i] = common::dump_tight(ojson{{"job", to_dict(sent)}}) + "\n";
            }
        }
        return run_on_workers(kept->pool(), jobs, messages, count, on_job_done, true, on_job_progress);
    } catch (...) {
        // A worker left in the middle of a job holds unread answers: none is kept.
        kept->pool().clear();
        throw;
    }
}

std::filesystem::path run_stored_in_worker(BacktestJob job, const std::filesystem::path& results_root,
                                           const ProgressFn& on_progress) {
    if (!job.run_id) throw InvalidArgumentError("Un backtest en un proceso de trabajo necesita su id de ejecución.");
    namespace fs = std::filesystem;
    // A dot folder is one still being written: listings pass it by.
    const fs::path scratch = results_root / ("." + *job.run_id + ".worker");
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    const auto cleanup = [&] {
        std::error_code ec;
        fs::remove_all(scratch, ec);
    };
    try {
        job.results_root = scratch;
        JobProgressFn on_job_progress;
        if (on_progress) on_job_progress = [&on_progress](std::size_t, double fraction) { on_progress(fraction); };
        const std::vector<BatchJobSummary> summaries = run_batch({job}, 1u, {}, nullptr, on_job_progress);
        const BatchJobSummary& s = summaries.at(0);
        if (!s.ok) throw StrategyError(s.error.value_or("El backtest terminó con un error sin texto."));
        // The folder is where this side told the worker to store it, whatever the answer says.
        const fs::path stored = scratch / *job.run_id;
        std::error_code ec;
        if (!fs::is_directory(stored, ec) || fs::is_symlink(stored, ec)) {
            throw StrategyError("El proceso de trabajo no guardó los resultados del backtest " + *job.run_id + ".");
        }
        const fs::path target = results_root / *job.run_id;
        fs::rename(stored, target);
        cleanup();
        return target;
    } catch (...) {
        cleanup();
        throw;
    }
}

IdleBatchWorkers::IdleBatchWorkers(std::size_t limit, std::chrono::milliseconds linger)
    : limit_(limit), linger_(linger), parked_(std::make_unique<BatchWorkers::Pool>()) {
    expirer_ = std::thread([this] { expire_loop(); });
}

IdleBatchWorkers::~IdleBatchWorkers() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    expirer_.join();
    release();
}

void IdleBatchWorkers::park(BatchWorkers& workers) {
    // A hand-out replaced here goes outside the lock (its folder is removed).
    std::unique_ptr<BatchWorkers::BarsHandOut> replaced;
    BatchWorkers::Pool& from = workers.pool();
    from.drop_ended();
    WorkerPool surplus;
    const std::string forget = std::string(WORKER_FORGET_LINE) + "\n";
    // Workers that may have loaded another version of the code than the one they were lent for
    // (or a class nobody named) serve nobody else.
    const std::string code = workers.bars_ ? workers.bars_->code_version : std::string();
    const bool parkable = !code.empty() && !from.ran_several && (!from.ran || *from.ran == workers.bars_->ref) &&
                          strategy_code_version(workers.bars_->ref) == code;
    {
        const std::lock_guard lock(mutex_);
        if (parkable && code != parked_code_) {
            // One version's workers at a time: those of the version before are ended.
            for (Worker& w : parked_->workers()) surplus.workers().push_back(std::move(w));
            parked_->workers().clear();
            replaced = std::move(parked_bars_);
            parked_code_ = code;
        }
        for (Worker& w : from.workers()) {
            // Only a worker with nothing in flight can wait for a caller that knows nothing of it.
            const bool idle = w.jobs.empty() && !w.reader->holds_input();
            if (parkable && idle && parked_->workers().size() < limit_ && send_all(w.fd(), forget)) {
                parked_->workers().push_back(std::move(w));
            } else {
                surplus.workers().push_back(std::move(w));
            }
        }
        from.workers().clear();
        if (!parked_->workers().empty()) deadline_ = std::chrono::steady_clock::now() + linger_;
        // The bars file stays with the parked workers, for a next caller over the same bars.
        if (parkable && !parked_->workers().empty() && workers.bars_->file) {
            if (!replaced) replaced = std::move(parked_bars_);
            parked_bars_ = std::move(workers.bars_);
        }
    }
    wake_.notify_all();
    surplus.finish();
}

void IdleBatchWorkers::lend(BatchWorkers& workers) {
    std::unique_ptr<BatchWorkers::BarsHandOut> kept_bars;
    std::filesystem::path executable;
    try {
        executable = worker_executable();
    } catch (const BatchError&) {
        // The batch meets the same failure when it starts its own.
    }
    BatchWorkers::BarsHandOut* const into = workers.bars_.get();
    WorkerPool stale;
    {
        const std::lock_guard lock(mutex_);
        // Workers of another program than the one now chosen are not what anyone asks for.
        std::erase_if(parked_->workers(), [&](Worker& w) {
            if (w.executable == executable) return false;
            stale.workers().push_back(std::move(w));
            return true;
        });
        // Their interpreters took in one version of one class's code: the caller gets them only
        // for that same code.
        if (into && !into->code_version.empty() && into->code_version == parked_code_) {
            for (Worker& w : parked_->workers()) workers.pool().workers().push_back(std::move(w));
            parked_->workers().clear();
            kept_bars.swap(parked_bars_);
        }
    }
    stale.finish();
    // A caller that shares its bars and has no file yet takes the kept one, checked against the
    // store before its first use.
    if (kept_bars && !into->folder && !into->file) {
        kept_bars->ref = std::move(into->ref);
        kept_bars->code_version = std::move(into->code_version);
        kept_bars->symbol = std::move(into->symbol);
        kept_bars->timeframe = std::move(into->timeframe);
        kept_bars->recheck_store = true;
        workers.bars_ = std::move(kept_bars);
    }
}

std::size_t IdleBatchWorkers::size() const {
    const std::lock_guard lock(mutex_);
    return parked_->workers().size();
}

void IdleBatchWorkers::release() {
    WorkerPool ending;
    std::unique_ptr<BatchWorkers::BarsHandOut> bars;
    {
        const std::lock_guard lock(mutex_);
        ending.workers().swap(parked_->workers());
        bars.swap(parked_bars_);
    }
    ending.finish();
}

void IdleBatchWorkers::expire_loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (parked_->workers().empty()) {
            wake_.wait(lock);
            continue;
        }
        wake_.wait_until(lock, deadline_);
        if (stopping_ || parked_->workers().empty() || std::chrono::steady_clock::now() < deadline_) continue;
        WorkerPool expired;
        expired.workers().swap(parked_->workers());
        std::unique_ptr<BatchWorkers::BarsHandOut> bars;
        bars.swap(parked_bars_);
        lock.unlock();
        expired.finish();
        bars.reset();
        lock.lock();
    }
}

namespace {

WorkerRequestHandler& worker_request_handler() {
    static WorkerRequestHandler handler;
    return handler;
}

// The request of a {"request": ...} line, or null for any other line.
ojson request_of(const std::string& line) {
    if (line.rfind("{\"request\"", 0) != 0) return nullptr;
    ojson message = ojson::parse(line, nullptr, false);
    if (!message.is_object() || !message.contains("request")) return nullptr;
    return std::move(message["request"]);
}

}  // namespace

void set_worker_request_handler(WorkerRequestHandler handler) { worker_request_handler() = std::move(handler); }

ojson ask_fresh_worker(const ojson& request, std::chrono::milliseconds limit, const WorkerNoteWait& on_note) {
    WorkerPool pool;
    pool.spawn(worker_executable());
    Worker& w = pool.workers().front();
    {
        // The fork server stays for the next request, which then skips its start.
        static std::mutex kept_mutex;
        static std::shared_ptr<detail::WorkerForkServer> kept;
        const std::lock_guard lock(kept_mutex);
        if (w.fork_server) kept = w.fork_server;
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<std::string> answer;
    bool timed_out = false;
    if (send_all(w.fd(), common::dump_tight(ojson{{"request", request}}) + "\n")) {
        std::string line;
        for (;;) {
            // An answer past the cap is no answer a caller could use.
            const workers::LineRead got = w.reader->next(line, deadline);
            if (got == workers::LineRead::timed_out) timed_out = true;
            if (got != workers::LineRead::line) break;
            if (!line.starts_with(WORKER_NOTE_START)) {
                answer = std::move(line);
                break;
            }
            if (!on_note) continue;
            const ojson note = ojson::parse(line, nullptr, false);
            const ojson what = note.is_object() ? note.value("note", ojson()) : ojson();
            if (const auto wait = on_note(what)) deadline = std::chrono::steady_clock::now() + *wait;
        }
    }
    // A worker that answered a request has nothing left to save and is never kept; one that did
    // not is killed with its group.
    pool.clear();
    if (!answer) {
        throw BatchError(timed_out ? "El proceso de trabajo no respondió a tiempo."
                                   : "El proceso de trabajo terminó sin responder.");
    }
    ojson parsed = ojson::parse(*answer, nullptr, false);
    if (parsed.is_discarded()) throw BatchError("El proceso de trabajo dio una respuesta que no es JSON.");
    return parsed;
}

int serve_batch_worker(const StrategyClassLoader& load_class) {
    workers::WorkerChannel channel;
    if (!workers::take_worker_channel("proceso de trabajo", 3, channel)) return 2;
    // One job at a time here, with a worker of its own on each core beside us.
    data::set_shared_store_engine_threads(1);
    const int protocol_in = channel.in;
    const int protocol_out = channel.out;

    // What the parent sent last counts even without its end.
    workers::LineReader reader(protocol_in, kMaxWorkerInputLine, true);
    // Every call into strategy code is told to the parent, which holds its limits.
    RunLineWriter run_lines(protocol_out);
    const WatchedRuns watched(run_lines);
    WorkerKeep keep(load_class);
    std::string line;
    for (workers::LineRead got; (got = reader.next(line)) != workers::LineRead::ended;) {
        if (got == workers::LineRead::too_long) {
            // A job too long to take still gets its answer, so the parent's count holds.
            BatchJobSummary refused;
            refused.run_id = "?";
            refused.error = "Mensaje demasiado largo para el proceso de trabajo.";
            if (!send_all(protocol_out, summary_line(std::move(refused)))) return 1;
            continue;
        }
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (line == WORKER_FORGET_LINE) {
            keep.forget();
            continue;
        }
        if (line.starts_with(WORKER_PREPARE_START)) {
            keep.prepare(line);
            continue;
        }
        if (const ojson request = request_of(line); !request.is_null()) {
            std::string answer;
            try {
                const WorkerNoteFn note = [protocol_out](const ojson& what) {
                    workers::write_all(protocol_out, common::dump_tight(ojson{{"note", what}}) + "\n");
                };
                answer = worker_request_handler() ? worker_request_handler()(request, note)
                                                  : common::dump_tight(ojson{{"error", "petición desconocida"}});
            } catch (const std::exception& e) {
                answer = common::dump_tight(ojson{{"error", e.what()}});
            }
            if (!send_all(protocol_out, answer + "\n")) return 1;
            continue;
        }
        const std::string text = summary_line(answer_job(line, keep, run_lines));
        if (!send_all(protocol_out, text)) return 1;
    }
    return 0;
}

}  // namespace corvane::engine
