/*
 * Measures the disk use of a folder tree with a stack of pending directories, and words the
 * failure of a run over its quota.
 */
#include "corvane_backtester/engine/run_folder_quota.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <vector>

namespace corvane::engine {

namespace fs = std::filesystem;

std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    std::vector<fs::path> pending = {folder};
    while (!pending.empty()) {
        const fs::path dir = std::move(pending.back());
        pending.pop_back();
        std::error_code ec;
        // The error_code forms do not throw: a directory that cannot be read ends this loop only.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            // A 10-byte file holding eight blocks counts 4096.
            total += std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size),
                                             static_cast<std::uint64_t>(st.st_blocks) * 512u);
            if (S_ISDIR(st.st_mode)) pending.push_back(it->path());
        }
    }
    return total;
}

std::string folder_quota_message(std::uint64_t quota_bytes) {
    // The shift drops any part of a megabyte.
    return "La ejecución superó el límite de espacio de su carpeta (" + std::to_string(quota_bytes >> 20) + " MB).";
}

}  // namespace corvane::engine
