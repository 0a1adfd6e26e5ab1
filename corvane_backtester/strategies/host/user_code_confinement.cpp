/*
 * Confines the current process before user strategy code runs in it, and later explains failures
 * that its bounds caused. The paths and limits are gathered first, then handed to
 * apply_lab_sandbox, and only then are the memory and file bounds stored in two atomics. The
 * failure text is made from those atomics, where a memory bound of zero means that the process is
 * not confined.
 */
#include "corvane_backtester/strategies/host/user_code_confinement.hpp"

#include <pybind11/pybind11.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/strategies/host/errors.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"

namespace corvane::strategies {

namespace fs = std::filesystem;
namespace py = pybind11;

namespace {

// A run's own deadline ends it long before: this only bounds a worker whatever else fails.
constexpr std::uint64_t kUserCodeCpuSeconds = 6 * 3600;
constexpr std::uint64_t kUserCodeFileBytes = 256ULL << 20;

// The bounds this process was confined with; zero before.
std::atomic<std::uint64_t> g_address_space_bytes{0};
std::atomic<std::uint64_t> g_file_bytes{0};

// Shifting by 20 bits divides by 1,048,576 and drops any remainder: the file bound of 256 << 20
// bytes reads "256 MB", and 3 GB reads "3072 MB".
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

std::uint64_t user_code_address_space_bytes() {
    constexpr std::uint64_t gb = 1ULL << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it cannot tell, and 4 GB is then assumed.
    const std::uint64_t machine = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * page : 4 * gb;
    // The comparison keeps the unsigned subtraction from wrapping on a small machine. With 16 GB
    // the result is 3 GB, with 4 GB it is 2 GB, and with 2 GB or less it is 1 GB.
    return std::clamp(machine > 2 * gb ? machine - 2 * gb : 0, gb, 3 * gb);
}

std::string user_code_limit_text(const std::exception& failure) {
    const std::uint64_t memory = g_address_space_bytes.load();
    if (memory == 0) return {};
    const auto* python = dynamic_cast<const PythonError*>(&failure);
    // Memory can run out in C++ code or in Python. Matching the end of the type name also takes in
    // numpy's _ArrayMemoryError.
    if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr ||
        (python != nullptr && python->type_name().ends_with("MemoryError"))) {
        return "La estrategia superó el límite de memoria de su proceso de trabajo (" + megabytes(memory) + ").";
    }
    // A write past the file-size bound fails with EFBIG (SIGXFSZ is ignored).
    if (python != nullptr && python->type_name() == "OSError" &&
        std::string_view(python->what()).find("[Errno " + std::to_string(EFBIG) + "]") != std::string_view::npos) {
        return "La estrategia superó el tamaño máximo de un archivo (" + megabytes(g_file_bytes.load()) + ").";
    }
    return {};
}

std::vector<fs::path> confined_worker_readable_paths() {
    std::vector<fs::path> out = {"/usr",
                                 "/lib",
                                 "/lib64",
                                 "/etc/ld.so.cache",
                                 "/dev/null",
                                 "/dev/urandom",
                                 "/proc/self",
                                 "/proc/cpuinfo",
                                 "/proc/meminfo",
                                 "/sys/fs/cgroup",
                                 "/sys/devices/system/cpu",
                                 builtin_strategies_dir()};
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the program's folder is left out and the rest of the list still
    // stands.
    if (!ec) out.push_back(self.parent_path());
    // The interpreter has to exist before its GIL can be taken and sys.path read.
    PythonHost::instance();
    py::gil_scoped_acquire gil;
    for (const py::handle entry : py::module_::import("sys").attr("path")) {
        const std::string p = py::str(entry).cast<std::string>();
        // An empty entry in sys.path stands for the current directory, which is not granted this
        // way.
        if (!p.empty()) out.emplace_back(p);
    }
    return out;
}

LabSandboxReport confine_for_user_code(const UserCodeRoots& roots) {
    // Read now, while the shipped and learned catalogues are still reachable: cached from here on.
    config::load_symbols();
    LabSandboxPaths paths;
    paths.read_only = confined_worker_readable_paths();
    paths.read_only.insert(paths.read_only.end(), roots.readable.begin(), roots.readable.end());
    paths.writable = roots.writable;
    LabSandboxLimits limits;
    limits.address_space_bytes = user_code_address_space_bytes();
    limits.cpu_seconds = kUserCodeCpuSeconds;
    limits.open_files = 1024;
    limits.file_size_bytes = kUserCodeFileBytes;
    LabSandboxReport report;
    apply_lab_sandbox(paths, limits, report);
    // Stored only once the sandbox call has returned, and the memory bound last: it is the one
    // user_code_limit_text tests, so whoever sees it set also finds the file bound.
    g_file_bytes = limits.file_size_bytes;
    g_address_space_bytes = limits.address_space_bytes;
    if (!report.skipped.empty()) {
        std::string text;
        for (const std::string& s : report.skipped) text += (text.empty() ? "" : "; ") + s;
        std::fprintf(stderr,
                     "proceso de trabajo: capas de aislamiento no disponibles para la estrategia de usuario: %s\n",
                     text.c_str());
    }
    return report;
}

}  // namespace corvane::strategies
