/*
 * Chooses the program to start as a batch worker: a path set earlier wins, otherwise one is
 * derived from this process's own binary. The override is shared by the whole process and guarded
 * by a mutex.
 */
#include "corvane_backtester/engine/worker_executable.hpp"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "corvane_backtester/engine/batch.hpp"

namespace corvane::engine {

namespace {

std::mutex g_executable_mutex;
std::optional<std::filesystem::path> g_executable;

}  // namespace

void set_worker_executable(std::filesystem::path executable) {
    std::lock_guard lock(g_executable_mutex);
    if (executable.empty()) {
        g_executable.reset();
    } else {
        g_executable = std::move(executable);
    }
}

std::filesystem::path worker_executable() {
    {
        // The lock covers only the copy of the path; the file system is read after it is released.
        std::lock_guard lock(g_executable_mutex);
        if (g_executable) return *g_executable;
    }
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) {
        throw BatchError(
            "No se pudo determinar el ejecutable del programa para los procesos de trabajo: " + ec.message() + ".");
    }
    return default_worker_executable(self);
}

std::filesystem::path default_worker_executable(const std::filesystem::path& self) {
    std::filesystem::path beside = self.parent_path() / std::string(WORKER_PROGRAM_NAME);
    std::error_code ec;
    // The error code makes a failed lookup count as no file instead of throwing; a file that
    // cannot be executed also falls back to `self`.
    if (std::filesystem::is_regular_file(beside, ec) && ::access(beside.c_str(), X_OK) == 0) return beside;
    return self;
}

}  // namespace corvane::engine
