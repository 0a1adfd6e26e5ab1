/*
 * Runs an App behind a real loopback server, talks to it over a blocking WebSocket, and supplies
 * the scratch folders and file helpers tests build on. The server starts in its wrapper's
 * constructor and stops in the destructor, so the App passed in must outlive the wrapper. The
 * WebSocket client keeps its io_context, stream and open flag together behind one pointer; a
 * successful handshake raises the flag, and a failed read or a close lowers it.
 */
#include "http_test_support.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace corvane::http::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

}  // namespace

LiveServer::LiveServer(App& app, std::size_t workers)
    : server_(std::make_unique<Server>(app, "127.0.0.1", 0, workers)) {
    server_->start_background("http-test");
}

LiveServer::~LiveServer() { server_->stop(); }

std::string LiveServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// ws is constructed from io, so io must stay declared first: members are built in this order and
// destroyed in reverse.
struct WsClient::Impl {
    net::io_context io;
    websocket::stream<tcp::socket> ws{io};
    bool open = false;
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
    if (impl_->open) {
        try {
            close();
        } catch (...) {
        }
    }
}

WsClient::Handshake WsClient::connect(unsigned short port, const std::string& target, std::optional<std::string> origin,
                                      std::vector<std::pair<std::string, std::string>> headers) {
    tcp::resolver resolver(impl_->io);
    net::connect(impl_->ws.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
    // Origin is appended last and the decorator's set() replaces a field of the same name, so this
    // argument wins over an Origin in headers.
    if (origin) headers.emplace_back("Origin", *origin);
    if (!headers.empty()) {
        impl_->ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
    }
    // The asynchronous handshake also hands back the response of a refusal.
    websocket::response_type response;
    beast::error_code ec;
    impl_->ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                              [&ec](beast::error_code e) { ec = e; });
    // restart() clears the stopped state an earlier run() leaves; without it a second connect
    // would return with its handshake unfinished. run() then blocks until the handler has filled
    // ec.
    impl_->io.restart();
    impl_->io.run();
    Handshake result;
    // 101 after an upgrade, or the status the server refused with.
    result.status = static_cast<int>(response.result_int());
    result.accepted = !ec;
    impl_->open = !ec;
    return result;
}

void WsClient::send(const std::string& text) {
    impl_->ws.text(true);
    impl_->ws.write(net::buffer(text));
}

std::optional<std::string> WsClient::receive() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    impl_->ws.read(buffer, ec);
    if (ec) {
        impl_->open = false;
        return std::nullopt;
    }
    return beast::buffers_to_string(buffer.data());
}

void WsClient::close() {
    if (!impl_->open) return;
    // Lowered before the closing handshake, so a repeated close or the destructor does nothing
    // even when that handshake fails.
    impl_->open = false;
    beast::error_code ec;
    impl_->ws.close(websocket::close_code::normal, ec);
}

int WsClient::close_code() const { return static_cast<int>(impl_->ws.reason().code); }

ScratchDir::ScratchDir() {
    std::random_device rd;
    std::ostringstream name;
    name << "corvane-http-test-" << std::hex << rd() << rd();
    path_ = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    // The error_code overload keeps a folder that cannot be removed from throwing out of the
    // destructor.
    std::filesystem::remove_all(path_, ec);
}

void write_text(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::size_t count_files(const std::filesystem::path& dir) {
    std::size_t n = 0;
    // The recursive iterator throws on a missing folder, hence the check first.
    if (!std::filesystem::exists(dir)) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) ++n;
    }
    return n;
}

}  // namespace corvane::http::testing
