// Entry point. A process started as a worker of our own process pool runs its task and never
// reaches the shell.
#include <iostream>
#include <string>
#include <vector>

#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/strategies/host/worker_task.hpp"
#include "corvane_backtester/ui/app.hpp"
#include "corvane_backtester/ui/market_data/data_cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == corvane::engine::WORKER_ARGUMENT)
        return corvane::strategies::serve_worker_task(args);
    // The long imports run from a terminal without starting the shell.
    if (!args.empty() && corvane::ui::is_data_cli_command(args.front())) {
        return corvane::ui::run_data_cli(args, std::cout, std::cerr);
    }
    const corvane::ui::ShellCommandLine command_line = corvane::ui::parse_shell_options(args, std::cout, std::cerr);
    if (command_line.exit_code) return *command_line.exit_code;
    return corvane::ui::main(command_line.options);
}
