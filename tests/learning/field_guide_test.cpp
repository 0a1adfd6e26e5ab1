// The service's field-guide operations over a real learning.db: the placement diagnostic, the
// accent- and case-blind glossary search, and field missions.
#include <gtest/gtest.h>

#include "corvane_backtester/learning/service.hpp"
#include "error_of.hpp"
#include "learning_fixture.hpp"

using namespace corvane;
using corvane::testing::AcademyFixture;
using corvane::testing::option_list;
using corvane::testing::sample_catalog;
using corvane::testing::sample_field_guide;
using learning::ojson;

using corvane::testing::error_of;

namespace {

// A field guide whose diagnostic has `foundations` questions q1..qN (answer "a") and two
// technical ones (answer "b").
ojson guide_with_questions(int foundations) {
    // Only the question list of the sample guide is replaced. Its glossary, missions and practical
    // project stay, so the loader still gets a complete guide. With foundations = 8 the list holds
    // f1 to f8, then t1q and t2q, ten questions in all.
    ojson guide = sample_field_guide();
    ojson questions = ojson::array();
    for (int i = 1; i <= foundations; ++i)
        questions.push_back({{"id", "f" + std::to_string(i)},
                             {"course_id", "foundations"},
                             {"type", "single_choice"},
                             {"prompt", "P"},
                             {"options", option_list({"a", "b"})},
                             {"correct_answer", "a"}});
    // The q suffix keeps these ids apart from t1 and t2, which the same guide already uses for the
    // tasks of m_field.
    for (int i = 1; i <= 2; ++i)
        questions.push_back({{"id", "t" + std::to_string(i) + "q"},
                             {"course_id", "technical"},
                             {"type", "single_choice"},
                             {"prompt", "P"},
                             {"options", option_list({"a", "b"})},
                             {"correct_answer", "b"}});
    guide["diagnostic"]["questions"] = questions;
    return guide;
}

// The ids keep the order of the payload, so a comparison with a literal list checks the sorting as
// well as which entries matched.
std::vector<std::string> entry_ids(const ojson& payload) {
    std::vector<std::string> ids;
    for (const auto& e : payload["entries"]) ids.push_back(e["id"]);
    return ids;
}

}  // namespace

// The sample guide asks q1, q2 and q3. Missing and unknown ids are gathered before the error is
// raised, so one refusal names all of them, with the missing ones first.
TEST(LearningDiagnostic, AnswerMapMustNameExactlyTheQuestions) {
    AcademyFixture academy;
    auto& service = *academy.service;
    // The first map gives zz before extra, yet the message lists extra first, so unknown ids come
    // out sorted. Q1 counts as unknown beside q1 because ids are matched with their case. The
    // value true for the numeric q2 is refused as not numeric instead of being read as 1.
    const std::vector<std::pair<ojson, std::string>> refused = {
        {{{"q1", "a"}, {"q3", "b"}, {"zz", 1}, {"extra", 2}},
         "faltan respuestas: q2; preguntas desconocidas: extra, zz"},
        {{{"q1", "a"}}, "faltan respuestas: q2, q3"},
        {{{"q1", "a"}, {"q2", 1}, {"q3", "b"}, {"Q1", "a"}}, "preguntas desconocidas: Q1"},
        {ojson::object(), "faltan respuestas: q1, q2, q3"},
        // The shape of an answer is checked as each question is graded; nothing is stored.
        {{{"q1", "a"}, {"q2", true}, {"q3", "b"}}, "la respuesta debe ser numérica"},
    };
    for (const auto& [answers, message] : refused)
        EXPECT_EQ(error_of<learning::LearningAnswerError>([&] { service.submit_diagnostic(answers); }), message)
            << answers.dump();
    // All five refusals ran on this one service, so a row left by any of them would show up here.
    // The last map has every id right and fails only on the value for q2, which shows that grading
    // problems surface before the result is saved.
    EXPECT_FALSE(academy.store->latest_diagnostic());
    EXPECT_TRUE(service.diagnostic_payload()["latest_result"].is_null());
}

TEST(LearningDiagnostic, ScoresRankAndRecommendation) {
    AcademyFixture academy(sample_catalog(), guide_with_questions(8));
    auto& service = *academy.service;
    // 3 of 8 foundations (38), both technical right: 5 of 10 overall.
    ojson answers = ojson::object();
    for (int i = 1; i <= 8; ++i) answers["f" + std::to_string(i)] = i <= 3 ? "a" : "b";
    answers["t1q"] = "b";
    answers["t2q"] = "b";
    // The recommendation goes to the course with the lowest share of right answers: 3/8 for
    // foundations against 2/2 for technical. The rank comes from the total instead, and 5 of 10
    // lies between one third and two thirds, hence squire.
    const ojson result = service.submit_diagnostic(answers);
    EXPECT_EQ(result["scores"]["foundations"],
              ojson({{"correct", 3}, {"total", 8}, {"pct", 38}, {"course_title", "Fundamentos"}}));
    EXPECT_EQ(result["scores"]["technical"]["pct"], 100);
    // Course order is the catalogue's (foundations first), whatever the question order.
    std::vector<std::string> order;
    // In the sample catalogue foundations has order 1 and technical has order 0, so putting
    // foundations first means the scores are not sorted by that field.
    for (const auto& [id, score] : result["scores"].items()) order.push_back(id);
    EXPECT_EQ(order, (std::vector<std::string>{"foundations", "technical"}));
    EXPECT_EQ(result["total_score"], 5);
    EXPECT_EQ(result["max_score"], 10);
    EXPECT_EQ(result["rank_id"], "squire");
    EXPECT_EQ(result["recommended_course_id"], "foundations");
    EXPECT_EQ(result["recommended_course_title"], "Fundamentos");
    // This is the version of the field guide, not the 2026.1 of the catalogue, since the questions
    // come from the guide.
    EXPECT_EQ(result["content_version"], "guide-1");
    // These questions carry no explanation of their own, so the graded row is expected to hold an
    // empty string and not to drop the key.
    EXPECT_EQ(result["results"][0],
              ojson({{"question_id", "f1"}, {"course_id", "foundations"}, {"correct", true}, {"explanation", ""}}));
    const ojson payload = service.diagnostic_payload();
    // The stored result is matched to the submission through attempt_id. The course title belongs
    // to the submit response alone, so a reader of latest_result has to take it from elsewhere.
    EXPECT_EQ(payload["latest_result"]["attempt_id"], result["attempt_id"]);
    EXPECT_FALSE(payload["latest_result"].contains("recommended_course_title"));
    for (const auto& q : payload["questions"]) EXPECT_FALSE(q.contains("correct_answer"));

    // 1 of 8 rounds to 12.
    for (int i = 1; i <= 8; ++i) answers["f" + std::to_string(i)] = i == 1 ? "a" : "b";
    // 1/8 is 12.5 percent and becomes 12, while the 3/8 above is 37.5 and becomes 38. Both halves
    // go to the even neighbour, so a switch to rounding halves up would give 13 here and break
    // this line.
    EXPECT_EQ(service.submit_diagnostic(answers)["scores"]["foundations"]["pct"], 12);

    // Equal ratios: the earlier course in the catalogue.
    for (int i = 1; i <= 8; ++i) answers["f" + std::to_string(i)] = i <= 4 ? "a" : "b";
    // With t1q wrong and t2q still right, technical stands at 1/2, the same as the 4/8 of
    // foundations.
    answers["t1q"] = "a";
    EXPECT_EQ(service.submit_diagnostic(answers)["recommended_course_id"], "foundations");
    // Swapping which technical answer is wrong keeps that course at 1/2, and f5 lifts foundations
    // to 5/8. Technical is now the weaker one, so the earlier course wins only when the ratios are
    // equal.
    answers["t1q"] = "b";
    answers["t2q"] = "a";
    answers["f5"] = "a";
    EXPECT_EQ(service.submit_diagnostic(answers)["recommended_course_id"], "technical");
}

// A score exactly on a third stays in the lower rank: 2 of 6 is still recruit and 4 of 6 is still
// squire, and one more right answer moves each up. A comparison that included the boundary would
// fail on these two rows.
TEST(LearningDiagnostic, RankBoundariesAreExactThirds) {
    // Six questions: 4 foundations + 2 technical.
    AcademyFixture academy(sample_catalog(), guide_with_questions(4));
    const std::vector<std::pair<int, std::string>> table = {
        {0, "recruit"}, {2, "recruit"}, {3, "squire"}, {4, "squire"}, {5, "warrior_training"}, {6, "warrior_training"}};
    for (const auto& [right, rank] : table) {
        ojson answers = ojson::object();
        // One counter runs through both loops, so exactly the first `right` questions get their
        // correct answer. For right = 5, f1 to f4 and t1q are correct and t2q is wrong. The two
        // loops swap their letters because foundations questions expect "a" and technical ones
        // "b".
        int given = 0;
        for (const char* id : {"f1", "f2", "f3", "f4"}) answers[id] = given++ < right ? "a" : "b";
        for (const char* id : {"t1q", "t2q"}) answers[id] = given++ < right ? "b" : "a";
        const ojson result = academy.service->submit_diagnostic(answers);
        EXPECT_EQ(result["total_score"], right);
        EXPECT_EQ(result["rank_id"], rank) << right;
    }
    // The table ends with six right answers, so the latest stored attempt is the one with the top
    // rank.
    EXPECT_EQ(academy.store->latest_diagnostic()->rank_label, "Guerrero en formación");
}

TEST(LearningGlossary, SearchKeyFoldsCaseCompatibilityFormsAndMarks) {
    // No single step produces all these keys: compatibility forms are decomposed, case is fully
    // folded and combining marks are dropped. A key can be longer than its text in characters, as
    // with ß becoming ss, so positions in a key do not map back to the text.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"Ñandú", "nandu"},
        {"GESTIÓN", "gestion"},
        {"ﬁnanzas", "finanzas"},        // ligature
        {"Straße", "strasse"},          // full case folding
        {"ＲＩＥＳＧＯ２", "riesgo2"},  // full-width forms
        {"x²", "x2"},                   // superscript
        {"Ǆ", "dz"},                    // compatibility digraph, accent removed
        {"e\u0301xito", "exito"},       // a combining accent already separate
        {"", ""},
    };
    for (const auto& [text, key] : keys) EXPECT_EQ(learning::search_key(text), key) << text;
}

TEST(LearningGlossary, MatchesTermsAliasesAndDefinitionPrefixes) {
    AcademyFixture academy;
    auto& service = *academy.service;
    // Every token has to be found in the same entry. "cierra velas" returns nothing because cierra
    // occurs only in g_stop, and "osicion" fails although it sits inside posición in that
    // definition. Text made only of punctuation leaves no tokens and acts like a blank query.
    const std::vector<std::pair<std::string, std::vector<std::string>>> queries = {
        // Sorted by the key of the term: gestion, stop loss, vela japonesa.
        {"", {"g_gestion", "g_stop", "g_vela"}},
        {"   ", {"g_gestion", "g_stop", "g_vela"}},
        {"riesgo", {"g_gestion", "g_stop"}},  // an alias and a definition word ("Riesgos")
        {"GESTION", {"g_gestion"}},
        {"stop LOSS", {"g_stop"}},
        {"cierra limit", {"g_stop"}},  // every token starts a definition word
        {"cierra velas", {}},
        {"osicion", {}},                             // a definition token must start with the query token
        {"?!¿", {"g_gestion", "g_stop", "g_vela"}},  // no token: every entry
        {"  vela  ", {"g_vela"}},
    };
    for (const auto& [query, ids] : queries) EXPECT_EQ(entry_ids(service.glossary_payload(query)), ids) << query;

    // The query is echoed with its spaces although matching ignores them. Both entries that match
    // riesgo belong to foundations, so the course filter leaves the total at 2.
    const ojson filtered = service.glossary_payload(" Riesgo ", std::string("foundations"));
    EXPECT_EQ(filtered["query"], " Riesgo ");
    EXPECT_EQ(filtered["course_id"], "foundations");
    EXPECT_EQ(filtered["total"], 2);
    EXPECT_EQ(entry_ids(service.glossary_payload("", std::string("technical"))), (std::vector<std::string>{"g_vela"}));
    const ojson all = service.glossary_payload();
    EXPECT_TRUE(all["course_id"].is_null());
    EXPECT_EQ(all["total"], 3);

    // source_ids become the sources themselves.
    const ojson stop = service.glossary_payload("stop")["entries"][0];
    EXPECT_FALSE(stop.contains("source_ids"));
    EXPECT_EQ(stop["sources"], ojson::array({{{"label", "Manual"}, {"url", "https://example.org/manual"}}}));
    EXPECT_EQ(stop["related_lesson_ids"], ojson::array({"f_risk"}));
    // g_vela names no sources in the guide, and the payload still carries an empty array, so
    // callers can loop over it without testing for the key.
    EXPECT_EQ(service.glossary_payload("vela")["entries"][0]["sources"], ojson::array());

    // An empty course id is a filter that names no course, and is refused like any unknown one.
    // Leaving the argument out is what asks for all courses.
    for (const std::string course : {"nada", ""})
        EXPECT_EQ(error_of<learning::LearningContentNotFoundError>([&] { service.glossary_payload("", course); }),
                  "curso no encontrado: " + course);
}

TEST(LearningFieldMissions, ListUnlockAndGrade) {
    AcademyFixture academy;
    auto& service = *academy.service;
    ojson list = service.field_missions_payload();
    EXPECT_EQ(list["content_version"], "guide-1");
    EXPECT_EQ(list["mastered_missions"], 0);
    ASSERT_EQ(list["missions"].size(), 2u);
    // By order: m_final (1) before m_field (2); defaults where the content is silent.
    const ojson& final_row = list["missions"][0];
    EXPECT_EQ(final_row["id"], "m_final");
    EXPECT_EQ(final_row["icon"], "🏁");
    EXPECT_EQ(final_row["estimated_minutes"], 12);
    EXPECT_TRUE(final_row["unlocked"].get<bool>());
    EXPECT_EQ(final_row["prerequisite_lesson_ids"], ojson::array());
    // The whole row is compared, so an added or missing key fails too. The sample gives m_field no
    // kind, icon, summary or minutes, and those values are the defaults. A mission not yet
    // attempted still has a full progress object, with null times and a zero score.
    EXPECT_EQ(list["missions"][1], ojson({{"id", "m_field"},
                                          {"course_id", "foundations"},
                                          {"course_title", "Fundamentos"},
                                          {"kind", "field"},
                                          {"icon", "⚔️"},
                                          {"title", "Misión de diario"},
                                          {"summary", ""},
                                          {"estimated_minutes", 5},
                                          {"task_count", 2},
                                          {"practice_route", "journal"},
                                          {"unlocked", false},
                                          {"prerequisite_lesson_ids", ojson::array({"f_risk"})},
                                          {"progress",
                                           {{"mission_id", "m_field"},
                                            {"status", "not_started"},
                                            {"started_at_utc", nullptr},
                                            {"updated_at_utc", nullptr},
                                            {"mastered_at_utc", nullptr},
                                            {"best_score", 0.0},
                                            {"completed_task_ids", ojson::array()}}}}));

    // Locked: refused before the task is even looked up, nothing stored.
    for (const char* task : {"t1", "nada"})
        EXPECT_EQ(error_of<learning::LearningPrerequisiteError>(
                      [&] { service.submit_field_mission_attempt("m_field", task, "a"); }),
                  "Domina primero las lecciones requeridas para esta misión de campo.");
    // The refused attempts must not be counted, or the mission would already have a history before
    // it is unlocked.
    EXPECT_EQ(academy.store->mission_attempt_count("m_field", "t1"), 0);
    EXPECT_EQ(error_of<learning::LearningContentNotFoundError>(
                  [&] { service.submit_field_mission_attempt("nada", "t1", "a"); }),
              "misión no encontrada: nada");
    EXPECT_EQ(error_of<learning::LearningContentNotFoundError>([&] { service.field_mission_payload("nada"); }),
              "misión no encontrada: nada");
    // A task of another mission is not found in this one.
    EXPECT_EQ(error_of<learning::LearningContentNotFoundError>(
                  [&] { service.submit_field_mission_attempt("m_final", "t1", "a"); }),
              "tarea no encontrada en la misión: t1");
    // m_final has no prerequisites, so this call gets past the lock and fails on the value itself.
    // The check on progress after it shows that an unreadable answer does not start the mission.
    EXPECT_EQ(error_of<learning::LearningAnswerError>(
                  [&] { service.submit_field_mission_attempt("m_final", "t3", "siete"); }),
              "la respuesta debe ser numérica");
    EXPECT_FALSE(academy.store->get_mission_progress("m_final"));

    // f_risk is the one prerequisite of m_field, so mastering it opens the mission without any
    // change to the mission itself.
    academy.master_f_risk();
    const ojson mission = service.field_mission_payload("m_field");
    EXPECT_TRUE(mission["unlocked"].get<bool>());
    EXPECT_EQ(mission["course_title"], "Fundamentos");
    for (const auto& task : mission["tasks"]) EXPECT_FALSE(task.contains("correct_answer"));

    // A wrong answer is a valid attempt: it is graded and moves the mission to in_progress, unlike
    // the refusals above. The tasks have no feedback texts of their own, so the general ones are
    // expected here and after the last task.
    const ojson wrong = service.submit_field_mission_attempt("m_field", "t1", "b");
    EXPECT_FALSE(wrong["correct"].get<bool>());
    EXPECT_EQ(wrong["feedback"], "Revisa el briefing e inténtalo nuevamente.");
    EXPECT_EQ(wrong["progress"]["status"], "in_progress");
    service.submit_field_mission_attempt("m_field", "t1", "a");
    // The answer is the text "3" while the guide holds the number 3, so numeric text is accepted.
    // With t1 put right after its wrong attempt, this second task completes the mission.
    const ojson done = service.submit_field_mission_attempt("m_field", "t2", "3");
    EXPECT_EQ(done["feedback"], "Respuesta correcta.");
    EXPECT_EQ(done["mission_id"], "m_field");
    EXPECT_EQ(done["task_id"], "t2");
    EXPECT_EQ(done["progress"]["status"], "mastered");
    EXPECT_EQ(done["progress"]["completed_task_ids"], ojson::array({"t1", "t2"}));
    EXPECT_EQ(done["progress"]["content_version"], "guide-1");

    list = service.field_missions_payload();
    EXPECT_EQ(list["mastered_missions"], 1);
    EXPECT_EQ(service.progress_payload()["field_missions"]["m_field"]["status"], "mastered");
}
