// The code lab's parent side: the program starts a confined worker per run, hands it the job and
// waits for its one answer, its progress and its folder's quota.

#include "corvane_backtester/strategies/host/code_lab.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/worker_environment.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/history.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/rng.hpp"
#include "corvane_backtester/engine/run_folder_quota.hpp"
#include "corvane_backtester/engine/simulation.hpp"
#include "corvane_backtester/engine/worker_process.hpp"
#include "corvane_backtester/strategies/host/decision_stream.hpp"
#include "corvane_backtester/strategies/host/detail/code_lab_shared.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/gil_once.hpp"
#include "corvane_backtester/strategies/host/pybind_support.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
#include "corvane_backtester/strategies/host/python_sources.hpp"
#include "corvane_backtester/strategies/host/strategy_adapter.hpp"
#include "corvane_backtester/strategies/host/user_code_confinement.hpp"
#include "corvane_backtester/workers/child_process.hpp"
#include "corvane_backtester/workers/errors.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/stderr_log.hpp"
#include "corvane_backtester/workers/worker_channel.hpp"

namespace corvane::strategies {

namespace fs = std::filesystem;
namespace py = pybind11;
using common::ojson;

using detail::code_lab_helpers;
using detail::lab_errno_text;
using detail::lab_error_type;
using detail::lab_ranges_from_json;
using detail::lab_ranges_json;

namespace {

// Whole numbers as messages print them: no decimals, halves to even.
std::string whole_text(double value) { return common::fixed_text(value, 0); }

LabWorkerResult lab_failure(std::string error, std::string error_type) {
    LabWorkerResult r;
    r.ok = false;
    r.error = std::move(error);
    r.error_type = std::move(error_type);
    return r;
}

// Only what the worker needs: no session bus, no runtime folder, no user site, no secrets.
using common::worker_environment;

// One live worker; whatever way the run ends, the process is reaped and nothing stays open.
class LabWorkerProcess {
public:
    LabWorkerProcess() = default;
    LabWorkerProcess(const LabWorkerProcess&) = delete;
    LabWorkerProcess& operator=(const LabWorkerProcess&) = delete;
    ~LabWorkerProcess() {
        process_.close_channel();
        process_.kill();
        if (cell_ != nullptr) ::munmap(cell_, sizeof(std::atomic<double>));
    }

    // Empty on success, else the reason.
    std::string start(const fs::path& executable) {
        const int mem = ::memfd_create("corvane-lab-progress", MFD_CLOEXEC);
        if (mem < 0) return "memfd_create: " + lab_errno_text(errno);
        // At 4 or above, so that placing it on 3 in the child never meets itself.
        const int progress_fd = ::fcntl(mem, F_DUPFD_CLOEXEC, 4);
        ::close(mem);
        if (progress_fd < 0 || ::ftruncate(progress_fd, sizeof(std::atomic<double>)) != 0) {
            const std::string problem = "progreso: " + lab_errno_text(errno);
            if (progress_fd >= 0) ::close(progress_fd);
            return problem;
        }
        void* map = ::mmap(nullptr, sizeof(std::atomic<double>), PROT_READ | PROT_WRITE, MAP_SHARED, progress_fd, 0);
        if (map == MAP_FAILED) {
            const std::string problem = "mmap: " + lab_errno_text(errno);
            ::close(progress_fd);
            return problem;
        }
        cell_ = new (map) std::atomic<double>(0.0);

        workers::ChannelEnds ends;
        try {
            ends = workers::make_channel();
        } catch (const std::exception& e) {
            ::close(progress_fd);
            return e.what();
        }
        try {
            stderr_ = std::make_unique<workers::WorkerStderr>("proceso de laboratorio");
        } catch (const std::exception& e) {
            for (const int fd : {ends.parent_end, ends.child_end, progress_fd}) ::close(fd);
            return e.what();
        }
        workers::SpawnOptions options;
        options.executable = executable;
        options.args = {std::string(engine::WORKER_ARGUMENT), std::string(CODE_LAB_WORKER_TASK)};
        options.channel = ends.child_end;
        options.stderr_end = stderr_->child_end();
        options.fd_on_3 = progress_fd;
        options.environment = worker_environment();
        std::string problem;
        try {
            process_ = workers::ChildProcess::spawn(options);
        } catch (const workers::WorkerError& e) {
            problem = executable.string() + ": " + lab_errno_text(e.system_code());
        }
        ::close(ends.child_end);
        ::close(progress_fd);
        process_.hold_channel(ends.parent_end);
        reader_ = std::make_unique<workers::LineReader>(ends.parent_end, kMaxSummary);
        if (!problem.empty()) return problem;
        stderr_->set_pid(process_.pid());
        stderr_->start();
        return {};
    }

    bool send(std::string_view data) { return workers::send_all(process_.channel(), data); }

    enum class Wait { line, ended, timed_out };

    // Reads until a whole line, the end of the channel or the deadline.
    Wait read_line(std::chrono::steady_clock::time_point deadline, std::string& line) {
        switch (reader_->next(line, deadline)) {
            case workers::LineRead::line:
                return Wait::line;
            case workers::LineRead::timed_out:
                return Wait::timed_out;
            default:
                return Wait::ended;
        }
    }

    double progress() const { return cell_ != nullptr ? cell_->load() : 0.0; }

    // Ends the worker: terminate, `grace` to leave, then kill.
    void stop(std::chrono::milliseconds grace) { process_.stop(grace); }

    // After the channel closed: the worker leaves by itself, or is killed after `grace`.
    void finish(std::chrono::milliseconds grace) {
        process_.close_channel();
        if (!process_.wait_until(std::chrono::steady_clock::now() + grace)) process_.kill();
    }

    // The exit code, negative for a signal.
    int exit_code() const { return process_.status().code_or_signal(); }

private:
    static constexpr std::size_t kMaxSummary = 64u << 20;

    std::unique_ptr<workers::WorkerStderr> stderr_;
    workers::ChildProcess process_;
    std::unique_ptr<workers::LineReader> reader_;
    std::atomic<double>* cell_ = nullptr;
};

std::string timeout_message(double timeout_seconds, double pct) {
    return "timeout tras " + whole_text(timeout_seconds) +
           "s (código colgado, probablemente en un bucle sin cota -- "
           "alcanzó a procesar ~" +
           whole_text(pct) +
           "% del rango antes de colgarse). Revisa cualquier `while`/`for` en tu código: nunca debe depender de "
           "una condición que espere datos futuros ni recorrer un rango sin un límite fijo pequeño (usa `for k in "
           "range(1, N)` con N chico, nunca `while True` ni un contador que crezca sin tope).";
}

std::string crash_message(int code) {
    return "el proceso terminó sin resultado (código de salida " + std::to_string(code) + ")";
}

// The folder a run may write and how much it may hold.
using LabRunFolder = engine::RunFolderQuota;
using engine::folder_quota_message;
using engine::kFolderPollInterval;

// The run's bars, read here into a scratch file that the worker reads instead of the data root:
// a run sees no bar outside its own range (the out-of-sample range stays unseen while the model
// iterates). Only where the file serves the whole run: the M1 clock on stored M1 bars, of a symbol
// and timeframe the configuration names; the worker reads ticks from the store itself. Null when
// the run needs the store; a read that fails raises what the worker's own read would have raised.
std::unique_ptr<common::OwnedScratchDir> write_lab_bars_file(const engine::BacktestConfig& config,
                                                             const fs::path& data_root, engine::BacktestJob& job) {
    if (config.mode != engine::PriceMode::m1 || !config.symbol || !config.timeframe) return nullptr;
    const std::shared_ptr<const data::MarketDataStore> store = data::shared_store(data_root);
    if (store->available_years(*config.symbol, data::Granularity::m1).empty()) return nullptr;
    const fs::path parent = engine::bars_folder_parent();
    common::sweep_unowned_scratch_dirs(parent, engine::LAB_BARS_FOLDER_PREFIX);
    auto folder = std::make_unique<common::OwnedScratchDir>(parent, engine::LAB_BARS_FOLDER_PREFIX);
    engine::SharedBars bars;
    engine::simulation_bars(*store, *config.symbol, config.start, config.end, config.mode, *config.timeframe,
                            config.daily_close_hour_utc, &bars);
    const fs::path path = folder->path() / "bars.bin";
    job.bars_file = engine::SharedBarsFile{path, engine::write_shared_bars_file(bars, path)};
    return folder;
}

// Starts a worker, hands it the message and waits for its one answer. With a run folder, a run
// that fills it past its quota is killed and its folder removed.
LabWorkerResult lab_exchange(const std::string& message, double timeout_seconds,
                             const std::optional<LabRunFolder>& folder = std::nullopt) {
    LabWorkerProcess worker;
    fs::path executable;
    try {
        executable = engine::worker_executable();
    } catch (const std::exception& e) {
        return lab_failure(e.what(), "WorkerCrashed");
    }
    if (const std::string problem = worker.start(executable); !problem.empty()) {
        return lab_failure("no se pudo iniciar el proceso de trabajo: " + problem, "WorkerCrashed");
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::max(timeout_seconds, 0.0)));
    worker.send(message);  // a worker that is already gone shows as one without a result

    const auto over_quota = [&] {
        std::error_code ec;
        fs::remove_all(folder->path, ec);
        return lab_failure(folder_quota_message(folder->quota_bytes), "FolderQuotaExceeded");
    };
    std::string line;
    LabWorkerProcess::Wait got;
    for (;;) {
        const auto slice =
            folder ? std::min(deadline, std::chrono::steady_clock::now() + kFolderPollInterval) : deadline;
        got = worker.read_line(slice, line);
        if (folder && folder->over_quota()) {
            worker.stop(std::chrono::milliseconds(0));
            return over_quota();
        }
        if (got != LabWorkerProcess::Wait::timed_out || std::chrono::steady_clock::now() >= deadline) break;
    }
    if (got == LabWorkerProcess::Wait::timed_out) {
        const double pct = worker.progress() * 100.0;
        worker.stop(std::chrono::seconds(5));
        return lab_failure(timeout_message(timeout_seconds, pct), "ExecutionTimeout");
    }
    if (got == LabWorkerProcess::Wait::line) {
        try {
            const ojson answer = ojson::parse(line);
            if (answer.is_object() && answer.contains("summary")) {
                const engine::BatchJobSummary s = engine::batch_job_summary_from_dict(answer["summary"]);
                worker.finish(std::chrono::seconds(5));
                // What it wrote between the last measure and its end.
                if (folder && folder->over_quota()) return over_quota();
                LabWorkerResult r;
                r.ok = s.ok;
                r.param_ranges = lab_ranges_from_json(answer.value("param_ranges", ojson::array()));
                if (s.ok) {
                    r.metrics = s.metrics.value_or(ojson::object());
                    r.strategy_params = s.strategy_params.value_or(ojson::object());
                } else {
                    r.error = s.error.value_or("");
                    r.error_type = s.error_type.value_or("RuntimeError");
                }
                return r;
            }
        } catch (const std::exception&) {
            // an answer that is no summary is no result
        }
    }
    worker.finish(std::chrono::seconds(5));
    if (folder && folder->over_quota()) return over_quota();
    return lab_failure(crash_message(worker.exit_code()), "WorkerCrashed");
}

}  // namespace

std::optional<std::string> syntax_error_in_worker(std::string_view source, double timeout_seconds) {
    std::string message;
    try {
        message = common::dump_tight(ojson{{"task", "parse"}, {"source", std::string(source)}}) + "\n";
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    const LabWorkerResult r = lab_exchange(message, timeout_seconds);
    if (r.ok) return std::nullopt;
    return r.error;
}

LabWorkerResult run_iteration_backtest(std::string_view source, const std::optional<engine::ParamOverrides>& params,
                                       const engine::BacktestConfig& config, const fs::path& data_root,
                                       double timeout_seconds, const std::optional<fs::path>& iter_dir,
                                       const LabRunLimits& limits) {
    std::string message;
    std::optional<LabRunFolder> folder;
    std::unique_ptr<common::OwnedScratchDir> bars_folder;  // until the worker has ended
    try {
        engine::BacktestJob job;
        job.strategy_cls.module_path = "<lab_candidate>";
        job.strategy_cls.class_name = extract_strategy_class_name(source).value_or("Strategy");
        job.params = params;
        job.config = config;
        job.data_root = data_root;
        bars_folder = write_lab_bars_file(config, data_root, job);
        if (iter_dir) {
            fs::create_directories(*iter_dir);
            job.results_root = *iter_dir;
            folder = LabRunFolder{*iter_dir, limits.folder_bytes};
        }
        const double cpu = std::ceil(std::max(timeout_seconds, 0.0)) + 10.0;
        message = common::dump_tight(ojson{{"job", engine::to_dict(job)},
                                           {"source", std::string(source)},
                                           {"limits",
                                            {{"address_space_bytes", limits.address_space_bytes},
                                             {"cpu_seconds", static_cast<std::uint64_t>(cpu)},
                                             {"open_files", limits.open_files},
                                             {"file_size_bytes", limits.file_size_bytes}}}}) +
                  "\n";
    } catch (const std::exception& e) {
        return lab_failure(e.what(), lab_error_type(e));
    }

    return lab_exchange(message, timeout_seconds, folder);
}

}  // namespace corvane::strategies
