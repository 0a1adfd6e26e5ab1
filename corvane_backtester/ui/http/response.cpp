/*
 * Builds the responses that handlers return and the header values that go with them. A response
 * carries its body in one of three forms: text held in memory, a file opened when it is sent, or a
 * function that makes it piece by piece, which can also be gathered into memory. The builders fill
 * at most one form and leave the others unset, so the sender can choose by what is set.
 */
#include "corvane_backtester/ui/http/response.hpp"

#include <algorithm>
#include <cctype>

#include "corvane_backtester/common/text.hpp"

namespace corvane::http {

Response Response::json(const common::ojson& value, int status) {
    Response r;
    r.status = status;
    r.content_type = "application/json";
    r.body = common::dump_tight(value);
    return r;
}

Response Response::no_content() {
    Response r;
    r.status = 204;
    return r;
}

Response Response::file_download(std::filesystem::path path, std::string content_type,
                                 std::optional<std::string> download_name) {
    Response r;
    r.content_type = std::move(content_type);
    // Taken before path is moved into the response below, after which its name can no longer be
    // relied on.
    const std::string name = download_name ? *download_name : path.filename().string();
    r.set_header("Content-Disposition", attachment_disposition(name));
    r.file = std::move(path);
    return r;
}

Response Response::file_inline(std::filesystem::path path, std::string content_type) {
    Response r;
    r.content_type = std::move(content_type);
    r.file = std::move(path);
    return r;
}

Response Response::text(std::string body, std::string content_type, int status) {
    Response r;
    r.status = status;
    r.content_type = std::move(content_type);
    r.body = std::move(body);
    return r;
}

Response Response::json_text(std::string text, int status) {
    return Response::text(std::move(text), "application/json", status);
}

Response Response::streamed(std::function<bool(std::string& piece)> pieces, std::string content_type) {
    Response r;
    r.content_type = std::move(content_type);
    r.pieces = std::move(pieces);
    return r;
}

void Response::gather_pieces() {
    if (!pieces) return;
    auto produce = std::move(pieces);
    // A moved-from function has an unspecified state, so it is emptied by hand: a second call then
    // returns at once and the response no longer counts as streamed.
    pieces = nullptr;
    std::string piece;
    for (bool more = true; more;) {
        piece.clear();
        more = produce(piece);
        // Added even when produce answers false, as the last call may bring text too.
        body += piece;
    }
}

void Response::set_header(std::string_view name, std::string value) {
    // Earlier entries of the name go, however many there are, and the new one is placed last.
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [&](const auto& h) { return common::iequals_ascii(h.first, name); }),
                  headers.end());
    headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (common::iequals_ascii(key, name)) return value;
    }
    return {};
}

std::string content_type_for(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The unsigned char parameter matters: tolower is undefined for negative values other than
    // EOF.
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".json" || ext == ".map") return "application/json";
    if (ext == ".png") return "image/png";
    if (ext == ".ico") return "image/x-icon";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".woff") return "font/woff";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    return "application/octet-stream";
}

std::string attachment_disposition(std::string_view filename) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string quoted;
    bool changed = false;
    for (const unsigned char c : filename) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
            quoted.push_back(static_cast<char>(c));
        } else {
            quoted.push_back('%');
            // The high four bits come first: a blank, 0x20, becomes "%20", and the UTF-8 bytes C3
            // B1 become "%C3%B1".
            quoted.push_back(kHex[c >> 4]);
            quoted.push_back(kHex[c & 0x0F]);
            changed = true;
        }
    }
    // One escaped byte is enough to switch forms, since the plain quoted form defines no percent
    // escapes.
    if (changed) return "attachment; filename*=utf-8''" + quoted;
    return "attachment; filename=\"" + quoted + "\"";
}

}  // namespace corvane::http
