// The worker program installed beside the application: the same worker tasks, without the
// window's and the web view's libraries, which a worker never uses and would otherwise load and
// link at every start.
#include <iostream>
#include <string>
#include <vector>

#include "corvane_backtester/engine/batch.hpp"
#include "corvane_backtester/strategies/host/worker_task.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args.front() == corvane::engine::WORKER_ARGUMENT) {
        return corvane::strategies::serve_worker_task(args);
    }
    std::cerr << "Este programa solo se ejecuta como proceso de trabajo de Corvane Backtester.\n";
    return 2;
}
