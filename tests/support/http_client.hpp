#pragma once
// Test support: a blocking HTTP client over libcurl.
#include <map>
#include <string>
#include <vector>

namespace corvane::testing {

struct HttpResult {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    long new_connections = 0;                    // 0 when an open connection was reused
};

// One curl handle: requests through the same client reuse its connection (keep-alive).
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The path goes to the server exactly as written (no dot-segment removal).
    // timeout_seconds bounds the whole exchange; a request meant to wait on a stalled peer
    // passes one longer than the test's own waits.
    HttpResult request(const std::string& method, const std::string& url, const std::string& body = {},
                       const std::vector<std::string>& headers = {}, long timeout_seconds = 30);

private:
    void* curl_;
};

// One request on a connection of its own.
HttpResult http_request(const std::string& method, const std::string& url, const std::string& body = {},
                        const std::vector<std::string>& headers = {}, long timeout_seconds = 30);

inline HttpResult http_get(const std::string& url, const std::vector<std::string>& headers = {}) {
    return http_request("GET", url, {}, headers);
}

}  // namespace corvane::testing
