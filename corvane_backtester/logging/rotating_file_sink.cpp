/*
 * Appends formatted records to a file and, when the next one would pass the size limit, shifts the
 * numbered backups and starts afresh. The tracked size is seeded from the file on opening and
 * grows with each write. base_sink calls sink_it_ and flush_ under its mutex, so nothing here
 * takes a lock.
 */
#include "corvane_backtester/logging/rotating_file_sink.hpp"

#include <spdlog/common.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace corvane::logging {

RotatingFileSink::RotatingFileSink(fs::path file, std::uintmax_t max_bytes, int backup_count)
    : file_(std::move(file)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open_append();
}

RotatingFileSink::~RotatingFileSink() {
    if (stream_ != nullptr) std::fclose(stream_);
}

void RotatingFileSink::open_append() {
    // "e": close-on-exec, so installers and worker processes never inherit the log.
    stream_ = std::fopen(file_.c_str(), "abe");
    if (stream_ == nullptr) {
        throw spdlog::spdlog_ex("no se pudo abrir el archivo de registro " + file_.string(), errno);
    }
    std::error_code ec;
    const auto size = fs::file_size(file_, ec);
    size_ = ec ? 0 : size;
}

void RotatingFileSink::rotate() {
    std::fclose(stream_);
    stream_ = nullptr;
    auto numbered = [this](int i) { return fs::path(file_.string() + "." + std::to_string(i)); };
    std::error_code ec;
    if (backup_count_ > 0) {
        fs::remove(numbered(backup_count_), ec);
        // Runs from the highest number down so no backup overwrites one not yet moved: with 3
        // backups, .3 is removed, .2 becomes .3, .1 becomes .2, then the live file becomes .1.
        for (int i = backup_count_ - 1; i >= 1; --i) {
            if (fs::exists(numbered(i), ec)) fs::rename(numbered(i), numbered(i + 1), ec);
        }
        fs::rename(file_, numbered(1), ec);
    } else {
        fs::resize_file(file_, 0, ec);
    }
    // A failed rename keeps the old file growing rather than losing records.
    open_append();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // The stream is null after a rotation whose reopening threw; each later record tries again.
    if (stream_ == nullptr) open_append();
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // With a limit of 100, 80 bytes plus 20 stay and 90 plus 20 rotate. A limit of 0 turns
    // rotation off, and an empty file takes even an oversized record.
    if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() > max_bytes_) rotate();
    const std::size_t written = std::fwrite(line.data(), 1, line.size(), stream_);
    size_ += written;
    // Every record reaches the disk at once: the next one may be the crash.
    std::fflush(stream_);
    if (written != line.size()) {
        throw spdlog::spdlog_ex("no se pudo escribir en el archivo de registro " + file_.string(), errno);
    }
}

void RotatingFileSink::flush_() {
    if (stream_ != nullptr) std::fflush(stream_);
}

}  // namespace corvane::logging
