/*
 * Stores trades with their tags, plans and screenshots, and returns them as records. Tags live in
 * a table of their own, so reads join them to the trade afterwards: one query per trade for a
 * single read, one query in all for a listing. Single writes look for an existing row first, while
 * the bulk insert takes its rows as new and skips that search. The two mass writes, insert and
 * rescore, run in one transaction each with an enlarged page cache. The private helpers for
 * playbooks and tags take no lock and count on the calling method to hold it.
 */
#include "corvane_backtester/journal/store.hpp"

// JournalStore: trades and their tags, plans and screenshots, the bulk insert and the rescoring.

#include <algorithm>
#include <set>
#include <unordered_map>

#include "corvane_backtester/common/memory.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/database.hpp"
#include "corvane_backtester/journal/detail/rows.hpp"
#include "corvane_backtester/journal/errors.hpp"

namespace corvane::journal {

namespace {

// An empty text counts as no value. In upsert_trade this keeps an empty stored field from
// overwriting what the source sends.
bool has_value(const OptText& v) { return v.has_value() && !v->empty(); }

// The page cache of the connection sized for a bulk write, the former size restored at the end.
class SizedPageCache {
public:
    // The current size has to be read before the body replaces it, or there would be nothing to
    // restore.
    SizedPageCache(Database& db, long long kib) : db_(db), former_(db.pragma_integer("cache_size")) {
        db_.exec("PRAGMA cache_size = " + std::to_string(-kib));
    }
    ~SizedPageCache() {
        try {
            // The former value goes back with the sign it was read with, so a size set in pages
            // stays in pages.
            db_.exec("PRAGMA cache_size = " + std::to_string(former_));
        } catch (...) {  // the size is only a hint: a failure here must not hide the write's outcome
        }
    }
    // A copy would restore the size a second time, possibly while the original is still in use.
    SizedPageCache(const SizedPageCache&) = delete;
    SizedPageCache& operator=(const SizedPageCache&) = delete;

private:
    // Held by reference: the connection must outlive this object, whose destructor still uses it.
    Database& db_;
    long long former_;
};

// Reads of the file through a memory map for a while, the former size restored at the end. The
// index rebuild scans the whole table once per index: mapped, a page costs no read call each time.
// SQLite writes through its usual calls either way (the map is read-only), so a crash half way
// leaves the file as it would without it.
class MappedReads {
public:
    explicit MappedReads(Database& db) : db_(db), former_(db.pragma_integer("mmap_size")) {
        // An upper limit, not an allocation: SQLite maps at most this much of the file and reads
        // whatever lies beyond it with ordinary calls.
        db_.exec("PRAGMA mmap_size = " + std::to_string(kMappedBytes));
    }
    ~MappedReads() {
        try {
            db_.exec("PRAGMA mmap_size = " + std::to_string(former_));
        } catch (...) {  // only how pages are read: a failure here must not hide the write's outcome
        }
    }
    MappedReads(const MappedReads&) = delete;
    MappedReads& operator=(const MappedReads&) = delete;

private:
    // 1 << 30 is 1,073,741,824 bytes, or 1 GiB.
    static constexpr long long kMappedBytes = 1LL << 30;
    Database& db_;
    long long former_;
};

// Sized for the pages a batch keeps coming back to: the primary-key index of random ids (about 64
// bytes a trade). Table pages are filled once in order and may go to the log as they fill; a cache
// that held them too would pay a first touch of fresh memory for every page and gain nothing.
long long bulk_cache_kib(std::size_t rows) {
    constexpr long long kDefaultKib = 2000, kMaxKib = 256 * 1024;
    // 64 bytes a trade is 1/16 KiB, hence rows / 16. For 160,000 rows that is 10,000 + 2,000 =
    // 12,000 KiB; no rows gives the 2,000 KiB floor, and the 262,144 KiB ceiling is reached at
    // about 4.16 million rows.
    return std::clamp(static_cast<long long>(rows / 16) + kDefaultKib, kDefaultKib, kMaxKib);
}

struct IndexDefinition {
    std::string name;
    std::string sql;
};

// The secondary indexes of the trade table as the schema stores them (automatic ones have no SQL
// and stay: the primary key serves the foreign keys of the tag rows).
std::vector<IndexDefinition> trade_secondary_indexes(Database& db) {
    // The definitions are copied out and the statement is finished before the caller drops
    // anything, since SQLite refuses to drop an index while a query is still reading.
    std::vector<IndexDefinition> out;
    auto stmt = db.prepare(
        "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'trades' AND sql IS NOT NULL "
        "ORDER BY name");
    while (stmt->step()) out.push_back({stmt->text(0), stmt->text(1)});
    return out;
}

// Wraps a name as an SQL identifier, doubling any quote inside it: a"b becomes "a""b". Names
// cannot be bound as parameters, so DROP INDEX needs them in the text.
std::string quoted_identifier(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    return out + "\"";
}

}  // namespace

// ---- Trades ----------------------------------------------------------------------------------

void JournalStore::require_playbook(const OptText& playbook_id) {
    // No playbook is a valid state and needs no query; any id that is given must exist.
    if (!playbook_id) return;
    auto stmt = db().prepare("SELECT 1 FROM playbooks WHERE id = ?");
    stmt->bind(1, *playbook_id);
    if (!stmt->step()) throw PlaybookNotFoundError(*playbook_id);
}

// The order is part of the result: insert_new_trades and list_trades deliver tags in the same
// order without calling this.
std::vector<std::string> JournalStore::read_tags(const std::string& trade_id) {
    std::vector<std::string> tags;
    auto stmt = db().prepare("SELECT tag FROM trade_tags WHERE trade_id = ? ORDER BY tag");
    stmt->bind(1, trade_id);
    while (stmt->step()) tags.push_back(stmt->text(0));
    return tags;
}

// The given tags become the whole set: the old rows are deleted and the new ones inserted. Tags
// left empty by strip are dropped, and those equal after it are stored once. The caller supplies
// the transaction, without which a failure between the two steps would lose the old tags.
void JournalStore::replace_tags(const std::string& trade_id, const std::vector<std::string>& tags) {
    std::set<std::string> clean;
    for (const auto& tag : tags) {
        std::string t = common::strip(tag);
        if (!t.empty()) clean.insert(std::move(t));
    }
    Database& d = db();
    detail::execute(d, "DELETE FROM trade_tags WHERE trade_id = ?", {trade_id});
    for (const auto& tag : clean)
        detail::execute(d, "INSERT INTO trade_tags (trade_id, tag) VALUES (?, ?)", {trade_id, tag});
}

// Inserts the trade or updates the one already stored for the same source position. The record is
// also an output: its id, tags and the fields kept from the stored row are written back into it.
TradeRecord JournalStore::upsert_trade(TradeRecord& record) {
    detail::Lock lock(mutex_);
    Database& d = db();
    return d.transaction([&] {
        std::optional<TradeRecord> stored;
        // Without a position id there is nothing to match on, so the trade goes to the insert
        // branch.
        if (record.source_position_id) {
            // IS is used for the two ids that may be missing because NULL = NULL is not true in
            // SQL. With it, a trade without a session matches a stored one that has none either.
            stored = detail::query_one(
                d,
                detail::select_sql<TradeRecord>("trades") +
                    " WHERE source = ? AND source_position_id = ? AND "
                    "source_session_id IS ? AND source_run_id IS ? LIMIT 1",
                {record.source, *record.source_position_id, detail::text_value(record.source_session_id),
                 detail::text_value(record.source_run_id)},
                detail::read_row<TradeRecord>);
        }
        if (stored) {
            // What the trader typed wins over what the source sends again. The session label is
            // no such field: nothing edits it, and an import computes it afresh from the entry time.
            if (has_value(stored->setup)) record.setup = stored->setup;
            // The stored playbook replaces the incoming one before require_playbook runs, so the
            // check applies to the id that will be written.
            if (has_value(stored->playbook_id)) record.playbook_id = stored->playbook_id;
            if (has_value(stored->followed_plan)) record.followed_plan = stored->followed_plan;
            // A rating is a number, so being present is enough; there is no empty form to rule out
            // as with the texts.
            if (stored->execution_rating) record.execution_rating = stored->execution_rating;
            if (has_value(stored->notes)) record.notes = stored->notes;
            const auto stored_tags = read_tags(stored->id);
            // Stored tags replace the incoming ones as a whole and are not merged. Only a trade
            // that has none takes the tags of the source.
            if (!stored_tags.empty()) record.tags = stored_tags;
            // The row keeps its identity: plans, screenshots and tags refer to the trade by this
            // id, so the new one from the source is discarded.
            record.id = stored->id;
            record.created_at = stored->created_at;
            record.updated_at = common::now_utc();
        }
        require_playbook(record.playbook_id);
        std::vector<SqlValue> values = detail::row_values(record);
        if (stored) {
            // The values come in insert order with the id first, but in the UPDATE the id belongs
            // to the WHERE at the end. Values (id, a, b) become (a, b, id).
            values.erase(values.begin());
            values.push_back(record.id);
            detail::execute(d, "UPDATE trades SET " + detail::update_all_clause<TradeRecord>() + " WHERE id = ?",
                            values);
        } else {
            detail::execute(d, detail::insert_sql<TradeRecord>("trades"), values);
        }
        replace_tags(record.id, record.tags);
        // Read again because replace_tags may have stripped, dropped or merged some of them.
        record.tags = read_tags(record.id);
        return *get_trade(record.id);
    });
}

// Writes rows drawn from next until it returns false, and returns how many were written. Both
// callbacks run with the lock held and the transaction open, so a slow one holds up other users of
// the store. When stored receives a record the batch is not committed yet, so a later failure can
// still undo it.
long long JournalStore::insert_new_trades(std::size_t expected_rows, const std::function<bool(NewTradeRow&)>& next,
                                          const std::function<void(TradeRecord&&)>& stored) {
    detail::Lock lock(mutex_);
    Database& d = db();
    return d.transaction([&] {
        // Destroyed when the lambda ends, which is after the index rebuild, so the rebuild gets
        // the larger cache as well.
        const SizedPageCache cache(d, bulk_cache_kib(expected_rows));
        std::vector<IndexDefinition> rebuilt;
        // A small batch leaves the indexes in place, as rebuilding them over the whole table would
        // cost more than keeping them up to date for a few rows.
        if (detail::is_bulk_batch(d, expected_rows)) {
            // Nothing the insert looks up goes through them (origin keys are never searched for
            // new rows); built once at the end, in this transaction, they come out packed.
            rebuilt = trade_secondary_indexes(d);
            // The saved definitions are the only record of these indexes until the loop at the end
            // runs them again.
            for (const auto& index : rebuilt) d.exec("DROP INDEX " + quoted_identifier(index.name));
        }
        constexpr int kColumns = detail::column_count<TradeRecord>();
        constexpr int kBreakdownColumn = detail::column_position<TradeRecord>("execution_score_breakdown");
        static const std::string kInsertSql = detail::insert_sql<TradeRecord>("trades");
        long long written = 0;
        {
            // Prepared after the drops, so the insert is compiled against a schema without those
            // indexes. One statement serves every row, which saves parsing the SQL each time.
            auto insert = d.prepare(kInsertSql);
            auto insert_tag = d.prepare("INSERT INTO trade_tags (trade_id, tag) VALUES (?, ?)");
            detail::RowValues values(*insert, kColumns);
            // Reused from row to row, so next receives the object as the previous round left it,
            // with a record that may have been moved from. It has to set every field that matters.
            NewTradeRow row;
            std::set<std::string> tags;
            while (next(row)) {
                // Checked for each row; an unknown playbook throws and ends the whole batch.
                require_playbook(row.record.playbook_id);
                // The breakdown already in its stored form is bound as it is.
                detail::bind_row(values, row.record, [&](int index) {
                    // Returning false leaves the column to bind_row; true says it has been bound
                    // here. Without a ready-made JSON text the breakdown is written from the
                    // record like any other column.
                    if (index != kBreakdownColumn || !row.breakdown_json) return false;
                    values.text(index, *row.breakdown_json);
                    return true;
                });
                insert->run();
                insert->rewind();
                tags.clear();
                if (!row.record.tags.empty()) {
                    for (const auto& tag : row.record.tags) {
                        // The same cleaning as in replace_tags, without its DELETE, since a new
                        // trade has no tags yet.
                        std::string t = common::strip(tag);
                        if (!t.empty()) tags.insert(std::move(t));
                    }
                    for (const auto& tag : tags) {
                        insert_tag->bind_text_view(1, row.record.id);
                        insert_tag->bind_text_view(2, tag);
                        insert_tag->run();
                        insert_tag->reset();
                    }
                }
                // With no callback the work of rebuilding the record is skipped.
                if (stored) {
                    TradeRecord& record = row.record;
                    const bool own_breakdown = row.breakdown_json.has_value();
                    // In this case the record's own breakdown was never what got stored, so it is
                    // filled from the text that was. The callback passed to read_back_row then
                    // makes it leave that column alone.
                    if (own_breakdown)
                        record.execution_score_breakdown = detail::parse_stored_flat_json(*row.breakdown_json);
                    detail::read_back_row(record,
                                          [&](int index) { return own_breakdown && index == kBreakdownColumn; });
                    // A listing reads them in the order of the tag table's rows for the trade.
                    record.tags.assign(tags.begin(), tags.end());
                    // The record is moved out, so nothing after this line may read it.
                    stored(std::move(record));
                }
                ++written;
            }
        }
        // Empty for a small batch, or when the table had no secondary index; the memory map is
        // then not set up at all.
        if (!rebuilt.empty()) {
            const MappedReads mapped(d);
            for (const auto& index : rebuilt) d.exec(index.sql);
        }
        return written;
    });
}

// Recomputes the score of each trade in two passes: the first reads the trades and collects the
// scores, the second writes them. No row is therefore updated while the query over the same table
// is still running. Returns the number of trades rescored.
long long JournalStore::rescore_all_trades(
    const std::function<void(const TradeRecord&, const std::optional<TradePlan>&, StoredScore&)>& score) {
    detail::Lock lock(mutex_);
    Database& d = db();
    return d.transaction([&] {
        const long long count =
            *detail::query_one(d, "SELECT COUNT(*) FROM trades", {}, [](Statement& s) { return s.integer(0); });
        const SizedPageCache cache(d, bulk_cache_kib(static_cast<std::size_t>(count)));
        // All plans are loaded at once and found by trade id, in place of one query per trade.
        std::unordered_map<std::string, std::optional<TradePlan>> plans;
        {
            auto stmt = d.prepare(detail::select_sql<TradePlan>("trade_plans"));
            while (stmt->step()) {
                TradePlan p = detail::read_row<TradePlan>(*stmt);
                // The key is copied out first so that it does not depend on a plan that is being
                // moved.
                std::string trade_id = p.trade_id;
                plans.emplace(std::move(trade_id), std::move(p));
            }
        }
        // Only what the score reads; the rest of each record keeps its empty default.
        struct Scored {
            // Rows are found again by rowid in the second pass; it stays valid because both passes
            // run in one transaction.
            long long rowid = 0;
            StoredScore score;
        };
        std::vector<Scored> scored;
        scored.reserve(static_cast<std::size_t>(std::max(0LL, count)));
        {
            auto stmt = d.prepare(
                "SELECT id, stop_loss_at_open, sl_moved, execution_rating, close_reason, pnl_account_currency, "
                "mfe_account_currency, followed_plan, rowid FROM trades ORDER BY rowid");
            // One record is reused for all rows, and the eight fields selected besides rowid are
            // set anew each time. If the score starts to read another field, it must be added both
            // to the SELECT and to the assignments, or the callback will see its default.
            TradeRecord t;
            // A named empty plan lets the choice below yield a reference in both cases, so no plan
            // is copied per trade.
            const std::optional<TradePlan> no_plan;
            while (stmt->step()) {
                t.id.assign(stmt->view(0));
                t.stop_loss_at_open = stmt->opt_real(1);
                t.sl_moved = stmt->integer(2) != 0;
                t.execution_rating = stmt->opt_integer(3);
                detail::read_opt_text_into(*stmt, 4, t.close_reason);
                t.pnl_account_currency = stmt->opt_real(5);
                t.mfe_account_currency = stmt->opt_real(6);
                detail::read_opt_text_into(*stmt, 7, t.followed_plan);
                Scored& out = scored.emplace_back();
                out.rowid = stmt->integer(8);
                const auto it = plans.find(t.id);
                score(t, it != plans.end() ? it->second : no_plan, out.score);
            }
        }
        std::string stamped;
        // The time is formatted once, so all trades of a run carry the same updated_at.
        common::append_iso_utc(stamped, common::now_utc());
        // Addressing by rowid reaches the table row directly, without a search in the index of
        // text ids. The rows were read in rowid order, so the writes also move through the table
        // from start to end.
        auto update = d.prepare(
            "UPDATE trades SET execution_score = ?, execution_score_breakdown = ?, updated_at = ? WHERE rowid = ?");
        for (const Scored& s : scored) {
            update->bind_real(1, s.score.score);
            update->bind_text_view(2, s.score.breakdown_json);
            update->bind_text_view(3, stamped);
            update->bind_integer(4, s.rowid);
            update->run();
            update->reset();
        }
        return static_cast<long long>(scored.size());
    });
}

// Returns the id of the stored trade for a source position, or nothing. As in upsert_trade, IS
// lets a missing session match a trade stored without one.
OptText JournalStore::find_trade_by_source(const std::string& source, const OptText& source_session_id,
                                           const std::string& source_position_id) {
    detail::Lock lock(mutex_);
    return detail::query_one(
        db(),
        "SELECT id FROM trades WHERE source = ? AND source_session_id IS ? AND source_position_id = ? "
        "LIMIT 1",
        {source, detail::text_value(source_session_id), source_position_id}, [](Statement& s) { return s.text(0); });
}

std::optional<TradeRecord> JournalStore::get_trade(const std::string& trade_id) {
    detail::Lock lock(mutex_);
    auto trade = detail::query_one(db(), detail::select_sql<TradeRecord>("trades") + " WHERE id = ?", {trade_id},
                                   detail::read_row<TradeRecord>);
    // Tags are not a column of the trade table, so read_row cannot fill them.
    if (trade) trade->tags = read_tags(trade->id);
    return trade;
}

std::vector<TradeRecord> JournalStore::list_trades(const TradeFilters& f) {
    std::string where;
    std::vector<SqlValue> args;
    // Adds a condition and its first argument together, which keeps placeholders and arguments in
    // step. Account "A" and symbol "X" give " WHERE account_id = ? AND symbol = ?" with the
    // arguments "A", "X".
    auto add = [&](const char* condition, SqlValue value) {
        where += where.empty() ? " WHERE " : " AND ";
        where += condition;
        args.push_back(std::move(value));
    };
    if (f.account_id) add("account_id = ?", *f.account_id);
    if (f.symbol) add("symbol = ?", *f.symbol);
    if (f.playbook_id) add("playbook_id = ?", *f.playbook_id);
    if (f.setup) add("setup = ?", *f.setup);
    if (f.session_label) add("session_label = ?", *f.session_label);
    if (f.direction) add("direction = ?", *f.direction);
    if (f.source) add("source = ?", *f.source);
    if (f.result) {
        // Each result becomes a comparison of the profit with 0.0. A trade whose profit is NULL
        // satisfies none of the three and is left out. An unknown word throws before the database
        // is touched.
        const char* condition = nullptr;
        if (*f.result == "win") condition = "pnl_account_currency > ?";
        if (*f.result == "loss") condition = "pnl_account_currency < ?";
        if (*f.result == "breakeven") condition = "pnl_account_currency = ?";
        if (condition == nullptr) throw JournalValueError("resultado desconocido: " + *f.result);
        add(condition, 0.0);
    }
    if (f.execution_score_min) add("execution_score >= ?", *f.execution_score_min);
    if (f.execution_score_max) add("execution_score <= ?", *f.execution_score_max);
    if (f.date_from) add("entry_time >= ?", detail::instant_value(*f.date_from));
    if (f.date_to) add("entry_time <= ?", detail::instant_value(*f.date_to));
    if (f.search && !f.search->empty()) {
        const std::string pattern = "%" + *f.search + "%";
        // One condition with three placeholders: add binds the first, and the two pushes below
        // bind the others. The parentheses keep the ORs from escaping the ANDs around them.
        add("(notes LIKE ? OR symbol LIKE ? OR setup LIKE ?)", pattern);
        args.push_back(pattern);
        args.push_back(pattern);
    }
    // EXISTS tests for the tag without joining, so a trade still appears once and its other tags
    // are still listed.
    if (f.tag) add("EXISTS (SELECT 1 FROM trade_tags t WHERE t.trade_id = trades.id AND t.tag = ?)", *f.tag);
    // Ties on the entry time are broken by id, so paging never repeats or skips a trade.
    const std::size_t filter_args = args.size();
    const std::string count_sql = "SELECT COUNT(*) FROM trades" + where;
    std::string selection = " FROM trades" + where;
    // The tag query has to select the same page as the listing, so it needs the same order and
    // limits. Without a limit every match is wanted and the order is irrelevant. The offset
    // applies only together with a limit.
    if (f.limit) {
        selection += " ORDER BY entry_time DESC, id LIMIT ? OFFSET ?";
        args.push_back(*f.limit);
        args.push_back(f.offset);
    }
    const std::string sql = detail::select_sql<TradeRecord>("trades") + where + " ORDER BY entry_time DESC, id" +
                            (f.limit ? " LIMIT ? OFFSET ?" : "");
    // The tags of every listed trade in one query, grouped by trade and in tag order.
    const std::string tags_sql =
        "SELECT trade_id, tag FROM trade_tags WHERE trade_id IN (SELECT id" + selection + ") ORDER BY trade_id, tag";
    // Everything above works on the filters alone, so the lock is taken only now.
    detail::Lock lock(mutex_);
    Database& d = db();
    // One snapshot for both reads, so the tags belong to exactly the trades listed.
    return d.read_snapshot([&] {
        std::vector<TradeRecord> trades;
        {
            // Records are large and a listing can hold every trade: sized once, the vector never
            // moves them nor touches fresh memory twice, and its pages are mapped in one call
            // rather than faulted one by one as the rows fill them.
            auto count = d.prepare(count_sql);
            for (std::size_t i = 0; i < filter_args; ++i) count->bind(static_cast<int>(i + 1), args[i]);
            long long expected = count->step() ? count->integer(0) : 0;
            // With 500 matches and a limit of 50, room is made for 50. A negative limit means no
            // limit to SQLite; it counts as 0 here, and the vector simply grows as rows arrive.
            if (f.limit) expected = std::min(expected, std::max(0LL, *f.limit));
            common::reserve_populated(trades, static_cast<std::size_t>(std::max(0LL, expected)));
        }
        {
            auto stmt = d.prepare(sql);
            // The listing and the tag query have the same placeholders in the same order, so one
            // argument list serves both.
            stmt->bind_all(args);
            while (stmt->step()) detail::fill_row(*stmt, trades.emplace_back());
        }
        if (trades.empty()) return trades;
        auto stmt = d.prepare(tags_sql);
        stmt->bind_all(args);
        // The keys are views into the ids held by trades, so from here on that vector must not
        // grow or be reordered.
        std::unordered_map<std::string_view, TradeRecord*> by_id;
        TradeRecord* current = nullptr;
        while (stmt->step()) {
            const std::string_view trade_id = stmt->view(0);
            // Tag rows arrive grouped by trade, so a lookup is needed only when the id changes:
            // three tags of one trade cost one search.
            if (current == nullptr || current->id != trade_id) {
                // Built at the first tag row, so a listing without any tags never pays for the
                // map.
                if (by_id.empty()) {
                    by_id.reserve(trades.size());
                    for (TradeRecord& t : trades) by_id.emplace(t.id, &t);
                }
                auto it = by_id.find(trade_id);
                if (it == by_id.end()) continue;
                current = it->second;
            }
            current->tags.push_back(stmt->text(1));
        }
        return trades;
    });
}

long long JournalStore::count_trades() {
    detail::Lock lock(mutex_);
    return *detail::query_one(db(), "SELECT COUNT(*) FROM trades", {}, [](Statement& s) { return s.integer(0); });
}

// Changes the given fields and, if tags is set, replaces the tags. No value for tags leaves them
// as they are, while an empty list removes them all.
TradeRecord JournalStore::update_trade(const std::string& trade_id, const ojson& fields,
                                       const std::optional<std::vector<std::string>>& tags) {
    detail::Lock lock(mutex_);
    Database& d = db();
    if (!get_trade(trade_id)) throw TradeNotFoundError(trade_id);
    const detail::UpdatePlan plan =
        detail::plan_update(detail::editable_fields<TradeRecord>(), fields, kNotEditableFromPatchPrefix);
    // A null playbook unlinks the trade and is not looked up. Like the plan above, this check can
    // throw before the transaction begins, when nothing has been written.
    if (auto it = fields.find("playbook_id"); it != fields.end() && it->is_string()) {
        require_playbook(it->get<std::string>());
    }
    // Fields and tags change together, so a failure in the tags does not leave half an edit
    // behind.
    d.transaction([&] {
        if (!plan.values.empty()) detail::run_update(d, "trades", plan, true, trade_id);
        if (tags) replace_tags(trade_id, *tags);
    });
    return *get_trade(trade_id);
}

bool JournalStore::delete_trade(const std::string& trade_id) {
    detail::Lock lock(mutex_);
    return detail::delete_by_id(db(), "trades", trade_id);
}

std::vector<std::string> JournalStore::list_distinct_tags() {
    detail::Lock lock(mutex_);
    return detail::query_all(db(), "SELECT DISTINCT tag FROM trade_tags ORDER BY tag", {},
                             [](Statement& s) { return s.text(0); });
}

std::vector<std::string> JournalStore::list_distinct_setups() {
    detail::Lock lock(mutex_);
    // NULL is filtered out because each row is read as plain text; trades without a setup add no
    // entry.
    return detail::query_all(db(), "SELECT DISTINCT setup FROM trades WHERE setup IS NOT NULL ORDER BY setup", {},
                             [](Statement& s) { return s.text(0); });
}

// Sets no limit, so all trades of the playbook come back, newest entry first. list_trades takes
// the lock itself.
std::vector<TradeRecord> JournalStore::trades_for_playbook(const std::string& playbook_id) {
    TradeFilters f;
    f.playbook_id = playbook_id;
    return list_trades(f);
}

// ---- Plans and screenshots -------------------------------------------------------------------

TradePlan JournalStore::upsert_trade_plan(const std::string& trade_id, const TradePlan& plan) {
    detail::Lock lock(mutex_);
    Database& d = db();
    if (!get_trade(trade_id)) throw TradeNotFoundError(trade_id);
    TradePlan row = plan;
    // An empty id and a created_at of 0 mean not set and are filled in here. Both count only for a
    // first plan: if the trade already has plan "P1", the insert conflicts on trade_id and the row
    // remains "P1".
    row.id = plan.id.empty() ? new_id() : plan.id;
    row.trade_id = trade_id;
    row.created_at = plan.created_at != 0 ? plan.created_at : common::now_utc();
    // The stored plan keeps its id and first created_at; everything else is replaced.
    static const std::string kUpsertSql = detail::insert_sql<TradePlan>("trade_plans") +
                                          " ON CONFLICT(trade_id) DO UPDATE SET " +
                                          detail::excluded_clause<TradePlan>({"id", "trade_id", "created_at"});
    detail::execute(d, kUpsertSql, detail::row_values(row));
    // Read back because the stored id and created_at may differ from those in the local row.
    return *get_trade_plan(trade_id);
}

std::optional<TradePlan> JournalStore::get_trade_plan(const std::string& trade_id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<TradePlan>("trade_plans") + " WHERE trade_id = ?", {trade_id},
                             detail::read_row<TradePlan>);
}

TradeScreenshot JournalStore::add_screenshot(const std::string& trade_id, const std::string& type,
                                             const std::string& file_path) {
    detail::Lock lock(mutex_);
    // Checked first so that an unknown trade gives TradeNotFoundError and no row is inserted.
    if (!get_trade(trade_id)) throw TradeNotFoundError(trade_id);
    TradeScreenshot s;
    s.id = new_id();
    s.trade_id = trade_id;
    s.type = type;
    // Only the path is stored; the image itself is neither opened nor copied here.
    s.file_path = file_path;
    s.created_at = common::now_utc();
    // Starts as an empty JSON array rather than null, so readers find a list from the beginning.
    s.annotations = ojson::array();
    detail::insert_row(db(), "trade_screenshots", s);
    return s;
}

// In the order they were added; rowid decides between screenshots with the same created_at.
std::vector<TradeScreenshot> JournalStore::list_screenshots(const std::string& trade_id) {
    detail::Lock lock(mutex_);
    return detail::query_all(
        db(),
        detail::select_sql<TradeScreenshot>("trade_screenshots") + " WHERE trade_id = ? ORDER BY created_at, rowid",
        {trade_id}, detail::read_row<TradeScreenshot>);
}

std::optional<TradeScreenshot> JournalStore::get_screenshot(const std::string& screenshot_id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<TradeScreenshot>("trade_screenshots") + " WHERE id = ?",
                             {screenshot_id}, detail::read_row<TradeScreenshot>);
}

// The new annotations replace the old ones entirely. To add one, the caller has to send the full
// list.
TradeScreenshot JournalStore::update_screenshot_annotations(const std::string& screenshot_id,
                                                            const ojson& annotations) {
    detail::Lock lock(mutex_);
    if (!get_screenshot(screenshot_id)) throw ScreenshotNotFoundError(screenshot_id);
    detail::execute(db(), "UPDATE trade_screenshots SET annotations = ? WHERE id = ?",
                    {detail::json_value(annotations), screenshot_id});
    return *get_screenshot(screenshot_id);
}

// Deletes the row alone; the file its path points to is not touched here.
bool JournalStore::delete_screenshot(const std::string& screenshot_id) {
    detail::Lock lock(mutex_);
    return detail::delete_by_id(db(), "trade_screenshots", screenshot_id);
}

}  // namespace corvane::journal
