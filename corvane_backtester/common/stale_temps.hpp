#pragma once

// Clean-up of what killed atomic writes (files.hpp) leave behind.

#include <cstddef>
#include <filesystem>

namespace corvane::common {

// Removes, anywhere under root, the temporary files that atomic writes left behind when their
// process was killed ("<name>.<12 hex>.tmp" that no writer holds locked); the file of a write
// still running, in this process or another, stays, and so does every other file. Answers how
// many were removed. Never throws: what cannot be removed stays for the next sweep.
std::size_t sweep_stale_atomic_temps(const std::filesystem::path& root);

}  // namespace corvane::common
