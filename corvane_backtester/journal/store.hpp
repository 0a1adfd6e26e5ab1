#pragma once

// JournalStore: the only code that reads or writes journal.db. One re-entrant lock guards the one
// connection; the first operation opens and migrates the database. Filters are bound as
// parameters and partial updates are built only from each operation's field set.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvane_backtester/journal/records.hpp"

namespace corvane::journal {

class Database;

inline constexpr const char* kJournalDbFileName = "journal.db";
inline constexpr const char* kScreenshotsDirName = "screenshots";

// The journal folder: the explicit one, else CORVANE_JOURNAL_ROOT, else `journal` under the user
// data root (installed), else `journal_data` of the checkout. Creates nothing.
std::filesystem::path resolve_journal_root(const std::optional<std::filesystem::path>& folder = std::nullopt);

// The numbered SQL files shipped beside the program.
std::filesystem::path shipped_migrations_dir();

struct TradeFilters {
    OptText account_id;
    OptText symbol;
    OptText playbook_id;
    OptText setup;
    OptText session_label;
    OptText direction;
    OptText source;
    OptText result;  // "win", "loss", "breakeven"
    OptNumber execution_score_min;
    OptNumber execution_score_max;
    OptInstant date_from;
    OptInstant date_to;
    OptText search;
    OptText tag;
    std::optional<long long> limit;
    long long offset = 0;
};

class JournalStore {
public:
    explicit JournalStore(std::filesystem::path journal_root,
                          std::filesystem::path migrations_dir = shipped_migrations_dir());
    ~JournalStore();
    JournalStore(const JournalStore&) = delete;
    JournalStore& operator=(const JournalStore&) = delete;

    const std::filesystem::path& journal_root() const { return root_; }
    void close();

    // Accounts.
    Account ensure_default_account();
    Account create_account(const std::string& name, const OptText& broker = std::nullopt,
                           const std::string& currency = "USD", bool is_default = false,
                           const std::string& kind = "live");
    std::optional<Account> get_account(const std::string& account_id);
    std::vector<Account> list_accounts();

    // Trades.
    TradeRecord upsert_trade(TradeRecord& record);
    // New trades written one after another, as upsert_trade stores a trade without an origin key
    // (the same columns and values, tags trimmed, de-duplicated and sorted), in one transaction
    // or in the caller's. `next` fills the row it is given and answers false at the end; the
    // record's breakdown is taken from `breakdown_json` when that is set. One statement per table
    // serves every row and the page cache is sized for `expected_rows`. Answers the rows written.
    struct NewTradeRow {
        TradeRecord record;
        std::optional<std::string> breakdown_json;
    };
    // `stored`, when set, is handed each trade once its rows are written, as a listing would read
    // it back (tags and breakdown included), the row's record moved into it; a caller keeping them
    // must drop them if the transaction does not commit.
    long long insert_new_trades(std::size_t expected_rows, const std::function<bool(NewTradeRow&)>& next,
                                const std::function<void(TradeRecord&&)>& stored = {});
    // Every trade's execution score recomputed by `score` from what it reads (the trade's
    // identity, stop, rating, close reason, results, answers and plan) and stored with
    // updated_at stamped, in one transaction. Answers the trades rescored.
    struct StoredScore {
        double score = 0.0;
        std::string breakdown_json;
    };
    long long rescore_all_trades(
        const std::function<void(const TradeRecord&, const std::optional<TradePlan>&, StoredScore&)>& score);
    OptText find_trade_by_source(const std::string& source, const OptText& source_session_id,
                                 const std::string& source_position_id);
    std::optional<TradeRecord> get_trade(const std::string& trade_id);
    std::vector<TradeRecord> list_trades(const TradeFilters& filters = {});
    long long count_trades();
    // fields: column name -> value, only names of the editable set.
    TradeRecord update_trade(const std::string& trade_id, const ojson& fields,
                             const std::optional<std::vector<std::string>>& tags = std::nullopt);
    bool delete_trade(const std::string& trade_id);
    std::vector<std::string> list_distinct_tags();
    std::vector<std::string> list_distinct_setups();
    std::vector<TradeRecord> trades_for_playbook(const std::string& playbook_id);

    // Plans and screenshots.
    TradePlan upsert_trade_plan(const std::string& trade_id, const TradePlan& plan);
    std::optional<TradePlan> get_trade_plan(const std::string& trade_id);
    TradeScreenshot add_screenshot(const std::string& trade_id, const std::string& type, const std::string& file_path);
    std::vector<TradeScreenshot> list_screenshots(const std::string& trade_id);
    std::optional<TradeScreenshot> get_screenshot(const std::string& screenshot_id);
    TradeScreenshot update_screenshot_annotations(const std::string& screenshot_id, const ojson& annotations);
    bool delete_screenshot(const std::string& screenshot_id);

    // Missed trades.
    MissedTrade create_missed_trade(const MissedTrade& r);
    std::optional<MissedTrade> get_missed_trade(const std::string& id);
    bool delete_missed_trade(const std::string& id);
    std::vector<MissedTrade> list_missed_trades(const OptText& account_id = std::nullopt);
    MissedTrade update_missed_trade(const std::string& id, const ojson& fields);

    // Playbooks.
    Playbook create_playbook(const Playbook& r);
    std::optional<Playbook> get_playbook(const std::string& id);
    bool delete_playbook(const std::string& id);
    std::vector<Playbook> list_playbooks();
    Playbook update_playbook(const std::string& id, const ojson& fields);

    // Import batches.
    // Runs `body` as one transaction under the store's lock: the store's own operations called
    // inside join it, and a failure anywhere rolls back everything written since it began.
    void run_in_transaction(const std::function<void()>& body);
    // The same for a batch of about `expected_rows` new trades: when the batch outgrows the
    // journal, the transaction keeps a rollback journal instead of the write-ahead log, so that
    // its commit writes each new page once; the write-ahead log is back when it ends.
    void run_in_bulk_transaction(std::size_t expected_rows, const std::function<void()>& body);
    ImportBatch create_import_batch(const ImportBatch& r);
    std::optional<ImportBatch> get_import_batch(const std::string& id);
    std::vector<ImportBatch> list_import_batches();
    ImportBatch update_import_batch_counts(const std::string& batch_id, long long imported_count,
                                           long long skipped_count, long long error_count,
                                           const std::vector<std::string>& errors);

    // Weekly reviews.
    WeeklyReview create_weekly_review(const WeeklyReview& r);
    std::optional<WeeklyReview> get_weekly_review(const std::string& id);
    std::vector<WeeklyReview> list_weekly_reviews(const std::string& account_id);
    long long count_weekly_reviews(const std::string& account_id);

    // Goals.
    Goal create_goal(const Goal& r);
    std::optional<Goal> get_goal(const std::string& id);
    bool delete_goal(const std::string& id);
    std::vector<Goal> list_goals(const OptText& account_id = std::nullopt, const OptText& status = std::nullopt);
    Goal update_goal(const std::string& id, const ojson& fields);

    // Hypotheses.
    Hypothesis create_hypothesis(const Hypothesis& r);
    std::optional<Hypothesis> get_hypothesis(const std::string& id);
    bool delete_hypothesis(const std::string& id);
    std::vector<Hypothesis> list_hypotheses(const OptText& account_id = std::nullopt,
                                            const OptText& playbook_id = std::nullopt,
                                            const OptText& status = std::nullopt);
    Hypothesis update_hypothesis(const std::string& id, const ojson& fields);

    // Practice sessions.
    PracticeSession create_practice_session(const PracticeSession& r);
    std::optional<PracticeSession> get_practice_session(const std::string& id);
    std::vector<PracticeSession> list_practice_sessions(const OptText& account_id = std::nullopt);
    PracticeSession update_practice_session(const std::string& id, const ojson& fields);

    // Habit rules and daily check-ins.
    HabitRule create_habit_rule(const HabitRule& r);
    bool delete_habit_rule(const std::string& id);
    std::vector<HabitRule> list_habit_rules();
    HabitRule update_habit_rule(const std::string& id, const ojson& fields);
    DailyCheckin upsert_checkin(const DailyCheckin& r);
    std::optional<DailyCheckin> get_checkin(const std::string& day);
    std::vector<DailyCheckin> list_checkins();

private:
    Database& db();
    void replace_tags(const std::string& trade_id, const std::vector<std::string>& tags);
    std::vector<std::string> read_tags(const std::string& trade_id);
    void require_playbook(const OptText& playbook_id);

    std::filesystem::path root_;
    std::filesystem::path migrations_dir_;
    std::recursive_mutex mutex_;
    std::unique_ptr<Database> db_;
};

}  // namespace corvane::journal
