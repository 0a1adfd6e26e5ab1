#include "corvane_backtester/ui/http/guard.hpp"

#include <string>

namespace corvane::http {
namespace {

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
    if (request.header("Sec-Fetch-Site") == "cross-site") {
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
