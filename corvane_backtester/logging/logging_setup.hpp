#pragma once

// One log for the whole process: a rotating file under the log root plus a copy on standard
// error, shared by every named logger.

#include <spdlog/common.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::logging {

inline constexpr std::uintmax_t MAX_LOG_BYTES = 5'242'880;
inline constexpr int BACKUP_COUNT = 3;
inline constexpr std::string_view LOG_FILE_NAME = "corvane.log";
inline constexpr std::string_view ROOT_LOGGER_NAME = "root";
inline constexpr std::string_view CRASH_LOGGER_NAME = "corvane_backtester.crash";

struct LogRotation {
    std::uintmax_t max_bytes = MAX_LOG_BYTES;
    int backup_count = BACKUP_COUNT;
};

// The log folder of the current run mode; creates nothing.
std::filesystem::path log_root();

// Creates the log root, points every logger (existing and future) at the rotating file and the
// console and nothing else, sets the level, and answers the log file's path. Throws when the log
// root cannot be created or the file cannot be opened. Meant for start-up, before other threads
// log: loggers made elsewhere have their sink lists swapped here.
std::filesystem::path configure_logging(spdlog::level::level_enum level = spdlog::level::info,
                                        const LogRotation& rotation = {});

// The file of the last configure_logging, if any.
std::optional<std::filesystem::path> configured_log_file();

// The named logger ("corvane_backtester.server", ...), created on first use on the current
// sinks and level. Before configure_logging the records go to standard error.
std::shared_ptr<spdlog::logger> get_logger(const std::string& dotted_name);

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL" (and "TRACE" for spdlog's extra level).
std::string_view level_name(spdlog::level::level_enum level);

// Record line: "YYYY-mm-dd HH:MM:SS LEVEL___ name: message", local time, level padded to 8.
std::unique_ptr<spdlog::formatter> make_record_formatter();

// The traceback stand-in of an exception: one "Type: message" line per exception of its
// std::nested_exception chain, the innermost cause first and the exception itself last.
std::string describe_exception(std::exception_ptr error);

// The exception's own text (what() for std::exception, else its type name).
std::string exception_text(std::exception_ptr error);

// Logs message, then the exception's description on the following lines.
void log_exception(spdlog::logger& logger, spdlog::level::level_enum level, std::string_view message,
                   std::exception_ptr error);

}  // namespace corvane::logging
