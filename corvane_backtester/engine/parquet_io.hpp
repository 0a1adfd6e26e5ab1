#pragma once

// Small Parquet reader and writer over the embedded column engine, private to the engine layer.
// The engine's headers never include the engine library's own header.

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace corvane::engine::detail {

enum class ColumnType { text, float64, boolean, int64, timestamp_ns };

struct Column {
    std::string name;
    ColumnType type;
};

// One value: null, text, float, boolean or whole number (nanoseconds for timestamp_ns).
using Cell = std::variant<std::monostate, std::string, double, bool, std::int64_t>;
using Row = std::vector<Cell>;

// Writes the rows as Parquet with zstd compression; common::IoError on failure.
void write_parquet(const std::filesystem::path& path, const std::vector<Column>& columns,
                   const std::vector<Row>& rows);

struct QueryResult {
    std::vector<std::string> columns;
    std::vector<Row> rows;  // text, float, int64 or null cells
};

// Runs one query on a fresh in-memory database; common::IoError on failure.
QueryResult query(const std::string& sql);

// A path as a quoted SQL literal.
std::string sql_literal(const std::string& text);

}  // namespace corvane::engine::detail
