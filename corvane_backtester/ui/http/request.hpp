#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::http {

// One HTTP request as route handlers see it. `path` is percent-decoded; `query` keeps the
// order and repetitions of the query string ('+' decodes to a blank).
struct Request {
    std::string method;
    std::string target;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    std::map<std::string, std::string> path_params;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Upload routes: the body was spooled to this file as it arrived and `body` stays empty.
    // The server removes the file once the handler returns.
    std::optional<std::filesystem::path> body_file;

    // First value of a query parameter.
    std::optional<std::string> query_param(std::string_view name) const;
    // Every value of a repeated query parameter, in order.
    std::vector<std::string> query_params(std::string_view name) const;
    // Header value by case-insensitive name; empty when absent.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
    // Path parameter of the matched route pattern; a name the pattern lacks is a programming
    // error and throws std::logic_error.
    const std::string& param(std::string_view name) const;
};

// Percent-decoding; invalid escapes stay as they are.
std::string percent_decode(std::string_view text, bool plus_as_space);
// Splits "a=1&b=x+y" into decoded pairs; a key without '=' gets an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);
// Fills path and query from target.
void split_target(Request& request);

}  // namespace corvane::http
