#include "corvane_backtester/strategies/host/worker_task.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/worker_process.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/strategies/host/hook_watch.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"
#include "corvane_backtester/strategies/host/strategy_listing.hpp"
#include "corvane_backtester/strategies/host/user_code_confinement.hpp"
#include "corvane_backtester/workers/child_process.hpp"

namespace corvane::strategies {

namespace {

namespace fs = std::filesystem;

// A fork server starts the interpreter and registers the built-in strategies before its first
// fork, so that every worker forked from it finds them loaded. The symbol catalogue, which a
// worker reads before it confines itself, is read again for each round of forks, so that the
// workers of a batch find it as it is then instead of each reading it on its own.
engine::WorkerForkHooks interpreter_fork_hooks() {
    engine::WorkerForkHooks hooks;
    hooks.prepare = [] { register_builtin_strategies_package(); };
    hooks.before_fork = [] {
        config::invalidate();
        try {
            config::load_symbols();
        } catch (...) {
            // Each worker meets the same failure when it reads the catalogue itself.
        }
        before_interpreter_fork();
    };
    hooks.after_fork_in_parent = after_interpreter_fork_in_parent;
    hooks.after_fork_in_child = after_interpreter_fork_in_child;
    return hooks;
}

// The folders a job reads and writes: those of its whole batch where it was sent with them.
UserCodeRoots job_roots(const engine::BacktestJob& job) {
    if (job.batch_folders) return UserCodeRoots{job.batch_folders->read, job.batch_folders->write};
    const std::vector<engine::BacktestJob> alone{job};
    const engine::BatchFolders folders = engine::batch_folders_of(alone);
    return UserCodeRoots{folders.read, folders.write};
}

bool beneath_one_of(const fs::path& path, const std::vector<fs::path>& roots) {
    const fs::path p = path.lexically_normal();
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& root) {
        const fs::path rel = p.lexically_relative(root.lexically_normal());
        return !rel.empty() && *rel.begin() != "..";
    });
}

bool covered_by(const UserCodeRoots& wanted, const UserCodeRoots& granted) {
    const auto all_beneath = [](const std::vector<fs::path>& paths, const std::vector<fs::path>& roots) {
        return std::all_of(paths.begin(), paths.end(), [&](const fs::path& p) { return beneath_one_of(p, roots); });
    };
    return all_beneath(wanted.readable, granted.readable) && all_beneath(wanted.writable, granted.writable);
}

// Built-in classes load as they are; the first class we did not ship confines the worker for
// good, with the folders of its batch. A kept worker later given a job beyond them refuses it
// rather than letting it fail at its first read.
engine::StrategyClassPtr load_job_class(const engine::BacktestJob& job) {
    static std::optional<UserCodeRoots> confined;
    if (!job.strategy_cls.package_dir.empty() || confined) {
        const UserCodeRoots roots = job_roots(job);
        if (!confined) {
            PythonHost::instance();
            register_builtin_strategies_package();
            confine_for_user_code(roots);
            confined = roots;
        } else if (!covered_by(roots, *confined)) {
            throw engine::StrategyError(
                "Este proceso de trabajo quedó aislado en las carpetas de otro lote; la "
                "estrategia " +
                job.strategy_cls.class_name + " no puede ejecutarse en él.");
        }
    }
    return load_strategy_class(job.strategy_cls);
}

}  // namespace

int serve_worker_task(const std::vector<std::string>& args) {
    // Before anything else: a worker never outlives the process that started it.
    if (!workers::tie_to_parent()) return 2;
    engine::set_worker_failure_text(user_code_limit_text);
    engine::set_worker_request_handler([](const common::ojson& request, const engine::WorkerNoteFn& note) {
        return answer_strategy_listing(request, note)
            .value_or(common::dump_tight(common::ojson{{"error", "petición desconocida para el proceso de trabajo"}}));
    });
    // A batch worker's strategy code may write lines that stand for the worker's own: a call that
    // outlives its limit stops the worker, which its parent sees without any line.
    if (args.size() == 1 || (args.size() == 2 && args[1] == engine::WORKER_FORK_SERVER_TASK)) {
        pyhost::stop_process_when_overdue();
    }
    // Batch workers take no further arguments; anything else is not a task of ours.
    if (args.size() == 1) return engine::serve_batch_worker(load_job_class);
    if (args.size() == 2 && args[1] == engine::WORKER_FORK_SERVER_TASK) {
        return engine::serve_worker_fork_server(interpreter_fork_hooks(), load_job_class);
    }
    // A code-lab worker runs one model-written strategy, confined.
    if (args.size() == 2 && args[1] == CODE_LAB_WORKER_TASK) return serve_code_lab_worker();
    std::cerr << "tarea de proceso auxiliar desconocida: " << args.at(1) << "\n";
    return 2;
}

}  // namespace corvane::strategies
