// The learning store on a real learning.db: progress derived from attempts under one lock,
// mastery and scores, the diagnostic and practical rows, and the file's own form.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "corvane_backtester/common/sqlite.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/learning/store.hpp"
#include "process.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::TempDir;
using learning::LearningStore;
using learning::ojson;

namespace {

// The first column of the first row, as text ("" when none), read by a connection of its own.
std::string raw_text(const fs::path& db_file, const std::string& sql) {
    // A separate connection sees only what the store has committed, not what it may still hold in
    // memory.
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    std::string out;
    // A failed prepare, a result with no rows and a NULL value all end as "", so a check against a
    // non-empty text fails in each case.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        // The text belongs to the statement, so it has to be copied before sqlite3_finalize
        // releases it.
        if (p) out = p;
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
}

// Returns SQLite's result code without interpreting it, so a test can check that the file itself
// refuses a row, whatever the store's own code would do.
int raw_exec(const fs::path& db_file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open(db_file.c_str(), &db);
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
}

// With three required ids, one done scores 33.3 and two score 66.7.
const std::vector<std::string> kRequired = {"a1", "a2", "a3"};

}  // namespace

TEST(LearningStore, OpensOnFirstUseWithWalAndEveryTable) {
    TempDir tmp;
    const fs::path root = tmp.path() / "deep" / "learning";
    LearningStore store(root);
    EXPECT_FALSE(fs::exists(root));  // construction creates nothing
    EXPECT_EQ(store.root(), root);
    // A read is enough to open the database: it creates the nested folders and the file, and an
    // unknown lesson gives an empty optional.
    EXPECT_FALSE(store.get_progress("x").has_value());
    const fs::path db = root / "learning.db";
    ASSERT_TRUE(fs::exists(db));
    // WAL mode is recorded in the database file, so a different connection sees it too.
    EXPECT_EQ(raw_text(db, "PRAGMA journal_mode"), "wal");
    // A missing table yields "" from raw_text, which then differs from the expected name.
    for (const char* table : {"lesson_progress", "activity_attempts", "diagnostic_attempts", "field_mission_progress",
                              "field_mission_attempts", "practical_submissions"})
        EXPECT_EQ(raw_text(db, std::string("SELECT name FROM sqlite_master WHERE name = '") + table + "'"), table);
    for (const char* index : {"idx_learning_attempt_activity", "idx_field_mission_attempt_task"})
        EXPECT_EQ(
            raw_text(db, std::string("SELECT name FROM sqlite_master WHERE type = 'index' AND name = '") + index + "'"),
            index);
    // The checks refuse states the store never writes.
    EXPECT_NE(raw_exec(db,
                       "INSERT INTO lesson_progress (lesson_id, status, content_version, started_at_utc, "
                       "updated_at_utc) VALUES ('l', 'done', 'v', 't', 't')"),
              SQLITE_OK);
    EXPECT_NE(raw_exec(db,
                       "INSERT INTO activity_attempts (lesson_id, activity_id, content_version, answer_json, "
                       "correct, score, attempted_at_utc) VALUES ('l', 'a', 'v', '1', 2, 0, 't')"),
              SQLITE_OK);
    // 'photo' is not an accepted kind. The missions test meets the same refusal through the store,
    // as an exception.
    EXPECT_NE(raw_exec(db, "INSERT INTO practical_submissions VALUES ('p', 'v', 'photo', 'x', '{}', '{}', 't', 't')"),
              SQLITE_OK);
}

TEST(LearningStore, AttemptsDriveProgressScoreAndMastery) {
    TempDir tmp;
    LearningStore store(tmp.path());
    // Taken before the first write, so that the stored start time can be checked not to be
    // earlier.
    const auto before = common::now_utc();

    // The first attempt on a never-started lesson starts it and counts.
    auto first = store.record_attempt("l1", "a1", "v1", "o2", true, kRequired);
    EXPECT_EQ(first.progress.id, "l1");
    EXPECT_EQ(first.progress.status, "in_progress");
    EXPECT_EQ(first.progress.best_score, 33.3);
    EXPECT_EQ(first.progress.completed_ids, (std::vector<std::string>{"a1"}));
    EXPECT_EQ(store.attempt_count("a1"), 1);
    ASSERT_TRUE(first.progress.started_at_utc);
    // The stored time must carry its offset; the check after this one fixes the spelling as
    // +00:00.
    EXPECT_GE(*common::parse_iso_instant(*first.progress.started_at_utc, common::OffsetRule::require), before);
    EXPECT_NE(first.progress.started_at_utc->find("+00:00"), std::string::npos);

    // The same activity right again adds its id once; the count still rises.
    auto again = store.record_attempt("l1", "a1", "v1", "o2", true, kRequired);
    EXPECT_EQ(again.progress.completed_ids.size(), 1u);
    EXPECT_EQ(store.attempt_count("a1"), 2);
    EXPECT_GT(again.attempt_id, first.attempt_id);

    // A wrong attempt never removes an id; completed ids come back sorted.
    store.record_attempt("l1", "a3", "v1", ojson::array({"x"}), true, kRequired);
    auto wrong = store.record_attempt("l1", "a1", "v1", "o1", false, kRequired);
    EXPECT_EQ(wrong.progress.completed_ids, (std::vector<std::string>{"a1", "a3"}));
    EXPECT_EQ(wrong.progress.best_score, 66.7);
    EXPECT_FALSE(wrong.progress.mastered_at_utc);

    // Completed ids carry over between content versions: a1 and a3 were earned under v1 and still
    // count when a2 completes the set under v2.
    auto mastered = store.record_attempt("l1", "a2", "v2", 2.5, true, kRequired);
    EXPECT_EQ(mastered.progress.status, "mastered");
    EXPECT_EQ(mastered.progress.best_score, 100.0);
    EXPECT_EQ(mastered.progress.content_version, "v2");
    ASSERT_TRUE(mastered.progress.mastered_at_utc);
    // Kept as a copy, because later attempts must go on reporting this first time.
    const std::string first_mastery = *mastered.progress.mastered_at_utc;

    // The content gains a required activity: the next attempt sends the lesson back to in progress,
    // keeping the first mastery time and the best score.
    const std::vector<std::string> grown = {"a1", "a2", "a3", "a4"};
    // a1 was already complete, so nothing is gained: three of four would be 75, yet the best score
    // stays at 100.0 while the status drops.
    auto regressed = store.record_attempt("l1", "a1", "v3", "o2", true, grown);
    EXPECT_EQ(regressed.progress.status, "in_progress");
    EXPECT_EQ(regressed.progress.best_score, 100.0);
    EXPECT_EQ(regressed.progress.mastered_at_utc, first_mastery);
    // Completing a4 restores mastery without a new mastery time.
    auto remastered = store.record_attempt("l1", "a4", "v3", "o1", true, grown);
    EXPECT_EQ(remastered.progress.status, "mastered");
    EXPECT_EQ(remastered.progress.mastered_at_utc, first_mastery);

    // Restarting a mastered lesson only refreshes its version and time.
    const auto restarted = store.start_lesson("l1", "v4");
    EXPECT_EQ(restarted.status, "mastered");
    EXPECT_EQ(restarted.content_version, "v4");
    EXPECT_EQ(restarted.started_at_utc, first.progress.started_at_utc);
    // These are text comparisons; they follow time because the stored instants share one format
    // and one offset.
    EXPECT_GT(*restarted.updated_at_utc, *remastered.progress.updated_at_utc);
    EXPECT_EQ(restarted.completed_ids.size(), 4u);

    // A lesson of optional activities only: 100.0 on any attempt, never mastered.
    auto optional = store.record_attempt("l2", "b1", "v1", "x", false, {});
    EXPECT_EQ(optional.progress.best_score, 100.0);
    EXPECT_EQ(optional.progress.status, "in_progress");

    // Most recently touched first; the answers are kept as sent, non-ASCII unescaped.
    store.record_attempt("l3", "c1", "v1", "ñandú", true, {"c1"});
    std::vector<std::string> order;
    for (const auto& r : store.list_progress()) order.push_back(r.id);
    // l1 comes last although it has the most attempts: its latest touch was the restart, before l2
    // and l3 were written.
    EXPECT_EQ(order, (std::vector<std::string>{"l3", "l2", "l1"}));
    store.record_attempt("l1", "a1", "v1", "o2", true, grown);
    EXPECT_EQ(store.list_progress().front().id, "l1");
    const fs::path db = tmp.path() / "learning.db";
    EXPECT_EQ(raw_text(db, "SELECT answer_json FROM activity_attempts WHERE activity_id = 'c1'"), "\"ñandú\"");
    EXPECT_EQ(raw_text(db, "SELECT answer_json FROM activity_attempts WHERE activity_id = 'a3'"), "[\"x\"]");
    // The id list is stored with a space after each comma, and this check pins that exact text.
    EXPECT_EQ(raw_text(db, "SELECT completed_activity_ids_json FROM lesson_progress WHERE lesson_id = 'l1'"),
              "[\"a1\", \"a2\", \"a3\", \"a4\"]");
    // An attempt's own score is separate from the lesson's: this wrong one stores 0.0 while l2
    // reports a best score of 100.0.
    EXPECT_EQ(raw_text(db, "SELECT score FROM activity_attempts WHERE activity_id = 'b1'"), "0.0");

    // Everything is on disk: a new store on the same file reads it back.
    store.close();
    LearningStore reopened(tmp.path());
    EXPECT_EQ(reopened.get_progress("l1")->status, "mastered");
    // Five attempts on a1: three with the original required ids and two with the grown list, the
    // wrong one included.
    EXPECT_EQ(reopened.attempt_count("a1"), 5);
}

TEST(LearningStore, MissionsDiagnosticsAndPracticals) {
    TempDir tmp;
    LearningStore store(tmp.path());
    // m2 gets its row first although its id sorts after m1; the listing check below depends on
    // that.
    store.start_mission("m2", "g1");
    auto outcome = store.record_mission_attempt("m1", "t1", "g1", 3, true, {"t1"});
    EXPECT_EQ(outcome.progress.status, "mastered");
    EXPECT_EQ(outcome.progress.completed_ids, (std::vector<std::string>{"t1"}));
    // Attempts are counted per mission and task together, so t1 under m1 does not show up under
    // m2.
    EXPECT_EQ(store.mission_attempt_count("m1", "t1"), 1);
    EXPECT_EQ(store.mission_attempt_count("m2", "t1"), 0);
    // This wrong attempt makes m2 the last one updated, so a listing by id or by oldest update
    // would put m1 first.
    store.record_mission_attempt("m2", "t9", "g1", 0, false, {"t9"});
    // Missions list in the order their rows were created, not by update.
    std::vector<std::string> missions;
    for (const auto& r : store.list_mission_progress()) missions.push_back(r.id);
    EXPECT_EQ(missions, (std::vector<std::string>{"m2", "m1"}));
    EXPECT_EQ(learning::mission_progress_json(outcome.progress)["completed_task_ids"], ojson::array({"t1"}));

    EXPECT_FALSE(store.latest_diagnostic());
    const ojson results = ojson::array({{{"question_id", "q1"}, {"correct", true}}});
    const ojson scores = {{"foundations", {{"correct", 1}, {"total", 1}, {"pct", 100}}}};
    const auto first = store.record_diagnostic("g1", {{"q1", "a"}}, results, scores, "foundations", 1, 1,
                                               "warrior_training", "Guerrero en formación");
    // Diagnostics are added, not replaced: the second gets a higher id and becomes the latest.
    const auto second =
        store.record_diagnostic("g1", {{"q1", "b"}}, results, scores, "technical", 0, 1, "recruit", "Recluta");
    EXPECT_GT(second.attempt_id, first.attempt_id);
    const auto latest = store.latest_diagnostic();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->recommended_course_id, "technical");
    EXPECT_EQ(latest->scores, scores);
    const ojson json = learning::diagnostic_json(*latest);
    // The submitted answers are left out of the JSON form.
    EXPECT_FALSE(json.contains("answers"));
    EXPECT_EQ(json["rank_label"], "Recluta");

    EXPECT_FALSE(store.get_practical_submission("p1"));
    const auto created = store.record_practical_submission("p1", "g1", "journal_trade", "t-1", {{"label", "EURUSD"}},
                                                           {{"next_step", "uno"}});
    // One submission is held per id: a second one replaces the artifact, snapshot, reflection and
    // version but keeps the creation time.
    const auto replaced = store.record_practical_submission("p1", "g2", "journal_trade", "t-2", {{"label", "GBPUSD"}},
                                                            {{"next_step", "dos"}});
    EXPECT_EQ(replaced.created_at_utc, created.created_at_utc);
    EXPECT_GT(replaced.updated_at_utc, created.updated_at_utc);
    EXPECT_EQ(replaced.artifact_id, "t-2");
    EXPECT_EQ(replaced.artifact_snapshot["label"], "GBPUSD");
    EXPECT_EQ(replaced.reflection["next_step"], "dos");
    EXPECT_EQ(replaced.content_version, "g2");
    EXPECT_EQ(store.list_practical_submissions().size(), 1u);
    // The kind is checked by the database, and the failure reaches the caller as SqliteError.
    EXPECT_THROW(store.record_practical_submission("p2", "g1", "photo", "x", ojson::object(), ojson::object()),
                 common::SqliteError);
}

TEST(LearningStore, ConcurrentAttemptsOnOneLessonAreSerialised) {
    TempDir tmp;
    LearningStore store(tmp.path());
    std::vector<std::string> required;
    // One required id per thread, so the lesson is mastered only if the work of all eight
    // survives.
    for (int i = 0; i < 8; ++i) required.push_back("a" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            // The index is captured by value because the loop variable moves on while threads run;
            // store and required are shared by reference and outlive the joins.
            for (int k = 0; k < 5; ++k) store.record_attempt("l", "a" + std::to_string(i), "v", k, true, required);
        });
    for (auto& t : threads) t.join();
    // No attempt read completed ids older than the previous one wrote.
    const auto progress = store.get_progress("l");
    // Were the read and write of completed ids not one step, two threads could start from the same
    // list and the later write would drop the other's id.
    EXPECT_EQ(progress->status, "mastered");
    EXPECT_EQ(progress->completed_ids.size(), 8u);
    // Eight threads with five attempts each make 40 rows; a lower number would mean an insert was
    // lost.
    EXPECT_EQ(raw_text(tmp.path() / "learning.db", "SELECT COUNT(*) FROM activity_attempts"), "40");
}
