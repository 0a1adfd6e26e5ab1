#pragma once

// Operating-system confinement of a code-lab worker, the process that runs model-written
// strategy code. Layered so that each holds where the kernel offers it and a missing one never
// stops the run: a network namespace of its own, resource limits, no new privileges, no
// capabilities, Landlock (reads only beneath the listed folders, writes only beneath the run's
// folder, no TCP, no signals or abstract sockets outside the worker) and a seccomp filter (no
// socket creation, no process spawning, no program execution, no tracing or mounting, no change
// to any file's modes, owners, times or extended attributes, no typing into a terminal, signals
// only to itself).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::workers {

// AddressSanitizer reserves terabytes of shadow memory at start-up: under it an address-space
// limit would end every worker, so that one limit is left out (and reported as skipped).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kLabAddressSpaceLimitHolds = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kLabAddressSpaceLimitHolds = false;
#else
inline constexpr bool kLabAddressSpaceLimitHolds = true;
#endif
#else
inline constexpr bool kLabAddressSpaceLimitHolds = true;
#endif

struct LabSandboxLimits {
    std::uint64_t address_space_bytes = 4ULL << 30;
    std::uint64_t cpu_seconds = 600;
    std::uint64_t open_files = 256;
    std::uint64_t file_size_bytes = 256ULL << 20;
};

struct LabSandboxPaths {
    std::vector<std::filesystem::path> read_only;  // folders and files the worker may read
    std::vector<std::filesystem::path> writable;   // folders it may also write beneath
};

// Which layers hold, by name ("network_namespace", "rlimits", "no_new_privs", "capabilities",
// "landlock", "seccomp"); skipped ones carry the reason.
struct LabSandboxReport {
    std::vector<std::string> applied;
    std::vector<std::string> skipped;
};

// The layers of `report` that were skipped for a reason other than a build that cannot hold
// them (the address-space limit under AddressSanitizer), each with its reason.
std::vector<std::string> missing_lab_layers(const LabSandboxReport& report);

// Must run while the process is still single-threaded (a user namespace needs it): a fresh
// network namespace, as root directly, otherwise inside a new user namespace.
void enter_lab_network_namespace(LabSandboxReport& report);

// The remaining layers, once start-up is over: after this the process can no longer open new
// sockets, start processes or reach files outside `paths`.
void apply_lab_sandbox(const LabSandboxPaths& paths, const LabSandboxLimits& limits, LabSandboxReport& report);

}  // namespace corvane::workers
