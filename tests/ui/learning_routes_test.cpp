// The academy over HTTP, served for real on loopback over a learning database on disk and a small
// content folder: a trader's whole path (diagnostic, lessons in unlocking order, mastery, the
// glossary, a field mission, practical projects documented with a real journal trade, a saved
// replay session and a stored backtest run, their share cards), the refusals, and assembly that
// stops on a missing or invalid content file.
#include <gtest/gtest.h>

#include <cairo.h>

#include <fstream>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/learning/errors.hpp"
#include "corvane_backtester/replay/session_store.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "served_app.hpp"

namespace fs = std::filesystem;
using corvane::common::ojson;
using corvane::testing::detail_of;
using corvane::testing::HttpResult;
using corvane::testing::ServedApp;
using corvane::testing::TempDir;

namespace {

// The lessons, questions, glossary terms and projects asserted below come from this folder in the
// source tree, so editing it changes the expected counts, orders and texts. The tests only read
// it: the one that needs broken content copies the files into its own temporary folder first.
const fs::path kContentFixture = fs::path(CORVANE_TEST_SOURCE_DIR) / "tests" / "ui" / "fixtures" / "learning_content";
// Serves as the run's folder name, as the run_id in its manifest and as the artifact id a
// submission sends, so the three must stay equal.
constexpr const char* kRunId = "0123456789ab";
constexpr const char* kSessionId = "a1b2c3d4e5f6";

// A body that is not JSON makes the parser throw, which GoogleTest reports as a failure of the
// running test.
ojson parse(const HttpResult& r) { return ojson::parse(r.body); }

// The unit is a string and not a char, so that a character of two bytes can be counted as one:
// repeat("ñ", 3) is three characters but six bytes in UTF-8. Zero or a negative n gives an empty
// string.
std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

// The same text goes into all three answers, so a length limit is hit by the three together. A
// refusal therefore does not tell which field caused it.
ojson reflection(const std::string& text) {
    return ojson{{"decision_review", text}, {"evidence_review", text}, {"next_step", text}};
}

// The artifact id sits beside the three reflection fields in one flat object, which is the shape
// the submission route reads.
ojson submission_body(const std::string& artifact_id, const std::string& text) {
    ojson body = reflection(text);
    body["artifact_id"] = artifact_id;
    return body;
}

// At 56 characters it lies well inside the limits of 20 and 1200, so a refused submission that
// uses it was refused for another reason.
const std::string kGoodReflection = "Seguí el plan y anoté cada decisión antes de ejecutarla.";

// Databases, sessions and results go under the test's own folder; only the content root is pointed
// elsewhere, at the shared fixture.
corvane::ui::ExplicitRoots fixture_roots(const fs::path& dir) {
    auto roots = corvane::testing::roots_under(dir);
    roots.learning_content_root = kContentFixture;
    return roots;
}

// GoogleTest builds a new fixture object for each test, so each one starts with an empty folder,
// its own server and a learner without history. Within a test the state accumulates through the
// HTTP calls, and the order of those calls matters.
class LearningRoutes : public ::testing::Test {
protected:
    void SetUp() override { app.start(fixture_roots(tmp.path())); }
    void TearDown() override { app.stop(); }

    // Uses EXPECT and not ASSERT because a fatal assertion returns void and cannot stand in a
    // function that returns a value. After a wrong status the body is still parsed and returned,
    // so later checks in the caller may fail as a consequence.
    ojson get_ok(const std::string& path) const {
        const auto r = app.get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return parse(r);
    }
    // Creating a record is also expected to answer 200, as the journal trades and project
    // submissions sent through here show.
    ojson post_ok(const std::string& path, const ojson& body) const {
        const auto r = app.post(path, body);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return parse(r);
    }
    // The answer's JSON type depends on the activity: a string for a single choice, a number or
    // numeric text for a numeric one, a list for a multiple choice.
    ojson attempt(const std::string& activity, const ojson& answer) const {
        return post_ok("/api/learning/activities/" + activity + "/attempt", ojson{{"answer", answer}});
    }
    // Masters the first lesson and the graduation mission, which unlocks every practical project.
    void graduate() const {
        // These three activities make up the risk_sizing lesson and must come first, since the
        // mission answers 409 until that lesson is mastered. The lesson risk_r_multiple is not
        // needed for graduation.
        attempt("sizing_choice", "before");
        attempt("sizing_numeric", 2.5);
        attempt("sizing_multiple", ojson{"risk", "stop"});
        post_ok("/api/learning/field-missions/risk_final/tasks/final_choice/attempt", ojson{{"answer", "plan"}});
    }

    // A closed journal trade, through the journal's own routes, with the given plan (none when null).
    std::string journal_trade(const std::string& entry_time, bool closed, const ojson& plan) const {
        // The plan is not part of this body; it is sent by a second request once the journal has
        // given the trade its id.
        ojson body{{"symbol", "EURUSD"}, {"direction", "long"}, {"entry_time", entry_time},
                   {"entry_price", 1.1}, {"volume", 1.0},       {"followed_plan", "yes"}};
        if (closed) {
            // The first 11 characters keep the date and the "T": "2024-03-05T10:00:00+00:00" gives
            // "2024-03-05T" and an exit at "2024-03-05T12:00:00+00:00". An entry time must
            // therefore be before noon for the exit to follow it.
            body["exit_time"] = entry_time.substr(0, 11) + "12:00:00+00:00";
            body["exit_price"] = 1.102;
        }
        const std::string id = post_ok("/api/journal/trades", body)["id"].get<std::string>();
        // Null means that no plan request is made at all, which differs from sending a plan with
        // nothing in it, such as an empty rules list. The project tests rely on having both.
        if (!plan.is_null()) post_ok("/api/journal/trades/" + id + "/plan", plan);
        return id;
    }

    // A saved session file (not live) whose last processed time is `advanced_minutes` past its start.
    void saved_session(const std::string& id, std::optional<int> advanced_minutes) const {
        // The state is built by hand and written by the session store, without going through the
        // replay routes, so a test can choose exactly how far the session got.
        corvane::ui::replay::SessionState s;
        s.session_id = id;
        s.name = "Práctica de lunes";
        s.created_at = s.updated_at = corvane::common::now_utc();
        s.config.symbol = "EURUSD";
        s.config.start = corvane::common::from_civil({2024, 1, 8, 0, 0, 0, 0});
        s.config.end = corvane::common::from_civil({2024, 1, 12, 0, 0, 0, 0});
        s.config.display_timeframe = "M15";
        s.config.account_currency = "USD";
        s.config.initial_balance = 10000.0;
        s.status = "paused";
        // There are two ways of not having advanced: no value leaves the timestamp unset, while 0
        // sets it equal to the start. Neither counts as replay evidence.
        if (advanced_minutes) {
            // The multiplication turns minutes into the microseconds the time values are counted
            // in: 90 past midnight of 8 January 2024 is 01:30 that day.
            s.last_processed_timestamp = s.config.start + *advanced_minutes * corvane::common::kMicrosPerMinute;
        }
        corvane::ui::replay::save_session_state(tmp.path() / "sessions", s);
    }

    // A stored run's folder as the backtest runner writes it.
    fs::path stored_run(const std::string& run_id, const std::string& metrics_text) const {
        // The folder name and the manifest's run_id come from the same argument, so they cannot
        // disagree.
        const fs::path run = tmp.path() / "results" / run_id;
        // The manifest carries no strategy fingerprint, which is why the listed artifact is later
        // expected to show null for it.
        const ojson manifest{{"run_id", run_id},
                             {"strategy_name", "EmaCross"},
                             {"strategy_params", {{"fast", 12}}},
                             {"symbol", "EURUSD"},
                             {"timeframe", "H1"},
                             {"mode", "m1"},
                             {"start", "2024-01-01T00:00:00+00:00"},
                             {"end", "2024-02-01T00:00:00+00:00"},
                             {"created_at", "2024-02-02T10:00:00+00:00"}};
        corvane::common::write_file_atomic(run / "config.json", manifest.dump());
        // The metrics are taken as raw text and not as JSON, so that a test controls the stored
        // file to the character. Callers use this to leave out keys or to add ones that the
        // snapshot should drop.
        corvane::common::write_file_atomic(run / "metrics.json", metrics_text);
        corvane::common::write_file_atomic(run / "equity_curve.json", "[]");
        corvane::common::write_file_atomic(run / "trades.json", "[]");
        return run;
    }

    // Declared before the server, and so destroyed after it: members are destroyed in reverse
    // order, and the folder must outlive the application that has files in it.
    TempDir tmp;
    ServedApp app;
};

// The width and height of a PNG read back through cairo's own decoder.
std::pair<int, int> png_size(const std::string& bytes) {
    // Holds the position between calls, because cairo asks for the image in several pieces and
    // passes back only this pointer.
    struct Reader {
        const std::string* data;
        std::size_t at = 0;
    } reader{&bytes};
    // The lambda captures nothing, which is what lets it convert to the plain function pointer
    // cairo expects; its state arrives through the closure argument.
    auto read = [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        // Cairo needs exactly the length it asked for, so a truncated image is reported as a read
        // error and not filled in part. The size then comes out as 0 by 0 and the comparison
        // fails.
        if (r->at + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r->data->data() + r->at, length, out);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(read, &reader);
    // On failure cairo returns a surface in an error state and not a null pointer, so the status
    // has to be asked for.
    const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
    // The dimensions are copied out before the surface is destroyed, since they cannot be read
    // afterwards.
    const std::pair<int, int> size =
        ok ? std::pair{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)}
           : std::pair{0, 0};
    cairo_surface_destroy(surface);
    return size;
}

}  // namespace

// The steps build on each other: the recommendation moves from the first lesson, to the course the
// diagnostic found weakest, to the lesson already started. Moving a request up or down changes the
// reason text expected after it.
TEST_F(LearningRoutes, ATraderTakesTheDiagnosticAndFollowsLessonsToMastery) {
    // A new learner: the first lesson of the first course by order, nothing locked but what waits
    // for a prerequisite.
    ojson catalog = get_ok("/api/learning/catalog");
    EXPECT_EQ(catalog["recommended_next"]["lesson_id"], "risk_sizing");
    EXPECT_EQ(catalog["recommended_next"]["reason"], "Es la primera lección disponible de tu ruta actual.");
    // The count takes in all three lessons of the fixture, even though risk_r_multiple is still
    // locked at this point.
    EXPECT_EQ(catalog["progress"]["available_lessons"], 3);

    const ojson diagnostic = get_ok("/api/learning/diagnostic");
    ASSERT_EQ(diagnostic["questions"].size(), 2u);
    // The questions go to the browser before they are answered, so neither the solution nor its
    // explanation may be in them.
    for (const auto& q : diagnostic["questions"]) {
        EXPECT_FALSE(q.contains("correct_answer"));
        EXPECT_FALSE(q.contains("explanation"));
    }
    EXPECT_TRUE(diagnostic["latest_result"].is_null());
    // Weakest in structure: the recommendation moves there.
    const ojson result = post_ok("/api/learning/diagnostic/attempts",
                                 ojson{{"answers", {{"diag_risk", "small"}, {"diag_structure", "flat"}}}});
    EXPECT_EQ(result["recommended_course_id"], "structure");
    // One of the two answers is right, the one on risk, which leaves structure as the weaker side
    // and so the recommended course.
    EXPECT_EQ(result["total_score"], 1);
    EXPECT_EQ(get_ok("/api/learning/diagnostic")["latest_result"]["attempt_id"], result["attempt_id"]);
    catalog = get_ok("/api/learning/catalog");
    EXPECT_EQ(catalog["recommended_next"]["lesson_id"], "structure_swings");
    EXPECT_EQ(catalog["recommended_next"]["reason"],
              "Tu diagnóstico señaló esta campaña como el mejor frente para reforzar ahora.");

    // The public lesson hides answers and feedback; the second lesson waits for the first.
    const ojson lesson = get_ok("/api/learning/lessons/risk_sizing");
    EXPECT_EQ(lesson["unlocked"], true);
    EXPECT_EQ(lesson["course_id"], "risk");
    for (const auto& a : lesson["activities"]) {
        EXPECT_FALSE(a.contains("correct_answer")) << a.dump();
        EXPECT_FALSE(a.contains("feedback_correct")) << a.dump();
    }
    EXPECT_EQ(get_ok("/api/learning/lessons/risk_r_multiple")["unlocked"], false);
    // This lesson has no prerequisite left to meet, so it can be started while the risk course is
    // untouched.
    EXPECT_EQ(post_ok("/api/learning/lessons/structure_swings/start", ojson::object())["progress"]["status"],
              "in_progress");
    catalog = get_ok("/api/learning/catalog");
    // A lesson in progress takes precedence over the diagnostic: the diagnostic already pointed to
    // this campaign, but the reason changes to resuming.
    EXPECT_EQ(catalog["recommended_next"]["is_resume"], true);
    EXPECT_EQ(catalog["recommended_next"]["reason"], "Ya la empezaste — retómala justo donde la dejaste.");

    // A wrong answer counts as an attempt and completes nothing.
    ojson wrong = attempt("sizing_choice", "after");
    EXPECT_EQ(wrong["correct"], false);
    EXPECT_EQ(wrong["feedback"], "Revísalo e inténtalo nuevamente.");
    EXPECT_EQ(wrong["attempt_count"], 1);
    ojson right = attempt("sizing_choice", "before");
    EXPECT_EQ(right["correct"], true);
    EXPECT_EQ(right["feedback"], "Exacto: antes de entrar.");
    EXPECT_EQ(right["explanation"], "El riesgo se decide con el plan.");
    EXPECT_EQ(right["attempt_count"], 2);
    // One of three activities is complete, and 100 / 3 rounded to one decimal is 33.3. The earlier
    // wrong attempt raised the attempt count without lowering the score.
    EXPECT_EQ(right["progress"]["best_score"], 33.3);
    // A numeric text exactly the tolerance away is right; the order of a multiple choice is free.
    EXPECT_EQ(attempt("sizing_numeric", " 3.0 ")["correct"], true);
    const ojson mastered = attempt("sizing_multiple", ojson{"risk", "stop"});
    EXPECT_EQ(mastered["progress"]["status"], "mastered");
    EXPECT_EQ(mastered["progress"]["best_score"], 100.0);
    // The ids come back in alphabetical order and not in the order answered, which was choice,
    // numeric, multiple.
    EXPECT_EQ(mastered["progress"]["completed_activity_ids"],
              (ojson{"sizing_choice", "sizing_multiple", "sizing_numeric"}));

    // The next lesson opens in its turn.
    EXPECT_EQ(get_ok("/api/learning/lessons/risk_r_multiple")["unlocked"], true);
    // The lesson is mastered by this one answer, which was refused with 409 while the previous
    // lesson was unfinished.
    EXPECT_EQ(attempt("r_choice", "risk")["progress"]["status"], "mastered");
    const ojson progress = get_ok("/api/learning/progress");
    EXPECT_EQ(progress["summary"]["mastered_lessons"], 2);
    // Two lessons mastered out of three is 66.7 per cent to one decimal; the lesson merely started
    // adds nothing.
    EXPECT_EQ(progress["summary"]["progress_pct"], 66.7);
    // This lesson heads the object although risk_sizing was worked first, so the order does not
    // follow time.
    EXPECT_EQ(progress["lessons"].begin().key(), "risk_r_multiple");
    EXPECT_EQ(progress["diagnostic"]["recommended_course_id"], "structure");
    EXPECT_EQ(get_ok("/api/learning/courses/risk")["mastered_lessons"], 2);
}

TEST_F(LearningRoutes, GlossaryAndFieldMissionsFollowTheLessonsMastered) {
    // The ids are kept in the order of the response, so the comparisons below check the ranking of
    // the terms as well as which ones matched.
    const auto terms = [&](const std::string& query) {
        std::vector<std::string> ids;
        const ojson found = get_ok("/api/learning/glossary" + query);
        for (const auto& e : found["entries"]) ids.push_back(e["id"]);
        return ids;
    };
    EXPECT_EQ(terms("").size(), 3u);
    // Accent and case blind, by term and aliases or by word starts of the definition.
    EXPECT_EQ(terms("?q=riesgo"), (std::vector<std::string>{"term_management", "term_risk"}));
    EXPECT_EQ(terms("?q=GESTION"), (std::vector<std::string>{"term_management"}));
    // The query decodes to "¿!", which has no letters to search for. It then filters nothing, and
    // the course alone decides the result.
    EXPECT_EQ(terms("?q=%C2%BF%21&course_id=structure"), (std::vector<std::string>{"term_swing"}));
    const ojson found = get_ok("/api/learning/glossary?q=Riesgo%20por&course_id=risk");
    // The query is echoed decoded but otherwise as typed, with its capital letter, although the
    // search itself ignores case.
    EXPECT_EQ(found["query"], "Riesgo por");
    EXPECT_EQ(found["course_id"], "risk");
    // Fatal, because the next lines index the first entry and would have nothing to read in an
    // empty list.
    ASSERT_EQ(found["total"], 1);
    // The internal ids are replaced by the sources themselves, so the reader gets a usable link
    // without a second request.
    EXPECT_FALSE(found["entries"][0].contains("source_ids"));
    EXPECT_EQ(found["entries"][0]["sources"][0]["url"], "https://example.org/guia");

    ojson missions = get_ok("/api/learning/field-missions");
    ASSERT_EQ(missions["missions"].size(), 1u);
    EXPECT_EQ(missions["missions"][0]["unlocked"], false);
    EXPECT_EQ(missions["missions"][0]["icon"], "⚔️");
    EXPECT_EQ(missions["missions"][0]["estimated_minutes"], 5);
    // A locked mission can still be read, so its tasks must hide the solution here too; only
    // attempts are refused.
    EXPECT_FALSE(get_ok("/api/learning/field-missions/risk_final")["tasks"][0].contains("correct_answer"));

    attempt("sizing_choice", "before");
    attempt("sizing_numeric", 2.5);
    // The options are sent in the opposite order to the one graduate() uses, and both are
    // accepted.
    attempt("sizing_multiple", ojson{"stop", "risk"});
    const ojson task =
        post_ok("/api/learning/field-missions/risk_final/tasks/final_choice/attempt", ojson{{"answer", "plan"}});
    EXPECT_EQ(task["correct"], true);
    EXPECT_EQ(task["progress"]["status"], "mastered");
    missions = get_ok("/api/learning/field-missions");
    EXPECT_EQ(missions["mastered_missions"], 1);
    EXPECT_EQ(missions["missions"][0]["unlocked"], true);
}

TEST_F(LearningRoutes, PracticalProjectsAreDocumentedWithRealEvidenceAndGetTheirCards) {
    // Before graduation every project is locked and lists nothing.
    ojson practicals = get_ok("/api/learning/practicals");
    ASSERT_EQ(practicals["projects"].size(), 3u);
    // By order, ties in file order.
    EXPECT_EQ(practicals["projects"][0]["id"], "risk_journal_project");
    EXPECT_EQ(practicals["projects"][1]["id"], "risk_replay_project");
    EXPECT_EQ(practicals["projects"][2]["id"], "risk_backtest_project");
    for (const auto& p : practicals["projects"]) {
        EXPECT_EQ(p["status"], "locked");
        EXPECT_EQ(p["eligible_artifact_count"], 0);
        EXPECT_EQ(p["course_title"], "Gestión del riesgo");
    }
    // Qualifies on both counts: the trade is closed, and its plan has a stop.
    const std::string planned = journal_trade("2024-03-05T10:00:00+00:00", true, ojson{{"planned_sl", 1.098}});
    // Open, unplanned, or planned with nothing: not evidence.
    journal_trade("2024-03-06T10:00:00+00:00", false, ojson{{"planned_sl", 1.098}});
    journal_trade("2024-03-07T10:00:00+00:00", true, nullptr);
    journal_trade("2024-03-08T10:00:00+00:00", true, ojson{{"rules", ojson::array()}});
    // A planned ratio of 0 is still a value someone entered, so it counts as a plan. This trade is
    // recorded last but has the earliest entry, which lets the list below show that it sorts by
    // entry time and not by creation.
    const std::string zero_plan = journal_trade("2024-03-04T10:00:00+00:00", true, ojson{{"planned_rr", 0}});
    saved_session(kSessionId, 90);
    saved_session("ffffffffffff", 0);  // never advanced past its start
    saved_session("eeeeeeeeeeee", std::nullopt);
    // The win rate and the nested drawdown are there to show that the submission's snapshot leaves
    // them out.
    stored_run(kRunId, R"({"total_trades": 12, "net_profit": 250.5, "profit_factor": 1.4, "expectancy": 20.9,)"
                       R"( "drawdown": {"max_drawdown_pct": 3.2}, "win_rate": 0.5})");

    // The trade itself is good evidence, so the 409 can only come from the project still being
    // locked. That is why this runs before graduate().
    EXPECT_EQ(
        app.post("/api/learning/practicals/risk_journal_project/submissions", submission_body(planned, kGoodReflection))
            .status,
        409);
    graduate();

    const ojson journal = get_ok("/api/learning/practicals/risk_journal_project");
    EXPECT_EQ(journal["status"], "ready");
    // Of the five trades only the two that are closed and have a plan with content remain.
    ASSERT_EQ(journal["eligible_artifact_count"], 2) << journal.dump();
    EXPECT_EQ(journal["eligible_artifacts"][0]["artifact_id"], planned);  // newest entry first
    EXPECT_EQ(journal["eligible_artifacts"][1]["artifact_id"], zero_plan);
    EXPECT_EQ(journal["eligible_artifacts"][0]["label"], "EURUSD · long · 2024-03-05");
    EXPECT_EQ(journal["eligible_artifacts"][0]["metadata"]["has_meaningful_plan"], true);
    EXPECT_EQ(journal["eligible_artifacts"][0]["metadata"]["followed_plan"], "yes");

    const ojson replay = get_ok("/api/learning/practicals/risk_replay_project");
    ASSERT_EQ(replay["eligible_artifact_count"], 1);
    const ojson session = replay["eligible_artifacts"][0];
    EXPECT_EQ(session["artifact_id"], kSessionId);
    EXPECT_EQ(session["label"], "Práctica de lunes · EURUSD · paused");
    EXPECT_EQ(session["metadata"]["timeframe"], "M15");
    // The session starts at midnight on 8 January and was saved 90 minutes on, hence 01:30.
    EXPECT_EQ(session["metadata"]["last_processed_timestamp"], "2024-01-08T01:30:00+00:00");
    EXPECT_EQ(session["metadata"]["closed_trades"], 0);

    const ojson backtest = get_ok("/api/learning/practicals/risk_backtest_project");
    ASSERT_EQ(backtest["eligible_artifact_count"], 1);
    EXPECT_EQ(backtest["eligible_artifacts"][0]["label"], "EmaCross · EURUSD · H1");
    EXPECT_TRUE(backtest["eligible_artifacts"][0]["metadata"]["strategy_fingerprint"].is_null());

    // Each kind documented; the answer says what a submission is not.
    const ojson documented = post_ok("/api/learning/practicals/risk_journal_project/submissions",
                                     submission_body(planned, "   " + kGoodReflection + "\n"));
    EXPECT_EQ(documented["status"], "documented");
    EXPECT_EQ(documented["message"],
              "Evidencia registrada. Esto documenta la práctica; no certifica rentabilidad ni calidad profesional.");
    EXPECT_EQ(documented["submission"]["reflection"]["next_step"], kGoodReflection);
    EXPECT_EQ(documented["submission"]["artifact_kind"], "journal_trade");
    // The submission records the content version it was made under, together with a snapshot of
    // the artifact's label and data.
    EXPECT_EQ(documented["submission"]["content_version"], "guia-prueba-1");
    EXPECT_EQ(documented["submission"]["artifact_snapshot"]["label"], "EURUSD · long · 2024-03-05");
    post_ok("/api/learning/practicals/risk_replay_project/submissions", submission_body(kSessionId, kGoodReflection));
    const ojson run =
        post_ok("/api/learning/practicals/risk_backtest_project/submissions", submission_body(kRunId, kGoodReflection));
    // Four figures are copied into the snapshot. Comparing the whole object, and not key by key,
    // also catches one added by mistake.
    EXPECT_EQ(run["submission"]["artifact_snapshot"]["metrics"],
              (ojson{{"total_trades", 12}, {"net_profit", 250.5}, {"expectancy", 20.9}, {"profit_factor", 1.4}}));
    practicals = get_ok("/api/learning/practicals");
    EXPECT_EQ(practicals["documented_projects"], 3);

    // A later submission replaces the evidence and keeps the first creation time; the card is
    // drawn again from it, never served stale.
    const auto first_card = app.get("/api/learning/practicals/risk_journal_project/share-card");
    ASSERT_EQ(first_card.status, 200) << first_card.body;
    const ojson again = post_ok("/api/learning/practicals/risk_journal_project/submissions",
                                submission_body(zero_plan, "Esta vez revisé el plan dos veces antes de entrar."));
    EXPECT_EQ(again["submission"]["artifact_id"], zero_plan);
    // The creation time is taken from the first submission, although the artifact and the text are
    // now different.
    EXPECT_EQ(again["submission"]["created_at_utc"], documented["submission"]["created_at_utc"]);
    EXPECT_EQ(get_ok("/api/learning/practicals/risk_journal_project")["submission"]["artifact_id"], zero_plan);

    // The card: a PNG attachment under the project's id, never sniffed, written under the root.
    const auto card = app.get("/api/learning/practicals/risk_journal_project/share-card");
    ASSERT_EQ(card.status, 200) << card.body;
    EXPECT_EQ(card.headers.at("content-type"), "image/png");
    EXPECT_EQ(card.headers.at("x-content-type-options"), "nosniff");
    EXPECT_NE(card.headers.at("content-disposition").find("risk_journal_project.png"), std::string::npos);
    ASSERT_GT(card.body.size(), 8u);
    // These are the eight bytes that open a PNG file. The length is given explicitly so that the
    // comparison covers exactly that many.
    EXPECT_EQ(card.body.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png_size(card.body), (std::pair{1200, 630}));
    const fs::path written = tmp.path() / "learning" / "share_cards" / "risk_journal_project.png";
    // The response and the file on disk must be the same bytes.
    EXPECT_EQ(corvane::common::read_file(written), card.body);
    EXPECT_NE(card.body, first_card.body);
    // Nothing but the card is left in its folder.
    std::size_t entries = 0;
    // Two cards were drawn for this project, yet one file remains: the second replaced the first,
    // and no temporary file from writing it was left behind.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(written.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

// Nothing here graduates the learner or masters a lesson, and several cases depend on that: each
// 409 in the table comes from a lesson, mission or project that is still locked, or from a card
// without evidence.
TEST_F(LearningRoutes, RefusalsCarryTheirStatusAndSpanishText) {
    struct Case {
        const char* method;
        std::string path;
        ojson body;
        long status;
        // A 422 comes in two shapes: the request model answers with a list, while the academy's
        // own checks answer with one Spanish sentence. An empty string here selects the first.
        std::string detail;  // empty: a validation list from the request model
    };
    // The length cases sit one step outside their limit: 19 characters against a minimum of 20,
    // 1201 against 1200, 201 for the artifact id. The locked case sends 10 blanks and 15 letters,
    // 25 in all, which passes the body check and would be too short once trimmed, so its 409 shows
    // which check comes first.
    const std::vector<Case> cases = {
        {"GET", "/api/learning/lessons/nope", nullptr, 404, "lección no encontrada: nope"},
        {"GET", "/api/learning/courses/nope", nullptr, 404, "curso no encontrado: nope"},
        {"GET", "/api/learning/glossary?course_id=nope", nullptr, 404, "curso no encontrado: nope"},
        {"GET", "/api/learning/field-missions/nope", nullptr, 404, "misión no encontrada: nope"},
        {"GET", "/api/learning/practicals/nope", nullptr, 404, "proyecto práctico no encontrado: nope"},
        {"GET", "/api/learning/practicals/../share-card", nullptr, 404, "proyecto práctico no encontrado: .."},
        {"GET", "/api/learning/practicals/risk_journal_project/share-card", nullptr, 409,
         "todavía no hay evidencia documentada para este proyecto práctico"},
        {"POST", "/api/learning/lessons/nope/start", ojson::object(), 404, "lección no encontrada: nope"},
        {"POST", "/api/learning/lessons/risk_r_multiple/start", ojson::object(), 409,
         "Completa primero las lecciones anteriores de esta ruta."},
        {"POST", "/api/learning/activities/nope/attempt", {{"answer", "a"}}, 404, "actividad no encontrada: nope"},
        {"POST",
         "/api/learning/activities/r_choice/attempt",
         {{"answer", "risk"}},
         409,
         "Completa primero las lecciones anteriores de esta ruta."},
        {"POST", "/api/learning/activities/sizing_choice/attempt", ojson::object(), 422, ""},
        {"POST",
         "/api/learning/activities/sizing_choice/attempt",
         {{"answer", nullptr}},
         422,
         "la respuesta debe ser una opción"},
        {"POST",
         "/api/learning/activities/sizing_multiple/attempt",
         {{"answer", "stop"}},
         422,
         "la respuesta debe ser una lista de opciones"},
        {"POST",
         "/api/learning/activities/swings_order/attempt",
         {{"answer", {{"a", 1}}}},
         422,
         "la respuesta debe ser una lista ordenada"},
        {"POST",
         "/api/learning/activities/sizing_numeric/attempt",
         {{"answer", true}},
         422,
         "la respuesta debe ser numérica"},
        {"POST",
         "/api/learning/activities/sizing_numeric/attempt",
         {{"answer", "dos"}},
         422,
         "la respuesta debe ser numérica"},
        {"POST",
         "/api/learning/activities/sizing_numeric/attempt",
         {{"answer", "NaN"}},
         422,
         "la respuesta debe ser un número finito"},
        {"POST",
         "/api/learning/diagnostic/attempts",
         {{"answers", {{"diag_risk", "small"}, {"zz", 1}}}},
         422,
         "faltan respuestas: diag_structure; preguntas desconocidas: zz"},
        {"POST", "/api/learning/diagnostic/attempts", {{"answers", ojson::array()}}, 422, ""},
        {"POST",
         "/api/learning/field-missions/risk_final/tasks/final_choice/attempt",
         {{"answer", "plan"}},
         409,
         "Domina primero las lecciones requeridas para esta misión de campo."},
        {"POST",
         "/api/learning/field-missions/nope/tasks/final_choice/attempt",
         {{"answer", "plan"}},
         404,
         "misión no encontrada: nope"},
        {"POST", "/api/learning/practicals/nope/submissions", submission_body("x", kGoodReflection), 404,
         "proyecto práctico no encontrado: nope"},
        // Locked comes before any check of the artefact or of the trimmed reflection.
        {"POST", "/api/learning/practicals/risk_journal_project/submissions",
         submission_body("x", "          " + repeat("a", 15)), 409, "completa primero la graduación de esta campaña"},
        // The body's own limits, in code points.
        {"POST", "/api/learning/practicals/risk_journal_project/submissions", submission_body("x", repeat("a", 19)),
         422, ""},
        {"POST", "/api/learning/practicals/risk_journal_project/submissions", submission_body("x", repeat("ñ", 1201)),
         422, ""},
        {"POST", "/api/learning/practicals/risk_journal_project/submissions",
         submission_body(repeat("x", 201), kGoodReflection), 422, ""},
        {"POST", "/api/learning/practicals/risk_journal_project/submissions", submission_body("", kGoodReflection), 422,
         ""},
        // Answers past what a person types or a screen lists.
        {"POST", "/api/learning/activities/sizing_choice/attempt", {{"answer", repeat("a", 20001)}}, 422, ""},
        {"POST",
         "/api/learning/activities/sizing_multiple/attempt",
         {{"answer",
           [] {
               // 201 entries, all of them a valid option, so that only the length of the list can
               // be the cause of the refusal.
               ojson many = ojson::array();
               for (int i = 0; i < 201; ++i) many.push_back("stop");
               return many;
           }()}},
         422,
         ""},
    };
    for (const auto& c : cases) {
        // The body column is ignored for GET, which is why those rows hold null.
        const HttpResult r = std::string(c.method) == "GET" ? app.get(c.path) : app.post(c.path, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
        if (c.detail.empty()) {
            EXPECT_TRUE(parse(r)["detail"].is_array()) << c.path << ": " << r.body;
        } else {
            EXPECT_EQ(detail_of(r), c.detail) << c.method << " " << c.path;
        }
    }
    // Bodies as sent: a number beyond a double's range is an answer that is not finite, while
    // text that is no JSON stays the parser's refusal.
    struct RawCase {
        // Kept as text because a JSON value built in the test could not hold 1e400: the number has
        // to reach the server exactly as written.
        std::string body;
        std::string detail;  // empty: a validation list from the request model
    };
    for (const RawCase& c : std::vector<RawCase>{
             {R"({"answer": 1e400})", "la respuesta debe ser un número finito"},
             {R"({"answer": -2.5e999})", "la respuesta debe ser un número finito"},
             {R"({"answer": 1e})", ""},
         }) {
        // Calls the client directly, since the helper used elsewhere takes a JSON value. The
        // content type must then be set by hand.
        const HttpResult r =
            corvane::testing::http_request("POST", app.base() + "/api/learning/activities/sizing_numeric/attempt",
                                           c.body, {"Content-Type: application/json"});
        EXPECT_EQ(r.status, 422) << c.body << ": " << r.body;
        if (c.detail.empty()) {
            EXPECT_TRUE(parse(r)["detail"].is_array()) << c.body << ": " << r.body;
        } else {
            EXPECT_EQ(detail_of(r), c.detail) << c.body;
        }
    }
    // Nothing refused was recorded.
    const ojson progress = get_ok("/api/learning/progress");
    EXPECT_TRUE(progress["lessons"].empty()) << progress.dump();
    EXPECT_TRUE(progress["diagnostic"].is_null());
    // The refused request for a card must not create the folder either.
    EXPECT_FALSE(fs::exists(tmp.path() / "learning" / "share_cards"));
}

TEST_F(LearningRoutes, EvidenceThatNoLongerQualifiesIsRefused) {
    // One rule is enough to make the plan meaningful, in contrast to the empty list in the
    // previous project test.
    const std::string trade =
        journal_trade("2024-03-05T10:00:00+00:00", true, ojson{{"rules", {"Solo con tendencia"}}});
    // A session that did advance, and so real evidence, but for the replay project. Sending its id
    // to the journal project must fail as if it did not exist.
    saved_session(kSessionId, 5);
    const fs::path run = stored_run(kRunId, R"({"total_trades": 3})");
    // Differs from the first run only in its last character, so the two folders stand side by side
    // and each request must find its own.
    const std::string other_run = "0123456789ac";
    // Has a net profit but no total_trades, which is not accepted as a valid set of metrics.
    stored_run(other_run, R"({"net_profit": 1.0})");
    // Needed before the cases, because a locked project answers 409 before it looks at the
    // artifact or the reflection.
    graduate();
    const std::string journal = "/api/learning/practicals/risk_journal_project/submissions";
    const std::string backtest = "/api/learning/practicals/risk_backtest_project/submissions";
    // 25 characters of which 10 are blanks around: past the body check, short once trimmed.
    const std::string padded = "     " + repeat("b", 15) + "     ";
    struct Case {
        std::string path;
        ojson body;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {journal, submission_body(kSessionId, kGoodReflection),
         "el artefacto no existe o todavía no cumple los requisitos del proyecto"},
        {journal, submission_body("ffffffffffff", kGoodReflection),
         "el artefacto no existe o todavía no cumple los requisitos del proyecto"},
        {journal, submission_body(trade, padded), "cada reflexión debe contener al menos 20 caracteres"},
        {backtest, submission_body(other_run, kGoodReflection),
         "el backtest no conserva un conjunto de métricas válido"},
    };
    for (const auto& c : cases) {
        const HttpResult r = app.post(c.path, c.body);
        EXPECT_EQ(r.status, 422) << c.path << ": " << r.body;
        EXPECT_EQ(detail_of(r), c.detail) << c.body.dump();
    }
    // 1200 two-byte characters are within the limit once trimmed; nothing counts bytes.
    EXPECT_EQ(app.post(journal, submission_body(trade, repeat("ñ", 1200))).status, 200);

    // A run whose stored files broke after it was listed.
    corvane::common::write_file_atomic(run / "metrics.json", "{");
    const HttpResult broken = app.post(backtest, submission_body(kRunId, kGoodReflection));
    EXPECT_EQ(broken.status, 422);
    EXPECT_EQ(detail_of(broken), "el backtest ya no conserva resultados verificables");
    // The failed submission left nothing behind on the project.
    EXPECT_TRUE(get_ok("/api/learning/practicals/risk_backtest_project")["submission"].is_null());
}

// Stands outside the fixture class because that one starts a server on good content before the
// test body runs. Here the application is only assembled, again and again, while the content
// folder is filled one file at a time.
TEST(LearningAssembly, AMissingOrInvalidContentFileStopsAssemblyWithItsMessage) {
    TempDir tmp;
    // Not created yet, so the first assembly finds no content at all.
    const fs::path content = tmp.path() / "content";
    auto roots = corvane::testing::roots_under(tmp.path());
    roots.learning_content_root = content;
    // Each call assembles anew from the files as they are at that moment. Only the catalogue error
    // is turned into text; another kind of exception escapes and fails the test.
    const auto message_of = [&]() -> std::string {
        try {
            corvane::ui::create_app(roots);
        } catch (const corvane::learning::LearningCatalogError& error) {
            return error.what();
        }
        // A marker that differs from the error texts, so that success can be compared in the same
        // way as a failure.
        return "(ensamblada)";
    };
    const fs::path es = content / "es";
    EXPECT_EQ(message_of(), "catálogo educativo no encontrado: " + (es / "catalog.json").string());
    fs::create_directories(es);
    fs::copy_file(kContentFixture / "es" / "catalog.json", es / "catalog.json");
    // With the catalogue in place the message moves on to the field guide, which shows the order
    // in which the two are looked for.
    EXPECT_EQ(message_of(), "herramientas educativas no encontradas: " + (es / "field_guide.json").string());
    // A field guide that names a course the catalogue lacks fails the cross-check.
    ojson guide = ojson::parse(corvane::common::read_file(kContentFixture / "es" / "field_guide.json"));
    // Only the course id changes, so the file stays valid JSON and the failure must come from
    // comparing it with the catalogue.
    guide["diagnostic"]["questions"][0]["course_id"] = "astrologia";
    corvane::common::write_file_atomic(es / "field_guide.json", guide.dump());
    EXPECT_EQ(message_of(), "curso diagnóstico inexistente: astrologia");
    // The broken guide is already there, and without the overwrite option copy_file would fail on
    // an existing target.
    fs::copy_file(kContentFixture / "es" / "field_guide.json", es / "field_guide.json",
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(message_of(), "(ensamblada)");
    // Building the application created no folder of the academy.
    EXPECT_FALSE(fs::exists(tmp.path() / "learning"));
}
