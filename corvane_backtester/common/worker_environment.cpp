#include "corvane_backtester/common/worker_environment.hpp"

#include <string_view>

extern char** environ;

namespace corvane::common {

std::vector<std::string> worker_environment() {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8",           "LC_ALL=C.UTF-8",
                                    "PYTHONNOUSERSITE=1", "OPENBLAS_NUM_THREADS=1", "OMP_NUM_THREADS=1"};
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool folder = name == "HOME" || name == "LOCALAPPDATA" || name == "TMPDIR" ||
                            (name.starts_with("CORVANE_") && name.ends_with("_ROOT"));
        // A sanitizer build's options reach its workers too: the leak check, which the test
        // script turns off, cannot stop a worker's threads under the seccomp filter.
        const bool sanitizer = name == "ASAN_OPTIONS" || name == "UBSAN_OPTIONS" || name == "LSAN_OPTIONS";
        if (folder || sanitizer || name == "CORVANE_STRATEGY_HOOK_TIMEOUT_SECONDS") env.emplace_back(entry);
    }
    return env;
}

}  // namespace corvane::common
