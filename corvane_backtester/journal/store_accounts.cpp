#include "corvane_backtester/journal/store.hpp"

// JournalStore: accounts, transactions and import batches.

#include "corvane_backtester/journal/database.hpp"
#include "corvane_backtester/journal/detail/rows.hpp"
#include "corvane_backtester/journal/errors.hpp"

namespace corvane::journal {

namespace {

// The file's log switched from the write-ahead log to a rollback journal for one transaction,
// and back after it. In a journal that a batch outgrows, nearly every page it writes is new: a
// rollback journal holds none of them and the commit writes each page once, where the
// write-ahead log writes it to the log and then copies it into the file. The journal stays
// durable either way (synchronous writes are untouched), and a file left in this mode by a
// crash is opened in write-ahead mode again.
class RollbackJournalFor {
public:
    explicit RollbackJournalFor(Database& db) : db_(db) {
        try {
            switched_ = db_.pragma_text("PRAGMA journal_mode") == "wal" &&
                        db_.pragma_text("PRAGMA journal_mode=DELETE") == "delete";
        } catch (const common::SqliteError&) {  // another connection holds the file: keep its log
        }
    }
    ~RollbackJournalFor() {
        if (!switched_) return;
        try {
            db_.pragma_text("PRAGMA journal_mode=WAL");
        } catch (...) {  // the mode is only how the log is kept: a failure must not hide the outcome
        }
    }
    RollbackJournalFor(const RollbackJournalFor&) = delete;
    RollbackJournalFor& operator=(const RollbackJournalFor&) = delete;

private:
    Database& db_;
    bool switched_ = false;
};

}  // namespace

// ---- Accounts --------------------------------------------------------------------------------

Account JournalStore::ensure_default_account() {
    detail::Lock lock(mutex_);
    Database& d = db();
    const std::string base = detail::select_sql<Account>("accounts") + " ";
    if (auto a = detail::query_one(d, base + "WHERE is_default = 1 ORDER BY created_at, rowid LIMIT 1", {},
                                   detail::read_row<Account>)) {
        return *a;
    }
    if (auto a = detail::query_one(d, base + "ORDER BY created_at, rowid LIMIT 1", {}, detail::read_row<Account>))
        return *a;
    return create_account("Default", std::nullopt, "USD", true, "live");
}

Account JournalStore::create_account(const std::string& name, const OptText& broker, const std::string& currency,
                                     bool is_default, const std::string& kind) {
    if (!is_one_of(kind, ACCOUNT_KINDS)) throw JournalValueError(kUnknownAccountKindPrefix + kind);
    detail::Lock lock(mutex_);
    Database& d = db();
    Account a;
    a.id = new_id();
    a.name = name;
    a.broker = broker;
    a.currency = currency;
    a.is_default = is_default;
    a.created_at = common::now_utc();
    a.kind = kind;
    d.transaction([&] {
        if (is_default) detail::execute(d, "UPDATE accounts SET is_default = 0 WHERE is_default <> 0", {});
        detail::insert_row(d, "accounts", a);
    });
    return a;
}

std::optional<Account> JournalStore::get_account(const std::string& account_id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<Account>("accounts") + " WHERE id = ?", {account_id},
                             detail::read_row<Account>);
}

std::vector<Account> JournalStore::list_accounts() {
    detail::Lock lock(mutex_);
    return detail::query_all(db(), detail::select_sql<Account>("accounts") + " ORDER BY created_at, rowid", {},
                             detail::read_row<Account>);
}

// ---- Transactions and import batches ---------------------------------------------------------

void JournalStore::run_in_transaction(const std::function<void()>& body) {
    detail::Lock lock(mutex_);
    db().transaction(body);
}

void JournalStore::run_in_bulk_transaction(std::size_t expected_rows, const std::function<void()>& body) {
    detail::Lock lock(mutex_);
    Database& d = db();
    if (d.in_transaction() || !detail::is_bulk_batch(d, expected_rows)) {
        d.transaction(body);
        return;
    }
    const RollbackJournalFor journal(d);
    d.transaction(body);
}

ImportBatch JournalStore::create_import_batch(const ImportBatch& r) {
    detail::Lock lock(mutex_);
    detail::insert_row(db(), "import_batches", r);
    return r;
}

std::optional<ImportBatch> JournalStore::get_import_batch(const std::string& id) {
    detail::Lock lock(mutex_);
    return detail::query_one(db(), detail::select_sql<ImportBatch>("import_batches") + " WHERE id = ?", {id},
                             detail::read_row<ImportBatch>);
}

std::vector<ImportBatch> JournalStore::list_import_batches() {
    detail::Lock lock(mutex_);
    return detail::query_all(db(), detail::select_sql<ImportBatch>("import_batches") + " ORDER BY created_at DESC, id",
                             {}, detail::read_row<ImportBatch>);
}

ImportBatch JournalStore::update_import_batch_counts(const std::string& batch_id, long long imported_count,
                                                     long long skipped_count, long long error_count,
                                                     const std::vector<std::string>& errors) {
    detail::Lock lock(mutex_);
    if (!get_import_batch(batch_id)) throw JournalError("batch desconocido: " + batch_id);
    detail::execute(
        db(),
        "UPDATE import_batches SET imported_count = ?, skipped_count = ?, error_count = ?, errors = ? WHERE id = ?",
        {imported_count, skipped_count, error_count, detail::texts_value(errors), batch_id});
    return *get_import_batch(batch_id);
}

}  // namespace corvane::journal
