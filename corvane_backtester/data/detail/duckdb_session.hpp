#pragma once

// Thin owners of DuckDB C API handles (internal to corvane_data; the only header that includes
// duckdb.h). DuckDB is used purely as the Parquet engine: one in-memory database per store,
// one connection per call.

#include <duckdb.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::data::detail {

// The text as an SQL string literal: wrapped in single quotes, each single quote doubled. The
// one place where outside text (a file path) may become part of SQL.
std::string sql_string_literal(std::string_view text);

class Database {
public:
    Database();
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    duckdb_database handle() const { return db_; }

private:
    duckdb_database db_ = nullptr;
};

class Result {
public:
    Result() = default;
    ~Result();
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;
    duckdb_result* out() { return &result_; }
    duckdb_result& get() { return result_; }
    void mark_filled() { filled_ = true; }
    // The next chunk, or nullptr at the end; the caller destroys it (ChunkHolder).
    duckdb_data_chunk fetch();

private:
    duckdb_result result_{};
    bool filled_ = false;
};

class ChunkHolder {
public:
    explicit ChunkHolder(duckdb_data_chunk chunk) : chunk_(chunk) {}
    ~ChunkHolder() {
        if (chunk_ != nullptr) duckdb_destroy_data_chunk(&chunk_);
    }
    ChunkHolder(const ChunkHolder&) = delete;
    ChunkHolder& operator=(const ChunkHolder&) = delete;
    duckdb_data_chunk get() const { return chunk_; }
    explicit operator bool() const { return chunk_ != nullptr; }

private:
    duckdb_data_chunk chunk_;
};

class Connection;

class Prepared {
public:
    Prepared(Connection& connection, const std::string& sql);
    ~Prepared();
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    duckdb_prepared_statement handle() const { return stmt_; }
    std::size_t column_count() const;
    std::string column_name(std::size_t col) const;
    duckdb_type column_type(std::size_t col) const;

    // Parameters count from 1.
    void bind_text(std::size_t index, std::string_view value);
    // A timestamp parameter of the given column type, from microseconds (rounded so that an
    // inclusive lower or upper bound keeps its meaning in a coarser or finer unit).
    void bind_instant(std::size_t index, duckdb_type type, std::int64_t micros, bool upper_bound);

    // Materialised result; IoError with DuckDB's message on failure.
    void execute(Result& result);
    // Streamed result for large reads.
    void execute_streaming(Result& result);

private:
    void check(duckdb_state state, std::string_view what);
    duckdb_prepared_statement stmt_ = nullptr;
    std::string sql_;
};

class Connection {
public:
    explicit Connection(const Database& db);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    duckdb_connection handle() const { return con_; }
    void execute(const std::string& sql);

private:
    duckdb_connection con_ = nullptr;
};

// Raised messages carry DuckDB's own text after ours.
[[noreturn]] void throw_engine_error(std::string_view what, std::string_view detail);

// Whether a column type holds instants as 64-bit counts (seconds, milli-, micro- or
// nanoseconds since the epoch).
bool is_timestamp_type(duckdb_type type);

// A raw value of such a column converted to microseconds, flooring finer units.
std::int64_t to_micros(duckdb_type type, std::int64_t raw);

}  // namespace corvane::data::detail
