#include "corvane_backtester/engine/batch_worker.hpp"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/data/store.hpp"
#include "corvane_backtester/engine/errors.hpp"
#include "corvane_backtester/engine/history.hpp"
#include "corvane_backtester/engine/metrics.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/run_lines.hpp"
#include "corvane_backtester/engine/strategy_limits.hpp"
#include "corvane_backtester/engine/strategy_trace.hpp"
#include "corvane_backtester/workers/line_channel.hpp"
#include "corvane_backtester/workers/worker_channel.hpp"

namespace corvane::engine {

using common::ojson;

namespace {

using workers::send_all;

// The longest line a worker takes from its parent (a job carries its whole batch's folders and
// catalogue).
constexpr std::size_t kMaxWorkerInputLine = 1u << 30;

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

WorkerFailureText& worker_failure_text() {
    static WorkerFailureText text;
    return text;
}

// The failure's text as the program words it, else its own.
std::string failure_text(const std::exception& e) {
    std::string text = worker_failure_text() ? worker_failure_text()(e) : std::string();
    return text.empty() ? std::string(e.what()) : text;
}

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
        failed(failure_text(e));
        if (std::string trace = strategy_trace_of(e); !trace.empty()) s.traceback = std::move(trace);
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
        summary.traceback.reset();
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

void set_worker_failure_text(WorkerFailureText text) { worker_failure_text() = std::move(text); }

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
                    send_all(protocol_out, common::dump_tight(ojson{{"note", what}}) + "\n");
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
