#include "corvane_backtester/strategies/host/user_code_confinement.hpp"

#include <pybind11/pybind11.h>

#include <cstdio>
#include <limits>
#include <string>
#include <system_error>

#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/strategies/host/discovery.hpp"
#include "corvane_backtester/strategies/host/python_host.hpp"

namespace corvane::strategies {

namespace fs = std::filesystem;
namespace py = pybind11;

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
    if (!ec) out.push_back(self.parent_path());
    PythonHost::instance();
    py::gil_scoped_acquire gil;
    for (const py::handle entry : py::module_::import("sys").attr("path")) {
        const std::string p = py::str(entry).cast<std::string>();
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
    constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
    LabSandboxLimits limits;
    limits.address_space_bytes = unlimited;
    limits.cpu_seconds = unlimited;
    limits.open_files = 1024;
    limits.file_size_bytes = unlimited;
    LabSandboxReport report;
    apply_lab_sandbox(paths, limits, report);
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
