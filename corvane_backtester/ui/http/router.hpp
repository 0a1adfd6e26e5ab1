#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/ui/http/request.hpp"
#include "corvane_backtester/ui/http/response.hpp"

namespace corvane::http {

using Handler = std::function<Response(Request&)>;

// The answer of a deferred route, given once from any thread: `make` builds it, and what `make`
// throws is answered through the error mapping, as a handler's would be. Later calls are
// ignored; a request whose every Reply is dropped unanswered gets a 500.
class Reply {
public:
    struct State;
    explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void operator()(const std::function<Response()>& make) const;

private:
    std::shared_ptr<State> state_;
};

// A handler that hands its work elsewhere and answers later through the Reply, so that waiting
// (on a slow outside service) holds no worker. It must return quickly.
using DeferredHandler = std::function<void(Request&, Reply)>;

// Where a handler runs: the worker pool (blocking work) or the server's event loop (work on what
// the loop owns, such as live replay sessions).
enum class RunOn { pool, loop };
// How the body reaches the handler: in memory (16 MiB at most by default) or spooled to a
// temporary file as it arrives (uploads).
enum class BodyMode { memory, spool };

struct RouteOptions {
    RunOn run_on = RunOn::pool;
    BodyMode body = BodyMode::memory;
};

// "/api/backtests/{run_id}/mql/{target}": literal segments, `{name}` for one non-empty segment,
// `{name:path}` (last segment only) for the rest of the path. Matched against decoded paths.
class RoutePattern {
public:
    explicit RoutePattern(std::string pattern);  // std::invalid_argument when malformed
    bool match(std::string_view path, std::map<std::string, std::string>& params) const;
    const std::string& text() const { return text_; }

private:
    enum class Kind { literal, param, rest };
    struct Segment {
        Kind kind;
        std::string text;
    };
    std::string text_;
    std::vector<Segment> segments_;
};

struct Route {
    std::string method;
    RoutePattern pattern;
    Handler handler;
    RouteOptions options;
    // When set the route is deferred: this runs (where options.run_on says) instead of handler.
    DeferredHandler deferred = {};
};

struct RouteMatch {
    enum class Kind { route, method_not_allowed, none };
    Kind kind = Kind::none;
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    std::vector<std::string> allowed_methods;  // for 405
};

// Routes in registration order; the first match wins. Routes are registered before serving.
class Router {
public:
    void add(Route route);
    // HEAD is answered by GET routes.
    RouteMatch match(std::string_view method, std::string_view path) const;
    const std::deque<Route>& routes() const { return routes_; }

private:
    std::deque<Route> routes_;
};

}  // namespace corvane::http
