#pragma once

// One SQLite connection with cached prepared statements, transactions and a migration runner,
// shared by the stores that keep a database file (journal, academy). Every value reaches SQL as
// a bound parameter; statement texts are constants of the store.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::common {

// The database refused an operation or could not be opened; never shown as user text.
class SqliteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using SqlValue = std::variant<std::monostate, long long, double, std::string>;

class SqlStatement {
public:
    // `owner` names the database in error messages ("la base de datos del diario").
    SqlStatement(sqlite3* db, sqlite3_stmt* stmt, const std::string* owner) : db_(db), stmt_(stmt), owner_(owner) {}
    ~SqlStatement();
    SqlStatement(const SqlStatement&) = delete;
    SqlStatement& operator=(const SqlStatement&) = delete;

    // Parameters are 1-based, in the order of the `?` marks.
    void bind(int index, const SqlValue& value);
    void bind_all(const std::vector<SqlValue>& values);
    // Typed binds for writers of many rows. The text is not copied: it must stay unchanged until
    // the statement has run.
    void bind_null(int index);
    void bind_integer(int index, long long value);
    void bind_real(int index, double value);
    void bind_text_view(int index, std::string_view text);
    // Steps once: true when a row is ready.
    bool step();
    // Runs to completion (a write).
    void run();
    void reset();
    // Ready to run again with the values still bound (a writer of many rows rebinds only the
    // values that change).
    void rewind();

    bool is_null(int col) const;
    std::string text(int col) const;
    // The column's text, valid until the next step or reset of this statement.
    std::string_view view(int col) const;
    std::optional<std::string> opt_text(int col) const;
    double real(int col) const;
    std::optional<double> opt_real(int col) const;
    long long integer(int col) const;
    std::optional<long long> opt_integer(int col) const;

    bool busy = false;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
    const std::string* owner_;
};

// A prepared statement borrowed from the connection's cache; reset and unbound on release.
// A statement already in use (an operation that calls itself) gets a fresh one of its own.
class SqlStatementLease {
public:
    SqlStatementLease(SqlStatement* cached, std::unique_ptr<SqlStatement> own) : stmt_(cached), own_(std::move(own)) {
        if (own_) stmt_ = own_.get();
        stmt_->busy = true;
    }
    ~SqlStatementLease();
    SqlStatementLease(const SqlStatementLease&) = delete;
    SqlStatementLease& operator=(const SqlStatementLease&) = delete;
    SqlStatement* operator->() { return stmt_; }
    SqlStatement& operator*() { return *stmt_; }

private:
    SqlStatement* stmt_;
    std::unique_ptr<SqlStatement> own_;
};

class SqliteDatabase {
public:
    // How the connection may be shared: `serialized` locks it inside SQLite around every call;
    // `one_thread_at_a_time` leaves that to its owner, which must never let two threads use it
    // (or its statements) at once.
    enum class Threading { serialized, one_thread_at_a_time };
    // Opens (creating) the file: WAL mode, foreign keys on. SqliteError on failure. `owner` ends
    // "la base de datos" in messages (" del diario").
    SqliteDatabase(const std::filesystem::path& file, std::string owner, Threading threading = Threading::serialized);
    virtual ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase&) = delete;
    SqliteDatabase& operator=(const SqliteDatabase&) = delete;

    // Runs a whole script (no values in it).
    void exec(const std::string& sql);
    // A cached prepared statement of a constant text.
    SqlStatementLease prepare(const std::string& sql);
    long long changes() const;
    // One integer of a PRAGMA that answers one (cache_size, page_size).
    long long pragma_integer(const std::string& name);
    // The one text a PRAGMA answers (journal_mode), empty when it answers none.
    std::string pragma_text(const std::string& statement);
    bool in_transaction() const { return in_transaction_; }

    // BEGIN IMMEDIATE ... COMMIT, rolled back when the body throws. Nested uses join the outer one.
    template <class F>
    auto transaction(F&& body) -> decltype(body()) {
        return in_transaction("BEGIN IMMEDIATE", std::forward<F>(body));
    }

    // BEGIN (deferred) ... COMMIT around reads that must see one state of the file, without
    // taking the write lock. Inside a transaction the body joins it.
    template <class F>
    auto read_snapshot(F&& body) -> decltype(body()) {
        return in_transaction("BEGIN", std::forward<F>(body));
    }

    // Applies every "*.sql" file of `folder` not yet recorded in schema_version, in name order,
    // each with its version row in one transaction. A failing file leaves the database as it was
    // and is not recorded; the error passes to the caller.
    void migrate(const std::filesystem::path& folder);

private:
    template <class F>
    auto in_transaction(const char* begin, F&& body) -> decltype(body()) {
        if (in_transaction_) return body();
        exec(begin);
        in_transaction_ = true;
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                body();
                commit();
            } else {
                auto result = body();
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    void commit();
    void rollback();

    std::string owner_;
    sqlite3* db_ = nullptr;
    bool in_transaction_ = false;
    std::unordered_map<std::string, std::unique_ptr<SqlStatement>> cache_;
};

// Version of a migration file name: the whole number before the first '_' of the stem.
// SqliteError when it is none.
long long migration_version(const std::filesystem::path& file);

}  // namespace corvane::common
