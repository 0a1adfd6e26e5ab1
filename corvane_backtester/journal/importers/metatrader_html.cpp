// The rows of an HTML report through libxml2's HTML parser, which repairs what browsers repair
// (unclosed cells and rows are closed where the next one starts) and resolves character
// references. The tree is walked in document order as a stream of start tags, texts and end
// tags, so nested tables simply contribute their rows in order.

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/importers/metatrader.hpp"

namespace corvane::journal::importers {

namespace {

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};

std::string attribute(const xmlNode* node, const char* name) {
    for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
        if (xmlStrcasecmp(a->name, reinterpret_cast<const xmlChar*>(name)) != 0) continue;
        xmlChar* value = xmlNodeListGetString(node->doc, a->children, 1);
        std::string out = value ? reinterpret_cast<const char*>(value) : "";
        xmlFree(value);
        return out;
    }
    return {};
}

// MetaTrader 5 interleaves hidden cells; they would shift headers against data.
bool is_hidden_cell(const xmlNode* node) {
    const std::string classes = attribute(node, "class");
    std::size_t i = 0;
    while (i < classes.size()) {
        while (i < classes.size() && std::isspace(static_cast<unsigned char>(classes[i]))) ++i;
        std::size_t end = i;
        while (end < classes.size() && !std::isspace(static_cast<unsigned char>(classes[end]))) ++end;
        if (classes.compare(i, end - i, "hidden") == 0) return true;
        i = end;
    }
    std::string style;
    for (char c : attribute(node, "style")) {
        if (c != ' ') style.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return style.find("display:none") != std::string::npos;
}

class RowCollector {
public:
    void start(const xmlNode* node) {
        const auto* name = reinterpret_cast<const char*>(node->name);
        if (equals(name, "tr")) {
            row_.emplace();  // a row still open is dropped
            cell_.reset();
        } else if ((equals(name, "td") || equals(name, "th")) && row_) {
            cell_.emplace(Cell{{}, is_hidden_cell(node)});
        } else if (equals(name, "br") && cell_) {
            cell_->text.push_back(' ');
        }
    }
    void text(const xmlNode* node) {
        if (cell_ && node->content != nullptr) cell_->text += reinterpret_cast<const char*>(node->content);
    }
    void end(const xmlNode* node) {
        const auto* name = reinterpret_cast<const char*>(node->name);
        if ((equals(name, "td") || equals(name, "th")) && cell_) {
            if (!cell_->hidden) row_->push_back(common::collapse_whitespace(cell_->text));
            cell_.reset();
        } else if (equals(name, "tr") && row_) {
            const bool any = std::any_of(row_->begin(), row_->end(), [](const std::string& c) { return !c.empty(); });
            if (any) rows_.push_back(std::move(*row_));
            row_.reset();
            cell_.reset();
        }
    }
    std::vector<std::vector<std::string>> take() && { return std::move(rows_); }

private:
    struct Cell {
        std::string text;
        bool hidden = false;
    };
    static bool equals(const char* a, const char* b) {
        return xmlStrcasecmp(reinterpret_cast<const xmlChar*>(a), reinterpret_cast<const xmlChar*>(b)) == 0;
    }

    std::optional<std::vector<std::string>> row_;
    std::optional<Cell> cell_;
    std::vector<std::vector<std::string>> rows_;
};

}  // namespace

std::vector<std::vector<std::string>> html_rows(std::string_view utf8) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (utf8.size() > static_cast<std::size_t>(INT_MAX)) throw MtImportError("el archivo es demasiado grande");
    // The text is UTF-8 already: a charset named inside the page must not re-decode it.
    const int options = HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_NONET |
                        HTML_PARSE_IGNORE_ENC | HTML_PARSE_NOIMPLIED;
    std::unique_ptr<xmlDoc, DocFree> doc(
        htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", options));
    RowCollector rows;
    if (!doc) return std::move(rows).take();
    // Iterative, so that no depth of nesting can exhaust the stack.
    const xmlNode* node = doc->children;
    while (node != nullptr) {
        if (node->type == XML_ELEMENT_NODE) {
            rows.start(node);
            if (node->children != nullptr) {
                node = node->children;
                continue;
            }
            rows.end(node);
        } else if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            rows.text(node);
        }
        while (node != nullptr && node->next == nullptr) {
            node = node->parent;
            if (node == nullptr || node->type == XML_HTML_DOCUMENT_NODE || node->type == XML_DOCUMENT_NODE) {
                node = nullptr;
                break;
            }
            rows.end(node);
        }
        if (node != nullptr) node = node->next;
    }
    return std::move(rows).take();
}

}  // namespace corvane::journal::importers
