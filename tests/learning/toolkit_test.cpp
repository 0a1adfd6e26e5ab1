// The field guide against files on disk: its own validation order and messages, then the
// cross-check against a loaded catalogue; getters hand out copies and public missions.
#include <gtest/gtest.h>

#include "corvane_backtester/learning/toolkit.hpp"
#include "learning_fixture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::catalog_error_of;
using corvane::testing::ContentRoot;
using corvane::testing::option_list;
using corvane::testing::sample_catalog;
using corvane::testing::sample_field_guide;
using learning::ojson;

using corvane::testing::at;
using corvane::testing::ContentFault;

namespace {

// These are JSON-pointer paths into the sample guide with zero-based indices, so kQ1 is element 0,
// the question whose id is q1. At namespace scope they can be used in the capture-free lambdas of
// the tables below.
const std::string kQ1 = "/diagnostic/questions/0";
const std::string kMission = "/field_missions/0";
const std::string kTask = kMission + "/tasks/0";
const std::string kProject = "/practical_projects/0";

}  // namespace

// Breaks a valid sample guide in one place per row and compares the complete error text from
// loading. A row with two faults pins which check comes first, so reordering the validation fails
// here even when each check still works.
TEST(LearningFieldGuide, EachContentFaultStopsLoadingWithItsMessage) {
    // A row holds a label for failure output, an edit to the sample and the exact message. Once an
    // activity's own id has passed its check, later faults cite that id (q1.prompt), while a blank
    // id falls back on its container (diagnostic.activity.id).
    const std::vector<ContentFault> faults = {
        {"not an object", [](ojson& g) { g = "guide"; }, "schema_version de herramientas no soportado"},
        {"schema 3", [](ojson& g) { g["schema_version"] = 3; }, "schema_version de herramientas no soportado"},
        {"content version missing", [](ojson& g) { g.erase("content_version"); },
         "campo obligatorio vacío: content_version"},
        {"no diagnostic", [](ojson& g) { g.erase("diagnostic"); }, "diagnóstico ausente"},
        {"diagnostic a list", [](ojson& g) { g["diagnostic"] = ojson::array(); }, "diagnóstico ausente"},
        {"no questions", [](ojson& g) { at(g, "/diagnostic/questions") = ojson::array(); },
         "diagnóstico sin preguntas"},
        {"question not an object", [](ojson& g) { at(g, kQ1) = "q"; }, "actividad inválida en diagnostic"},
        {"question id blank", [](ojson& g) { at(g, kQ1 + "/id") = ""; },
         "campo obligatorio vacío: diagnostic.activity.id"},
        {"unknown type names the activity", [](ojson& g) { at(g, kQ1 + "/type") = "essay"; },
         "tipo de actividad no soportado: q1"},
        {"prompt blank", [](ojson& g) { at(g, kQ1 + "/prompt") = " "; }, "campo obligatorio vacío: q1.prompt"},
        {"no answer", [](ojson& g) { at(g, kQ1).erase("correct_answer"); }, "actividad sin respuesta correcta: q1"},
        {"one option", [](ojson& g) { at(g, kQ1 + "/options") = option_list({"a"}); },
         "actividad sin opciones suficientes: q1"},
        // Option by option: object, id, label; repeats after all of them.
        {"option not an object", [](ojson& g) { at(g, kQ1 + "/options/1") = 4; }, "opción inválida: q1"},
        {"option label before a later option's id",
         [](ojson& g) {
             // Two faults at once: option 0 has a blank label and option 1 a blank id. The label
             // message is expected, so option 0 must be checked completely before option 1 is
             // looked at; a pass over all ids first would give q1.option.id instead.
             at(g, kQ1 + "/options/0/label") = "";
             at(g, kQ1 + "/options/1/id") = "";
         },
         "campo obligatorio vacío: q1.option.label"},
        {"option id blank", [](ojson& g) { at(g, kQ1 + "/options/1/id") = ""; },
         "campo obligatorio vacío: q1.option.id"},
        {"repeated options after labels", [](ojson& g) { at(g, kQ1 + "/options/1/id") = "a"; },
         "opciones duplicadas: q1"},
        {"answer outside options", [](ojson& g) { at(g, kQ1 + "/correct_answer") = "z"; },
         "respuesta fuera de las opciones: q1"},
        {"numeric answer text", [](ojson& g) { at(g, "/diagnostic/questions/1/correct_answer") = "uno"; },
         "actividad numérica inválida: q2"},
        {"repeated question id", [](ojson& g) { at(g, "/diagnostic/questions/2/id") = "q1"; },
         "actividad duplicada: q1"},
        {"question course blank", [](ojson& g) { at(g, kQ1 + "/course_id") = ""; },
         "campo obligatorio vacío: q1.course_id"},
        {"glossary empty", [](ojson& g) { g["glossary"] = ojson::array(); }, "glosario vacío"},
        {"term id blank", [](ojson& g) { at(g, "/glossary/0/id") = ""; }, "campo obligatorio vacío: glossary.id"},
        {"term repeated", [](ojson& g) { at(g, "/glossary/1/id") = "g_stop"; }, "término duplicado: g_stop"},
        {"term blank", [](ojson& g) { at(g, "/glossary/0/term") = ""; }, "campo obligatorio vacío: g_stop.term"},
        {"definition missing", [](ojson& g) { at(g, "/glossary/0").erase("definition"); },
         "campo obligatorio vacío: g_stop.definition"},
        {"term without course", [](ojson& g) { at(g, "/glossary/0/course_ids") = ojson::array(); },
         "término sin curso: g_stop"},
        {"source catalogue a list", [](ojson& g) { g["source_catalog"] = ojson::array(); },
         "catálogo de fuentes inválido"},
        {"source key blank",
         [](ojson& g) {
             // The key is a single space, which must count as blank, so the check looks past mere
             // emptiness. Label and url are filled in so that the key is the sole fault; the
             // nested braces of string pairs become a JSON object.
             at(g, "/source_catalog")[" "] = {{"label", "l"}, {"url", "https://x"}};
         },
         "campo obligatorio vacío: source.id"},
        {"source not an object", [](ojson& g) { at(g, "/source_catalog/src_a") = "https://x"; },
         "fuente inválida: src_a"},
        {"source label blank", [](ojson& g) { at(g, "/source_catalog/src_a/label") = ""; },
         "campo obligatorio vacío: src_a.label"},
        {"source url missing", [](ojson& g) { at(g, "/source_catalog/src_a").erase("url"); },
         "campo obligatorio vacío: src_a.url"},
        {"source over HTTP", [](ojson& g) { at(g, "/source_catalog/src_a/url") = "http://x"; },
         "la fuente debe usar HTTPS: src_a"},
        {"unknown sources sorted and quoted",
         [](ojson& g) {
             // Of the four ids, src_a is known and drops out, the repeated zeta is reported once,
             // and the rest are sorted: zeta, src_a, alfa, zeta becomes ['alfa', 'zeta']. Keeping
             // file order or repeats would change the message.
             at(g, "/glossary/0/source_ids") = ojson::array({"zeta", "src_a", "alfa", "zeta"});
         },
         "fuente desconocida en g_stop: ['alfa', 'zeta']"},
        {"sources named without a catalogue", [](ojson& g) { g.erase("source_catalog"); },
         "fuente desconocida en g_stop: ['src_a']"},
        {"no missions", [](ojson& g) { g["field_missions"] = ojson::array(); }, "misiones de campo vacías"},
        {"mission id blank", [](ojson& g) { at(g, kMission + "/id") = ""; }, "campo obligatorio vacío: mission.id"},
        {"mission repeated", [](ojson& g) { at(g, "/field_missions/1/id") = "m_field"; }, "misión duplicada: m_field"},
        {"mission title blank", [](ojson& g) { at(g, kMission + "/title") = ""; },
         "campo obligatorio vacío: m_field.title"},
        {"mission course blank", [](ojson& g) { at(g, kMission + "/course_id") = " "; },
         "campo obligatorio vacío: m_field.course_id"},
        {"mission kind unknown", [](ojson& g) { at(g, kMission + "/kind") = "boss"; },
         "tipo de misión inválido: m_field"},
        {"mission route missing", [](ojson& g) { at(g, kMission).erase("practice_route"); },
         "ruta de práctica inválida: m_field"},
        {"mission route unknown", [](ojson& g) { at(g, kMission + "/practice_route") = "chat"; },
         "ruta de práctica inválida: m_field"},
        {"mission without tasks", [](ojson& g) { at(g, kMission + "/tasks") = ojson::array(); },
         "misión sin tareas: m_field"},
        {"task not an object", [](ojson& g) { at(g, kTask) = nullptr; }, "actividad inválida en m_field"},
        {"task id blank", [](ojson& g) { at(g, kTask + "/id") = ""; }, "campo obligatorio vacío: m_field.activity.id"},
        {"task id equal to a question id", [](ojson& g) { at(g, kTask + "/id") = "q2"; }, "actividad duplicada: q2"},
        {"task id used in two missions", [](ojson& g) { at(g, "/field_missions/1/tasks/0/id") = "t1"; },
         "actividad duplicada: t1"},
        {"no projects", [](ojson& g) { g["practical_projects"] = ojson::array(); }, "proyectos prácticos vacíos"},
        {"project id blank", [](ojson& g) { at(g, kProject + "/id") = ""; }, "campo obligatorio vacío: practical.id"},
        {"project repeated", [](ojson& g) { g["practical_projects"].push_back(g["practical_projects"][0]); },
         "proyecto práctico duplicado: p_journal"},
        {"project summary before instructions",
         [](ojson& g) {
             // Both fields are blank and the message names summary, which fixes the order: summary
             // is checked before instructions.
             at(g, kProject + "/summary") = "";
             at(g, kProject + "/instructions") = "";
         },
         "campo obligatorio vacío: p_journal.summary"},
        {"project graduation blank", [](ojson& g) { at(g, kProject + "/graduation_mission_id") = ""; },
         "campo obligatorio vacío: p_journal.graduation_mission_id"},
        {"evidence unknown", [](ojson& g) { at(g, kProject + "/evidence_kind") = "screenshot"; },
         "tipo de evidencia práctica inválido: p_journal"},
        {"project route unknown", [](ojson& g) { at(g, kProject + "/practice_route") = "ai"; },
         "ruta de proyecto práctico inválida: p_journal"},
        {"no requirements", [](ojson& g) { at(g, kProject + "/requirements") = ojson::array(); },
         "proyecto práctico sin requisitos: p_journal"},
        {"blank requirement names its index", [](ojson& g) { at(g, kProject + "/requirements").push_back("  "); },
         "campo obligatorio vacío: p_journal.requirements[1]"},
        {"reflection prompts a list", [](ojson& g) { at(g, kProject + "/reflection_prompts") = ojson::array(); },
         "reflexión práctica inválida: p_journal"},
        {"reflection prompt missing", [](ojson& g) { at(g, kProject + "/reflection_prompts").erase("next_step"); },
         "campo obligatorio vacío: p_journal.reflection_prompts.next_step"},
        {"glossary entry not an object", [](ojson& g) { g["glossary"].push_back(1); }, "término inválido: glossary[3]"},
        {"mission not an object", [](ojson& g) { g["field_missions"].push_back("m"); },
         "misión inválida: field_missions[2]"},
        {"project not an object", [](ojson& g) { g["practical_projects"].push_back(ojson::array()); },
         "proyecto práctico inválido: practical_projects[1]"},
    };
    for (const auto& fault : faults) {
        // A new content folder and a new sample for every row keep one edit from leaking into the
        // next.
        ContentRoot content;
        ojson guide = sample_field_guide();
        fault.mutate(guide);
        content.write_guide(guide);
        // The load sits in a lambda so that catalog_error_of makes the call and can turn the
        // exception into text. EXPECT rather than ASSERT lets the remaining rows run after a
        // mismatch, and the row's name tells which one failed.
        EXPECT_EQ(catalog_error_of([&] { content.toolkit(); }), fault.message) << fault.name;
    }
}

TEST(LearningFieldGuide, MissingOrUnreadableFileNamesItsPath) {
    ContentRoot content;
    const fs::path path = content.folder / "field_guide.json";
    // This must run before the write below: it relies on the folder holding no guide yet.
    EXPECT_EQ(catalog_error_of([&] { content.toolkit(); }), "herramientas educativas no encontradas: " + path.string());
    // The array is left unclosed, so the text fails in the JSON parser, before any of the schema
    // checks. Valid JSON of the wrong shape would give the schema_version message instead, as in
    // the first row of the fault table.
    corvane::testing::write_text_file(path, "[1, 2");
    EXPECT_EQ(catalog_error_of([&] { content.toolkit(); }), "herramientas educativas ilegibles: " + path.string());
}

// Covers references rather than single fields: courses and lessons missing from the catalogue, and
// projects that disagree with their graduation mission or evidence. Every guide here must load
// without error and be refused only when validate_references compares it with the catalogue.
TEST(LearningFieldGuide, CrossCheckAgainstTheCatalogue) {
    const std::vector<ContentFault> faults = {
        {"question course unknown", [](ojson& g) { at(g, kQ1 + "/course_id") = "nada"; },
         "curso diagnóstico inexistente: nada"},
        {"glossary course unknown", [](ojson& g) { at(g, "/glossary/1/course_ids").push_back("nada"); },
         "curso de glosario inexistente: g_gestion"},
        {"glossary lesson unknown", [](ojson& g) { at(g, "/glossary/0/related_lesson_ids") = ojson::array({"nada"}); },
         "lección de glosario inexistente: g_stop"},
        {"mission course unknown", [](ojson& g) { at(g, kMission + "/course_id") = "nada"; },
         "curso de misión inexistente: m_field"},
        {"mission prerequisite unknown",
         [](ojson& g) { at(g, kMission + "/prerequisite_lesson_ids").push_back("nada"); },
         "prerrequisito de misión inexistente: m_field"},
        {"project course unknown", [](ojson& g) { at(g, kProject + "/course_id") = "nada"; },
         "curso de proyecto práctico inexistente: p_journal"},
        {"graduation unknown", [](ojson& g) { at(g, kProject + "/graduation_mission_id") = "nada"; },
         "graduación de proyecto práctico inexistente: p_journal"},
        {"graduation of plain kind", [](ojson& g) { at(g, kProject + "/graduation_mission_id") = "m_field"; },
         "prerrequisito práctico no es graduación: p_journal"},
        {"graduation without kind",
         [](ojson& g) {
             // A mission with no kind gets through loading, unlike one with an unknown kind such
             // as boss, but it does not count as a graduation. The project is pointed at m_final
             // so that the check reads this very mission.
             at(g, "/field_missions/1").erase("kind");
             at(g, kProject + "/graduation_mission_id") = "m_final";
         },
         "prerrequisito práctico no es graduación: p_journal"},
        {"graduation of another course", [](ojson& g) { at(g, "/field_missions/1/course_id") = "technical"; },
         "curso y graduación práctica no coinciden: p_journal"},
        // Valid at loading, refused at the cross-check.
        {"route and evidence differ", [](ojson& g) { at(g, kProject + "/evidence_kind") = "replay_session"; },
         "ruta y evidencia práctica no coinciden: p_journal"},
    };
    for (const auto& fault : faults) {
        ContentRoot content;
        content.write_catalog(sample_catalog());
        ojson guide = sample_field_guide();
        fault.mutate(guide);
        content.write_guide(guide);
        // Not wrapped in catalog_error_of: an exception from loading would end the test as a
        // failure, which is how the rows prove that these faults pass the first stage.
        const auto toolkit = content.toolkit();  // loads
        const auto catalog = content.catalog();
        EXPECT_EQ(catalog_error_of([&] { toolkit.validate_references(catalog); }), fault.message) << fault.name;
        // The service is never built on it.
        EXPECT_EQ(catalog_error_of([&] {
                      // Building the service must end in the same message as the direct
                      // cross-check. The catalogue and toolkit are copied into shared const
                      // objects, so the locals stay usable, and the store gets a path under the
                      // row's own temporary folder.
                      learning::LearningService(std::make_shared<const learning::LearningCatalog>(catalog),
                                                std::make_shared<learning::LearningStore>(content.tmp.path() / "l"),
                                                std::make_shared<const learning::LearningToolkit>(toolkit));
                  }),
                  fault.message)
            << fault.name;
    }
}

// Checks two things on one loaded guide: answers are removed from what diagnostic() and
// public_mission() return, and changing a returned object leaves the toolkit as it was.
// diagnostic_questions() and task() still carry the answers, so they are not interchangeable with
// the public forms.
TEST(LearningFieldGuide, GettersHandOutCopiesAndHideAnswers) {
    ContentRoot content;
    content.write_catalog(sample_catalog());
    content.write_guide(sample_field_guide());
    const auto toolkit = content.toolkit();
    EXPECT_EQ(toolkit.content_version(), "guide-1");

    const ojson diagnostic = toolkit.diagnostic();
    EXPECT_EQ(diagnostic["title"], "Diagnóstico");
    // Loading refuses an empty question list, so the loop body runs at least once. course_id must
    // survive the stripping while the answer and its explanation go.
    for (const auto& q : diagnostic["questions"]) {
        EXPECT_FALSE(q.contains("correct_answer"));
        EXPECT_FALSE(q.contains("explanation"));
        EXPECT_TRUE(q.contains("course_id"));
    }
    // The same question read through the other accessor keeps its answer, which shows that
    // diagnostic() strips a copy and not the stored data.
    EXPECT_EQ(toolkit.diagnostic_questions()[0]["correct_answer"], "a");

    EXPECT_EQ(toolkit.task("m_field", "t2")["correct_answer"], 3);
    // The first two rows expect the same text: t1 exists, but in m_field, so asking m_final for it
    // fails, and an unknown mission is reported through the task id too. Wrapping the calls in
    // std::function lets differing accessors share one loop.
    const std::vector<std::pair<std::function<void()>, std::string>> unknown = {
        {[&] { toolkit.task("m_final", "t1"); }, "tarea no encontrada en la misión: t1"},
        {[&] { toolkit.task("nada", "t1"); }, "tarea no encontrada en la misión: t1"},
        {[&] { toolkit.mission("nada"); }, "misión no encontrada: nada"},
        {[&] { toolkit.practical("nada"); }, "proyecto práctico no encontrado: nada"},
    };
    for (const auto& [call, message] : unknown) {
        try {
            call();
            // Reached only if the call returned normally. ADD_FAILURE records the failure without
            // throwing, so the catch below does not swallow it; an exception of another type is
            // not caught here and fails the test as well.
            ADD_FAILURE() << message;
        } catch (const learning::LearningContentNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }

    ojson mission = toolkit.mission("m_field");
    // The local is an ojson value of its own, so clearing its tasks must leave the stored mission
    // with both of them.
    mission["tasks"].clear();
    EXPECT_EQ(toolkit.mission("m_field")["tasks"].size(), 2u);
    const ojson shown = learning::public_mission(toolkit.mission("m_field"));
    EXPECT_EQ(shown["prerequisite_lesson_ids"], ojson::array({"f_risk"}));
    for (const auto& task : shown["tasks"]) EXPECT_FALSE(task.contains("correct_answer"));
    EXPECT_EQ(toolkit.sources()["src_a"]["label"], "Manual");
    EXPECT_EQ(toolkit.glossary().size(), 3u);
    EXPECT_EQ(toolkit.practicals()[0]["id"], "p_journal");

    // Without a source catalogue the map is empty.
    ojson guide = sample_field_guide();
    guide.erase("source_catalog");
    // Both edits are needed: if g_stop still named src_a with no catalogue, loading would stop
    // with the unknown source message from the first table.
    guide["glossary"][0].erase("source_ids");
    content.write_guide(guide);
    // Loads the rewritten file into a second toolkit, since the first one was read earlier.
    // Comparing with ojson::object() demands {} and not null, which are unequal in this JSON type.
    EXPECT_EQ(content.toolkit().sources(), ojson::object());
}
