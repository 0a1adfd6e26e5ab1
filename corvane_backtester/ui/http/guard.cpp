#include "corvane_backtester/ui/http/guard.hpp"

#include <string>

#include "corvane_backtester/common/text.hpp"

namespace corvane::http {
namespace {

// Browsers name the site of the page that sent the request. Only the application's own pages
// ("same-origin") and the user's own action ("none": a typed address, a bookmark) may call it;
// another port of the loopback address is "same-site", and tools send no header at all.
bool sent_by_own_page(const Request& request) {
    if (!request.has_header("Sec-Fetch-Site")) return true;
    const std::string site = request.header("Sec-Fetch-Site");
    return common::iequals_ascii(site, "same-origin") || common::iequals_ascii(site, "none");
}

Response refusal(std::string_view text) {
    common::ojson body = common::ojson::object();
    body["detail"] = std::string(text);
    return Response::json(body, 403);
}

}  // namespace

std::optional<Response> refuse_foreign_request(const Request& request, unsigned short port, bool websocket_upgrade) {
    const std::string suffix = ":" + std::to_string(port);
    const std::string host = request.header("Host");
    if (host != "127.0.0.1" + suffix && host != "localhost" + suffix) {
        return refusal(kHostRefused);
    }
    if (!sent_by_own_page(request)) {
        return refusal(kCrossSiteRefused);
    }
    const bool safe_method = request.method == "GET" || request.method == "HEAD";
    if ((websocket_upgrade || !safe_method) && request.has_header("Origin")) {
        const std::string origin = request.header("Origin");
        if (origin != "http://127.0.0.1" + suffix && origin != "http://localhost" + suffix) {
            return refusal(kOriginRefused);
        }
    }
    return std::nullopt;
}

}  // namespace corvane::http
