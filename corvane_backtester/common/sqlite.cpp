/*
 * Runs SQL over one SQLite connection, reusing compiled statements and throwing SqliteError for
 * the failures it checks. prepare lends a statement as a lease; the caller binds values, steps and
 * reads columns, and the end of the lease resets the statement for the next borrower. Statements
 * hold the connection and the address of owner_, so the database object must outlive them and stay
 * in place. migrate applies numbered .sql files, each in its own transaction.
 */
#include "corvane_backtester/common/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"

namespace corvane::common {

namespace fs = std::filesystem;

namespace {

// sqlite3_errmsg describes the latest call on the connection, so nothing else may use it between
// the failure and this.
[[noreturn]] void sqlite_fail(sqlite3* db, std::string_view what) {
    throw SqliteError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "sin conexión"));
}

void sqlite_check(sqlite3* db, int rc, std::string_view what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) sqlite_fail(db, what);
}

}  // namespace

// ---- SqlStatement ----------------------------------------------------------------------------

SqlStatement::~SqlStatement() { sqlite3_finalize(stmt_); }

void SqlStatement::bind(int index, const SqlValue& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* i = std::get_if<long long>(&value)) {
        rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(stmt_, index, *d);
    } else {
        const auto& s = std::get<std::string>(value);
        // SQLITE_TRANSIENT has SQLite copy the bytes during the call, so the value may be a
        // temporary.
        rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    sqlite_check(db_, rc, "no se pudo enlazar un valor");
}

void SqlStatement::bind_all(const std::vector<SqlValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
}

void SqlStatement::bind_null(int index) {
    sqlite_check(db_, sqlite3_bind_null(stmt_, index), "no se pudo enlazar un valor");
}

void SqlStatement::bind_integer(int index, long long value) {
    sqlite_check(db_, sqlite3_bind_int64(stmt_, index, value), "no se pudo enlazar un valor");
}

void SqlStatement::bind_real(int index, double value) {
    sqlite_check(db_, sqlite3_bind_double(stmt_, index, value), "no se pudo enlazar un valor");
}

// Binds without a copy: the bytes must stay alive and unchanged until the parameter is bound
// again, reset clears it or the statement is finalized. A view whose data() is null binds NULL,
// not empty text.
void SqlStatement::bind_text_view(int index, std::string_view text) {
    sqlite_check(db_, sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC),
                 "no se pudo enlazar un valor");
}

bool SqlStatement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    sqlite_fail(db_, "la base de datos" + *owner_ + " rechazó la operación");
}

void SqlStatement::run() {
    while (step()) {
    }
}

// Clearing the bindings leaves the parameters NULL and drops pointers kept by bind_text_view.
void SqlStatement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
}

// Keeps the bindings, so only the values that change need binding again. SQLite refuses to bind on
// a statement that was stepped and not reset, so a loop goes bind, step, rewind.
void SqlStatement::rewind() { sqlite3_reset(stmt_); }

bool SqlStatement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string SqlStatement::text(int col) const {
    // The text is fetched before its length because the fetch may convert the value, and the count
    // must be that of the converted bytes. NULL gives an empty string; opt_text tells them apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// The view points into SQLite's memory and is dead after the next step, rewind or reset.
std::string_view SqlStatement::view(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> SqlStatement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

double SqlStatement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::optional<double> SqlStatement::opt_real(int col) const {
    if (is_null(col)) return std::nullopt;
    return real(col);
}

long long SqlStatement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<long long> SqlStatement::opt_integer(int col) const {
    if (is_null(col)) return std::nullopt;
    return integer(col);
}

SqlStatementLease::~SqlStatementLease() {
    stmt_->reset();
    stmt_->busy = false;
}

// ---- SqliteDatabase --------------------------------------------------------------------------

SqliteDatabase::SqliteDatabase(const fs::path& file, std::string owner, Threading threading)
    : owner_(std::move(owner)) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                      (threading == Threading::serialized ? SQLITE_OPEN_FULLMUTEX : SQLITE_OPEN_NOMUTEX);
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        const std::string message = db_ ? sqlite3_errmsg(db_) : "sin memoria";
        sqlite3_close(db_);
        db_ = nullptr;
        throw SqliteError("no se pudo abrir " + file.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    // A throw in the constructor skips the destructor, so the handle is closed here.
    try {
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

SqliteDatabase::~SqliteDatabase() {
    // sqlite3_close refuses while statements remain, so the cached ones are finalized first;
    // leases must have ended too.
    cache_.clear();
    sqlite3_close(db_);
}

void SqliteDatabase::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw SqliteError(message);
    }
}

SqlStatementLease SqliteDatabase::prepare(const std::string& sql) {
    auto make = [&] {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            sqlite_fail(db_, "consulta inválida");
        }
        return std::make_unique<SqlStatement>(db_, stmt, &owner_);
    };
    // The cache is keyed by the exact SQL text, so values belong in parameters. If the cached
    // statement is still lent out, as when a loop over its rows prepares the same text again, the
    // lease gets a fresh one of its own and the outer rows are not disturbed.
    auto it = cache_.find(sql);
    if (it == cache_.end()) it = cache_.emplace(sql, make()).first;
    if (it->second->busy) return SqlStatementLease(nullptr, make());
    return SqlStatementLease(it->second.get(), nullptr);
}

long long SqliteDatabase::changes() const { return sqlite3_changes64(db_); }

long long SqliteDatabase::pragma_integer(const std::string& name) {
    auto stmt = prepare("PRAGMA " + name);
    return stmt->step() ? stmt->integer(0) : 0;
}

std::string SqliteDatabase::pragma_text(const std::string& statement) {
    auto stmt = prepare(statement);
    return stmt->step() ? stmt->text(0) : std::string();
}

void SqliteDatabase::commit() {
    // The flag falls even when COMMIT throws; rollback asks SQLite itself whether a transaction is
    // still open.
    in_transaction_ = false;
    exec("COMMIT");
}

void SqliteDatabase::rollback() {
    in_transaction_ = false;
    // A failed statement may already have ended the transaction; then there is nothing to undo.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

long long migration_version(const fs::path& file) {
    const std::string stem = file.stem().string();
    // Without an underscore the whole stem is the number: "0007_add_index.sql" gives 7 and
    // "12.sql" gives 12.
    const std::string head = stem.substr(0, stem.find('_'));
    const auto version = parse_py_int(head);
    if (!version) throw SqliteError("nombre de migración sin número de versión: " + file.filename().string());
    return *version;
}

void SqliteDatabase::migrate(const fs::path& folder) {
    {
        auto probe = prepare("SELECT name FROM sqlite_master WHERE type='table' AND name='schema_version'");
        const bool exists = probe->step();
        if (!exists) exec("CREATE TABLE schema_version (version INTEGER NOT NULL)");
    }
    std::set<long long> applied;
    {
        auto versions = prepare("SELECT version FROM schema_version");
        while (versions->step()) applied.insert(versions->integer(0));
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".sql" && entry.is_regular_file()) files.push_back(entry.path());
    }
    // Files run in the order of their names as text, not of their numbers: "10_b.sql" comes before
    // "2_a.sql", while "0002_a.sql" comes before "0010_b.sql". Pad the numbers to one width.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& file : files) {
        const long long version = migration_version(file);
        if (applied.count(version)) continue;
        const std::string script = read_file(file);
        // SQLite DDL is transactional: a file that fails half-way leaves nothing behind, so the
        // re-run at a later opening starts from the state the earlier files left.
        transaction([&] {
            exec(script);
            // The version is recorded in the script's own transaction, so both are kept or neither
            // is.
            auto record = prepare("INSERT INTO schema_version (version) VALUES (?)");
            record->bind(1, version);
            record->run();
        });
        // A later file with the same version number is skipped.
        applied.insert(version);
    }
}

}  // namespace corvane::common
