/*
 * Finds the route for a method and a decoded path. A pattern is parsed once into literal,
 * parameter and rest segments, and matching walks the path beside them without splitting it first.
 * The router tries the routes in the order they were added and stops at the first that fits in
 * both path and method; the methods of routes that fit the path alone are collected on the way for
 * the refusal.
 */
#include "corvane_backtester/ui/http/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace corvane::http {
namespace {

std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> out;
    // Skips the leading '/', which the caller has checked: "/a/" gives "a" and an empty segment,
    // and "/" gives one empty segment.
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) {
            out.push_back(path.substr(start));
            break;
        }
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

}  // namespace

RoutePattern::RoutePattern(std::string pattern) : text_(std::move(pattern)) {
    if (text_.empty() || text_.front() != '/') {
        throw std::invalid_argument("route pattern must start with '/': " + text_);
    }
    const auto parts = split_segments(text_);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string_view part = parts[i];
        if (!part.empty() && part.front() == '{') {
            // The shortest parameter is "{x}", three characters; "{}" is refused here and a last
            // "{:path}" by the empty name check below.
            if (part.back() != '}' || part.size() < 3) {
                throw std::invalid_argument("malformed route parameter in " + text_);
            }
            std::string_view name = part.substr(1, part.size() - 2);
            Kind kind = Kind::param;
            const std::size_t colon = name.find(':');
            if (colon != std::string_view::npos) {
                if (name.substr(colon + 1) != "path" || i + 1 != parts.size()) {
                    throw std::invalid_argument("only a last {name:path} segment is supported: " + text_);
                }
                name = name.substr(0, colon);
                kind = Kind::rest;
            }
            if (name.empty()) throw std::invalid_argument("empty route parameter in " + text_);
            segments_.push_back(Segment{kind, std::string(name)});
        } else {
            if (part.find_first_of("{}") != std::string_view::npos) {
                throw std::invalid_argument("route parameters must fill a whole segment: " + text_);
            }
            segments_.push_back(Segment{Kind::literal, std::string(part)});
        }
    }
}

bool RoutePattern::match(std::string_view path, std::map<std::string, std::string>& params) const {
    if (path.empty() || path.front() != '/') return false;
    std::map<std::string, std::string> found;
    std::size_t pos = 1;  // start of the current segment
    for (std::size_t i = 0; i < segments_.size(); ++i) {
        const Segment& segment = segments_[i];
        if (pos > path.size()) return false;
        if (segment.kind == Kind::rest) {
            // The rest may hold slashes or be empty: with "/files/{p:path}", "/files/" gives ""
            // and "/files" does not match, because the path ends at the literal and the pattern
            // does not.
            found[segment.text] = std::string(path.substr(pos));
            params = std::move(found);
            return true;
        }
        std::size_t end = path.find('/', pos);
        const bool last_in_path = end == std::string_view::npos;
        if (last_in_path) end = path.size();
        const std::string_view piece = path.substr(pos, end - pos);
        if (segment.kind == Kind::literal) {
            if (piece != segment.text) return false;
        } else {
            if (piece.empty()) return false;
            found[segment.text] = std::string(piece);
        }
        const bool last_in_pattern = i + 1 == segments_.size();
        // Path and pattern have to end together, so "/a/7/" does not fit "/a/{id}": a slash still
        // follows the 7.
        if (last_in_pattern != last_in_path) return false;
        pos = end + 1;
    }
    // Filled last, so a failed match leaves the caller's map untouched.
    params = std::move(found);
    return true;
}

void Router::add(Route route) { routes_.push_back(std::move(route)); }

RouteMatch Router::match(std::string_view method, std::string_view path) const {
    RouteMatch result;
    const std::string_view wanted = method == "HEAD" ? std::string_view("GET") : method;
    for (const Route& route : routes_) {
        std::map<std::string, std::string> params;
        if (!route.pattern.match(path, params)) continue;
        if (route.method == wanted) {
            result.kind = RouteMatch::Kind::route;
            // Points into the deque, where appending a route leaves the earlier ones in place.
            result.route = &route;
            result.params = std::move(params);
            // An earlier route may have fitted the path under another method.
            result.allowed_methods.clear();
            return result;
        }
        result.kind = RouteMatch::Kind::method_not_allowed;
        if (std::find(result.allowed_methods.begin(), result.allowed_methods.end(), route.method) ==
            result.allowed_methods.end()) {
            result.allowed_methods.push_back(route.method);
        }
    }
    return result;
}

}  // namespace corvane::http
