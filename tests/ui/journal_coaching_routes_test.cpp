// The journal's habit, missed-trade, goal, progress and milestone routes, served for real on
// loopback over a journal database file on disk.
#include <gtest/gtest.h>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "corvane_backtester/ui/journal/journal_manager.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

using corvane::common::ojson;
using corvane::testing::detail_of;
using corvane::testing::http_request;
using corvane::testing::HttpResult;
using corvane::testing::ServedApp;
using corvane::testing::TempDir;

namespace {

class JournalCoachingRoutes : public ::testing::Test {
protected:
    void SetUp() override { app.start(corvane::testing::roots_under(tmp.path())); }
    void TearDown() override { app.stop(); }

    static ojson body_of(const HttpResult& r) { return ojson::parse(r.body); }
    HttpResult send(const char* method, const std::string& path, const ojson& body) const {
        return http_request(method, app.base() + path, body.dump(), {"Content-Type: application/json"});
    }
    ojson ok(const HttpResult& r) const {
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? body_of(r) : ojson(nullptr);
    }
    // A closed manual trade entered at `entry` (UTC text), out 10 minutes later.
    ojson closed_trade(const std::string& entry, ojson extra = ojson::object()) const {
        ojson body = {{"symbol", "EURUSD"}, {"direction", "long"}, {"entry_time", entry}, {"entry_price", 1.1},
                      {"volume", 1.0},      {"exit_price", 1.2},   {"pnl", 10.0}};
        body["exit_time"] =
            entry.substr(0, 14) + std::to_string(std::stoi(entry.substr(14, 2)) + 10) + entry.substr(16);
        for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
        return ok(app.post("/api/journal/trades", body));
    }
    std::string default_account() const { return body_of(app.get("/api/journal/accounts"))[0]["id"]; }

    TempDir tmp;
    ServedApp app;
};

const std::string kNoAccount = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST_F(JournalCoachingRoutes, HabitRulesCheckinsAndTheirRefusals) {
    const ojson manual = ok(
        app.post("/api/journal/habits/rules", ojson{{"name", " Revisar noticias "}, {"kind", "manual"}, {"value", 3}}));
    EXPECT_EQ(manual["name"], "Revisar noticias");
    EXPECT_TRUE(manual["value"].is_null());
    EXPECT_EQ(manual["measurable"], false);
    const ojson limit = ok(app.post("/api/journal/habits/rules",
                                    ojson{{"name", "Tres al día"}, {"kind", "max_trades_per_day"}, {"value", 3}}));
    const std::string rule_path = "/api/journal/habits/rules/" + limit["id"].get<std::string>();

    struct Refusal {
        const char* method;
        std::string path;
        ojson body;
        int status;
        std::string detail;  // empty: not compared
    };
    const std::vector<Refusal> refusals = {
        {"POST",
         "/api/journal/habits/rules",
         {{"name", "x"}, {"kind", "max_daily_loss_r"}},
         400,
         "esta regla necesita un número mayor que cero"},
        {"POST", "/api/journal/habits/rules", {{"name", "x"}, {"kind", "dormir"}}, 422, ""},
        {"POST", "/api/journal/habits/rules", {{"name", std::string(121, 'a')}, {"kind", "manual"}}, 422, ""},
        {"PATCH", rule_path, {{"name", nullptr}}, 400, "el campo 'name' no puede ser nulo"},
        {"PATCH", rule_path, {{"value", 0}}, 400, "esta regla necesita un número mayor que cero"},
        {"PATCH", rule_path, {{"value", nullptr}}, 400, "esta regla necesita un número mayor que cero"},
        {"PATCH", "/api/journal/habits/rules/nope", {{"active", false}}, 404, "nope"},
        {"PUT",
         "/api/journal/habits/checkins/2024-02-30",
         {{"mood", 3}},
         400,
         "el día debe tener el formato AAAA-MM-DD"},
        {"PUT", "/api/journal/habits/checkins/2024-03-05", {{"mood", 6}}, 422, ""},
        {"PUT", "/api/journal/habits/checkins/2024-03-05", {{"sleep_hours", -1}}, 422, ""},
        {"PUT", "/api/journal/habits/checkins/2024-03-05", {{"manual_rules", {{"x", "sí"}}}}, 422, ""},
    };
    for (const auto& r : refusals) {
        const auto answer = send(r.method, r.path, r.body);
        EXPECT_EQ(answer.status, r.status) << r.method << " " << r.path << " " << r.body.dump() << " " << answer.body;
        if (!r.detail.empty()) EXPECT_EQ(detail_of(answer), r.detail) << r.body.dump();
    }
    const ojson renamed = ok(send("PATCH", rule_path, ojson{{"name", "Dos al día"}, {"value", 2}}));
    EXPECT_EQ(renamed["name"], "Dos al día");
    EXPECT_EQ(renamed["value"], 2.0);
    EXPECT_EQ(renamed["active"], true);

    EXPECT_EQ(body_of(app.get("/api/journal/habits/checkins/2024-03-05")), (ojson{{"checkin", nullptr}}));
    const ojson saved = ok(send("PUT", "/api/journal/habits/checkins/2024-03-05",
                                ojson{{"sleep_hours", 7.5},
                                      {"mood", 4},
                                      {"has_plan", true},
                                      {"manual_rules", {{manual["id"], true}}},
                                      {"note", ""}}));
    EXPECT_EQ(saved["news_checked"], nullptr);
    EXPECT_EQ(saved["has_plan"], true);
    EXPECT_TRUE(saved["note"].is_null());
    // Saving again replaces the day whole.
    const ojson again = ok(send("PUT", "/api/journal/habits/checkins/2024-03-05", ojson{{"mood", 2}}));
    EXPECT_TRUE(again["sleep_hours"].is_null());
    EXPECT_EQ(again["manual_rules"], ojson::object());
    EXPECT_EQ(again["created_at"], saved["created_at"]);
    EXPECT_EQ(body_of(app.get("/api/journal/habits/checkins/2024-03-05"))["checkin"]["mood"], 2);

    EXPECT_EQ(body_of(app.del(rule_path)), (ojson{{"deleted", true}}));
    const auto twice = app.del(rule_path);
    EXPECT_EQ(twice.status, 404);
    EXPECT_EQ(detail_of(twice), "regla desconocida: " + limit["id"].get<std::string>());
    EXPECT_EQ(body_of(app.get("/api/journal/habits/rules")).size(), 1u);
}

TEST_F(JournalCoachingRoutes, HabitsSummaryUsesTheLocalDayAndLeavesPracticeOut) {
    ok(app.post("/api/journal/habits/rules",
                ojson{{"name", "Uno al día"}, {"kind", "max_trades_per_day"}, {"value", 1}}));
    // Today's local day at -840 is always before the UTC one at +840: both edges are accepted.
    const ojson west = ok(app.get("/api/journal/habits/summary?tz_offset_minutes=-840&days=500"));
    const ojson east = ok(app.get("/api/journal/habits/summary?tz_offset_minutes=840&days=0"));
    EXPECT_LT(west["today"]["day"].get<std::string>(), east["today"]["day"].get<std::string>());
    EXPECT_EQ(west["days"].size(), 120u);
    EXPECT_EQ(east["days"].size(), 1u);
    for (const char* query : {"tz_offset_minutes=841", "tz_offset_minutes=-841", "tz_offset_minutes=99999999999999",
                              "tz_offset_minutes=1.5", "days=x"}) {
        EXPECT_EQ(app.get(std::string("/api/journal/habits/summary?") + query).status, 422) << query;
    }

    // One trade a day at most: the second real trade falls on the next local day at +60; the
    // practice account's trades are left out of the summary over all accounts.
    const std::string real = default_account();  // made first, so that it is the default
    const ojson practice = ok(app.post("/api/journal/accounts", ojson{{"name", "Práctica"}, {"kind", "backtest"}}));
    EXPECT_EQ(closed_trade("2099-01-05T10:00:00")["account_id"], real);
    closed_trade("2099-01-05T23:30:00");
    closed_trade("2099-01-06T12:00:00", ojson{{"account_id", practice["id"]}});
    closed_trade("2099-01-06T13:00:00", ojson{{"account_id", practice["id"]}});
    const ojson local = ok(app.get("/api/journal/habits/summary?tz_offset_minutes=60"));
    EXPECT_EQ(local["streaks"]["discipline"], (ojson{{"current", 2}, {"best", 2}}));
    const ojson utc = ok(app.get("/api/journal/habits/summary"));
    EXPECT_EQ(utc["streaks"]["discipline"], (ojson{{"current", 0}, {"best", 0}}));  // two trades on the 5th
    const ojson own = ok(app.get("/api/journal/habits/summary?account_id=" + practice["id"].get<std::string>()));
    EXPECT_EQ(own["streaks"]["discipline"], (ojson{{"current", 0}, {"best", 0}}));
    EXPECT_EQ(own["rules"].size(), 1u);
}

TEST_F(JournalCoachingRoutes, MissedTradesKeepTheirRequiredFields) {
    struct Refusal {
        ojson body;
        int status;
        std::string detail;
    };
    const std::vector<Refusal> refusals = {
        {{{"instrument", "EURUSD"}, {"occurred_at", "2024-03-05T10:00:00"}, {"account_id", kNoAccount}},
         404,
         "cuenta desconocida: " + kNoAccount},
        {{{"instrument", "EURUSD"}, {"occurred_at", "2024-03-05T10:00:00"}, {"playbook_id", "feed"}}, 404, "feed"},
        {{{"instrument", ""}, {"occurred_at", "2024-03-05T10:00:00"}}, 422, ""},
        {{{"instrument", "EURUSD"}, {"occurred_at", "ayer"}}, 422, ""},
    };
    for (const auto& r : refusals) {
        const auto answer = app.post("/api/journal/missed-trades", r.body);
        EXPECT_EQ(answer.status, r.status) << r.body.dump();
        if (!r.detail.empty()) EXPECT_EQ(detail_of(answer), r.detail);
    }
    EXPECT_EQ(body_of(app.get("/api/journal/missed-trades")).size(), 0u);

    const ojson made = ok(app.post("/api/journal/missed-trades", ojson{{"instrument", "GBPUSD"},
                                                                       {"occurred_at", "2024-03-05T12:00:00+02:00"},
                                                                       {"reason", "dudé"},
                                                                       {"hypothetical_result_r", 2.5}}));
    EXPECT_EQ(made["occurred_at"], "2024-03-05T10:00:00+00:00");
    EXPECT_EQ(made["account_id"], default_account());
    const std::string path = "/api/journal/missed-trades/" + made["id"].get<std::string>();

    for (const char* field : {"instrument", "occurred_at"}) {
        const auto refused = send("PATCH", path, ojson{{field, nullptr}});
        EXPECT_EQ(refused.status, 400) << field;
        EXPECT_EQ(detail_of(refused), std::string("el campo '") + field + "' no puede ser nulo");
    }
    const ojson patched = ok(send("PATCH", path, ojson{{"reason", nullptr}, {"occurred_at", "2024-03-06T09:00:00Z"}}));
    EXPECT_TRUE(patched["reason"].is_null());
    EXPECT_EQ(patched["instrument"], "GBPUSD");
    EXPECT_EQ(patched["occurred_at"], "2024-03-06T09:00:00+00:00");
    EXPECT_EQ(patched["hypothetical_result_r"], 2.5);
    EXPECT_EQ(ok(app.get(path)), patched);

    EXPECT_EQ(body_of(app.del(path)), (ojson{{"deleted", made["id"]}}));
    EXPECT_EQ(app.get(path).status, 404);
    const auto twice = app.del(path);
    EXPECT_EQ(twice.status, 404);
    EXPECT_EQ(detail_of(twice), "missed trade desconocido: " + made["id"].get<std::string>());
}

TEST_F(JournalCoachingRoutes, GoalsCompleteMergeTargetsAndRefuseNulls) {
    const ojson metrics = ok(app.get("/api/journal/goals/metrics"));
    ASSERT_EQ(metrics.size(), 8u);
    EXPECT_EQ(metrics[0]["key"], "followed_plan");
    const ojson prefill =
        ok(app.post("/api/journal/goals/from-insight", ojson{{"insight", {{"id", "i1"}, {"kind", "no_stop_loss"}}}}));
    EXPECT_EQ(prefill["target"]["metric"], "stop_loss_present");
    EXPECT_EQ(prefill["source_insight_id"], "i1");
    EXPECT_EQ(app.post("/api/journal/goals/from-insight", ojson{{"insight", "x"}}).status, 422);
    EXPECT_EQ(body_of(app.get("/api/journal/goals")).size(), 0u);  // nothing stored

    const ojson goal_body = {{"category", "cumplimiento"},
                             {"description", "Seguir el plan"},
                             {"start_date", "2024-03-01T00:00:00"},
                             {"target", {{"metric", "followed_plan"}, {"window_trades", 3}}}};
    struct Refusal {
        const char* key;
        ojson value;
        int status;
        std::string detail;
    };
    const std::vector<Refusal> refusals = {
        {"target", {{"metric", "profit"}}, 400, "métrica de objetivo desconocida: profit"},
        {"account_id", kNoAccount, 404, "cuenta desconocida: " + kNoAccount},
        {"start_date", "ayer", 400, "el campo 'start_date' debe ser una fecha ISO 8601"},
        {"category", "dinero", 422, ""},
        {"target", {{"metric", "followed_plan"}, {"window_trades", 0}}, 422, ""},
        {"target", {{"metric", "followed_plan"}, {"value", 101}}, 422, ""},
    };
    for (const auto& r : refusals) {
        ojson body = goal_body;
        body[r.key] = r.value;
        const auto answer = app.post("/api/journal/goals", body);
        EXPECT_EQ(answer.status, r.status) << r.key << " " << answer.body;
        if (!r.detail.empty()) EXPECT_EQ(detail_of(answer), r.detail);
    }

    ojson goal = ok(app.post("/api/journal/goals", goal_body));
    EXPECT_EQ(goal["target"],
              (ojson{{"metric", "followed_plan"}, {"value", 90.0}, {"window_trades", 3}, {"threshold", nullptr}}));
    EXPECT_EQ(goal["status"], "active");
    EXPECT_EQ(goal["progress"]["total"], 0);
    const std::string path = "/api/journal/goals/" + goal["id"].get<std::string>();

    // Two trades answered yes: achieved but the window is not full; the third completes it.
    closed_trade("2024-03-02T10:00:00", ojson{{"followed_plan", "yes"}});
    closed_trade("2024-03-02T11:00:00", ojson{{"followed_plan", "yes"}});
    goal = ok(app.get(path));
    EXPECT_EQ(goal["progress"]["achieved"], true);
    EXPECT_EQ(goal["progress"]["window_complete"], false);
    EXPECT_EQ(goal["status"], "active");
    closed_trade("2024-03-02T12:00:00", ojson{{"followed_plan", "yes"}});
    // Listed by the stored status, answered with the new one.
    const ojson active = ok(app.get("/api/journal/goals?status=active"));
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]["status"], "completed");
    EXPECT_EQ(ok(app.get("/api/journal/goals?status=active")).size(), 0u);

    // A changed target keeps the stored fields it does not name, and is checked like a new one.
    goal =
        ok(send("PATCH", path, ojson{{"target", {{"metric", "followed_plan"}, {"value", 80}}}, {"status", "active"}}));
    EXPECT_EQ(goal["target"],
              (ojson{{"metric", "followed_plan"}, {"value", 80.0}, {"window_trades", 3}, {"threshold", nullptr}}));
    EXPECT_EQ(goal["status"], "completed");  // active again, and completed again by the recomputation
    goal = ok(send("PATCH", path, ojson{{"target", {{"metric", "execution_rating_min"}}}, {"status", "abandoned"}}));
    EXPECT_EQ(goal["target"]["threshold"], 4.0);  // the new metric's own default
    EXPECT_EQ(goal["target"]["value"], 80.0);
    EXPECT_EQ(goal["status"], "abandoned");
    const std::vector<Refusal> patch_refusals = {
        {"target", {{"metric", "profit"}}, 400, "métrica de objetivo desconocida: profit"},
        {"target", nullptr, 400, "el campo 'target' no puede ser nulo"},
        {"description", nullptr, 400, "el campo 'description' no puede ser nulo"},
        {"category", nullptr, 400, "el campo 'category' no puede ser nulo"},
        {"status", nullptr, 400, "el campo 'status' no puede ser nulo"},
        {"end_date", "pronto", 400, "el campo 'end_date' debe ser una fecha ISO 8601"},
        {"status", "paused", 422, ""},
        {"target", {{"value", 80}}, 422, ""},
    };
    for (const auto& r : patch_refusals) {
        const auto answer = send("PATCH", path, ojson{{r.key, r.value}});
        EXPECT_EQ(answer.status, r.status) << r.key << " " << answer.body;
        if (!r.detail.empty()) EXPECT_EQ(detail_of(answer), r.detail);
    }
    const ojson unchanged = ok(app.get(path));
    EXPECT_EQ(unchanged["target"], goal["target"]);
    EXPECT_EQ(unchanged["description"], "Seguir el plan");
    const ojson dated = ok(send("PATCH", path, ojson{{"end_date", "2024-04-01T02:00:00+02:00"}}));
    EXPECT_EQ(dated["end_date"], "2024-04-01T00:00:00+00:00");
    EXPECT_EQ(ok(send("PATCH", path, ojson{{"end_date", nullptr}}))["end_date"], nullptr);

    const auto missing = app.get("/api/journal/goals/feed");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(detail_of(missing), "feed");
    EXPECT_EQ(body_of(app.del(path)), (ojson{{"deleted", goal["id"]}}));
    const auto twice = app.del(path);
    EXPECT_EQ(twice.status, 404);
    EXPECT_EQ(detail_of(twice), "objetivo desconocido: " + goal["id"].get<std::string>());
}

TEST_F(JournalCoachingRoutes, ProgressAndMilestonesOfAnAccount) {
    for (const char* route : {"/api/journal/progress", "/api/journal/milestones"}) {
        const auto unknown = app.get(std::string(route) + "?account_id=" + kNoAccount);
        EXPECT_EQ(unknown.status, 404) << route;
        EXPECT_EQ(detail_of(unknown), "cuenta desconocida: " + kNoAccount);
    }
    corvane::journal::Playbook playbook;
    playbook.id = corvane::journal::new_id();
    playbook.name = "Ruptura";
    app.app().state().journal_manager()->store().create_playbook(playbook);
    closed_trade("2024-03-02T10:00:00",
                 ojson{{"playbook_id", playbook.id}, {"stop_loss", 1.09}, {"execution_rating", 5}});
    closed_trade("2024-03-02T11:00:00", ojson{{"stop_loss", 1.09}, {"execution_rating", 3}});

    const ojson progress = ok(app.get("/api/journal/progress"));
    EXPECT_EQ(progress.back(), default_account());
    EXPECT_EQ(progress["window_trades"], 2);
    EXPECT_EQ(progress["categories"]["riesgo"]["score"], 100.0);
    EXPECT_EQ(progress["categories"]["riesgo"]["level"], 10);
    EXPECT_EQ(progress["categories"]["entrada"]["score"], 50.0);
    EXPECT_EQ(progress["categories"]["entrada"]["level"], 5);

    const ojson milestones = ok(app.get("/api/journal/milestones?account_id=" + default_account()));
    EXPECT_EQ(milestones["account_id"], default_account());
    ASSERT_EQ(milestones["milestones"].size(), 5u);
    EXPECT_EQ(milestones["milestones"][4]["id"], "playbook_100_trades:" + playbook.id);
    EXPECT_EQ(milestones["milestones"][4]["progress_current"], 1);
    EXPECT_EQ(milestones["milestones"][0]["progress_current"], 2);
    EXPECT_EQ(milestones["unlocked_count"], 0);
    EXPECT_EQ(milestones["total_count"], 5);
}
