#pragma once

// File writes that must not be torn: content goes to a unique temporary sibling, is synced, and
// replaces the target in one rename.

#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::common {

// Writes content to target atomically, creating missing parent folders. On failure the
// temporary file is removed and IoError is thrown ("no se pudo escribir el archivo ...").
void write_file_atomic(const std::filesystem::path& target, std::string_view content);

// The same write in pieces, for content too large to hold whole: the pieces go to a unique
// temporary sibling that replaces target on commit(). Destroyed before commit(), it removes the
// temporary file and leaves target as it was. Failures are IoError, as for write_file_atomic.
class AtomicFileWriter {
public:
    explicit AtomicFileWriter(std::filesystem::path target);
    ~AtomicFileWriter();
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    void write(std::string_view bytes);
    void commit();

private:
    [[noreturn]] void fail(int err);

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
};

// Whole file as bytes; IoError when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// A sibling of target that no other call (of this or another process) receives:
// "<name>.<12 random hex>" + suffix in the same folder, so the final rename never crosses a
// device and two writers of one target never share a temporary file.
std::filesystem::path unique_temp_sibling(const std::filesystem::path& target, std::string_view suffix);

// Moves a fully written folder (a hidden sibling of target) into place in one rename.
// Never replaces an existing target: IoError when it exists or the rename fails, and staged is
// then left as it was.
void publish_directory_atomic(const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace corvane::common
