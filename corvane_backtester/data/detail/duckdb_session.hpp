#pragma once

// Thin owners of DuckDB C API handles (internal to corvane_data; the only header that includes
// duckdb.h). DuckDB is used purely as the Parquet engine: one in-memory database per store,
// one connection per call.

#include <duckdb.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace corvane::data::detail {

// The text as an SQL string literal: wrapped in single quotes, each single quote doubled. The
// one place where outside text (a file path) may become part of SQL.
std::string sql_string_literal(std::string_view text);

// Opened at the first use of its handle, so that a process that only ever lists a store's files
// (a worker given its bars by the application) never starts an engine.
class Database {
public:
    // threads: the engine's worker threads; 0 leaves the engine's default (one per core).
    explicit Database(int threads = 0) : threads_(threads) {}
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;
    // IoError when the engine cannot be opened; the next call tries again.
    duckdb_database handle() const {
        std::call_once(opened_, [this] { open(); });
        return db_;
    }

private:
    void open() const;

    int threads_ = 0;
    mutable std::once_flag opened_;
    mutable duckdb_database db_ = nullptr;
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

// Appends data chunks to a table of the connection; errors carry the engine's message.
class TableAppender {
public:
    TableAppender(Connection& con, const std::string& table);
    ~TableAppender();
    TableAppender(const TableAppender&) = delete;
    TableAppender& operator=(const TableAppender&) = delete;
    void append(duckdb_data_chunk chunk);
    void close();

private:
    [[noreturn]] void fail(std::string_view what);
    duckdb_appender appender_ = nullptr;
};

// ---- Tables of other layers ------------------------------------------------------------------
// The engine writes its run tables (trades, traces) and reads small answers back through these,
// so the program keeps one owner of the column engine.

enum class ColumnKind { text, float64, boolean, int64, timestamp_ns };

// One column of a table to write: the values of its kind (the other vectors stay empty) and
// which rows are null.
struct ParquetColumn {
    std::string name;
    ColumnKind kind = ColumnKind::float64;
    std::vector<std::string> texts;  // text
    // text held by the caller for the length of the write, in place of texts (a large table need
    // not be copied once more before the engine copies it)
    std::vector<std::string_view> text_views;
    std::vector<double> floats;          // float64
    std::vector<std::uint8_t> booleans;  // boolean, 0 or 1
    std::vector<std::int64_t> integers;  // int64; timestamp_ns as nanoseconds since the epoch
    std::vector<std::uint8_t> nulls;     // 1 marks a null row; empty when no row is null

    std::size_t size() const;
};

// Writes the columns, all of one length, as a zstd Parquet file. The file is written beside
// `target` and renamed over it, so a reader finds the previous file or the whole new one, never
// a torn one. IoError on failure (nothing is left behind).
void write_parquet_table(const std::filesystem::path& target, const std::vector<ParquetColumn>& columns);
// Opens the engine that write_parquet_table keeps, ahead of the first table (at start-up).
void prepare_parquet_table_writer();

// A column of a table written as a stream: its name and the kind of its values.
struct ParquetField {
    std::string name;
    ColumnKind kind = ColumnKind::float64;
};

// Rows handed to a ParquetStreamWriter in one piece: one ParquetColumn per field, in field order.
// Text columns may be views into `text_storage`, which travels with the batch on the heap, so the
// views stay valid until the writer is done with it.
struct ParquetBatch {
    std::vector<ParquetColumn> columns;
    std::vector<std::string> text_storage;

    std::size_t rows() const { return columns.empty() ? 0 : columns.front().size(); }
};

// One zstd Parquet file written while its rows are still being produced. Batches go to a thread
// of the writer's own that runs one COPY over them, so they are compressed and written in row
// groups of about `row_group_rows` (a group closes with the chunk of up to 2,048 rows that reaches
// it) as they arrive: memory holds the queue (at most `max_queued` batches; append waits beyond
// that) and one row group, never the whole table. The file grows
// beside `target` and is renamed over it by finish(); a writer destroyed before finish() leaves
// nothing behind. Failures are IoError, from append (as soon as the writing has failed) or finish.
// Made for long text that seldom repeats: no dictionary encoding, zstd at its fastest level.
class ParquetStreamWriter {
public:
    ParquetStreamWriter(std::filesystem::path target, std::vector<ParquetField> fields,
                        std::size_t row_group_rows = 16384, std::size_t max_queued = 4);
    ~ParquetStreamWriter();
    ParquetStreamWriter(const ParquetStreamWriter&) = delete;
    ParquetStreamWriter& operator=(const ParquetStreamWriter&) = delete;

    void append(std::unique_ptr<ParquetBatch> batch);
    // A batch already written, emptied with its buffers kept, for the producer to fill again
    // (fresh buffers for every batch cost a page fault per page); null when none is free yet.
    std::unique_ptr<ParquetBatch> reuse();
    // Waits until every row is written, then publishes the file.
    void finish();

    struct Channel;

private:
    [[noreturn]] void fail_with(const std::string& detail);

    std::filesystem::path target_;
    std::filesystem::path temp_;
    std::unique_ptr<Channel> channel_;
    std::thread thread_;
    bool finished_ = false;
};

// One value of a query answer: null, text, float, boolean or whole number. Values of other
// types arrive as their text.
using Cell = std::variant<std::monostate, std::string, double, bool, std::int64_t>;

struct QueryRows {
    std::vector<std::string> columns;
    std::vector<std::vector<Cell>> rows;
};

// Runs one query and answers every row at once: for small answers (counts, pages of a trace).
// IoError with the engine's message on failure.
QueryRows query_rows(Connection& connection, const std::string& sql);

}  // namespace corvane::data::detail
