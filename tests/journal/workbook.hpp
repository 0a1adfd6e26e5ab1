/*
 * Packs named byte strings into a ZIP held in memory and returns its bytes. The workbook builder
 * wraps the shared strings in XML, then hands them to the archive builder together with the sheet.
 * A libzip failure on opening, adding or closing raises std::runtime_error.
 */
#pragma once
// Workbooks and other ZIP archives built in memory with libzip, for the report importer tests.
#include <zip.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

inline std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close gives up one reference to the buffer; this extra one keeps it alive so the
    // finished bytes can be read back afterwards.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open_from_source");
    for (const auto& [name, data] : entries) {
        // The final 0 leaves the bytes owned by `entries`. libzip reads them as late as zip_close,
        // so they must stay unchanged until then.
        zip_source_t* entry = zip_source_buffer(archive, data.data(), data.size(), 0);
        const zip_int64_t index = zip_file_add(archive, name.c_str(), entry, ZIP_FL_OVERWRITE);
        if (index < 0) throw std::runtime_error("zip_file_add");
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    }
    if (zip_close(archive) < 0) throw std::runtime_error("zip_close");
    std::string out;
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    out.resize(static_cast<std::size_t>(zip_source_tell(buffer)));
    zip_source_seek(buffer, 0, SEEK_SET);
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return out;
}

inline constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

// A workbook whose first sheet holds `sheet_xml` and whose shared strings are `shared`.
inline std::string workbook(const std::string& sheet_xml, const std::vector<std::string>& shared) {
    std::string strings = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst xmlns=\"") + kMainNs + "\">";
    // Text goes in unescaped, so it must already be valid XML. A string's position in `shared` is
    // its index.
    for (const auto& s : shared) strings += "<si><t>" + s + "</t></si>";
    strings += "</sst>";
    // sheet2.xml precedes sheet1.xml, so taking the first worksheet entry met would give the empty
    // sheet.
    return zip_archive({{"[Content_Types].xml", "<Types/>"},
                        {"xl/sharedStrings.xml", strings},
                        {"xl/worksheets/sheet2.xml", "<worksheet/>"},
                        {"xl/worksheets/sheet1.xml", sheet_xml}});
}

}  // namespace corvane::testing
