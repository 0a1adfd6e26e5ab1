/*
 * Opens the SQLite file, hands out prepared statements and brings the schema up to date from
 * numbered SQL files. SQLite failures surface as JournalDatabaseError, except in rollback, which
 * ignores its result. A caller prepares a statement, binds from index 1, steps through its rows
 * and lets the lease end, which readies the cached statement for the next use of the same SQL.
 */
#include "corvane_backtester/journal/database.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/numbers.hpp"
#include "corvane_backtester/journal/errors.hpp"

namespace corvane::journal {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    throw JournalDatabaseError(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "sin conexión"));
}

// ROW and DONE count as success along with OK, so a step result can be passed here as well as a
// bind result.
void check(sqlite3* db, int rc, std::string_view what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) fail(db, what);
}

}  // namespace

// ---- Statement -------------------------------------------------------------------------------

Statement::~Statement() { sqlite3_finalize(stmt_); }

void Statement::bind(int index, const SqlValue& value) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(value)) {
        rc = sqlite3_bind_null(stmt_, index);
    } else if (const auto* i = std::get_if<long long>(&value)) {
        rc = sqlite3_bind_int64(stmt_, index, *i);
    } else if (const auto* d = std::get_if<double>(&value)) {
        rc = sqlite3_bind_double(stmt_, index, *d);
    } else {
        const auto& s = std::get<std::string>(value);
        // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the value may be
        // destroyed before the statement is stepped.
        rc = sqlite3_bind_text(stmt_, index, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    check(db_, rc, "no se pudo enlazar un valor");
}

void Statement::bind_all(const std::vector<SqlValue>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) bind(static_cast<int>(i + 1), values[i]);
}

bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "la base de datos del diario rechazó la operación");
}

// Steps to the end and discards any rows, for statements whose effect matters rather than their
// output.
void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    // sqlite3_reset keeps the bound values; without clearing them, a parameter the next user
    // leaves unbound would carry the old value instead of NULL.
    sqlite3_clear_bindings(stmt_);
}

bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

std::string Statement::text(int col) const {
    // The text call comes before sqlite3_column_bytes because it may convert the value, and the
    // length must be that of the converted UTF-8. NULL gives an empty string; opt_text tells the
    // two apart.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

// Copies nothing: the view points into SQLite's own buffer and dies at the next step or reset, or
// when the column is converted to another type.
std::string_view Statement::view(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::optional<std::string> Statement::opt_text(int col) const {
    if (is_null(col)) return std::nullopt;
    return text(col);
}

// A NULL reads as 0.0 here and as 0 in integer(); the opt_ forms keep it distinct.
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::optional<double> Statement::opt_real(int col) const {
    if (is_null(col)) return std::nullopt;
    return real(col);
}

long long Statement::integer(int col) const { return sqlite3_column_int64(stmt_, col); }

std::optional<long long> Statement::opt_integer(int col) const {
    if (is_null(col)) return std::nullopt;
    return integer(col);
}

StatementLease::~StatementLease() {
    stmt_->reset();
    stmt_->busy = false;
}

// ---- Database --------------------------------------------------------------------------------

Database::Database(const fs::path& file) {
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // The message belongs to the connection, so it is copied before the close. A failed open
        // usually still yields a handle that must be closed.
        const std::string message = db_ ? sqlite3_errmsg(db_) : "sin memoria";
        sqlite3_close(db_);
        db_ = nullptr;
        throw JournalDatabaseError("no se pudo abrir " + file.string() + ": " + message);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
        exec("PRAGMA journal_mode=WAL");
        // SQLite keeps this setting per connection, so it has to be issued at every opening.
        exec("PRAGMA foreign_keys=ON");
    } catch (...) {
        // A constructor that throws never reaches the destructor, so the handle is closed here.
        sqlite3_close(db_);
        db_ = nullptr;
        throw;
    }
}

Database::~Database() {
    // Cached statements are finalized first: sqlite3_close refuses to close a connection that
    // still has live ones.
    cache_.clear();
    sqlite3_close(db_);
}

void Database::exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(db_);
        sqlite3_free(error);
        throw JournalDatabaseError(message);
    }
}

// Statements are cached by their exact SQL text. If the cached one is busy, as in a nested use of
// the same query, the lease owns a fresh one instead, so the outer loop keeps its position and
// bindings.
StatementLease Database::prepare(const std::string& sql) {
    auto make = [&] {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            fail(db_, "consulta inválida");
        }
        return std::make_unique<Statement>(db_, stmt);
    };
    auto it = cache_.find(sql);
    if (it == cache_.end()) it = cache_.emplace(sql, make()).first;
    if (it->second->busy) return StatementLease(nullptr, make());
    return StatementLease(it->second.get(), nullptr);
}

// Counts the rows of the latest completed INSERT, UPDATE or DELETE, so read it before running
// another.
long long Database::changes() const { return sqlite3_changes64(db_); }

void Database::commit() {
    in_transaction_ = false;
    exec("COMMIT");
}

void Database::rollback() {
    in_transaction_ = false;
    // A failed statement may already have ended the transaction; then there is nothing to undo.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// The number before the first underscore: "12_tags.sql" has the stem "12_tags" and gives 12.
// Without an underscore the whole stem must be a number.
long long migration_version(const fs::path& file) {
    const std::string stem = file.stem().string();
    const std::string head = stem.substr(0, stem.find('_'));
    const auto version = common::parse_py_int(head);
    if (!version) throw JournalDatabaseError("nombre de migración sin número de versión: " + file.filename().string());
    return *version;
}

void Database::migrate(const fs::path& folder) {
    {
        // The braces end the lease, so a probe that found its row does not keep a read open during
        // the migrations.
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
    // Directory order is unspecified, so files run in name order. The comparison is textual:
    // "10_b.sql" comes before "9_a.sql", so version prefixes need equal widths.
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (const auto& file : files) {
        const long long version = migration_version(file);
        // Versions are compared by membership, not against the highest one: a file numbered below
        // an applied version still runs, while a second file with the same number is skipped.
        if (applied.count(version)) continue;
        const std::string script = common::read_file(file);
        // SQLite DDL is transactional: a file that fails half-way leaves nothing behind, so the
        // re-run at a later opening starts from the state the earlier files left.
        transaction([&] {
            // The script and its version row share one transaction, so neither is stored without
            // the other. The script must not issue its own BEGIN, which SQLite rejects inside a
            // transaction.
            exec(script);
            auto record = prepare("INSERT INTO schema_version (version) VALUES (?)");
            record->bind(1, version);
            record->run();
        });
        applied.insert(version);
    }
}

}  // namespace corvane::journal
