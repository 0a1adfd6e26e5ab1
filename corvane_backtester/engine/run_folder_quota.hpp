#pragma once

// A run's folder and all it may hold at once. A worker writes its run there, and the code of a
// strategy may write there too: the parent measures the folder while it waits, and a run that
// fills it past its quota is stopped and the folder removed, so that nothing of it stays.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane::engine {

// Bytes a folder takes on disk, its entries counted as themselves: a link is not followed, and a
// sparse or preallocated file counts the larger of its length and its blocks. A folder that cannot
// be read (removed meanwhile) counts what was read of it; the walk goes on with the rest.
std::uint64_t folder_bytes(const std::filesystem::path& folder);

// "La ejecución superó el límite de espacio de su carpeta (N MB)."
std::string folder_quota_message(std::uint64_t quota_bytes);

// What the folder of one user strategy's run may hold.
inline constexpr std::uint64_t USER_RUN_FOLDER_BYTES = 512ULL << 20;

// How often the parent measures a run's folder while it waits.
inline constexpr std::chrono::milliseconds kFolderPollInterval{150};

struct RunFolderQuota {
    std::filesystem::path path;
    std::uint64_t quota_bytes = 0;

    bool over_quota() const { return folder_bytes(path) > quota_bytes; }
};

}  // namespace corvane::engine
