// Entry point. A process started as a worker of our own process pool runs its task and never
// reaches the shell.
#include <iostream>
#include <string>
#include <vector>

#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/strategies/host/code_lab.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/ui/app.hpp"
#include "corvane_backtester/ui/market_data/data_cli.hpp"

namespace {

int run_worker(const std::vector<std::string>& args) {
    // Batch workers take no further arguments; anything else is not a task of ours.
    if (args.size() == 1) return corvane::engine::serve_batch_worker(corvane::strategies::load_strategy_class);
    // A code-lab worker runs one model-written strategy, confined.
    if (args.size() == 2 && args[1] == corvane::strategies::CODE_LAB_WORKER_TASK) {
        return corvane::strategies::serve_code_lab_worker();
    }
    std::cerr << "tarea de proceso auxiliar desconocida: " << args[1] << "\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == corvane::engine::WORKER_ARGUMENT) return run_worker(args);
    // The long imports run from a terminal without starting the shell.
    if (!args.empty() && corvane::ui::is_data_cli_command(args.front())) {
        return corvane::ui::run_data_cli(args, std::cout, std::cerr);
    }
    return corvane::ui::main(corvane::ui::parse_shell_options(args));
}
