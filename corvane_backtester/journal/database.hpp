#pragma once

// The journal's one SQLite connection and its migration runner. Every value reaches SQL as a
// bound parameter; statement texts are constants of the store.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace corvane::journal {

using SqlValue = std::variant<std::monostate, long long, double, std::string>;

class Statement {
public:
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are 1-based, in the order of the `?` marks.
    void bind(int index, const SqlValue& value);
    void bind_all(const std::vector<SqlValue>& values);
    // Steps once: true when a row is ready.
    bool step();
    // Runs to completion (a write).
    void run();
    void reset();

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
};

// A prepared statement borrowed from the connection's cache; reset and unbound on release.
// A statement already in use (an operation that calls itself) gets a fresh one of its own.
class StatementLease {
public:
    StatementLease(Statement* cached, std::unique_ptr<Statement> own) : stmt_(cached), own_(std::move(own)) {
        if (own_) stmt_ = own_.get();
        stmt_->busy = true;
    }
    ~StatementLease();
    StatementLease(const StatementLease&) = delete;
    StatementLease& operator=(const StatementLease&) = delete;
    Statement* operator->() { return stmt_; }
    Statement& operator*() { return *stmt_; }

private:
    Statement* stmt_;
    std::unique_ptr<Statement> own_;
};

class Database {
public:
    // Opens (creating) the file: WAL mode, foreign keys on. JournalDatabaseError on failure.
    explicit Database(const std::filesystem::path& file);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs a whole script (no values in it).
    void exec(const std::string& sql);
    // A cached prepared statement of a constant text.
    StatementLease prepare(const std::string& sql);
    long long changes() const;

    // BEGIN IMMEDIATE ... COMMIT, rolled back when the body throws. Nested uses join the outer one.
    template <class F>
    auto transaction(F&& body) -> decltype(body()) {
        if (in_transaction_) return body();
        exec("BEGIN IMMEDIATE");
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

    // BEGIN (deferred) ... COMMIT around reads that must see one state of the file, without
    // taking the write lock. Inside a transaction the body joins it.
    template <class F>
    auto read_snapshot(F&& body) -> decltype(body()) {
        if (in_transaction_) return body();
        exec("BEGIN");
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

    // Applies every "*.sql" file of `folder` not yet recorded in schema_version, in name order,
    // each with its version row in one transaction. A failing file leaves the database as it was
    // and is not recorded; the error passes to the caller.
    void migrate(const std::filesystem::path& folder);

private:
    void commit();
    void rollback();

    sqlite3* db_ = nullptr;
    bool in_transaction_ = false;
    std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// Version of a migration file name: the whole number before the first '_' of the stem.
// JournalDatabaseError when it is none.
long long migration_version(const std::filesystem::path& file);

}  // namespace corvane::journal
