// The code lab's worker side: what runs inside the lab worker, which forks the confined process
// that runs the candidate and makes its decisions with an engine of its own.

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
#include "corvane_backtester/workers/descriptors.hpp"
#include "corvane_backtester/workers/errors.hpp"
#include "corvane_backtester/workers/lifeline.hpp"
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

// The one job line (it counts without its end too); empty at end of input or past the cap.
std::string read_job_line(int fd) {
    workers::LineReader reader(fd, 1u << 30, true);
    std::string line;
    return reader.next(line) == workers::LineRead::line ? line : std::string();
}

std::uint64_t limit_of(const ojson& limits, const char* key, std::uint64_t fallback) {
    const auto it = limits.find(key);
    if (it == limits.end() || !it->is_number_unsigned()) return fallback;
    return it->get<std::uint64_t>();
}

// What the confined worker may still read: the interpreter, the program, and the data root when
// the run has no bars of its own (those are read before the confinement).
std::vector<fs::path> lab_readable_paths(const std::optional<fs::path>& data_root) {
    std::vector<fs::path> out = confined_worker_readable_paths();
    if (data_root) out.push_back(*data_root);
    return out;
}

struct LabJob {
    engine::BacktestJob job;
    std::string source;
    LabSandboxLimits limits;
};

LabJob parse_lab_job(const std::string& line) {
    const ojson message = ojson::parse(line);
    if (!message.is_object() || !message.contains("job") || !message.contains("source") ||
        !message["source"].is_string()) {
        throw engine::InvalidArgumentError(
            "Mensaje no válido para el proceso de trabajo: se esperaba {\"job\": ..., \"source\": ...}");
    }
    LabJob out{engine::backtest_job_from_dict(message["job"]), message["source"].get<std::string>(), {}};
    const ojson limits = message.value("limits", ojson::object());
    LabSandboxLimits& l = out.limits;
    l.address_space_bytes = limit_of(limits, "address_space_bytes", l.address_space_bytes);
    l.cpu_seconds = limit_of(limits, "cpu_seconds", l.cpu_seconds);
    l.open_files = limit_of(limits, "open_files", l.open_files);
    l.file_size_bytes = limit_of(limits, "file_size_bytes", l.file_size_bytes);
    return out;
}

engine::SymbolSpecMap lab_catalogue() {
    engine::SymbolSpecMap out;
    for (const config::SymbolSpec& spec : *config::load_symbols()) out.emplace(spec.symbol(), spec);
    return out;
}

// In the candidate's process, after its confinement: check, load, find the class and run it, every
// decision it makes written to `writer`. Never raises.
engine::BatchJobSummary run_candidate(const LabJob& lab, const engine::SymbolSpecMap& specs,
                                      std::vector<engine::ParamRange>& ranges, engine::SharedBars* bars,
                                      DecisionWriter& writer) {
    engine::BatchJobSummary s;
    s.run_id = std::string(ITERATION_RUN_ID);
    try {
        validate_generated_code(lab.source);
        engine::StrategyClassPtr cls;
        {
            py::gil_scoped_acquire gil;
            try {
                py::dict& helpers = code_lab_helpers();
                py::object ns = helpers["load_candidate"](py::str(lab.source));
                py::tuple found = helpers["strategy_class_of"](ns);
                if (found[0].is_none()) throw SandboxViolationError(found[1].cast<std::string>());
                cls = pyhost::wrap_strategy_class(py::reinterpret_borrow<py::object>(found[0]), "");
            } catch (py::error_already_set& e) {
                pyhost::rethrow_python_error(e);
            }
        }
        ranges = engine::param_ranges_from_strategy(*cls);
        engine::run_backtest(*writer.recording(cls), lab.job.params.value_or(engine::ParamOverrides{}), lab.job.config,
                             lab.job.data_root, specs, {}, std::nullopt, std::nullopt, std::nullopt, bars);
        s.ok = true;
    } catch (const std::exception& e) {
        s.ok = false;
        s.error = e.what();
        s.error_type = lab_error_type(e);
    }
    return s;
}

// The end of the candidate's run as its stream carries it: only whether it failed, and how.
ojson candidate_end(const engine::BatchJobSummary& s, const std::vector<engine::ParamRange>& ranges) {
    ojson end = ojson::object();
    end["ok"] = s.ok;
    if (!s.ok) {
        end["error"] = s.error.value_or("");
        end["error_type"] = s.error_type.value_or("RuntimeError");
    }
    return ojson{{"end", std::move(end)}, {"param_ranges", lab_ranges_json(ranges)}};
}

std::string end_text(const ojson& end, const char* key, const char* fallback) {
    const auto it = end.find(key);
    return it != end.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

// In the engine's process: the same run, making the candidate's decisions as its stream brings
// them, then stored. The candidate's own failure is the run's. `ended` turns false when the stream
// broke off without an end (the candidate's process died). Never raises.
engine::BatchJobSummary replay_candidate(const LabJob& lab, const engine::SymbolSpecMap& specs,
                                         std::atomic<double>* cell, std::vector<engine::ParamRange>& ranges,
                                         engine::SharedBars* bars, DecisionReader& reader, bool& ended) {
    engine::BatchJobSummary s;
    s.run_id = std::string(ITERATION_RUN_ID);
    s.strategy_name = lab.job.strategy_cls.class_name;
    s.symbol = lab.job.config.symbol.value_or("");
    std::optional<engine::RunResult> result;
    std::exception_ptr failure;
    try {
        const engine::StrategyClassPtr cls = reader.replaying();
        engine::ProgressFn progress;
        if (cell != nullptr) progress = [cell](double f) { cell->store(f, std::memory_order_relaxed); };
        result =
            engine::run_backtest(*cls, lab.job.params.value_or(engine::ParamOverrides{}), lab.job.config,
                                 lab.job.data_root, specs, progress, std::nullopt, std::nullopt, std::nullopt, bars);
    } catch (const RecordedRunEnded&) {
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    const std::optional<ojson> end = reader.end();
    ended = end.has_value();
    if (!end) return s;
    ranges = lab_ranges_from_json(end->value("param_ranges", ojson::array()));
    const ojson& recorded = (*end)["end"];
    try {
        if (recorded.value("ok", ojson()) != ojson(true)) {
            s.ok = false;
            s.error = end_text(recorded, "error", "");
            s.error_type = end_text(recorded, "error_type", "RuntimeError");
            return s;
        }
        if (failure) std::rethrow_exception(failure);
        if (!result) throw engine::StrategyError("la ejecución del código terminó sin llegar al final");
        s.strategy_name = result->strategy_name;
        s.symbol = result->symbol;
        if (lab.job.results_root) {
            try {
                // The store takes only well-formed run ids; the folder then takes its fixed name.
                const fs::path stored = engine::persist(*result, *lab.job.results_root);
                const fs::path target = *lab.job.results_root / std::string(ITERATION_RUN_ID);
                fs::remove_all(target);
                fs::rename(stored, target);
                s.result_dir = target.string();
            } catch (const std::exception& e) {
                // A run that cannot be stored still counts; readers treat a partial folder as absent.
                std::fprintf(stderr, "proceso de laboratorio: no se pudo guardar la ejecución: %s\n", e.what());
            }
        }
        s.metrics = engine::to_dict(result->metrics);
        s.strategy_params = engine::params_to_json(result->strategy_params);
        s.ok = true;
    } catch (const std::exception& e) {
        s.ok = false;
        s.error = e.what();
        s.error_type = lab_error_type(e);
        s.metrics.reset();
        s.result_dir.reset();
        s.strategy_params.reset();
    }
    return s;
}

// The process that runs the candidate's code, forked from the worker once the job is read: it has
// the loaded interpreter and the run's bars, and of our descriptors only its standard streams, the
// writing end of its decisions on fd 3 and its lifeline on fd 4. The worker keeps the engine, the
// answer channel and the lifeline's other end: its confinement keeps its death's signal from
// reaching the candidate, so the candidate watches that end instead.
class CandidateProcess {
public:
    static constexpr int kStreamFd = 3;
    static constexpr int kLifelineFd = 4;

    CandidateProcess() = default;
    CandidateProcess(const CandidateProcess&) = delete;
    CandidateProcess& operator=(const CandidateProcess&) = delete;
    // Whatever way the run ended, the candidate's process ends too (at its next write, when it
    // is still running) and is reaped.
    ~CandidateProcess() { wait(); }

    // Forks; answers true in the child, which is gone with the worker whatever ends it. A fork
    // that fails raises.
    bool fork() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2: " + lab_errno_text(errno));
        workers::Lifeline lifeline;
        before_interpreter_fork();
        bool in_child = false;
        try {
            lifeline = workers::make_lifeline();
            in_child = workers::ChildProcess::fork(process_);
        } catch (const std::exception&) {
            after_interpreter_fork_in_parent();
            for (const int fd : {ends[0], ends[1], lifeline.parent_end, lifeline.child_end}) {
                if (fd >= 0) ::close(fd);
            }
            throw;
        }
        if (in_child) {
            after_interpreter_fork_in_child();
            if (::dup2(ends[1], kStreamFd) < 0 || ::dup2(lifeline.child_end, kLifelineFd) < 0) ::_exit(2);
            workers::close_descriptors_from(kLifelineFd + 1);
            return true;
        }
        after_interpreter_fork_in_parent();
        ::close(ends[1]);
        ::close(lifeline.child_end);
        fd_ = ends[0];
        lifeline_ = lifeline.parent_end;
        return false;
    }

    int stream() const { return fd_; }

    // Closes the stream and reaps the process; answers its wait status. A candidate that ended
    // keeps its status; one still running ends now (its lifeline) rather than at its next write.
    int wait() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        if (lifeline_ >= 0) ::close(lifeline_);
        lifeline_ = -1;
        process_.wait();
        return process_.status().raw;
    }

private:
    workers::ChildProcess process_;
    int fd_ = -1;
    int lifeline_ = -1;
};

// This process ends as the candidate's did, so that its parent reads the same end.
int end_as(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        ::signal(sig, SIG_DFL);
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ::kill(::getpid(), sig);
        return 128 + sig;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Model-written code runs only where every layer holds.
void require_every_lab_layer(const LabSandboxReport& report) {
    const std::vector<std::string> missing = missing_lab_layers(report);
    if (missing.empty()) return;
    std::string text;
    for (const std::string& s : missing) text += (text.empty() ? "" : "; ") + s;
    throw SandboxViolationError(
        "El laboratorio no ejecuta código generado en esta máquina: falta una capa de aislamiento: " + text + ".");
}

// The candidate's side: confined further (it writes nowhere), then the run, its decisions and its
// end written to the stream. Answers the process's exit code.
int serve_candidate(const LabJob& lab, const engine::SymbolSpecMap& specs, engine::SharedBars* bars,
                    const std::vector<fs::path>& readable, LabSandboxReport report) {
    DecisionWriter writer(CandidateProcess::kStreamFd);
    engine::BatchJobSummary summary;
    summary.run_id = std::string(ITERATION_RUN_ID);
    std::vector<engine::ParamRange> ranges;
    try {
        LabSandboxPaths paths;
        paths.read_only = readable;
        apply_lab_sandbox(paths, lab.limits, report);
        // Started confined, as everything else in here runs.
        workers::watch_lifeline(CandidateProcess::kLifelineFd);
        {
            py::gil_scoped_acquire gil;
            try {
                code_lab_helpers()["install_import_guard"]();
            } catch (py::error_already_set& e) {
                pyhost::rethrow_python_error(e);
            }
        }
        require_every_lab_layer(report);
        summary = run_candidate(lab, specs, ranges, bars, writer);
    } catch (const std::exception& e) {
        summary.ok = false;
        summary.error = e.what();
        summary.error_type = lab_error_type(e);
    }
    return writer.finish(candidate_end(summary, ranges)) ? 0 : 1;
}

bool is_parse_task(const std::string& line) {
    const ojson message = ojson::parse(line, nullptr, false);
    return message.is_object() && message.value("task", "") == "parse";
}

std::string summary_text(const engine::BatchJobSummary& summary, const std::vector<engine::ParamRange>& ranges = {}) {
    try {
        ojson line = ojson{{"summary", engine::to_dict(summary)}};
        if (!ranges.empty()) line["param_ranges"] = lab_ranges_json(ranges);
        return common::dump_tight(line) + "\n";
    } catch (const std::exception& e) {
        engine::BatchJobSummary failed;
        failed.run_id = std::string(ITERATION_RUN_ID);
        failed.error = std::string("No se pudo enviar el resultado: ") + e.what();
        failed.error_type = "ValueError";
        return common::dump_tight(ojson{{"summary", engine::to_dict(failed)}}) + "\n";
    }
}

// Only parses: confined like a run, with nothing to write.
int answer_parse_task(const std::string& line, LabSandboxReport& report, int protocol_out) {
    const ojson message = ojson::parse(line);
    const std::string source = message.value("source", "");
    LabSandboxPaths paths;
    paths.read_only = lab_readable_paths(std::nullopt);
    apply_lab_sandbox(paths, LabSandboxLimits{}, report);
    engine::BatchJobSummary s;
    s.run_id = std::string(ITERATION_RUN_ID);
    try {
        py::gil_scoped_acquire gil;
        py::tuple parsed = code_lab_helpers()["parse"](py::str(source));
        s.ok = parsed[1].is_none();
        if (!s.ok) {
            s.error = "error de sintaxis: " + py::str(parsed[1]).cast<std::string>();
            s.error_type = "SyntaxError";
        }
    } catch (const std::exception& e) {
        s.ok = false;
        s.error = e.what();
        s.error_type = lab_error_type(e);
    }
    return workers::send_all(protocol_out, summary_text(s)) ? 0 : 1;
}

}  // namespace

int serve_code_lab_worker() {
    LabSandboxReport report;
    // While the process still has one thread.
    enter_lab_network_namespace(report);

    // Fd 3 is the progress cell, mapped below.
    workers::WorkerChannel channel;
    if (!workers::take_worker_channel("proceso de laboratorio", 4, channel)) return 2;
    const int protocol_in = channel.in;
    const int protocol_out = channel.out;

    std::atomic<double>* cell = nullptr;
    struct stat st {};
    if (::fstat(3, &st) == 0 && st.st_size >= static_cast<off_t>(sizeof(std::atomic<double>))) {
        void* map = ::mmap(nullptr, sizeof(std::atomic<double>), PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
        if (map != MAP_FAILED) cell = static_cast<std::atomic<double>*>(map);
    }
    ::close(3);

    engine::BatchJobSummary summary;
    summary.run_id = std::string(ITERATION_RUN_ID);
    std::vector<engine::ParamRange> ranges;
    std::optional<CandidateProcess> candidate;  // reaped after the answer
    try {
        PythonHost::instance();
        register_builtin_strategies_package();
        {
            py::gil_scoped_acquire gil;
            try {
                code_lab_helpers()["preload"]();
            } catch (py::error_already_set& e) {
                pyhost::rethrow_python_error(e);
            }
        }
        const std::string line = read_job_line(protocol_in);
        if (is_parse_task(line)) return answer_parse_task(line, report, protocol_out);
        LabJob lab = parse_lab_job(line);
        // Both runs of the job draw the same slippage.
        if (lab.job.config.slippage_mode == engine::SlippageMode::random && !lab.job.config.slippage_seed) {
            lab.job.config.slippage_seed = engine::entropy_seed();
        }
        const engine::SymbolSpecMap specs = lab_catalogue();
        // A run with bars of its own reads them now and nothing of the data root later.
        std::unique_ptr<engine::SharedBars> bars;
        if (lab.job.bars_file) {
            bars = std::make_unique<engine::SharedBars>();
            if (!engine::read_shared_bars_file(lab.job.bars_file->path, lab.job.bars_file->bytes, *bars)) {
                throw common::IoError("No se pudieron leer las velas de la ejecución: el archivo " +
                                      lab.job.bars_file->path.string() + " no es válido.");
            }
        }
        const std::vector<fs::path> readable =
            lab_readable_paths(bars ? std::nullopt : std::optional<fs::path>(lab.job.data_root));
        // The candidate's code runs in a process of its own; this one only makes its decisions.
        if (candidate.emplace().fork()) {
            if (cell != nullptr) ::munmap(cell, sizeof(std::atomic<double>));
            return serve_candidate(lab, specs, bars.get(), readable, report);
        }
        LabSandboxPaths paths;
        paths.read_only = readable;
        if (lab.job.results_root) paths.writable.push_back(*lab.job.results_root);
        apply_lab_sandbox(paths, lab.limits, report);
        require_every_lab_layer(report);
        DecisionReader reader(candidate->stream());
        bool ended = true;
        summary = replay_candidate(lab, specs, cell, ranges, bars.get(), reader, ended);
        if (!ended) return end_as(candidate->wait());
    } catch (const std::exception& e) {
        summary.ok = false;
        summary.error = e.what();
        summary.error_type = lab_error_type(e);
    }
    return workers::send_all(protocol_out, summary_text(summary, ranges)) ? 0 : 1;
}

}  // namespace corvane::strategies
