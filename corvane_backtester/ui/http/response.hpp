#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::http {

struct Response {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set the body is streamed from this file instead of `body`.
    std::optional<std::filesystem::path> file;

    // Tight JSON (no blanks, floats in their shortest round-trip form, non-ASCII kept).
    static Response json(const common::ojson& value, int status = 200);
    static Response no_content();
    // A file sent as an attachment; the name offered to the browser defaults to the file's own.
    static Response file_download(std::filesystem::path path, std::string content_type,
                                  std::optional<std::string> download_name = {});
    // A file shown inline (front-end files, images).
    static Response file_inline(std::filesystem::path path, std::string content_type);
    static Response text(std::string body, std::string content_type, int status = 200);

    // Replaces a header of the same (case-insensitive) name.
    void set_header(std::string_view name, std::string value);
    // Value of a header (case-insensitive), empty when absent.
    std::string header(std::string_view name) const;
};

// Content type of a front-end file by its extension; application/octet-stream otherwise.
std::string content_type_for(const std::filesystem::path& path);
// Content-Disposition value for an attachment; names that need escaping use the RFC 5987 form.
std::string attachment_disposition(std::string_view filename);

}  // namespace corvane::http
