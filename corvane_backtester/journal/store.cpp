#include "corvane_backtester/journal/store.hpp"

// The store's lifecycle; its tables are in store_accounts.cpp, store_trades.cpp and
// store_coaching.cpp.

#include "corvane_backtester/journal/database.hpp"
#include "corvane_backtester/journal/detail/rows.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::journal {

namespace fs = std::filesystem;

fs::path resolve_journal_root(const std::optional<fs::path>& folder) { return paths::resolve_journal_root(folder); }

fs::path shipped_migrations_dir() { return paths::package_resource_dir() / "journal" / "migrations"; }

// ---- Lifecycle -------------------------------------------------------------------------------

JournalStore::JournalStore(std::filesystem::path journal_root, std::filesystem::path migrations_dir)
    : root_(std::move(journal_root)), migrations_dir_(std::move(migrations_dir)) {}

JournalStore::~JournalStore() = default;

void JournalStore::close() {
    detail::Lock lock(mutex_);
    db_.reset();
}

Database& JournalStore::db() {
    if (db_) return *db_;
    fs::create_directories(root_);
    auto opened = std::make_unique<Database>(root_ / kJournalDbFileName);
    // A failed migration leaves the store unopened, so the next operation tries again.
    opened->migrate(migrations_dir_);
    db_ = std::move(opened);
    return *db_;
}

}  // namespace corvane::journal
