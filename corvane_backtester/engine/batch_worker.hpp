#pragma once

// The batch worker's side: the loop that serves the parent's lines, and what the program
// supplies it before it serves.

#include <exception>
#include <functional>
#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/batch_protocol.hpp"
#include "corvane_backtester/engine/runner.hpp"

namespace corvane::engine {

// Finds the class of a job (by its reference) inside the worker; the program supplies it, and
// confines the worker first when the class is not one that the program ships.
using StrategyClassLoader = std::function<StrategyClassPtr(const BacktestJob&)>;

// How a worker words a job's failure, in the worker: the program supplies it before it serves,
// to name the bounds it confined the strategy's code with. An empty text keeps the failure's own.
using WorkerFailureText = std::function<std::string(const std::exception& failure)>;
void set_worker_failure_text(WorkerFailureText text);

// A request other than a job, {"request": {...}} on one line, that a worker answers with one
// line of JSON (without its end), sending its notes through `note` before it; the program
// supplies the answers, in the worker, before it serves. A worker that answered one may be
// confined for it: it is never kept.
using WorkerRequestHandler = std::function<std::string(const common::ojson& request, const WorkerNoteFn& note)>;
void set_worker_request_handler(WorkerRequestHandler handler);

// The worker's main loop over its stdin and stdout; answers the exit code.
int serve_batch_worker(const StrategyClassLoader& load_class);

}  // namespace corvane::engine
