// The journal's playbook, practice, hypothesis and open-in-replay routes, served for real on
// loopback over a journal database on disk, EURUSD M1 bars in the market-data store and real
// backtests of a built-in strategy and of a user one that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "corvane_backtester/common/json.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::detail_of;
using corvane::testing::http_request;
using corvane::testing::HttpResult;
using corvane::testing::ServedApp;
using corvane::testing::TempDir;

namespace {

// Parses the reply whatever its status, so it serves error bodies too; a body that isn't JSON
// throws and ends the test.
ojson body_of(const HttpResult& r) { return ojson::parse(r.body); }

// Gives the keys in the order the object iterates them, so tests can pin the order in which the
// routes write their fields, not just which fields exist.
std::vector<std::string> keys_of(const ojson& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Market data: five days of EURUSD M1 bars from 2024-01-08 00:00 to 2024-01-12 23:59 UTC.
class JournalPracticeRoutes : public ::testing::Test {
protected:
    // The bars are written before the server starts, so each test begins with the market data in
    // place and an empty journal of its own under the temporary directory.
    void SetUp() override {
        const auto roots = corvane::testing::roots_under(tmp.path());
        corvane::testing::seed_eurusd_wave(*roots.data_root, 5);
        app.start(roots);
    }
    // The server is stopped here, while the fixture's members are still alive, so it is no longer
    // using the directory when that is removed.
    void TearDown() override { app.stop(); }

    // Sends the request through http_request with an explicit JSON content type. The status isn't
    // checked, so the same helper serves edits that succeed and edits that must be refused.
    HttpResult patch(const std::string& path, const ojson& body) const {
        return http_request("PATCH", app.base() + path, body.dump(), {"Content-Type: application/json"});
    }
    // Unwraps a reply that must be 200. The expectation isn't fatal: on another status the body is
    // printed and a null value returned, so a test that goes on to read a field from it may fail
    // again further down. The first failure is the one to read.
    ojson ok(const HttpResult& r) const {
        EXPECT_EQ(r.status, 200) << r.body;
        return r.status == 200 ? body_of(r) : ojson();
    }
    // A closed EURUSD trade; with a stop 20 pips away and 300 of P&L its R is about 1.5.
    ojson trade(const std::string& entry, const std::optional<std::string>& exit, ojson extra = ojson::object()) {
        // R here is P&L over the money at risk: 1.1 - 1.098 = 0.002, which on one lot of 100,000
        // units is 200, and 300 / 200 = 1.5. The P&L is sent even when there is no exit, which is
        // why the statistics test can count trades that have no exit time.
        ojson body = {{"symbol", "EURUSD"}, {"direction", "long"}, {"entry_time", entry}, {"entry_price", 1.1},
                      {"volume", 1.0},      {"stop_loss", 1.098},  {"pnl", 300.0}};
        // Without an exit both keys are left out of the body rather than sent as null.
        if (exit) {
            body["exit_time"] = *exit;
            body["exit_price"] = 1.103;
        }
        // Applied last, so extra can replace a default such as the symbol as well as add fields
        // such as playbook_id.
        body.update(extra);
        return ok(app.post("/api/journal/trades", body));
    }
    // Looks a session up through the public listing, which shows that the session was really
    // stored and not just named in a reply. A missing id records a failure and yields null,
    // without stopping the test.
    ojson saved_session(const std::string& session_id) const {
        for (const auto& row : body_of(app.get("/api/sessions"))) {
            if (row["session_id"] == session_id) return row;
        }
        ADD_FAILURE() << "no saved session " << session_id;
        return {};
    }
    // Polls every 20 ms until the status is something other than "running", so a failed run is
    // returned just like a finished one and the caller must check which it got. After 120 seconds
    // it records a failure and returns null. The steady clock keeps the deadline unaffected by
    // changes to the system time.
    ojson wait_run(const std::string& run_id) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < deadline) {
            const ojson status = body_of(app.get("/api/backtests/" + run_id));
            if (status["status"] != "running") return status;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "run still running: " << run_id;
        return {};
    }

    // Declared before app because members are destroyed in reverse order: the server goes first
    // and its directory after it.
    TempDir tmp;
    ServedApp app;
};

}  // namespace

// Follows one playbook through creation, listing, edits and deletion. The id returned by the
// creation is reused in the later steps, so their order matters.
TEST_F(JournalPracticeRoutes, PlaybooksAreKeptPatchedAndDeleted) {
    const ojson made = ok(app.post(
        "/api/journal/playbooks",
        ojson{{"name", "Ruptura"}, {"entry_rules", ojson::array({"cierre fuera del rango"})}, {"risk_pct", 0.5}}));
    // Fields that weren't sent come back with defaults: the status is "validando", a rule list is
    // an empty array and an optional text is null.
    EXPECT_EQ(made["status"], "validando");
    EXPECT_EQ(made["entry_rules"], ojson::array({"cierre fuera del rango"}));
    EXPECT_EQ(made["context_rules"], ojson::array());
    EXPECT_TRUE(made["description"].is_null());
    const std::string id = made["id"];
    ok(app.post("/api/journal/playbooks", ojson{{"name", "Apertura"}}));
    const ojson listed = ok(app.get("/api/journal/playbooks"));
    // Fatal, because the next line indexes the list. Apertura was created second yet comes first,
    // so the list isn't in order of creation.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["name"], "Apertura");

    // Two validation limits: a name can't be empty, and a checklist holds text, so the number 1 in
    // it is refused.
    EXPECT_EQ(app.post("/api/journal/playbooks", ojson{{"name", ""}}).status, 422);
    EXPECT_EQ(app.post("/api/journal/playbooks", ojson{{"name", "X"}, {"checklist", ojson::array({1})}}).status, 422);

    // Only the fields sent change; null clears an optional one.
    const ojson patched =
        ok(patch("/api/journal/playbooks/" + id, ojson{{"description", "rango de Asia"}, {"risk_pct", nullptr}}));
    EXPECT_EQ(patched["description"], "rango de Asia");
    EXPECT_TRUE(patched["risk_pct"].is_null());
    EXPECT_EQ(patched["name"], "Ruptura");
    EXPECT_EQ(patched["entry_rules"], ojson::array({"cierre fuera del rango"}));

    // A required column sent as null is refused before the database, and nothing changes.
    const auto null_name = patch("/api/journal/playbooks/" + id, ojson{{"name", nullptr}, {"market", "GBPUSD"}});
    EXPECT_EQ(null_name.status, 422) << null_name.body;
    EXPECT_NE(null_name.body.find("el campo 'name' no puede ser nulo"), std::string::npos) << null_name.body;
    // The refused edit also carried a valid market. That it is still null shows an edit is applied
    // whole or not at all.
    EXPECT_TRUE(ok(app.get("/api/journal/playbooks/" + id))["market"].is_null());

    // An id that no playbook has: reading, editing and asking for statistics must each answer 404.
    const std::string unknown(32, 'a');
    EXPECT_EQ(app.get("/api/journal/playbooks/" + unknown).status, 404);
    EXPECT_EQ(patch("/api/journal/playbooks/" + unknown, ojson{{"name", "Y"}}).status, 404);
    EXPECT_EQ(app.get("/api/journal/playbooks/" + unknown + "/stats").status, 404);

    // Deleting answers with the id. A second deletion is a 404 naming that id, not a repeated
    // success.
    EXPECT_EQ(ok(app.del("/api/journal/playbooks/" + id)), (ojson{{"deleted", id}}));
    const auto again = app.del("/api/journal/playbooks/" + id);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(detail_of(again), "playbook desconocido: " + id);
}

// Pins the point at which a playbook of steadily winning trades changes status: with 19 it stays
// "validando", with 20 it becomes "estable". It also shows that the change is made by reading the
// statistics and then seen by the other routes.
TEST_F(JournalPracticeRoutes, ReadingStatisticsMovesAndStoresThePlaybookStatus) {
    const std::string id = ok(app.post("/api/journal/playbooks", ojson{{"name", "Ruptura"}}))["id"];
    // Nineteen trades one minute apart, from 10:00 to 10:18. The minute is padded to two digits to
    // keep the timestamps valid ISO 8601.
    for (int i = 0; i < 19; ++i) {
        trade("2024-02-01T10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00+00:00", std::nullopt,
              ojson{{"playbook_id", id}});
    }
    trade("2024-02-02T10:00:00+00:00", std::nullopt);  // another playbook's trade counts for nothing

    ojson stats = ok(app.get("/api/journal/playbooks/" + id + "/stats"));
    const auto keys = keys_of(stats);
    // Guards the iterator range below, which would run past the end if the reply had fewer than
    // five keys.
    ASSERT_GE(keys.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
              (std::vector<std::string>{"playbook_id", "status", "execution_score", "execution_score_breakdown",
                                        "r_evolution"}));
    EXPECT_EQ(stats["playbook_id"], id);
    EXPECT_EQ(stats["status"], "validando");
    EXPECT_EQ(keys[5], "total_trades");  // the analytics keys follow
    EXPECT_EQ(stats["total_trades"], 19);
    // 19 trades of 300 each make 5700; the trade outside the playbook would have made it 6000.
    EXPECT_EQ(stats["net_profit"], 5700.0);
    ASSERT_EQ(stats["r_evolution"].size(), 19u);
    // The last of 19 points, each adding 1.5 R: 19 x 1.5 = 28.5. Compared with a tolerance because
    // it is a running sum of floating-point quotients.
    EXPECT_NEAR(stats["r_evolution"][18]["cumulative_r"].get<double>(), 28.5, 1e-9);
    EXPECT_TRUE(stats["execution_score"].is_number());

    // The twentieth trade of the playbook, the one that tips the status.
    trade("2024-02-01T11:00:00+00:00", std::nullopt, ojson{{"playbook_id", id}});
    // Listing alone recomputes nothing; reading the statistics does, and stores what it found.
    EXPECT_EQ(ok(app.get("/api/journal/playbooks"))[0]["status"], "validando");
    stats = ok(app.get("/api/journal/playbooks/" + id + "/stats"));
    EXPECT_EQ(stats["status"], "estable");
    // Both the listing and the single read now give the new status, so it was saved and not just
    // computed for the statistics reply.
    EXPECT_EQ(ok(app.get("/api/journal/playbooks"))[0]["status"], "estable");
    EXPECT_EQ(ok(app.get("/api/journal/playbooks/" + id))["status"], "estable");
}

// The replay window runs from 24 hours before the entry to the exit. The cases cover a closed
// trade, one without an exit, a window that begins before the data, and a window that ends before
// it starts.
TEST_F(JournalPracticeRoutes, OpenInReplayMakesANewSessionOverTheTradesWindow) {
    const ojson closed = trade("2024-01-10T10:00:00+00:00", "2024-01-10T14:00:00+00:00");
    const std::string id = closed["id"];
    const ojson first = ok(app.post("/api/journal/trades/" + id + "/open-in-replay", ojson::object()));
    ASSERT_EQ(keys_of(first), (std::vector<std::string>{"session_id"}));
    const ojson second = ok(app.post("/api/journal/trades/" + id + "/open-in-replay", ojson::object()));
    // Opening the same trade twice makes two sessions; an earlier one isn't reused.
    EXPECT_NE(first["session_id"], second["session_id"]);

    const ojson row = saved_session(first["session_id"]);
    // The session name carries the first eight characters of the trade id.
    EXPECT_EQ(row["name"], "Revisar EURUSD (" + id.substr(0, 8) + ")");
    EXPECT_EQ(row["symbol"], "EURUSD");
    EXPECT_EQ(row["mode"], "m1");
    // Entry 2024-01-10 10:00 less 24 hours gives the start; the end is the exit itself, with no
    // margin after it.
    EXPECT_EQ(row["start"], "2024-01-09T10:00:00+00:00");
    EXPECT_EQ(row["end"], "2024-01-10T14:00:00+00:00");
    EXPECT_EQ(row["balance"], 10000.0);

    // Without an exit: 24 hours each side of the entry.
    const std::string open_id = trade("2024-01-10T10:00:00+00:00", std::nullopt)["id"];
    const ojson open = saved_session(
        ok(app.post("/api/journal/trades/" + open_id + "/open-in-replay", ojson::object()))["session_id"]);
    EXPECT_EQ(open["start"], "2024-01-09T10:00:00+00:00");
    EXPECT_EQ(open["end"], "2024-01-11T10:00:00+00:00");

    // Data from 2024-01-08 00:00 only: a window starting the day before is not covered, which is
    // answered as a normal reply and makes no session.
    const std::string early = trade("2024-01-08T10:00:00+00:00", "2024-01-08T12:00:00+00:00")["id"];
    // Counted just before the request, so the comparison below shows that the uncovered window
    // added no session.
    const std::size_t sessions_before = body_of(app.get("/api/sessions")).size();
    // Entry 2024-01-08 10:00 puts the start at 2024-01-07 10:00, 14 hours before the first bar.
    // Going through ok() pins that the reply has status 200, so a client must look for "error" in
    // the body.
    const ojson uncovered = ok(app.post("/api/journal/trades/" + early + "/open-in-replay", ojson::object()));
    EXPECT_EQ(uncovered, (ojson{{"error", "no_data_coverage"},
                                {"message",
                                 "no hay datos históricos importados para EURUSD en ese rango -- ve a "
                                 "Descarga de datos"}}));
    EXPECT_EQ(body_of(app.get("/api/sessions")).size(), sessions_before);

    // An exit recorded more than a day before the entry leaves no window at all.
    const std::string reversed = trade("2024-01-11T10:00:00+00:00", "2024-01-09T12:00:00+00:00")["id"];
    // The start would be 2024-01-10 10:00 and the end 2024-01-09 12:00. Unlike missing coverage,
    // this is a 400.
    const auto refused = app.post("/api/journal/trades/" + reversed + "/open-in-replay", ojson::object());
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(detail_of(refused), "end debe ser posterior a start");

    EXPECT_EQ(app.post("/api/journal/trades/" + std::string(32, 'b') + "/open-in-replay", ojson::object()).status, 404);
}

// Goes from choosing scenarios to creating a session, scoring it and opening its scenarios. The
// newer trade is left out of the session on purpose, so that it can later stand for a real trade
// that isn't one of the scenarios.
TEST_F(JournalPracticeRoutes, PracticeSessionsOfferRecentTradesScoreAndOpenTheirScenarios) {
    const std::string older = trade("2024-01-10T09:00:00+00:00", "2024-01-10T10:00:00+00:00")["id"];
    const std::string newer = trade("2024-01-11T09:00:00+00:00", "2024-01-11T10:00:00+00:00")["id"];
    const std::string early = trade("2024-01-08T09:00:00+00:00", "2024-01-08T10:00:00+00:00")["id"];
    trade("2024-01-12T09:00:00+00:00", std::nullopt);  // still open: never a scenario
    trade("2024-01-12T09:00:00+00:00", "2024-01-12T10:00:00+00:00", ojson{{"symbol", "GBPUSD"}});

    // Five are asked for and two come back, most recent first: early is excluded by id, the GBPUSD
    // trade by symbol and the last EURUSD trade for having no exit.
    const ojson found =
        ok(app.post("/api/journal/practice/scenarios",
                    ojson{{"symbol", "EURUSD"}, {"exclude_trade_ids", ojson::array({early})}, {"count", 5}}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]["id"], newer);
    EXPECT_EQ(found[1]["id"], older);
    // Without a symbol filter four closed trades qualify, so the single result shows that count is
    // applied as a limit.
    EXPECT_EQ(ok(app.post("/api/journal/practice/scenarios", ojson{{"count", 1}})).size(), 1u);
    // The count must be within 1 to 50, so the values just outside both ends are tried, and the
    // excluded ids must be an array rather than a bare string.
    for (const ojson& bad : {ojson{{"count", 0}}, ojson{{"count", 51}}, ojson{{"exclude_trade_ids", "x"}}}) {
        EXPECT_EQ(app.post("/api/journal/practice/scenarios", bad).status, 422) << bad.dump();
    }
    // The same body goes to both routes, since each must reject an unknown account with the same
    // message.
    for (const char* path : {"/api/journal/practice/scenarios", "/api/journal/practice/sessions"}) {
        const auto unknown = app.post(path, ojson{{"account_id", "nadie"}, {"trade_ids", ojson::array({older})}});
        EXPECT_EQ(unknown.status, 404) << path;
        EXPECT_EQ(detail_of(unknown), "cuenta desconocida: nadie") << path;
    }
    EXPECT_EQ(app.post("/api/journal/practice/sessions", ojson{{"trade_ids", ojson::array()}}).status, 422);

    // The trade ids aren't looked up at creation: "sin-comprobar" matches no trade and still
    // counts as the third scenario. It is found missing only when it is opened, near the end of
    // the test.
    const ojson session =
        ok(app.post("/api/journal/practice/sessions",
                    ojson{{"trade_ids", ojson::array({older, early, "sin-comprobar"})}, {"symbol", "EURUSD"}}));
    EXPECT_EQ(session["scenario_count"], 3);
    EXPECT_EQ(session["status"], "pending");
    EXPECT_TRUE(session["score"].is_null());
    const std::string sid = session["id"];

    // The score is correct answers over scenarios as a percentage, held at 100: 7 of 3 would be
    // 233.3. Sending the count also completes the session and stamps its completion time.
    const ojson scored = ok(patch("/api/journal/practice/sessions/" + sid, ojson{{"correct_count", 7}}));
    EXPECT_EQ(scored["correct_count"], 7);
    EXPECT_EQ(scored["score"], 100.0);
    EXPECT_EQ(scored["status"], "completed");
    EXPECT_TRUE(scored["completed_at"].is_string());
    // A completed session can be scored again: 2 / 3 = 66.67, given to one decimal as 66.7.
    EXPECT_EQ(ok(patch("/api/journal/practice/sessions/" + sid, ojson{{"correct_count", 2}}))["score"], 66.7);
    EXPECT_EQ(patch("/api/journal/practice/sessions/" + sid, ojson{{"correct_count", -1}}).status, 422);
    // The refused negative count left the earlier value in place.
    EXPECT_EQ(ok(app.get("/api/journal/practice/sessions/" + sid))["correct_count"], 2);
    EXPECT_EQ(ok(app.get("/api/journal/practice/sessions")).size(), 1u);
    // As a filter on the listing, an unknown account simply matches nothing, whereas the two POST
    // routes above answer 404 for it.
    EXPECT_EQ(ok(app.get("/api/journal/practice/sessions?account_id=nadie")).size(), 0u);
    EXPECT_EQ(app.get("/api/journal/practice/sessions/" + std::string(32, 'c')).status, 404);
    EXPECT_EQ(patch("/api/journal/practice/sessions/" + std::string(32, 'c'), ojson{{"correct_count", 1}}).status, 404);

    const std::string base = "/api/journal/practice/sessions/" + sid + "/scenarios/";
    const ojson opened = ok(app.post(base + older + "/open-in-replay", ojson::object()));
    // Entry 2024-01-10 09:00 less 24 hours, the same window rule as when a trade is opened
    // directly.
    EXPECT_EQ(saved_session(opened["session_id"])["start"], "2024-01-09T09:00:00+00:00");
    // Here a window without data is refused like any other bad request.
    const auto uncovered = app.post(base + early + "/open-in-replay", ojson::object());
    EXPECT_EQ(uncovered.status, 400);
    EXPECT_EQ(detail_of(uncovered),
              "no hay datos históricos importados para EURUSD en ese rango -- ve a Descarga de datos");
    // This trade exists and its window has data, so the refusal can only come from its not
    // belonging to the session.
    const auto stranger = app.post(base + newer + "/open-in-replay", ojson::object());
    EXPECT_EQ(stranger.status, 400);
    EXPECT_EQ(detail_of(stranger), newer + " no es un escenario de la sesión de práctica " + sid);
    // The reverse case: the id belongs to the session but there is no such trade, which gives 404
    // instead of 400.
    EXPECT_EQ(app.post(base + "sin-comprobar/open-in-replay", ojson::object()).status, 404);
    EXPECT_EQ(
        app.post("/api/journal/practice/sessions/" + std::string(32, 'c') + "/scenarios/" + older + "/open-in-replay",
                 ojson::object())
            .status,
        404);
}

// Covers how a hypothesis gathers its journal evidence when created, then which edits are
// accepted. One trade is kept and one deleted beforehand, so that the evidence can be checked
// against ids that no longer lead anywhere.
TEST_F(JournalPracticeRoutes, HypothesesKeepTheirEvidenceAndRefuseBadEdits) {
    const std::string kept = trade("2024-01-10T09:00:00+00:00", "2024-01-10T10:00:00+00:00")["id"];
    const std::string gone = trade("2024-01-11T09:00:00+00:00", "2024-01-11T10:00:00+00:00")["id"];
    ok(app.del("/api/journal/trades/" + gone));

    const ojson from_insight =
        ok(app.post("/api/journal/hypotheses", ojson{{"description", "Evitar entradas tardías"},
                                                     {"source", "ai_insight"},
                                                     {"insight_trade_ids", ojson::array({kept, gone})}}));
    EXPECT_EQ(from_insight["status"], "pending");
    EXPECT_EQ(from_insight["source"], "ai_insight");
    // Of the two ids given, the deleted one is skipped without an error, leaving one closed trade
    // and its 300.
    EXPECT_EQ(from_insight["journal_evidence"]["closed_trades"], 1);
    EXPECT_EQ(from_insight["journal_evidence"]["net_profit"], 300.0);
    // Every id given is gone, so there is no evidence at all; the account's remaining trade isn't
    // used in its place. The source wasn't sent and defaults to "manual".
    const ojson nothing_left = ok(app.post(
        "/api/journal/hypotheses", ojson{{"description", "Otra"}, {"insight_trade_ids", ojson::array({gone})}}));
    EXPECT_EQ(nothing_left["source"], "manual");
    // An empty insight list falls back to the account's trades.
    EXPECT_TRUE(nothing_left["journal_evidence"].is_null());
    // An empty list is treated differently from a list of deleted trades: it counts the account's
    // trades, here just the kept one.
    const ojson whole_account =
        ok(app.post("/api/journal/hypotheses", ojson{{"description", "Todo"}, {"insight_trade_ids", ojson::array()}}));
    EXPECT_EQ(whole_account["journal_evidence"]["total_trades"], 1);

    const auto unknown = app.post("/api/journal/hypotheses", ojson{{"description", "X"}, {"account_id", "nadie"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(detail_of(unknown), "cuenta desconocida: nadie");
    EXPECT_EQ(app.post("/api/journal/hypotheses", ojson{{"description", ""}}).status, 422);
    // The source is limited to a fixed set of values, and "coach" isn't among them.
    EXPECT_EQ(app.post("/api/journal/hypotheses", ojson{{"description", "X"}, {"source", "coach"}}).status, 422);

    const std::string id = from_insight["id"];
    const std::string path = "/api/journal/hypotheses/" + id;
    // Both fields are required, so null is refused with a message naming the field, as for a
    // playbook's name.
    for (const char* field : {"description", "status"}) {
        const auto refused = patch(path, ojson{{field, nullptr}});
        EXPECT_EQ(refused.status, 422) << field;
        EXPECT_NE(refused.body.find(std::string("el campo '") + field + "' no puede ser nulo"), std::string::npos)
            << refused.body;
    }
    EXPECT_EQ(patch(path, ojson{{"status", "confirmada"}}).status, 422);
    // Null is accepted for playbook_id, which is optional, and the unknown key doesn't cause a
    // refusal.
    const ojson edited = ok(patch(path, ojson{{"status", "validated"}, {"playbook_id", nullptr}, {"conclusion", "x"}}));
    EXPECT_EQ(edited["status"], "validated");
    EXPECT_TRUE(edited["conclusion"].is_null());  // not a field of the edit: dropped
    EXPECT_EQ(ok(app.get(path))["description"], "Evitar entradas tardías");
    EXPECT_EQ(ok(app.get("/api/journal/hypotheses?status=validated")).size(), 1u);
    // The three hypotheses created above; the refused creations stored nothing.
    EXPECT_EQ(ok(app.get("/api/journal/hypotheses")).size(), 3u);

    EXPECT_EQ(patch("/api/journal/hypotheses/" + std::string(32, 'd'), ojson{{"status", "testing"}}).status, 404);
    EXPECT_EQ(ok(app.del(path)), (ojson{{"deleted", id}}));
    const auto again = app.del(path);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(detail_of(again), "hipótesis desconocida: " + id);
    EXPECT_EQ(app.get(path).status, 404);
}

// Takes one hypothesis through refused launches, a run that fails and a run that succeeds,
// checking after each stage what was stored on it. The stages build on each other: the refusals
// must come first, because they are checked against a hypothesis that has not yet had a run.
TEST_F(JournalPracticeRoutes, HypothesesAreInvestigatedInTheBacktesterAndCompared) {
    // Gives the account a closed trade before the hypothesis is created, so there is journal data
    // for its evidence.
    trade("2024-01-10T09:00:00+00:00", "2024-01-10T10:00:00+00:00");
    const std::string id = ok(app.post("/api/journal/hypotheses", ojson{{"description", "Cruces en M15"}}))["id"];
    const std::string path = "/api/journal/hypotheses/" + id;

    // Refusals leave the hypothesis as it was.
    const auto no_run = app.get(path + "/comparison");
    EXPECT_EQ(no_run.status, 422);
    EXPECT_EQ(
        detail_of(no_run),
        "la hipótesis " + id + " todavía no tiene un backtest lanzado -- usa '[Investigar en Backtester]' primero");
    // The expected detail is only a beginning, because some messages go on with text the test
    // doesn't pin, such as the list of declared parameters or the dates.
    struct Refusal {
        ojson body;
        int status;
        std::string detail_start;
    };
    // Each body is meant to trip one check. USDJPY is sent without dates, so it fails where the
    // range would be taken from stored data; GBPUSD has explicit dates, gets past that step and
    // fails when the data for the range is looked for. The symbol with path parts is rejected as
    // invalid, with a 400, and not reported as missing data.
    const std::vector<Refusal> refusals = {
        {{{"strategy_name", "EmaCross"}},
         422,
         "no se pudo derivar un símbolo desde la hipótesis ni su Playbook de origen -- indícalo explícitamente"},
        {{{"strategy_name", "EmaCross"}, {"symbol", "USDJPY"}},
         422,
         "no hay datos históricos importados para USDJPY -- ve a Descarga de datos, o indica un rango de fechas "
         "explícito"},
        {{{"strategy_name", "EmaCross"},
          {"symbol", "../../etc"},
          {"date_from", "2024-01-08T00:00:00Z"},
          {"date_to", "2024-01-09T00:00:00Z"}},
         400,
         "símbolo no válido: ../../etc"},
        {{{"strategy_name", "NoExiste"}, {"symbol", "EURUSD"}}, 400, "estrategia desconocida: 'NoExiste'"},
        {{{"strategy_name", "EmaCross"},
          {"symbol", "EURUSD"},
          {"date_from", "2024-01-08T00:00:00Z"},
          {"date_to", "2024-01-09T00:00:00Z"},
          {"params", {{"no_declarado", 1}}}},
         422,
         "EmaCross: parámetros desconocidos ['no_declarado'] (declarados: "},
        {{{"strategy_name", "EmaCross"},
          {"symbol", "GBPUSD"},
          {"date_from", "2024-01-08T00:00:00Z"},
          {"date_to", "2024-01-09T00:00:00Z"}},
         422,
         "No hay datos almacenados para 'GBPUSD' (ni tick ni m1) en "},
        {{{"strategy_name", "EmaCross"},
          {"symbol", "EURUSD"},
          {"date_from", "2019-05-01T00:00:00Z"},
          {"date_to", "2019-05-31T00:00:00Z"}},
         422,
         "No hay datos almacenados para 'EURUSD' entre 2019-05-01 00:00:00+00:00 y 2019-05-31 00:00:00+00:00; los "
         "datos almacenados van de 2024-01-08 00:00:00+00:00 a 2024-01-12 23:59:00+00:00."},
        {{{"strategy_name", "EmaCross"},
          {"symbol", "EURUSD"},
          {"date_from", "2024-01-10T00:00:00Z"},
          {"date_to", "2024-01-09T00:00:00Z"}},
         400,
         "start ("},
    };
    for (const auto& r : refusals) {
        const auto got = app.post(path + "/investigate", r.body);
        EXPECT_EQ(got.status, r.status) << r.body.dump() << " " << got.body;
        // rfind with position 0 can only match at the very start, so this is a prefix test.
        EXPECT_EQ(detail_of(got).rfind(r.detail_start, 0), 0u) << detail_of(got);
    }
    EXPECT_EQ(app.post(path + "/investigate", ojson{{"strategy_name", "EmaCross"}, {"mode", "bar"}}).status, 422);
    EXPECT_EQ(app.post("/api/journal/hypotheses/" + std::string(32, 'e') + "/investigate",
                       ojson{{"strategy_name", "EmaCross"}, {"symbol", "EURUSD"}})
                  .status,
              404);
    ojson unchanged = ok(app.get(path));
    EXPECT_EQ(unchanged["status"], "pending");
    // No run id was stored and the status is still "pending", so a refused launch leaves no trace
    // on the hypothesis; the empty list of backtests below shows that no run was recorded either.
    EXPECT_TRUE(unchanged["backtest_run_id"].is_null());
    const std::size_t runs_before = body_of(app.get("/api/backtests")).size();
    EXPECT_EQ(runs_before, 0u);

    // A run that fails writes no metrics: the comparison says so instead of failing.
    fs::create_directories(tmp.path() / "strategies_user");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before the request that needs it. The server is already running, so a user
    // strategy can be added without a restart.
    std::ofstream(tmp.path() / "strategies_user" / "rompe.py") << R"PY(
from corvane_backtester.engine.strategy import Strategy, StrategyError


class Rompe(Strategy):
    symbol = "EURUSD"
    timeframe = "M15"

    def on_bar(self, bar):
        raise StrategyError("la estrategia se rompe a propósito")
)PY";
    // The launch itself succeeds and returns a run id; the strategy raises its error on a bar,
    // inside the run. The failure is therefore seen by polling and not in this reply.
    const ojson failing = ok(app.post(path + "/investigate", ojson{{"strategy_name", "Rompe"},
                                                                   {"symbol", "EURUSD"},
                                                                   {"date_from", "2024-01-08T00:00:00Z"},
                                                                   {"date_to", "2024-01-09T00:00:00Z"}}));
    EXPECT_EQ(failing["symbol"], "EURUSD");
    // No timeframe was sent, so the one declared by the strategy class is used.
    EXPECT_EQ(failing["timeframe"], "M15");
    EXPECT_EQ(wait_run(failing["run_id"])["status"], "error");
    // Launching moved the status from "pending" to "testing", and the failure of the run didn't
    // move it back.
    EXPECT_EQ(ok(app.get(path))["status"], "testing");
    const auto pending_metrics = app.get(path + "/comparison");
    // 409 says that a run exists but has no metrics, as opposed to the 422 given earlier when
    // nothing had been launched.
    EXPECT_EQ(pending_metrics.status, 409);
    EXPECT_EQ(detail_of(pending_metrics), "el backtest " + failing["run_id"].get<std::string>() +
                                              " todavía no tiene métricas (sigue en curso o falló)");

    // Only a start given: the end is the latest stored bar. The status the trader set stays.
    ok(patch(path, ojson{{"status", "validated"}}));
    const ojson run = ok(app.post(path + "/investigate", ojson{{"strategy_name", "EmaCross"},
                                                               {"symbol", "EURUSD"},
                                                               {"timeframe", "M5"},
                                                               {"date_from", "2024-01-09T00:00:00Z"}}));
    EXPECT_EQ(keys_of(run), (std::vector<std::string>{"run_id", "symbol", "timeframe"}));
    EXPECT_EQ(run["timeframe"], "M5");
    const std::string run_id = run["run_id"];
    // Fatal, because the results and the comparison below need the metrics of a finished run.
    ASSERT_EQ(wait_run(run_id)["status"], "done");
    const ojson stored = ok(app.get(path));
    // The launch leaves "validated" alone, unlike "pending" before, while the stored run id is
    // replaced by that of the new run.
    EXPECT_EQ(stored["status"], "validated");
    EXPECT_EQ(stored["backtest_run_id"], run_id);
    const ojson manifest = ok(app.get("/api/backtests/" + run_id + "/results"))["config"];
    EXPECT_EQ(manifest["symbol"], "EURUSD");
    EXPECT_EQ(manifest["start"], "2024-01-09T00:00:00+00:00");
    // No end date was sent: this is the last seeded bar, 23:59 on the fifth day.
    EXPECT_EQ(manifest["end"], "2024-01-12T23:59:00+00:00");
    EXPECT_EQ(manifest["account_currency"], "USD");

    const ojson compared = ok(app.get(path + "/comparison"));
    EXPECT_EQ(keys_of(compared), (std::vector<std::string>{"hypothesis_id", "journal_evidence", "backtest_metrics",
                                                           "suggested_status", "agreement", "conclusion"}));
    EXPECT_EQ(compared["hypothesis_id"], id);
    // The comparison must report the same trade count as the run's own results.
    EXPECT_EQ(compared["backtest_metrics"]["total_trades"],
              ok(app.get("/api/backtests/" + run_id + "/results"))["metrics"]["total_trades"]);
    const ojson after = ok(app.get(path));
    EXPECT_EQ(after["status"], "validated");  // comparing only suggests
    // Reading the comparison does write to the hypothesis: it stores the metrics and the
    // conclusion, and leaves only the status to the trader.
    EXPECT_EQ(after["backtest_metrics"], compared["backtest_metrics"]);
    EXPECT_EQ(after["conclusion"], compared["conclusion"]);
    // Asking again gives an identical reply, so what the first comparison stored doesn't alter the
    // next one.
    EXPECT_EQ(ok(app.get(path + "/comparison")), compared);
}
