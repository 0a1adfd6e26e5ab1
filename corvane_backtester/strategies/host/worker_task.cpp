#include "corvane_backtester/strategies/host/worker_task.hpp"

#include <iostream>

#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/engine/worker_process.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"

namespace corvane::strategies {

namespace {

// A fork server starts the interpreter and registers the built-in strategies before its first
// fork, so that every worker forked from it finds them loaded.
engine::WorkerForkHooks interpreter_fork_hooks() {
    engine::WorkerForkHooks hooks;
    hooks.prepare = [] { register_builtin_strategies_package(); };
    hooks.before_fork = before_interpreter_fork;
    hooks.after_fork_in_parent = after_interpreter_fork_in_parent;
    hooks.after_fork_in_child = after_interpreter_fork_in_child;
    return hooks;
}

}  // namespace

int serve_worker_task(const std::vector<std::string>& args) {
    // Batch workers take no further arguments; anything else is not a task of ours.
    if (args.size() == 1) return engine::serve_batch_worker(load_strategy_class);
    if (args.size() == 2 && args[1] == engine::WORKER_FORK_SERVER_TASK) {
        return engine::serve_worker_fork_server(interpreter_fork_hooks(), load_strategy_class);
    }
    // A code-lab worker runs one model-written strategy, confined.
    if (args.size() == 2 && args[1] == CODE_LAB_WORKER_TASK) return serve_code_lab_worker();
    std::cerr << "tarea de proceso auxiliar desconocida: " << args.at(1) << "\n";
    return 2;
}

}  // namespace corvane::strategies
