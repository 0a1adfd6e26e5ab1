#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/ui/http/request.hpp"

namespace corvane::http {

struct UploadedFile {
    std::string field;
    std::string filename;  // as the client sent it; never used as a path
    std::string content_type;
    std::filesystem::path temp_path;
    std::uintmax_t size = 0;
};

struct MultipartForm {
    std::vector<std::pair<std::string, std::string>> fields;
    std::vector<UploadedFile> files;
    // Removes the temporary files still on disk when the last copy of the form goes away.
    std::shared_ptr<void> cleanup;

    std::optional<std::string> field(std::string_view name) const;
    const UploadedFile* file(std::string_view name) const;
};

// Parses a multipart/form-data body (from the spooled file when there is one, else from memory),
// writing file parts to temporary files in spool_dir without holding them in memory. A body that
// is no valid form raises HttpError 400; a field name or value, file name or part type that is no
// UTF-8 raises RequestValidationError (422, "string_unicode").
MultipartForm parse_multipart(const Request& request, const std::filesystem::path& spool_dir);

// Moves an uploaded file to dir/fixed_name (the server's name, never the client's), replacing
// what was there in one rename; folders are created. fixed_name must be a plain file name.
std::filesystem::path store_upload(const UploadedFile& file, const std::filesystem::path& dir,
                                   std::string_view fixed_name);

}  // namespace corvane::http
