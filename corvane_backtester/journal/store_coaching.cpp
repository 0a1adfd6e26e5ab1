/*
 * Reads and writes the coaching tables through the row helpers in detail, which turn each record
 * type into its SQL columns and back. Each method takes the store's mutex first, and several then
 * call another locking method of the same store, so that mutex has to be re-entrant. The update
 * methods share one path: check that the row exists, turn the JSON fields into a plan of column
 * values, run it, then read the row again and return what is stored. Lists put an id or rowid
 * after the main sort key where that key can tie, which keeps their order stable. A link to a
 * playbook is checked here only for missed trades; deleting a playbook clears the links held by
 * trades and missed trades.
 */
#include "corvane_backtester/journal/store.hpp"

// JournalStore: the coaching tables (missed trades, playbooks, weekly reviews, goals, hypotheses,
// practice sessions, habit rules and check-ins).

#include "corvane_backtester/journal/database.hpp"
#include "corvane_backtester/journal/detail/rows.hpp"
#include "corvane_backtester/journal/errors.hpp"

namespace corvane::journal {

namespace {}  // namespace

// ---- Missed trades ---------------------------------------------------------------------------

MissedTrade JournalStore::create_missed_trade(const MissedTrade& r) {
    detail::Lock lock(mutex_);
    // Throws PlaybookNotFoundError before anything is inserted when the id names no playbook; a
    // missed trade without a playbook passes. The check runs under the same lock as the insert, so
    // no other thread using this store can delete the playbook in between.
    require_playbook(r.playbook_id);
    detail::insert_row(db(), "missed_trades", r);
    return r;
}

std::optional<MissedTrade> JournalStore::get_missed_trade(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<MissedTrade>("missed_trades") + " WHERE id = ?", {id},
                             detail::read_row<MissedTrade>);
}

bool JournalStore::delete_missed_trade(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::delete_by_id(db(), "missed_trades", id);
}

// Without an account the WHERE clause is left out and the missed trades of every account are
// returned.
std::vector<MissedTrade> JournalStore::list_missed_trades(const OptText& account_id) {
    detail::Lock lock(mutex_);
    std::string sql = detail::select_sql<MissedTrade>("missed_trades");
    std::vector<SqlValue> args;
    if (account_id) {
        sql += " WHERE account_id = ?";
        args.push_back(*account_id);
    }
    // Newest first; rows with the same occurred_at fall back to id, so repeated calls give the
    // same order.
    return detail::query_all(db(), sql + " ORDER BY occurred_at DESC, id", args, detail::read_row<MissedTrade>);
}

MissedTrade JournalStore::update_missed_trade(const std::string& id, const ojson& fields) {
    detail::Lock lock(mutex_);
    // The lock is already held here and get_missed_trade takes it again. Checking first turns an
    // unknown id into MissedTradeNotFoundError instead of an update that matches no row.
    if (!get_missed_trade(id)) throw MissedTradeNotFoundError(id);
    const detail::UpdatePlan plan =
        detail::plan_update(detail::editable_fields<MissedTrade>(), fields, kNotEditablePrefix);
    // Only a string is looked up. A JSON null, which unlinks the playbook, names nothing to find
    // and skips the check. An unknown playbook throws here, before run_update has written
    // anything.
    if (auto it = fields.find("playbook_id"); it != fields.end() && it->is_string()) {
        require_playbook(it->get<std::string>());
    }
    detail::run_update(db(), "missed_trades", plan, false, id);
    // The dereference relies on the row found above still being there: the lock has been held
    // since, so no other thread can have deleted it through this store.
    return *get_missed_trade(id);
}

// ---- Playbooks -------------------------------------------------------------------------------

Playbook JournalStore::create_playbook(const Playbook& r) {
    detail::Lock lock(mutex_);
    detail::insert_row(db(), "playbooks", r);
    return r;
}

std::optional<Playbook> JournalStore::get_playbook(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<Playbook>("playbooks") + " WHERE id = ?", {id},
                             detail::read_row<Playbook>);
}

// Trades and missed trades outlive their playbook: their link is set to NULL and the rows stay.
bool JournalStore::delete_playbook(const std::string& id) {
    detail::Lock lock(mutex_);
    Database& d = db();
    // The three statements share one transaction, so a reader never finds links cleared while the
    // playbook still exists. The links go first, so that no row in these two tables points at the
    // playbook when it is deleted.
    return d.transaction([&] {
        detail::execute(d, "UPDATE trades SET playbook_id = NULL WHERE playbook_id = ?", {id});
        detail::execute(d, "UPDATE missed_trades SET playbook_id = NULL WHERE playbook_id = ?", {id});
        return detail::delete_by_id(d, "playbooks", id);
    });
}

std::vector<Playbook> JournalStore::list_playbooks() {
    detail::Lock lock(mutex_);
    return detail::query_all(db(), detail::select_sql<Playbook>("playbooks") + " ORDER BY name, id", {},
                             detail::read_row<Playbook>);
}

Playbook JournalStore::update_playbook(const std::string& id, const ojson& fields) {
    detail::Lock lock(mutex_);
    // An unknown id is reported before the fields are examined, so it wins over an error about the
    // fields themselves.
    if (!get_playbook(id)) throw PlaybookNotFoundError(id);
    const detail::UpdatePlan plan =
        detail::plan_update(detail::editable_fields<Playbook>(), fields, kNotEditablePrefix);
    // A plan without values has no column to set, so the UPDATE is skipped and the caller gets the
    // stored row back unchanged.
    if (!plan.values.empty()) detail::run_update(db(), "playbooks", plan, true, id);
    return *get_playbook(id);
}

// ---- Weekly reviews --------------------------------------------------------------------------

WeeklyReview JournalStore::create_weekly_review(const WeeklyReview& r) {
    detail::Lock lock(mutex_);
    detail::insert_row(db(), "weekly_reviews", r);
    return r;
}

std::optional<WeeklyReview> JournalStore::get_weekly_review(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<WeeklyReview>("weekly_reviews") + " WHERE id = ?", {id},
                             detail::read_row<WeeklyReview>);
}

// The account is required here, unlike in the lists that take an OptText. Reviews come with the
// latest week first, and those of the same week are ordered by id.
std::vector<WeeklyReview> JournalStore::list_weekly_reviews(const std::string& account_id) {
    detail::Lock lock(mutex_);
    return detail::query_all(
        db(), detail::select_sql<WeeklyReview>("weekly_reviews") + " WHERE account_id = ? ORDER BY week_start DESC, id",
        {account_id}, detail::read_row<WeeklyReview>);
}

long long JournalStore::count_weekly_reviews(const std::string& account_id) {
    detail::Lock lock(mutex_);
    // COUNT(*) without GROUP BY yields exactly one row even when nothing matches, so the
    // dereference holds and an account without reviews gives 0.
    return *detail::query_one(db(), "SELECT COUNT(*) FROM weekly_reviews WHERE account_id = ?", {account_id},
                              [](Statement& s) { return s.integer(0); });
}

// ---- Goals -----------------------------------------------------------------------------------

Goal JournalStore::create_goal(const Goal& r) {
    detail::Lock lock(mutex_);
    detail::insert_row(db(), "goals", r);
    return r;
}

std::optional<Goal> JournalStore::get_goal(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<Goal>("goals") + " WHERE id = ?", {id}, detail::read_row<Goal>);
}

bool JournalStore::delete_goal(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::delete_by_id(db(), "goals", id);
}

// Both filters are optional and combine with AND; with neither, all goals are returned, newest
// first.
std::vector<Goal> JournalStore::list_goals(const OptText& account_id, const OptText& status) {
    detail::Lock lock(mutex_);
    // The condition that is always true lets each filter be appended as " AND ..." without knowing
    // whether it is the first.
    std::string sql = detail::select_sql<Goal>("goals") + " WHERE 1 = 1";
    std::vector<SqlValue> args;
    if (account_id) {
        sql += " AND account_id = ?";
        // Arguments are bound by position, so each push has to follow the order in which the
        // placeholders enter the SQL.
        args.push_back(*account_id);
    }
    if (status) {
        sql += " AND status = ?";
        args.push_back(*status);
    }
    return detail::query_all(db(), sql + " ORDER BY created_at DESC, id", args, detail::read_row<Goal>);
}

Goal JournalStore::update_goal(const std::string& id, const ojson& fields) {
    detail::Lock lock(mutex_);
    if (!get_goal(id)) throw GoalNotFoundError(id);
    const detail::UpdatePlan plan = detail::plan_update(detail::editable_fields<Goal>(), fields, kNotEditablePrefix);
    // As for playbooks, an empty plan writes nothing and the stored goal is returned.
    if (!plan.values.empty()) detail::run_update(db(), "goals", plan, true, id);
    return *get_goal(id);
}

// ---- Hypotheses ------------------------------------------------------------------------------

Hypothesis JournalStore::create_hypothesis(const Hypothesis& r) {
    detail::Lock lock(mutex_);
    detail::insert_row(db(), "hypotheses", r);
    return r;
}

std::optional<Hypothesis> JournalStore::get_hypothesis(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<Hypothesis>("hypotheses") + " WHERE id = ?", {id},
                             detail::read_row<Hypothesis>);
}

bool JournalStore::delete_hypothesis(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::delete_by_id(db(), "hypotheses", id);
}

// Each filter that is set narrows the list further. With playbook "P" and status "open" but no
// account, the SQL ends in "WHERE 1 = 1 AND playbook_id = ? AND status = ?" and the arguments are
// "P", "open".
std::vector<Hypothesis> JournalStore::list_hypotheses(const OptText& account_id, const OptText& playbook_id,
                                                      const OptText& status) {
    detail::Lock lock(mutex_);
    std::string sql = detail::select_sql<Hypothesis>("hypotheses") + " WHERE 1 = 1";
    std::vector<SqlValue> args;
    if (account_id) {
        sql += " AND account_id = ?";
        args.push_back(*account_id);
    }
    if (playbook_id) {
        sql += " AND playbook_id = ?";
        args.push_back(*playbook_id);
    }
    if (status) {
        sql += " AND status = ?";
        args.push_back(*status);
    }
    return detail::query_all(db(), sql + " ORDER BY created_at DESC, id", args, detail::read_row<Hypothesis>);
}

Hypothesis JournalStore::update_hypothesis(const std::string& id, const ojson& fields) {
    detail::Lock lock(mutex_);
    // This check and the final read both go through get_hypothesis under the lock already held, so
    // they see the same row with only this update in between.
    if (!get_hypothesis(id)) throw HypothesisNotFoundError(id);
    const detail::UpdatePlan plan =
        detail::plan_update(detail::editable_fields<Hypothesis>(), fields, kNotEditablePrefix);
    if (!plan.values.empty()) detail::run_update(db(), "hypotheses", plan, true, id);
    return *get_hypothesis(id);
}

// ---- Practice sessions -----------------------------------------------------------------------

PracticeSession JournalStore::create_practice_session(const PracticeSession& r) {
    detail::Lock lock(mutex_);
    detail::insert_row(db(), "practice_sessions", r);
    return r;
}

std::optional<PracticeSession> JournalStore::get_practice_session(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<PracticeSession>("practice_sessions") + " WHERE id = ?", {id},
                             detail::read_row<PracticeSession>);
}

// There is a single optional filter, so it brings its own WHERE and needs no placeholder condition
// as list_goals does.
std::vector<PracticeSession> JournalStore::list_practice_sessions(const OptText& account_id) {
    detail::Lock lock(mutex_);
    std::string sql = detail::select_sql<PracticeSession>("practice_sessions");
    std::vector<SqlValue> args;
    if (account_id) {
        sql += " WHERE account_id = ?";
        args.push_back(*account_id);
    }
    return detail::query_all(db(), sql + " ORDER BY created_at DESC, id", args, detail::read_row<PracticeSession>);
}

PracticeSession JournalStore::update_practice_session(const std::string& id, const ojson& fields) {
    detail::Lock lock(mutex_);
    if (!get_practice_session(id)) throw PracticeSessionNotFoundError(id);
    const detail::UpdatePlan plan =
        detail::plan_update(detail::editable_fields<PracticeSession>(), fields, kNotEditablePrefix);
    detail::run_update(db(), "practice_sessions", plan, false, id);
    // Returns the row as the database now holds it, not the caller's fields merged in memory.
    return *get_practice_session(id);
}

// ---- Habits ----------------------------------------------------------------------------------

HabitRule JournalStore::create_habit_rule(const HabitRule& r) {
    detail::Lock lock(mutex_);
    detail::insert_row(db(), "habit_rules", r);
    return r;
}

bool JournalStore::delete_habit_rule(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::delete_by_id(db(), "habit_rules", id);
}

// Oldest first, the reverse of the other created_at lists. Rules created at the same instant are
// told apart by rowid.
std::vector<HabitRule> JournalStore::list_habit_rules() {
    detail::Lock lock(mutex_);
    return detail::query_all(db(), detail::select_sql<HabitRule>("habit_rules") + " ORDER BY created_at, rowid", {},
                             detail::read_row<HabitRule>);
}

HabitRule JournalStore::update_habit_rule(const std::string& id, const ojson& fields) {
    detail::Lock lock(mutex_);
    Database& d = db();
    // Habit rules have no getter of their own, so the existence check and the final read each run
    // the same query by id.
    auto exists = detail::query_one(d, detail::select_sql<HabitRule>("habit_rules") + " WHERE id = ?", {id},
                                    detail::read_row<HabitRule>);
    if (!exists) throw HabitRuleNotFoundError(id);
    // The null pointer stands where the other updates pass their prefix for fields that cannot be
    // edited. The plan is built and run in one expression, with no test for an empty one.
    detail::run_update(d, "habit_rules", detail::plan_update(detail::editable_fields<HabitRule>(), fields, nullptr),
                       true, id);
    return *detail::query_one(d, detail::select_sql<HabitRule>("habit_rules") + " WHERE id = ?", {id},
                              detail::read_row<HabitRule>);
}

// Stores one check-in per day: the first call for a day inserts it, and later calls overwrite that
// row.
DailyCheckin JournalStore::upsert_checkin(const DailyCheckin& r) {
    detail::Lock lock(mutex_);
    DailyCheckin row = r;
    // Both stamps are set here, whatever the caller put in them. The conflict clause then drops
    // the new created_at for a day already stored: checked in at 08:00 and again at 20:00, the row
    // ends with created_at 08:00 and updated_at 20:00.
    row.created_at = row.updated_at = common::now_utc();
    // A day already checked in keeps its first creation; everything else is replaced.
    static const std::string kUpsertSql = detail::insert_sql<DailyCheckin>("daily_checkins") +
                                          " ON CONFLICT(day) DO UPDATE SET " +
                                          detail::excluded_clause<DailyCheckin>({"day", "created_at"});
    // SQLite accepts ON CONFLICT(day) only if day carries a unique constraint or index, so the
    // schema has to keep one.
    detail::execute(db(), kUpsertSql, detail::row_values(row));
    // Read back instead of returning the local row, whose created_at is wrong when the day already
    // existed.
    return *get_checkin(r.day);
}

// Looked up by day, the key the upsert conflicts on, so at most one row can match.
std::optional<DailyCheckin> JournalStore::get_checkin(const std::string& day) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<DailyCheckin>("daily_checkins") + " WHERE day = ?", {day},
                             detail::read_row<DailyCheckin>);
}

// Runs forward in time, from the earliest day to the latest.
std::vector<DailyCheckin> JournalStore::list_checkins() {
    detail::Lock lock(mutex_);
    return detail::query_all(db(), detail::select_sql<DailyCheckin>("daily_checkins") + " ORDER BY day", {},
                             detail::read_row<DailyCheckin>);
}

}  // namespace corvane::journal
