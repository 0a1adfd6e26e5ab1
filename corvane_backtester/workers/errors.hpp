#pragma once

#include <string>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::workers {

// A child process that could not be made, started or spoken to; `system_code` is the errno
// value behind it, 0 when none.
class WorkerError : public common::CorvaneError {
public:
    explicit WorkerError(const std::string& message, int system_code = 0)
        : common::CorvaneError(message), system_code_(system_code) {}
    int system_code() const { return system_code_; }

private:
    int system_code_;
};

}  // namespace corvane::workers
