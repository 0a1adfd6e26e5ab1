#include "corvane_backtester/ui/visual/visual_routes.hpp"

#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/strategies/visual/catalog.hpp"
#include "corvane_backtester/strategies/visual/errors.hpp"
#include "corvane_backtester/strategies/visual/templates.hpp"
#include "corvane_backtester/strategies/visual/validation.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/visual/visual_schemas.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

namespace {

constexpr const char* kPrefix = "/api/strategy-tavine";

std::string at(const char* path) { return std::string(kPrefix) + path; }

ojson issue_entry(const visual::ValidationIssue& issue) {
    return ojson{{"code", issue.code},
                 {"path", issue.path},
                 {"message", issue.message},
                 {"node_id", issue.node_id ? ojson(*issue.node_id) : ojson()},
                 {"hint", issue.hint ? *issue.hint : visual::default_hint(issue.code)}};
}

}  // namespace

void register_visual_routes(http::App& app) {
    app.get(at("/catalog"), [](Request&) { return Response::json(visual::catalog_payload()); });
    app.get(at("/reference"), [](Request&) { return Response::json(visual::technical_reference_payload()); });
    app.get(at("/templates"), [](Request&) { return Response::json(visual::template_catalog()); });
    app.get(at("/templates/{template_id}"), [](Request& request) {
        const std::string& id = request.param("template_id");
        return Response::json(ojson{{"strategy_spec_json", visual::build_template(id)},
                                    {"authoring_metadata", ojson{{"template_id", id}}}});
    });
    app.get(at("/macros"), [](Request&) { return Response::json(visual::macro_catalog()); });

    // Migration errors are no issues of the spec: they answer 422 with their message.
    app.post_model<schemas::StrategySpecBody>(at("/validate"), [](Request&, schemas::StrategySpecBody&& body) {
        ojson issues = ojson::array();
        try {
            visual::parse_strategy_spec(body.spec_payload());
        } catch (const visual::StrategySpecValidationError& error) {
            for (const auto& issue : error.issues()) issues.push_back(issue_entry(issue));
        }
        return Response::json(ojson{{"valid", issues.empty()}, {"issues", std::move(issues)}});
    });
}

}  // namespace corvane::ui
