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
};

HttpResult http_request(const std::string& method, const std::string& url, const std::string& body = {},
                        const std::vector<std::string>& headers = {});

inline HttpResult http_get(const std::string& url, const std::vector<std::string>& headers = {}) {
  return http_request("GET", url, {}, headers);
}

}  // namespace corvane::testing
