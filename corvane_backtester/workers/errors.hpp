#pragma once

#include <string>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::workers {

// A child process that could not be made, started or spoken to.
class WorkerError : public common::CorvaneError {
public:
    explicit WorkerError(const std::string& message) : common::CorvaneError(message) {}
};

}  // namespace corvane::workers
