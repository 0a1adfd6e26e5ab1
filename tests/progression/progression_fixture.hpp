/*
 * Gives tests control over time, log lines and lesson content. A TestClock hands out a callable
 * that reads the same counter the test advances, so code built with it sees each move on its next
 * read. Academy turns an AcademySpec into JSON files and then builds the catalogue, store, toolkit
 * and service over them, so the files have to be on disk first. A question's number is also its
 * answer, which lets master() submit it directly and right_answer() recover it from the id alone.
 */
#pragma once

// Shared pieces of the progression tests: a clock the test moves, a capture of one logger's
// lines, the stores' files in a temporary folder, and a small academy written to disk whose
// lessons the tests master through the real learning service.

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane_backtester/common/json.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/learning/catalog.hpp"
#include "corvane_backtester/learning/service.hpp"
#include "corvane_backtester/learning/store.hpp"
#include "corvane_backtester/learning/toolkit.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"
#include "corvane_backtester/progression/clock.hpp"
#include "process.hpp"

namespace corvane::testing {

using common::ojson;
namespace fs = std::filesystem;

// 2026-03-02 10:00:00 UTC, moved only by the test.
class TestClock {
public:
    static constexpr common::UtcMicros kStart = 1772445600LL * common::kMicrosPerSecond;

    // Copies the shared_ptr into the callable instead of capturing this, so the callable keeps
    // working after the TestClock is gone and still follows later advances.
    progression::Clock clock() const {
        auto now = now_;
        return [now] { return now->load(); };
    }
    common::UtcMicros now() const { return now_->load(); }
    void advance_seconds(long long seconds) { *now_ += seconds * common::kMicrosPerSecond; }
    void advance_micros(long long micros) { *now_ += micros; }
    std::string iso() const { return common::iso_utc(now()); }

private:
    // Shared with each callable from clock(), and with copies of this object, which therefore all
    // move together. Atomic, so a thread under test may read the time while the test advances it.
    std::shared_ptr<std::atomic<common::UtcMicros>> now_ = std::make_shared<std::atomic<common::UtcMicros>>(kStart);
};

// Attaches a sink to the named logger for the lifetime of the object. It sees the code's lines
// only if get_logger() returns the very logger the code writes through.
class LogCapture {
public:
    // The ring holds 64 lines; a 65th drops the oldest, so a test that logs more sees just the
    // tail.
    explicit LogCapture(const std::string& logger_name)
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)), logger_(logging::get_logger(logger_name)) {
        // Level and message alone, with no time stamp, so a test can compare exact text. The
        // pattern is set on this sink and leaves the logger's other sinks as they are.
        sink_->set_pattern("%l %v");
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        // Removes this capture's own sink by pointer and keeps the rest, so later tests on the
        // same logger don't feed a stale buffer.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::string text() const {
        std::string out;
        // Lines come oldest first, each already carrying its line ending, so nothing is added
        // between them.
        for (const auto& line : sink_->last_formatted()) out += line;
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

// Binary mode keeps the bytes as stored on every platform. A missing file reads as an empty
// string, not an error.
inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the missing parent folders first, because opening a file stream does not. The stream is
// a temporary, so it is flushed and closed before the function returns and the file can be read
// straight away.
inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    // With an error code the iterator starts at its end when the folder can't be opened, so the
    // loop is skipped without a throw. Iteration order is unspecified, hence the sort below.
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---- A small academy -----------------------------------------------------------------------------

// Course id -> how many lessons, each with `activities_per_lesson` required numeric questions
// "{course}_l{lesson}_q{n}" whose answer is n.
struct AcademySpec {
    // Order matters: the position becomes the course's "order" value, and the first course is the
    // one the field guide refers to.
    std::vector<std::pair<std::string, int>> courses;
    int activities_per_lesson = 2;
};

// question_id("fx", 1, 2) gives "fx_l1_q2". right_answer() reads what follows the last 'q', so the
// number has to stay at the end.
inline std::string question_id(const std::string& course, int lesson, int n) {
    return course + "_l" + std::to_string(lesson) + "_q" + std::to_string(n);
}
inline std::string lesson_id(const std::string& course, int lesson) { return course + "_l" + std::to_string(lesson); }

inline ojson academy_catalog(const AcademySpec& spec) {
    ojson courses = ojson::array();
    int order = 0;
    for (const auto& [course, lessons] : spec.courses) {
        ojson lesson_list = ojson::array();
        for (int l = 1; l <= lessons; ++l) {
            ojson activities = ojson::array();
            for (int n = 1; n <= spec.activities_per_lesson; ++n)
                activities.push_back({{"id", question_id(course, l, n)},
                                      {"type", "numeric"},
                                      {"prompt", "¿Cuántos lotes?"},
                                      {"correct_answer", n}});
            // An optional question beside the required ones. master() never answers it, so a
            // lesson is worked through with this one still open.
            activities.push_back({{"id", course + "_l" + std::to_string(l) + "_extra"},
                                  {"type", "numeric"},
                                  {"prompt", "Opcional"},
                                  {"correct_answer", 0},
                                  {"required", false}});
            lesson_list.push_back({{"id", lesson_id(course, l)},
                                   {"title", "Lección " + std::to_string(l)},
                                   {"objectives", {"Aprender"}},
                                   {"sections", {"Texto"}},
                                   {"activities", activities}});
        }
        // In "modules" the outer braces make a one-element array and the inner ones its object;
        // dropping a pair would change the JSON shape.
        courses.push_back({{"id", course},
                           {"title", "Curso " + course},
                           {"order", order++},
                           {"modules", {{{"id", course + "_m"}, {"title", "Módulo"}, {"lessons", lesson_list}}}}});
    }
    return {{"schema_version", 1},
            {"content_version", "test-1"},
            {"academy", {{"title", "Academia"}}},
            {"courses", courses}};
}

// Builds one entry of each kind, all tied to the given course. The project's graduation_mission_id
// has to stay equal to the mission's id, "m_field".
inline ojson academy_guide(const std::string& course) {
    const ojson task = {{"id", "guide_task"}, {"type", "numeric"}, {"prompt", "T"}, {"correct_answer", 3}};
    return {
        {"schema_version", 1},
        {"content_version", "guide-1"},
        {"diagnostic",
         {{"title", "Diagnóstico"},
          {"questions",
           {{{"id", "guide_q"}, {"course_id", course}, {"type", "numeric"}, {"prompt", "P"}, {"correct_answer", 1}}}}}},
        {"glossary", {{{"id", "g_stop"}, {"term", "Stop"}, {"definition", "Orden"}, {"course_ids", {course}}}}},
        {"field_missions",
         {{{"id", "m_field"},
           {"title", "Misión"},
           {"kind", "campaign_final"},
           {"course_id", course},
           {"practice_route", "journal"},
           {"tasks", {task}}}}},
        {"practical_projects",
         {{{"id", "p_one"},
           {"title", "Proyecto"},
           {"summary", "Resumen"},
           {"instructions", "Instrucciones"},
           {"course_id", course},
           {"graduation_mission_id", "m_field"},
           {"evidence_kind", "journal_trade"},
           {"practice_route", "journal"},
           {"requirements", {"Una operación"}},
           {"reflection_prompts",
            {{"decision_review", "¿Qué?"}, {"evidence_review", "¿Qué muestra?"}, {"next_step", "¿Y ahora?"}}}}}}};
}

// The learning service over that academy and a learning.db of its own.
class Academy {
public:
    // The spec needs at least one course, since front() is called on the list. The body reads
    // spec_, because the spec parameter has already been moved from.
    Academy(const fs::path& folder, AcademySpec spec) : spec_(std::move(spec)) {
        const fs::path content = folder / "content";
        write_text(content / "es" / learning::kCatalogFileName, common::dump_pretty(academy_catalog(spec_)));
        write_text(content / "es" / learning::kFieldGuideFileName,
                   common::dump_pretty(academy_guide(spec_.courses.front().first)));
        store_ = std::make_shared<learning::LearningStore>(folder / "learning");
        service_ = std::make_shared<learning::LearningService>(
            std::make_shared<const learning::LearningCatalog>("es", content), store_,
            std::make_shared<const learning::LearningToolkit>("es", content));
    }

    // Callers get a const service; attempts are submitted through master(), which uses the
    // non-const pointer held here.
    std::shared_ptr<const learning::LearningService> service() const { return service_; }
    learning::LearningStore& store() const { return *store_; }
    int activities_per_lesson() const { return spec_.activities_per_lesson; }

    // Answers every required question of the lesson right.
    void master(const std::string& course, int lesson) {
        // Submits n as the answer to question n, matching the correct_answer that
        // academy_catalog() wrote.
        for (int n = 1; n <= spec_.activities_per_lesson; ++n)
            service_->submit_attempt(question_id(course, lesson, n), n);
    }
    void master_all() {
        for (const auto& [course, lessons] : spec_.courses)
            for (int l = 1; l <= lessons; ++l) master(course, l);
    }

private:
    AcademySpec spec_;
    // The same store the service writes to, so what a test reads through store() reflects the
    // attempts made by master().
    std::shared_ptr<learning::LearningStore> store_;
    std::shared_ptr<learning::LearningService> service_;
};

// The right answer of a question id of that academy: its last number.
inline ojson right_answer(const std::string& id) { return std::stoi(id.substr(id.rfind('q') + 1)); }

}  // namespace corvane::testing
