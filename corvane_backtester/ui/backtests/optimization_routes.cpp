#include "corvane_backtester/ui/backtests/optimization_routes.hpp"

#include <string>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/engine/optimizer.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/backtests/optimization_schemas.hpp"
#include "corvane_backtester/ui/backtests/optimizer_manager.hpp"
#include "corvane_backtester/ui/http/app.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

namespace {

engine::OptimizationOptions options_of(const schemas::CreateOptimizationRequest& body) {
    engine::OptimizationOptions options;
    options.criterion = *engine::parse_optimization_criterion(body.criterion);
    options.param_overrides.reserve(body.param_overrides.size());
    for (const auto& [name, range] : body.param_overrides) {
        options.param_overrides.push_back(engine::ParamRange{name, range.min, range.max, range.step});
    }
    options.max_grid_combinations = body.max_grid_combinations;
    options.random_search_samples = body.random_search_samples;
    options.seed = body.seed;
    options.do_walk_forward = body.do_walk_forward;
    options.n_windows = body.n_windows;
    options.oos_fraction = body.oos_fraction;
    options.anchored = body.anchored;
    options.top_k = body.top_k;
    return options;
}

}  // namespace

void register_optimization_routes(http::App& app, AppState& state) {
    using schemas::CreateOptimizationRequest;

    app.post_model<CreateOptimizationRequest>(
        "/api/optimizations", [&state](Request&, CreateOptimizationRequest&& body) {
            const std::string opt_id =
                state.optimizer_manager()->launch(body.strategy_name, body.settings.config(), options_of(body));
            return Response::json(ojson{{"opt_id", opt_id}});
        });

    app.get("/api/optimizations", [&state](Request&) { return Response::json(state.optimizer_manager()->list_all()); });

    app.get("/api/optimizations/{opt_id}", [&state](Request& request) {
        return Response::json(state.optimizer_manager()->status(request.param("opt_id")));
    });

    app.get("/api/optimizations/{opt_id}/results", [&state](Request& request) {
        return Response::json(state.optimizer_manager()->results(request.param("opt_id")));
    });

    app.del("/api/optimizations/{opt_id}", [&state](Request& request) {
        const std::string& opt_id = request.param("opt_id");
        state.optimizer_manager()->delete_optimization(opt_id);
        return Response::json(ojson{{"deleted", opt_id}});
    });
}

}  // namespace corvane::ui
