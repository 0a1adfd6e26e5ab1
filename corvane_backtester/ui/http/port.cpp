/*
 * Chooses the TCP port for the server by trial: a throwaway acceptor binds the wanted endpoint and
 * is closed again before the number is returned, as the server has to bind it next. The preferred
 * port is tried first, and a failed try falls back to port 0. Both tries get their address from
 * the lookup function that the server also uses.
 */
#include "corvane_backtester/ui/http/port.hpp"
#include "corvane_backtester/ui/http/server_impl.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <stdexcept>

namespace corvane::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

}  // namespace

unsigned short pick_app_port(const std::string& host, unsigned short preferred) {
    net::io_context io;
    const tcp::endpoint endpoint = detail::resolve_endpoint(io, host, preferred);
    tcp::acceptor probe(io);
    boost::system::error_code ec;
    probe.open(endpoint.protocol(), ec);
#if !defined(_WIN32)
    // As the server binds: connections that a run which just closed left in TIME_WAIT do not
    // keep it from the port, while a program listening on it still does.
    if (!ec) probe.set_option(net::socket_base::reuse_address(true), ec);
#endif
    // An earlier failure skips the bind, so a refused open or option ends in the fallback instead
    // of an exception.
    if (!ec) probe.bind(endpoint, ec);
    if (!ec) {
        probe.close(ec);
        return preferred;
    }
    return find_free_port(host);
}

unsigned short find_free_port(const std::string& host) {
    net::io_context io;
    const tcp::endpoint endpoint = detail::resolve_endpoint(io, host, 0);
    tcp::acceptor probe(io);
    probe.open(endpoint.protocol());
    probe.bind(endpoint);
    // Read between bind and close: the endpoint asked for still says port 0.
    const unsigned short port = probe.local_endpoint().port();
    probe.close();
    return port;
}

namespace detail {

tcp::endpoint resolve_endpoint(net::io_context& io, const std::string& host, unsigned short port) {
    boost::system::error_code ec;
    const auto address = net::ip::make_address(host, ec);
    // A literal such as ::1 needs no lookup.
    if (!ec) return tcp::endpoint(address, port);
    tcp::resolver resolver(io);
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
        throw std::runtime_error("No se pudo resolver la dirección " + host + ": " + ec.message());
    }
    return *results.begin();
}

}  // namespace detail

}  // namespace corvane::http
