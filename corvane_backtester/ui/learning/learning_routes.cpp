/*
 * Connects the academy's URLs to the learning service and the evidence manager, turning path
 * parameters, query values and bodies into arguments and the returned payloads into JSON answers.
 * Handlers hold no data of their own: they capture the application state by reference, so it must
 * outlive the app they are registered on. Bodies with a fixed shape arrive already parsed through
 * `post_model`, while graded answers go through `attempt_body`, which needs the raw text when
 * parsing fails. Errors thrown by the called operation leave the handler uncaught.
 */
#include "corvane_backtester/ui/learning/learning_routes.hpp"

#include "corvane_backtester/learning/errors.hpp"
#include "corvane_backtester/learning/service.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/learning/learning_evidence_manager.hpp"
#include "corvane_backtester/ui/learning/learning_schemas.hpp"

namespace corvane::ui {

using http::Request;
using http::Response;

namespace {

// An answer past a double's range is an answer that is not finite, told in the grader's words
// rather than as a body that is no JSON.
schemas::LearningAttemptRequest attempt_body(const Request& request) {
    // Parsing comes first and the overflow test runs on failure alone, so a valid body is not
    // scanned twice. With {"answer": 1e999}, a number beyond the double limit of about 1.8e308,
    // the student gets a grading error about a finite number instead of a schema error.
    try {
        return http::parse_model<schemas::LearningAttemptRequest>(request.body);
    } catch (const http::RequestValidationError&) {
        if (http::json_body_number_overflows(request.body))
            throw learning::LearningAnswerError("la respuesta debe ser un número finito");
        // A bare rethrow keeps the original exception with the field problems it carries.
        throw;
    }
}

}  // namespace

void register_learning_routes(http::App& app, AppState& state) {
    using schemas::LearningAttemptRequest;
    using schemas::LearningDiagnosticRequest;
    using schemas::LearningPracticalSubmissionRequest;

    app.get("/api/learning/catalog",
            [&state](Request&) { return Response::json(state.learning_service()->catalog_payload()); });
    app.get("/api/learning/progress",
            [&state](Request&) { return Response::json(state.learning_service()->progress_payload()); });
    app.get("/api/learning/diagnostic",
            [&state](Request&) { return Response::json(state.learning_service()->diagnostic_payload()); });
    app.post_model<LearningDiagnosticRequest>(
        "/api/learning/diagnostic/attempts", [&state](Request&, LearningDiagnosticRequest&& body) {
            return Response::json(state.learning_service()->submit_diagnostic(body.answers));
        });
    app.get("/api/learning/glossary", [&state](Request& request) {
        // A missing `q` is replaced by a default text, whereas `course_id` stays optional, so the
        // service can tell a request without a course from one that names it.
        return Response::json(state.learning_service()->glossary_payload(request.query_param("q").value_or(""),
                                                                         request.query_param("course_id")));
    });
    app.get("/api/learning/field-missions",
            [&state](Request&) { return Response::json(state.learning_service()->field_missions_payload()); });
    app.get("/api/learning/field-missions/{mission_id}", [&state](Request& request) {
        return Response::json(state.learning_service()->field_mission_payload(request.param("mission_id")));
    });
    app.post("/api/learning/field-missions/{mission_id}/tasks/{task_id}/attempt", [&state](Request& request) {
        // This route takes the plain `post` form because `attempt_body` must see the raw body
        // after a failed parse.
        const LearningAttemptRequest body = attempt_body(request);
        return Response::json(state.learning_service()->submit_field_mission_attempt(
            request.param("mission_id"), request.param("task_id"), body.answer));
    });
    app.get("/api/learning/practicals",
            [&state](Request&) { return Response::json(state.learning_evidence_manager()->practicals_payload()); });
    app.get("/api/learning/practicals/{practical_id}", [&state](Request& request) {
        return Response::json(state.learning_evidence_manager()->practical_payload(request.param("practical_id")));
    });
    app.post_model<LearningPracticalSubmissionRequest>(
        "/api/learning/practicals/{practical_id}/submissions",
        [&state](Request& request, LearningPracticalSubmissionRequest&& body) {
            // The three keys must stay equal to `kReflectionKeys`, the names under which the
            // evidence manager looks for the parts. The lengths checked in the schema count
            // surrounding blanks, so a text that passed there can still be refused after trimming.
            common::ojson reflection = common::ojson::object();
            reflection["decision_review"] = body.decision_review;
            reflection["evidence_review"] = body.evidence_review;
            reflection["next_step"] = body.next_step;
            return Response::json(
                state.learning_evidence_manager()->submit(request.param("practical_id"), body.artifact_id, reflection));
        });
    app.get("/api/learning/practicals/{practical_id}/share-card", [&state](Request& request) {
        const std::string& practical_id = request.param("practical_id");
        // An unknown project, or one without a submission, throws out of `share_card_path`, so no
        // download answer is built. This GET also writes to disk, since the card is redrawn for
        // each request.
        Response answer = Response::file_download(state.learning_evidence_manager()->share_card_path(practical_id),
                                                  "image/png", practical_id + ".png");
        // Served as written: the browser must not guess another type from the bytes.
        answer.set_header("X-Content-Type-Options", "nosniff");
        return answer;
    });
    app.get("/api/learning/courses/{course_id}", [&state](Request& request) {
        return Response::json(state.learning_service()->course_payload(request.param("course_id")));
    });
    app.get("/api/learning/lessons/{lesson_id}", [&state](Request& request) {
        return Response::json(state.learning_service()->lesson_payload(request.param("lesson_id")));
    });
    app.post("/api/learning/lessons/{lesson_id}/start", [&state](Request& request) {
        return Response::json(state.learning_service()->start_lesson(request.param("lesson_id")));
    });
    app.post("/api/learning/activities/{activity_id}/attempt", [&state](Request& request) {
        // Sharing `attempt_body` with the field missions gives an overflowing number the same
        // error on both routes.
        const LearningAttemptRequest body = attempt_body(request);
        return Response::json(state.learning_service()->submit_attempt(request.param("activity_id"), body.answer));
    });
}

}  // namespace corvane::ui
