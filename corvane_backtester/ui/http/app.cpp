/*
 * Holds an application's routes and turns a request into a finished response. handle matches the
 * request and passes it to run_handler, to run_deferred or, when no route takes it, to
 * unrouted_response. Exceptions from handlers become answers through error_response, and
 * finish_response is applied before an answer goes out. A deferred answer travels through a Reply,
 * whose copies share one State: its atomic flag lets a single answer through, and its destructor
 * answers if nobody did.
 */
#include "corvane_backtester/ui/http/app.hpp"

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>

#include "corvane_backtester/common/text.hpp"

namespace corvane::http {
namespace {

namespace fs = std::filesystem;

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && common::iequals_ascii(text.substr(0, prefix.size()), prefix);
}

// Compares component by component, so /srv/web2/a is not inside /srv/web. Both paths must be
// canonical already, since ".." would be compared as a plain name. The root counts as inside
// itself.
bool is_inside(const fs::path& root, const fs::path& candidate) {
    auto r = root.begin();
    auto c = candidate.begin();
    for (; r != root.end(); ++r, ++c) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (c == candidate.end() || *r != *c) return false;
    }
    return true;
}

constexpr const char* kPathNotText = "La ruta de la solicitud no es texto UTF-8 válido: ";
constexpr const char* kQueryNotText = "Un parámetro de consulta no es texto UTF-8 válido: ";
constexpr const char* kHeaderNotText = "La cabecera de la solicitud no es texto UTF-8 válido: ";

// Text that is no UTF-8 is refused where it enters, before any handler can quote it. The
// channels of the request line and head (path, query names and values, header names and
// values) answer 400 with one of the sentences above, quoting the text with its bad bytes
// escaped (\xff); bodies are checked where they are parsed and answer 422 in the validation
// form: JSON bodies by the parser (json_invalid), form fields by parse_multipart
// (string_unicode). Cookies are left alone: the program reads none, and any other local
// program can set one for the whole host.
void refuse_text_that_is_not_utf8(const Request& request) {
    if (!common::is_valid_utf8(request.path)) {
        throw HttpError(400, kPathNotText + common::py_repr_str(request.path) + ".");
    }
    for (const auto& [name, value] : request.query) {
        if (!common::is_valid_utf8(name) || !common::is_valid_utf8(value)) {
            throw HttpError(400, kQueryNotText + common::py_repr_str(name) + "=" + common::py_repr_str(value) + ".");
        }
    }
    for (const auto& [name, value] : request.headers) {
        // The prefix test plus the length of 6 makes a whole-name match in any case: "Cookie" is
        // skipped, "Cookie2" is still checked.
        if (starts_with_ci(name, "cookie") && name.size() == 6) continue;
        if (!common::is_valid_utf8(name) || !common::is_valid_utf8(value)) {
            throw HttpError(400, kHeaderNotText + common::py_repr_str(name) + ": " + common::py_repr_str(value) + ".");
        }
    }
}

}  // namespace

// Owned jointly by the copies of one Reply and destroyed with the last of them.
struct Reply::State {
    // What the error mapping logs of the request; its body is not kept.
    Request info;
    std::function<void(Response)> deliver;
    // Atomic because copies of the Reply may be used from different threads.
    std::atomic<bool> answered{false};

    // Runs when the last Reply is gone. If none answered, the requester gets a 500, as
    // runtime_error has no mapping of its own; without this, handle would wait forever on its
    // future.
    ~State() {
        if (answered.load() || !deliver) return;
        // An exception leaving a destructor would end the program, so a failure here is swallowed.
        try {
            Response response = error_response(
                std::make_exception_ptr(std::runtime_error("una respuesta diferida se perdió sin contestar")), &info);
            App::finish_response(response);
            deliver(std::move(response));
        } catch (...) {
        }
    }
};

// The first call wins; a later one returns without running make. The flag is set before make runs,
// so a make that throws uses up the reply and its error becomes the answer.
void Reply::operator()(const std::function<Response()>& make) const {
    if (!state_ || state_->answered.exchange(true)) return;
    Response response;
    try {
        response = make();
    } catch (...) {
        response = error_response(std::current_exception(), &state_->info);
    }
    App::finish_response(response);
    state_->deliver(std::move(response));
}

App::App(std::string title, std::string version) : title_(std::move(title)), version_(std::move(version)) {}

void App::route(std::string method, std::string pattern, Handler handler, RouteOptions options) {
    router_.add(Route{std::move(method), RoutePattern(std::move(pattern)), std::move(handler), options});
}

void App::get(std::string pattern, Handler handler) { route("GET", std::move(pattern), std::move(handler)); }
void App::post(std::string pattern, Handler handler) { route("POST", std::move(pattern), std::move(handler)); }
void App::put(std::string pattern, Handler handler) { route("PUT", std::move(pattern), std::move(handler)); }
void App::patch(std::string pattern, Handler handler) { route("PATCH", std::move(pattern), std::move(handler)); }
void App::del(std::string pattern, Handler handler) { route("DELETE", std::move(pattern), std::move(handler)); }
// The _async forms name RunOn::loop explicitly. A handler that blocks here holds up the event loop
// and whatever else it serves.
void App::get_async(std::string pattern, Handler handler) {
    route("GET", std::move(pattern), std::move(handler), RouteOptions{RunOn::loop, BodyMode::memory});
}
void App::post_async(std::string pattern, Handler handler) {
    route("POST", std::move(pattern), std::move(handler), RouteOptions{RunOn::loop, BodyMode::memory});
}
void App::del_async(std::string pattern, Handler handler) {
    route("DELETE", std::move(pattern), std::move(handler), RouteOptions{RunOn::loop, BodyMode::memory});
}
// The plain handler stays empty and only the deferred one is set. handle tells the two kinds apart
// by that, and such a route must go to run_deferred, not run_handler.
void App::post_deferred(std::string pattern, DeferredHandler handler) {
    router_.add(Route{"POST", RoutePattern(std::move(pattern)), {}, RouteOptions{}, std::move(handler)});
}
void App::get_deferred(std::string pattern, DeferredHandler handler) {
    router_.add(Route{"GET", RoutePattern(std::move(pattern)), {}, RouteOptions{}, std::move(handler)});
}
void App::post_upload(std::string pattern, Handler handler) {
    route("POST", std::move(pattern), std::move(handler), RouteOptions{RunOn::pool, BodyMode::spool});
}

void App::websocket(std::string pattern, WsHandler handler) {
    ws_routes_.push_back(WsRoute{RoutePattern(std::move(pattern)), std::move(handler)});
}

void App::mount_static(std::filesystem::path dir) { static_dir_ = std::move(dir); }

void App::set_body_limits(std::uint64_t memory_limit, std::uint64_t upload_limit) {
    body_limit_ = memory_limit;
    upload_limit_ = upload_limit;
}

// Without a configured folder the path is worked out on each call; nothing is created here.
std::filesystem::path App::spool_dir() const {
    if (spool_dir_) return *spool_dir_;
    return fs::temp_directory_path() / "corvane-uploads";
}

// The pointer leads into ws_routes_, a deque, so adding routes at the end does not invalidate it.
// Null means no pattern matched.
const WsRoute* App::match_websocket(std::string_view path, std::map<std::string, std::string>& params) const {
    for (const WsRoute& route : ws_routes_) {
        if (route.pattern.match(path, params)) return &route;
    }
    return nullptr;
}

Response App::run_handler(const Route& route, Request& request) const {
    Response response;
    try {
        // Inside the try, so refused text is answered through the same mapping as a handler's own
        // exception.
        refuse_text_that_is_not_utf8(request);
        response = route.handler(request);
    } catch (...) {
        response = error_response(std::current_exception(), &request);
    }
    finish_response(response);
    return response;
}

void App::run_deferred(const Route& route, Request& request, std::function<void(Response)> deliver) const {
    auto state = std::make_shared<Reply::State>();
    // Copied because the State can outlive this call; the body, query and headers are left out.
    state->info.method = request.method;
    state->info.target = request.target;
    state->info.path = request.path;
    state->info.path_params = request.path_params;
    state->deliver = std::move(deliver);
    const Reply reply(state);
    // Leaves reply and its copies as the only owners, so the State ends with the last Reply.
    state.reset();
    try {
        refuse_text_that_is_not_utf8(request);
        route.deferred(request, reply);
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // Rethrown inside make so that the Reply does the mapping. If the handler had already
        // replied before throwing, this call does nothing and the first answer stands.
        reply([&error]() -> Response { std::rethrow_exception(error); });
    }
}

// nullopt means there is nothing to serve, whatever the reason; the caller turns it into a 404.
std::optional<Response> App::static_response(const Request& request) const {
    if (!static_dir_) return std::nullopt;
    const std::string& path = request.path;
    if (path.empty() || path.front() != '/') return std::nullopt;
    // A NUL would cut the path short in system calls, and a backslash is a separator on Windows
    // that the split below would not see.
    if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    fs::path relative;
    std::size_t start = 1;
    // Splits at "/" and drops empty and "." segments: "/a//./b.css" becomes a/b.css, and "/"
    // leaves relative empty, which is the root folder. A ".." refuses the whole path, even where
    // it would stay inside.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string_view segment(path.data() + start, end - start);
        if (segment == "..") return std::nullopt;
        if (!segment.empty() && segment != ".") relative /= std::string(segment);
        start = end + 1;
    }
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(*static_dir_, ec);
    if (ec) return std::nullopt;
    fs::path candidate = fs::weakly_canonical(root / relative, ec);
    // The segment check cannot see links. A link in the folder that points elsewhere is resolved
    // by now and fails here.
    if (ec || !is_inside(root, candidate)) return std::nullopt;
    if (fs::is_directory(candidate, ec)) candidate /= "index.html";
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    return Response::file_inline(candidate, content_type_for(candidate));
}

Response App::unrouted_response(const Request& request, const RouteMatch& match) const {
    Response response;
    try {
        // No handler ran for this request, so the text check of run_handler has to be made here.
        refuse_text_that_is_not_utf8(request);
    } catch (...) {
        response = error_response(std::current_exception(), &request);
        finish_response(response);
        return response;
    }
    if (match.kind == RouteMatch::Kind::method_not_allowed) {
        response = method_not_allowed_response();
        std::string allow;
        for (const auto& method : match.allowed_methods) {
            if (!allow.empty()) allow += ", ";
            allow += method;
        }
        response.set_header("Allow", allow);
    } else if (static_dir_ && request.method != "GET" && request.method != "HEAD") {
        // With a front end mounted, a POST to an unclaimed path answers 405 whether or not such a
        // file exists; without one it ends as 404.
        response = method_not_allowed_response();
        response.set_header("Allow", "GET, HEAD");
    } else if (auto file = static_response(request)) {
        response = std::move(*file);
    } else {
        response = not_found_response();
    }
    finish_response(response);
    return response;
}

Response App::handle(Request& request) const {
    // An empty path is taken as a target not split yet; routing needs the path filled in.
    if (request.path.empty()) split_target(request);
    RouteMatch match = router_.match(request.method, request.path);
    if (match.kind == RouteMatch::Kind::route) {
        request.path_params = std::move(match.params);
        if (!match.route->deferred) {
            Response response = run_handler(*match.route, request);
            response.gather_pieces();
            return response;
        }
        // std::function needs a copyable callable and a promise can only be moved, hence the
        // shared_ptr.
        auto answer = std::make_shared<std::promise<Response>>();
        std::future<Response> answered = answer->get_future();
        run_deferred(*match.route, request, [answer](Response response) { answer->set_value(std::move(response)); });
        // Blocks until some thread replies, which also keeps request alive for the handler. A
        // reply that depends on this same thread would never come.
        return answered.get();
    }
    return unrouted_response(request, match);
}

// Must come last, since headers set afterwards would escape it. The name match ignores case and
// removes repeated headers too, so a handler cannot grant cross-origin access by itself.
void App::finish_response(Response& response) {
    auto& headers = response.headers;
    headers.erase(std::remove_if(headers.begin(), headers.end(),
                                 [](const auto& h) { return starts_with_ci(h.first, "access-control-"); }),
                  headers.end());
    response.set_header("Cache-Control", "no-store");
}

}  // namespace corvane::http
