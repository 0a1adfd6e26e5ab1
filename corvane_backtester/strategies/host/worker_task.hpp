#pragma once

// The tasks of a worker process of our own: "--worker" alone serves backtest batches, "--worker
// code-lab" runs one confined code-lab strategy. The application and its worker program, which
// loads none of the window's libraries, both start their workers here.

#include <string>
#include <vector>

namespace corvane::strategies {

// `args` without the program name, the first one WORKER_ARGUMENT; answers the exit code.
int serve_worker_task(const std::vector<std::string>& args);

}  // namespace corvane::strategies
