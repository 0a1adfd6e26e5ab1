/*
 * Loads the course content of one locale, checks it, and serves lookups and answer-free copies of
 * it. The constructor drives the load: it merges the two files, runs the validator over the
 * result, then builds position indexes without checking shapes again, so validation has to come
 * first. Lessons are stored a second time with their course and module fields added, and lesson
 * and activity lookups read from that list. The free functions at the end hold no state; they
 * strip answers and give options an order derived from the activity id.
 */
#include "corvane_backtester/learning/catalog.hpp"

#include <functional>
#include <set>
#include <unordered_set>

#include "corvane_backtester/common/digest.hpp"
#include "corvane_backtester/learning/content_rules.hpp"
#include "corvane_backtester/learning/seeded_random.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::learning {

namespace fs = std::filesystem;
using detail::require_text;

namespace {

// Counts the first shuffle too, so at most 7 more follow; the bound keeps the loop in
// shuffled_options finite.
constexpr int kMaxOrderingShuffles = 8;

[[noreturn]] void catalog_fault(const std::string& message) { throw LearningCatalogError(message); }

std::string index_text(std::size_t i) { return "[" + std::to_string(i) + "]"; }

// Walks the merged catalogue depth-first in file order; stops at the first fault.
class CatalogValidator {
public:
    // The walk over the courses fills lesson_ids_ and lessons_, so the two prerequisite passes
    // must come after it; that is also why a lesson may name a prerequisite that appears later.
    // The id sets are not cleared, so each run needs a fresh validator.
    void run(const ojson& catalog) {
        const auto schema = catalog.is_object() ? catalog.find("schema_version") : catalog.end();
        // Json numbers compare by value, so 1.0 passes as well as 1.
        if (!catalog.is_object() || schema == catalog.end() || !schema->is_number() || *schema != 1)
            catalog_fault("schema_version educativo no soportado");
        require_text(catalog, "content_version", "content_version");
        const auto courses = catalog.find("courses");
        if (courses == catalog.end() || !courses->is_array() || courses->empty())
            catalog_fault("el catálogo debe declarar al menos un curso");
        for (std::size_t i = 0; i < courses->size(); ++i) course((*courses)[i], i);
        prerequisites_exist();
        no_cycles();
    }

private:
    void course(const ojson& c, std::size_t i) {
        if (!c.is_object()) catalog_fault("curso inválido: courses" + index_text(i));
        const std::string& id = require_text(c, "id", "course.id");
        // Ids are unique over the merged catalogue: an advanced course that repeats the id of a
        // main one fails here.
        if (!course_ids_.insert(id).second) catalog_fault("course.id duplicado: " + id);
        require_text(c, "title", id + ".title");
        const auto modules = c.find("modules");
        if (modules == c.end() || !modules->is_array() || modules->empty()) catalog_fault("curso sin módulos: " + id);
        for (std::size_t k = 0; k < modules->size(); ++k) module((*modules)[k], id, k);
    }

    void module(const ojson& m, const std::string& course_id, std::size_t i) {
        if (!m.is_object()) catalog_fault("módulo inválido: " + course_id + ".modules" + index_text(i));
        const std::string& id = require_text(m, "id", "module.id");
        if (!module_ids_.insert(id).second) catalog_fault("module.id duplicado: " + id);
        require_text(m, "title", id + ".title");
        // A module without a status counts as available and must therefore have lessons.
        bool available = true;
        if (const auto status = m.find("status"); status != m.end()) {
            if (*status == "planned") {
                available = false;
            } else if (*status != "available") {
                catalog_fault("estado de módulo inválido: " + id);
            }
        }
        const auto lessons = m.find("lessons");
        if (lessons != m.end() && !lessons->is_array()) catalog_fault("lessons inválido: " + id);
        const bool empty = lessons == m.end() || lessons->empty();
        if (available && empty) catalog_fault("módulo disponible sin lecciones: " + id);
        // Only an empty module stops here. Lessons listed under a planned module are checked like
        // the others, because the constructor indexes them too.
        if (empty) return;
        for (std::size_t k = 0; k < lessons->size(); ++k) lesson((*lessons)[k], id, k);
    }

    void lesson(const ojson& l, const std::string& module_id, std::size_t i) {
        if (!l.is_object()) catalog_fault("lección inválida: " + module_id + ".lessons" + index_text(i));
        const std::string& id = require_text(l, "id", "lesson.id");
        if (!lesson_ids_.insert(id).second) catalog_fault("lesson.id duplicado: " + id);
        require_text(l, "title", id + ".title");
        auto non_empty_list = [&](const char* key) {
            const auto it = l.find(key);
            return it != l.end() && it->is_array() && !it->empty();
        };
        if (!non_empty_list("objectives")) catalog_fault("lección sin objetivos: " + id);
        if (!non_empty_list("sections")) catalog_fault("lección sin contenido: " + id);
        if (const auto sources = l.find("sources"); sources != l.end()) {
            if (!sources->is_array()) catalog_fault("fuentes inválidas: " + id);
            for (const auto& source : *sources) {
                if (!source.is_object()) catalog_fault("fuente inválida: " + id);
                require_text(source, "label", id + ".source.label");
                const std::string& url = require_text(source, "url", id + ".source.url");
                if (url.rfind("https://", 0) != 0) catalog_fault("la fuente debe usar HTTPS: " + id);
            }
        }
        if (!non_empty_list("activities")) catalog_fault("lección sin actividades: " + id);
        const ojson& activities = l["activities"];
        for (std::size_t k = 0; k < activities.size(); ++k) activity(activities[k], id, k);
        // Added last, so the later passes see only lessons whose id is known to be a non-blank
        // string.
        lessons_.push_back(&l);
    }

    void activity(const ojson& a, const std::string& lesson_id, std::size_t i) {
        if (!a.is_object()) catalog_fault("actividad inválida: " + lesson_id + ".activities" + index_text(i));
        const std::string& id = require_text(a, "id", "activity.id");
        if (!activity_ids_.insert(id).second) catalog_fault("activity.id duplicado: " + id);
        const auto type = a.find("type");
        // A missing type is reported as None, the text message_text gives for null.
        if (type == a.end() || !detail::is_activity_type(*type))
            catalog_fault("tipo de actividad no soportado: " + detail::message_text(type == a.end() ? ojson() : *type));
        require_text(a, "prompt", id + ".prompt");
        if (!a.contains("correct_answer")) catalog_fault("actividad sin respuesta correcta: " + id);
        // Numeric answers are checked against their tolerance, and an options list on such an
        // activity is not looked at.
        if (!detail::has_options(*type)) {
            detail::check_numeric_activity(a, id);
            return;
        }
        const auto options = a.find("options");
        if (options == a.end() || !options->is_array() || options->size() < 2)
            catalog_fault("actividad sin opciones suficientes: " + id);
        // All option ids first, then repeats, then the labels.
        std::vector<std::string> ids;
        for (const auto& option : *options) {
            if (!option.is_object()) catalog_fault("campo obligatorio vacío: " + id + ".option");
            ids.push_back(require_text(option, "id", id + ".option.id"));
        }
        // The set drops repeats: ids a, b, a give 2 entries against 3 listed, which is a fault.
        if (std::set<std::string>(ids.begin(), ids.end()).size() != ids.size())
            catalog_fault("opciones duplicadas: " + id);
        for (const auto& option : *options) require_text(option, "label", id + ".option.label");
        detail::check_option_answer(a, id, ids);
    }

    // Prerequisite ids as listed; a list is required where the key is present.
    static const ojson* prerequisite_list(const ojson& l) {
        const auto it = l.find("prerequisite_lesson_ids");
        // Null means the key is absent; a present but empty list comes back as a pointer to that
        // empty list.
        if (it == l.end()) return nullptr;
        if (!it->is_array()) catalog_fault("prerrequisitos inválidos: " + l["id"].get<std::string>());
        return &*it;
    }

    void prerequisites_exist() {
        for (const ojson* l : lessons_) {
            const ojson* prerequisites = prerequisite_list(*l);
            if (!prerequisites) continue;
            for (const auto& p : *prerequisites) {
                // The string test comes first because get would throw a json type error, not a
                // catalogue fault, on a number or null.
                if (!p.is_string() || !lesson_ids_.count(p.get<std::string>()))
                    catalog_fault("prerrequisito inexistente en " + (*l)["id"].get<std::string>() + ": " +
                                  detail::message_text(p));
            }
        }
    }

    // Each lesson is unseen, on the current path, or finished. Meeting one that is on the path
    // closes a cycle: with A requiring B and B requiring A, the visit pushes A, then B, then finds
    // A on the path and names it. The explicit stack keeps a long chain of prerequisites from
    // using up the call stack.
    void no_cycles() {
        std::unordered_map<std::string, const ojson*> by_id;
        // Holds each lesson by id, so by_id.at below cannot miss once prerequisites_exist has
        // passed.
        for (const ojson* l : lessons_) by_id.emplace((*l)["id"].get<std::string>(), l);
        std::unordered_set<std::string> on_path;
        std::unordered_set<std::string> finished;
        // Iterative depth-first visit: each frame is a lesson and the next prerequisite to follow.
        struct Frame {
            const ojson* lesson;
            std::size_t next;
        };
        for (const ojson* start : lessons_) {
            // Already visited as a prerequisite of an earlier start; on_path is empty again
            // whenever a new start begins.
            if (finished.count((*start)["id"].get<std::string>())) continue;
            std::vector<Frame> stack{{start, 0}};
            on_path.insert((*start)["id"].get<std::string>());
            while (!stack.empty()) {
                // This reference dies at the push_back or pop_back below, so it is fetched anew on
                // each turn and must not be used after either.
                Frame& top = stack.back();
                const ojson* prerequisites = prerequisite_list(*top.lesson);
                if (!prerequisites || top.next >= prerequisites->size()) {
                    // Copied before the frame is popped. The lesson leaves the path only once its
                    // whole prerequisite list has been followed.
                    const std::string id = (*top.lesson)["id"].get<std::string>();
                    on_path.erase(id);
                    finished.insert(id);
                    stack.pop_back();
                    continue;
                }
                // The position advances before the child is pushed, so this frame resumes at its
                // following prerequisite when the child is done.
                const std::string next_id = (*prerequisites)[top.next++].get<std::string>();
                if (on_path.count(next_id)) catalog_fault("ciclo de prerrequisitos detectado en: " + next_id);
                // A shared prerequisite is no cycle: if B and C both require D, the second arrival
                // at D ends here.
                if (finished.count(next_id)) continue;
                on_path.insert(next_id);
                stack.push_back({by_id.at(next_id), 0});
            }
        }
    }

    // One set per kind, so a course and a lesson may carry the same id.
    std::unordered_set<std::string> course_ids_, module_ids_, lesson_ids_, activity_ids_;
    // Points into the catalogue given to run, which must stay alive and unchanged while the passes
    // work.
    std::vector<const ojson*> lessons_;
};

// catalog.json with advanced_catalog.json merged in when it exists.
ojson read_merged_catalog(const fs::path& folder) {
    const fs::path main_path = folder / kCatalogFileName;
    if (!fs::is_regular_file(main_path)) catalog_fault("catálogo educativo no encontrado: " + main_path.string());
    ojson catalog = detail::read_content_file(main_path, "catálogo educativo ilegible: ");
    const fs::path advanced_path = folder / kAdvancedCatalogFileName;
    if (!fs::exists(advanced_path)) return catalog;

    const ojson advanced = detail::read_content_file(advanced_path, "catálogo educativo avanzado ilegible: ");
    // A missing version becomes null. If neither file has one they compare equal here, and the
    // validator then rejects the merged catalogue.
    auto schema_of = [](const ojson& doc) {
        if (!doc.is_object()) return ojson();
        const auto it = doc.find("schema_version");
        return it == doc.end() ? ojson() : *it;
    };
    if (!advanced.is_object() || schema_of(advanced) != schema_of(catalog))
        catalog_fault("schema_version avanzado no soportado");
    const auto extra = advanced.find("courses");
    if (extra == advanced.end() || !extra->is_array() || extra->empty())
        catalog_fault("el catálogo avanzado debe declarar cursos");
    // Both files are read before validation: the main file must have a course list to extend.
    if (!catalog.is_object()) catalog_fault("schema_version educativo no soportado");
    auto courses = catalog.find("courses");
    if (courses == catalog.end() || !courses->is_array()) catalog_fault("el catálogo debe declarar al menos un curso");
    // Advanced courses go after the main ones, and file order follows from that. They can only add
    // whole courses, not modules to an existing one.
    for (const auto& course : *extra) courses->push_back(course);
    // The advanced version replaces the main one without a check of its own; a blank or non-text
    // value is caught when the merged catalogue is validated.
    if (const auto version = advanced.find("content_version"); version != advanced.end() && !version->is_null())
        catalog["content_version"] = *version;
    return catalog;
}

}  // namespace

fs::path default_content_root() { return paths::package_resource_dir() / "learning_content"; }

LearningCatalog::LearningCatalog(std::string locale, std::optional<fs::path> content_root)
    : locale_(std::move(locale)), content_root_(content_root ? *content_root : default_content_root()) {
    // Uses the member because the parameter has been moved from.
    catalog_ = read_merged_catalog(content_root_ / locale_);
    // From here on ids, titles and lists are read without tests, relying on what the validator has
    // established.
    CatalogValidator().run(catalog_);
    content_version_ = catalog_["content_version"].get<std::string>();

    const ojson& courses = catalog_["courses"];
    for (std::size_t c = 0; c < courses.size(); ++c) {
        const ojson& course = courses[c];
        course_index_.emplace(course["id"].get<std::string>(), c);
        for (const auto& module : course["modules"]) {
            const auto lessons = module.find("lessons");
            // A planned module may leave the key out altogether.
            if (lessons == module.end()) continue;
            for (const auto& lesson : *lessons) {
                // The extra fields go on a copy, so catalog_ keeps the lesson as written in the
                // file. A field of the same name in the lesson is overwritten in the copy.
                ojson indexed = lesson;
                indexed["course_id"] = course["id"];
                indexed["course_title"] = course["title"];
                indexed["module_id"] = module["id"];
                indexed["module_title"] = module["title"];
                // Taken before the push, so it is the index this lesson will get. Positions stay
                // valid while lessons_ grows, where pointers would not: the second lesson's first
                // activity gets slot {1, 0}.
                const std::size_t position = lessons_.size();
                lesson_index_.emplace(lesson["id"].get<std::string>(), position);
                const ojson& activities = lesson["activities"];
                for (std::size_t a = 0; a < activities.size(); ++a)
                    activity_index_.emplace(activities[a]["id"].get<std::string>(), ActivitySlot{position, a});
                lessons_.push_back(std::move(indexed));
            }
        }
    }
}

bool LearningCatalog::has_course(std::string_view course_id) const {
    return course_index_.count(std::string(course_id)) != 0;
}

bool LearningCatalog::has_lesson(std::string_view lesson_id) const {
    return lesson_index_.count(std::string(lesson_id)) != 0;
}

// Null for an unknown id. The pointer leads into this catalogue and must not outlive it.
const ojson* LearningCatalog::find_course(std::string_view course_id) const {
    const auto it = course_index_.find(std::string(course_id));
    return it == course_index_.end() ? nullptr : &catalog_["courses"][it->second];
}

const ojson* LearningCatalog::find_lesson(std::string_view lesson_id) const {
    const auto it = lesson_index_.find(std::string(lesson_id));
    return it == lesson_index_.end() ? nullptr : &lessons_[it->second];
}

ojson LearningCatalog::course(std::string_view course_id) const {
    const ojson* found = find_course(course_id);
    if (!found) throw LearningContentNotFoundError("curso no encontrado: " + std::string(course_id));
    return *found;
}

ojson LearningCatalog::lesson(std::string_view lesson_id) const {
    const ojson* found = find_lesson(lesson_id);
    if (!found) throw LearningContentNotFoundError("lección no encontrada: " + std::string(lesson_id));
    return *found;
}

// Two steps: the slot gives the lesson, then the activity within it. The copy still holds the
// correct answer, so it has to pass through public_activity before it is shown.
ActivityEntry LearningCatalog::activity(std::string_view activity_id) const {
    const auto it = activity_index_.find(std::string(activity_id));
    if (it == activity_index_.end())
        throw LearningContentNotFoundError("actividad no encontrada: " + std::string(activity_id));
    const ojson& lesson = lessons_[it->second.lesson];
    return {lesson["id"].get<std::string>(), lesson["activities"][it->second.activity]};
}

// Answers are included; this is not a public copy.
ojson LearningCatalog::raw_payload() const { return catalog_; }

std::vector<ojson> LearningCatalog::lessons() const { return lessons_; }

// ---- Public copies ---------------------------------------------------------------------------

std::uint64_t seed_from_text(std::string_view text) {
    const std::string hex = common::sha256_hex(text);
    // 16 hex digits are 64 bits, the most a 64-bit seed can hold; a prefix of 00000000000000ff
    // gives 255.
    return std::stoull(hex.substr(0, 16), nullptr, 16);
}

std::uint64_t option_shuffle_seed(std::string_view activity_id) { return seed_from_text(activity_id); }

ojson shuffled_options(const ojson& activity) {
    const auto options = activity.find("options");
    if (options == activity.end() || !options->is_array()) return ojson::array();
    if (options->size() < 2) return *options;
    const auto id = activity.find("id");
    // An id that is not text is hashed as its message text, so the number 7 and the string "7"
    // give the same order.
    const std::string seed_text = id == activity.end() ? std::string() : detail::message_text(*id);
    SeededRandom random(option_shuffle_seed(seed_text));
    std::vector<ojson> order(options->begin(), options->end());
    random.shuffle(order);

    const auto type = activity.find("type");
    const auto answer = activity.find("correct_answer");
    if (type != activity.end() && *type == "ordering" && answer != activity.end()) {
        // Compares the ids in their current order with the answer list. An option without an id
        // counts as null, which cannot equal an id string.
        auto solved = [&] {
            ojson ids = ojson::array();
            for (const auto& option : order)
                ids.push_back(option.is_object() && option.contains("id") ? option["id"] : ojson());
            return ids == *answer;
        };
        // Starts at 1 for the shuffle already done. The same generator carries on rather than
        // being seeded again, which would repeat the same random sequence; the result stays
        // reproducible.
        for (int shuffles = 1; shuffles < kMaxOrderingShuffles && solved(); ++shuffles) random.shuffle(order);
    }
    ojson out = ojson::array();
    for (auto& option : order) out.push_back(std::move(option));
    return out;
}

ojson public_activity(const ojson& activity) {
    ojson copy = activity;
    // Erasing by key throws on a json value that is not an object, so other values go back
    // unchanged.
    if (!copy.is_object()) return copy;
    // The shuffle reads the original activity, since an ordering one needs its correct_answer for
    // the comparison.
    if (detail::has_options(copy.value("type", ojson())) && copy.contains("options") && copy["options"].is_array())
        copy["options"] = shuffled_options(activity);
    // Erasing an absent key does nothing. Any new field that gives the answer away must be added
    // to this list, or it stays in the public copy.
    for (const char* hidden : {"correct_answer", "feedback_correct", "feedback_incorrect", "explanation"})
        copy.erase(hidden);
    return copy;
}

ojson public_lesson(const ojson& lesson) {
    ojson copy = lesson;
    // Lesson fields other than the activities are copied as they are.
    if (copy.is_object() && copy.contains("activities") && copy["activities"].is_array()) {
        for (auto& activity : copy["activities"]) activity = public_activity(activity);
    }
    return copy;
}

}  // namespace corvane::learning
