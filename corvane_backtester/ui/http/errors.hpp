#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/ui/http/request.hpp"
#include "corvane_backtester/ui/http/response.hpp"

namespace corvane::http {

// Raised by handlers to answer a status with {"detail": detail}.
class HttpError : public std::exception {
public:
    HttpError(int status, common::ojson detail);
    int status() const { return status_; }
    const common::ojson& detail() const { return detail_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    int status_;
    common::ojson detail_;
    std::string what_;
};

// Source under which unhandled request errors are handed to crash reporting.
inline constexpr std::string_view kRequestCrashSource = "backend_request";

// The one mapping from an exception to an HTTP answer:
// HttpError -> its status; RequestValidationError -> 422 with the problem list; the common
// categories NotFound 404, BadInput 400, Conflict 409, Unprocessable 422, Upstream 502 with the
// message text as detail; anything else is logged, handed to the crash reporter and answered
// 500 {"detail":"Internal Server Error"} without its text. `request` only enriches the log.
// Never throws: a detail the writer refuses is sent with its bad text replaced, and if that
// fails too, or anything else on this path does, the failure is logged and the answer is a fixed
// 500.
Response error_response(std::exception_ptr error, const Request* request);

// Seam through which unhandled request errors reach crash reporting (source kRequestCrashSource).
// An empty function removes it. The reporter must not throw; if it does, that is logged.
void set_request_crash_reporter(std::function<void(std::exception_ptr)> reporter);

// The plain answers of the router.
Response not_found_response();
Response method_not_allowed_response();

}  // namespace corvane::http
