/*
 * Turns the raw target of a request into a decoded path and query pairs, and answers lookups on
 * the filled request. The target is cut at '?', '&' and '=' while still encoded and the parts are
 * decoded afterwards, so an escaped separator stays part of its value. Query and header lookups
 * scan the stored pairs in order, which makes the first of several equal names win.
 */
#include "corvane_backtester/ui/http/request.hpp"

#include <stdexcept>

#include "corvane_backtester/common/text.hpp"

namespace corvane::http {
namespace {

// Gives -1 for a character that is no hex digit, which lets the caller keep a bad escape
// unchanged.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text: in "%4" i + 2 is 2, not below the size 2, so the
        // '%' is copied as it stands.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For "%2F" the digits 2 and 15 give 47, the code of '/'.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        if (c == '+' && plus_as_space) {
            out.push_back(' ');
            continue;
        }
        out.push_back(c);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t start = 0;
    // The last item sets start to size + 1, which ends the loop; "a=1&" gives one more item, empty
    // and skipped.
    while (start <= query.size()) {
        std::size_t end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        const std::string_view item = query.substr(start, end - start);
        if (!item.empty()) {
            const std::size_t eq = item.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(percent_decode(item, true), std::string());
            } else {
                out.emplace_back(percent_decode(item.substr(0, eq), true), percent_decode(item.substr(eq + 1), true));
            }
        }
        start = end + 1;
    }
    return out;
}

void split_target(Request& request) {
    std::string_view target = request.target;
    const std::size_t q = target.find('?');
    // Without a '?' q is npos and substr takes the whole target.
    const std::string_view raw_path = target.substr(0, q);
    // A '+' is an ordinary character in a path, hence false.
    request.path = percent_decode(raw_path, false);
    request.query.clear();
    if (q != std::string_view::npos) request.query = parse_query(target.substr(q + 1));
}

std::optional<std::string> Request::query_param(std::string_view name) const {
    for (const auto& [key, value] : query) {
        if (key == name) return value;
    }
    return std::nullopt;
}

std::vector<std::string> Request::query_params(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : query) {
        if (key == name) out.push_back(value);
    }
    return out;
}

std::string Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (common::iequals_ascii(key, name)) return value;
    }
    return {};
}

bool Request::has_header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (common::iequals_ascii(key, name)) return true;
    }
    return false;
}

const std::string& Request::param(std::string_view name) const {
    const auto it = path_params.find(std::string(name));
    if (it == path_params.end()) {
        throw std::logic_error("path parameter not in route pattern: " + std::string(name));
    }
    return it->second;
}

}  // namespace corvane::http
