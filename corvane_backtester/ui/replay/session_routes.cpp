/*
 * Serves the HTTP side of replay sessions: it turns request bodies into checked structs, builds
 * and removes sessions through the session manager, and stores and serves the chart images of a
 * trade. A new session is built on the worker thread, then handed to the session loop through
 * on_session_loop, where the manager adopts it. session_creation_lock spans that whole path, so
 * two creations cannot interleave between the check for a guided mission and its registration. The
 * notifications object supplies the guided-session marks; in the list and delete handlers a
 * failure there is logged and the request goes on.
 */
#include "corvane_backtester/ui/replay/session_routes.hpp"

#include <mutex>

#include "corvane_backtester/engine/broker.hpp"
#include "corvane_backtester/engine/price_event.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;

namespace schemas {

// The shared settings and this request's own fields are read through the same r, in turn.
// check_period stands last, once the period and the other settings have been read.
CreateSessionRequest CreateSessionRequest::from_body(http::FieldReader& r) {
    CreateSessionRequest m;
    r.required("name", m.name);
    r.required("symbol", m.symbol);
    BacktestSettingsReader settings(r, m.settings);
    settings.period();
    settings.account(AccountFields::session);
    settings.costs(CostSign::as_sent);
    r.optional_default("display_timeframe", m.display_timeframe);
    r.optional_default("display_tz", m.display_tz);
    settings.execution();
    // The range is 1 to 730. The upper bound is tested only when the lower one holds, so 0 stops
    // at ge, while 800 passes ge and is caught by le.
    if (r.optional_default("warmup_lookback_days", m.warmup_lookback_days) &&
        r.ge("warmup_lookback_days", m.warmup_lookback_days, 1)) {
        r.le("warmup_lookback_days", m.warmup_lookback_days, 730);
    }
    // The pointers let one loop fill three members of m. An empty limit skips the check and stays
    // empty; a given one must be above zero, so 0 is refused and 0.5 passes.
    for (auto [name, field] : {std::pair{"prop_daily_loss_limit_pct", &m.prop_daily_loss_limit_pct},
                               std::pair{"prop_max_drawdown_pct", &m.prop_max_drawdown_pct},
                               std::pair{"prop_profit_target_pct", &m.prop_profit_target_pct}}) {
        if (r.optional(name, *field) && *field) r.gt(name, **field, 0.0);
    }
    // The mission may be left out, but a given one must be one of these two ids.
    if (r.optional("campaign_mission_id", m.campaign_mission_id) && m.campaign_mission_id) {
        r.literal("campaign_mission_id", *m.campaign_mission_id, {"tavine.ignite", "tavine.independent_replay"});
    }
    settings.check_period(DateCheck::always);
    return m;
}

TradeSnapshotRequest TradeSnapshotRequest::from_body(http::FieldReader& r) {
    TradeSnapshotRequest m;
    r.required("position_id", m.position_id);
    r.optional("entry_image_base64", m.entry_image_base64);
    r.optional("exit_image_base64", m.exit_image_base64);
    return m;
}

}  // namespace schemas

// The settings go through config() first and the session copies from its result; the symbol,
// display choices, warm-up and prop limits come straight from the request. A field added to
// SessionConfig keeps its default for new sessions until it is copied here too.
replay::SessionConfig config_from_request(const schemas::CreateSessionRequest& r) {
    const engine::BacktestConfig run = r.settings.config();
    replay::SessionConfig c;
    c.symbol = r.symbol;
    c.start = run.start;
    c.end = run.end;
    c.mode = run.mode;
    c.account_currency = run.account_currency;
    c.initial_balance = run.initial_balance;
    c.leverage = run.leverage;
    c.margin_call_level_pct = run.margin_call_level_pct;
    c.stop_out_level_pct = run.stop_out_level_pct;
    c.spread_override_points = run.spread_override_points;
    c.slippage_mode = run.slippage_mode;
    c.slippage_points = run.slippage_points;
    c.slippage_max_points = run.slippage_max_points;
    c.slippage_seed = run.slippage_seed;
    c.commission_override_per_lot = run.commission_override_per_lot;
    c.display_timeframe = r.display_timeframe;
    c.display_tz = r.display_tz;
    c.risk_min_lot = run.risk_min_lot;
    c.risk_max_lot = run.risk_max_lot;
    c.risk_lot_step = run.risk_lot_step;
    c.daily_close_hour_utc = run.daily_close_hour_utc;
    c.intrabar_resolution = run.intrabar_resolution;
    c.stop_fill_mode = run.stop_fill_mode;
    c.warmup_lookback_days = r.warmup_lookback_days;
    c.prop_daily_loss_limit_pct = r.prop_daily_loss_limit_pct;
    c.prop_max_drawdown_pct = r.prop_max_drawdown_pct;
    c.prop_profit_target_pct = r.prop_profit_target_pct;
    return c;
}

namespace {

// The logger is looked up once, on the first call; the language guards that first initialization
// when several threads arrive together.
std::shared_ptr<spdlog::logger> routes_log() {
    static const auto logger = logging::get_logger("corvane_backtester.ui.replay.session_routes");
    return logger;
}

// An absent last timestamp or demo role goes out as null, so each row carries the same keys
// whatever the session's state.
ojson session_row(const replay::SessionState& s, const replay::GuidedSessionKeys& guided) {
    ojson row = ojson::object();
    row["session_id"] = s.session_id;
    row["name"] = s.name;
    row["symbol"] = s.config.symbol;
    row["mode"] = std::string(engine::to_string(s.config.mode));
    row["status"] = s.status;
    row["created_at"] = common::iso_utc(s.created_at);
    row["updated_at"] = common::iso_utc(s.updated_at);
    row["balance"] = s.account_balance;
    row["last_processed_timestamp"] =
        s.last_processed_timestamp ? ojson(common::iso_utc(*s.last_processed_timestamp)) : ojson(nullptr);
    row["start"] = common::iso_utc(s.config.start);
    row["end"] = common::iso_utc(s.config.end);
    row["display_timeframe"] = s.config.display_timeframe;
    row["is_demo"] = guided.is_demo;
    row["demo_role"] = guided.demo_role ? ojson(*guided.demo_role) : ojson(nullptr);
    row["demo_finished"] = guided.demo_finished;
    return row;
}

// A refusal of the session's own rules is the request's fault.
[[noreturn]] void refuse_construction(const std::exception& error) { throw http::HttpError(400, error.what()); }

}  // namespace

// The handlers keep references to app and state, so both must outlive the routes. notifications is
// shared, and each handler that uses it holds its own pointer.
void register_session_routes(http::App& app, AppState& state,
                             std::shared_ptr<replay::ReplayNotifications> notifications) {
    using schemas::CreateSessionRequest;
    using schemas::TradeSnapshotRequest;

    app.post_model<CreateSessionRequest>(
        "/api/sessions", [&app, &state, notifications](Request&, CreateSessionRequest&& body) {
            // Held on this worker across the hand-off to the loop; the loop never takes it.
            std::lock_guard lock(state.session_creation_lock);
            // guided may be true only when the body carries a mission id, because the id is
            // dereferenced below without another test.
            const bool guided = notifications->allows_guided_session(body.campaign_mission_id);
            auto manager = state.session_manager();
            const replay::SessionConfig config = config_from_request(body);
            std::unique_ptr<replay::ReplaySession> built;
            try {
                // The warm-up reads market data here, on the worker: no one sees the session yet.
                built = manager->build(body.name, config);
            } catch (const replay::SessionError& error) {
                // Only a SessionError becomes a 400 here; another exception from build leaves the
                // handler as it is.
                refuse_construction(error);
            }
            // After the build, whose refusals (no stored data, the session's own rules) come first.
            manager->require_convertible_account(config);
            // Until now the session has been held by built alone. The lambda can capture by
            // reference because this call hands back adopt's result, so it has run before the call
            // returns.
            auto session = on_session_loop(app, [&] { return manager->adopt(std::move(built)); });
            const std::string id = session->session_id();
            // Registration needs the session id, so it has to follow adoption. If it is refused,
            // the adopted session is removed again before the 409 goes out.
            if (guided && !notifications->register_guided_session(*body.campaign_mission_id, id)) {
                on_session_loop(app, [&] { manager->remove(id); });
                throw http::HttpError(409, "la misión guiada ya tiene una sesión asociada");
            }
            ojson answer = ojson::object();
            answer["session_id"] = id;
            answer["name"] = session->name();
            answer["config"] = replay::to_dict(session->config());
            return Response::json(answer);
        });

    app.get("/api/sessions", [&state, notifications](Request&) {
        ojson rows = ojson::array();
        for (const auto& s : state.session_manager()->list_saved()) {
            // Declared inside the loop, so a failed lookup leaves this row with default marks
            // instead of the previous row's, and the list still goes out.
            replay::GuidedSessionKeys guided;
            try {
                guided = notifications->guided_session_keys(s.session_id);
            } catch (const std::exception& error) {
                routes_log()->warn("fallo no bloqueante al sincronizar la campaña: {}", error.what());
            }
            rows.push_back(session_row(s, guided));
        }
        return Response::json(rows);
    });

    app.del_async("/api/sessions/{session_id}", [&state, notifications](Request& request) {
        const std::string id = request.path_params.at("session_id");
        // The marks are read before the session is removed. If remove throws,
        // forget_guided_session is not reached and the guided registration stays.
        replay::GuidedSessionKeys guided;
        try {
            guided = notifications->guided_session_keys(id);
        } catch (const std::exception& error) {
            routes_log()->warn("fallo no bloqueante al sincronizar la campaña: {}", error.what());
        }
        state.session_manager()->remove(id);
        if (guided.is_demo) {
            // The session is already removed here, so a failure to forget its mark is only logged
            // and the deletion is still reported.
            try {
                notifications->forget_guided_session(id);
            } catch (const std::exception& error) {
                routes_log()->warn("fallo no bloqueante al sincronizar la campaña: {}", error.what());
            }
        }
        return Response::json(ojson{{"deleted", id}});
    });

    app.post_model<TradeSnapshotRequest>(
        "/api/sessions/{session_id}/trade-snapshots", [&app, &state](Request& request, TradeSnapshotRequest&& body) {
            const std::string id = request.path_params.at("session_id");
            auto manager = state.session_manager();
            // The result is not used: the call is made so that a failed lookup ends the request
            // before anything is written.
            on_session_loop(app, [&] { manager->get(id); });
            // The id is checked before it reaches the snapshot store. A bad one in a body is a
            // 400, while the image route below answers 404, as for an image that does not exist.
            if (!replay::is_position_id(body.position_id)) {
                throw http::HttpError(400, "position_id inválido: " + body.position_id);
            }
            const auto saved = replay::save_trade_snapshots(manager->sessions_root(), id, body.position_id,
                                                            body.entry_image_base64, body.exit_image_base64);
            return Response::json(ojson{{"position_id", body.position_id}, {"saved", saved}});
        });

    app.get("/api/sessions/{session_id}/trade-snapshots/{position_id}/{which}", [&app, &state](Request& request) {
        const std::string which = request.path_params.at("which");
        // This word goes into the image's path, so just these two values get through, and anything
        // else ends here before the session is looked up.
        if (which != "entry" && which != "exit") throw http::HttpError(404, "tipo de captura desconocido");
        const std::string id = request.path_params.at("session_id");
        auto manager = state.session_manager();
        on_session_loop(app, [&] { manager->get(id); });
        const std::string position = request.path_params.at("position_id");
        if (!replay::is_position_id(position)) throw http::HttpError(404, "captura no encontrada");
        const auto path = replay::trade_snapshot_path(manager->sessions_root(), id, position, which);
        // With the error_code overload a file system error reads as "not a regular file", so it
        // ends in the same 404 instead of an exception.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) throw http::HttpError(404, "captura no encontrada");
        Response answer = Response::file_inline(path, "image/png");
        // Served as stored: the browser must not guess another type from the bytes.
        answer.set_header("X-Content-Type-Options", "nosniff");
        return answer;
    });
}

}  // namespace corvane::ui
