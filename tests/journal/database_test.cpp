// The journal database file: migrations applied once each, in order, each with its version row in
// one transaction; foreign keys enforced on the connection.
#include <gtest/gtest.h>

#include "corvane_backtester/journal/database.hpp"
#include "corvane_backtester/journal/errors.hpp"
#include "corvane_backtester/journal/store.hpp"
#include "journal_fixture.hpp"

namespace fs = std::filesystem;
using namespace corvane;
using corvane::testing::raw_count;
using corvane::testing::raw_sql;
using corvane::testing::TempDir;
using corvane::testing::write_text;

namespace {

// Counts rows rather than reading the highest number, so a migration recorded twice shows up as a
// surplus. raw_count works on the database file by its path, which lets a test look at it
// independently of the store.
long long versions(const fs::path& db) { return raw_count(db, "SELECT COUNT(*) FROM schema_version"); }
bool has_table(const fs::path& db, const std::string& name) {
    // sqlite_master also lists indexes and views, hence the filter on type. The name goes into the
    // SQL as it stands, so pass a plain table name without quotes.
    return raw_count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='" + name + "'") == 1;
}

// A copy of the shipped files up to and including `last` (by name order).
fs::path migrations_until(const fs::path& dir, const std::string& last) {
    // `last` is compared as text with the whole file name and need not be a real file. "0003_z"
    // lets in a name such as "0003_a.sql" and stops before anything starting with "0004", while
    // "9999" lets in all names with a smaller number in front.
    fs::create_directories(dir);
    for (const auto& e : fs::directory_iterator(journal::shipped_migrations_dir())) {
        // copy_file throws when the target exists, so each call needs a folder that holds none of
        // these files yet.
        if (e.path().filename().string() <= last) fs::copy_file(e.path(), dir / e.path().filename());
    }
    // Handing the folder back lets a caller build it inside the store's constructor call.
    return dir;
}

}  // namespace

TEST(JournalDatabase, FreshFolderGetsEveryTableAndOneVersionRowPerFile) {
    TempDir tmp;
    // Neither "nested" nor "journal" exists yet, so opening the store also has to create the
    // missing parent folder.
    const fs::path root = tmp.path() / "nested" / "journal";
    journal::JournalStore store(root);
    EXPECT_FALSE(fs::exists(root));  // construction touches nothing
    // The first query is what opens the database and runs the migrations; its result does not
    // matter here.
    store.list_accounts();
    const fs::path db = root / "journal.db";
    std::size_t files = 0;
    // The expected number is taken from the folder itself, so shipping another migration needs no
    // change here. Each comparison adds 1 for a .sql file and 0 for anything else.
    for (const auto& e : fs::directory_iterator(journal::shipped_migrations_dir()))
        files += e.path().extension() == ".sql";
    EXPECT_EQ(versions(db), static_cast<long long>(files));
    EXPECT_EQ(raw_count(db, "SELECT COUNT(*) FROM schema_version WHERE version IN (1, 2, 3)"), 3);
    for (const char* table : {"accounts", "trades", "trade_tags", "trade_plans", "trade_screenshots", "missed_trades",
                              "playbooks", "import_batches", "weekly_reviews", "goals", "hypotheses",
                              "practice_sessions", "habit_rules", "daily_checkins"}) {
        EXPECT_TRUE(has_table(db, table)) << table;
    }
    // A column added by a migration can be missing while its table exists, so two of them are
    // looked up by name.
    EXPECT_EQ(raw_count(db, "SELECT COUNT(*) FROM pragma_table_info('accounts') WHERE name = 'kind'"), 1);
    EXPECT_EQ(raw_count(db, "SELECT COUNT(*) FROM pragma_table_info('goals') WHERE name = 'account_id'"), 1);
    store.close();
    // WAL mode is stored in the database file, so a separate connection still reports it after the
    // store has closed.
    EXPECT_EQ(raw_count(db, "SELECT COUNT(*) FROM pragma_journal_mode WHERE journal_mode = 'wal'"), 1);

    // Reopening applies nothing and records nothing.
    journal::JournalStore again(root);
    again.list_accounts();
    EXPECT_EQ(versions(db), static_cast<long long>(files));
}

// Builds a database with the first three migrations only, fills it by raw SQL, then opens it with
// the full shipped set. The raw inserts are needed because the store's own writes may expect
// columns that this older shape lacks.
TEST(JournalDatabase, OlderDatabaseIsBroughtForwardKeepingItsRows) {
    TempDir tmp;
    const fs::path root = tmp.path() / "journal";
    { journal::JournalStore(root, migrations_until(tmp.path() / "m3", "0003_z")).count_trades(); }
    // Rows written by the older program, in the older shape.
    raw_sql(root / "journal.db",
            "INSERT INTO accounts (id, name, broker, currency, is_default, created_at) VALUES "
            "('a1', 'Cuenta antigua', NULL, 'USD', 1, '2024-01-01T00:00:00+00:00');"
            "INSERT INTO goals (id, account_id, category, description, target, start_date, status, created_at, "
            "updated_at) VALUES ('g1', 'a1', 'riesgo', 'usar stop', '{}', '2024-01-01T00:00:00+00:00', 'active', "
            "'2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00');");
    const fs::path db = root / "journal.db";
    // These two checks are assertions because the rest proves nothing unless the database really
    // starts at the old shape: three versions and no habit_rules table.
    ASSERT_EQ(versions(db), 3);
    ASSERT_FALSE(has_table(db, "habit_rules"));
    // No migrations folder is passed this time, so the shipped files apply, and the query on the
    // next line brings the database forward.
    journal::JournalStore store(root);
    const auto accounts = store.list_accounts();
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0].kind, "live");  // the column added later takes its default
    EXPECT_EQ(store.list_goals().size(), 1u);
    EXPECT_TRUE(has_table(db, "habit_rules"));
    EXPECT_EQ(raw_count(db, "SELECT COUNT(*) FROM schema_version WHERE version = 5"), 1);
}

// The database is first brought up to date with a private copy of the migrations, so a file can be
// added without touching the shipped folder.
TEST(JournalDatabase, FileAddedLaterRunsOnceAtTheNextOpening) {
    TempDir tmp;
    const fs::path migrations = migrations_until(tmp.path() / "m", "9999");
    const fs::path root = tmp.path() / "journal";
    { journal::JournalStore(root, migrations).list_accounts(); }
    write_text(migrations / "0100_extra.sql", "CREATE TABLE extra (x INTEGER);");
    // The first pass has to apply the new file and the second has to skip it. Running it again
    // would also fail by itself, since CREATE TABLE without IF NOT EXISTS refuses an existing
    // table.
    for (int i = 0; i < 2; ++i) {
        journal::JournalStore store(root, migrations);
        store.list_accounts();
    }
    EXPECT_EQ(raw_count(root / "journal.db", "SELECT COUNT(*) FROM schema_version WHERE version = 100"), 1);
}

// A file that fails half-way leaves no trace and is not recorded, so a mended file runs later.
TEST(JournalDatabase, FailingMigrationLeavesTheDatabaseAsItWas) {
    TempDir tmp;
    const fs::path migrations = migrations_until(tmp.path() / "m", "9999");
    const fs::path root = tmp.path() / "journal";
    { journal::JournalStore(root, migrations).list_accounts(); }
    // The order matters: the CREATE succeeds before the INSERT fails, so there is something to
    // roll back. SQLite undoes table creation with the transaction, which is why `half` must be
    // gone afterwards.
    write_text(migrations / "0100_broken.sql", "CREATE TABLE half (x INTEGER);\nINSERT INTO no_such_table VALUES (1);");
    journal::JournalStore store(root, migrations);
    EXPECT_THROW(store.list_accounts(), journal::JournalDatabaseError);
    const fs::path db = root / "journal.db";
    EXPECT_FALSE(has_table(db, "half"));
    EXPECT_EQ(raw_count(db, "SELECT COUNT(*) FROM schema_version WHERE version = 100"), 0);

    // The mended file keeps its name and so its version, 100. Had the failed run been recorded,
    // this one would be skipped and `half` would never appear.
    write_text(migrations / "0100_broken.sql", "CREATE TABLE half (x INTEGER);");
    EXPECT_NO_THROW(store.list_accounts());  // the same store tries again
    EXPECT_TRUE(has_table(db, "half"));
    EXPECT_EQ(raw_count(db, "SELECT COUNT(*) FROM schema_version WHERE version = 100"), 1);
}

TEST(JournalDatabase, VersionsComeFromTheNumberBeforeTheFirstUnderscore) {
    EXPECT_EQ(journal::migration_version("0001_initial.sql"), 1);
    // Without an underscore the number ends at the extension.
    EXPECT_EQ(journal::migration_version("0012.sql"), 12);
    EXPECT_EQ(journal::migration_version("0003_a_b.sql"), 3);
    EXPECT_THROW(journal::migration_version("init_0001.sql"), journal::JournalDatabaseError);

    TempDir tmp;
    const fs::path migrations = migrations_until(tmp.path() / "m", "9999");
    // One file without a leading number is enough to make opening fail, even though the others in
    // the folder are well named.
    write_text(migrations / "extra_tables.sql", "CREATE TABLE x (a);");
    journal::JournalStore store(tmp.path() / "journal", migrations);
    EXPECT_THROW(store.list_accounts(), journal::JournalDatabaseError);
}

// Checks both directions: a trade cannot name a batch that does not exist, and a playbook cannot
// go while a trade names it. SQLite keeps foreign key enforcement per connection, so the raw
// deletion at the end switches it on for itself.
TEST(JournalDatabase, ForeignKeysAreEnforced) {
    TempDir tmp;
    journal::JournalStore store(tmp.path());
    const auto account = store.ensure_default_account();

    auto orphan = corvane::testing::sample_trade(account.id, common::now_utc());
    // A fresh id that was not saved as an import batch, which makes this the reference that cannot
    // be resolved.
    orphan.import_batch_id = journal::new_id();
    EXPECT_THROW(store.upsert_trade(orphan), journal::JournalDatabaseError);
    EXPECT_EQ(store.count_trades(), 0);

    journal::Playbook pb;
    pb.id = journal::new_id();
    pb.name = "Ruptura";
    // The playbook has to be stored before the trade that refers to it, or the upsert would be
    // refused like the one above.
    store.create_playbook(pb);
    auto trade = corvane::testing::sample_trade(account.id, common::now_utc());
    trade.playbook_id = pb.id;
    trade.tags = {"a"};
    store.upsert_trade(trade);
    // Deleting a named playbook without clearing the reference is refused by the database.
    EXPECT_THROW(raw_sql(tmp.path() / "journal.db", "PRAGMA foreign_keys=ON; DELETE FROM playbooks"),
                 std::runtime_error);
}
