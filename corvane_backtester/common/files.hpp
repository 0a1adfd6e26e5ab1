#pragma once

// File writes that must not be torn: content goes to a unique temporary sibling, is synced, and
// replaces the target in one rename.

#include <cstdint>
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
    // Waits until the bytes written so far are on the disk (their data; the file stays commit()'s
    // to make durable). For a writer on a thread of its own, so that commit() has the last
    // stretch only to wait for.
    void sync_written();
    void commit();

private:
    [[noreturn]] void fail(int err);

    std::filesystem::path target_;
    std::filesystem::path temp_;
    int fd_ = -1;
    std::uint64_t written_ = 0;   // bytes written so far
    std::uint64_t flushing_ = 0;  // bytes whose writeback has been started
};

// Whole file as bytes; IoError when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// The same for the file `name` directly inside `folder`, a folder that another process filled
// (a code-lab candidate's run): neither the folder nor the file may be a link, and the file must
// be a regular file (no pipe, no device). IoError otherwise.
std::string read_plain_file(const std::filesystem::path& folder, std::string_view name);

// A sibling of target that no other call (of this or another process) receives:
// "<name>.<12 random hex>" + suffix in the same folder, so the final rename never crosses a
// device and two writers of one target never share a temporary file.
std::filesystem::path unique_temp_sibling(const std::filesystem::path& target, std::string_view suffix);

// Moves a fully written folder (a hidden sibling of target) into place in one rename.
// Never replaces an existing target: IoError when it exists or the rename fails, and staged is
// then left as it was.
void publish_directory_atomic(const std::filesystem::path& staged, const std::filesystem::path& target);

// Moves a fully written folder into place, replacing the target folder when there is one in one
// exchange (the old content is then removed). IoError when the move fails; target stays as it was.
void replace_directory_atomic(const std::filesystem::path& staged, const std::filesystem::path& target);

}  // namespace corvane::common

namespace corvane::common {

// A private working folder, {parent}/{prefix}{12 hex}, that its owner holds for its whole life
// through an exclusive flock on the sibling file {folder name}.lock. The lock goes with the
// process, however it ends, so a folder left by a killed owner can be told from one in use,
// by this process or any other (a worker, a second instance), and swept at the next start.
// The lock file is a sibling, not inside, so the folder can be renamed away whole (published)
// while still owned.
class OwnedScratchDir {
public:
    // Creates parent when missing, takes the lock, then creates the folder. IoError on failure.
    OwnedScratchDir(const std::filesystem::path& parent, std::string_view prefix);
    // Removes the folder (when it is still there), then the lock file.
    ~OwnedScratchDir();
    OwnedScratchDir(const OwnedScratchDir&) = delete;
    OwnedScratchDir& operator=(const OwnedScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::filesystem::path lock_path_;
    int lock_fd_ = -1;
};

// Removes, under parent, every {prefix}{12 hex} folder and its lock file that no living owner
// holds; folders and lock files of owners that are alive stay, and so does every other entry.
// Answers how many folders were removed. Never throws: what cannot be removed stays for the
// next sweep.
std::size_t sweep_unowned_scratch_dirs(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace corvane::common
