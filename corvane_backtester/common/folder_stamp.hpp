#pragma once

// What a reader of folders depends on, as one text that changes whenever they change.

#include <filesystem>
#include <string>
#include <vector>

namespace corvane::common {

// Every file and folder beneath the folders, with its mode, size, time of change and inode, and
// the SHA-256 of each `*.py` file's bytes (the interpreter's __pycache__ folders aside). A folder
// that cannot be read counts as empty.
std::string folders_stamp(const std::vector<std::filesystem::path>& folders);

}  // namespace corvane::common
