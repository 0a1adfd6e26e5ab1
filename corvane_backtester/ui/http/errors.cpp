#include "corvane_backtester/ui/http/errors.hpp"

#include <mutex>

#include "corvane_backtester/common/errors.hpp"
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

Response detail_response(int status, common::ojson detail) {
    common::ojson body = common::ojson::object();
    body["detail"] = std::move(detail);
    return Response::json(body, status);
}

std::string what_text(const HttpError&, const common::ojson& detail, int status) {
    if (detail.is_string()) return "HTTP " + std::to_string(status) + ": " + detail.get<std::string>();
    return "HTTP " + std::to_string(status);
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
    detail::log_error(message, error);

    std::function<void(std::exception_ptr)> reporter;
    {
        std::lock_guard lock(reporter_mutex());
        reporter = reporter_slot();
    }
    if (reporter && error) {
        try {
            reporter(error);
        } catch (...) {
            detail::log_error("el informe de fallo de la solicitud falló", std::current_exception());
        }
    }
    return detail_response(500, "Internal Server Error");
}

}  // namespace corvane::http
