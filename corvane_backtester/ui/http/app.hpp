#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "corvane_backtester/ui/http/errors.hpp"
#include "corvane_backtester/ui/http/request.hpp"
#include "corvane_backtester/ui/http/response.hpp"
#include "corvane_backtester/ui/http/router.hpp"
#include "corvane_backtester/ui/http/validation.hpp"
#include "corvane_backtester/ui/http/websocket.hpp"

namespace corvane::http {

class EventLoop;

inline constexpr std::uint64_t kDefaultBodyLimit = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kDefaultUploadLimit = 8ull * 1024 * 1024 * 1024;

struct WsRoute {
    RoutePattern pattern;
    WsHandler handler;
};

// The routes, WebSocket routes and front-end mount of one application. Everything is
// registered before serving starts; routes match in registration order, first match wins.
class App {
public:
    App(std::string title, std::string version);

    const std::string& title() const { return title_; }
    const std::string& version() const { return version_; }

    void get(std::string pattern, Handler handler);
    void post(std::string pattern, Handler handler);
    void put(std::string pattern, Handler handler);
    void patch(std::string pattern, Handler handler);
    void del(std::string pattern, Handler handler);
    // Handlers that run on the event loop instead of the worker pool.
    void get_async(std::string pattern, Handler handler);
    void post_async(std::string pattern, Handler handler);
    void del_async(std::string pattern, Handler handler);
    // POST whose body is spooled to a temporary file as it arrives (see parse_multipart).
    void post_upload(std::string pattern, Handler handler);
    void route(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
    // A POST answered later through its Reply (see DeferredHandler); the handler starts on the
    // worker pool, where reading the body costs the loop nothing.
    void post_deferred(std::string pattern, DeferredHandler handler);
    // The same for a GET whose answer waits on work that other requests share.
    void get_deferred(std::string pattern, DeferredHandler handler);

    // The body is validated into Model before the handler runs; a refused body answers 422 and
    // the handler is not called.
    template <BodyModel Model>
    void post_model(std::string pattern, std::function<Response(Request&, Model&&)> handler) {
        route("POST", std::move(pattern), wrap_model<Model>(std::move(handler)));
    }
    template <BodyModel Model>
    void put_model(std::string pattern, std::function<Response(Request&, Model&&)> handler) {
        route("PUT", std::move(pattern), wrap_model<Model>(std::move(handler)));
    }
    template <BodyModel Model>
    void patch_model(std::string pattern, std::function<Response(Request&, Model&&)> handler) {
        route("PATCH", std::move(pattern), wrap_model<Model>(std::move(handler)));
    }

    void websocket(std::string pattern, WsHandler handler);

    // Every GET/HEAD path that no route claims is looked up under dir; folders answer their
    // index.html. Paths that could leave the folder answer 404.
    void mount_static(std::filesystem::path dir);
    const std::optional<std::filesystem::path>& static_dir() const { return static_dir_; }

    // Limits of in-memory bodies and of spooled uploads, and where uploads are spooled.
    void set_body_limits(std::uint64_t memory_limit, std::uint64_t upload_limit);
    std::uint64_t body_limit() const { return body_limit_; }
    std::uint64_t upload_limit() const { return upload_limit_; }
    void set_spool_dir(std::filesystem::path dir) { spool_dir_ = std::move(dir); }
    std::filesystem::path spool_dir() const;

    // The loop of the server that serves this app, recorded when serving starts; null before.
    EventLoop* event_loop() const { return event_loop_.load(); }
    void set_event_loop(EventLoop* loop) { event_loop_.store(loop); }

    const Router& router() const { return router_; }
    const WsRoute* match_websocket(std::string_view path, std::map<std::string, std::string>& params) const;

    // Runs a matched route's handler with the error mapping; path_params must be filled.
    Response run_handler(const Route& route, Request& request) const;
    // Starts a deferred route's handler; `deliver` gets the finished answer once, on whichever
    // thread replied. The request must stay alive until then.
    void run_deferred(const Route& route, Request& request, std::function<void(Response)> deliver) const;
    // The answer for a request no route handles: 405, a front-end file, or 404.
    Response unrouted_response(const Request& request, const RouteMatch& match) const;
    // Whole dispatch on the calling thread, without the transport's guards: routing, handler,
    // error mapping, the no-store header.
    Response handle(Request& request) const;

    // Headers every answer gets: Cache-Control no-store (replacing any value), and never a
    // cross-origin permission.
    static void finish_response(Response& response);

private:
    template <BodyModel Model>
    static Handler wrap_model(std::function<Response(Request&, Model&&)> handler) {
        return [handler = std::move(handler)](Request& request) {
            Model model = parse_model<Model>(request.body);
            return handler(request, std::move(model));
        };
    }
    std::optional<Response> static_response(const Request& request) const;

    std::string title_;
    std::string version_;
    Router router_;
    std::deque<WsRoute> ws_routes_;
    std::optional<std::filesystem::path> static_dir_;
    std::uint64_t body_limit_ = kDefaultBodyLimit;
    std::uint64_t upload_limit_ = kDefaultUploadLimit;
    std::optional<std::filesystem::path> spool_dir_;
    std::atomic<EventLoop*> event_loop_{nullptr};
};

}  // namespace corvane::http
