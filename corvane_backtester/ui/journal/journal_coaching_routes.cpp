// The journal's coaching routes: habit rules, daily check-ins and the habits summary, missed
// trades, goals, progress and milestones.

#include <limits>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/habits.hpp"
#include "corvane_backtester/ui/app_state.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/journal/journal_coaching_schemas.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "corvane_backtester/ui/journal/journal_routes.hpp"

namespace corvane::ui {

using common::ojson;
using http::Request;
using http::Response;
using http::ValidationProblem;

namespace {

// A whole-number query parameter within [min, max], or its default.
long long coaching_whole_query(const Request& request, const char* name, long long fallback, long long min,
                               long long max, std::vector<ValidationProblem>& problems) {
    // A parameter that was not sent is no problem: the fallback is returned and nothing is
    // recorded.
    const auto text = request.query_param(name);
    if (!text) return fallback;
    const auto value = common::parse_py_int(*text);
    if (!value) {
        http::query_problem(problems, name, "Input should be a valid integer, unable to parse string as an integer",
                            "int_parsing", *text);
    } else if (*value < min) {
        http::query_problem(problems, name, "Input should be greater than or equal to " + std::to_string(min),
                            "greater_than_equal", *text);
    } else if (*value > max) {
        http::query_problem(problems, name, "Input should be less than or equal to " + std::to_string(max),
                            "less_than_equal", *text);
    } else {
        return *value;
    }
    // Reached only after a problem was recorded. The fallback is then a mere placeholder, so the
    // caller has to run raise_if_any before it uses the result.
    return fallback;
}

// `what` differs by route: habit rules answer {"deleted": true}, missed trades and goals answer
// with the deleted id.
Response coaching_deleted(const ojson& what) { return Response::json(ojson{{"deleted", what}}); }

}  // namespace

// The handlers capture `state` by reference, so it must outlive the app's routes. Each one asks it
// for the journal manager while serving a request; no manager is kept from the time of
// registration.
void register_journal_coaching_routes(http::App& app, AppState& state) {
    using schemas::CreateGoalRequest;
    using schemas::CreateMissedTradeRequest;
    using schemas::DailyCheckinRequest;
    using schemas::GoalFromInsightRequest;
    using schemas::HabitRulePatchRequest;
    using schemas::HabitRuleRequest;
    using schemas::PatchGoalRequest;
    using schemas::PatchMissedTradeRequest;

    // ---- Habits ----
    app.get("/api/journal/habits/rules",
            [&state](Request&) { return Response::json(state.journal_manager()->list_habit_rules()); });

    // The manager takes the three members one by one here, unlike the other bodies, which travel
    // as one JSON object. `value` is an empty optional when the client left it out or sent null.
    app.post_model<HabitRuleRequest>("/api/journal/habits/rules", [&state](Request&, HabitRuleRequest&& body) {
        return Response::json(state.journal_manager()->create_habit_rule(body.name, body.kind, body.value));
    });

    app.patch_model<HabitRulePatchRequest>(
        "/api/journal/habits/rules/{rule_id}", [&state](Request& request, HabitRulePatchRequest&& body) {
            // The id comes from the path, the changes from the body. As `fields` holds only the
            // keys that were sent, the manager can tell a value left out from one set to null.
            return Response::json(state.journal_manager()->update_habit_rule(request.param("rule_id"), body.fields));
        });

    app.del("/api/journal/habits/rules/{rule_id}", [&state](Request& request) {
        const std::string& rule_id = request.param("rule_id");
        // A false result means nothing was deleted; it becomes an error, so the success answer
        // below is given only for a deletion the manager confirmed.
        if (!state.journal_manager()->delete_habit_rule(rule_id)) {
            throw journal::JournalError("regla desconocida: " + rule_id);
        }
        return coaching_deleted(true);
    });

    app.get("/api/journal/habits/checkins/{day}", [&state](Request& request) {
        // The result is wrapped under a key, so the answer is a JSON object whatever the manager
        // returns for that day. The day is passed on as the path's text, without a check here.
        return Response::json(ojson{{"checkin", state.journal_manager()->get_checkin(request.param("day"))}});
    });

    app.put_model<DailyCheckinRequest>(
        "/api/journal/habits/checkins/{day}", [&state](Request& request, DailyCheckinRequest&& body) {
            return Response::json(state.journal_manager()->save_checkin(request.param("day"), body.checkin));
        });

    app.get("/api/journal/habits/summary", [&state](Request& request) {
        std::vector<ValidationProblem> problems;
        // Makes the range for `days` practically the whole type, so zero and negative counts pass
        // through to habits_summary. The lower bound is written as -kHuge because the type's
        // maximum can be negated without overflow.
        constexpr long long kHuge = std::numeric_limits<long long>::max();
        const long long days = coaching_whole_query(request, "days", 30, -kHuge, kHuge, problems);
        const long long offset = coaching_whole_query(request, "tz_offset_minutes", 0, journal::kMinTzOffsetMinutes,
                                                      journal::kMaxTzOffsetMinutes, problems);
        // Both parameters are read before this line so that one answer can report both: days=abc
        // with an offset out of range gives two problems. Past it, neither number can be a
        // placeholder left by a failed read.
        http::raise_if_any(problems);
        return Response::json(state.journal_manager()->habits_summary(request.query_param("account_id"), days, offset));
    });

    // ---- Missed trades ----
    app.get("/api/journal/missed-trades",
            [&state](Request&) { return Response::json(state.journal_manager()->list_missed_trades()); });

    app.post_model<CreateMissedTradeRequest>(
        "/api/journal/missed-trades", [&state](Request&, CreateMissedTradeRequest&& body) {
            return Response::json(state.journal_manager()->create_missed_trade(body.missed));
        });

    app.get("/api/journal/missed-trades/{missed_id}", [&state](Request& request) {
        return Response::json(state.journal_manager()->get_missed_trade(request.param("missed_id")));
    });

    app.patch_model<PatchMissedTradeRequest>(
        "/api/journal/missed-trades/{missed_id}", [&state](Request& request, PatchMissedTradeRequest&& body) {
            return Response::json(
                state.journal_manager()->update_missed_trade(request.param("missed_id"), body.fields));
        });

    app.del("/api/journal/missed-trades/{missed_id}", [&state](Request& request) {
        const std::string& missed_id = request.param("missed_id");
        // Same contract as for habit rules: false from the manager turns into an error that names
        // the id.
        if (!state.journal_manager()->delete_missed_trade(missed_id)) {
            throw journal::JournalError("missed trade desconocido: " + missed_id);
        }
        return coaching_deleted(missed_id);
    });

    // ---- Goals: the literal paths before the goal id ----
    app.get("/api/journal/goals/metrics",
            [&state](Request&) { return Response::json(state.journal_manager()->list_goal_metrics()); });

    app.post_model<GoalFromInsightRequest>(
        "/api/journal/goals/from-insight", [&state](Request&, GoalFromInsightRequest&& body) {
            // The insight is handed over as the client sent it back; from_body has checked only
            // that it is an object and that its texts keep their bound.
            return Response::json(state.journal_manager()->goal_from_insight(body.insight));
        });

    app.get("/api/journal/goals", [&state](Request& request) {
        // Both filters are optional and reach the manager as empty optionals when not sent. The
        // status text is not compared with kGoalStatuses here.
        return Response::json(
            state.journal_manager()->list_goals(request.query_param("account_id"), request.query_param("status")));
    });

    app.post_model<CreateGoalRequest>("/api/journal/goals", [&state](Request&, CreateGoalRequest&& body) {
        return Response::json(state.journal_manager()->create_goal(body.goal));
    });

    // This pattern also fits /api/journal/goals/metrics, with "metrics" as the id, so it has to
    // stay below that route.
    app.get("/api/journal/goals/{goal_id}", [&state](Request& request) {
        return Response::json(state.journal_manager()->get_goal(request.param("goal_id")));
    });

    app.patch_model<PatchGoalRequest>(
        "/api/journal/goals/{goal_id}", [&state](Request& request, PatchGoalRequest&& body) {
            // A `target` inside the fields may itself be partial, holding just the target keys
            // that were sent.
            return Response::json(state.journal_manager()->update_goal(request.param("goal_id"), body.fields));
        });

    app.del("/api/journal/goals/{goal_id}", [&state](Request& request) {
        const std::string& goal_id = request.param("goal_id");
        if (!state.journal_manager()->delete_goal(goal_id)) {
            throw journal::JournalError("objetivo desconocido: " + goal_id);
        }
        return coaching_deleted(goal_id);
    });

    // ---- Progress and milestones ----
    app.get("/api/journal/progress", [&state](Request& request) {
        // The manager returns a pointer to finished JSON text, which is sent as it stands rather
        // than built again. It is dereferenced without a test, so progress() must not return null;
        // an account without data needs a text too.
        return Response::json_text(*state.journal_manager()->progress(request.query_param("account_id")));
    });

    app.get("/api/journal/milestones", [&state](Request& request) {
        // Works as the progress route does, with the same demand for a non-null result.
        return Response::json_text(*state.journal_manager()->milestones(request.query_param("account_id")));
    });
}

}  // namespace corvane::ui
