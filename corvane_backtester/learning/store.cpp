/*
 * Keeps a learner's lesson and field mission progress, graded attempts, diagnostic results and
 * practical submissions in one SQLite file under the learning root. Lessons and missions run
 * through the same private routines, with a ProgressTable supplying the table and column names.
 * Methods that use the database take the recursive mutex and get the connection from db(), which
 * opens the file on first use. Writes take their time from stamp(), run in a transaction, raise
 * revision_ so that payloads cached by revision can be rebuilt, and then read the stored row back
 * as the return value. Grading is done by the caller; this code stores the verdict and derives
 * score and mastery from it.
 */
#include "corvane_backtester/learning/store.hpp"

#include <algorithm>
#include <set>

#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/common/sqlite.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::learning {

namespace fs = std::filesystem;
using Lock = std::lock_guard<std::recursive_mutex>;

// Sits outside the anonymous namespace because LearningStore::db() returns a reference to it, so
// the class declaration has to be able to name it.
class LearningDatabase : public common::SqliteDatabase {
public:
    explicit LearningDatabase(const fs::path& file) : SqliteDatabase(file, " de la academia") {}
};

namespace detail {

// The two progress tables differ only in their names.
struct ProgressTable {
    // The strings of this struct are joined into SQL text as they stand, since SQLite cannot bind
    // table or column names as parameters. They must stay fixed identifiers and never carry input.
    const char* table;
    const char* key;
    // Column holding the finished ids as one JSON array in text form, read by stored_ids and
    // written by ids_json.
    const char* completed;
    // Append-only log table: one row per answer, right or wrong, while the progress table keeps
    // one row per lesson or mission.
    const char* attempts;
    const char* item;  // activity_id / task_id
    bool scored;       // the attempt row has a score column
};

// The initialisers are positional. Swapping two of the strings still compiles and shows up only as
// wrong SQL at run time, so keep them in the order of the struct and equal to the names in the
// schema.
inline constexpr ProgressTable kLessonTable{"lesson_progress",   "lesson_id",   "completed_activity_ids_json",
                                            "activity_attempts", "activity_id", true};
// The last value is false because field_mission_attempts has no score column; record_item_attempt
// picks its INSERT by this flag.
inline constexpr ProgressTable kMissionTable{"field_mission_progress", "mission_id", "completed_task_ids_json",
                                             "field_mission_attempts", "task_id",    false};

}  // namespace detail

namespace {

using detail::kLessonTable;
using detail::kMissionTable;
using detail::ProgressTable;

// Tables are only ever created, never altered: the database carries no version of its own.
constexpr const char* kLearningSchema = R"sql(
CREATE TABLE IF NOT EXISTS lesson_progress (
    lesson_id TEXT PRIMARY KEY,
    status TEXT NOT NULL CHECK (status IN ('in_progress', 'mastered')),
    content_version TEXT NOT NULL,
    started_at_utc TEXT NOT NULL,
    updated_at_utc TEXT NOT NULL,
    mastered_at_utc TEXT,
    best_score REAL NOT NULL DEFAULT 0,
    completed_activity_ids_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS activity_attempts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    lesson_id TEXT NOT NULL,
    activity_id TEXT NOT NULL,
    content_version TEXT NOT NULL,
    answer_json TEXT NOT NULL,
    correct INTEGER NOT NULL CHECK (correct IN (0, 1)),
    score REAL NOT NULL,
    attempted_at_utc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_learning_attempt_activity ON activity_attempts(activity_id, attempted_at_utc);
CREATE TABLE IF NOT EXISTS diagnostic_attempts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    content_version TEXT NOT NULL,
    answers_json TEXT NOT NULL,
    results_json TEXT NOT NULL,
    scores_json TEXT NOT NULL,
    recommended_course_id TEXT NOT NULL,
    total_score INTEGER NOT NULL,
    max_score INTEGER NOT NULL,
    rank_id TEXT NOT NULL,
    rank_label TEXT NOT NULL,
    created_at_utc TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS field_mission_progress (
    mission_id TEXT PRIMARY KEY,
    status TEXT NOT NULL CHECK (status IN ('in_progress', 'mastered')),
    content_version TEXT NOT NULL,
    started_at_utc TEXT NOT NULL,
    updated_at_utc TEXT NOT NULL,
    mastered_at_utc TEXT,
    best_score REAL NOT NULL DEFAULT 0,
    completed_task_ids_json TEXT NOT NULL DEFAULT '[]'
);
CREATE TABLE IF NOT EXISTS field_mission_attempts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    mission_id TEXT NOT NULL,
    task_id TEXT NOT NULL,
    content_version TEXT NOT NULL,
    answer_json TEXT NOT NULL,
    correct INTEGER NOT NULL CHECK (correct IN (0, 1)),
    attempted_at_utc TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_field_mission_attempt_task
    ON field_mission_attempts(mission_id, task_id, attempted_at_utc);
CREATE TABLE IF NOT EXISTS practical_submissions (
    practical_id TEXT PRIMARY KEY,
    content_version TEXT NOT NULL,
    artifact_kind TEXT NOT NULL CHECK (artifact_kind IN ('journal_trade', 'replay_session', 'backtest_run')),
    artifact_id TEXT NOT NULL,
    artifact_snapshot_json TEXT NOT NULL,
    reflection_json TEXT NOT NULL,
    created_at_utc TEXT NOT NULL,
    updated_at_utc TEXT NOT NULL
);
)sql";

// Stored JSON read back leniently: a damaged cell reads as the empty form rather than failing.
ojson stored_json(const std::string& text, ojson fallback) {
    // Text that does not parse gives the fallback, so one bad cell does not stop a whole listing
    // from being read. The cell itself is left as it is until a later write replaces it.
    try {
        return common::parse_ordered(text, 256, 100000);
    } catch (const std::exception&) {
        return fallback;
    }
}

// Keeps the string items and drops the rest: ["a", 3, "b"] gives a and b, and a value that is not
// an array gives an empty list. The next recorded attempt builds on this result, so whatever is
// dropped here is also gone from the cell after that write.
std::vector<std::string> stored_ids(const std::string& text) {
    std::vector<std::string> ids;
    const ojson list = stored_json(text, ojson::array());
    if (list.is_array())
        for (const auto& item : list)
            if (item.is_string()) ids.push_back(item.get<std::string>());
    return ids;
}

std::string ids_json(const std::vector<std::string>& ids) {
    ojson list = ojson::array();
    for (const auto& id : ids) list.push_back(id);
    return common::dump_compact(list);
}

// The order of this list is a contract with read_progress_row, which reads by position 0 to 7.
// Insert or move a column in both places together.
std::string progress_columns(const ProgressTable& t) {
    return std::string(t.key) + ", status, content_version, started_at_utc, updated_at_utc, mastered_at_utc, " +
           "best_score, " + t.completed;
}

// Expects a row selected with progress_columns. Only mastered_at_utc may be NULL in the schema,
// hence the optional read at position 5.
ProgressRecord read_progress_row(common::SqlStatement& s) {
    ProgressRecord r;
    r.id = s.text(0);
    r.status = s.text(1);
    r.content_version = s.text(2);
    r.started_at_utc = s.text(3);
    r.updated_at_utc = s.text(4);
    r.mastered_at_utc = s.opt_text(5);
    r.best_score = s.real(6);
    r.completed_ids = stored_ids(s.text(7));
    return r;
}

// The id is bound as a parameter, while the names come from the table descriptor. No row means the
// lesson or mission was never started and gives nullopt. The caller holds the mutex.
std::optional<ProgressRecord> read_progress(LearningDatabase& db, const ProgressTable& t, std::string_view id) {
    auto s = db.prepare("SELECT " + progress_columns(t) + " FROM " + t.table + " WHERE " + t.key + " = ?");
    s->bind(1, std::string(id));
    if (!s->step()) return std::nullopt;
    return read_progress_row(*s);
}

// The order text goes into the SQL unescaped, so callers pass literals.
std::vector<ProgressRecord> read_all_progress(LearningDatabase& db, const ProgressTable& t, const char* order) {
    auto s = db.prepare("SELECT " + progress_columns(t) + " FROM " + t.table + " ORDER BY " + order);
    std::vector<ProgressRecord> out;
    while (s->step()) out.push_back(read_progress_row(*s));
    return out;
}

// Shared by lessons and missions, which differ only in the names of the id key and of the
// completed list. A record that was not started has no content_version key at all, so readers of
// the JSON must allow for its absence.
ojson progress_json(const ProgressRecord& r, const char* key, const char* completed) {
    ojson out = ojson::object();
    out[key] = r.id;
    out["status"] = r.status;
    if (r.status != kStatusNotStarted) out["content_version"] = common::value_or_null(r.content_version);
    out["started_at_utc"] = common::value_or_null(r.started_at_utc);
    out["updated_at_utc"] = common::value_or_null(r.updated_at_utc);
    out["mastered_at_utc"] = common::value_or_null(r.mastered_at_utc);
    out["best_score"] = r.best_score;
    out[completed] = r.completed_ids;
    return out;
}

// Positions follow kDiagnosticColumns. Results that cannot be parsed become an empty array and
// scores an empty object, matching the shape each one normally has.
DiagnosticRecord read_diagnostic_row(common::SqlStatement& s) {
    DiagnosticRecord r;
    r.attempt_id = s.integer(0);
    r.content_version = s.text(1);
    r.results = stored_json(s.text(2), ojson::array());
    r.scores = stored_json(s.text(3), ojson::object());
    r.recommended_course_id = s.text(4);
    r.total_score = s.integer(5);
    r.max_score = s.integer(6);
    r.rank_id = s.text(7);
    r.rank_label = s.text(8);
    r.created_at_utc = s.text(9);
    return r;
}

// Must stay in step with the positions in read_diagnostic_row. The answers_json column is stored
// but not selected, so a record read back does not carry the learner's answers.
constexpr const char* kDiagnosticColumns =
    "id, content_version, results_json, scores_json, recommended_course_id, total_score, max_score, rank_id, "
    "rank_label, created_at_utc";
// Must stay in step with the positions in read_practical_row.
constexpr const char* kPracticalColumns =
    "practical_id, content_version, artifact_kind, artifact_id, artifact_snapshot_json, reflection_json, "
    "created_at_utc, updated_at_utc";

PracticalSubmission read_practical_row(common::SqlStatement& s) {
    PracticalSubmission r;
    r.practical_id = s.text(0);
    r.content_version = s.text(1);
    r.artifact_kind = s.text(2);
    r.artifact_id = s.text(3);
    r.artifact_snapshot = stored_json(s.text(4), ojson::object());
    r.reflection = stored_json(s.text(5), ojson::object());
    r.created_at_utc = s.text(6);
    r.updated_at_utc = s.text(7);
    return r;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------------

ProgressRecord empty_progress(std::string id) {
    // Builds the record in memory only; nothing is written, and the fields other than the id keep
    // the defaults of ProgressRecord.
    ProgressRecord r;
    r.id = std::move(id);
    return r;
}

ojson lesson_progress_json(const ProgressRecord& r) { return progress_json(r, "lesson_id", "completed_activity_ids"); }

ojson mission_progress_json(const ProgressRecord& r) { return progress_json(r, "mission_id", "completed_task_ids"); }

ojson diagnostic_json(const DiagnosticRecord& r) {
    ojson out = ojson::object();
    out["attempt_id"] = r.attempt_id;
    out["content_version"] = r.content_version;
    out["results"] = r.results;
    out["scores"] = r.scores;
    out["recommended_course_id"] = r.recommended_course_id;
    out["total_score"] = r.total_score;
    out["max_score"] = r.max_score;
    out["rank_id"] = r.rank_id;
    out["rank_label"] = r.rank_label;
    out["created_at_utc"] = r.created_at_utc;
    return out;
}

ojson practical_submission_json(const PracticalSubmission& r) {
    ojson out = ojson::object();
    out["practical_id"] = r.practical_id;
    out["content_version"] = r.content_version;
    out["artifact_kind"] = r.artifact_kind;
    out["artifact_id"] = r.artifact_id;
    out["artifact_snapshot"] = r.artifact_snapshot;
    out["reflection"] = r.reflection;
    out["created_at_utc"] = r.created_at_utc;
    out["updated_at_utc"] = r.updated_at_utc;
    return out;
}

// The paths:: qualifier matters: without it the function would call itself.
fs::path resolve_learning_root(const std::optional<fs::path>& folder) { return paths::resolve_learning_root(folder); }

// ---- Store -----------------------------------------------------------------------------------

LearningStore::LearningStore(std::optional<fs::path> root) : root_(resolve_learning_root(root)) {}

// LearningDatabase is a complete type only in this file, and the smart pointer in db_ needs the
// full definition to destroy it.
LearningStore::~LearningStore() = default;

// The store stays usable, because the next call reopens the file through db(). The revision moves
// even though no data was written, so a payload built before the close is not taken as current if
// the file has changed in between.
void LearningStore::close() {
    Lock lock(mutex_);
    db_.reset();
    revision_.fetch_add(1, std::memory_order_acq_rel);
}

// Takes no lock of its own, so the caller must already hold mutex_. The reference it returns is
// valid until close() drops the connection.
LearningDatabase& LearningStore::db() {
    if (db_) return *db_;
    fs::create_directories(root_);
    auto opened = std::make_unique<LearningDatabase>(root_ / kLearningDbFileName);
    // Runs on each opening; IF NOT EXISTS leaves existing tables and their rows alone. The
    // transaction keeps a failure halfway from leaving only some of the tables.
    opened->transaction([&] { opened->exec(kLearningSchema); });
    // Assigned only once the schema is in place. If an earlier step throws, db_ stays empty and
    // the next call starts again from the beginning.
    db_ = std::move(opened);
    return *db_;
}

// Changes last_stamp_ without locking, so callers hold mutex_. With a last stamp of 1000 and a
// clock reading 1000, or 990 after the clock was set back, the result is 1001; a reading of 1005
// is used as it is.
std::string LearningStore::stamp() {
    // Strictly increasing within the run, so that "most recently updated first" never ties.
    last_stamp_ = std::max(common::now_utc(), last_stamp_ + 1);
    return common::iso_utc(last_stamp_);
}

std::optional<ProgressRecord> LearningStore::get_progress(std::string_view lesson_id) {
    Lock lock(mutex_);
    return read_progress(db(), kLessonTable, lesson_id);
}

// Most recently updated first, with the later inserted row ahead when two timestamps are equal.
// The service's mastered_activity_pool takes its course order from this list.
std::vector<ProgressRecord> LearningStore::list_progress() {
    Lock lock(mutex_);
    return read_all_progress(db(), kLessonTable, "updated_at_utc DESC, rowid DESC");
}

std::optional<ProgressRecord> LearningStore::get_mission_progress(std::string_view mission_id) {
    Lock lock(mutex_);
    return read_progress(db(), kMissionTable, mission_id);
}

// Ordered by insertion, so a mission keeps its place when it is started again or attempted later,
// unlike the lesson list.
std::vector<ProgressRecord> LearningStore::list_mission_progress() {
    Lock lock(mutex_);
    return read_all_progress(db(), kMissionTable, "rowid");
}

// Starting is repeatable. A new id gets a fresh in_progress row; for a known id only
// content_version and updated_at_utc change, so status, first start, best score and completed ids
// survive and reopening a mastered lesson does not undo its mastery.
ProgressRecord LearningStore::start_item(const detail::ProgressTable& t, std::string_view id,
                                         std::string_view content_version) {
    // record_item_attempt calls this while it already holds the mutex, which works only because
    // the mutex is recursive.
    Lock lock(mutex_);
    LearningDatabase& d = db();
    const std::string now = stamp();
    d.transaction([&] {
        auto s = d.prepare(std::string("INSERT INTO ") + t.table + " (" + t.key +
                           ", status, content_version, started_at_utc, updated_at_utc, best_score, " + t.completed +
                           ") VALUES (?, 'in_progress', ?, ?, ?, 0, '[]') ON CONFLICT(" + t.key +
                           ") DO UPDATE SET content_version = excluded.content_version, "
                           "updated_at_utc = excluded.updated_at_utc");
        s->bind_all({std::string(id), std::string(content_version), now, now});
        s->run();
    });
    // Follows the transaction, so a failed write that throws does not announce a change. The
    // release order lets a thread that loads the new value with acquire also see what was written
    // before it.
    revision_.fetch_add(1, std::memory_order_acq_rel);
    // Read back rather than assembled from the arguments, because on a conflict the row keeps
    // older values that are not known here.
    auto record = read_progress(d, t, id);
    return record ? *record : ProgressRecord{};
}

ProgressRecord LearningStore::start_lesson(std::string_view lesson_id, std::string_view content_version) {
    return start_item(kLessonTable, lesson_id, content_version);
}

ProgressRecord LearningStore::start_mission(std::string_view mission_id, std::string_view content_version) {
    return start_item(kMissionTable, mission_id, content_version);
}

// Logs one answer and folds it into the progress row in a single transaction, so the log and the
// progress cannot disagree. The caller supplies the verdict and the ids currently required; status
// and score are worked out afresh from those on each call.
AttemptOutcome LearningStore::record_item_attempt(const detail::ProgressTable& t, std::string_view id,
                                                  std::string_view item_id, std::string_view content_version,
                                                  const ojson& answer, bool correct,
                                                  const std::vector<std::string>& required_ids) {
    // Serialised before the lock is taken, so other threads do not wait for it and a failure here
    // leaves the database untouched.
    const std::string answer_json = common::dump_compact(answer);
    Lock lock(mutex_);
    LearningDatabase& d = db();
    AttemptOutcome outcome;
    d.transaction([&] {
        // Read inside the transaction, because the completed ids and best score found here are
        // merged and written back below.
        auto current = read_progress(d, t, id);
        if (!current) {
            // An attempt may arrive without a prior start, so the row is created first. This
            // enters start_item's lock and transaction inside the outer ones, and it moves the
            // revision once more than a later attempt does.
            start_item(t, id, content_version);
            current = read_progress(d, t, id);
        }
        // Completed ids only accumulate: a wrong answer to an activity solved earlier does not
        // remove it. The set also drops duplicates and sorts, so the stored list is in id order,
        // not in the order of solving.
        std::set<std::string> completed(current->completed_ids.begin(), current->completed_ids.end());
        if (correct) completed.insert(std::string(item_id));
        // As a set, an id repeated in the required list counts once; otherwise done could not be
        // compared with the size.
        const std::set<std::string> required(required_ids.begin(), required_ids.end());
        std::size_t done = 0;
        // Counts over the required ids, so completed ids that the content no longer requires do
        // not add to the score.
        for (const auto& r : required) done += completed.count(r);
        // Percentage with one decimal: 2 of 3 required ids give 66.7. An empty required list gives
        // 100.0, which avoids dividing by zero, but the next line still keeps such an item from
        // being mastered.
        const double score =
            required.empty() ? 100.0 : common::py_round(static_cast<double>(done) / required.size() * 100.0, 1);
        const bool mastered = !required.empty() && done == required.size();
        // One stamp serves the attempt row, updated_at_utc and a first mastered_at_utc, so the
        // three agree. It is later than the start time written by start_item above.
        const std::string now = stamp();

        // The score in the attempt row rates this single answer, 100 or 0. It is not the
        // percentage computed above, which goes to best_score in the progress row.
        if (t.scored) {
            auto s = d.prepare(std::string("INSERT INTO ") + t.attempts + " (" + t.key + ", " + t.item +
                               ", content_version, answer_json, correct, score, attempted_at_utc) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?)");
            s->bind_all({std::string(id), std::string(item_id), std::string(content_version), answer_json,
                         correct ? 1LL : 0LL, correct ? 100.0 : 0.0, now});
            s->run();
        } else {
            auto s = d.prepare(std::string("INSERT INTO ") + t.attempts + " (" + t.key + ", " + t.item +
                               ", content_version, answer_json, correct, attempted_at_utc) VALUES (?, ?, ?, ?, ?, ?)");
            s->bind_all({std::string(id), std::string(item_id), std::string(content_version), answer_json,
                         correct ? 1LL : 0LL, now});
            s->run();
        }
        {
            // last_insert_rowid() reports the latest insert on this connection, so it has to be
            // read before another INSERT runs. The lock keeps other threads of this store from
            // adding one in between.
            auto last = d.prepare("SELECT last_insert_rowid()");
            last->step();
            outcome.attempt_id = last->integer(0);
        }
        // The first mastery date is kept for good. If the required list grows from a, b to a, b,
        // c, the next wrong answer to c gives 2 of 3: the status returns to in_progress while the
        // date and a best score of 100 remain.
        std::optional<std::string> mastered_at = current->mastered_at_utc;
        if (mastered && !mastered_at) mastered_at = now;
        auto s = d.prepare(std::string("UPDATE ") + t.table +
                           " SET status = ?, content_version = ?, updated_at_utc = ?, mastered_at_utc = ?, "
                           "best_score = ?, " +
                           t.completed + " = ? WHERE " + t.key + " = ?");
        s->bind_all({std::string(mastered ? kStatusMastered : kStatusInProgress), std::string(content_version), now,
                     mastered_at ? common::SqlValue(*mastered_at) : common::SqlValue(),
                     std::max(current->best_score, score),
                     ids_json(std::vector<std::string>(completed.begin(), completed.end())), std::string(id)});
        s->run();
    });
    // Raised after the outer transaction as well, since a raise made inside start_item comes
    // before this attempt has been committed.
    revision_.fetch_add(1, std::memory_order_acq_rel);
    auto record = read_progress(d, t, id);
    outcome.progress = record ? *record : ProgressRecord{};
    return outcome;
}

// Takes the verdict as given and does not check that the activity belongs to the lesson; both are
// up to the caller.
AttemptOutcome LearningStore::record_attempt(std::string_view lesson_id, std::string_view activity_id,
                                             std::string_view content_version, const ojson& answer, bool correct,
                                             const std::vector<std::string>& required_activity_ids) {
    return record_item_attempt(kLessonTable, lesson_id, activity_id, content_version, answer, correct,
                               required_activity_ids);
}

AttemptOutcome LearningStore::record_mission_attempt(std::string_view mission_id, std::string_view task_id,
                                                     std::string_view content_version, const ojson& answer,
                                                     bool correct, const std::vector<std::string>& required_task_ids) {
    return record_item_attempt(kMissionTable, mission_id, task_id, content_version, answer, correct, required_task_ids);
}

// Counts right and wrong answers alike. COUNT(*) yields a row even when nothing matches, so the
// result of step() needs no check and an unknown id gives 0.
long long LearningStore::attempt_count(std::string_view activity_id) {
    Lock lock(mutex_);
    auto s = db().prepare("SELECT COUNT(*) FROM activity_attempts WHERE activity_id = ?");
    s->bind(1, std::string(activity_id));
    s->step();
    return s->integer(0);
}

// Filters on mission and task together, so the same task id under another mission is not counted.
// These are the leading columns of idx_field_mission_attempt_task.
long long LearningStore::mission_attempt_count(std::string_view mission_id, std::string_view task_id) {
    Lock lock(mutex_);
    auto s = db().prepare("SELECT COUNT(*) FROM field_mission_attempts WHERE mission_id = ? AND task_id = ?");
    s->bind_all({std::string(mission_id), std::string(task_id)});
    s->step();
    return s->integer(0);
}

// Each call adds a row and leaves earlier diagnostics in place; latest_diagnostic picks the
// newest.
DiagnosticRecord LearningStore::record_diagnostic(std::string_view content_version, const ojson& answers,
                                                  const ojson& results, const ojson& scores,
                                                  std::string_view recommended_course_id, long long total_score,
                                                  long long max_score, std::string_view rank_id,
                                                  std::string_view rank_label) {
    // Holds the first nine parameters in the order of the INSERT below, prepared before the lock
    // is taken. The tenth, the creation time, has to wait because stamp() needs the lock.
    const std::vector<common::SqlValue> values{std::string(content_version),
                                               common::dump_compact(answers),
                                               common::dump_compact(results),
                                               common::dump_compact(scores),
                                               std::string(recommended_course_id),
                                               total_score,
                                               max_score,
                                               std::string(rank_id),
                                               std::string(rank_label)};
    Lock lock(mutex_);
    LearningDatabase& d = db();
    long long id = 0;
    d.transaction([&] {
        auto s = d.prepare(
            "INSERT INTO diagnostic_attempts (content_version, answers_json, results_json, scores_json, "
            "recommended_course_id, total_score, max_score, rank_id, rank_label, created_at_utc) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        s->bind_all(values);
        // Position 10 follows the nine values bound above; adding a column before created_at_utc
        // shifts this number.
        s->bind(10, stamp());
        s->run();
        auto last = d.prepare("SELECT last_insert_rowid()");
        last->step();
        id = last->integer(0);
    });
    revision_.fetch_add(1, std::memory_order_acq_rel);
    auto s = d.prepare(std::string("SELECT ") + kDiagnosticColumns + " FROM diagnostic_attempts WHERE id = ?");
    s->bind(1, id);
    return s->step() ? read_diagnostic_row(*s) : DiagnosticRecord{};
}

// Ordered by the autoincrement id rather than by time, so a clock that was set back does not
// change which one is newest. Gives nullopt before the first diagnostic.
std::optional<DiagnosticRecord> LearningStore::latest_diagnostic() {
    Lock lock(mutex_);
    auto s = db().prepare(std::string("SELECT ") + kDiagnosticColumns +
                          " FROM diagnostic_attempts ORDER BY id DESC LIMIT 1");
    if (!s->step()) return std::nullopt;
    return read_diagnostic_row(*s);
}

std::optional<PracticalSubmission> LearningStore::get_practical_submission(std::string_view practical_id) {
    Lock lock(mutex_);
    auto s =
        db().prepare(std::string("SELECT ") + kPracticalColumns + " FROM practical_submissions WHERE practical_id = ?");
    s->bind(1, std::string(practical_id));
    if (!s->step()) return std::nullopt;
    return read_practical_row(*s);
}

// A resubmitted practical keeps its place, because the upsert updates its row instead of inserting
// a new one.
std::vector<PracticalSubmission> LearningStore::list_practical_submissions() {
    Lock lock(mutex_);
    auto s = db().prepare(std::string("SELECT ") + kPracticalColumns + " FROM practical_submissions ORDER BY rowid");
    std::vector<PracticalSubmission> out;
    while (s->step()) out.push_back(read_practical_row(*s));
    return out;
}

// Keeps one row per practical: a second submission replaces artifact, snapshot and reflection, and
// the earlier version is not kept.
PracticalSubmission LearningStore::record_practical_submission(
    std::string_view practical_id, std::string_view content_version, std::string_view artifact_kind,
    std::string_view artifact_id, const ojson& artifact_snapshot, const ojson& reflection) {
    const std::string snapshot_json = common::dump_compact(artifact_snapshot);
    const std::string reflection_json = common::dump_compact(reflection);
    {
        Lock lock(mutex_);
        LearningDatabase& d = db();
        const std::string now = stamp();
        d.transaction([&] {
            auto s = d.prepare(
                "INSERT INTO practical_submissions (practical_id, content_version, artifact_kind, artifact_id, "
                "artifact_snapshot_json, reflection_json, created_at_utc, updated_at_utc) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(practical_id) DO UPDATE SET "
                "content_version = excluded.content_version, artifact_kind = excluded.artifact_kind, "
                "artifact_id = excluded.artifact_id, artifact_snapshot_json = excluded.artifact_snapshot_json, "
                "reflection_json = excluded.reflection_json, updated_at_utc = excluded.updated_at_utc");
            // The same stamp is bound for creation and update. On a conflict created_at_utc is
            // absent from the SET list, so the first submission's date stands and only
            // updated_at_utc moves.
            s->bind_all({std::string(practical_id), std::string(content_version), std::string(artifact_kind),
                         std::string(artifact_id), snapshot_json, reflection_json, now, now});
            s->run();
        });
        revision_.fetch_add(1, std::memory_order_acq_rel);
        // Locks the mutex a second time on this thread, which again depends on it being recursive.
        // Reading under the outer lock returns this submission and not one that another thread
        // stored just after it.
        auto found = get_practical_submission(practical_id);
        return found ? *found : PracticalSubmission{};
    }
}

}  // namespace corvane::learning
