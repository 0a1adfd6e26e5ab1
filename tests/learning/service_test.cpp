// The learning service over the sample content and a real learning.db: unlocking, grading,
// attempts, payloads with the next-lesson recommendation, and the rank test's question bank.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <vector>

#include "corvane_backtester/learning/service.hpp"
#include "learning_fixture.hpp"

using namespace corvane;
using corvane::testing::AcademyFixture;
using corvane::testing::option_list;
using corvane::testing::sample_catalog;
using learning::ojson;

namespace {

// Two helpers serve these tests: one turns an expected exception into its message, the other finds
// a lesson's summary inside a catalogue payload. Apart from the grading table, which needs no
// store, the tests build their own AcademyFixture, act through its service, then check the
// returned JSON or read the store beside it to see what was written. Steps within a test build on
// each other: f_risk has to be mastered before f_sizing accepts work, and percentages,
// recommendation and question pool follow from the attempts made so far.
template <class E>
std::string error_of(const std::function<void()>& call) {
    // Only E is caught, so an exception of an unrelated type escapes and fails the test instead of
    // passing as the expected refusal.
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    // An empty result means nothing was thrown; compared with a non-empty expected message it
    // fails the check.
    return "";
}

// The result points into the payload passed in, so it is valid only until that payload is
// reassigned or destroyed. A missing lesson gives nullptr, which callers must rule out before
// dereferencing.
const ojson* find_summary(const ojson& payload, const std::string& lesson_id) {
    for (const auto& course : payload["courses"])
        for (const auto& module : course["modules"])
            for (const auto& lesson : module["lessons"])
                if (lesson["id"] == lesson_id) return &lesson;
    return nullptr;
}

}  // namespace

TEST(LearningGrading, EachTypeByItsRule) {
    const ojson single = {{"type", "single_choice"}, {"correct_answer", "o2"}};
    const ojson multi = {{"type", "multiple_choice"}, {"correct_answer", {"m1", "m3"}}};
    const ojson order = {{"type", "ordering"}, {"correct_answer", {"s1", "s2", "s3"}}};
    // The accepted range is 2.5 ± 0.5, that is 2.0 to 3.0 with both ends included: 3.0 and 2 pass
    // below, while 3.0001 fails.
    const ojson numeric = {{"type", "numeric"}, {"correct_answer", 2.5}, {"tolerance", 0.5}};
    // The key is itself text and there is no tolerance, so the comparison is by value and exact:
    // "2.50" matches, 2.5000001 does not.
    const ojson exact = {{"type", "numeric"}, {"correct_answer", "2.5"}};
    // A negative tolerance acts as zero. Used as it stands, |1 - 1| <= -3 would refuse even the
    // exact answer; taken as 3, it would let 1.5 through. The last two cases rule out both.
    const ojson negative_tolerance = {{"type", "numeric"}, {"correct_answer", 1}, {"tolerance", -3}};
    struct Case {
        const ojson* activity;
        ojson answer;
        bool correct;
    };
    // These answers all have a shape their activity accepts, so grading returns true or false
    // without throwing. Malformed answers belong in the refused table below.
    const std::vector<Case> cases = {
        {&single, "o2", true},
        {&single, "o1", false},
        {&multi, ojson::array({"m3", "m1"}), true},         // order free
        {&multi, ojson::array({"m1", "m3", "m1"}), false},  // a repeat is wrong
        {&multi, ojson::array({"m1"}), false},
        {&multi, ojson::array(), false},
        {&order, ojson::array({"s1", "s2", "s3"}), true},
        {&order, ojson::array({"s2", "s1", "s3"}), false},
        {&order, ojson::array({"s1", "s2"}), false},
        {&numeric, 3.0, true},  // exactly tolerance away
        {&numeric, 2, true},
        {&numeric, "  +2.0e0 ", true},
        {&numeric, 3.0001, false},
        {&exact, "2.50", true},  // a numeric text equals the number
        {&exact, 2.5000001, false},
        {&negative_tolerance, 1, true},
        {&negative_tolerance, 1.5, false},
    };
    // The answer and the activity are dumped on failure because the cases share one line and could
    // not be told apart otherwise.
    for (const auto& c : cases)
        EXPECT_EQ(learning::grade_answer(*c.activity, c.answer), c.correct)
            << c.answer.dump() << " " << c.activity->dump();

    // An answer of the wrong JSON type is an error, not a wrong answer, and the text depends on
    // the activity type. A boolean does not count as a number, one non-string element spoils an
    // option list, and text such as "nan" that reads as a number but is not finite gets a message
    // of its own.
    const std::vector<std::tuple<const ojson*, ojson, std::string>> refused = {
        {&single, nullptr, "la respuesta debe ser una opción"},
        {&single, ojson::array({"o2"}), "la respuesta debe ser una opción"},
        {&multi, "m1", "la respuesta debe ser una lista de opciones"},
        {&multi, ojson::array({"m1", 2}), "la respuesta debe ser una lista de opciones"},
        {&order, ojson::object(), "la respuesta debe ser una lista ordenada"},
        {&numeric, true, "la respuesta debe ser numérica"},
        {&numeric, "dos", "la respuesta debe ser numérica"},
        {&numeric, ojson::array({1}), "la respuesta debe ser numérica"},
        {&numeric, nullptr, "la respuesta debe ser numérica"},
        {&numeric, "nan", "la respuesta debe ser un número finito"},
        {&numeric, " -Infinity ", "la respuesta debe ser un número finito"},
    };
    for (const auto& [activity, answer, message] : refused)
        EXPECT_EQ(error_of<learning::LearningAnswerError>([&] { learning::grade_answer(*activity, answer); }), message)
            << answer.dump();
    // An unknown activity type is reported through the same exception as a malformed answer, with
    // the type name in the message.
    EXPECT_EQ(error_of<learning::LearningAnswerError>([&] {
                  learning::grade_answer({{"type", "essay"}, {"correct_answer", "x"}}, "x");
              }),
              "tipo de actividad desconocido: essay");
}

TEST(LearningService, PrerequisitesLockLessonsUntilMastered) {
    AcademyFixture academy;
    auto& service = *academy.service;
    // f_risk is open from the start; f_sizing stays locked until f_risk is mastered.
    EXPECT_TRUE(service.lesson_payload("f_risk")["unlocked"].get<bool>());
    EXPECT_FALSE(service.lesson_payload("f_sizing")["unlocked"].get<bool>());

    // In progress is not enough.
    service.submit_attempt("a_single", "o2");
    EXPECT_FALSE(service.lesson_unlocked("f_sizing"));
    EXPECT_EQ(error_of<learning::LearningPrerequisiteError>([&] { service.start_lesson("f_sizing"); }),
              "Completa primero las lecciones anteriores de esta ruta.");
    // 10 is the right answer to b_num, so the refusal comes from the lock and not from grading.
    EXPECT_EQ(error_of<learning::LearningPrerequisiteError>([&] { service.submit_attempt("b_num", 10); }),
              "Completa primero las lecciones anteriores de esta ruta.");
    // A refused call must leave no trace: no attempt row is counted and the locked lesson gains no
    // progress row.
    EXPECT_EQ(academy.store->attempt_count("b_num"), 0);
    EXPECT_FALSE(academy.store->get_progress("f_sizing"));

    academy.master_f_risk();
    EXPECT_EQ(academy.store->get_progress("f_risk")->status, "mastered");
    // Starting a lesson returns its payload with the new progress already in it, so a caller needs
    // no second read.
    const ojson started = service.start_lesson("f_sizing");
    EXPECT_TRUE(started["unlocked"].get<bool>());
    EXPECT_EQ(started["progress"]["status"], "in_progress");
    EXPECT_EQ(started["progress"]["content_version"], "2026.1");
    // Text is accepted for a numeric activity: "10.0" equals 10. One right attempt masters
    // f_sizing, since b_num is all it requires.
    const ojson result = service.submit_attempt("b_num", "10.0");
    EXPECT_TRUE(result["correct"].get<bool>());
    EXPECT_EQ(result["progress"]["status"], "mastered");

    // The calls are stored and run later by the loop. Their lambdas capture the service by
    // reference, so the fixture has to outlive this table. The message names the kind of thing
    // looked up (lesson, activity or course) and repeats the id.
    const std::vector<std::pair<std::function<void()>, std::string>> unknown = {
        {[&] { service.start_lesson("nada"); }, "lección no encontrada: nada"},
        {[&] { service.lesson_payload("nada"); }, "lección no encontrada: nada"},
        {[&] { service.submit_attempt("nada", "x"); }, "actividad no encontrada: nada"},
        {[&] { service.course_payload("nada"); }, "curso no encontrado: nada"},
        {[&] { service.evaluate_answer_only("nada", "x"); }, "actividad no encontrada: nada"},
        {[&] { service.public_activity_for_trial("nada"); }, "actividad no encontrada: nada"},
    };
    for (const auto& [call, message] : unknown)
        EXPECT_EQ(error_of<learning::LearningContentNotFoundError>(call), message);
}

TEST(LearningService, AttemptsReportFeedbackAndNeverStoreAWrongShape) {
    AcademyFixture academy;
    auto& service = *academy.service;
    // Grading rejects the shape before anything is written. Writing first would leave an attempt
    // with no verdict and would mark f_risk as started.
    EXPECT_EQ(error_of<learning::LearningAnswerError>([&] { service.submit_attempt("a_multi", "m1"); }),
              "la respuesta debe ser una lista de opciones");
    EXPECT_EQ(academy.store->attempt_count("a_multi"), 0);
    EXPECT_FALSE(academy.store->get_progress("f_risk"));  // not even started

    const ojson right = service.submit_attempt("a_single", "o2");
    EXPECT_EQ(right["activity_id"], "a_single");
    EXPECT_EQ(right["lesson_id"], "f_risk");
    EXPECT_EQ(right["feedback"], "Bien visto.");
    EXPECT_EQ(right["explanation"], "El stop fija la pérdida máxima.");
    EXPECT_EQ(right["attempt_count"], 1);
    // The required activities are a_single, a_multi, a_order and a_num, so one right answer gives
    // 1/4 = 25.0.
    EXPECT_EQ(right["progress"]["best_score"], 25.0);  // 1 of the 4 required
    // The repeated m3 makes this well-formed answer wrong, so unlike the malformed one above it is
    // stored and counted.
    const ojson wrong = service.submit_attempt("a_multi", ojson::array({"m1", "m3", "m3"}));
    EXPECT_FALSE(wrong["correct"].get<bool>());
    EXPECT_EQ(wrong["feedback"], "Revísalo e inténtalo nuevamente.");
    EXPECT_EQ(wrong["explanation"], "");
    const ojson again = service.submit_attempt("a_multi", ojson::array({"m3", "m1"}));
    EXPECT_EQ(again["feedback"], "Respuesta correcta.");
    // The count covers wrong and right attempts on the activity alike: one of each so far.
    EXPECT_EQ(again["attempt_count"], 2);
    EXPECT_GT(again["attempt_id"].get<long long>(), wrong["attempt_id"].get<long long>());

    // Optional activities never count towards mastery.
    service.submit_attempt("a_optional", "x");
    service.submit_attempt("a_order", ojson::array({"s1", "s2", "s3", "s4"}));
    // Three of the four required activities are right by now (a_single, a_multi, a_order). If
    // a_optional counted as well, the lesson could look complete before a_num is answered.
    EXPECT_EQ(academy.store->get_progress("f_risk")->status, "in_progress");
    // The fourth required activity completes the set, and the result of this same call already
    // reports mastery.
    const ojson last = service.submit_attempt("a_num", "2.45");
    EXPECT_EQ(last["progress"]["status"], "mastered");
    EXPECT_EQ(last["progress"]["best_score"], 100.0);

    // The lesson payload hides answers and carries progress.
    const ojson lesson = service.lesson_payload("f_risk");
    EXPECT_EQ(lesson["progress"]["status"], "mastered");
    EXPECT_EQ(lesson["module_title"], "Bases");
    for (const auto& a : lesson["activities"]) EXPECT_FALSE(a.contains("correct_answer"));
    // A lesson without a stored row still gets a progress object: null times, a zero score and an
    // empty list. It has no content_version, which a started lesson does carry.
    const ojson untouched = service.lesson_payload("t_candles")["progress"];
    EXPECT_EQ(untouched, ojson({{"lesson_id", "t_candles"},
                                {"status", "not_started"},
                                {"started_at_utc", nullptr},
                                {"updated_at_utc", nullptr},
                                {"mastered_at_utc", nullptr},
                                {"best_score", 0.0},
                                {"completed_activity_ids", ojson::array()}}));
}

TEST(LearningService, CatalogPayloadAndRecommendation) {
    AcademyFixture academy;
    auto& service = *academy.service;
    ojson payload = service.catalog_payload();
    EXPECT_EQ(payload["schema_version"], 1);
    EXPECT_EQ(payload["content_version"], "2026.1");
    EXPECT_EQ(payload["academy"]["title"], "Academia");
    // This reference points into payload, so it must not be used once payload is reassigned
    // further down.
    const ojson& course = payload["courses"][0];
    // Catalogue lessons are summaries: they give an activity_count instead of the activities
    // themselves.
    EXPECT_FALSE(course["modules"][0]["lessons"][0].contains("activities"));
    EXPECT_EQ(course["order"], 1);
    EXPECT_EQ(course["modules"][1]["status"], "planned");
    EXPECT_EQ(course["modules"][1]["lessons"], ojson::array());
    const ojson* risk = find_summary(payload, "f_risk");
    ASSERT_TRUE(risk);
    // The whole object is compared, so an added or missing key fails too. The count of 5 is the
    // four required activities plus the optional one.
    EXPECT_EQ(*risk, ojson({{"id", "f_risk"},
                            {"title", "Riesgo por operación"},
                            {"summary", "Cuánto arriesgar"},
                            {"duration_minutes", 10},
                            {"activity_count", 5},
                            {"status", "not_started"},
                            {"best_score", 0.0},
                            {"unlocked", true}}));
    EXPECT_EQ((*find_summary(payload, "f_sizing"))["duration_minutes"], 15);
    EXPECT_EQ((*find_summary(payload, "f_sizing"))["summary"], "");
    // Three lessons are available: f_risk, f_sizing and t_candles. The planned module adds none.
    EXPECT_EQ(payload["progress"], ojson({{"available_lessons", 3}, {"mastered_lessons", 0}, {"progress_pct", 0.0}}));

    // No progress: the first unlocked lesson of the first course by order (technical has order 0).
    EXPECT_EQ(payload["recommended_next"], ojson({{"course_id", "technical"},
                                                  {"course_title", "Análisis técnico"},
                                                  {"module_title", "Introducción"},
                                                  {"lesson_id", "t_candles"},
                                                  {"lesson_title", "Velas"},
                                                  {"is_resume", false},
                                                  {"reason", "Es la primera lección disponible de tu ruta actual."}}));

    // A diagnostic that points at foundations moves the recommendation there.
    service.submit_diagnostic({{"q1", "b"}, {"q2", 0}, {"q3", "b"}});
    payload = service.catalog_payload();
    EXPECT_EQ(payload["recommended_next"]["lesson_id"], "f_risk");
    EXPECT_EQ(payload["recommended_next"]["reason"],
              "Tu diagnóstico señaló esta campaña como el mejor frente para reforzar ahora.");

    // A lesson in progress is resumed.
    service.submit_attempt("a_single", "o2");
    payload = service.catalog_payload();
    EXPECT_EQ(payload["recommended_next"]["lesson_id"], "f_risk");
    EXPECT_TRUE(payload["recommended_next"]["is_resume"].get<bool>());
    EXPECT_EQ(payload["recommended_next"]["reason"], "Ya la empezaste — retómala justo donde la dejaste.");

    // Mastered f_risk: f_sizing unlocks and comes next in the preferred course; 1 of 3 is 33.3.
    academy.master_f_risk();
    payload = service.catalog_payload();
    EXPECT_EQ(payload["recommended_next"]["lesson_id"], "f_sizing");
    EXPECT_EQ(payload["progress"]["progress_pct"], 33.3);
    // Percentages are kept per course as well as overall: foundations has two lessons, so one
    // mastered is 50.0 here against 33.3 for the academy.
    EXPECT_EQ(payload["courses"][0]["mastered_lessons"], 1);
    EXPECT_EQ(payload["courses"][0]["progress_pct"], 50.0);

    // Two of three gives 66.7; the preferred course done, the recommendation leaves it.
    service.submit_attempt("b_num", 10);
    payload = service.catalog_payload();
    EXPECT_EQ(payload["progress"]["progress_pct"], 66.7);
    EXPECT_EQ(payload["recommended_next"]["lesson_id"], "t_candles");
    EXPECT_EQ(payload["recommended_next"]["reason"], "Es la primera lección disponible de tu ruta actual.");
    // A single course's payload must equal its entry in the catalogue, progress figures included.
    EXPECT_EQ(service.course_payload("foundations"), payload["courses"][0]);

    service.submit_attempt("c_single", "c1");
    payload = service.catalog_payload();
    // With the three lessons mastered there is nothing left to suggest, and the field is null
    // rather than absent.
    EXPECT_TRUE(payload["recommended_next"].is_null());
    EXPECT_EQ(payload["progress"]["progress_pct"], 100.0);

    const ojson progress = service.progress_payload();
    EXPECT_EQ(progress["content_version"], "2026.1");
    EXPECT_EQ(progress["summary"], payload["progress"]);
    std::vector<std::string> lessons;
    for (const auto& [id, record] : progress["lessons"].items()) lessons.push_back(id);
    // Lessons come most recently touched first: c_single was answered last, b_num before it, and
    // f_risk's activities earlier still.
    EXPECT_EQ(lessons, (std::vector<std::string>{"t_candles", "f_sizing", "f_risk"}));
    EXPECT_EQ(
        progress["courses"][1],
        ojson(
            {{"course_id", "technical"}, {"mastered_lessons", 1}, {"available_lessons", 1}, {"progress_pct", 100.0}}));
    EXPECT_EQ(progress["diagnostic"]["recommended_course_id"], "foundations");
    // With no mission started the field is an empty object, so a reader can iterate it without a
    // null check.
    EXPECT_EQ(progress["field_missions"], ojson::object());
}

// The catalogue payload is kept between calls: every write that changes it must show in the next
// one, whichever way it reached the store.
TEST(LearningService, CatalogPayloadFollowsEveryWrite) {
    AcademyFixture academy;
    auto& service = *academy.service;
    // Builds a second service on its own copy of the content and a new store over the same folder.
    // It holds no payload from earlier calls, so its answer comes from what is on disk and serves
    // as the reference.
    const auto afresh = [&] {
        return learning::LearningService(std::make_shared<const learning::LearningCatalog>(academy.content.catalog()),
                                         std::make_shared<learning::LearningStore>(academy.learning_root),
                                         std::make_shared<const learning::LearningToolkit>(academy.content.toolkit()))
            .catalog_payload();
    };
    struct Write {
        const char* name;
        std::function<void()> apply;
    };
    // The order matters: b_num belongs to f_sizing, which is locked until the mastering step
    // before it has run. The first write goes straight to the store, past the service, so the
    // service cannot rely on its own methods to notice a change.
    const std::vector<Write> writes = {
        {"lesson started in the store", [&] { academy.store->start_lesson("t_candles", "2026.1"); }},
        {"diagnostic",
         [&] {
             service.submit_diagnostic({{"q1", "b"}, {"q2", 0}, {"q3", "b"}});
         }},
        {"lesson started", [&] { service.start_lesson("f_risk"); }},
        {"lesson mastered", [&] { academy.master_f_risk(); }},
        {"attempt", [&] { service.submit_attempt("b_num", 10); }},
    };
    for (const Write& write : writes) {
        SCOPED_TRACE(write.name);
        const ojson before = service.catalog_payload();
        // Two calls with no write between them must agree; this also makes sure a payload is
        // already held when the write arrives.
        ASSERT_EQ(service.catalog_payload(), before);
        write.apply();
        const ojson after = service.catalog_payload();
        // The payload has to differ from the old one and also match the reference; a stale copy
        // would fail both checks.
        EXPECT_NE(after, before);
        EXPECT_EQ(after, afresh());
    }
}

TEST(LearningService, ProgressPercentRoundsHalvesToEven) {
    // Eight lessons in one course, one mastered: 12.5.
    ojson catalog = sample_catalog();
    // Course 1 is technical, whose only lesson is t_candles; seven copies bring it to eight.
    ojson& lessons = catalog["courses"][1]["modules"][0]["lessons"];
    for (int i = 1; i < 8; ++i) {
        ojson extra = lessons[0];
        // Lesson and activity ids must both stay distinct: attempts name only an activity id, so
        // it alone has to lead to one lesson. c_single keeps pointing at the original.
        extra["id"] = "t_extra_" + std::to_string(i);
        extra["activities"][0]["id"] = "c_extra_" + std::to_string(i);
        lessons.push_back(extra);
    }
    AcademyFixture academy(catalog);
    academy.service->submit_attempt("c_single", "c1");
    const ojson payload = academy.service->catalog_payload();
    EXPECT_EQ(payload["courses"][1]["progress_pct"], 12.5);
    // The total is the eight lessons here plus f_risk and f_sizing in foundations.
    EXPECT_EQ(payload["progress"]["progress_pct"], 10.0);  // 1 of 10
}

TEST(LearningService, RankTestQuestionBankLeavesLessonsAlone) {
    AcademyFixture academy;
    auto& service = *academy.service;
    // The pool draws on mastered lessons, so it starts out empty.
    EXPECT_TRUE(service.mastered_activity_pool().empty());
    EXPECT_TRUE(service.evaluate_answer_only("a_single", "o2"));
    // Here a malformed answer is simply false, where submit_attempt throws. An unknown activity id
    // still throws, as the prerequisites test shows.
    EXPECT_FALSE(service.evaluate_answer_only("a_single", ojson::array({"o2"})));  // wrong shape: false
    EXPECT_FALSE(service.evaluate_answer_only("a_num", "nan"));
    EXPECT_TRUE(service.evaluate_answer_only("b_num", 10));  // a locked lesson's activity too
    // Evaluating must not record an attempt or start a lesson, otherwise a rank test would alter
    // the learner's progress.
    EXPECT_EQ(academy.store->attempt_count("a_single"), 0);
    EXPECT_TRUE(academy.store->list_progress().empty());

    academy.master_f_risk();
    // t_candles is mastered after f_risk, which puts technical ahead of foundations in the pool.
    service.submit_attempt("c_single", "c1");
    const auto pool = service.mastered_activity_pool();
    ASSERT_EQ(pool.size(), 2u);
    EXPECT_EQ(pool[0].first, "technical");  // most recently mastered first
    EXPECT_EQ(pool[0].second, (std::vector<std::string>{"c_single"}));
    EXPECT_EQ(pool[1].first, "foundations");
    // Optional activities are left out; content order kept.
    EXPECT_EQ(pool[1].second, (std::vector<std::string>{"a_single", "a_multi", "a_order", "a_num"}));

    // f_sizing is unlocked but not mastered at this point, and its activity can still be fetched
    // by id. The copy names its lesson and leaves out the answer.
    const ojson trial = service.public_activity_for_trial("b_num");
    EXPECT_EQ(trial["lesson_id"], "f_sizing");
    EXPECT_FALSE(trial.contains("correct_answer"));
}
