#pragma once

// Which program is started as a batch worker.

#include <filesystem>
#include <string_view>

namespace corvane::engine {

// The worker program installed beside the application's binary.
inline constexpr std::string_view WORKER_PROGRAM_NAME = "corvane_backtester_worker";

// The executable started as worker: by default (an empty path restores it) the worker program
// beside this process's own binary, or that binary itself where there is none.
void set_worker_executable(std::filesystem::path executable);
std::filesystem::path worker_executable();
// The default for a process whose binary is `self`.
std::filesystem::path default_worker_executable(const std::filesystem::path& self);

}  // namespace corvane::engine
