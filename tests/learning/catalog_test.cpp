// The course catalogue against content files on disk: every content fault stops loading with its
// own Spanish message, the advanced file merges before validation, the indexes and getters hand
// out copies, and public copies hide answers behind a fixed, seeded option order.
#include <gtest/gtest.h>

#include "corvane_backtester/learning/catalog.hpp"
#include "corvane_backtester/learning/seeded_random.hpp"
#include "learning_fixture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::catalog_error_of;
using corvane::testing::ContentRoot;
using corvane::testing::option_list;
using corvane::testing::sample_catalog;
using learning::ojson;

using corvane::testing::at;
using corvane::testing::ContentFault;

namespace {

// JSON pointers into the sample catalogue, for use with at(). Each one extends an earlier one, so
// they must stay in this order: namespace-scope strings are initialised from top to bottom.
const std::string kCourse = "/courses/0";
const std::string kModule = kCourse + "/modules/0";
const std::string kLesson = kModule + "/lessons/0";
// The second lesson, f_sizing, sits beside f_risk in the same module. That makes it the partner
// for repeated activity ids and for prerequisite cycles.
const std::string kSizing = kModule + "/lessons/1";
const std::string kSingle = kLesson + "/activities/0";
const std::string kMulti = kLesson + "/activities/1";
const std::string kOrder = kLesson + "/activities/2";
const std::string kNum = kLesson + "/activities/3";

}  // namespace

// Each row breaks the valid sample in one place, or in two where the order of the checks is the
// point, and expects the exact message. Messages name the nearest known id, such as f_risk.title,
// or an index when there is no id to show: the sample has two courses, so a pushed third one is
// reported as courses[2].
TEST(LearningCatalog, EachContentFaultStopsLoadingWithItsMessage) {
    const std::vector<ContentFault> faults = {
        {"top level not an object", [](ojson& c) { c = ojson::array(); }, "schema_version educativo no soportado"},
        {"schema 2", [](ojson& c) { c["schema_version"] = 2; }, "schema_version educativo no soportado"},
        {"schema as text", [](ojson& c) { c["schema_version"] = "1"; }, "schema_version educativo no soportado"},
        {"blank content version", [](ojson& c) { c["content_version"] = "  "; },
         "campo obligatorio vacío: content_version"},
        {"no courses", [](ojson& c) { c["courses"] = ojson::array(); }, "el catálogo debe declarar al menos un curso"},
        {"course not an object", [](ojson& c) { c["courses"].push_back("x"); }, "curso inválido: courses[2]"},
        {"course id blank", [](ojson& c) { at(c, kCourse + "/id") = ""; }, "campo obligatorio vacío: course.id"},
        {"course id repeated", [](ojson& c) { at(c, "/courses/1/id") = "foundations"; },
         "course.id duplicado: foundations"},
        {"course title not text", [](ojson& c) { at(c, kCourse + "/title") = 5; },
         "campo obligatorio vacío: foundations.title"},
        {"course without modules", [](ojson& c) { at(c, kCourse + "/modules") = ojson::array(); },
         "curso sin módulos: foundations"},
        {"module id repeated across courses", [](ojson& c) { at(c, "/courses/1/modules/0/id") = "f_basics"; },
         "module.id duplicado: f_basics"},
        {"module title blank", [](ojson& c) { at(c, kModule + "/title") = "\t"; },
         "campo obligatorio vacío: f_basics.title"},
        {"module status unknown", [](ojson& c) { at(c, kModule + "/status") = "draft"; },
         "estado de módulo inválido: f_basics"},
        {"lessons not a list", [](ojson& c) { at(c, kCourse + "/modules/1/lessons") = ojson::object(); },
         "lessons inválido: f_planned"},
        {"available module without lessons", [](ojson& c) { at(c, kCourse + "/modules/1/status") = "available"; },
         "módulo disponible sin lecciones: f_planned"},
        {"lesson id used in two modules", [](ojson& c) { at(c, "/courses/1/modules/0/lessons/0/id") = "f_sizing"; },
         "lesson.id duplicado: f_sizing"},
        {"lesson title missing", [](ojson& c) { at(c, kLesson).erase("title"); },
         "campo obligatorio vacío: f_risk.title"},
        {"no objectives", [](ojson& c) { at(c, kLesson + "/objectives") = ojson::array(); },
         "lección sin objetivos: f_risk"},
        {"sections not a list", [](ojson& c) { at(c, kLesson + "/sections") = "texto"; },
         "lección sin contenido: f_risk"},
        {"sources not a list", [](ojson& c) { at(c, kLesson + "/sources") = ojson::object(); },
         "fuentes inválidas: f_risk"},
        {"source not an object", [](ojson& c) { at(c, kLesson + "/sources/0") = "https://x"; },
         "fuente inválida: f_risk"},
        {"source label blank", [](ojson& c) { at(c, kLesson + "/sources/0/label") = ""; },
         "campo obligatorio vacío: f_risk.source.label"},
        {"source url missing", [](ojson& c) { at(c, kLesson + "/sources/0").erase("url"); },
         "campo obligatorio vacío: f_risk.source.url"},
        {"source over plain HTTP", [](ojson& c) { at(c, kLesson + "/sources/0/url") = "http://example.org"; },
         "la fuente debe usar HTTPS: f_risk"},
        {"source URL with blanks before https",
         [](ojson& c) { at(c, kLesson + "/sources/0/url") = " https://example.org"; },
         "la fuente debe usar HTTPS: f_risk"},
        {"no activities", [](ojson& c) { at(c, kLesson).erase("activities"); }, "lección sin actividades: f_risk"},
        {"activity not an object", [](ojson& c) { at(c, kLesson + "/activities/1") = 3; },
         "actividad inválida: f_risk.activities[1]"},
        {"activity id blank", [](ojson& c) { at(c, kSingle + "/id") = " "; }, "campo obligatorio vacío: activity.id"},
        {"activity id in two lessons", [](ojson& c) { at(c, kSizing + "/activities/0/id") = "a_single"; },
         "activity.id duplicado: a_single"},
        {"unknown type names the type", [](ojson& c) { at(c, kSingle + "/type") = "essay"; },
         "tipo de actividad no soportado: essay"},
        {"missing type", [](ojson& c) { at(c, kSingle).erase("type"); }, "tipo de actividad no soportado: None"},
        {"prompt blank", [](ojson& c) { at(c, kSingle + "/prompt") = ""; }, "campo obligatorio vacío: a_single.prompt"},
        {"no correct answer key", [](ojson& c) { at(c, kSingle).erase("correct_answer"); },
         "actividad sin respuesta correcta: a_single"},
        {"one option", [](ojson& c) { at(c, kSingle + "/options") = option_list({"o2"}); },
         "actividad sin opciones suficientes: a_single"},
        {"options not a list", [](ojson& c) { at(c, kSingle + "/options") = ojson::object(); },
         "actividad sin opciones suficientes: a_single"},
        // The catalogue checks every option id before repeats, and repeats before labels.
        {"option not an object", [](ojson& c) { at(c, kSingle + "/options/2") = "o3"; },
         "campo obligatorio vacío: a_single.option"},
        {"option id blank after a label fault",
         [](ojson& c) {
             // Two faults at once: the first option has a blank label and the third a blank id.
             // The id message must win, which shows that all ids are looked at before the first
             // label.
             at(c, kSingle + "/options/0/label") = "";
             at(c, kSingle + "/options/2/id") = "";
         },
         "campo obligatorio vacío: a_single.option.id"},
        {"repeated option ids before a label fault",
         [](ojson& c) {
             // The blank label comes earlier in the list than the repeated id, yet the repeat is
             // reported. Checking each option completely before the next would give the label
             // message instead.
             at(c, kSingle + "/options/0/label") = "";
             at(c, kSingle + "/options/2/id") = "o1";
         },
         "opciones duplicadas: a_single"},
        {"option label blank", [](ojson& c) { at(c, kSingle + "/options/1/label") = " "; },
         "campo obligatorio vacío: a_single.option.label"},
        {"single answer outside options", [](ojson& c) { at(c, kSingle + "/correct_answer") = "o9"; },
         "respuesta fuera de las opciones: a_single"},
        {"single answer as a list", [](ojson& c) { at(c, kSingle + "/correct_answer") = ojson::array({"o2"}); },
         "respuesta fuera de las opciones: a_single"},
        {"multiple answer with a repeat",
         [](ojson& c) {
             // Both entries are known option ids, so membership alone would accept this answer;
             // only the repeat makes it invalid.
             at(c, kMulti + "/correct_answer") = ojson::array({"m1", "m1"});
         },
         "respuesta múltiple inválida: a_multi"},
        {"multiple answer empty", [](ojson& c) { at(c, kMulti + "/correct_answer") = ojson::array(); },
         "respuesta múltiple inválida: a_multi"},
        {"multiple answer as text", [](ojson& c) { at(c, kMulti + "/correct_answer") = "m1"; },
         "respuesta múltiple inválida: a_multi"},
        {"multiple answer outside options",
         [](ojson& c) {
             // One valid id does not rescue the answer: m1 exists, m9 does not, and each entry has
             // to be an option.
             at(c, kMulti + "/correct_answer") = ojson::array({"m1", "m9"});
         },
         "respuesta múltiple inválida: a_multi"},
        {"ordering answer leaves one out",
         [](ojson& c) {
             // An ordering answer must use every option. These three ids are known and distinct,
             // but one option is left without a place.
             at(c, kOrder + "/correct_answer") = ojson::array({"s1", "s2", "s3"});
         },
         "respuesta de ordenamiento inválida: a_order"},
        {"ordering answer with a repeat",
         [](ojson& c) {
             // Here the length is right and each id is known, so neither a count nor a membership
             // check is enough. The second s3 takes the place of the missing step.
             at(c, kOrder + "/correct_answer") = ojson::array({"s1", "s2", "s3", "s3"});
         },
         "respuesta de ordenamiento inválida: a_order"},
        {"numeric answer not a number", [](ojson& c) { at(c, kNum + "/correct_answer") = "dos"; },
         "actividad numérica inválida: a_num"},
        {"numeric answer infinite", [](ojson& c) { at(c, kNum + "/correct_answer") = "inf"; },
         "actividad numérica inválida: a_num"},
        {"numeric answer null", [](ojson& c) { at(c, kNum + "/correct_answer") = nullptr; },
         "actividad numérica inválida: a_num"},
        {"negative tolerance", [](ojson& c) { at(c, kNum + "/tolerance") = -0.5; },
         "actividad numérica inválida: a_num"},
        {"infinite tolerance", [](ojson& c) { at(c, kNum + "/tolerance") = "Infinity"; },
         "actividad numérica inválida: a_num"},
        {"unknown prerequisite",
         [](ojson& c) {
             // t_candles belongs to the other course, which comes later in the file, and is still
             // accepted. Prerequisites therefore have to be resolved once all lessons are known,
             // and the message names only the id that is missing.
             at(c, kLesson + "/prerequisite_lesson_ids") = ojson::array({"t_candles", "nope"});
         },
         "prerrequisito inexistente en f_risk: nope"},
        {"two lessons naming each other",
         [](ojson& c) { at(c, kLesson + "/prerequisite_lesson_ids") = ojson::array({"f_sizing"}); },
         "ciclo de prerrequisitos detectado en: f_risk"},
        {"lesson naming itself",
         [](ojson& c) {
             // The shortest possible cycle has one lesson. Its id exists, so the check for unknown
             // prerequisites lets it through and the cycle check has to catch it.
             at(c, "/courses/1/modules/0/lessons/0/prerequisite_lesson_ids") = ojson::array({"t_candles"});
         },
         "ciclo de prerrequisitos detectado en: t_candles"},
        {"cycle reached from a lesson outside it",
         [](ojson& c) {
             // The links become f_risk to f_sizing to t_candles and back to f_sizing. The search
             // enters at f_risk, which is not part of the loop, and the message must name
             // f_sizing, the first lesson reached a second time.
             at(c, kLesson + "/prerequisite_lesson_ids") = ojson::array({"f_sizing"});
             // This replaces the prerequisites f_sizing had in the sample. Its link back to f_risk
             // would otherwise put f_risk inside the loop as well.
             at(c, kSizing + "/prerequisite_lesson_ids") = ojson::array({"t_candles"});
             at(c, "/courses/1/modules/0/lessons/0/prerequisite_lesson_ids") = ojson::array({"f_sizing"});
         },
         "ciclo de prerrequisitos detectado en: f_sizing"},
    };
    // Every row gets a new content folder and a new sample, so one mutation cannot reach the next
    // row. EXPECT_EQ lets the loop go on after a mismatch, and the row's name says which one
    // failed.
    for (const auto& fault : faults) {
        ContentRoot content;
        ojson catalog = sample_catalog();
        fault.mutate(catalog);
        content.write_catalog(catalog);
        EXPECT_EQ(catalog_error_of([&] { content.catalog(); }), fault.message) << fault.name;
    }
}

// The counterpart of the fault table: unusual but permitted content must load. It guards against a
// check being tightened too far, for instance one that rejects numbers written as text or 1.0 as
// the schema version.
TEST(LearningCatalog, AcceptsWhatTheRulesAllow) {
    const std::vector<std::pair<const char*, std::function<void(ojson&)>>> accepted = {
        {"numeric answer as numeric text", [](ojson& c) { at(c, kNum + "/correct_answer") = " -2.5e0 "; }},
        {"tolerance as numeric text", [](ojson& c) { at(c, kNum + "/tolerance") = "0.25"; }},
        {"planned module without lessons key", [](ojson& c) { at(c, kCourse + "/modules/1").erase("lessons"); }},
        {"text kept as written around blanks", [](ojson& c) { at(c, kLesson + "/title") = "  Riesgo  "; }},
        {"schema version as 1.0", [](ojson& c) { c["schema_version"] = 1.0; }},
        {"unknown keys everywhere",
         [](ojson& c) {
             // The value is an object, not plain text, so an unknown key must be tolerated
             // whatever its shape.
             at(c, kSingle + "/hint") = ojson::object({{"x", 1}});
         }},
    };
    for (const auto& [name, mutate] : accepted) {
        ContentRoot content;
        ojson catalog = sample_catalog();
        mutate(catalog);
        content.write_catalog(catalog);
        // An empty string from catalog_error_of stands for a load without an error. No advanced
        // file is written here, so these rows also show that it is optional.
        EXPECT_EQ(catalog_error_of([&] { content.catalog(); }), "") << name;
    }
}

// Takes the main path through three states: nothing there, a folder, then a file with cut-off
// JSON. The first two count as not found and only the third as unreadable. The advanced file then
// gets its own unreadable message.
TEST(LearningCatalog, MissingOrUnreadableFilesNameTheirPath) {
    ContentRoot content;
    const fs::path main = content.folder / "catalog.json";
    EXPECT_EQ(catalog_error_of([&] { content.catalog(); }), "catálogo educativo no encontrado: " + main.string());
    fs::create_directories(main);  // a folder is not a file
    EXPECT_EQ(catalog_error_of([&] { content.catalog(); }), "catálogo educativo no encontrado: " + main.string());
    // The folder has to go before a file can be written under the same name. fs::remove deletes a
    // directory only when it is empty, as this one is.
    fs::remove(main);
    corvane::testing::write_text_file(main, "{\"schema_version\": 1,");
    EXPECT_EQ(catalog_error_of([&] { content.catalog(); }), "catálogo educativo ilegible: " + main.string());

    // The main file is made valid first, so the error that follows can come only from the advanced
    // file.
    content.write_catalog(sample_catalog());
    const fs::path advanced = content.folder / "advanced_catalog.json";
    corvane::testing::write_text_file(advanced, "not json");
    EXPECT_EQ(catalog_error_of([&] { content.catalog(); }),
              "catálogo educativo avanzado ilegible: " + advanced.string());
}

// Follows the merge from the main file alone, to a valid advanced file, to refused ones, and
// finally to ids that clash across the two. Each write_advanced replaces the file before it, and
// content.catalog() loads from disk again, so every check sees the latest contents.
TEST(LearningCatalog, AdvancedFileAppendsCoursesAndItsVersionWins) {
    ContentRoot content;
    content.write_catalog(sample_catalog());
    EXPECT_EQ(content.catalog().content_version(), "2026.1");
    EXPECT_EQ(content.catalog().raw_payload()["courses"].size(), 2u);

    // Its lesson may depend on a lesson of the main file.
    ojson extra = {
        {"id", "advanced"},
        {"title", "Avanzado"},
        {"modules",
         {{{"id", "adv_m"},
           {"title", "M"},
           {"lessons",
            {{{"id", "adv_l"},
              {"title", "L"},
              {"objectives", {"o"}},
              {"sections", {"s"}},
              {"prerequisite_lesson_ids", {"f_sizing"}},
              {"activities", {{{"id", "adv_a"}, {"type", "numeric"}, {"prompt", "p"}, {"correct_answer", 1}}}}}}}}}}};
    // The braces around `extra` make a list of one course. With the two courses of the main file
    // the merged catalogue holds three.
    content.write_advanced({{"schema_version", 1}, {"content_version", "2026.2-adv"}, {"courses", {extra}}});
    const auto merged = content.catalog();
    EXPECT_EQ(merged.content_version(), "2026.2-adv");
    const ojson courses = merged.raw_payload()["courses"];
    // ASSERT stops the test here if the merge failed, because courses[2] on a shorter constant
    // array would be undefined behaviour.
    ASSERT_EQ(courses.size(), 3u);
    EXPECT_EQ(courses[2]["id"], "advanced");
    // Lessons and activities from the advanced file must be reachable through the same lookups as
    // those of the main file, not just present in the raw payload.
    EXPECT_EQ(merged.lesson("adv_l")["course_id"], "advanced");
    EXPECT_EQ(merged.activity("adv_a").lesson_id, "adv_l");
    // Advanced courses are appended, so their lessons come last in the listing.
    EXPECT_EQ(merged.lessons().back()["id"], "adv_l");

    // Without a version of its own the main file's stands.
    content.write_advanced({{"schema_version", 1}, {"courses", {extra}}});
    EXPECT_EQ(content.catalog().content_version(), "2026.1");

    // Each pair holds an advanced file and its message. A missing schema version, a different one
    // and a top level that is not an object share one message; an empty and a missing course list
    // share the other.
    const std::vector<std::pair<ojson, std::string>> refused = {
        // Both files are valid on their own, yet their versions differ.
        {{{"schema_version", 2}, {"courses", {extra}}}, "schema_version avanzado no soportado"},
        {{{"courses", {extra}}}, "schema_version avanzado no soportado"},
        {ojson::array(), "schema_version avanzado no soportado"},
        {{{"schema_version", 1}, {"courses", ojson::array()}}, "el catálogo avanzado debe declarar cursos"},
        {{{"schema_version", 1}}, "el catálogo avanzado debe declarar cursos"},
    };
    for (const auto& [advanced, message] : refused) {
        content.write_advanced(advanced);
        // These rows have no names, so the dumped JSON identifies the one that failed.
        EXPECT_EQ(catalog_error_of([&] { content.catalog(); }), message) << advanced.dump();
    }

    // The merged catalogue is validated as one: an id of the main file repeated in the advanced one.
    ojson clash = extra;
    // a_num already belongs to f_risk in the main file. `clash` is a copy, so `extra` stays valid
    // for the next case.
    clash["modules"][0]["lessons"][0]["activities"][0]["id"] = "a_num";
    content.write_advanced({{"schema_version", 1}, {"courses", {clash}}});
    EXPECT_EQ(catalog_error_of([&] { content.catalog(); }), "activity.id duplicado: a_num");
    // Starts again from `extra` to undo the activity clash; the repeated lesson id is then the
    // only fault.
    clash = extra;
    clash["modules"][0]["lessons"][0]["id"] = "f_risk";
    content.write_advanced({{"schema_version", 1}, {"courses", {clash}}});
    EXPECT_EQ(catalog_error_of([&] { content.catalog(); }), "lesson.id duplicado: f_risk");
}

// Each getter is tested the same way: take a result, change it, then ask the catalogue again. If a
// getter handed out shared data, the second answer would show the change.
TEST(LearningCatalog, IndexesAndGettersHandOutCopies) {
    ContentRoot content;
    content.write_catalog(sample_catalog());
    const auto catalog = content.catalog();
    EXPECT_EQ(catalog.locale(), "es");
    EXPECT_EQ(catalog.content_root(), content.root);

    // The lesson comes back with the ids and titles of its course and module, so a caller can
    // place it without searching the tree.
    ojson lesson = catalog.lesson("f_sizing");
    EXPECT_EQ(lesson["course_id"], "foundations");
    EXPECT_EQ(lesson["course_title"], "Fundamentos");
    EXPECT_EQ(lesson["module_id"], "f_basics");
    EXPECT_EQ(lesson["module_title"], "Bases");
    EXPECT_EQ(lesson["duration_minutes"], 15);
    lesson["title"] = "cambiado";
    lesson["activities"].clear();
    EXPECT_EQ(catalog.lesson("f_sizing")["title"], "Tamaño de posición");
    EXPECT_EQ(catalog.lesson("f_sizing")["activities"].size(), 1u);

    auto entry = catalog.activity("a_multi");
    EXPECT_EQ(entry.lesson_id, "f_risk");
    EXPECT_EQ(entry.activity["correct_answer"], ojson::array({"m1", "m3"}));
    // Overwriting the answer in the returned entry must not alter the stored one, or later lookups
    // would see a different correct answer.
    entry.activity["correct_answer"] = "x";
    EXPECT_EQ(catalog.activity("a_multi").activity["correct_answer"], ojson::array({"m1", "m3"}));

    ojson course = catalog.course("technical");
    EXPECT_EQ(course["title"], "Análisis técnico");
    // The check after this reads through raw_payload() instead of course(), which shows that the
    // copy is detached from the raw catalogue too.
    course["modules"].clear();
    EXPECT_EQ(catalog.raw_payload()["courses"][1]["modules"].size(), 1u);
    // The raw catalogue keeps display keys the loader does not know.
    EXPECT_EQ(catalog.raw_payload()["courses"][0]["modules"][0]["lessons"][0]["display_hint"], "pasa tal cual");

    // Lessons are listed in file order, course by course and module by module. The planned module
    // f_planned adds none.
    std::vector<std::string> order;
    for (const auto& l : catalog.lessons()) order.push_back(l["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"f_risk", "f_sizing", "t_candles"}));

    // The calls are stored as lambdas so that one loop can check both the exception type and its
    // message.
    const std::vector<std::pair<std::function<void()>, std::string>> unknown = {
        {[&] { catalog.course("nada"); }, "curso no encontrado: nada"},
        {[&] { catalog.lesson("nada"); }, "lección no encontrada: nada"},
        {[&] { catalog.activity("nada"); }, "actividad no encontrada: nada"},
    };
    for (const auto& [call, message] : unknown) {
        try {
            call();
            // Reached only when the call did not throw. An exception of another type is not caught
            // here and makes GoogleTest fail the test.
            ADD_FAILURE() << message;
        } catch (const learning::LearningContentNotFoundError& e) {
            EXPECT_EQ(std::string(e.what()), message);
        }
    }
}

// ---- Public copies and the seeded shuffle ------------------------------------------------------

TEST(LearningShuffle, GeneratorAndSeedAreFrozen) {
    // SplitMix64's published sequence for seed 0, and SHA-256("abc") = ba7816bf8f01cfea...
    learning::SeededRandom random(0);
    // Every call advances the generator, so these three values must be read in this order from a
    // fresh instance.
    EXPECT_EQ(random.next(), 0xe220a8397b1dcdafULL);
    EXPECT_EQ(random.next(), 0x6e789e6aa1b965f4ULL);
    EXPECT_EQ(random.next(), 0x06c45d188009454fULL);
    // The seed is the first eight bytes of the digest, read with the most significant byte first:
    // ba 78 16 bf 8f 01 cf ea becomes 0xba7816bf8f01cfea.
    EXPECT_EQ(learning::seed_from_text("abc"), 0xba7816bf8f01cfeaULL);
    EXPECT_EQ(learning::option_shuffle_seed("abc"), 0xba7816bf8f01cfeaULL);

    // The order of one activity is fixed for good: a change here reorders every learner's options.
    const ojson activity = {{"id", "a_single"},
                            {"type", "single_choice"},
                            {"options", option_list({"o1", "o2", "o3", "o4", "o5"})},
                            {"correct_answer", "o1"}};
    std::vector<std::string> ids;
    for (const auto& o : learning::shuffled_options(activity)) ids.push_back(o["id"]);
    std::vector<std::string> expected = {"o1", "o2", "o3", "o4", "o5"};
    // The expected order is worked out by shuffling bare ids with a generator seeded from the
    // activity's id. A match shows that the options are permuted by that seed alone, and that
    // moving whole option objects or plain strings gives the same order.
    learning::SeededRandom replay(learning::seed_from_text("a_single"));
    replay.shuffle(expected);
    EXPECT_EQ(ids, expected);
}

TEST(LearningShuffle, PermutationsAreUniformOverActivityIds) {
    // Every one of the 6 orders of 3 options appears about equally often across 6,000 ids; a
    // biased shuffle (a swap with any index, say) skews this by far more than the margin.
    std::map<std::string, int> counts;
    // The seeds come from the ids act_0 to act_5999, so the counts are the same on every run and
    // the test cannot fail by chance.
    for (int i = 0; i < 6000; ++i) {
        const ojson activity = {{"id", "act_" + std::to_string(i)},
                                {"type", "single_choice"},
                                {"options", option_list({"a", "b", "c"})},
                                {"correct_answer", "a"}};
        // The ids are joined into one key, such as "bca". Single letters keep these keys
        // unambiguous.
        std::string order;
        for (const auto& o : learning::shuffled_options(activity)) order += o["id"].get<std::string>();
        ++counts[order];
    }
    // Three options have 3! = 6 orders. An order that never came up would have no entry in the
    // map, so the loop below could not notice it.
    ASSERT_EQ(counts.size(), 6u);
    for (const auto& [order, n] : counts) {
        // 6,000 ids over 6 orders give 1,000 each on average. The bounds allow 150 either way,
        // about five standard deviations of roughly 29.
        EXPECT_GT(n, 850) << order;
        EXPECT_LT(n, 1150) << order;
    }
}

// The options are listed in their solved order, so a shuffle that happens to change nothing would
// give the answer away. The public copy must show another order for every id.
TEST(LearningShuffle, OrderingActivitiesNeverShowTheirSolvedOrder) {
    int first_shuffle_solved = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string id = "ord_" + std::to_string(i);
        const ojson activity = {{"id", id},
                                {"type", "ordering"},
                                {"options", option_list({"a", "b", "c"})},
                                {"correct_answer", {"a", "b", "c"}}};
        // Repeats the plain seeded shuffle outside public_activity, to count the ids whose first
        // result is already the solution. Those are the ids for which the rule has to step in.
        std::vector<std::string> first = {"a", "b", "c"};
        learning::SeededRandom random(learning::seed_from_text(id));
        random.shuffle(first);
        if (first == std::vector<std::string>{"a", "b", "c"}) ++first_shuffle_solved;

        const ojson shown = learning::public_activity(activity)["options"];
        std::vector<std::string> ids;
        for (const auto& o : shown) ids.push_back(o["id"]);
        EXPECT_NE(ids, (std::vector<std::string>{"a", "b", "c"})) << id;
    }
    // The rule was exercised: some ids' first shuffle gave the solution.
    EXPECT_GT(first_shuffle_solved, 20);
}

// Checks what is removed from a public lesson and what stays, then that the option order is
// repeatable and that no option is lost or altered.
TEST(LearningShuffle, PublicCopiesHideAnswersAndKeepEverythingElse) {
    ContentRoot content;
    content.write_catalog(sample_catalog());
    const auto catalog = content.catalog();
    const ojson lesson = learning::public_lesson(catalog.lesson("f_risk"));
    EXPECT_EQ(lesson["display_hint"], "pasa tal cual");
    EXPECT_EQ(lesson["course_id"], "foundations");
    // Later lines index activities 3 and 4, so the size has to hold before the test goes on.
    ASSERT_EQ(lesson["activities"].size(), 5u);
    for (const auto& a : lesson["activities"]) {
        // Feedback and explanation go along with the answer itself, since their text can reveal
        // it.
        for (const char* hidden : {"correct_answer", "feedback_correct", "feedback_incorrect", "explanation"})
            EXPECT_FALSE(a.contains(hidden)) << a["id"] << " " << hidden;
        EXPECT_TRUE(a.contains("prompt"));
    }
    // The tolerance of the numeric activity stays visible; only the value it applies to is hidden.
    EXPECT_EQ(lesson["activities"][3]["tolerance"], 0.1);
    // An explicit false must survive as false and not be dropped as if it were unset.
    EXPECT_EQ(lesson["activities"][4]["required"], false);

    // The same order on every call, a permutation of the options with their labels.
    const ojson source = catalog.activity("a_multi").activity;
    const ojson once = learning::public_activity(source);
    EXPECT_EQ(learning::public_activity(source), once);
    // Starts from a newly fetched copy of the activity, so the order cannot depend on one
    // particular object or on how often it was shuffled before.
    EXPECT_EQ(learning::public_activity(catalog.activity("a_multi").activity)["options"], once["options"]);
    // Multisets ignore order but keep count of repeats. Comparing whole dumped options therefore
    // catches a lost, doubled or relabelled option, while allowing any permutation.
    std::multiset<std::string> shown;
    for (const auto& o : once["options"]) shown.insert(o.dump());
    std::multiset<std::string> original;
    for (const auto& o : source["options"]) original.insert(o.dump());
    EXPECT_EQ(shown, original);

    // Fewer than two options (an activity shape the loader would refuse) come back as they are.
    const ojson lone = {{"id", "z"}, {"type", "single_choice"}, {"options", option_list({"only"})}};
    // With a single option there is nothing to permute. This activity also has no correct answer,
    // so hiding a key that is absent must do no harm.
    EXPECT_EQ(learning::public_activity(lone)["options"], option_list({"only"}));
    // A numeric activity keeps no options key it never had.
    EXPECT_FALSE(learning::public_activity(catalog.activity("a_num").activity).contains("options"));
}
