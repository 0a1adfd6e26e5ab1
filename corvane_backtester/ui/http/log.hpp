#pragma once

// Logging seam of the HTTP layer (not part of the public API).

#include <exception>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

namespace corvane::http::detail {

inline constexpr const char* kServerLoggerName = "corvane_backtester.server";

std::shared_ptr<spdlog::logger> server_logger();
// "Type: what" of any exception, for logs only.
std::string describe_exception(std::exception_ptr error);
void log_error(const std::string& message, std::exception_ptr error);
void log_warning(const std::string& message);

}  // namespace corvane::http::detail
