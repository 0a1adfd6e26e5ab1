// The progression layer through the served application: a trader drives replay sessions over a
// real WebSocket client on loopback and earns milestones and experience once each, sees them
// over HTTP, passes a rank test built from lessons mastered through the academy's routes, follows
// the guided campaign and unlocks rewards; the progression documents are real files in a
// temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../progression/progression_fixture.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/learning/catalog.hpp"
#include "corvane_backtester/learning/toolkit.hpp"
#include "corvane_backtester/progression/campaign.hpp"
#include "corvane_backtester/progression/progression.hpp"
#include "corvane_backtester/replay/session_store.hpp"
#include "corvane_backtester/ui/http/app.hpp"
#include "corvane_backtester/ui/http/server.hpp"
#include "corvane_backtester/ui/progression/replay_notifications.hpp"
#include "corvane_backtester/ui/replay/session_manager.hpp"
#include "corvane_backtester/ui/replay/session_routes.hpp"
#include "corvane_backtester/ui/server.hpp"
#include "process.hpp"
#include "served_app.hpp"
#include "ws_client.hpp"

namespace corvane::testing {
namespace {

namespace fs = std::filesystem;
using common::ojson;

// The status is not looked at here, so callers that care check it first. A body that is not JSON
// makes the parser throw, which ends the test as a failure.
ojson parse(const HttpResult& r) { return ojson::parse(r.body); }

// The milestone ids a message announces, under "progression_award" or "progression_awards".
std::vector<std::string> announced(const ojson& message) {
    // The singular key is read before the list, and the order inside the list is kept, because the
    // tests compare the result with an exact vector. A message with neither key gives an empty
    // vector, which is how a step expects to announce nothing.
    std::vector<std::string> ids;
    if (message.contains("progression_award")) ids.push_back(message["progression_award"]["milestone_id"]);
    if (message.contains("progression_awards")) {
        for (const auto& award : message["progression_awards"]) ids.push_back(award["milestone_id"]);
    }
    return ids;
}

// The campaign events of a message as "kind mission_id [objective_id]".
std::vector<std::string> campaign_events(const ojson& message) {
    // The optional third word tells objective events from mission and campaign events: a completed
    // objective gives "objective_completed tavine.ignite session_started", while the mission
    // itself gives "mission_completed tavine.ignite". Order is kept, so the tests also pin
    // objectives before the mission they finish.
    std::vector<std::string> out;
    if (!message.contains("campaign_events")) return out;
    for (const auto& e : message["campaign_events"]) {
        std::string text = e["kind"].get<std::string>() + " " + e["mission_id"].get<std::string>();
        if (e.contains("objective_id")) text += " " + e["objective_id"].get<std::string>();
        out.push_back(text);
    }
    return out;
}

// Collects the reward ids in the order sent. The kind is checked along the way with a non-fatal
// expectation, so an unexpected kind is reported while the remaining ids are still gathered.
std::vector<std::string> reward_events(const ojson& message) {
    std::vector<std::string> out;
    if (!message.contains("reward_events")) return out;
    for (const auto& e : message["reward_events"]) {
        EXPECT_EQ(e["kind"], "reward_unlocked");
        out.push_back(e["reward_id"]);
    }
    return out;
}

// Used for reward lists, where one action may unlock more than the reward under test and comparing
// the whole vector would be too strict.
bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Two courses of two lessons, each lesson with two required questions: eight questions in all.
const AcademySpec kAcademy{{{"risk", 2}, {"structure", 2}}, 2};

class ProgressionRoutes : public ::testing::Test {
protected:
    // Declared before the served application, so it is destroyed after it: members go in reverse
    // order, and the folder outlives the object that works in it.
    TempDir dir;
    ServedApp served;

    // The wave data, the catalogue and the guide are written before the start, so the application
    // finds them when it comes up. The content root is set by hand to the folder just filled, and
    // the paths given here lie under the test's own temporary folder, so tests share no stored
    // state.
    void SetUp() override {
        seed_eurusd_wave(dir.path() / "data", 4);
        const fs::path content = dir.path() / "content";
        write_text(content / "es" / learning::kCatalogFileName, common::dump_pretty(academy_catalog(kAcademy)));
        write_text(content / "es" / learning::kFieldGuideFileName, common::dump_pretty(academy_guide("risk")));
        auto roots = roots_under(dir.path());
        roots.learning_content_root = content;
        served.start(roots);
    }
    // Stopping here, before the members are destroyed, ends the serving while the folder is still
    // there.
    void TearDown() override { served.stop(); }

    // Skips the first 17 characters of the base: 7 for the scheme with its slashes, 9 for the
    // loopback address and 1 for the colon. A base ending in 8080 thus gives 8080; a longer host
    // name would shift the digits and break the conversion.
    unsigned short port() const { return static_cast<unsigned short>(std::stoi(served.base().substr(17))); }
    // This and the next path must match where the application keeps its documents, because tests
    // write files there behind its back and expect the HTTP answers to reflect them.
    fs::path sessions_root() const { return dir.path() / "sessions"; }
    fs::path progression_file() const { return dir.path() / "progression" / "progression.json"; }

    // The expectation is non-fatal since a helper that returns a value cannot use the ASSERT
    // macros. After a wrong status the body is still parsed, and the recorded failure shows the
    // path and the body.
    ojson get_ok(const std::string& path) const {
        const HttpResult r = served.get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return parse(r);
    }
    // The default body is an empty object and not null, so routes that take no input still receive
    // valid JSON.
    ojson post_ok(const std::string& path, const ojson& body = ojson::object()) const {
        const HttpResult r = served.post(path, body);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return parse(r);
    }

    // An answer without a session id makes the string conversion throw, so a failed creation ends
    // the test here and not in a later, more puzzling step.
    std::string create_session(const ojson& body = session_body()) const {
        return post_ok("/api/sessions", body)["session_id"].get<std::string>();
    }
    // Only asks for the mission. The server decides whether the session becomes a guided one, and
    // a request for a mission that is not current still yields a plain session, so tests read the
    // outcome from session_row.
    std::string create_guided_session(const std::string& mission) const {
        ojson body = session_body("Guiada");
        body["campaign_mission_id"] = mission;
        return create_session(body);
    }
    // The session's row of the session list.
    ojson session_row(const std::string& id) const {
        // The list is fetched anew on each call, so the row shows the state at that moment. The
        // fetched array lives until the loop ends, and the row is returned as a copy.
        for (const auto& row : get_ok("/api/sessions"))
            if (row["session_id"] == id) return row;
        ADD_FAILURE() << "no row for " << id;
        return ojson::object();
    }

    // A trade opened with a stop and closed again: the answers of the order and of the close,
    // and the position id and close time the frames gave.
    struct Trade {
        // Both answers stay null if the helper gives up early. The event readers above treat a
        // null message as one without events, so the comparisons then fail cleanly without
        // crashing.
        ojson placed;
        ojson closed;
        std::string position_id;
        std::string close_time;
    };
    // The state frame is awaited before the order's own answer because it comes first: waiting for
    // the answer straight away would pass over the frame that holds the position id. Taking the
    // first position assumes no other one is open in the session.
    Trade trade(TestWsClient& ws) {
        Trade t;
        ws.send(ojson{{"type", "place_market_order"}, {"side", "sell"}, {"volume", 0.1}, {"stop_loss", 1.2}});
        const auto opened = ws.receive_until("frame");
        EXPECT_TRUE(opened);
        // Returns by hand because ASSERT needs a void function, and reading an empty optional on
        // the next line would be undefined.
        if (!opened) return t;
        t.position_id = (*opened)["positions"][0]["position_id"];
        t.placed = ws.receive_until("order_placed").value_or(ojson::object());
        ws.send(ojson{{"type", "close_position"}, {"position_id", t.position_id}});
        const auto closed = ws.receive_until("frame");
        EXPECT_TRUE(closed);
        if (!closed) return t;
        // The newest closed trade is the last of the delta. Its close time is kept as the exact
        // text sent, since a debrief report has to repeat it character for character.
        t.close_time = (*closed)["closed_trades_delta"].back()["close_time"];
        t.closed = ws.receive_until("ack", "close_position").value_or(ojson::object());
        return t;
    }

    // Opens the session's socket and takes the snapshot it sends first.
    void open(TestWsClient& ws, const std::string& id) {
        // A failed ASSERT leaves only this helper; the calling test goes on and fails at its next
        // read. Taking the snapshot here means later reads begin with answers to the test's own
        // messages.
        ASSERT_TRUE(ws.connect(port(), "/ws/sessions/" + id, served.base()).accepted);
        auto snapshot = ws.receive_json();
        ASSERT_TRUE(snapshot);
        ASSERT_EQ((*snapshot)["type"], "snapshot");
    }

    // Sends a message and answers its direct answer (a frame, an ack or another reply), after
    // the state frames that come before it.
    ojson send(TestWsClient& ws, const ojson& message, const std::string& answer_type) {
        // An ack is matched by the type it acknowledges as well as by being an ack, so one
        // belonging to another message is not mistaken for the answer. If nothing arrives, the
        // failure shows the message sent, and an empty object lets the caller's comparison run.
        ws.send(message);
        const std::string type = message["type"];
        auto answer = answer_type == "ack" ? ws.receive_until("ack", type) : ws.receive_until(answer_type);
        EXPECT_TRUE(answer) << message.dump();
        return answer ? *answer : ojson::object();
    }

    // Masters every lesson of the academy through its routes.
    void master_academy() const {
        // Question n of a lesson is answered with the number n, and the counters start at 1 to
        // match question_id. With two courses, two lessons and two questions this makes eight
        // posts. Only the status is checked here; that the lessons are mastered shows later, when
        // a rank test can be drawn from them.
        for (const auto& [course, lessons] : kAcademy.courses) {
            for (int l = 1; l <= lessons; ++l) {
                for (int n = 1; n <= kAcademy.activities_per_lesson; ++n) {
                    post_ok("/api/learning/activities/" + question_id(course, l, n) + "/attempt", ojson{{"answer", n}});
                }
            }
        }
    }

    // A profile file holding all nine milestones (250 XP: rank operator).
    void write_full_profile() const {
        // Built from the application's own milestone table, so the experience and branches cannot
        // drift from it. The file is written while the application runs, and the tests that use it
        // do so before their first request.
        ojson awards = ojson::array();
        for (const auto& spec : progression::MILESTONES) {
            awards.push_back({{"award_key", std::string(spec.milestone_id)},
                              {"milestone_id", std::string(spec.milestone_id)},
                              {"branch", std::string(spec.branch)},
                              {"xp", spec.xp},
                              {"session_id", "a1b2c3d4e5f6"},
                              {"trade_id", nullptr},
                              {"occurred_at_utc", "2026-03-01T10:00:00+00:00"},
                              {"evidence_type", std::string(spec.evidence_type)}});
        }
        write_text(progression_file(), common::dump_pretty(ojson{{"schema_version", 1},
                                                                 {"profile_id", "local"},
                                                                 {"created_at_utc", "2026-03-01T10:00:00+00:00"},
                                                                 {"updated_at_utc", "2026-03-01T10:00:00+00:00"},
                                                                 {"awards", awards}}));
    }
};

// One session goes through the actions that earn the nine milestones. Each answer is compared with
// the exact list it should announce, so a missing, extra or repeated award fails at the step that
// caused it.
TEST_F(ProgressionRoutes, ReplayWorkEarnsEachMilestoneOnceAndTheProgressPanelShowsIt) {
    // A fresh installation: the fresh profile, and nothing written by reading it.
    ojson profile = get_ok("/api/progression");
    EXPECT_EQ(profile["total_xp"], 0);
    EXPECT_FALSE(profile.contains("degraded"));
    // Checked after the read above, because a profile written merely by looking at it would show
    // up here.
    EXPECT_FALSE(fs::exists(progression_file()));

    const std::string id = create_session();
    TestWsClient ws;
    open(ws, id);

    // Each message with the milestones its answer announces.
    struct Step {
        // An empty awards list is an expectation too: the answer must announce nothing.
        ojson message;
        std::string answer;
        std::vector<std::string> awards;
    };
    // The bar step and the risk preview each appear twice with the same message. The first earns
    // the milestone and the second must stay silent, which shows that repeating an action is not
    // rewarded again.
    const std::vector<Step> before_trade = {
        {{{"type", "step_bar"}}, "frame", {"execution.replay_ready"}},
        {{{"type", "step_bar"}}, "frame", {}},
        {{{"type", "preview_risk"}, {"risk_mode", "percent_equity"}, {"risk_value", 1}, {"sl_distance_pips", 20}},
         "risk_preview",
         {"risk.first_risk_preview"}},
        {{{"type", "preview_risk"}, {"risk_mode", "percent_equity"}, {"risk_value", 1}, {"sl_distance_pips", 20}},
         "risk_preview",
         {}},
    };
    for (const Step& step : before_trade) {
        const ojson answer = send(ws, step.message, step.answer);
        EXPECT_EQ(announced(answer), step.awards) << step.message.dump() << "\n" << answer.dump();
    }

    // A sell with a stop: opened and protected at once. The state frame before the answer names
    // the position.
    ws.send(ojson{{"type", "place_market_order"}, {"side", "sell"}, {"volume", 0.1}, {"stop_loss", 1.2}});
    // Has to be read before waiting for order_placed, which comes after it; the position id is
    // needed for the close, the notes and the debrief report below.
    const auto state_frame = ws.receive_until("frame");
    ASSERT_TRUE(state_frame);
    const std::string position = (*state_frame)["positions"][0]["position_id"];
    auto placed = ws.receive_until("order_placed");
    ASSERT_TRUE(placed);
    // One order proves two milestones, and the order of the list is pinned: the opened trade
    // first, then its initial stop.
    EXPECT_EQ(announced(*placed),
              (std::vector<std::string>{"execution.first_trade_opened", "risk.first_trade_with_initial_sl"}));

    ws.send(ojson{{"type", "close_position"}, {"position_id", position}});
    const auto closed_frame = ws.receive_until("frame");
    ASSERT_TRUE(closed_frame);
    const std::string close_time = (*closed_frame)["closed_trades_delta"].back()["close_time"];
    auto closed = ws.receive_until("ack", "close_position");
    ASSERT_TRUE(closed);
    EXPECT_EQ(announced(*closed), (std::vector<std::string>{"execution.first_trade_closed"}));

    // Writes the same instant in another form: "01:00:00+00:00" becomes "01:00:00Z". The suffix is
    // six characters long; if it were absent, replace would throw. The report with this text must
    // earn nothing, so the time is matched as text and not as a moment.
    std::string z_time = close_time;
    z_time.replace(z_time.find("+00:00"), 6, "Z");
    // The order of the rows matters. The blank note, the note on an unknown trade, the save
    // without drawings and the report with the rewritten time come before the row that earns the
    // same milestone. Placed after it, their silence would prove nothing, since an earned
    // milestone is not announced again.
    const std::vector<Step> after_close = {
        // A blank note and a note on a trade the session never closed count for nothing.
        {{{"type", "set_trade_note"}, {"position_id", position}, {"note", "   "}}, "ack", {}},
        {{{"type", "set_trade_note"}, {"position_id", "P000000000000"}, {"note", "Seguí el plan."}}, "ack", {}},
        {{{"type", "set_trade_note"}, {"position_id", position}, {"note", "Seguí el plan."}},
         "ack",
         {"discipline.first_reflection_saved"}},
        {{{"type", "set_trade_note"}, {"position_id", position}, {"note", "Otra vez."}}, "ack", {}},
        {{{"type", "add_indicator"}, {"instance_id", "ema1"}, {"key", "ema"}, {"params", {{"period", 10}}}},
         "ack",
         {"analysis.first_indicator_added"}},
        {{{"type", "save"}}, "ack", {}},
        {{{"type", "save"}, {"drawings", ojson::array({{{"kind", "line"}}, {{"kind", "rect"}}})}},
         "ack",
         {"analysis.first_drawing_saved"}},
        {{{"type", "save"}}, "ack", {}},
        // Only the opened debrief may be reported, and only of a real trade at its exact close time.
        {{{"type", "report_progress_event"},
          {"milestone_id", "execution.first_trade_closed"},
          {"position_id", position},
          {"close_time", close_time}},
         "ack",
         {}},
        {{{"type", "report_progress_event"},
          {"milestone_id", "discipline.first_debrief_reviewed"},
          {"position_id", position},
          {"close_time", z_time}},
         "ack",
         {}},
        {{{"type", "report_progress_event"},
          {"milestone_id", "discipline.first_debrief_reviewed"},
          {"position_id", position},
          {"close_time", close_time}},
         "ack",
         {"discipline.first_debrief_reviewed"}},
        {{{"type", "step_bar"}}, "frame", {}},
    };
    // On failure both the message and the whole answer are printed, since the rows share one
    // expectation.
    for (const Step& step : after_close) {
        const ojson answer = send(ws, step.message, step.answer);
        EXPECT_EQ(announced(answer), step.awards) << step.message.dump() << "\n" << answer.dump();
    }

    // A second connection (a page reload) hears nothing again.
    ws.close();
    // A new connection to the same session repeats two actions that would earn milestones on a
    // fresh profile. Silence shows that what was earned is remembered beyond the life of one
    // socket.
    TestWsClient again;
    open(again, id);
    EXPECT_TRUE(announced(send(again, {{"type", "step_bar"}}, "frame")).empty());
    EXPECT_TRUE(
        announced(send(again, {{"type", "save"}, {"drawings", ojson::array({{{"kind", "line"}}})}}, "ack")).empty());

    profile = get_ok("/api/progression");
    // The nine milestones add up to 250. Two of the parts can be seen in other tests: 20 for the
    // first processed bar and 40 for the first reflection, which leaves 190 for the other seven.
    EXPECT_EQ(profile["total_xp"], 250);
    EXPECT_EQ(profile["level"]["current"], 3);
    EXPECT_EQ(profile["level"]["progress_pct"], 60.0);
    EXPECT_EQ(profile["rank"]["key"], "operator");
    EXPECT_EQ(profile["milestones"].size(), 9u);
    for (const auto& entry : profile["catalog"]) EXPECT_TRUE(entry["unlocked"].get<bool>()) << entry.dump();
    // Reads the document from disk and not through the server. Exactly nine awards means the
    // repeated steps added no entries, and every award names the session that did the work.
    const ojson stored = ojson::parse(read_text(progression_file()));
    ASSERT_EQ(stored["awards"].size(), 9u);
    for (const auto& award : stored["awards"]) EXPECT_EQ(award["session_id"], id);
}

// Here the evidence comes from bars the server plays on its own, so there is no direct answer to
// carry the award and a pushed frame must do it.
TEST_F(ProgressionRoutes, APlayFrameWithNewEvidenceCarriesItsAward) {
    const std::string id = create_session();
    TestWsClient ws;
    open(ws, id);
    ws.send(ojson{{"type", "play"}, {"speed", 100000}});
    std::vector<std::string> heard;
    // The limit of 200 messages keeps a missing award from looping without end. Other message
    // types, such as the ack of play, count toward the limit but are not searched.
    for (int i = 0; i < 200 && heard.empty(); ++i) {
        const auto message = ws.receive_json();
        ASSERT_TRUE(message);
        if ((*message)["type"] == "frame") heard = announced(*message);
    }
    EXPECT_EQ(heard, (std::vector<std::string>{"execution.replay_ready"}));
    // The replay is paused and the ack awaited before asking over HTTP, so the profile is read
    // when no more bars are being played.
    ws.send(ojson{{"type", "pause"}});
    ASSERT_TRUE(ws.receive_until("ack", "pause"));
    // The first processed bar is worth 20, and the bars played after it add nothing.
    EXPECT_EQ(get_ok("/api/progression")["total_xp"], 20);
}

TEST_F(ProgressionRoutes, TheProgressPanelGrantsWhatSavedSessionsProveOnce) {
    // Two saved sessions, the newer with a processed bar and a blank note, the older with a
    // reflection on a trade.
    const auto saved = [&](const std::string& id, int age_minutes, const ojson& notes) {
        // The state files are written directly, without opening a session in the application, so
        // no action is there to announce anything. The awards can come only from what the profile
        // request finds in the saved files.
        ui::replay::SessionState s;
        s.session_id = id;
        s.name = "Guardada";
        // The age sets both times, and so decides which session counts as newer: 5 minutes for the
        // first saved below, 50 for the second.
        s.created_at = s.updated_at = common::now_utc() - age_minutes * common::kMicrosPerMinute;
        s.config.symbol = "EURUSD";
        s.config.start = common::from_civil({2024, 1, 9, 0, 0, 0, 0});
        s.config.end = common::from_civil({2024, 1, 11, 0, 0, 0, 0});
        s.config.account_currency = "USD";
        s.config.initial_balance = 10000.0;
        // One hour past the start marks the session as having processed bars. Both saved sessions
        // carry this evidence, so the test also shows which one is credited when two qualify.
        s.last_processed_timestamp = s.config.start + common::kMicrosPerHour;
        s.trade_notes = notes;
        ui::replay::save_session_state(sessions_root(), s);
    };
    saved("aaaaaaaaaaaa", 5, ojson{{"P111111111111", {{"note", "  "}}}});
    saved("bbbbbbbbbbbb", 50, ojson{{"P222222222222", {{"note", "Esperé la confirmación."}}}});

    // The second round repeats the request with the files unchanged. The total must stay at 60,
    // which is 20 for the processed bar and 40 for the reflection; a second grant would raise it.
    for (int round = 0; round < 2; ++round) {
        const ojson profile = get_ok("/api/progression");
        EXPECT_EQ(profile["total_xp"], 60) << profile.dump();
        EXPECT_EQ(profile["milestones"], (ojson{"discipline.first_reflection_saved", "execution.replay_ready"}));
        // A set, because only the pairing of milestone and session matters here and not the order
        // of recent awards. The bar is credited to the newer session, while the reflection goes to
        // the older one, as a note of blanks is no evidence.
        std::set<std::pair<std::string, std::string>> awards;
        for (const auto& a : profile["recent_awards"]) awards.emplace(a["milestone_id"], a["session_id"]);
        EXPECT_EQ(awards, (std::set<std::pair<std::string, std::string>>{
                              {"execution.replay_ready", "aaaaaaaaaaaa"},
                              {"discipline.first_reflection_saved", "bbbbbbbbbbbb"}}));
    }
}

TEST_F(ProgressionRoutes, ARankTestIsRefusedOutOfOrderDrawnFromMasteredLessonsAndPassedOnce) {
    write_full_profile();
    // Experience alone makes a rank eligible and does not confirm it: 250 points reach operator,
    // yet the confirmed rank stays apprentice until a test is passed.
    ojson status = get_ok("/api/ascension");
    EXPECT_EQ(status["confirmed_rank_key"], "apprentice");
    EXPECT_EQ(status["eligible_rank_key"], "operator");
    EXPECT_EQ(status["ranks"][0]["available"], true);

    // The rank goes into the path of the start request; the status and detail are compared
    // exactly.
    struct Refusal {
        std::string rank;
        long status;
        std::string detail;
    };
    // The starting rank and an unknown name share one refusal. Analyst exists but skips operator,
    // so it is refused for its order. Operator is the right next rank and fails only because no
    // lesson is mastered yet, which is why this table must run before master_academy.
    const std::vector<Refusal> refusals = {
        {"apprentice", 400, "rango desconocido o no ascendible: apprentice"},
        {"maestro", 400, "rango desconocido o no ascendible: maestro"},
        {"analyst", 400, "Solo puedes rendir la Prueba de Ascenso del siguiente rango inmediato."},
        {"operator", 409,
         "Todavía no dominas suficientes lecciones de la Academia para armar un consolidado justo. Sigue "
         "estudiando y vuelve a intentarlo."},
    };
    for (const auto& r : refusals) {
        const HttpResult answer = served.post("/api/ascension/trials/" + r.rank + "/start", ojson::object());
        EXPECT_EQ(answer.status, r.status) << r.rank << ": " << answer.body;
        EXPECT_EQ(detail_of(answer), r.detail) << r.rank;
    }

    master_academy();
    const ojson first = post_ok("/api/ascension/trials/operator/start");
    // All eight questions of the academy are drawn, and six of them, three quarters, are needed to
    // pass.
    EXPECT_EQ(first["total"], 8);
    EXPECT_EQ(first["required_correct"], 6);
    // Starting again while a test is pending is accepted and makes the first attempt stale.
    const ojson second = post_ok("/api/ascension/trials/operator/start");
    const std::string attempt = second["attempt_id"];

    // Six right answers of eight pass; the earlier attempt was replaced.
    ojson answers = ojson::object();
    // Counts the answers handed out: numbers 0 to 5 are right and the last two get 999, which is
    // wrong. The score lands exactly on the pass mark of six, so a stricter comparison there would
    // fail the test.
    int given = 0;
    for (const auto& activity : second["activities"]) {
        const std::string id = activity["id"];
        answers[id] = given++ < 6 ? right_answer(id) : ojson(999);
    }
    // Sent while the second attempt is still pending. After that one is graded the refusal would
    // be the other one, that no test is in progress.
    HttpResult r = served.post("/api/ascension/trials/" + first["attempt_id"].get<std::string>() + "/submit",
                               ojson{{"answers", answers}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(detail_of(r), "Ese intento ya no está vigente.");
    // An answers field that is not an object is refused as malformed. The attempt survives it, as
    // the correct submission that follows is still graded.
    EXPECT_EQ(served.post("/api/ascension/trials/" + attempt + "/submit", ojson{{"answers", 5}}).status, 422);

    const ojson result = post_ok("/api/ascension/trials/" + attempt + "/submit", ojson{{"answers", answers}});
    EXPECT_EQ(result["passed"], true);
    EXPECT_EQ(result["score"], 6);
    // The same passing answers again: grading used the attempt up, so they cannot be counted
    // twice.
    r = served.post("/api/ascension/trials/" + attempt + "/submit", ojson{{"answers", answers}});
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(detail_of(r), "No hay ninguna Prueba de Ascenso en curso.");

    status = get_ok("/api/ascension");
    EXPECT_EQ(status["confirmed_rank_key"], "operator");
    // Two tests were started and one submission was graded, so the count follows accepted starts.
    // The start refused earlier for lack of mastered lessons is not among them.
    EXPECT_EQ(status["ranks"][0]["attempts"], 2);
    EXPECT_TRUE(status["ranks"][0]["passed_at_utc"].is_string());
    EXPECT_TRUE(status["pending_attempt"].is_null());
    // The next rank needs more experience than the milestones give.
    r = served.post("/api/ascension/trials/analyst/start", ojson::object());
    // Analyst is now the immediate next rank, so the earlier refusal about order no longer applies
    // and the experience check is the one that answers: 250 is not enough.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(detail_of(r), "Todavía no alcanzas el Renombre necesario para este rango.");
}

TEST_F(ProgressionRoutes, OverlappingSubmissionsOfOneAttemptGradeOnlyOne) {
    write_full_profile();
    master_academy();
    // Two answers of one attempt at once, round after round until the passing one is the graded
    // one: each round exactly one is graded and the confirmed rank follows its result.
    for (int round = 0; round < 6; ++round) {
        // Each round needs a new attempt, because the one before it was used up by whichever
        // submission was graded.
        const ojson trial = post_ok("/api/ascension/trials/operator/start");
        const std::string attempt = trial["attempt_id"];
        ojson right = ojson::object();
        ojson wrong = ojson::object();
        for (const auto& activity : trial["activities"]) {
            right[activity["id"].get<std::string>()] = right_answer(activity["id"]);
            wrong[activity["id"].get<std::string>()] = 999;
        }
        // Captures the attempt by reference and is run on two threads. Both results are collected
        // before the round ends, so the reference stays valid for as long as it is used.
        const auto submit = [&](const ojson& answers) {
            return served.post("/api/ascension/trials/" + attempt + "/submit", ojson{{"answers", answers}});
        };
        // The failing answer goes first so that a pass is never left to be the only outcome.
        auto failing = std::async(std::launch::async, submit, wrong);
        // The async policy is needed for the overlap. With a deferred launch each request would
        // run inside get, one after the other, and the race would not be tried.
        auto passing = std::async(std::launch::async, submit, right);
        const HttpResult a = failing.get();
        const HttpResult b = passing.get();
        // The two comparisons add up as 0 or 1 each. A sum of 2 would mean the attempt was graded
        // twice, and 0 that both were refused.
        ASSERT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << "\n" << b.body;
        const HttpResult& refused = a.status == 200 ? b : a;
        EXPECT_EQ(refused.status, 409);
        // Exactly one was graded, so if the failing answers were refused, the right ones were
        // graded.
        const bool passed = a.status != 200;
        const std::string confirmed = get_ok("/api/ascension")["confirmed_rank_key"];
        EXPECT_EQ(confirmed, passed ? "operator" : "apprentice");
        // Once operator is confirmed it is no longer the next rank, so another round could not
        // start its test. If the failing answers win all six rounds, the loop simply ends, with
        // each round checked.
        if (passed) break;
    }
}

TEST_F(ProgressionRoutes, TheGuidedCampaignFollowsReplayWorkThroughItsSevenMissions) {
    // Reading the campaign and pausing it before it has begun leave it not started, and neither
    // creates the state file.
    ojson campaign = get_ok("/api/campaign");
    EXPECT_EQ(campaign["campaign"]["status"], "not_started");
    EXPECT_TRUE(campaign["current_mission"].is_null());
    EXPECT_EQ(post_ok("/api/campaign/pause")["campaign"]["status"], "not_started");
    EXPECT_FALSE(fs::exists(dir.path() / "campaign" / "campaign_state.json"));

    // Before the campaign, and for a mission that is not the current one, a session is an
    // ordinary one.
    const std::string early = create_guided_session("tavine.ignite");
    EXPECT_EQ(session_row(early)["is_demo"], false);
    campaign = post_ok("/api/campaign/start");
    EXPECT_EQ(campaign["campaign"]["status"], "active");
    EXPECT_EQ(campaign["current_mission"]["id"], "tavine.ignite");
    // The campaign is active now but its current mission is the first, so asking for the last one
    // gives an ordinary session without an error.
    const std::string not_yet = create_guided_session("tavine.independent_replay");
    EXPECT_EQ(session_row(not_yet)["is_demo"], false);

    // A new session is needed: the one made before the start asked for the same mission but stayed
    // ordinary.
    const std::string primary = create_guided_session("tavine.ignite");
    ojson row = session_row(primary);
    EXPECT_EQ(row["is_demo"], true);
    EXPECT_EQ(row["demo_role"], "primary");
    EXPECT_EQ(row["demo_finished"], false);

    TestWsClient ws;
    open(ws, primary);
    // Creating the session returned no events of its own, so the first bar's answer reports all
    // three objectives together and then the mission they complete.
    EXPECT_EQ(
        campaign_events(send(ws, {{"type", "step_bar"}}, "frame")),
        (std::vector<std::string>{
            "objective_completed tavine.ignite symbol_available", "objective_completed tavine.ignite session_started",
            "objective_completed tavine.ignite first_bar_processed", "mission_completed tavine.ignite"}));
    // Mission 2: five bars more and an indicator.
    for (int i = 1; i <= 5; ++i) {
        // The bar that finished the first mission does not count toward this one. Steps 1 to 4
        // must be silent and the fifth completes the objective; the mission stays open, as it also
        // wants an indicator or a drawing.
        const auto events = campaign_events(send(ws, {{"type", "step_bar"}}, "frame"));
        EXPECT_EQ(events, i < 5 ? std::vector<std::string>{}
                                : std::vector<std::string>{"objective_completed tavine.read_market bars_advanced"})
            << "bar " << i;
    }
    // The bars are already done, so this second objective is also the last and the mission closes
    // in the same answer.
    EXPECT_EQ(campaign_events(send(ws, {{"type", "add_indicator"}, {"instance_id", "ema1"}, {"key", "ema"}}, "ack")),
              (std::vector<std::string>{"objective_completed tavine.read_market indicator_or_drawing",
                                        "mission_completed tavine.read_market"}));
    // Mission 3: a risk preview that sized a trade.
    EXPECT_EQ(
        campaign_events(send(
            ws,
            {{"type", "preview_risk"}, {"risk_mode", "percent_equity"}, {"risk_value", 1}, {"sl_distance_pips", 20}},
            "risk_preview")),
        (std::vector<std::string>{"objective_completed tavine.plan_risk risk_preview_valid",
                                  "objective_completed tavine.plan_risk sl_distance_valid",
                                  "objective_completed tavine.plan_risk volume_from_backend",
                                  "mission_completed tavine.plan_risk"}));
    // Missions 4 and 5: a trade with a stop, opened and closed.
    const Trade first = trade(ws);
    // The helper has opened and closed the trade by now, so both answers are examined afterwards.
    // The order's answer finishes the fourth mission and the close's answer the fifth, which shows
    // that one trade serves both.
    EXPECT_EQ(campaign_events(first.placed),
              (std::vector<std::string>{"objective_completed tavine.first_execution position_opened",
                                        "objective_completed tavine.first_execution sl_defined",
                                        "objective_completed tavine.first_execution via_engine",
                                        "mission_completed tavine.first_execution"}));
    EXPECT_EQ(campaign_events(first.closed),
              (std::vector<std::string>{"objective_completed tavine.manage_position trade_closed",
                                        "objective_completed tavine.manage_position journal_registered",
                                        "mission_completed tavine.manage_position"}));
    // Mission 6: its debrief and a reflection on it.
    EXPECT_EQ(campaign_events(send(ws,
                                   {{"type", "report_progress_event"},
                                    {"milestone_id", "discipline.first_debrief_reviewed"},
                                    {"position_id", first.position_id},
                                    {"close_time", first.close_time}},
                                   "ack")),
              (std::vector<std::string>{"objective_completed tavine.close_loop debrief_opened"}));
    // The report above completed one objective without ending the mission. The note supplies the
    // other two at once, saved and persisted, and so closes it.
    EXPECT_EQ(
        campaign_events(send(
            ws, {{"type", "set_trade_note"}, {"position_id", first.position_id}, {"note", "Respeté el stop."}}, "ack")),
        (std::vector<std::string>{"objective_completed tavine.close_loop reflection_saved",
                                  "objective_completed tavine.close_loop reflection_persisted",
                                  "mission_completed tavine.close_loop"}));
    // The next mission is current now, but a bar in this session does not advance it: it wants a
    // session of its own.
    EXPECT_TRUE(campaign_events(send(ws, {{"type", "step_bar"}}, "frame")).empty());
    EXPECT_EQ(session_row(primary)["demo_finished"], true);
    ws.close();

    // Mission 7: a replay alone, in a session of its own.
    const std::string independent = create_guided_session("tavine.independent_replay");
    EXPECT_EQ(session_row(independent)["demo_role"], "independent");
    TestWsClient alone;
    open(alone, independent);
    std::vector<std::string> events;
    // The events are gathered over all ten steps, so the test pins their order without tying the
    // new-session event to a particular bar.
    for (int i = 1; i <= 10; ++i) {
        for (const auto& e : campaign_events(send(alone, {{"type", "step_bar"}}, "frame"))) events.push_back(e);
    }
    EXPECT_EQ(events, (std::vector<std::string>{"objective_completed tavine.independent_replay new_session",
                                                "objective_completed tavine.independent_replay bars_advanced_10"}));
    EXPECT_EQ(
        campaign_events(send(
            alone,
            {{"type", "preview_risk"}, {"risk_mode", "percent_equity"}, {"risk_value", 1}, {"sl_distance_pips", 20}},
            "risk_preview")),
        (std::vector<std::string>{"objective_completed tavine.independent_replay risk_previewed"}));
    // Runs in the second session, whose first position is its own, so the helper picks the right
    // one although another trade was made earlier.
    const Trade second = trade(alone);
    EXPECT_EQ(campaign_events(second.placed),
              (std::vector<std::string>{"objective_completed tavine.independent_replay position_opened_with_sl"}));
    EXPECT_EQ(campaign_events(second.closed),
              (std::vector<std::string>{"objective_completed tavine.independent_replay position_closed"}));
    // The last objective sets off a chain in a single answer: objective, then mission, then
    // campaign. The answer is kept because the rewards it carries are examined too.
    const ojson last =
        send(alone, {{"type", "set_trade_note"}, {"position_id", second.position_id}, {"note", "Sin ayuda."}}, "ack");
    EXPECT_EQ(campaign_events(last),
              (std::vector<std::string>{"objective_completed tavine.independent_replay reflection_saved_independent",
                                        "mission_completed tavine.independent_replay",
                                        "campaign_completed tavine.independent_replay"}));
    // The rewards read the campaign after it in the same answer.
    EXPECT_TRUE(contains(reward_events(last), "badge.tavine_path_complete")) << last.dump();

    campaign = get_ok("/api/campaign");
    EXPECT_EQ(campaign["campaign"]["status"], "completed");
    EXPECT_EQ(campaign["campaign"]["progress_pct"], 100.0);
    EXPECT_TRUE(campaign["current_mission"].is_null());
    const ojson rewards = get_ok("/api/rewards");
    std::set<std::string> unlocked;
    // Keeps the unlocked entries alone. The loop below asks for seven of them and leaves open
    // whether the session's work unlocked others as well.
    for (const auto& r : rewards["catalog"])
        if (r["unlocked"].get<bool>()) unlocked.insert(r["reward_id"]);
    for (const char* id : {"badge.tavine_path_complete", "badge.independent_operator", "theme.tavine_cyan",
                           "emblem.taviner", "title.plan_sentinel", "title.campaign_scribe", "title.tavine_auditor"}) {
        EXPECT_TRUE(unlocked.count(id)) << id;
    }
}

TEST_F(ProgressionRoutes, RewardsUnlockFromReplayWorkAndAreEquippedOverHttp) {
    ojson rewards = get_ok("/api/rewards");
    // What a fresh installation wears before anything is earned: the base theme and the apprentice
    // emblem.
    EXPECT_EQ(rewards["equipped"], (ojson{{"theme", "theme.base"}, {"profile_emblem", "emblem.apprentice"}}));
    EXPECT_EQ(rewards["challenges_available"], true);
    EXPECT_EQ(rewards["weekly"]["objectives"].size(), 3u);

    struct Refusal {
        ojson body;
        long status;
        std::string detail;
    };
    // The rows show which check answers. A missing id counts as an unknown, empty one. A challenge
    // id is not a reward. A badge is refused as not equippable although it is still locked too.
    // The extra field in the last row changes nothing, as the refusal is about the lock.
    const std::vector<Refusal> refusals = {
        {ojson::object(), 400, "recompensa desconocida: "},
        {{{"reward_id", "challenge.reflection_cycle"}}, 400, "recompensa desconocida: challenge.reflection_cycle"},
        {{{"reward_id", "badge.risk_planner"}}, 400, "recompensa no equipable: badge.risk_planner"},
        {{{"reward_id", "theme.steel_amber"}, {"extra", 1}}, 400, "recompensa aún no desbloqueada: theme.steel_amber"},
    };
    for (const auto& r : refusals) {
        const HttpResult answer = served.post("/api/rewards/equip", r.body);
        EXPECT_EQ(answer.status, r.status) << r.body.dump() << ": " << answer.body;
        EXPECT_EQ(detail_of(answer), r.detail);
    }
    // Valid JSON, but an array where an object is expected, so it is refused as malformed with 422
    // and not as an unknown reward.
    EXPECT_EQ(
        http_request("POST", served.base() + "/api/rewards/equip", "[1]", {"Content-Type: application/json"}).status,
        422);

    // A risk preview, then a trade with a stop in the same session.
    const std::string id = create_session();
    TestWsClient ws;
    open(ws, id);
    send(ws, {{"type", "step_bar"}}, "frame");
    // Sent before the order and in the same session, so that both pieces of evidence are there
    // when the order's answer is built.
    send(ws, {{"type", "preview_risk"}, {"risk_mode", "percent_equity"}, {"risk_value", 1}, {"sl_distance_pips", 20}},
         "risk_preview");
    ws.send(ojson{{"type", "place_market_order"}, {"side", "sell"}, {"volume", 0.1}, {"stop_loss", 1.2}});
    // The state frame that precedes this answer is passed over, since the position id is not
    // needed here.
    const auto placed = ws.receive_until("order_placed");
    ASSERT_TRUE(placed);
    const auto unlocked = reward_events(*placed);
    EXPECT_TRUE(contains(unlocked, "challenge.risk_calculated_session")) << placed->dump();
    const auto planner = std::find(unlocked.begin(), unlocked.end(), "badge.risk_planner");
    // Fatal on purpose: the next two lines step past this iterator and read from it, which would
    // be undefined at the end of the list.
    ASSERT_NE(planner, unlocked.end()) << placed->dump();
    ASSERT_NE(planner + 1, unlocked.end());
    // The theme must directly follow the badge, so the order inside the list is pinned at this one
    // place.
    EXPECT_EQ(*(planner + 1), "theme.steel_amber");
    // Announced once: the next step hears nothing of them again.
    EXPECT_TRUE(reward_events(send(ws, {{"type", "step_bar"}}, "frame")).empty());

    // The same reward was refused above while locked, so its acceptance now shows that the unlock
    // was stored and not just announced.
    rewards = post_ok("/api/rewards/equip", {{"reward_id", "theme.steel_amber"}});
    EXPECT_EQ(rewards["equipped"]["theme"], "theme.steel_amber");
    // The plain GET at the top of this test carries the field, while the answer to equipping does
    // not.
    EXPECT_FALSE(rewards.contains("challenges_available"));
    rewards = post_ok("/api/rewards/sync");
    EXPECT_EQ(rewards["equipped"]["theme"], "theme.steel_amber");
    // Starts false, so a challenge missing from the list fails the test just as an uncompleted one
    // does.
    bool challenge_done = false;
    for (const auto& c : rewards["challenges"])
        if (c["challenge_id"] == "challenge.risk_calculated_session") challenge_done = c["completed"].get<bool>();
    EXPECT_TRUE(challenge_done);
}

// Whether stored data exists is kept between asks: each change of the stored data shows in the
// next answer.
TEST_F(ProgressionRoutes, ChallengesFollowTheStoredData) {
    // One step of a sequence: apply alters the stored data and available is what the next answers
    // must say.
    struct Change {
        const char* name;
        std::function<void()> apply;
        bool available;
    };
    // The rows build on each other and cannot be reordered: data seeded by the fixture, removed,
    // written again, and then only its M1 part removed, which is enough to make the challenges
    // unavailable.
    const std::vector<Change> changes = {
        {"seeded", [] {}, true},
        {"deleted through the data routes", [&] { EXPECT_EQ(served.del("/api/data/EURUSD").status, 200); }, false},
        {"written again", [&] { seed_eurusd_wave(dir.path() / "data", 1); }, true},
        {"its M1 deleted", [&] { EXPECT_EQ(served.del("/api/data/EURUSD?granularity=m1").status, 200); }, false},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply();
        // Asked twice after each change. The first answer must notice the change, and the second,
        // with nothing altered in between, must agree with it.
        EXPECT_EQ(get_ok("/api/rewards")["challenges_available"], change.available);
        EXPECT_EQ(get_ok("/api/rewards")["challenges_available"], change.available);
    }
}

TEST_F(ProgressionRoutes, AFailingRewardsServiceDegradesItsPanelAndLeavesReplayAnswersWhole) {
    // The academy database is not a database: the rewards, which read the academy's catalogue,
    // fail on every sync.
    served.stop();
    // Written while the application is stopped, so the next start meets the broken file and no
    // running instance has the old one open.
    write_text(dir.path() / "learning" / "learning.db", std::string(4096, 'x'));
    auto roots = roots_under(dir.path());
    // The roots are built anew because those of SetUp were local to it. The content is still in
    // the folder, so the database is what differs from a normal start.
    roots.learning_content_root = dir.path() / "content";
    served.start(roots);

    const ojson rewards = get_ok("/api/rewards");
    // The request still answers 200 and keeps its fields, emptied, with degraded set. Comparing
    // the whole object means no partial reward data may slip in.
    EXPECT_EQ(rewards, (ojson{{"schema_version", 1},
                              {"catalog", ojson::array()},
                              {"equipped", ojson::object()},
                              {"challenges", ojson::array()},
                              {"weekly", nullptr},
                              {"degraded", true}}));

    const std::string id = create_session();
    TestWsClient ws;
    open(ws, id);
    const ojson frame = send(ws, {{"type", "step_bar"}}, "frame");
    // Progression does not depend on the rewards: the milestone is announced as usual. The reward
    // key is absent altogether, and the frame keeps its own content, such as the account.
    EXPECT_EQ(announced(frame), (std::vector<std::string>{"execution.replay_ready"}));
    EXPECT_FALSE(frame.contains("reward_events"));
    EXPECT_TRUE(frame.contains("account")) << frame.dump();
    // The failed syncs leave no state document behind that a later start would read.
    EXPECT_FALSE(fs::exists(dir.path() / "rewards" / "rewards_state.json"));
}

// The application's own notifications, with one thing more: between the session route's question
// and its claim, another session takes the slot (as a request that won the race would).
class SlotTakenMeanwhile final : public ui::replay::ReplayNotifications {
public:
    // The real notifications are built from the same application and state. Both are held for the
    // life of this object, so the state must outlive it.
    SlotTakenMeanwhile(http::App& app, ui::AppState& state) : real_(app, state), state_(state) {}

    // Forwarded unchanged, like the other overrides apart from allows_guided_session, so that the
    // timing of the claim is the sole difference from normal behaviour.
    void after_action(ui::replay::ReplaySession& session, std::string_view type, const ojson& message,
                      ojson& answer) override {
        real_.after_action(session, type, message, answer);
    }
    void after_play_frame(ui::replay::ReplaySession& session, ojson& frame) override {
        real_.after_play_frame(session, frame);
    }
    // The answer is taken first and the slot claimed after it, so the caller is told yes about a
    // slot that is already gone. The claim is made only when the answer was yes, and it reads the
    // mission id, which the request in this test supplies.
    bool allows_guided_session(const std::optional<std::string>& mission_id) override {
        const bool allowed = real_.allows_guided_session(mission_id);
        if (allowed) state_.campaign_service()->register_guided_session(*mission_id, "ffffffffffff", 0);
        return allowed;
    }
    // By the time the route calls this, the slot belongs to the other session, so the real claim
    // is what refuses.
    bool register_guided_session(const std::string& mission_id, const std::string& session_id) override {
        return real_.register_guided_session(mission_id, session_id);
    }
    ui::replay::GuidedSessionKeys guided_session_keys(const std::string& session_id) override {
        return real_.guided_session_keys(session_id);
    }
    void forget_guided_session(const std::string& session_id) override { real_.forget_guided_session(session_id); }

private:
    ui::ProgressionReplayNotifications real_;
    ui::AppState& state_;
};

TEST_F(ProgressionRoutes, AGuidedClaimRefusedAfterItWasAllowedLeavesNoSessionBehind) {
    // The session routes of an application of their own, served with the racing notifications.
    auto roots = roots_under(dir.path() / "raced");
    // The documents go to a separate folder, so the fixture's running application and this one do
    // not share them. The market data and the academy content are the ones SetUp already wrote.
    roots.data_root = dir.path() / "data";
    roots.learning_content_root = dir.path() / "content";
    // The whole application is made for the sake of its state; the routes are registered on the
    // second, smaller application below. The declaration order also matters: the server is
    // destroyed first, then the routes, then the state they refer to.
    auto application = ui::create_app(roots);
    ui::AppState& state = application->state();
    http::App routes("prueba", "0");
    ui::register_session_routes(routes, state, std::make_shared<SlotTakenMeanwhile>(routes, state));
    // Passed as a function so that the loop is looked up when it is needed, not at this point,
    // where the server has not been started.
    state.session_manager()->set_event_loop([&routes] { return routes.event_loop(); });
    // Port 0 lets the system choose a free one, so the real number has to be read back from the
    // server for the base below.
    http::Server server(routes, "127.0.0.1", 0);
    server.start_background("raced-server");
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

    // Without an active campaign the question would be answered with no, an ordinary session would
    // be created and the race would not occur.
    state.campaign_service()->start();
    ojson body = session_body("Guiada");
    body["campaign_mission_id"] = "tavine.ignite";
    const HttpResult r = http_request("POST", base + "/api/sessions", body.dump(), {"Content-Type: application/json"});
    // The creation as a whole is refused. It does not fall back to an ordinary session, as happens
    // when the mission was not allowed to begin with.
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(detail_of(r), "la misión guiada ya tiene una sesión asociada");

    // Neither in the registry nor on disk; the slot stays with the session that took it.
    EXPECT_EQ(parse(http_get(base + "/api/sessions")), ojson::array());
    EXPECT_TRUE(folder_names(dir.path() / "raced" / "sessions").empty());
    // The registry is asked on the session loop, where the sessions are handled, and not from this
    // thread while the server is running. Together with the list and the folder it shows that the
    // refused session was undone in full.
    EXPECT_EQ(ui::on_session_loop(routes, [&] { return state.session_manager()->active_sessions().size(); }), 0u);
    EXPECT_EQ(state.campaign_service()->guided_session_deletion_policy("ffffffffffff").demo_role, "primary");
    // Stopped while the application and the notifications still exist, before the locals are
    // destroyed.
    server.stop();
}

}  // namespace
}  // namespace corvane::testing
