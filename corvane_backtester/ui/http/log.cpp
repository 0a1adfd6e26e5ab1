/*
 * Routes the HTTP layer's messages and exceptions to the logger named by kServerLoggerName,
 * leaving logger lookup and exception formatting to the logging module.
 */
#include "corvane_backtester/ui/http/log.hpp"

#include <spdlog/spdlog.h>

#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::http::detail {

std::shared_ptr<spdlog::logger> server_logger() { return logging::get_logger(kServerLoggerName); }

std::string describe_exception(std::exception_ptr error) { return logging::describe_exception(error); }

void log_error(const std::string& message, std::exception_ptr error) {
    logging::log_exception(*server_logger(), spdlog::level::err, message, error);
}

// The text is passed as an argument, not as the format string, so braces in it stay literal.
void log_warning(const std::string& message) { server_logger()->warn("{}", message); }

}  // namespace corvane::http::detail
