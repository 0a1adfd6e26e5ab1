#include "corvane_backtester/ui/http/errors.hpp"

#include <cmath>
#include <mutex>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/ui/http/log.hpp"
#include "corvane_backtester/ui/http/validation.hpp"

namespace corvane::http {
namespace {

std::mutex& reporter_mutex() {
    static std::mutex m;
    return m;
}

std::function<void(std::exception_ptr)>& reporter_slot() {
    static std::function<void(std::exception_ptr)> slot;
    return slot;
}

// Deeper than any value the request bounds let in; what lies below is dropped, not walked.
constexpr std::size_t kMaxPrintableDepth = kMaxBodyDepth + 16;

// The detail with every text made valid UTF-8 and every non-finite number null, so that the
// writer cannot refuse it.
common::ojson printable(const common::ojson& value, std::size_t depth) {
    if (depth > kMaxPrintableDepth) return nullptr;
    switch (value.type()) {
        case common::ojson::value_t::string:
            return common::replace_invalid_utf8(value.get_ref<const std::string&>());
        case common::ojson::value_t::number_float:
            return std::isfinite(value.get<double>()) ? value : common::ojson(nullptr);
        case common::ojson::value_t::array: {
            common::ojson out = common::ojson::array();
            for (const auto& item : value) out.push_back(printable(item, depth + 1));
            return out;
        }
        case common::ojson::value_t::object: {
            common::ojson out = common::ojson::object();
            for (auto it = value.begin(); it != value.end(); ++it) {
                out[common::replace_invalid_utf8(it.key())] = printable(it.value(), depth + 1);
            }
            return out;
        }
        case common::ojson::value_t::binary:
        case common::ojson::value_t::discarded:
            return nullptr;
        default:
            return value;
    }
}

// The answer when no error answer can be written: fixed bytes, no writer involved.
Response fixed_error_answer() {
    Response response;
    response.status = 500;
    response.content_type = "application/json";
    response.body = R"({"detail":"Internal Server Error"})";
    return response;
}

// The error path must not throw: a failure of its own is logged, never passed on.
void log_quietly(const std::string& message, std::exception_ptr error) {
    try {
        detail::log_error(message, error);
    } catch (...) {
    }
}

// {"detail": detail}. Text that is no UTF-8 (a file name, a message quoting outside bytes) is
// shown with its bad bytes replaced rather than lost; if even that cannot be written the answer
// is the fixed 500.
Response detail_response(int status, const common::ojson& detail) {
    try {
        common::ojson body = common::ojson::object();
        body["detail"] = detail;
        return Response::json(body, status);
    } catch (...) {
        log_quietly("no se pudo escribir la respuesta de error " + std::to_string(status) + " tal cual",
                    std::current_exception());
    }
    try {
        common::ojson body = common::ojson::object();
        body["detail"] = printable(detail, 0);
        return Response::json(body, status);
    } catch (...) {
        log_quietly("no se pudo escribir la respuesta de error " + std::to_string(status), std::current_exception());
    }
    return fixed_error_answer();
}

std::string what_text(const HttpError&, const common::ojson& detail, int status) {
    if (detail.is_string()) return "HTTP " + std::to_string(status) + ": " + detail.get<std::string>();
    return "HTTP " + std::to_string(status);
}

// error_response without its last guard.
Response mapped_response(std::exception_ptr error, const Request* request) {
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const HttpError& e) {
            return detail_response(e.status(), e.detail());
        } catch (const RequestValidationError& e) {
            return detail_response(422, problems_to_json(e.problems()));
        } catch (const common::NotFoundError& e) {
            return detail_response(404, e.what());
        } catch (const common::BadInputError& e) {
            return detail_response(400, e.what());
        } catch (const common::ConflictError& e) {
            return detail_response(409, e.what());
        } catch (const common::UnprocessableError& e) {
            return detail_response(422, e.what());
        } catch (const common::UpstreamError& e) {
            return detail_response(502, e.what());
        } catch (...) {
            // Everything else is a fault of ours: logged and reported below.
        }
    }

    std::string message = "error 500 no manejado";
    if (request != nullptr) message += " en " + request->method + " " + request->path;
    log_quietly(message, error);

    std::function<void(std::exception_ptr)> reporter;
    {
        std::lock_guard lock(reporter_mutex());
        reporter = reporter_slot();
    }
    if (reporter && error) {
        try {
            reporter(error);
        } catch (...) {
            log_quietly("el informe de fallo de la solicitud falló", std::current_exception());
        }
    }
    return detail_response(500, "Internal Server Error");
}

}  // namespace

HttpError::HttpError(int status, common::ojson detail) : status_(status), detail_(std::move(detail)) {
    what_ = what_text(*this, detail_, status_);
}

void set_request_crash_reporter(std::function<void(std::exception_ptr)> reporter) {
    std::lock_guard lock(reporter_mutex());
    reporter_slot() = std::move(reporter);
}

Response not_found_response() { return detail_response(404, "Not Found"); }

Response method_not_allowed_response() { return detail_response(405, "Method Not Allowed"); }

Response error_response(std::exception_ptr error, const Request* request) {
    try {
        return mapped_response(error, request);
    } catch (...) {
        log_quietly("fallo al preparar la respuesta de error", std::current_exception());
        return fixed_error_answer();
    }
}

}  // namespace corvane::http
