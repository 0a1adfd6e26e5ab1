// The rows of the first worksheet of a MetaTrader 5 workbook: a minimal reader over libzip and
// pugixml that reads only elements of the SpreadsheetML main namespace (transitional form).
// Every entry is read with a bound on its uncompressed size, whatever its header claims, and the
// text the rows take out is bounded as a whole, so a small archive cannot unpack into gigabytes:
// a shared text is one entry however many cells name it.

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <optional>
#include <pugixml.hpp>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/importers/metatrader.hpp"

namespace corvane::journal::importers {

namespace {

constexpr const char* kNotAWorkbook = "el archivo Excel está dañado o no es un .xlsx";
constexpr const char* kNoSheets = "el archivo Excel no tiene hojas";
constexpr const char* kTooLarge = "el archivo Excel se descomprime en más de 64 MB: no parece un informe de MetaTrader";
constexpr const char* kTooManyCells = "el archivo Excel tiene demasiadas celdas: no parece un informe de MetaTrader";
constexpr const char* kTooMuchText =
    "el archivo Excel tiene más de 32 MB de texto en sus celdas: no parece un informe de MetaTrader";
// Cells the rows may hold in all, gaps included: a few cells far to the right on every row must
// not unfold into gigabytes of empty columns. A report of 10,000 deals holds about 150,000.
constexpr std::size_t kMaxWorkbookCells = 4'000'000;
constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";

struct ArchiveClose {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

std::string read_entry(zip_t* archive, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > kMaxWorkbookEntryBytes) {
        throw MtImportError(kTooLarge);
    }
    std::unique_ptr<zip_file_t, EntryClose> file(zip_fopen_index(archive, index, 0));
    if (!file) throw MtReadFailure("ZIP dañado", "no se pudo abrir una entrada del archivo Excel");
    std::string out;
    char chunk[1 << 16];
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), chunk, sizeof chunk);
        if (n < 0) throw MtReadFailure("ZIP dañado", "no se pudo descomprimir una entrada del archivo Excel");
        if (n == 0) break;
        // The declared size may lie: the bound holds on what really comes out.
        if (out.size() + static_cast<std::size_t>(n) > kMaxWorkbookEntryBytes) throw MtImportError(kTooLarge);
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// Whether the element is `local` of the main namespace, its prefix resolved through the
// declarations in scope.
bool is_main(const pugi::xml_node& node, std::string_view local) {
    const std::string_view name = node.name();
    const auto colon = name.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
    const std::string_view own = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (own != local) return false;
    const std::string declaration = prefix.empty() ? "xmlns" : "xmlns:" + std::string(prefix);
    for (pugi::xml_node n = node; n; n = n.parent()) {
        if (const pugi::xml_attribute a = n.attribute(declaration.c_str())) return kMainNamespace == a.value();
    }
    return false;
}

pugi::xml_node main_child(const pugi::xml_node& node, std::string_view local) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && is_main(c, local)) return c;
    }
    return {};
}

// Every `t` element below `node`, in document order, concatenated.
std::string text_runs(const pugi::xml_node& node) {
    std::string out;
    for (pugi::xml_node n = node.first_child(); n;) {
        if (n.type() == pugi::node_element && is_main(n, "t")) {
            out += n.text().get();
        } else if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && !n.next_sibling() && n != node) n = n.parent();
        if (!n || n == node) break;
        n = n.next_sibling();
    }
    return out;
}

pugi::xml_document parse_xml(const std::string& text) {
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed =
        doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!parsed)
        throw MtReadFailure("XML inválido", std::string("XML del archivo Excel dañado: ") + parsed.description());
    return doc;
}

// A cell reference's column: its letters as a base-26 number (A = 1), minus 1.
std::size_t column_of(const char* reference) {
    std::size_t column = 0;
    for (const char* p = reference; *p >= 'A' && *p <= 'Z'; ++p) {
        column = column * 26 + static_cast<std::size_t>(*p - 'A' + 1);
        if (column > kMaxWorkbookColumns)
            throw MtReadFailure("celda fuera de rango", "una celda está fuera de la hoja");
    }
    return column == 0 ? 0 : column - 1;
}

std::string clean(std::string_view text) { return common::collapse_whitespace(common::replace_invalid_utf8(text)); }

}  // namespace

std::vector<std::vector<std::string>> xlsx_rows(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) throw MtImportError(kNotAWorkbook);
    std::unique_ptr<zip_t, ArchiveClose> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive) {
        zip_source_free(source);
        throw MtImportError(kNotAWorkbook);
    }

    std::optional<zip_uint64_t> shared_index;
    std::vector<std::pair<std::string, zip_uint64_t>> sheets;
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
        if (name == nullptr) continue;
        const std::string_view n = name;
        if (n == "xl/sharedStrings.xml") shared_index = static_cast<zip_uint64_t>(i);
        if (n.substr(0, 19) == "xl/worksheets/sheet") sheets.emplace_back(n, static_cast<zip_uint64_t>(i));
    }
    if (sheets.empty()) throw MtImportError(kNoSheets);
    std::sort(sheets.begin(), sheets.end());

    std::vector<std::string> shared;
    if (shared_index) {
        const pugi::xml_document doc = parse_xml(read_entry(archive.get(), *shared_index));
        const pugi::xml_node root = doc.document_element();
        for (pugi::xml_node si = root.first_child(); si; si = si.next_sibling()) {
            if (si.type() == pugi::node_element && is_main(si, "si")) shared.push_back(clean(text_runs(si)));
        }
    }

    const pugi::xml_document sheet = parse_xml(read_entry(archive.get(), sheets.front().second));
    std::vector<std::vector<std::string>> rows;
    std::size_t cells = 0;
    std::size_t text_bytes = 0;
    for (pugi::xml_node n = sheet.first_child(); n;) {
        if (n.type() == pugi::node_element && is_main(n, "row")) {
            std::vector<std::string> row;
            for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
                if (c.type() != pugi::node_element || !is_main(c, "c")) continue;
                std::string own;
                const std::string* value = &own;
                const pugi::xml_node v = main_child(c, "v");
                const std::string_view v_text = v ? v.text().get() : "";
                if (std::string_view(c.attribute("t").value()) == "s" && !v_text.empty()) {
                    std::size_t index = 0;
                    const auto parsed = std::from_chars(v_text.data(), v_text.data() + v_text.size(), index);
                    if (parsed.ec != std::errc() || parsed.ptr != v_text.data() + v_text.size() ||
                        index >= shared.size()) {
                        throw MtReadFailure("índice de texto compartido inválido",
                                            "una celda nombra un texto compartido que no existe");
                    }
                    value = &shared[index];
                } else if (const pugi::xml_node inline_string = main_child(c, "is")) {
                    own = clean(text_runs(inline_string));
                } else {
                    own = clean(v_text);
                }
                // Counted before the copy: a text named by every cell must stop here, not in memory.
                text_bytes += value->size();
                if (text_bytes > kMaxWorkbookTextBytes) throw MtImportError(kTooMuchText);
                const std::size_t column = column_of(c.attribute("r").value());
                if (row.size() <= column) row.resize(column + 1);
                // A later cell of the same column wins.
                if (value == &own) {
                    row[column] = std::move(own);
                } else {
                    row[column] = *value;
                }
            }
            if (std::any_of(row.begin(), row.end(), [](const std::string& s) { return !s.empty(); })) {
                cells += row.size();
                if (cells > kMaxWorkbookCells) throw MtImportError(kTooManyCells);
                rows.push_back(std::move(row));
            }
        } else if (n.first_child()) {
            n = n.first_child();
            continue;
        }
        while (n && !n.next_sibling()) n = n.parent();
        if (!n) break;
        n = n.next_sibling();
    }
    return rows;
}

}  // namespace corvane::journal::importers
