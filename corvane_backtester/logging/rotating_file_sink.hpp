#pragma once

// Size-rotating log file whose backups are numbered after the whole name (corvane.log.1 ..
// corvane.log.N), the form the bug-report tail reader and older installs expect.

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace corvane::logging {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (appends to) the file; throws spdlog::spdlog_ex when it cannot be opened.
    RotatingFileSink(std::filesystem::path file, std::uintmax_t max_bytes, int backup_count);
    ~RotatingFileSink() override;

    const std::filesystem::path& file() const { return file_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    void open_append();
    void rotate();

    std::filesystem::path file_;
    std::uintmax_t max_bytes_;
    int backup_count_;
    std::FILE* stream_ = nullptr;
    std::uintmax_t size_ = 0;
};

}  // namespace corvane::logging
