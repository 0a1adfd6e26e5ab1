#pragma once

// The confinement of a worker process that runs strategy code we did not ship (the user
// strategies folder, promoted code-lab candidates). It reads the interpreter, the program, the
// built-in strategies and the folders it is given; it writes only beneath its own scratch
// folders; it opens no socket (so no network, no credential store and no session bus), starts
// no process, changes no file's metadata and holds no capability. A refused call fails with an
// error the strategy code can catch. As for the code lab's candidates, its memory, processor
// time and file sizes are bounded (far above what a run of a trader's own code needs, below what
// the machine has), and so is what its run's folder holds (run_folder_quota.hpp): code gone wrong
// ends its own run, with a message that names the bound, instead of the machine's memory or disk.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "corvane_backtester/workers/lab_sandbox.hpp"

namespace corvane::strategies {

// The confinement's parts, as the strategy host names them.
using workers::apply_lab_sandbox;
using workers::enter_lab_network_namespace;
using workers::kLabAddressSpaceLimitHolds;
using workers::LabSandboxLimits;
using workers::LabSandboxPaths;
using workers::LabSandboxReport;
using workers::missing_lab_layers;

struct UserCodeRoots {
    std::vector<std::filesystem::path> readable;  // beside the interpreter, program and built-ins
    std::vector<std::filesystem::path> writable;
};

// What every confined worker reads: the system's libraries and the interpreter's, the program's
// folder, the built-in strategies, its own /proc entries and the processor facts the data engine
// reads.
std::vector<std::filesystem::path> confined_worker_readable_paths();

// Confines this process for good. The layers that could not be applied are named on stderr,
// which the application keeps in its log; the code still runs with the ones that applied.
LabSandboxReport confine_for_user_code(const UserCodeRoots& roots);

// The address space a user strategy's worker may take: two gigabytes below the machine's memory,
// at most three and at least one.
std::uint64_t user_code_address_space_bytes();

// The Spanish text of a failure that a bound of confine_for_user_code caused (the memory, the
// size of a file), naming the bound; empty for any other failure, and before the confinement.
std::string user_code_limit_text(const std::exception& failure);

}  // namespace corvane::strategies
