#include "corvane_backtester/ui/backtests/backtest_routes.hpp"

#include <system_error>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/engine/monte_carlo.hpp"
#include "corvane_backtester/engine/results_store.hpp"
#include "corvane_backtester/engine/runner.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/backtests/backtest_manager.hpp"
#include "corvane_backtester/ui/backtests/backtest_schemas.hpp"
#include "corvane_backtester/ui/http/app.hpp"

namespace corvane::ui {

namespace fs = std::filesystem;
using common::ojson;
using http::Request;
using http::Response;
using http::ValidationProblem;

namespace {

inline constexpr std::int64_t kTracePageMax = 2000;

engine::MonteCarloConfig config_of(const schemas::RunMonteCarloRequest& body) {
    engine::MonteCarloConfig config;
    config.n_simulations = body.n_simulations;
    config.seed = body.seed;
    config.resample_method = *engine::parse_resample_method(body.resample_method);
    config.extra_slippage_points = body.extra_slippage_points;
    config.omission_pct = body.omission_pct;
    config.ruin_drawdown_pct = body.ruin_drawdown_pct;
    config.prop_daily_loss_limit_pct = body.prop_daily_loss_limit_pct;
    config.prop_max_drawdown_pct = body.prop_max_drawdown_pct;
    return config;
}

std::optional<std::int64_t> query_int(const Request& request, const char* name, std::int64_t fallback,
                                      std::vector<ValidationProblem>& problems) {
    const auto text = request.query_param(name);
    if (!text) return fallback;
    if (auto value = common::parse_py_int(*text)) return *value;
    http::query_problem(problems, name, "Input should be a valid integer, unable to parse string as an integer",
                        "int_parsing", *text);
    return std::nullopt;
}

// An optional instant; like the body fields, text without a UTC offset is refused.
std::optional<common::UtcMicros> query_instant(const Request& request, const char* name,
                                               std::vector<ValidationProblem>& problems) {
    const auto text = request.query_param(name);
    if (!text) return std::nullopt;
    if (auto aware = common::parse_iso_instant(*text, common::OffsetRule::require)) return aware;
    if (common::parse_iso_instant(*text, common::OffsetRule::assume_utc)) {
        http::query_problem(problems, name, "Input should have timezone info", "timezone_aware", *text);
    } else {
        http::query_problem(problems, name, "Input should be a valid datetime, invalid datetime format",
                            "datetime_from_date_parsing", *text);
    }
    return std::nullopt;
}

// "mql4" or "mql5", refused like any other path value outside its literal set.
void check_mql_target(const std::string& target) {
    const ojson values = {{"target", target}};
    std::vector<ValidationProblem> problems;
    http::FieldReader reader(values, {std::string("path")}, problems);
    reader.literal("target", target, {"mql4", "mql5"});
    http::raise_if_any(problems);
}

std::string body_text(const ojson& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// The Monte Carlo files belong to a well-formed run id only; any other id has none.
std::optional<fs::path> monte_carlo_file(const BacktestManager& manager, const std::string& run_id,
                                         std::string_view file) {
    const auto folder = engine::run_folder(manager.results_root(), run_id);
    if (!folder) return std::nullopt;
    const fs::path path = *folder / std::string(file);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

}  // namespace

void register_backtest_routes(http::App& app, AppState& state) {
    using schemas::CreateBacktestRequest;
    using schemas::RunMonteCarloRequest;

    // The listing of the user folder may wait on a file's load for its whole limit: the answer
    // comes from the listing, shared with the requests that arrive meanwhile, holding no worker.
    app.get_deferred("/api/strategies", [&state](Request&, http::Reply reply) {
        state.backtest_manager()->strategies_catalog_async(
            [reply](const std::function<ojson()>& catalogue) { reply([&] { return Response::json(catalogue()); }); });
    });

    app.post_model<CreateBacktestRequest>("/api/backtests", [&state](Request&, CreateBacktestRequest&& body) {
        const std::string run_id = state.backtest_manager()->launch(
            body.strategy_name, engine::params_from_json(body.params), body.settings.config());
        return Response::json(ojson{{"run_id", run_id}});
    });

    app.get("/api/backtests", [&state](Request&) { return Response::json(state.backtest_manager()->list_runs()); });

    app.post("/api/backtests/compare", [&state](Request& request) {
        const ojson body = http::parse_json_body(request.body);
        if (!body.is_object()) {
            std::vector<ValidationProblem> problems;
            http::detail::type_problem(body, {std::string("body")}, problems, "dict_type",
                                       "Input should be a valid dictionary");
            http::raise_if_any(problems);
        }
        if (!body.contains("left_run_id") || !body.contains("right_run_id")) {
            throw common::UnprocessableError("Se requieren left_run_id y right_run_id.");
        }
        return Response::json(
            state.backtest_manager()->compare(body_text(body["left_run_id"]), body_text(body["right_run_id"])));
    });

    app.get("/api/backtests/{run_id}", [&state](Request& request) {
        return Response::json(state.backtest_manager()->status(request.param("run_id")));
    });

    app.get("/api/backtests/{run_id}/results", [&state](Request& request) {
        return Response::json(state.backtest_manager()->results(request.param("run_id")));
    });

    // Registered before the target route, which would otherwise take "compatibility" as a target.
    app.get("/api/backtests/{run_id}/mql/compatibility", [&state](Request& request) {
        return Response::json(state.backtest_manager()->mql_compatibility(request.param("run_id")));
    });

    app.get("/api/backtests/{run_id}/mql/{target}", [&state](Request& request) {
        const std::string& target = request.param("target");
        check_mql_target(target);
        MqlArtifact artifact;
        try {
            artifact = state.backtest_manager()->export_mql(request.param("run_id"), target);
        } catch (const MqlExportUnsupportedError& refused) {
            throw http::HttpError(422, ojson{{"code", "MQL_EXPORT_UNSUPPORTED"}, {"issues", refused.issues()}});
        }
        Response response = Response::text(std::move(artifact.source), "text/plain; charset=utf-8");
        response.set_header("Content-Disposition", http::attachment_disposition(artifact.filename));
        return response;
    });

    app.get("/api/backtests/{run_id}/visual-trace/metadata", [&state](Request& request) {
        return Response::json(state.backtest_manager()->visual_trace_metadata(request.param("run_id")));
    });

    app.get("/api/backtests/{run_id}/visual-trace", [&state](Request& request) {
        std::vector<ValidationProblem> problems;
        const auto start = query_instant(request, "start", problems);
        const auto end = query_instant(request, "end", problems);
        const auto offset = query_int(request, "offset", 0, problems);
        const auto limit = query_int(request, "limit", 500, problems);
        http::raise_if_any(problems);
        if (*offset < 0) throw common::UnprocessableError("offset debe ser >= 0");
        if (*limit < 1 || *limit > kTracePageMax) throw common::UnprocessableError("limit debe estar entre 1 y 2000");
        return Response::json(
            state.backtest_manager()->visual_trace(request.param("run_id"), start, end, *offset, *limit));
    });

    app.del("/api/backtests/{run_id}", [&state](Request& request) {
        const std::string& run_id = request.param("run_id");
        state.backtest_manager()->delete_run(run_id);
        return Response::json(ojson{{"deleted", run_id}});
    });

    app.post_model<RunMonteCarloRequest>("/api/backtests/{run_id}/montecarlo", [&state](Request& request,
                                                                                        RunMonteCarloRequest&& body) {
        const std::string& run_id = request.param("run_id");
        const auto manager = state.backtest_manager();
        const ojson results = manager->results(run_id);
        engine::TradeJournal journal;
        for (const ojson& trade : results.at("trades")) journal.record(engine::closed_trade_from_persisted_dict(trade));
        const double initial_balance = results.at("config").at("initial_balance").get<double>();
        const engine::MonteCarloResult result = engine::run_monte_carlo(journal, initial_balance, config_of(body));
        const fs::path folder = manager->stored_run_dir(run_id, "todavía no hay resultados persistidos para " + run_id);
        engine::save_monte_carlo(result, folder);
        engine::render_fan_chart(result, folder / std::string(engine::MONTECARLO_CHART_FILE));
        return Response::json(engine::to_dict(result));
    });

    app.get("/api/backtests/{run_id}/montecarlo", [&state](Request& request) {
        const std::string& run_id = request.param("run_id");
        const auto file = monte_carlo_file(*state.backtest_manager(), run_id, engine::MONTECARLO_FILE);
        if (!file) throw BacktestNotFoundError("todavía no se corrió Monte Carlo para " + run_id);
        return Response::json(engine::load_monte_carlo(file->parent_path()));
    });

    app.get("/api/backtests/{run_id}/montecarlo/chart", [&state](Request& request) {
        const std::string& run_id = request.param("run_id");
        const auto file = monte_carlo_file(*state.backtest_manager(), run_id, engine::MONTECARLO_CHART_FILE);
        if (!file) throw BacktestNotFoundError("sin gráfico de Monte Carlo para " + run_id);
        // Read whole: a Monte Carlo run may replace the file while the answer is being sent.
        return Response::text(common::read_file(*file), "image/png");
    });
}

}  // namespace corvane::ui
