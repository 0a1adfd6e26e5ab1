/*
 * Walks the given folders and joins what lstat tells of their entries, plus a digest of Python
 * sources, into one string that can be compared with an earlier one. Nothing is kept between
 * calls, so each call reads everything anew.
 */
#include "corvane_backtester/common/folder_stamp.hpp"

#include <sys/stat.h>

#include <system_error>

#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/common/errors.hpp"

namespace corvane::common {

namespace fs = std::filesystem;

std::string folders_stamp(const std::vector<fs::path>& folders) {
    std::string stamp;
    for (const fs::path& folder : folders) {
        stamp += folder.string();
        stamp += '\n';
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            // Importing a module can write bytecode here, which would alter the stamp with the
            // sources untouched.
            if (it->path().filename() == "__pycache__") {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st {};
            // lstat describes a symbolic link itself, not its target; an entry that it fails on is
            // left out.
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            stamp += it->path().string();
            stamp += ' ' + std::to_string(st.st_mode) + ' ' + std::to_string(st.st_size) + ' ' +
                     std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ' ' +
                     std::to_string(st.st_ino);
            // Size and time of change can be kept by an edit in place; the code's own bytes cannot.
            if (S_ISREG(st.st_mode) && it->path().extension() == ".py") {
                try {
                    stamp += ' ' + file_sha256_hex(it->path());
                } catch (const IoError&) {
                    // An unreadable source still leaves a mark, so the stamp differs once the file
                    // can be read.
                    stamp += " ?";
                }
            }
            stamp += '\n';
        }
    }
    return stamp;
}

}  // namespace corvane::common
