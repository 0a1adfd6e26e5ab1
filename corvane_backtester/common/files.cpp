#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/stale_temps.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/ids.hpp"

namespace corvane::common {

namespace fs = std::filesystem;

namespace {

// Spanish wording for the failures a trader can act on; the system text for the rest.
std::string describe_errno(int err) {
    switch (err) {
        case ENOENT:
            return "no existe el archivo o la carpeta";
        case EACCES:
        case EPERM:
            return "permiso denegado";
        case ENOSPC:
            return "no queda espacio en el disco";
        case EDQUOT:
            return "se agotó la cuota de disco";
        case EROFS:
            return "el sistema de archivos es de solo lectura";
        case EISDIR:
            return "es una carpeta";
        case ENOTDIR:
            return "una parte de la ruta no es una carpeta";
        case EEXIST:
            return "ya existe";
        case ENOTEMPTY:
            return "la carpeta de destino no está vacía";
        case ENAMETOOLONG:
            return "el nombre es demasiado largo";
        case EMFILE:
        case ENFILE:
            return "hay demasiados archivos abiertos";
        case EIO:
            return "error de entrada/salida";
        case EXDEV:
            return "origen y destino están en discos distintos";
        default:
            return std::strerror(err);
    }
}

[[noreturn]] void throw_write_error(const fs::path& target, int err) {
    throw IoError("no se pudo escribir el archivo " + target.string() + ": " + describe_errno(err));
}

int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

constexpr std::string_view kAtomicTempSuffix = ".tmp";

int flock_exclusive(int fd, bool nonblocking) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | (nonblocking ? LOCK_NB : 0));
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool same_inode(int fd, const fs::path& path) {
    struct stat by_fd {};
    struct stat by_path {};
    return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
           by_fd.st_ino == by_path.st_ino;
}

// "<name>.<12 lower-case hex>.tmp", as unique_temp_sibling names the writer's files. Hidden
// names are other writers' (staged uploads), which hold no lock.
bool is_atomic_temp_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || !name.ends_with(kAtomicTempSuffix)) return false;
    name.remove_suffix(kAtomicTempSuffix.size());
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return is_prefixed_hex_id(name.substr(dot + 1), "", 12);
}

// Makes the rename itself durable; a failure here leaves a complete file either way.
void sync_directory(const fs::path& dir) {
    const int fd = open_retrying(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

fs::path unique_temp_sibling(const fs::path& target, std::string_view suffix) {
    std::string name = target.filename().string();
    name += '.';
    name += random_hex12();
    name += suffix;
    return target.parent_path() / name;
}

void write_file_atomic(const fs::path& target, std::string_view content) {
    AtomicFileWriter file(target);
    file.write(content);
    file.commit();
}

AtomicFileWriter::AtomicFileWriter(fs::path target) : target_(std::move(target)) {
    const fs::path parent = target_.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) throw_write_error(target_, ec.value());
    }
    // The temporary file is held under an exclusive flock until it is renamed into place, so a
    // sweep can tell the file of a writer that was killed (its lock went with it) from one still
    // being written, by any process.
    for (;;) {
        temp_ = unique_temp_sibling(target_, kAtomicTempSuffix);
        fd_ = open_retrying(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) throw_write_error(target_, errno);
        if (flock_exclusive(fd_, false) != 0) fail(errno);
        // A sweep may have taken the fresh file for an orphan before the lock was ours.
        if (same_inode(fd_, temp_)) return;
        ::close(fd_);
        fd_ = -1;
    }
}

AtomicFileWriter::~AtomicFileWriter() {
    if (fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

void AtomicFileWriter::fail(int err) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    temp_.clear();
    throw_write_error(target_, err);
}

void AtomicFileWriter::write(std::string_view bytes) {
    if (fd_ < 0) throw_write_error(target_, EBADF);
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd_, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        data += n;
        left -= static_cast<std::size_t>(n);
        written_ += static_cast<std::uint64_t>(n);
    }
#ifdef SYNC_FILE_RANGE_WRITE
    // A large file's pages start going to the disk while the rest is still written, so that the
    // fsync of commit() waits for the last stretch only. Durability is still commit()'s fsync.
    constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
    if (written_ - flushing_ >= kWritebackStep) {
        ::sync_file_range(fd_, static_cast<off_t>(flushing_), static_cast<off_t>(written_ - flushing_),
                          SYNC_FILE_RANGE_WRITE);
        flushing_ = written_;
    }
#endif
}

void AtomicFileWriter::sync_written() {
    if (fd_ < 0) throw_write_error(target_, EBADF);
    // fdatasync rather than a waited sync_file_range: the latter leaves the blocks' allocation
    // for commit()'s fsync, which then takes about as long as without it.
    if (::fdatasync(fd_) != 0) fail(errno);
    flushing_ = written_;
}

void AtomicFileWriter::commit() {
    if (fd_ < 0) throw_write_error(target_, EBADF);
    if (::fsync(fd_) != 0) fail(errno);
    // Renamed while still locked: a sweep never takes a finished file for an orphan.
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(errno);
    temp_.clear();
    // The content is on disk already (fsync); closing cannot lose it.
    ::close(std::exchange(fd_, -1));
    sync_directory(target_.parent_path());
}

std::size_t sweep_stale_atomic_temps(const fs::path& root) {
    std::size_t removed = 0;
    std::error_code ec;
    const auto options = fs::directory_options::skip_permission_denied;
    for (fs::recursive_directory_iterator it(root, options, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        if (!is_atomic_temp_name(path.filename().string())) continue;
        const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat st {};
        // Unlocked: its writer is gone. Locked: a writer is still at work on it.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock_exclusive(fd, true) == 0 && same_inode(fd, path) &&
            ::unlink(path.c_str()) == 0) {
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}

namespace {

// Reads the open file to its end and closes it; `path` names it in the error.
std::string read_open_file(int fd, const fs::path& path) {
    auto fail = [&](int err) -> std::string {
        throw IoError("no se pudo leer el archivo " + path.string() + ": " + describe_errno(err));
    };
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof(buf));
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::string read_file(const fs::path& path) {
    const int fd = open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw IoError("no se pudo leer el archivo " + path.string() + ": " + describe_errno(errno));
    return read_open_file(fd, path);
}

std::string read_plain_file(const fs::path& folder, std::string_view name) {
    const fs::path path = folder / std::string(name);
    auto fail = [&](int err) -> std::string {
        throw IoError("no se pudo leer el archivo " + path.string() + ": " + describe_errno(err));
    };
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..") return fail(EINVAL);
    const int dir = open_retrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return fail(errno);
    // Non-blocking: opening a pipe must not wait for a writer; the type check then refuses it.
    int fd;
    do {
        fd = ::openat(dir, std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    const int open_error = errno;
    ::close(dir);
    if (fd < 0) return fail(open_error);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(EINVAL);
    }
    return read_open_file(fd, path);
}

void publish_directory_atomic(const fs::path& staged, const fs::path& target) {
    auto fail = [&](int err) {
        throw IoError("no se pudo publicar la carpeta " + target.string() + ": " + describe_errno(err));
    };
    // RENAME_NOREPLACE keeps a folder that appeared meanwhile instead of merging into it.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        sync_directory(target.parent_path());
        return;
    }
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) fail(err);

    // File systems without RENAME_NOREPLACE: check, then rename (rename(2) refuses a full folder).
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) fail(EEXIST);
    if (::rename(staged.c_str(), target.c_str()) != 0) fail(errno);
    sync_directory(target.parent_path());
}

void replace_directory_atomic(const fs::path& staged, const fs::path& target) {
    auto fail = [&](int err) {
        throw IoError("no se pudo publicar la carpeta " + target.string() + ": " + describe_errno(err));
    };
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(target, ec))) {
        publish_directory_atomic(staged, target);
        return;
    }
    // One exchange: readers see the old folder or the new one, never neither.
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        sync_directory(target.parent_path());
        fs::remove_all(staged, ec);
        return;
    }
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) fail(err);
    // File systems without the exchange: the old folder goes aside first, then the new one in.
    const fs::path aside = unique_temp_sibling(target, ".old");
    if (::rename(target.c_str(), aside.c_str()) != 0) fail(errno);
    if (::rename(staged.c_str(), target.c_str()) != 0) {
        const int rename_err = errno;
        ::rename(aside.c_str(), target.c_str());
        fail(rename_err);
    }
    sync_directory(target.parent_path());
    fs::remove_all(aside, ec);
}

}  // namespace corvane::common

namespace corvane::common {

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::size_t kScratchIdLength = 12;

fs::path lock_file_of(const fs::path& folder) {
    fs::path lock = folder;
    lock += std::string(kLockSuffix);
    return lock;
}

bool same_file(int fd, const fs::path& path) {
    struct stat by_fd {};
    struct stat by_path {};
    return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
           by_fd.st_ino == by_path.st_ino;
}

int flock_retrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

OwnedScratchDir::OwnedScratchDir(const fs::path& parent, std::string_view prefix) {
    auto fail = [&](const fs::path& what, int err) {
        throw IoError("no se pudo crear la carpeta temporal " + what.string() + ": " + describe_errno(err));
    };
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) fail(parent, ec.value());
    for (;;) {
        const fs::path folder = parent / (std::string(prefix) + random_hex12());
        const fs::path lock = lock_file_of(folder);
        const int fd = open_retrying(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            fail(folder, errno);
        }
        if (flock_retrying(fd, LOCK_EX) != 0) {
            const int err = errno;
            ::close(fd);
            ::unlink(lock.c_str());
            fail(folder, err);
        }
        // A sweeper may have taken the fresh file for an orphan before the lock was ours; then
        // it is gone and another name is tried.
        if (!same_file(fd, lock)) {
            ::close(fd);
            continue;
        }
        if (::mkdir(folder.c_str(), 0700) != 0) {
            const int err = errno;
            ::unlink(lock.c_str());
            ::close(fd);
            fail(folder, err);
        }
        path_ = folder;
        lock_path_ = lock;
        lock_fd_ = fd;
        return;
    }
}

OwnedScratchDir::~OwnedScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    // Folder first, lock last: a folder is never left without its lock while it is in use.
    ::unlink(lock_path_.c_str());
    ::close(lock_fd_);
}

std::size_t sweep_unowned_scratch_dirs(const fs::path& parent, std::string_view prefix) {
    auto is_folder = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    auto exists = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
    };
    auto remove_folder = [](const fs::path& folder) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        return !ec;
    };

    std::vector<fs::path> folders;
    std::vector<fs::path> locks;
    std::error_code ec;
    for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string_view stem =
            name.ends_with(kLockSuffix) ? std::string_view(name).substr(0, name.size() - kLockSuffix.size()) : "";
        if (is_prefixed_hex_id(name, prefix, kScratchIdLength)) {
            folders.push_back(it->path());
        } else if (is_prefixed_hex_id(stem, prefix, kScratchIdLength)) {
            locks.push_back(it->path());
        }
    }

    std::size_t removed = 0;
    // A folder without its lock file has no owner: the lock is created before the folder and
    // removed after it.
    for (const fs::path& folder : folders) {
        if (exists(lock_file_of(folder)) || !is_folder(folder)) continue;
        if (remove_folder(folder)) ++removed;
    }
    for (const fs::path& lock : locks) {
        const int fd = open_retrying(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        // Held: its owner is alive. Taken: the owner is gone (its lock went with it).
        if (flock_retrying(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, lock)) {
            const std::string name = lock.filename().string();
            const fs::path folder = lock.parent_path() / name.substr(0, name.size() - kLockSuffix.size());
            bool gone = true;
            if (is_folder(folder)) {
                gone = remove_folder(folder);
                if (gone) ++removed;
            }
            if (gone) ::unlink(lock.c_str());
        }
        ::close(fd);
    }
    return removed;
}

}  // namespace corvane::common
