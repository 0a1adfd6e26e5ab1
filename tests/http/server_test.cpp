/*
 * Drives a real server over loopback sockets and checks what a client receives: routing, error
 * answers, headers, streamed bodies, front-end files, host and origin checks, downloads, body
 * limits and deferred replies. Most tests share a fixture that writes a small front end to a
 * scratch folder, registers its routes on one App and only then starts the server. Handlers run on
 * the server's threads, so what they record for a test sits in atomics or behind a mutex. The last
 * tests build an App of their own.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/errors.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "http_client.hpp"
#include "http_test_support.hpp"

namespace corvane::http {
namespace {

using common::ojson;
using corvane::testing::http_request;
namespace fs = std::filesystem;

Response text(const std::string& body) { return Response::text(body, "text/plain"); }

// Routes of a small application with a front end beside them.
class ServedApp : public ::testing::Test {
protected:
    ServedApp() : app_("Prueba", "0.1") {
        front_ = scratch_.path() / "front";
        testing::write_text(front_ / "index.html", "<html>inicio</html>");
        testing::write_text(front_ / "app.js", "console.log('app');");
        testing::write_text(front_ / "sub" / "index.html", "<html>sub</html>");
        // The secret lies beside the served folder, not in it, so TOPSECRET in an answer proves
        // that a path got out.
        testing::write_text(scratch_.path() / "secret.txt", "TOPSECRET");
        // The link's own name is inside the folder and only its target is outside, so checking the
        // requested path as text would not catch it.
        fs::create_symlink(scratch_.path() / "secret.txt", front_ / "link.txt");

        app_.get("/api/ok", [](Request&) {
            // The members are written out in the order they are set here, and tests compare the
            // body byte for byte.
            ojson body = ojson::object();
            body["status"] = "ok";
            body["ratio"] = 0.5;
            return Response::json(body);
        });
        app_.post("/api/ok", [](Request& r) { return text("posted:" + r.body); });
        app_.get("/api/cached", [](Request&) {
            Response r = text("x");
            // Both headers contradict what the server must send: the test for this route expects
            // no-store and no access-control header at all.
            r.set_header("Cache-Control", "max-age=600");
            r.set_header("Access-Control-Allow-Origin", "*");
            return r;
        });
        // The path segment picks the exception to throw, so one route covers each error category.
        // A kind not named below, such as boom, falls through to the runtime_error at the end.
        app_.get("/api/raise/{kind}", [this](Request& r) -> Response {
            ++raised_;
            const std::string& kind = r.param("kind");
            if (kind == "notfound") throw common::NotFoundError("descarga desconocida: abc");
            if (kind == "badinput") throw common::BadInputError("símbolo inválido");
            if (kind == "conflict") throw common::ConflictError("la ejecución no es comparable");
            if (kind == "unprocessable") throw common::UnprocessableError("rango vacío");
            if (kind == "upstream") throw common::UpstreamError("sin clave de API");
            if (kind == "object") {
                ojson detail = ojson::object();
                detail["code"] = "EXPORT_REFUSED";
                detail["issues"] = ojson::array();
                throw HttpError(409, detail);
            }
            // Answers the fixed 500 body, so the path in this message stays out of the reply.
            if (kind == "io") throw common::IoError("disco lleno en /ruta/privada");
            // An int does not derive from std::exception, so a server that caught only that type
            // would let it through.
            if (kind == "int") throw 42;
            throw std::runtime_error("detalle interno secreto");
        });
        // Must be registered before the {target} route below: the first match wins, and
        // compatibility would otherwise be taken as a target.
        app_.get("/api/backtests/{run_id}/mql/compatibility", [](Request&) { return text("fixed"); });
        app_.get("/api/backtests/{run_id}/mql/{target}",
                 [](Request& r) { return text("target:" + r.param("target") + " run:" + r.param("run_id")); });
        app_.get("/api/order/{id}", [](Request& r) { return text("order:" + r.param("id")); });
        app_.get("/api/order/special", [](Request&) { return text("special"); });
        // The :path parameter takes the rest of the path with its slashes, as in a/b/c.txt.
        app_.get("/api/files/{rest:path}", [](Request& r) { return text("rest:" + r.param("rest")); });
        app_.get("/api/query", [](Request& r) {
            // A dash marks a parameter that was not sent, which an empty string could not tell
            // from an empty value.
            return text(r.query_param("q").value_or("-") + "|" + r.query_param("start").value_or("-"));
        });
        app_.get("/api/where", [this](Request&) {
            // Reports two threads: the one this handler runs on, then the one a function handed to
            // call() runs on.
            const bool on_loop = app_.event_loop()->in_loop_thread();
            const bool call_on_loop = app_.event_loop()->call([this] { return app_.event_loop()->in_loop_thread(); });
            return text(std::string(on_loop ? "loop" : "pool") + "," + (call_on_loop ? "call-on-loop" : "call-inline"));
        });
        app_.get_async("/api/where-async",
                       [this](Request&) { return text(app_.event_loop()->in_loop_thread() ? "loop" : "pool"); });
        testing::write_text(scratch_.path() / "export.csv", "a,b\n1,2\n");
        app_.get("/api/export", [this](Request& r) {
            return Response::file_download(scratch_.path() / "export.csv", "text/csv", r.query_param("name"));
        });
        app_.get("/api/export-missing",
                 [this](Request&) { return Response::file_download(scratch_.path() / "nope.csv", "text/csv"); });
        // Three pieces with an empty one between them, none at all, or a piece that fails after one.
        app_.get("/api/pieces/{kind}", [this](Request& r) {
            // The callable is not mutable and could not change a counter held by value, so it
            // counts through a pointer. Each request makes its own counter and starts from the
            // first piece.
            auto calls = std::make_shared<int>(0);
            const std::string kind = r.param("kind");
            return Response::streamed(
                [this, calls, kind](std::string& piece) {
                    // Only ever set, never cleared, so a single piece made on the loop thread is
                    // enough to fail the streaming test.
                    if (app_.event_loop()->in_loop_thread()) pieces_on_loop_ = true;
                    const int call = (*calls)++;
                    if (kind == "none") return false;
                    if (kind == "throw" && call == 1) throw std::runtime_error("pieza rota");
                    // Calls 0 to 3 append uno, nothing, dos and tres, and the return value is true
                    // until call 3, giving unodostres, 10 bytes. The empty text matters because a
                    // zero-length chunk ends a chunked body: sent as it is, it would cut the
                    // answer after uno.
                    const char* texts[] = {"uno", "", "dos", "tres"};
                    piece += texts[call];
                    return call < 3;
                },
                "text/plain");
        });
        app_.mount_static(front_);
        // The reporter is set for the whole process, not for this App, and holds this, so the
        // destructor has to take it away again. It can run on server threads, hence the lock.
        set_request_crash_reporter([this](std::exception_ptr e) {
            std::lock_guard lock(mutex_);
            reported_.push_back(e);
        });
        // Started last, once the routes, the front end and the reporter are in place, because
        // requests can arrive from here on.
        server_ = std::make_unique<testing::LiveServer>(app_);
    }

    ~ServedApp() override {
        // The server stops before the reporter is cleared, so no handler is still running that
        // could report into this fixture.
        server_.reset();
        set_request_crash_reporter({});
    }

    std::string url(const std::string& path) const { return server_->url(path); }

    testing::ScratchDir scratch_;
    fs::path front_;
    App app_;
    std::atomic<int> raised_{0};
    std::atomic<bool> pieces_on_loop_{false};
    std::mutex mutex_;
    std::vector<std::exception_ptr> reported_;
    // Declared after the App, the folder and the recorded state, so that it is destroyed before
    // what its handlers use.
    std::unique_ptr<testing::LiveServer> server_;
};

TEST_F(ServedApp, UnhandledErrorAnswersFixedBodyLogsAndReports) {
    // Keeps the last 64 log lines in memory. It is attached for these two requests and is the last
    // sink added, so pop_back removes this one.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    auto logger = logging::get_logger("corvane_backtester.server");
    logger->sinks().push_back(sink);

    auto reply = http_request("GET", url("/api/raise/boom"));
    const auto thrown_int = http_request("GET", url("/api/raise/int"));
    logger->sinks().pop_back();

    EXPECT_EQ(reply.status, 500);
    // The client gets the fixed text for both errors; the exception's own message must show up
    // only in the log, which is checked below.
    EXPECT_EQ(reply.body, R"({"detail":"Internal Server Error"})");
    EXPECT_EQ(reply.headers.at("content-type"), "application/json");
    EXPECT_EQ(thrown_int.status, 500);
    EXPECT_EQ(thrown_int.body, R"({"detail":"Internal Server Error"})");

    std::string log;
    for (const auto& line : sink->last_formatted()) log += line;
    EXPECT_NE(log.find("error 500 no manejado"), std::string::npos) << log;
    EXPECT_NE(log.find("detalle interno secreto"), std::string::npos) << log;

    std::lock_guard lock(mutex_);
    // One report for each failed request. They were sent one after the other, so the first belongs
    // to boom.
    ASSERT_EQ(reported_.size(), 2u);
    try {
        // Rethrowing shows that the reporter receives the original exception with its type and
        // message, not a copy reduced to text.
        std::rethrow_exception(reported_[0]);
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "detalle interno secreto");
    }
}

TEST_F(ServedApp, ErrorCategoriesMapToTheirStatus) {
    struct Case {
        const char* kind;
        long status;
        const char* body;
    };
    // The error's message becomes the detail, and an HttpError may carry a JSON object there
    // instead. Only the io case hides its message. It is also the only one reported as a crash:
    // the 502 for upstream, though a 5xx, counts as an expected failure.
    const Case cases[] = {
        {"notfound", 404, R"({"detail":"descarga desconocida: abc"})"},
        {"badinput", 400, R"({"detail":"símbolo inválido"})"},
        {"conflict", 409, R"({"detail":"la ejecución no es comparable"})"},
        {"unprocessable", 422, R"({"detail":"rango vacío"})"},
        {"upstream", 502, R"({"detail":"sin clave de API"})"},
        {"object", 409, R"({"detail":{"code":"EXPORT_REFUSED","issues":[]}})"},
        {"io", 500, R"({"detail":"Internal Server Error"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto reply = http_request("GET", url(std::string("/api/raise/") + c.kind));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // Only the fault of ours reaches crash reporting.
    std::lock_guard lock(mutex_);
    EXPECT_EQ(reported_.size(), 1u);
}

TEST_F(ServedApp, EveryAnswerIsNoStoreAndGrantsNoCrossOrigin) {
    struct Case {
        const char* method;
        const char* path;
        long status;
    };
    // Covers answers made in different places: handlers, error mapping, unknown paths, front-end
    // files, a refused method and HEAD. Each has to carry the same protective headers, even where
    // the handler set others, as /api/cached does.
    const Case cases[] = {
        {"GET", "/api/ok", 200},
        {"GET", "/api/cached", 200},
        {"GET", "/api/raise/notfound", 404},
        {"GET", "/api/raise/boom", 500},
        {"GET", "/nothing-here.js", 404},
        {"GET", "/api/nothing", 404},
        {"GET", "/", 200},
        {"GET", "/app.js", 200},
        {"DELETE", "/api/ok", 405},
        {"HEAD", "/app.js", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        // A foreign page may still read what GET answers: it must not be told it may.
        const std::string method = c.method;
        // A foreign Origin is ignored on GET but refused with 403 on a POST, so the DELETE case
        // sends a neutral header to reach its 405.
        const std::vector<std::string> headers = {method == "GET" || method == "HEAD" ? "Origin: http://evil.example"
                                                                                      : "X-Probe: 1"};
        auto reply = http_request(c.method, url(c.path), {}, headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.headers.count("cache-control"), 1u);
        EXPECT_EQ(reply.headers["cache-control"], "no-store");
        for (const auto& [name, value] : reply.headers) {
            // rfind with position 0 returns 0 only when the name starts with the prefix, so this
            // rejects the whole family of CORS headers.
            EXPECT_NE(name.rfind("access-control-", 0), 0u) << name;
        }
    }
}

TEST_F(ServedApp, RoutesMatchInRegistrationOrder) {
    struct Case {
        const char* path;
        long status;
        const char* body;
    };
    // Segments are decoded after matching, so a%20b arrives as a b. In a query + becomes a space
    // and %2B a plus. An empty segment does not satisfy a parameter, which is why the path with
    // the double slash is a 404.
    const Case cases[] = {
        {"/api/backtests/abc/mql/compatibility", 200, "fixed"},
        {"/api/backtests/abc/mql/mql5", 200, "target:mql5 run:abc"},
        {"/api/backtests/a%20b/mql/mql4", 200, "target:mql4 run:a b"},
        // The parameter route was registered first, so it wins.
        {"/api/order/special", 200, "order:special"},
        {"/api/files/a/b/c.txt", 200, "rest:a/b/c.txt"},
        {"/api/query?q=a+b&start=2024-01-01T00:00:00%2B00:00", 200, "a b|2024-01-01T00:00:00+00:00"},
        {"/api/backtests/abc/mql", 404, R"({"detail":"Not Found"})"},
        {"/api/backtests//mql/mql5", 404, R"({"detail":"Not Found"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = http_request("GET", url(c.path));
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
    }
    // The path is known and only the method is not, so the answer is 405 and names what is
    // allowed, instead of 404.
    auto wrong_method = http_request("DELETE", url("/api/backtests/abc/mql/mql5"));
    EXPECT_EQ(wrong_method.status, 405);
    EXPECT_EQ(wrong_method.body, R"({"detail":"Method Not Allowed"})");
    EXPECT_EQ(wrong_method.headers["allow"], "GET");

    // HEAD is answered by the GET route: no body, but the length the GET body would have, here 27.
    auto head = http_request("HEAD", url("/api/ok"));
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.headers["content-length"], std::to_string(std::string(R"({"status":"ok","ratio":0.5})").size()));
}

TEST_F(ServedApp, JsonBodiesAreTight) {
    auto reply = http_request("GET", url("/api/ok"));
    // Compared as raw text because parsing would hide spaces after colons and commas.
    EXPECT_EQ(reply.body, R"({"status":"ok","ratio":0.5})");
}

TEST_F(ServedApp, HandlersRunOnThePoolAndLoopHandlersOnTheLoop) {
    // The route handlers dereference this pointer, so it has to be set once the server is running.
    ASSERT_NE(app_.event_loop(), nullptr);
    // An ordinary handler runs on a worker, yet what it passes to call() runs on the loop; a
    // handler registered with get_async is on the loop from the start.
    EXPECT_EQ(http_request("GET", url("/api/where")).body, "pool,call-on-loop");
    EXPECT_EQ(http_request("GET", url("/api/where-async")).body, "loop");
}

TEST_F(ServedApp, KeepAliveReusesTheConnection) {
    corvane::testing::HttpClient client;
    // new_connections counts the connections opened for that one request: 1 at first, then 0 for
    // as long as the server keeps the connection. The last request shows that an error answer does
    // not close it.
    EXPECT_EQ(client.request("GET", url("/api/ok")).new_connections, 1);
    const auto second = client.request("POST", url("/api/ok"), "abc");
    EXPECT_EQ(second.body, "posted:abc");
    EXPECT_EQ(second.new_connections, 0);
    const auto third = client.request("GET", url("/api/raise/notfound"));
    EXPECT_EQ(third.status, 404);
    EXPECT_EQ(third.new_connections, 0);
}

// The listening socket and the connections it accepts are close-on-exec: a process started by
// any thread inherits none of them.
TEST_F(ServedApp, ServerSocketsAreCloseOnExec) {
    corvane::testing::HttpClient client;
    // The client stays alive during the scan, so its kept connection is there to be found as the
    // accepted socket.
    ASSERT_EQ(client.request("GET", url("/api/ok")).status, 200);
    int listening = 0;
    int accepted = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in local{};
        socklen_t size = sizeof local;
        // Server and client share this process, so the list holds both ends. Descriptors that are
        // not sockets fail getsockname, and the client's end has another local port, so only the
        // server's own sockets get past this test.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != server_->port()) {
            continue;
        }
        int listens = 0;
        socklen_t flag_size = sizeof listens;
        // SO_ACCEPTCONN is nonzero for a listening socket and zero for a connection.
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listens, &flag_size), 0);
        ++(listens != 0 ? listening : accepted);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << (listens != 0 ? "listening socket" : "connection");
    }
    // Without these counts the test would pass when the scan matched no socket at all.
    EXPECT_EQ(listening, 1);
    EXPECT_EQ(accepted, 1);
}

// What a raw HTTP/1.0 exchange answers, read to the end of the connection.
std::string http10_exchange(unsigned short port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        ::close(fd);
        return {};
    }
    // The Host field carries the port because the server refuses a host without it.
    const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    ::send(fd, request.data(), request.size(), 0);
    std::string answer;
    char buffer[4096];
    // recv returns 0 once the server closes the connection, which is what ends an HTTP/1.0 answer
    // here. Only the n bytes received are appended, not the whole buffer.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

// A body made piece by piece on the workers reaches every client whole: chunked on HTTP/1.1 (the
// connection kept for the next request), its length first for HEAD and HTTP/1.0; a piece that
// fails once the head is gone cuts the connection instead of ending the body as if complete.
TEST_F(ServedApp, StreamedBodiesArriveWholeInEveryFraming) {
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        const char* content_length;  // "" for none
        const char* transfer_encoding;
    };
    // HEAD reports 10, the sum of 3, 0, 3 and 4 bytes. The GET after it would read garbage if HEAD
    // had left body bytes on the shared connection.
    const Case cases[] = {
        {"GET", "/api/pieces/three", "unodostres", "", "chunked"},
        {"GET", "/api/pieces/none", "", "", "chunked"},
        {"HEAD", "/api/pieces/three", "", "10", ""},
        {"GET", "/api/pieces/three", "unodostres", "", "chunked"},
    };
    corvane::testing::HttpClient client;
    long connections = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto reply = client.request(c.method, url(c.path));
        connections += reply.new_connections;
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.headers["content-type"], "text/plain");
        EXPECT_EQ(reply.headers["cache-control"], "no-store");
        // Looking up an absent header this way yields an empty string, so an empty entry in the
        // table checks that the header was not sent.
        EXPECT_EQ(reply.headers["content-length"], c.content_length);
        EXPECT_EQ(reply.headers["transfer-encoding"], c.transfer_encoding);
    }
    // The four requests together opened one connection, so neither framing ended it.
    EXPECT_EQ(connections, 1);

    const std::string old_client = http10_exchange(server_->port(), "/api/pieces/three");
    EXPECT_EQ(old_client.rfind("HTTP/1.0 200", 0), 0u) << old_client;
    EXPECT_NE(old_client.find("Content-Length: 10\r\n"), std::string::npos) << old_client;
    // The answer ends in the bare body; chunk sizes or a final zero chunk would show up in these
    // last ten characters.
    EXPECT_EQ(old_client.substr(old_client.size() - 10), "unodostres");

    // The 200 and uno are already on their way when the second piece fails, so no 500 can follow.
    // The client sees a chunked body without its end and throws; the request after it shows that
    // the server carries on.
    EXPECT_THROW(http_request("GET", url("/api/pieces/throw")), std::runtime_error);
    EXPECT_EQ(http_request("GET", url("/api/pieces/three")).body, "unodostres");
    EXPECT_FALSE(pieces_on_loop_.load());
}

TEST_F(ServedApp, FrontEndServesFilesAndFolderIndexes) {
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    };
    // A folder answers with its index.html whether or not the path ends in a slash.
    const Case cases[] = {
        {"/", "<html>inicio</html>", "text/html; charset=utf-8"},
        {"/sub/", "<html>sub</html>", "text/html; charset=utf-8"},
        {"/sub", "<html>sub</html>", "text/html; charset=utf-8"},
        {"/app.js", "console.log('app');", "text/javascript; charset=utf-8"},
        {"/./app.js", "console.log('app');", "text/javascript; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto reply = http_request("GET", url(c.path));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.headers["content-type"], c.type);
    }
    auto head = http_request("HEAD", url("/app.js"));
    // The length of console.log('app'); in bytes.
    EXPECT_EQ(head.headers["content-length"], "19");
    EXPECT_TRUE(head.body.empty());
}

TEST_F(ServedApp, FrontEndRefusesPathsThatLeaveItsFolder) {
    // The same escape in several spellings: %2e is a dot, %2F a slash and %5C a backslash. For
    // example /sub/..%2F..%2Fsecret.txt decodes to /sub/../../secret.txt, one level above the
    // front end, where the secret lies. The %00 case would name the real app.js if the path were
    // cut at the null byte.
    const char* paths[] = {
        "/../secret.txt",
        "/%2e%2e/secret.txt",
        "/%2E%2E%2Fsecret.txt",
        "/sub/..%2F..%2Fsecret.txt",
        "/..%5Csecret.txt",
        "/sub\\..\\..\\secret.txt",
        "/app.js%00.txt",
        "/link.txt",
        "/%2e%2e",
        "/sub/%2e%2e/%2e%2e/secret.txt",
    };
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        auto reply = http_request("GET", url(path));
        EXPECT_EQ(reply.status, 404);
        // The status alone would not show a leak in the error body, so the secret's text is looked
        // for as well.
        EXPECT_EQ(reply.body.find("TOPSECRET"), std::string::npos);
    }
    // The folder itself still serves.
    EXPECT_EQ(http_request("GET", url("/app.js")).status, 200);
}

TEST_F(ServedApp, ForeignHostsAndOriginsAreRefused) {
    const std::string port = std::to_string(server_->port());
    // A valid port that differs from the server's: one higher, or 1 when the server has 65535,
    // since 65536 does not exist.
    const std::string other_port = std::to_string(server_->port() == 65535 ? 1 : server_->port() + 1);
    const std::string host_refused = R"({"detail":"Solicitud rechazada: host no permitido."})";
    const std::string origin_refused = R"({"detail":"Solicitud rechazada: origen no permitido."})";
    const std::string site_refused = R"({"detail":"Solicitud rechazada: petición de otro sitio."})";
    struct Case {
        const char* name;
        std::string method;
        std::vector<std::string> headers;
        long status;
        std::string body;
    };
    const Case cases[] = {
        {"rebinding host", "GET", {"Host: evil.example:" + port}, 403, host_refused},
        {"other port", "GET", {"Host: 127.0.0.1:" + other_port}, 403, host_refused},
        {"bare host", "GET", {"Host: 127.0.0.1"}, 403, host_refused},
        {"localhost", "GET", {"Host: localhost:" + port}, 200, ""},
        {"evil origin post", "POST", {"Origin: http://evil.example"}, 403, origin_refused},
        {"other port origin", "POST", {"Origin: http://127.0.0.1:" + other_port}, 403, origin_refused},
        {"https origin", "POST", {"Origin: https://127.0.0.1:" + port}, 403, origin_refused},
        {"null origin", "POST", {"Origin: null"}, 403, origin_refused},
        {"evil origin get", "GET", {"Origin: http://evil.example"}, 200, ""},
        {"no origin post", "POST", {}, 200, ""},
        {"own origin post", "POST", {"Origin: http://127.0.0.1:" + port}, 200, ""},
        {"localhost origin post", "POST", {"Origin: http://localhost:" + port}, 200, ""},
        // A simple GET from another site carries no Origin; the browser still names the site.
        {"cross-site get", "GET", {"Sec-Fetch-Site: cross-site"}, 403, site_refused},
        {"cross-site post", "POST", {"Sec-Fetch-Site: cross-site"}, 403, site_refused},
        {"cross-site own origin",
         "POST",
         {"Origin: http://127.0.0.1:" + port, "Sec-Fetch-Site: cross-site"},
         403,
         site_refused},
        {"same-origin get", "GET", {"Sec-Fetch-Site: same-origin"}, 200, ""},
        {"typed address", "GET", {"Sec-Fetch-Site: none"}, 200, ""},
        {"typed address upper case", "GET", {"Sec-Fetch-Site: NONE"}, 200, ""},
        {"same-origin post mixed case", "POST", {"Sec-Fetch-Site: Same-Origin"}, 200, ""},
        // Another port of the same machine is another origin of the same site.
        {"same-site get", "GET", {"Sec-Fetch-Site: same-site"}, 403, site_refused},
        {"same-site post",
         "POST",
         {"Origin: http://127.0.0.1:" + port, "Sec-Fetch-Site: same-site"},
         403,
         site_refused},
        {"cross-site mixed case", "GET", {"Sec-Fetch-Site: Cross-Site"}, 403, site_refused},
        {"unknown value", "GET", {"Sec-Fetch-Site: garbage"}, 403, site_refused},
        {"cross-site foreign host",
         "GET",
         {"Host: evil.example:" + port, "Sec-Fetch-Site: cross-site"},
         403,
         host_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = http_request(c.method, url("/api/ok"), c.method == "POST" ? "x" : "", c.headers);
        EXPECT_EQ(reply.status, c.status);
        // The accepted cases leave their body empty in the table because only refusals are
        // compared.
        if (c.status == 403) {
            EXPECT_EQ(reply.body, c.body);
        }
        EXPECT_EQ(reply.headers["cache-control"], "no-store");
    }
}

TEST_F(ServedApp, DownloadsStreamTheFileAsAnAttachment) {
    struct Case {
        const char* query;
        const char* disposition;
    };
    // Without a name the file's own is used. A plain name goes in quotes; others are
    // percent-encoded as UTF-8 in filename*, so the ñ becomes %C3%B1. In the last case the quote
    // and line break stay encoded as %22%0D%0A, and the x-evil check below confirms that they
    // started no new header.
    const Case cases[] = {
        {"", R"(attachment; filename="export.csv")"},
        {"?name=journal.csv", R"(attachment; filename="journal.csv")"},
        {"?name=diario%20a%C3%B1o.csv", "attachment; filename*=utf-8''diario%20a%C3%B1o.csv"},
        // Quotes and line breaks cannot escape the header.
        {"?name=a%22%0D%0AX-Evil:%201", "attachment; filename*=utf-8''a%22%0D%0AX-Evil%3A%201"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto reply = http_request("GET", url(std::string("/api/export") + c.query));
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "a,b\n1,2\n");
        EXPECT_EQ(reply.headers["content-type"], "text/csv");
        EXPECT_EQ(reply.headers["content-disposition"], c.disposition);
        EXPECT_EQ(reply.headers["cache-control"], "no-store");
        EXPECT_EQ(reply.headers.count("x-evil"), 0u);
    }
    // The route exists and its handler runs; it is the missing file that turns the answer into a
    // 404.
    EXPECT_EQ(http_request("GET", url("/api/export-missing")).status, 404);
}

TEST(BodyLimits, OversizedBodiesAre413) {
    App app("t", "1");
    std::atomic<int> calls{0};
    app.post("/api/echo", [&](Request& r) {
        ++calls;
        return Response::text(r.body, "text/plain");
    });
    // The first limit governs this plain POST: 1,000 bytes fit into 1,024 and 5,000 do not, while
    // both would fit into the second, 1,048,576.
    app.set_body_limits(1024, 1 << 20);
    testing::LiveServer server(app);
    const auto small = http_request("POST", server.url("/api/echo"), std::string(1000, 'a'));
    EXPECT_EQ(small.status, 200);
    const auto big = http_request("POST", server.url("/api/echo"), std::string(5000, 'a'));
    EXPECT_EQ(big.status, 413);
    // Only the small request was counted, so the oversized one was refused before its handler ran.
    EXPECT_EQ(calls.load(), 1);
}

TEST(NoFrontEnd, RootAnswers404) {
    // mount_static is not called on this App, so nothing answers the root path while its API route
    // works.
    App app("t", "1");
    app.get("/api/health", [](Request&) { return Response::json(ojson::object()); });
    testing::LiveServer server(app);
    EXPECT_EQ(http_request("GET", server.url("/api/health")).status, 200);
    const auto root = http_request("GET", server.url("/"));
    EXPECT_EQ(root.status, 404);
    EXPECT_EQ(root.body, R"({"detail":"Not Found"})");
}

// Deferred routes hold no worker while their answer is pending; every way a reply can end is
// answered once, and a reply that comes after the server stopped goes nowhere.
TEST(DeferredRoutes, PendingRepliesHoldNoWorkerAndEveryEndIsAnswered) {
    App app("t", "1");
    std::mutex mutex;
    // Keeping the Reply here lets the handler return at once and leaves the client waiting until
    // the test answers it.
    std::map<std::string, Reply> pending;  // by request body
    app.post_deferred("/api/later", [&](Request& request, Reply reply) {
        // Thrown before the reply is used, this is answered like an error in an ordinary handler,
        // with 400.
        if (request.body == "throw-now") throw common::BadInputError("cuerpo no válido");
        // Returning here destroys the reply unanswered, which must still give the client a 500
        // instead of leaving it waiting.
        if (request.body == "drop") return;
        std::lock_guard lock(mutex);
        pending.emplace(request.body, std::move(reply));
    });
    app.get("/api/pool", [](Request&) { return text("pool"); });
    // Two workers against six waiting requests: if a pending reply held its worker, only two could
    // be pending at a time.
    auto server = std::make_unique<testing::LiveServer>(app, 2);

    // More pending answers than the server has workers.
    std::vector<corvane::testing::HttpResult> answers(6);
    std::vector<std::thread> clients;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        // Each thread writes only its own element of a vector sized beforehand, so the answers
        // need no lock. i is captured by value because the loop goes on changing it.
        clients.emplace_back([&, i] {
            try {
                answers[i] = http_request("POST", server->url("/api/later"), std::to_string(i));
            } catch (const std::exception&) {
                answers[i].status = -1;  // the connection closed unanswered
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto pending_count = [&] {
        std::lock_guard lock(mutex);
        return pending.size();
    };
    // The lock is taken anew for each look, so handlers can store their replies in between. After
    // 30 seconds the wait gives up and the assertion reports the count.
    while (pending_count() < answers.size() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(pending_count(), answers.size());
    // With six answers pending, an ordinary route is still served at once, so the two workers are
    // free.
    EXPECT_EQ(http_request("GET", server->url("/api/pool")).body, "pool");
    EXPECT_EQ(http_request("POST", server->url("/api/later"), "throw-now").status, 400);
    const auto dropped = http_request("POST", server->url("/api/later"), "drop");
    EXPECT_EQ(dropped.status, 500);
    EXPECT_EQ(dropped.body, R"({"detail":"Internal Server Error"})");

    {
        std::lock_guard lock(mutex);
        // Answered from other threads; a second answer of the same reply is ignored.
        std::thread([reply = pending.at("0")] {
            reply([] { return text("uno"); });
            reply([] { return text("otra vez"); });
        }).join();
        std::thread([reply = pending.at("1")] {
            // An exception from that function maps to its status as it would in a handler, here
            // 404.
            reply([]() -> Response { throw common::NotFoundError("análisis desconocido: x"); });
        }).join();
        for (const char* body : {"2", "3"}) pending.at(body)([] { return text("tarde"); });
    }
    // Only the four answered clients can be joined now; the other two would block until their
    // connections close.
    for (std::size_t i = 0; i < 4; ++i) clients[i].join();
    EXPECT_EQ(answers[0].body, "uno");
    EXPECT_EQ(answers[0].headers.at("cache-control"), "no-store");
    EXPECT_EQ(answers[1].status, 404);
    EXPECT_EQ(answers[1].body, R"({"detail":"análisis desconocido: x"})");
    EXPECT_EQ(answers[3].body, "tarde");

    // The server stops with two answers pending; they come later and go nowhere.
    server.reset();
    for (std::size_t i = 4; i < 6; ++i) {
        // These joins have to come after the server is gone, because its stopping closes the
        // connections and makes the waiting requests throw, which leaves -1 as the status.
        clients[i].join();
        EXPECT_EQ(answers[i].status, -1);
    }
    std::lock_guard lock(mutex);
    // One late reply is answered and the other, number 5, is destroyed unanswered by clear(), so
    // both ways a reply can end are tried without a server behind it.
    pending.at("4")([] { return text("sin servidor"); });
    pending.clear();
}

}  // namespace
}  // namespace corvane::http
