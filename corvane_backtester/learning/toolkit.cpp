/*
 * Loads one locale's field guide from disk, checks its shape and then serves its parts. The
 * constructor reads the JSON, runs GuideValidator over it and only then builds the maps from id to
 * position, so the lookups and validate_references can read required keys without testing for them
 * again. Whether the named courses and lessons exist is a separate step, validate_references,
 * because it needs a loaded LearningCatalog. The public getters return copies of guide_, while
 * find_mission and find_practical return pointers into it.
 */
#include "corvane_backtester/learning/toolkit.hpp"

#include <set>
#include <unordered_set>

#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/learning/content_rules.hpp"

namespace corvane::learning {

namespace fs = std::filesystem;
using detail::require_text;

namespace {

// Must not return: callers dereference an iterator straight after the check that it is not end(),
// and rely on a failed check leaving the function.
[[noreturn]] void guide_fault(const std::string& message) { throw LearningCatalogError(message); }

// The kind is optional on a mission, but validate_references accepts only a "campaign_final"
// mission as the graduation of a practical project.
const char* const kMissionKinds[] = {"field", "scenario_lab", "chapter_trial", "campaign_final"};
const char* const kPracticeRoutes[] = {"replay", "journal", "backtest"};
// A kind added here also needs its own branch in route_of_evidence, which otherwise sends it to
// "backtest".
const char* const kEvidenceKinds[] = {"journal_trade", "replay_session", "backtest_run"};
const char* const kReflectionKeys[] = {"decision_review", "evidence_review", "next_step"};

// The array is taken by reference so that its length is deduced. A value that is no string is
// simply not in the list; the type test has to come first because get_ref throws on a type
// mismatch.
template <std::size_t N>
bool one_of(const ojson& value, const char* const (&allowed)[N]) {
    if (!value.is_string()) return false;
    for (const char* a : allowed)
        if (value.get_ref<const std::string&>() == a) return true;
    return false;
}

// The route at which each kind of evidence is practised.
const char* route_of_evidence(const std::string& evidence_kind) {
    if (evidence_kind == "journal_trade") return "journal";
    if (evidence_kind == "replay_session") return "replay";
    // Stands for "backtest_run", the one kind left once practicals() has limited the value to
    // kEvidenceKinds.
    return "backtest";
}

// An absent key, a value that is no array and an empty array all count as the same fault for the
// callers.
bool non_empty_list(const ojson& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_array() && !it->empty();
}

// The items of an optional list of ids as texts (an item that is no text keeps its JSON form, so
// that it names nothing).
std::vector<std::string> id_list(const ojson& object, const char* key) {
    std::vector<std::string> out;
    const auto it = object.find(key);
    // Absent and null both mean that no ids are given, which is not a fault here.
    if (it == object.end() || it->is_null()) return out;
    if (!it->is_array()) {
        // A lone value counts as a list of one, so a malformed field still reaches the caller's
        // lookup instead of passing as an empty list.
        out.push_back(detail::message_text(*it));
        return out;
    }
    for (const auto& item : *it) out.push_back(detail::message_text(item));
    return out;
}

// Checks one guide and stops at the first fault, so the order of the checks decides which message
// is reported. The id sets fill up as the sections are read, so each guide needs a fresh instance.
class GuideValidator {
public:
    void run(const ojson& guide) {
        const auto schema = guide.is_object() ? guide.find("schema_version") : guide.end();
        // The tests run from left to right, and schema is dereferenced only once it is known to
        // point at a value. JSON numbers compare by value, so 1.0 is accepted like 1.
        if (!guide.is_object() || schema == guide.end() || !schema->is_number() || *schema != 1)
            guide_fault("schema_version de herramientas no soportado");
        require_text(guide, "content_version", "content_version");
        // The order matters: glossary proves that every entry is an object with a text id and
        // sources fills source_ids_, and glossary_sources relies on both. Diagnostic questions
        // register their ids before the mission tasks, so a clash between them is reported on the
        // task.
        diagnostic(guide);
        glossary(guide);
        sources(guide);
        glossary_sources(guide);
        missions(guide);
        practicals(guide);
    }

private:
    // Shared by diagnostic questions and mission tasks. The owner only gives error messages a name
    // until the activity's own id is known. Repeated ids are not checked here: the caller adds the
    // id to activity_ids_ after this returns.
    void activity(const ojson& a, const std::string& owner) {
        if (!a.is_object()) guide_fault("actividad inválida en " + owner);
        const std::string& id = require_text(a, "id", owner + ".activity.id");
        const auto type = a.find("type");
        if (type == a.end() || !detail::is_activity_type(*type)) guide_fault("tipo de actividad no soportado: " + id);
        require_text(a, "prompt", id + ".prompt");
        if (!a.contains("correct_answer")) guide_fault("actividad sin respuesta correcta: " + id);
        // A type without options is checked as a numeric one and is then finished; the option
        // rules below do not apply to it.
        if (!detail::has_options(*type)) {
            detail::check_numeric_activity(a, id);
            return;
        }
        const auto options = a.find("options");
        if (options == a.end() || !options->is_array() || options->size() < 2)
            guide_fault("actividad sin opciones suficientes: " + id);
        // Option by option (object, id, label), then repeats.
        std::vector<std::string> ids;
        for (const auto& option : *options) {
            if (!option.is_object()) guide_fault("opción inválida: " + id);
            ids.push_back(require_text(option, "id", id + ".option.id"));
            require_text(option, "label", id + ".option.label");
        }
        // A set drops repeats, so a smaller size reveals them: the ids a, b, a give a set of 2
        // against a list of 3.
        if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size())
            guide_fault("opciones duplicadas: " + id);
        // Comes last because the answer is checked against the collected option ids.
        detail::check_option_answer(a, id, ids);
    }

    void diagnostic(const ojson& guide) {
        const auto d = guide.find("diagnostic");
        if (d == guide.end() || !d->is_object()) guide_fault("diagnóstico ausente");
        if (!non_empty_list(*d, "questions")) guide_fault("diagnóstico sin preguntas");
        for (const auto& q : (*d)["questions"]) {
            activity(q, "diagnostic");
            // activity has already proved that the id is a text, which get_ref needs.
            const std::string& id = q["id"].get_ref<const std::string&>();
            if (!activity_ids_.insert(id).second) guide_fault("actividad duplicada: " + id);
            require_text(q, "course_id", id + ".course_id");
        }
    }

    void glossary(const ojson& guide) {
        if (!non_empty_list(guide, "glossary")) guide_fault("glosario vacío");
        const ojson& entries = guide["glossary"];
        // Counted by index because an entry that is no object has no id to report; the third entry
        // is named glossary[2].
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ojson& e = entries[i];
            if (!e.is_object()) guide_fault("término inválido: glossary[" + std::to_string(i) + "]");
            const std::string& id = require_text(e, "id", "glossary.id");
            if (!term_ids_.insert(id).second) guide_fault("término duplicado: " + id);
            require_text(e, "term", id + ".term");
            require_text(e, "definition", id + ".definition");
            // Only the presence of the list is checked here; validate_references looks up each
            // course.
            if (!non_empty_list(e, "course_ids")) guide_fault("término sin curso: " + id);
        }
    }

    void sources(const ojson& guide) {
        const auto catalog = guide.find("source_catalog");
        // The catalogue is optional. Without it source_ids_ stays empty, so a glossary entry that
        // cites a source fails in glossary_sources.
        if (catalog == guide.end()) return;
        if (!catalog->is_object()) guide_fault("catálogo de fuentes inválido");
        for (const auto& [key, source] : catalog->items()) {
            // The id of a source is its key in the map, not a field, so require_text cannot check
            // it and blank keys are refused here.
            if (common::strip(key).empty()) guide_fault("campo obligatorio vacío: source.id");
            if (!source.is_object()) guide_fault("fuente inválida: " + key);
            require_text(source, "label", key + ".label");
            const std::string& url = require_text(source, "url", key + ".url");
            if (url.rfind("https://", 0) != 0) guide_fault("la fuente debe usar HTTPS: " + key);
            source_ids_.insert(key);
        }
    }

    void glossary_sources(const ojson& guide) {
        for (const auto& e : guide["glossary"]) {
            // Collects all unknown ids of the entry before failing. The set sorts them and drops
            // repeats, so b, a, b is reported as a, b whatever the file order.
            std::set<std::string> unknown;
            for (const auto& id : id_list(e, "source_ids"))
                if (!source_ids_.count(id)) unknown.insert(id);
            if (!unknown.empty())
                guide_fault("fuente desconocida en " + e["id"].get<std::string>() + ": " +
                            common::py_repr_list({unknown.begin(), unknown.end()}));
        }
    }

    void missions(const ojson& guide) {
        if (!non_empty_list(guide, "field_missions")) guide_fault("misiones de campo vacías");
        const ojson& missions = guide["field_missions"];
        for (std::size_t i = 0; i < missions.size(); ++i) {
            const ojson& m = missions[i];
            if (!m.is_object()) guide_fault("misión inválida: field_missions[" + std::to_string(i) + "]");
            const std::string& id = require_text(m, "id", "mission.id");
            if (!mission_ids_.insert(id).second) guide_fault("misión duplicada: " + id);
            require_text(m, "title", id + ".title");
            require_text(m, "course_id", id + ".course_id");
            // A mission may leave out its kind, but one that is present must be in the list; an
            // explicit null fails, being no string.
            if (const auto kind = m.find("kind"); kind != m.end() && !one_of(*kind, kMissionKinds))
                guide_fault("tipo de misión inválido: " + id);
            const auto route = m.find("practice_route");
            if (route == m.end() || !one_of(*route, kPracticeRoutes)) guide_fault("ruta de práctica inválida: " + id);
            if (!non_empty_list(m, "tasks")) guide_fault("misión sin tareas: " + id);
            for (const auto& task : m["tasks"]) {
                activity(task, id);
                // Task ids share one set with the diagnostic questions and the tasks of every
                // other mission. The same id in two missions is therefore a fault, although task()
                // looks a task up within its mission.
                const std::string& task_id = task["id"].get_ref<const std::string&>();
                if (!activity_ids_.insert(task_id).second) guide_fault("actividad duplicada: " + task_id);
            }
        }
    }

    void practicals(const ojson& guide) {
        if (!non_empty_list(guide, "practical_projects")) guide_fault("proyectos prácticos vacíos");
        const ojson& projects = guide["practical_projects"];
        for (std::size_t i = 0; i < projects.size(); ++i) {
            const ojson& p = projects[i];
            if (!p.is_object())
                guide_fault("proyecto práctico inválido: practical_projects[" + std::to_string(i) + "]");
            const std::string& id = require_text(p, "id", "practical.id");
            if (!practical_ids_.insert(id).second) guide_fault("proyecto práctico duplicado: " + id);
            // The course and the graduation mission are only proved to be texts here;
            // validate_references resolves them.
            for (const char* key : {"title", "summary", "instructions", "course_id", "graduation_mission_id"})
                require_text(p, key, id + "." + key);
            const auto evidence = p.find("evidence_kind");
            // Evidence and route are each checked against their own list. That the two belong
            // together is checked in validate_references.
            if (evidence == p.end() || !one_of(*evidence, kEvidenceKinds))
                guide_fault("tipo de evidencia práctica inválido: " + id);
            const auto route = p.find("practice_route");
            if (route == p.end() || !one_of(*route, kPracticeRoutes))
                guide_fault("ruta de proyecto práctico inválida: " + id);
            if (!non_empty_list(p, "requirements")) guide_fault("proyecto práctico sin requisitos: " + id);
            const ojson& requirements = p["requirements"];
            // Requirements are plain texts rather than objects, so each item is tested directly
            // and named by its position.
            for (std::size_t r = 0; r < requirements.size(); ++r) {
                if (!detail::is_required_text(requirements[r]))
                    guide_fault("campo obligatorio vacío: " + id + ".requirements[" + std::to_string(r) + "]");
            }
            const auto prompts = p.find("reflection_prompts");
            if (prompts == p.end() || !prompts->is_object()) guide_fault("reflexión práctica inválida: " + id);
            // All three prompts are required; further keys in the object are not looked at.
            for (const char* key : kReflectionKeys) require_text(*prompts, key, id + ".reflection_prompts." + key);
        }
    }

    // Each set is its own id space, so a mission and a practical project may share an id without a
    // fault.
    std::unordered_set<std::string> activity_ids_, term_ids_, source_ids_, mission_ids_, practical_ids_;
};

}  // namespace

// The parameter is moved into locale_, so the body must build the path from the member and not
// from the parameter.
LearningToolkit::LearningToolkit(std::string locale, std::optional<fs::path> content_root)
    : locale_(std::move(locale)), content_root_(content_root ? *content_root : default_content_root()) {
    const fs::path path = content_root_ / locale_ / kFieldGuideFileName;
    if (!fs::is_regular_file(path)) guide_fault("herramientas educativas no encontradas: " + path.string());
    guide_ = detail::read_content_file(path, "herramientas educativas ilegibles: ");
    // Must run before anything below reads guide_, since those lines take the required keys and
    // their types for granted.
    GuideValidator().run(guide_);
    content_version_ = guide_["content_version"].get<std::string>();
    // Filled in after validation so that sources() can read the key through the const operator[],
    // which must not be used on a missing key.
    if (!guide_.contains("source_catalog")) guide_["source_catalog"] = ojson::object();

    const ojson& missions = guide_["field_missions"];
    // The maps hold positions, not pointers, so they stay right when the toolkit is copied or
    // moved. A task stored as 0 under a mission stored as 2 is found at
    // field_missions[2].tasks[0].
    for (std::size_t i = 0; i < missions.size(); ++i) {
        const std::string id = missions[i]["id"].get<std::string>();
        mission_index_.emplace(id, i);
        auto& tasks = task_index_[id];
        const ojson& list = missions[i]["tasks"];
        for (std::size_t t = 0; t < list.size(); ++t) tasks.emplace(list[t]["id"].get<std::string>(), t);
    }
    const ojson& projects = guide_["practical_projects"];
    for (std::size_t i = 0; i < projects.size(); ++i) practical_index_.emplace(projects[i]["id"].get<std::string>(), i);
}

// Relies on the constructor's checks for every required key it reads. Apart from the diagnostic,
// where the missing course is named, the messages name the entry that holds the bad reference.
void LearningToolkit::validate_references(const LearningCatalog& catalog) const {
    for (const auto& q : guide_["diagnostic"]["questions"]) {
        const std::string course = q["course_id"].get<std::string>();
        if (!catalog.has_course(course)) guide_fault("curso diagnóstico inexistente: " + course);
    }
    for (const auto& e : guide_["glossary"]) {
        const std::string id = e["id"].get<std::string>();
        for (const auto& course : id_list(e, "course_ids"))
            if (!catalog.has_course(course)) guide_fault("curso de glosario inexistente: " + id);
        // This list is optional: id_list returns nothing for an absent one and the loop is
        // skipped.
        for (const auto& lesson : id_list(e, "related_lesson_ids"))
            if (!catalog.has_lesson(lesson)) guide_fault("lección de glosario inexistente: " + id);
    }
    for (const auto& m : guide_["field_missions"]) {
        const std::string id = m["id"].get<std::string>();
        if (!catalog.has_course(m["course_id"].get<std::string>())) guide_fault("curso de misión inexistente: " + id);
        for (const auto& lesson : id_list(m, "prerequisite_lesson_ids"))
            if (!catalog.has_lesson(lesson)) guide_fault("prerrequisito de misión inexistente: " + id);
    }
    for (const auto& p : guide_["practical_projects"]) {
        const std::string id = p["id"].get<std::string>();
        const std::string course = p["course_id"].get<std::string>();
        if (!catalog.has_course(course)) guide_fault("curso de proyecto práctico inexistente: " + id);
        // The graduation mission is looked up among this guide's own missions, not in the
        // catalogue.
        const ojson* graduation = find_mission(p["graduation_mission_id"].get<std::string>());
        if (!graduation) guide_fault("graduación de proyecto práctico inexistente: " + id);
        // A mission without a kind yields null here, which differs from "campaign_final", so it is
        // refused as a graduation.
        if (graduation->value("kind", ojson()) != "campaign_final")
            guide_fault("prerrequisito práctico no es graduación: " + id);
        if ((*graduation)["course_id"] != course) guide_fault("curso y graduación práctica no coinciden: " + id);
        // The evidence decides the route: a project with "replay_session" evidence must have
        // "replay" as its practice route.
        if (p["practice_route"] != route_of_evidence(p["evidence_kind"].get<std::string>()))
            guide_fault("ruta y evidencia práctica no coinciden: " + id);
    }
}

// The questions are replaced inside the copy, so guide_ keeps the answers that
// diagnostic_questions hands out for grading.
ojson LearningToolkit::diagnostic() const {
    ojson copy = guide_["diagnostic"];
    for (auto& q : copy["questions"]) q = public_activity(q);
    return copy;
}

std::vector<ojson> LearningToolkit::diagnostic_questions() const {
    const ojson& questions = guide_["diagnostic"]["questions"];
    return {questions.begin(), questions.end()};
}

ojson LearningToolkit::glossary() const { return guide_["glossary"]; }
ojson LearningToolkit::sources() const { return guide_["source_catalog"]; }
ojson LearningToolkit::missions() const { return guide_["field_missions"]; }
ojson LearningToolkit::practicals() const { return guide_["practical_projects"]; }

// Returns null for an unknown id. The pointer leads into guide_, so it is valid only as long as
// this toolkit lives. The key is built as a std::string because the map's find takes its own key
// type.
const ojson* LearningToolkit::find_mission(std::string_view mission_id) const {
    const auto it = mission_index_.find(std::string(mission_id));
    return it == mission_index_.end() ? nullptr : &guide_["field_missions"][it->second];
}

const ojson* LearningToolkit::find_practical(std::string_view practical_id) const {
    const auto it = practical_index_.find(std::string(practical_id));
    return it == practical_index_.end() ? nullptr : &guide_["practical_projects"][it->second];
}

// The copy keeps the tasks as the guide holds them, correct_answer included; public_mission is the
// step that replaces them with public copies.
ojson LearningToolkit::mission(std::string_view mission_id) const {
    const ojson* found = find_mission(mission_id);
    if (!found) throw LearningContentNotFoundError("misión no encontrada: " + std::string(mission_id));
    return *found;
}

ojson LearningToolkit::practical(std::string_view practical_id) const {
    const ojson* found = find_practical(practical_id);
    if (!found) throw LearningContentNotFoundError("proyecto práctico no encontrado: " + std::string(practical_id));
    return *found;
}

// An unknown mission and an unknown task end in the same error, which names only the task.
ojson LearningToolkit::task(std::string_view mission_id, std::string_view task_id) const {
    const auto tasks = task_index_.find(std::string(mission_id));
    if (tasks != task_index_.end()) {
        const auto it = tasks->second.find(std::string(task_id));
        // at() finds the mission because the constructor fills mission_index_ and task_index_ from
        // the same ids.
        if (it != tasks->second.end())
            return guide_["field_missions"][mission_index_.at(std::string(mission_id))]["tasks"][it->second];
    }
    throw LearningContentNotFoundError("tarea no encontrada en la misión: " + std::string(task_id));
}

// Works on any JSON value: without a list of tasks the result is a plain copy. The argument itself
// is not changed.
ojson public_mission(const ojson& mission) {
    ojson copy = mission;
    if (copy.is_object() && copy.contains("tasks") && copy["tasks"].is_array()) {
        for (auto& task : copy["tasks"]) task = public_activity(task);
    }
    return copy;
}

}  // namespace corvane::learning
