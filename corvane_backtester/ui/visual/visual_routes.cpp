/*
 * Answers the visual builder's HTTP calls by handing JSON to the visual strategy library and its
 * repository and turning the results back into JSON. Small helpers read optional, required and
 * integer members of a free-form body and shape the entries of an answer. Validation and analysis
 * parse a spec and report its faults as data, while the storing routes let the same faults escape
 * as errors. Routes on stored strategies fetch the repository through one shared lambda at request
 * time, and those that write a strategy parse and check the body before they touch it.
 */
#include "corvane_backtester/ui/visual/visual_routes.hpp"

#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/catalog.hpp"
#include "corvane_backtester/strategies/visual/diagnostics.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/package.hpp"
#include "corvane_backtester/strategies/visual/repository.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/errors.hpp"
#include "corvane_backtester/ui/visual/visual_schemas.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

namespace {

constexpr const char* kPrefix = "/api/strategy-tavine";

std::string at(const char* path) { return std::string(kPrefix) + path; }

// node_id is null when the issue belongs to no node, and an issue without its own hint gets the
// default one for its code, so the five keys are present in each entry.
ojson issue_entry(const visual::ValidationIssue& issue) {
    return ojson{{"code", issue.code},
                 {"path", issue.path},
                 {"message", issue.message},
                 {"node_id", issue.node_id ? ojson(*issue.node_id) : ojson()},
                 {"hint", issue.hint ? *issue.hint : visual::default_hint(issue.code)}};
}

// Absent or null is no value.
std::optional<ojson> optional_member(const ojson& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    return *it;
}

// Returns a reference into body, which must outlive its use. Only absence is refused here; a null
// or ill-typed value goes on to the parser.
const ojson& required_spec(const ojson& body) {
    const auto it = body.find("strategy_spec_json");
    if (it == body.end()) throw http::HttpError(422, "'strategy_spec_json'");
    return *it;
}

// An integer when present and not null; else the route's own 422.
std::optional<long long> optional_integer(const ojson& body, const char* key, const char* message) {
    const auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::nullopt;
    // The library counts unsigned numbers as integers too, so the second half bounds them before
    // the conversion to long long: 9007199254740992 passes, 9007199254740993 gets the 422. A value
    // such as 3.0 is a float to the library and is refused as well.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<std::uint64_t>() > 9007199254740992ull))
        throw http::HttpError(422, message);
    return it->get<long long>();
}

ojson summary_entry(const visual::VisualStrategySummary& s) {
    return ojson{{"id", s.id}, {"name", s.name}, {"symbol", s.symbol}, {"timeframe", s.timeframe}};
}

ojson version_entry(const visual::VisualStrategyVersion& v) {
    return ojson{{"id", v.id},
                 {"created_at", v.created_at},
                 {"name", v.name},
                 {"change_summary", v.change_summary},
                 {"rule_count", v.rule_count}};
}

// Gives the page one list of diagnostics whether or not the spec parses. Parsing comes first, so
// when it fails the list is still empty and is filled from the validation issues instead, reshaped
// as diagnostics of severity "error". Errors of other types pass through to the caller.
ojson analysis_of(const ojson& payload) {
    ojson diagnostics = ojson::array();
    try {
        const visual::StrategySpec spec = visual::parse_strategy_spec(payload);
        for (const auto& d : visual::analyze_strategy(spec)) diagnostics.push_back(d.to_dict());
        // True means that the spec parsed; the list beside it may still hold findings.
        return ojson{{"valid", true}, {"diagnostics", std::move(diagnostics)}};
    } catch (const visual::StrategySpecValidationError& error) {
        for (const auto& issue : error.issues()) {
            diagnostics.push_back(
                ojson{{"severity", "error"},
                      {"code", "STATIC_INCOMPLETE_STRATEGY"},
                      {"validation_code", issue.code},
                      {"path", issue.path},
                      {"node_id", issue.node_id ? ojson(*issue.node_id) : ojson()},
                      {"message", "La regla está incompleta: " + issue.message},
                      {"hint", issue.hint ? *issue.hint : "Completa el campo indicado antes de ejecutar."},
                      {"certainty", "proven"}});
        }
        return ojson{{"valid", false}, {"diagnostics", std::move(diagnostics)}};
    }
}

}  // namespace

// The handlers capture state by reference through the repository lambda, so state must outlive the
// routes registered on app.
void register_visual_routes(http::App& app, AppState& state) {
    app.get(at("/catalog"), [](Request&) { return Response::json(visual::catalog_payload()); });
    app.get(at("/reference"), [](Request&) { return Response::json(visual::technical_reference_payload()); });
    app.get(at("/templates"), [](Request&) { return Response::json(visual::template_catalog()); });
    app.get(at("/templates/{template_id}"), [](Request& request) {
        const std::string& id = request.param("template_id");
        // The template's id travels back under authoring_metadata, the same key that the routes
        // creating and updating a strategy read.
        return Response::json(ojson{{"strategy_spec_json", visual::build_template(id)},
                                    {"authoring_metadata", ojson{{"template_id", id}}}});
    });
    app.get(at("/macros"), [](Request&) { return Response::json(visual::macro_catalog()); });

    // Migration errors are no issues of the spec: they answer 422 with their message.
    app.post_model<schemas::StrategySpecBody>(at("/validate"), [](Request&, schemas::StrategySpecBody&& body) {
        ojson issues = ojson::array();
        try {
            // The parsed spec is dropped: what counts is whether parsing throws. spec_payload
            // accepts a bare spec as well as a wrapped one.
            visual::parse_strategy_spec(body.spec_payload());
        } catch (const visual::StrategySpecValidationError& error) {
            for (const auto& issue : error.issues()) issues.push_back(issue_entry(issue));
        }
        // The order of the two members matters: braces evaluate left to right, so issues.empty()
        // is read before the list is moved away.
        return Response::json(ojson{{"valid", issues.empty()}, {"issues", std::move(issues)}});
    });
    app.post_model<schemas::StrategySpecBody>(at("/analyze"), [](Request&, schemas::StrategySpecBody&& body) {
        return Response::json(analysis_of(body.spec_payload()));
    });

    // Each request reads the repository afresh: the first-run wizard may have replaced it.
    const auto repository = [&state] { return state.visual_repository(); };

    app.get(at("/strategies"), [repository](Request&) {
        ojson out = ojson::array();
        for (const auto& summary : repository()->list()) out.push_back(summary_entry(summary));
        return Response::json(out);
    });
    app.post_model<schemas::StrategySpecBody>(
        at("/strategies"), [repository](Request&, schemas::StrategySpecBody&& body) {
            // Here the spec must sit under strategy_spec_json; a bare spec that the validate route
            // takes gets a 422. A spec that fails to parse throws before the repository is
            // fetched, so nothing is stored.
            const visual::StrategySpec spec = visual::parse_strategy_spec(required_spec(body.body));
            const auto stored = repository()->create(spec, optional_member(body.body, "workspace_json"),
                                                     optional_member(body.body, "authoring_metadata"));
            return Response::json(stored.to_json(), 201);
        });
    app.post_model<schemas::StrategySpecBody>(at("/strategies/import"), [repository](Request&,
                                                                                     schemas::StrategySpecBody&& body) {
        // The whole body is the package. Once unpacked it is stored by the same create call as a
        // strategy sent directly, and answers 201 with the stored document.
        const visual::VisualStrategyDocument imported = visual::parse_portable_package(body.body);
        const auto stored = repository()->create(imported.spec, imported.workspace_json, imported.authoring_metadata);
        return Response::json(stored.to_json(), 201);
    });
    app.get(at("/strategies/{strategy_id}"), [repository](Request& request) {
        return Response::json(repository()->get(request.param("strategy_id")).to_json());
    });
    app.get(at("/strategies/{strategy_id}/export"), [repository](Request& request) {
        return Response::json(visual::build_portable_package(repository()->get(request.param("strategy_id"))));
    });
    app.put_model<schemas::StrategySpecBody>(
        at("/strategies/{strategy_id}"), [repository](Request& request, schemas::StrategySpecBody&& body) {
            const visual::StrategySpec spec = visual::parse_strategy_spec(required_spec(body.body));
            // The spec carries its own id, so a body for strategy "a" sent to the path of "b" is
            // refused with 409 before anything is written.
            if (spec.id != request.param("strategy_id"))
                throw http::HttpError(409, "El ID de StrategySpec no coincide con la ruta.");
            visual::VisualStrategyDocument document;
            document.spec = spec;
            document.workspace_json = optional_member(body.body, "workspace_json");
            document.authoring_metadata = optional_member(body.body, "authoring_metadata");
            // Without the member, or with null, the update gets no expected revision. A value of
            // the wrong type stops the request before the repository is called.
            const auto expected =
                optional_integer(body.body, "expected_revision", "expected_revision debe ser entero.");
            return Response::json(repository()->update(document, expected).to_json());
        });
    app.get(at("/strategies/{strategy_id}/versions"), [repository](Request& request) {
        // One handle serves both calls, so they work on the same repository even if the
        // application's is replaced in between.
        const auto repo = repository();
        const std::string& id = request.param("strategy_id");
        // Called for its error alone: an unknown strategy ends here as not found, before its
        // versions are listed.
        repo->get(id);
        ojson out = ojson::array();
        for (const auto& version : repo->list_versions(id)) out.push_back(version_entry(version));
        return Response::json(out);
    });
    app.get(at("/strategies/{strategy_id}/versions/{version_id}"), [repository](Request& request) {
        return Response::json(
            repository()->get_version(request.param("strategy_id"), request.param("version_id")).to_json());
    });
    app.post(at("/strategies/{strategy_id}/versions/{version_id}/restore"), [repository](Request& request) {
        return Response::json(
            repository()->restore_version(request.param("strategy_id"), request.param("version_id")).to_json());
    });
    app.put_model<schemas::StrategySpecBody>(
        at("/strategies/{strategy_id}/recovery"), [repository](Request& request, schemas::StrategySpecBody&& body) {
            // Unlike the update's expected revision, this one is mandatory: absent and null come
            // back as no value and get the same 422 as a wrong type.
            const auto base = optional_integer(body.body, "base_revision", "base_revision debe ser entero.");
            if (!base) throw http::HttpError(422, "base_revision debe ser entero.");
            // Missing members become JSON null. The draft's spec is passed on unparsed, so work in
            // progress that would not validate can still be kept.
            const auto member = [&](const char* key) { return optional_member(body.body, key).value_or(ojson()); };
            return Response::json(repository()->save_recovery(request.param("strategy_id"), *base,
                                                              member("strategy_spec_json"), member("workspace_json"),
                                                              member("authoring_metadata")));
        });
    app.get(at("/strategies/{strategy_id}/recovery"), [repository](Request& request) {
        const auto draft = repository()->get_recovery(request.param("strategy_id"));
        // No draft is a normal answer, {"draft": null}, not an error.
        return Response::json(ojson{{"draft", draft ? *draft : ojson()}});
    });
    app.del(at("/strategies/{strategy_id}/recovery"), [repository](Request& request) {
        const auto repo = repository();
        const std::string& id = request.param("strategy_id");
        // As with the versions, get is there to reject an unknown strategy first; a known one
        // answers with no content once its draft is cleared.
        repo->get(id);
        repo->clear_recovery(id);
        return Response::no_content();
    });
}

}  // namespace corvane::ui
