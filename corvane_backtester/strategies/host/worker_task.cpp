#include "corvane_backtester/strategies/host/worker_task.hpp"

#include <iostream>

#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"

namespace corvane::strategies {

int serve_worker_task(const std::vector<std::string>& args) {
    // Batch workers take no further arguments; anything else is not a task of ours.
    if (args.size() == 1) return engine::serve_batch_worker(load_strategy_class);
    // A code-lab worker runs one model-written strategy, confined.
    if (args.size() == 2 && args[1] == CODE_LAB_WORKER_TASK) return serve_code_lab_worker();
    std::cerr << "tarea de proceso auxiliar desconocida: " << args.at(1) << "\n";
    return 2;
}

}  // namespace corvane::strategies
