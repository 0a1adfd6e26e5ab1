#pragma once

#include <filesystem>
#include <functional>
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
    // When set the body is produced by this instead, a piece at a time, each sent as it comes
    // (chunked): a call appends the next piece to the empty text it is given and answers false
    // after the last. Called on a worker thread, one call at a time, never on the event loop; a
    // piece that throws ends the connection. For handlers run on the worker pool.
    std::function<bool(std::string& piece)> pieces;

    // Tight JSON (no blanks, floats in their shortest round-trip form, non-ASCII kept).
    static Response json(const common::ojson& value, int status = 200);
    static Response no_content();
    // A file sent as an attachment; the name offered to the browser defaults to the file's own.
    static Response file_download(std::filesystem::path path, std::string content_type,
                                  std::optional<std::string> download_name = {});
    // A file shown inline (front-end files, images).
    static Response file_inline(std::filesystem::path path, std::string content_type);
    static Response text(std::string body, std::string content_type, int status = 200);
    // JSON already written as text, tight as json() writes it.
    static Response json_text(std::string text, int status = 200);
    // A body produced as it is sent (see `pieces`).
    static Response streamed(std::function<bool(std::string& piece)> pieces, std::string content_type);
    // The whole body of a streamed response gathered into `body` (for callers without a connection).
    void gather_pieces();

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
