#pragma once

// LearningStore: the academy's SQLite database `learning.db` in the learning root. One connection,
// opened on first use, shared by all threads under one re-entrant lock held for each whole
// operation. A lesson's status and score are always derived from stored attempts here, never
// set by a caller.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/json.hpp"

namespace corvane::learning {

using common::ojson;

class LearningDatabase;
namespace detail {
struct ProgressTable;
}

inline constexpr const char* kLearningDbFileName = "learning.db";
inline constexpr const char* kShareCardsDirName = "share_cards";
inline constexpr const char* kStatusNotStarted = "not_started";
inline constexpr const char* kStatusInProgress = "in_progress";
inline constexpr const char* kStatusMastered = "mastered";

// The explicit folder, else CORVANE_LEARNING_ROOT when set and not empty, else `learning` under
// the user data root (installed), else `learning_data` of the checkout. Creates nothing.
std::filesystem::path resolve_learning_root(const std::optional<std::filesystem::path>& folder = std::nullopt);

// The progress of one lesson or one field mission.
struct ProgressRecord {
    std::string id;  // lesson id or mission id
    std::string status = kStatusNotStarted;
    std::optional<std::string> content_version;
    std::optional<std::string> started_at_utc;
    std::optional<std::string> updated_at_utc;
    std::optional<std::string> mastered_at_utc;
    double best_score = 0.0;
    std::vector<std::string> completed_ids;  // ascending code-point order
};

// The empty record of a lesson or mission that has no stored row.
ProgressRecord empty_progress(std::string id);
// Lesson form: lesson_id, status, content_version, started_at_utc, updated_at_utc,
// mastered_at_utc, best_score, completed_activity_ids. The empty record leaves out
// content_version, as the empty progress of the payloads does.
ojson lesson_progress_json(const ProgressRecord& r);
// Mission form: mission_id ... completed_task_ids.
ojson mission_progress_json(const ProgressRecord& r);

struct AttemptOutcome {
    ProgressRecord progress;
    long long attempt_id = 0;
};

struct DiagnosticRecord {
    long long attempt_id = 0;
    std::string content_version;
    ojson results = ojson::array();
    ojson scores = ojson::object();
    std::string recommended_course_id;
    long long total_score = 0;
    long long max_score = 0;
    std::string rank_id;
    std::string rank_label;
    std::string created_at_utc;
};
ojson diagnostic_json(const DiagnosticRecord& r);

struct PracticalSubmission {
    std::string practical_id;
    std::string content_version;
    std::string artifact_kind;  // journal_trade, replay_session, backtest_run
    std::string artifact_id;
    ojson artifact_snapshot = ojson::object();
    ojson reflection = ojson::object();
    std::string created_at_utc;
    std::string updated_at_utc;
};
ojson practical_submission_json(const PracticalSubmission& r);

class LearningStore {
public:
    // Creates nothing: the root (with its parents) appears when the database is first opened.
    explicit LearningStore(std::optional<std::filesystem::path> root = std::nullopt);
    ~LearningStore();
    LearningStore(const LearningStore&) = delete;
    LearningStore& operator=(const LearningStore&) = delete;

    const std::filesystem::path& root() const { return root_; }
    // Closes the connection (a store being replaced); the next operation opens it again.
    void close();
    // Moves on with every write (and with close): what was built from the rows at an earlier
    // revision may be out of date.
    std::uint64_t revision() const { return revision_.load(std::memory_order_acquire); }

    // Lessons.
    std::optional<ProgressRecord> get_progress(std::string_view lesson_id);
    // Most recently updated first.
    std::vector<ProgressRecord> list_progress();
    ProgressRecord start_lesson(std::string_view lesson_id, std::string_view content_version);
    AttemptOutcome record_attempt(std::string_view lesson_id, std::string_view activity_id,
                                  std::string_view content_version, const ojson& answer, bool correct,
                                  const std::vector<std::string>& required_activity_ids);
    long long attempt_count(std::string_view activity_id);

    // Diagnostics.
    DiagnosticRecord record_diagnostic(std::string_view content_version, const ojson& answers, const ojson& results,
                                       const ojson& scores, std::string_view recommended_course_id,
                                       long long total_score, long long max_score, std::string_view rank_id,
                                       std::string_view rank_label);
    std::optional<DiagnosticRecord> latest_diagnostic();

    // Field missions: the lesson operations' twins.
    std::optional<ProgressRecord> get_mission_progress(std::string_view mission_id);
    // In the order the rows were created.
    std::vector<ProgressRecord> list_mission_progress();
    ProgressRecord start_mission(std::string_view mission_id, std::string_view content_version);
    AttemptOutcome record_mission_attempt(std::string_view mission_id, std::string_view task_id,
                                          std::string_view content_version, const ojson& answer, bool correct,
                                          const std::vector<std::string>& required_task_ids);
    long long mission_attempt_count(std::string_view mission_id, std::string_view task_id);

    // Practical projects.
    std::optional<PracticalSubmission> get_practical_submission(std::string_view practical_id);
    std::vector<PracticalSubmission> list_practical_submissions();
    // Inserts, or replaces every column but created_at_utc of an earlier submission.
    PracticalSubmission record_practical_submission(std::string_view practical_id, std::string_view content_version,
                                                    std::string_view artifact_kind, std::string_view artifact_id,
                                                    const ojson& artifact_snapshot, const ojson& reflection);

private:
    LearningDatabase& db();
    // The current UTC time as stored text, strictly later than the previous stamp of this store.
    std::string stamp();
    ProgressRecord start_item(const detail::ProgressTable& t, std::string_view id, std::string_view content_version);
    AttemptOutcome record_item_attempt(const detail::ProgressTable& t, std::string_view id, std::string_view item_id,
                                       std::string_view content_version, const ojson& answer, bool correct,
                                       const std::vector<std::string>& required_ids);

    std::filesystem::path root_;
    std::recursive_mutex mutex_;
    std::unique_ptr<LearningDatabase> db_;
    std::int64_t last_stamp_ = 0;
    // Moved after each write under the lock that every read of the rows takes: a reader that
    // sees the new value reads the new rows.
    std::atomic<std::uint64_t> revision_{0};
};

}  // namespace corvane::learning
