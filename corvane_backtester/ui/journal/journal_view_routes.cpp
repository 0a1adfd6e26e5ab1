// The journal's dashboard, trade chart, calendar, analytics, insights, settings and export routes.
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/errors.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/journal/journal_routes.hpp"
#include "corvane_backtester/ui/journal/journal_view_schemas.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;
using http::ValidationProblem;

namespace {

constexpr const char* kDatesNeedOffset = "Dates must include a UTC offset";
constexpr const char* kInvalidDateRange = "Invalid date range";
constexpr const char* kMonthFormat = "month debe tener el formato AAAA-MM";

// The dashboard filters five of the seven sources; MetaTrader 4 and manual backtest trades are
// refused by validation.
const std::vector<std::string> kDashboardSources = {"replay", "backtest", "import_csv", "import_mt5", "manual"};

// Adds a problem instead of throwing, so a bad date_from does not hide a bad date_to. A missing
// parameter leaves out untouched.
void view_query_instant(const Request& request, const char* name, std::vector<ValidationProblem>& problems,
                        std::optional<common::UtcMicros>& out) {
    const auto value = request.query_param(name);
    if (!value) return;
    if (auto parsed = common::parse_iso_instant(*value, common::OffsetRule::assume_utc)) {
        out = *parsed;
    } else {
        http::query_problem(problems, name, "Input should be a valid datetime, invalid datetime format",
                            "datetime_from_date_parsing", *value);
    }
}

// The trade filters of the analytics, insights and export routes (the export takes five).
journal::TradeFilters view_filters(const Request& request, bool all_ten) {
    std::vector<ValidationProblem> problems;
    journal::TradeFilters f;
    f.account_id = request.query_param("account_id");
    f.symbol = request.query_param("symbol");
    f.playbook_id = request.query_param("playbook_id");
    // The export routes pass false, so these five fields stay unset there and do not narrow the
    // export even when the query names them.
    if (all_ten) {
        f.setup = request.query_param("setup");
        f.session_label = request.query_param("session_label");
        f.direction = request.query_param("direction");
        f.source = request.query_param("source");
        f.tag = request.query_param("tag");
    }
    view_query_instant(request, "date_from", problems, f.date_from);
    view_query_instant(request, "date_to", problems, f.date_to);
    http::raise_if_any(problems);
    return f;
}

// Dashboard dates must carry their offset: a naive date is refused rather than guessed.
std::optional<common::UtcMicros> dashboard_instant(const Request& request, const char* name,
                                                   std::vector<ValidationProblem>& problems) {
    const auto value = request.query_param(name);
    if (!value) return std::nullopt;
    // The strict parse comes first; a date that carries its offset is done here.
    if (auto parsed = common::parse_iso_instant(*value, common::OffsetRule::require)) return parsed;
    // Reached when the strict parse failed. A text that parses once UTC is assumed, such as
    // "2025-03-12T10:00", lacks nothing but its offset and gets its own 422. This throw leaves at
    // once, so problems already collected, for example one about source, are not part of that
    // answer.
    if (common::parse_iso_instant(*value, common::OffsetRule::assume_utc)) throw http::HttpError(422, kDatesNeedOffset);
    http::query_problem(problems, name, "Input should be a valid datetime, invalid datetime format",
                        "datetime_from_date_parsing", *value);
    return std::nullopt;
}

// "YYYY-MM": a year, one hyphen, a month 1..12.
std::pair<int, int> calendar_month(const std::string& text) {
    // "2025-03" splits at index 4 into "2025" and "03". The search for a second hyphen refuses a
    // full date such as "2025-03-01", and also a leading minus sign as in "-25-03".
    const auto dash = text.find('-');
    if (dash == std::string::npos || text.find('-', dash + 1) != std::string::npos) {
        throw journal::JournalValueError(kMonthFormat);
    }
    const auto year = common::parse_py_int(text.substr(0, dash));
    const auto month = common::parse_py_int(text.substr(dash + 1));
    // The null checks must stay ahead of the dereferences. The range limits also guarantee that
    // the casts to int below lose nothing.
    if (!year || !month || *year < 1 || *year > 9999 || *month < 1 || *month > 12) {
        throw journal::JournalValueError(kMonthFormat);
    }
    return {static_cast<int>(*year), static_cast<int>(*month)};
}

}  // namespace

// The handlers capture state by reference, so it has to outlive the routes registered on app. They
// ask it for the journal manager when a request arrives, not at registration.
void register_journal_view_routes(http::App& app, AppState& state) {
    using schemas::ExecutionScoreConfigRequest;
    using schemas::InsightConfigRequest;

    app.get("/api/journal/dashboard", [&state](Request& request) {
        std::vector<ValidationProblem> problems;
        const auto account_id = request.query_param("account_id");
        const auto source = request.query_param("source");
        // An absent source is accepted and passed on as nullopt. An unknown one is noted rather
        // than thrown, so that a malformed date can be reported together with it.
        if (source &&
            std::find(kDashboardSources.begin(), kDashboardSources.end(), *source) == kDashboardSources.end()) {
            http::query_problem(problems, "source",
                                "Input should be 'replay', 'backtest', 'import_csv', 'import_mt5' or 'manual'",
                                "literal_error", *source);
        }
        const auto date_from = dashboard_instant(request, "date_from", problems);
        const auto date_to = dashboard_instant(request, "date_to", problems);
        // Must come before the manager call: a refused source or date would otherwise go on as if
        // it were valid or had not been given.
        http::raise_if_any(problems);
        // The order is checked just when both ends are given, so an open range passes, and equal
        // dates pass too.
        if (date_from && date_to && *date_from > *date_to) throw http::HttpError(422, kInvalidDateRange);
        return Response::json_text(*state.journal_manager()->dashboard(account_id, source, date_from, date_to));
    });

    app.get("/api/journal/trades/{trade_id}/chart", [&state](Request& request) {
        return Response::json(state.journal_manager()->trade_chart(request.param("trade_id")));
    });

    app.get("/api/journal/calendar", [&state](Request& request) {
        // The view is not handed to the manager; it is echoed into the answer below and has no
        // effect on the calendar that is computed.
        const std::string view = request.query_param("view").value_or("pnl");
        int year = 0;
        int month = 0;
        // A malformed month leaves through the JournalValueError of calendar_month, not through a
        // list of validation problems as the dates of the other routes do.
        if (auto text = request.query_param("month")) {
            std::tie(year, month) = calendar_month(*text);
        } else {
            // The default month is the current one in UTC. Near a month's end it can differ from
            // the user's own: 22:30 on 31 March at UTC-3 is already 1 April here.
            const auto now = common::to_civil(common::now_utc());
            year = now.year;
            month = now.month;
        }
        ojson out = state.journal_manager()->calendar(year, month, request.query_param("account_id"));
        out["view"] = view;
        return Response::json(out);
    });

    app.get("/api/journal/analytics", [&state](Request& request) {
        return Response::json_text(*state.journal_manager()->analytics(view_filters(request, true)));
    });

    app.get("/api/journal/execution-score/config",
            [&state](Request&) { return Response::json(state.journal_manager()->get_execution_score_config_dict()); });

    // The five weights are passed by position and are all doubles, so a swapped pair would still
    // compile. Keep this order in step with the manager's parameters.
    app.put_model<ExecutionScoreConfigRequest>(
        "/api/journal/execution-score/config", [&state](Request&, ExecutionScoreConfigRequest&& body) {
            return Response::json(state.journal_manager()->update_execution_score_config(
                body.discipline_weight, body.risk_weight, body.entry_weight, body.exit_weight, body.compliance_weight));
        });

    app.get("/api/journal/insights", [&state](Request& request) {
        return Response::json_text(*state.journal_manager()->generate_insights(view_filters(request, true)));
    });

    app.get("/api/journal/insights/config",
            [&state](Request&) { return Response::json(state.journal_manager()->get_insight_config_dict()); });

    app.put_model<InsightConfigRequest>(
        "/api/journal/insights/config", [&state](Request&, InsightConfigRequest&& body) {
            return Response::json(state.journal_manager()->update_insight_config(body.config));
        });

    // The filters are parsed before the export is requested, so a bad date is refused before a
    // streamed response exists.
    app.get("/api/journal/export/trades.csv", [&state](Request& request) {
        return Response::streamed(state.journal_manager()->export_trades_csv(view_filters(request, false)),
                                  "text/csv; charset=utf-8");
    });

    // Takes the same reduced filters as the CSV export, so one query string hands both formats the
    // same selection.
    app.get("/api/journal/export/trades.json", [&state](Request& request) {
        return Response::streamed(state.journal_manager()->export_trades_json(view_filters(request, false)),
                                  "application/json");
    });
}

}  // namespace corvane::ui
