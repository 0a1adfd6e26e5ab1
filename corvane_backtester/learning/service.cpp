/*
 * Grades answers, records progress and builds the JSON payloads for lessons, glossary, diagnostic
 * and field missions. Content comes from the const catalogue and toolkit, while progress is read
 * and written through the store, which is why methods marked const can still record. A lesson or
 * mission attempt runs in a fixed order: find the content, check the prerequisites, grade, record;
 * a locked item or a malformed answer therefore throws before the store is written. The catalogue
 * payload is cached against the store's revision, and the course and progress payloads are cut
 * from it.
 */
#include "corvane_backtester/learning/service.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_map>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/learning/content_rules.hpp"

namespace corvane::learning {

namespace {

constexpr const char* kReasonResume = "Ya la empezaste — retómala justo donde la dejaste.";
constexpr const char* kReasonDiagnostic =
    "Tu diagnóstico señaló esta campaña como el mejor frente para reforzar ahora.";
constexpr const char* kReasonFirst = "Es la primera lección disponible de tu ruta actual.";
// The feedback texts stand in when an activity or task has none of its own, or holds null there.
constexpr const char* kFeedbackCorrect = "Respuesta correcta.";
constexpr const char* kFeedbackIncorrect = "Revísalo e inténtalo nuevamente.";
constexpr const char* kMissionFeedbackIncorrect = "Revisa el briefing e inténtalo nuevamente.";
constexpr const char* kDefaultMissionIcon = "⚔️";

using ProgressByLesson = std::unordered_map<std::string, ProgressRecord>;

// One read into a map lets a payload look up many ids without asking the store for each. emplace
// leaves an existing key alone, so of two records with one id the first would be kept.
ProgressByLesson progress_by_id(const std::vector<ProgressRecord>& records) {
    ProgressByLesson out;
    for (const auto& r : records) out.emplace(r.id, r);
    return out;
}

// An id without a record gets empty_progress, so the payload code needs no separate branch for
// something not yet started.
ProgressRecord progress_or_empty(const ProgressByLesson& progress, const std::string& id) {
    const auto it = progress.find(id);
    return it == progress.end() ? empty_progress(id) : it->second;
}

// The same test as prerequisites_mastered, but on a map read beforehand, for payloads that check
// many holders. A missing or empty list means unlocked; a prerequisite that was started but not
// mastered counts as unmet, as does an id that is not a text.
bool all_mastered(const ojson& holder, const ProgressByLesson& progress) {
    const auto it = holder.find("prerequisite_lesson_ids");
    if (it == holder.end() || !it->is_array()) return true;
    for (const auto& id : *it) {
        if (!id.is_string()) return false;
        const auto found = progress.find(id.get<std::string>());
        if (found == progress.end() || found->second.status != kStatusMastered) return false;
    }
    return true;
}

// Python round(100 * part / whole, 1), 0.0 for an empty whole.
double percent_one_decimal(std::size_t part, std::size_t whole) {
    // The guard avoids 0/0, which would put NaN in the payload. With 1 of 3 the value is
    // 33.333..., given as 33.3.
    if (whole == 0) return 0.0;
    return common::py_round(static_cast<double>(part) / static_cast<double>(whole) * 100.0, 1);
}

// A display `order`: its number, 0 when absent or not a number.
double order_of(const ojson& object) {
    // An item without an order counts as 0 and so sorts ahead of one with order 1.
    const auto it = object.find("order");
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Positions of `items` sorted by their `order`, ties in their own order.
std::vector<std::size_t> by_order(const ojson& items) {
    // Sorts positions instead of the items, so the JSON is neither copied nor moved. Orders 2, 1,
    // 1 give positions 1, 2, 0: the two equal ones keep their places relative to each other.
    std::vector<std::size_t> idx(items.size());
    for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = i;
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return order_of(items[a]) < order_of(items[b]); });
    return idx;
}

std::vector<std::string> required_ids(const ojson& activities) {
    // The ids that travel with an attempt to the store, and that fill the rank test's pool. An
    // activity marked as not required is graded like the others but is left out here.
    std::vector<std::string> out;
    for (const auto& a : activities)
        if (detail::activity_required(a)) out.push_back(a["id"].get<std::string>());
    return out;
}

ojson text_or(const ojson& object, const char* key, const char* fallback) {
    // An explicit null counts as absent and takes the fallback; an empty text that is present is
    // kept.
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? ojson(fallback) : *it;
}

ojson value_or(const ojson& object, const char* key, ojson fallback) {
    // Unlike text_or, a null that is present is returned as it is; just a missing key takes the
    // fallback.
    const auto it = object.find(key);
    return it == object.end() ? fallback : *it;
}

std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

// Maximal runs of a-z and 0-9 of a search key.
std::vector<std::string> search_tokens(const std::string& key) {
    std::vector<std::string> tokens;
    std::string current;
    for (const char c : key) {
        // Works on bytes, which is enough because the key is already folded and stripped of marks.
        // Any other byte, including those of a non-ASCII character, ends the token: "stop-loss 2"
        // gives "stop", "loss" and "2".
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            current.push_back(c);
        } else if (!current.empty()) {
            tokens.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next token
            // is built in it.
            current.clear();
        }
    }
    // A token that runs to the end of the key has no separator after it to close it.
    if (!current.empty()) tokens.push_back(std::move(current));
    return tokens;
}

std::string text_value(const ojson& object, const char* key) {
    // A missing key and a value of another type both read as an empty text, so callers can search
    // or sort by the result without checking it.
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// ---- Grading ---------------------------------------------------------------------------------

bool grade_answer(const ojson& activity, const ojson& answer) {
    // Two kinds of failure are kept apart: an answer of the wrong shape throws
    // LearningAnswerError, while a well-formed wrong answer returns false. An option id that the
    // activity does not offer is well formed, so it is just wrong.
    const ojson type = value_or(activity, "type", ojson());
    const ojson correct = value_or(activity, "correct_answer", ojson());
    auto list_of_texts = [&] {
        if (!answer.is_array()) return false;
        // all_of is true for an empty array, so an empty list passes as well formed and is then
        // graded like another answer.
        return std::all_of(answer.begin(), answer.end(), [](const ojson& v) { return v.is_string(); });
    };
    if (type == "single_choice") {
        if (!answer.is_string()) throw LearningAnswerError("la respuesta debe ser una opción");
        return answer == correct;
    }
    if (type == "multiple_choice") {
        if (!list_of_texts()) throw LearningAnswerError("la respuesta debe ser una lista de opciones");
        // The choices are compared as sets, so their order does not matter: ["b", "a"] matches
        // ["a", "b"].
        std::set<std::string> given;
        // A repeated choice is wrong at once. Without this test ["a", "a"] would collapse to one
        // element and match an expected "a".
        for (const auto& v : answer)
            if (!given.insert(v.get<std::string>()).second) return false;
        std::set<std::string> expected;
        if (correct.is_array())
            for (const auto& v : correct)
                if (v.is_string()) expected.insert(v.get<std::string>());
        return given == expected;
    }
    if (type == "ordering") {
        if (!list_of_texts()) throw LearningAnswerError("la respuesta debe ser una lista ordenada");
        // JSON arrays are equal when they have the same length and the same element at each
        // position, so one swapped pair makes the whole ordering wrong; there is no partial
        // credit.
        return answer == correct;
    }
    if (type == "numeric") {
        // A boolean is refused explicitly, so true can't pass as the number 1.
        const auto value = answer.is_boolean() ? std::nullopt : detail::to_number(answer);
        if (!value) throw LearningAnswerError("la respuesta debe ser numérica");
        // to_number accepts "inf" and "nan" as numeric texts; they are turned away here as
        // malformed and never reach the comparison.
        if (!std::isfinite(*value)) throw LearningAnswerError("la respuesta debe ser un número finito");
        const auto expected = detail::to_number(correct);
        // If the activity's own answer can't be read as a number, the learner's answer is graded
        // wrong and no error is raised.
        if (!expected) return false;
        double tolerance = 0.0;
        if (const auto t = activity.find("tolerance"); t != activity.end()) {
            // An absent, unreadable, negative or NaN tolerance leaves 0, which asks for exact
            // equality.
            if (const auto v = detail::to_number(*t); v && *v > 0) tolerance = *v;
        }
        // Both ends count: with an expected 10 and a tolerance of 0.5, 9.5 and 10.5 are correct
        // and 10.6 is not.
        return std::fabs(*value - *expected) <= tolerance;
    }
    throw LearningAnswerError("tipo de actividad desconocido: " + detail::message_text(type));
}

// ---- Construction ----------------------------------------------------------------------------

LearningService::LearningService(std::shared_ptr<const LearningCatalog> catalog, std::shared_ptr<LearningStore> store,
                                 std::shared_ptr<const LearningToolkit> toolkit)
    : catalog_(std::move(catalog)), store_(std::move(store)), toolkit_(std::move(toolkit)) {
    // Without a toolkit from the caller, one is made for the catalogue's locale, so the later
    // methods can use toolkit_ without a null check. The catalogue gets no such fallback and must
    // be given.
    if (!toolkit_) toolkit_ = std::make_shared<const LearningToolkit>(catalog_->locale());
    // Runs after the fallback, so a supplied toolkit and a default one are both checked against
    // this catalogue. An exception from it ends the construction.
    toolkit_->validate_references(*catalog_);
}

// ---- Lessons ---------------------------------------------------------------------------------

bool LearningService::prerequisites_mastered(const ojson& holder) const {
    // Asks the store for each prerequisite and stops at the first that is not mastered. Suited to
    // a single lesson or mission; payloads that list many use all_mastered on one read instead.
    const auto it = holder.find("prerequisite_lesson_ids");
    if (it == holder.end() || !it->is_array()) return true;
    for (const auto& id : *it) {
        const auto record = store_->get_progress(id.get<std::string>());
        if (!record || record->status != kStatusMastered) return false;
    }
    return true;
}

bool LearningService::lesson_unlocked(std::string_view lesson_id) const {
    // An unknown id throws instead of returning false, so callers can tell a missing lesson from a
    // locked one.
    const ojson* lesson = catalog_->find_lesson(lesson_id);
    if (!lesson) throw LearningContentNotFoundError("lección no encontrada: " + std::string(lesson_id));
    return prerequisites_mastered(*lesson);
}

ojson LearningService::catalog_payload() const {
    // The revision is taken before the rows are read: a write meanwhile leaves the payload kept
    // under the older revision, and the next call builds it again.
    const std::uint64_t revision = store_->revision();
    std::shared_ptr<const ojson> kept;
    {
        // The lock covers just the copy of a shared_ptr. The large JSON copy is made after it is
        // released, and the pointer keeps that payload alive even if another call replaces the
        // cache meanwhile.
        std::lock_guard lock(catalog_cache_mutex_);
        if (catalog_cache_revision_ == revision) kept = catalog_cache_;
    }
    if (kept) return *kept;
    // Built outside the lock so that readers are not held up by store reads. Two calls may then
    // build at the same time, which costs work but gives each a valid result.
    auto built = std::make_shared<const ojson>(build_catalog_payload());
    {
        std::lock_guard lock(catalog_cache_mutex_);
        // Keeps a slow build from replacing a newer one. If this call began at revision 7 and
        // another has already stored revision 8, 8 <= 7 is false: the cache stays, and this call
        // returns its own payload.
        if (!catalog_cache_ || catalog_cache_revision_ <= revision) {
            catalog_cache_ = built;
            catalog_cache_revision_ = revision;
        }
    }
    return *built;
}

ojson LearningService::build_catalog_payload() const {
    // A single read of the progress serves the status and the unlocked flag of all lessons, so
    // they agree with each other within the payload.
    const ProgressByLesson progress = progress_by_id(store_->list_progress());
    const ojson& catalog = catalog_->catalog_view();

    std::size_t all_available = 0;
    std::size_t all_mastered_count = 0;
    ojson courses = ojson::array();
    for (const auto& course : catalog["courses"]) {
        // Copies the course's fields except modules, which are rebuilt below with lesson summaries
        // in place of full lessons. A new field in the content therefore reaches the payload
        // without a change here; modules are treated the same way.
        ojson course_map = ojson::object();
        for (const auto& [key, value] : course.items())
            if (key != "modules") course_map[key] = value;
        ojson modules = ojson::array();
        std::size_t available = 0;
        std::size_t mastered = 0;
        for (const auto& module : course["modules"]) {
            ojson module_map = ojson::object();
            for (const auto& [key, value] : module.items())
                if (key != "lessons") module_map[key] = value;
            ojson summaries = ojson::array();
            if (const auto lessons = module.find("lessons"); lessons != module.end()) {
                for (const auto& lesson : *lessons) {
                    const std::string id = lesson["id"].get<std::string>();
                    const ProgressRecord record = progress_or_empty(progress, id);
                    ojson summary = ojson::object();
                    summary["id"] = id;
                    summary["title"] = lesson["title"];
                    summary["summary"] = text_or(lesson, "summary", "");
                    summary["duration_minutes"] = value_or(lesson, "duration_minutes", 10);
                    summary["activity_count"] = lesson["activities"].size();
                    summary["status"] = record.status;
                    summary["best_score"] = record.best_score;
                    summary["unlocked"] = all_mastered(lesson, progress);
                    // Locked lessons count as available too, so the percentage is measured against
                    // the whole course and does not drop when a lesson unlocks.
                    ++available;
                    if (record.status == kStatusMastered) ++mastered;
                    summaries.push_back(std::move(summary));
                }
            }
            module_map["lessons"] = std::move(summaries);
            modules.push_back(std::move(module_map));
        }
        course_map["modules"] = std::move(modules);
        course_map["available_lessons"] = available;
        course_map["mastered_lessons"] = mastered;
        course_map["progress_pct"] = percent_one_decimal(mastered, available);
        all_available += available;
        all_mastered_count += mastered;
        courses.push_back(std::move(course_map));
    }

    // The recommendation: the diagnostic's course first, then the rest by order.
    std::optional<std::string> preferred;
    if (const auto diagnostic = store_->latest_diagnostic()) preferred = diagnostic->recommended_course_id;
    // Sorts positions for the recommendation alone; the courses in the payload stay in the
    // catalogue's own order.
    std::vector<std::size_t> course_order = by_order(courses);
    if (preferred) {
        // Moves the diagnostic's course to the front and leaves the others in their order. An id
        // that matches no course changes nothing.
        std::stable_partition(course_order.begin(), course_order.end(),
                              [&](std::size_t i) { return courses[i]["id"] == *preferred; });
    }
    // Stays null when no lesson is both unlocked and unmastered, for instance once everything is
    // mastered. The null also tells the outer loops whether to go on.
    ojson recommended = nullptr;
    for (const std::size_t c : course_order) {
        const ojson& course = courses[c];
        for (const std::size_t m : by_order(course["modules"])) {
            const ojson& module = course["modules"][m];
            for (const auto& summary : module["lessons"]) {
                // The first unlocked, unmastered lesson wins, with modules taken by order and
                // lessons as listed. Being in progress changes the reason shown, not the choice: a
                // lesson not yet started that comes earlier is taken before one in progress
                // further on.
                if (!summary["unlocked"].get<bool>() || summary["status"] == kStatusMastered) continue;
                const bool resume = summary["status"] == kStatusInProgress;
                recommended = ojson::object();
                recommended["course_id"] = course["id"];
                recommended["course_title"] = course["title"];
                recommended["module_title"] = module["title"];
                recommended["lesson_id"] = summary["id"];
                recommended["lesson_title"] = summary["title"];
                recommended["is_resume"] = resume;
                // A lesson in progress gets the resume reason even inside the diagnostic's course.
                // The diagnostic's reason needs the course to match, since the search goes on to
                // other courses when the preferred one has nothing open.
                recommended["reason"] = resume                                      ? kReasonResume
                                        : (preferred && course["id"] == *preferred) ? kReasonDiagnostic
                                                                                    : kReasonFirst;
                break;
            }
            // The break above leaves just the lesson loop; these two checks carry the stop out
            // through the modules and courses, or a later match would overwrite the first.
            if (!recommended.is_null()) break;
        }
        if (!recommended.is_null()) break;
    }

    ojson payload = ojson::object();
    payload["schema_version"] = catalog["schema_version"];
    payload["content_version"] = catalog_->content_version();
    payload["academy"] = value_or(catalog, "academy", nullptr);
    payload["courses"] = std::move(courses);
    payload["recommended_next"] = std::move(recommended);
    ojson summary = ojson::object();
    summary["available_lessons"] = all_available;
    summary["mastered_lessons"] = all_mastered_count;
    // Computed from the total counts, not as a mean of the course percentages: 1 of 2 and 0 of 8
    // give 10.0, not 25.0.
    summary["progress_pct"] = percent_one_decimal(all_mastered_count, all_available);
    payload["progress"] = std::move(summary);
    return payload;
}

ojson LearningService::course_payload(std::string_view course_id) const {
    // Checked first so that an unknown id fails before a payload is built or copied.
    if (!catalog_->has_course(course_id))
        throw LearningContentNotFoundError("curso no encontrado: " + std::string(course_id));
    ojson payload = catalog_payload();
    // catalog_payload returns a copy, so the course can be moved out of it without touching the
    // cached payload.
    for (auto& course : payload["courses"])
        if (course["id"] == std::string(course_id)) return std::move(course);
    throw LearningContentNotFoundError("curso no encontrado: " + std::string(course_id));
}

ojson LearningService::lesson_payload(std::string_view lesson_id) const {
    // A locked lesson is still returned, with unlocked false; the refusal comes in start_lesson
    // and submit_attempt.
    ojson payload = public_lesson(catalog_->lesson(lesson_id));
    const auto record = store_->get_progress(lesson_id);
    payload["progress"] = lesson_progress_json(record ? *record : empty_progress(std::string(lesson_id)));
    payload["unlocked"] = lesson_unlocked(lesson_id);
    return payload;
}

ojson LearningService::start_lesson(std::string_view lesson_id) const {
    // The existence and prerequisite checks come before the write, so a refused start leaves no
    // trace in the store. The payload is built afterwards and so shows the progress as it stands
    // once the start is recorded.
    if (!catalog_->has_lesson(lesson_id))
        throw LearningContentNotFoundError("lección no encontrada: " + std::string(lesson_id));
    if (!lesson_unlocked(lesson_id)) throw LearningPrerequisiteError(kPrerequisiteMessage);
    store_->start_lesson(lesson_id, catalog_->content_version());
    return lesson_payload(lesson_id);
}

ojson LearningService::submit_attempt(std::string_view activity_id, const ojson& answer) const {
    const ActivityEntry entry = catalog_->activity(activity_id);
    // An activity has no prerequisites of its own here; its lesson's decide.
    if (!lesson_unlocked(entry.lesson_id)) throw LearningPrerequisiteError(kPrerequisiteMessage);
    // Must stay ahead of record_attempt: a malformed answer throws here and leaves no attempt
    // behind.
    const bool correct = grade_answer(entry.activity, answer);
    const ojson* lesson = catalog_->find_lesson(entry.lesson_id);
    // The lesson's required ids go with the attempt, so the store gets what it needs about the
    // lesson without reading the catalogue. The pointer needs no null test, because
    // lesson_unlocked has already thrown for an unknown lesson.
    const AttemptOutcome outcome = store_->record_attempt(entry.lesson_id, activity_id, catalog_->content_version(),
                                                          answer, correct, required_ids((*lesson)["activities"]));
    ojson result = ojson::object();
    result["attempt_id"] = outcome.attempt_id;
    result["activity_id"] = std::string(activity_id);
    result["lesson_id"] = entry.lesson_id;
    result["correct"] = correct;
    result["feedback"] = correct ? text_or(entry.activity, "feedback_correct", kFeedbackCorrect)
                                 : text_or(entry.activity, "feedback_incorrect", kFeedbackIncorrect);
    result["explanation"] = text_or(entry.activity, "explanation", "");
    // Read after the attempt is recorded, so the count takes in this attempt.
    result["attempt_count"] = store_->attempt_count(activity_id);
    result["progress"] = lesson_progress_json(outcome.progress);
    return result;
}

ojson LearningService::progress_payload() const {
    // Summary and course rows come from this one payload, so their counts agree with each other.
    // The lesson, diagnostic and mission records below are separate store reads and may be newer.
    const ojson catalog = catalog_payload();
    ojson payload = ojson::object();
    payload["content_version"] = catalog_->content_version();
    payload["summary"] = catalog["progress"];
    ojson lessons = ojson::object();
    // Lists the store's records as they are: a lesson without a record is absent, and one that the
    // catalogue no longer holds still appears although the summary does not count it.
    for (const auto& record : store_->list_progress()) lessons[record.id] = lesson_progress_json(record);
    payload["lessons"] = std::move(lessons);
    ojson courses = ojson::array();
    for (const auto& course : catalog["courses"]) {
        ojson row = ojson::object();
        row["course_id"] = course["id"];
        row["mastered_lessons"] = course["mastered_lessons"];
        row["available_lessons"] = course["available_lessons"];
        row["progress_pct"] = course["progress_pct"];
        courses.push_back(std::move(row));
    }
    payload["courses"] = std::move(courses);
    const auto diagnostic = store_->latest_diagnostic();
    payload["diagnostic"] = diagnostic ? diagnostic_json(*diagnostic) : ojson(nullptr);
    ojson missions = ojson::object();
    for (const auto& record : store_->list_mission_progress()) missions[record.id] = mission_progress_json(record);
    payload["field_missions"] = std::move(missions);
    return payload;
}

// ---- The rank test's question bank -----------------------------------------------------------

bool LearningService::evaluate_answer_only(std::string_view activity_id, const ojson& answer) const {
    // Grades without checking prerequisites and without recording, so a rank test answer leaves
    // lesson progress as it was.
    const ActivityEntry entry = catalog_->activity(activity_id);
    try {
        return grade_answer(entry.activity, answer);
    } catch (const LearningAnswerError&) {
        // Here a malformed answer is simply wrong; in submit_attempt the same answer would be an
        // error for the caller.
        return false;
    }
}

std::vector<std::pair<std::string, std::vector<std::string>>> LearningService::mastered_activity_pool() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> pool;
    // Builds pairs of a course id and the required activity ids of its mastered lessons. Courses
    // stand in the order in which the store's list first mentions them, so that order affects a
    // seeded draw over the pool.
    for (const auto& record : store_->list_progress()) {
        if (record.status != kStatusMastered) continue;
        const ojson* lesson = catalog_->find_lesson(record.id);
        // A record can outlive its lesson when the content changes; it then has no activities to
        // offer and is passed over.
        if (!lesson) continue;
        const std::string course = (*lesson)["course_id"].get<std::string>();
        auto it = std::find_if(pool.begin(), pool.end(), [&](const auto& entry) { return entry.first == course; });
        // The course is added before its activities are known, so a course whose mastered lessons
        // have no required activity stays in the pool with an empty list.
        if (it == pool.end()) it = pool.insert(pool.end(), {course, {}});
        for (auto& id : required_ids((*lesson)["activities"])) it->second.push_back(std::move(id));
    }
    return pool;
}

ojson LearningService::public_activity_for_trial(std::string_view activity_id) const {
    // The lesson id is added so that a question can be traced to its lesson once it stands outside
    // it.
    const ActivityEntry entry = catalog_->activity(activity_id);
    ojson out = public_activity(entry.activity);
    out["lesson_id"] = entry.lesson_id;
    return out;
}

// ---- Diagnostic ------------------------------------------------------------------------------

ojson LearningService::diagnostic_payload() const {
    ojson payload = toolkit_->diagnostic();
    const auto latest = store_->latest_diagnostic();
    payload["latest_result"] = latest ? diagnostic_json(*latest) : ojson(nullptr);
    return payload;
}

ojson LearningService::submit_diagnostic(const ojson& answers) const {
    const std::vector<ojson> questions = toolkit_->diagnostic_questions();
    std::set<std::string> expected;
    for (const auto& q : questions) expected.insert(q["id"].get<std::string>());
    std::set<std::string> given;
    // Answers that are not an object leave this set empty, so each question is reported as missing
    // and no separate shape error is needed.
    if (answers.is_object())
        for (const auto& [key, value] : answers.items()) given.insert(key);
    std::vector<std::string> parts;
    std::vector<std::string> missing;
    std::vector<std::string> unknown;
    // Both set differences rely on the sorted order of std::set. Expected {q1, q2} and given {q2,
    // q3} report q1 as missing and q3 as unknown, both in one message.
    std::set_difference(expected.begin(), expected.end(), given.begin(), given.end(), std::back_inserter(missing));
    std::set_difference(given.begin(), given.end(), expected.begin(), expected.end(), std::back_inserter(unknown));
    if (!missing.empty()) parts.push_back("faltan respuestas: " + join(missing, ", "));
    if (!unknown.empty()) parts.push_back("preguntas desconocidas: " + join(unknown, ", "));
    if (!parts.empty()) throw LearningAnswerError(join(parts, "; "));

    // Course order: the catalogue's courses that have at least one question.
    std::set<std::string> asked;
    for (const auto& q : questions) asked.insert(q["course_id"].get<std::string>());
    struct CourseScore {
        std::string id;
        std::size_t correct = 0;
        std::size_t total = 0;
    };
    std::vector<CourseScore> scores;
    for (const auto& course : catalog_->courses_view()) {
        const std::string id = course["id"].get<std::string>();
        // Scores are created in catalogue order, not in question order; the tie rule for the
        // weakest course below depends on it.
        if (asked.count(id)) scores.push_back({id});
    }
    ojson results = ojson::array();
    long long total_score = 0;
    for (const auto& q : questions) {
        const std::string id = q["id"].get<std::string>();
        const std::string course = q["course_id"].get<std::string>();
        // The checks above guarantee that the key exists, which operator[] on a const object
        // requires. A malformed answer throws here, before anything is recorded.
        const bool correct = grade_answer(q, answers[id]);
        for (auto& score : scores) {
            if (score.id != course) continue;
            ++score.total;
            if (correct) ++score.correct;
        }
        if (correct) ++total_score;
        ojson result = ojson::object();
        result["question_id"] = id;
        result["course_id"] = course;
        result["correct"] = correct;
        result["explanation"] = text_or(q, "explanation", "");
        results.push_back(std::move(result));
    }
    const auto max_score = static_cast<long long>(questions.size());

    ojson score_map = ojson::object();
    const CourseScore* weakest = nullptr;
    double weakest_ratio = 0.0;
    for (const auto& score : scores) {
        ojson entry = ojson::object();
        entry["correct"] = score.correct;
        entry["total"] = score.total;
        // The whole-number percentage is for display; 2 of 3 is shown as 67. The comparison below
        // uses the unrounded ratio, so rounding can't create a tie.
        entry["pct"] = score.total == 0
                           ? 0LL
                           : static_cast<long long>(common::py_round(
                                 static_cast<double>(score.correct) / static_cast<double>(score.total) * 100.0, 0));
        entry["course_title"] = catalog_->find_course(score.id)->at("title");
        score_map[score.id] = std::move(entry);
        const double ratio =
            score.total == 0 ? 0.0 : static_cast<double>(score.correct) / static_cast<double>(score.total);
        // Strictly less, so on equal ratios the course that comes first in the catalogue stays: 1
        // of 2 followed by 2 of 4 recommends the first. The pointer stays valid because scores no
        // longer grows.
        if (!weakest || ratio < weakest_ratio) {
            weakest = &score;
            weakest_ratio = ratio;
        }
    }
    const std::string recommended = weakest ? weakest->id : std::string();

    // Both limits belong to the lower rank. Of 12 questions, 4 correct is still recruit, 5 to 8 is
    // squire, and 9 or more keeps the rank set as the default. Without questions the ratio is 0,
    // which gives recruit.
    const double ratio = max_score == 0 ? 0.0 : static_cast<double>(total_score) / static_cast<double>(max_score);
    const char* rank_id = "warrior_training";
    const char* rank_label = "Guerrero en formación";
    if (ratio <= 1.0 / 3.0) {
        rank_id = "recruit";
        rank_label = "Recluta";
    } else if (ratio <= 2.0 / 3.0) {
        rank_id = "squire";
        rank_label = "Escudero";
    }
    // The answer map, the results and the scores are stored together under the toolkit's content
    // version, not the catalogue's. The reply is then built from the stored record.
    const DiagnosticRecord record = store_->record_diagnostic(toolkit_->content_version(), answers, results, score_map,
                                                              recommended, total_score, max_score, rank_id, rank_label);
    ojson out = diagnostic_json(record);
    const ojson* course = catalog_->find_course(recommended);
    out["recommended_course_title"] = course ? course->at("title") : ojson(nullptr);
    return out;
}

// ---- Glossary --------------------------------------------------------------------------------

ojson LearningService::glossary_payload(std::string_view query, const std::optional<std::string>& course_id) const {
    // An unknown course is an error, so a mistyped id is not mistaken for a course without
    // glossary entries.
    if (course_id && !catalog_->has_course(*course_id))
        throw LearningContentNotFoundError("curso no encontrado: " + *course_id);
    // The query goes through the same key as the texts it is compared with, so "Índice" and
    // "indice" find the same entries. Surrounding blanks are removed because the substring test on
    // names would otherwise look for them too.
    const std::string needle = common::strip(search_key(query));
    const std::vector<std::string> needle_tokens = search_tokens(needle);
    const ojson& guide = toolkit_->document_view();
    const ojson& sources = guide["source_catalog"];

    std::vector<std::pair<std::string, ojson>> matches;  // (key of the term, entry)
    for (const auto& entry : guide["glossary"]) {
        if (course_id) {
            const ojson& courses = entry["course_ids"];
            if (std::find(courses.begin(), courses.end(), ojson(*course_id)) == courses.end()) continue;
        }
        // A blank query matches each entry, which makes it the way to list the whole glossary or
        // one course's part of it.
        bool match = needle.empty();
        if (!match) {
            std::string names = text_value(entry, "term");
            if (const auto aliases = entry.find("aliases"); aliases != entry.end() && aliases->is_array())
                for (const auto& alias : *aliases)
                    if (alias.is_string()) names += " " + alias.get<std::string>();
            // In the term and its aliases the whole needle may sit anywhere, even inside a word:
            // "til" finds "volatilidad".
            match = search_key(names).find(needle) != std::string::npos;
        }
        if (!match) {
            const std::vector<std::string> words = search_tokens(search_key(text_value(entry, "definition")));
            // The definition is tried just when the names fail, and by a stricter rule: each query
            // token must begin some word, in no set order. "max riesgo" matches a definition with
            // "riesgo máximo", while "esgo" does not match "riesgo".
            match = std::all_of(needle_tokens.begin(), needle_tokens.end(), [&](const std::string& token) {
                return std::any_of(words.begin(), words.end(),
                                   [&](const std::string& word) { return word.rfind(token, 0) == 0; });
            });
        }
        if (!match) continue;
        ojson out = ojson::object();
        for (const auto& [key, value] : entry.items())
            if (key != "source_ids") out[key] = value;
        // Source ids are replaced by the full source records, so a reader needs no second lookup.
        // An id that the source catalogue does not hold is dropped without an error.
        ojson listed = ojson::array();
        if (const auto ids = entry.find("source_ids"); ids != entry.end() && ids->is_array())
            for (const auto& id : *ids)
                if (id.is_string() && sources.contains(id.get<std::string>()))
                    listed.push_back(sources[id.get<std::string>()]);
        out["sources"] = std::move(listed);
        matches.emplace_back(search_key(text_value(entry, "term")), std::move(out));
    }
    // Sorted by search key, so accents and case do not move a term: "Índice" is placed as
    // "indice", among the i's. Terms with equal keys keep the guide's order.
    std::stable_sort(matches.begin(), matches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    ojson payload = ojson::object();
    // The query goes back as it was typed, not in its folded form.
    payload["query"] = std::string(query);
    payload["course_id"] = course_id ? ojson(*course_id) : ojson(nullptr);
    payload["total"] = matches.size();
    ojson entries = ojson::array();
    for (auto& [key, entry] : matches) entries.push_back(std::move(entry));
    payload["entries"] = std::move(entries);
    return payload;
}

// ---- Field missions --------------------------------------------------------------------------

bool LearningService::mission_unlocked(std::string_view mission_id) const {
    // Missions depend on lessons, not on other missions, so the prerequisites are checked against
    // lesson progress.
    const ojson* mission = toolkit_->find_mission(mission_id);
    if (!mission) throw LearningContentNotFoundError("misión no encontrada: " + std::string(mission_id));
    return prerequisites_mastered(*mission);
}

ojson LearningService::field_missions_payload() const {
    // Two maps with different roles: lesson progress decides whether a mission is unlocked,
    // mission progress gives its own status. Swapping them would look up ids of the wrong kind.
    const ProgressByLesson lessons = progress_by_id(store_->list_progress());
    const ProgressByLesson missions_progress = progress_by_id(store_->list_mission_progress());
    const ojson& missions = toolkit_->document_view()["field_missions"];
    ojson list = ojson::array();
    std::size_t mastered = 0;
    for (const std::size_t i : by_order(missions)) {
        const ojson& m = missions[i];
        const std::string id = m["id"].get<std::string>();
        const ojson* course = catalog_->find_course(m["course_id"].get<std::string>());
        const ProgressRecord record = progress_or_empty(missions_progress, id);
        ojson row = ojson::object();
        row["id"] = id;
        row["course_id"] = m["course_id"];
        // A mission whose course is not found is still listed, with a null title.
        row["course_title"] = course ? course->at("title") : ojson(nullptr);
        row["kind"] = text_or(m, "kind", "field");
        row["icon"] = text_or(m, "icon", kDefaultMissionIcon);
        row["title"] = m["title"];
        row["summary"] = text_or(m, "summary", "");
        row["estimated_minutes"] = value_or(m, "estimated_minutes", 5);
        row["task_count"] = m["tasks"].size();
        row["practice_route"] = m["practice_route"];
        row["unlocked"] = all_mastered(m, lessons);
        row["prerequisite_lesson_ids"] = value_or(m, "prerequisite_lesson_ids", ojson::array());
        row["progress"] = mission_progress_json(record);
        if (record.status == kStatusMastered) ++mastered;
        list.push_back(std::move(row));
    }
    ojson payload = ojson::object();
    payload["content_version"] = toolkit_->content_version();
    payload["missions"] = std::move(list);
    payload["mastered_missions"] = mastered;
    return payload;
}

ojson LearningService::field_mission_payload(std::string_view mission_id) const {
    // As with lessons, a locked mission can be read; unlocked tells the caller that an attempt
    // would be refused.
    ojson payload = public_mission(toolkit_->mission(mission_id));
    const ojson* course = catalog_->find_course(payload["course_id"].get<std::string>());
    payload["course_title"] = course ? course->at("title") : ojson(nullptr);
    payload["unlocked"] = mission_unlocked(mission_id);
    const auto record = store_->get_mission_progress(mission_id);
    payload["progress"] = mission_progress_json(record ? *record : empty_progress(std::string(mission_id)));
    return payload;
}

ojson LearningService::submit_field_mission_attempt(std::string_view mission_id, std::string_view task_id,
                                                    const ojson& answer) const {
    // The mission is looked up here as well as in mission_unlocked because its task list is needed
    // below for the required ids.
    const ojson* mission = toolkit_->find_mission(mission_id);
    if (!mission) throw LearningContentNotFoundError("misión no encontrada: " + std::string(mission_id));
    if (!mission_unlocked(mission_id)) throw LearningPrerequisiteError(kMissionPrerequisiteMessage);
    const ojson task = toolkit_->task(mission_id, task_id);
    // Graded by the same rules as a lesson activity, and before the write, so a malformed answer
    // records nothing.
    const bool correct = grade_answer(task, answer);
    const AttemptOutcome outcome = store_->record_mission_attempt(mission_id, task_id, toolkit_->content_version(),
                                                                  answer, correct, required_ids((*mission)["tasks"]));
    ojson result = ojson::object();
    result["attempt_id"] = outcome.attempt_id;
    result["mission_id"] = std::string(mission_id);
    result["task_id"] = std::string(task_id);
    result["correct"] = correct;
    // A wrong answer without its own feedback points back to the briefing, where a lesson activity
    // uses the general retry text.
    result["feedback"] = correct ? text_or(task, "feedback_correct", kFeedbackCorrect)
                                 : text_or(task, "feedback_incorrect", kMissionFeedbackIncorrect);
    result["explanation"] = text_or(task, "explanation", "");
    result["progress"] = mission_progress_json(outcome.progress);
    return result;
}

}  // namespace corvane::learning
