#pragma once

// One outgoing HTTP request whose answer is read whole into memory. Only http and https are
// ever spoken (also on redirects), and time-outs never raise signals, so any thread may call it.

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::common {

// What to do with answer bytes past max_body_bytes.
enum class BodyCap {
    fail,      // the call fails as too large
    truncate,  // the rest is read and dropped
};

struct HttpCall {
    std::string method = "GET";  // any other method sends body
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;
    std::string user_agent;          // empty: no User-Agent header
    long connect_timeout_s = 0;      // 0: the transport's default
    long total_timeout_s = 0;        // 0: none
    long stall_timeout_s = 0;        // 0: none; else fails after this long without a byte
    long max_redirects = 0;          // 0: redirects are not followed
    std::size_t max_body_bytes = 0;  // 0: unlimited
    BodyCap beyond_max = BodyCap::fail;
};

struct HttpAnswer {
    bool transport_ok = false;
    bool no_handle = false;        // the transport could not even be set up; nothing was sent
    bool too_large = false;        // the answer passed max_body_bytes (with BodyCap::fail)
    std::string transport_error;   // the transport's short words for a failure
    std::string transport_detail;  // its longer account of the same failure (may name the host)
    long status = 0;               // set when transport_ok
    std::string body;
};

HttpAnswer perform(const HttpCall& call);

}  // namespace corvane::common
