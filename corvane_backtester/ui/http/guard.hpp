#pragma once

#include <optional>
#include <string_view>

#include "corvane_backtester/ui/http/request.hpp"
#include "corvane_backtester/ui/http/response.hpp"

namespace corvane::http {

inline constexpr std::string_view kHostRefused = "Solicitud rechazada: host no permitido.";
inline constexpr std::string_view kOriginRefused = "Solicitud rechazada: origen no permitido.";
inline constexpr std::string_view kCrossSiteRefused = "Solicitud rechazada: petición de otro sitio.";

// Only the application's own pages may call it: the Host must name the loopback address or
// localhost with the served port (closes DNS rebinding), and a WebSocket upgrade or a request
// that is not GET/HEAD carrying an Origin must come from that same origin (closes cross-site
// requests). A request that the browser marks as sent by any page but the application's own
// (Sec-Fetch-Site other than same-origin or none) is refused whatever its method: a simple GET
// carries no Origin, and some reads write state. Answers the 403 to send, or nothing when the
// request may go on.
std::optional<Response> refuse_foreign_request(const Request& request, unsigned short port, bool websocket_upgrade);

}  // namespace corvane::http
