/*
 * Performs one blocking HTTP exchange through libcurl, with a fresh handle for each call.
 * perform() builds the header list, sets the options and runs the transfer; meanwhile libcurl
 * hands the body piece by piece to collect(), which appends to the answer through a Sink. Failures
 * come back as fields of the answer, not as exceptions of this code's own.
 */
#include "corvane_backtester/common/http_fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

namespace corvane::common {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// State shared by perform() and collect() during one transfer; body points into the answer being
// built, so that answer must outlive the transfer.
struct Sink {
    std::string* body;
    std::size_t max;
    BodyCap beyond;
    bool too_large = false;
};

// libcurl takes a return value other than length as a write error and aborts. With max 10, 8 bytes
// held and 5 arriving, truncate keeps 2 but still answers 5 so that the transfer goes on; fail
// keeps the 8, sets too_large and answers 0.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const std::size_t length = size * count;
    std::string& body = *sink.body;
    if (sink.max == 0) {
        body.append(data, length);
    } else if (sink.beyond == BodyCap::truncate) {
        if (body.size() < sink.max) body.append(data, std::min(length, sink.max - body.size()));
    } else if (body.size() + length > sink.max) {
        sink.too_large = true;
        return 0;  // the transport stops here
    } else {
        body.append(data, length);
    }
    return length;
}

}  // namespace

HttpAnswer perform(const HttpCall& call) {
    // libcurl's global set-up is not thread-safe; it runs once, before the first handle.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    HttpAnswer answer;
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    bool headers_complete = true;
    for (const std::string& header : call.headers) {
        curl_slist* grown = curl_slist_append(headers.get(), header.c_str());
        if (grown == nullptr) {
            headers_complete = false;  // a request without all its headers is never sent
            break;
        }
        (void)headers.release();  // grown holds the same list, one entry longer
        // Without the release above, reset() would free the very list that it is given.
        headers.reset(grown);
    }
    if (!curl || !headers_complete) {
        answer.no_handle = true;
        return answer;
    }

    CURL* c = curl.get();
    char error[CURL_ERROR_SIZE] = {0};
    Sink sink{&answer.body, call.max_body_bytes, call.beyond_max};
    curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    if (call.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, call.max_redirects);
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // POSTFIELDS makes the request a POST; CUSTOMREQUEST then changes only the verb. libcurl does
    // not copy the body, and the explicit size lets it contain NUL bytes.
    if (call.method != "GET") {
        if (call.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
    }
    if (call.connect_timeout_s > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, call.connect_timeout_s);
    if (call.total_timeout_s > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT, call.total_timeout_s);
    if (call.stall_timeout_s > 0) {
        // Under 1 byte per second for the whole stall time counts as stalled.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, call.stall_timeout_s);
    }
    if (!call.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, call.user_agent.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);

    const CURLcode code = curl_easy_perform(c);
    // Read before the code is checked, because a stop by collect() shows up as a transport
    // failure.
    answer.too_large = sink.too_large;
    if (code != CURLE_OK) {
        answer.transport_error = curl_easy_strerror(code);
        answer.transport_detail = error[0] != '\0' ? std::string(error) : answer.transport_error;
        return answer;
    }
    // An HTTP error such as 404 also arrives here: the exchange worked, and status tells the rest.
    answer.transport_ok = true;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
}

}  // namespace corvane::common
