/*
 * Writes and reads Parquet by way of a throwaway in-memory DuckDB database. Writing builds a table
 * from the column list, fills it through an appender and then exports it with COPY; reading runs
 * the caller's SQL and copies the result into plain rows. Both open their own Connection, so calls
 * share no tables. Library failures become IoError, and error text is copied out before the handle
 * that holds it is destroyed.
 */
#include "corvane_backtester/engine/parquet_io.hpp"

#include <duckdb.h>

#include "corvane_backtester/common/errors.hpp"

namespace corvane::engine::detail {

namespace {

// Owns the database and connection handles for one call, so they are released on every exit,
// exceptions included.
class Connection {
public:
    Connection() {
        // A null path asks DuckDB for an in-memory database.
        if (duckdb_open(nullptr, &db_) != DuckDBSuccess) throw common::IoError("no se pudo abrir el motor de columnas");
        if (duckdb_connect(db_, &con_) != DuckDBSuccess) {
            // The destructor does not run when a constructor throws, so the open database is
            // closed by hand here.
            duckdb_close(&db_);
            throw common::IoError("no se pudo abrir el motor de columnas");
        }
    }
    ~Connection() {
        // The connection goes first, because it belongs to the database closed after it.
        duckdb_disconnect(&con_);
        duckdb_close(&db_);
    }
    // A copy would release the same handles twice.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    duckdb_connection get() const { return con_; }

    void exec(const std::string& sql, const std::string& failure) {
        duckdb_result res;
        const bool ok = duckdb_query(con_, sql.c_str(), &res) == DuckDBSuccess;
        std::string error = ok ? "" : (duckdb_result_error(&res) ? duckdb_result_error(&res) : "");
        // The result is destroyed on failure too, since a failed query still fills it with its
        // error.
        duckdb_destroy_result(&res);
        if (!ok) throw common::IoError(failure + ": " + error);
    }

private:
    duckdb_database db_ = nullptr;
    duckdb_connection con_ = nullptr;
};

const char* sql_type(ColumnType t) {
    switch (t) {
        case ColumnType::text: return "VARCHAR";
        case ColumnType::float64: return "DOUBLE";
        case ColumnType::boolean: return "BOOLEAN";
        case ColumnType::int64: return "BIGINT";
        case ColumnType::timestamp_ns: return "TIMESTAMP_NS";
    }
    return "VARCHAR";
}

// Doubles inner quotes so that any column name stays one identifier: a"b becomes "a""b".
std::string quote_ident(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// Doubles single quotes so the text cannot end the literal early: it's becomes 'it''s'.
std::string sql_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

void write_parquet(const std::filesystem::path& path, const std::vector<Column>& columns,
                   const std::vector<Row>& rows) {
    const std::string failure = "no se pudo escribir el archivo " + path.string();
    Connection con;
    std::string create = "CREATE TABLE t (";
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i) create += ", ";
        create += quote_ident(columns[i].name) + " " + sql_type(columns[i].type);
    }
    create += ")";
    con.exec(create, failure);

    duckdb_appender app;
    if (duckdb_appender_create(con.get(), nullptr, "t", &app) != DuckDBSuccess) {
        // A failed create still leaves an appender to destroy.
        duckdb_appender_destroy(&app);
        throw common::IoError(failure);
    }
    bool ok = true;
    for (const Row& row : rows) {
        for (std::size_t c = 0; c < columns.size() && ok; ++c) {
            // A row shorter than the column list is padded with nulls; cells beyond the last
            // column are ignored.
            const Cell& cell = c < row.size() ? row[c] : Cell{};
            duckdb_state st = DuckDBSuccess;
            if (std::holds_alternative<std::monostate>(cell)) {
                st = duckdb_append_null(app);
            } else if (const auto* s = std::get_if<std::string>(&cell)) {
                st = duckdb_append_varchar_length(app, s->data(), s->size());
            } else if (const auto* d = std::get_if<double>(&cell)) {
                st = duckdb_append_double(app, *d);
            } else if (const auto* b = std::get_if<bool>(&cell)) {
                st = duckdb_append_bool(app, *b);
            } else if (const auto* n = std::get_if<std::int64_t>(&cell)) {
                // A whole number does not say whether it is a time, so the declared column type
                // decides.
                if (columns[c].type == ColumnType::timestamp_ns) {
                    duckdb_value v = duckdb_create_timestamp_ns(duckdb_timestamp_ns{*n});
                    st = duckdb_append_value(app, v);
                    // The append does not take over the value, so it is freed here whatever the
                    // outcome.
                    duckdb_destroy_value(&v);
                } else {
                    st = duckdb_append_int64(app, *n);
                }
            }
            ok = st == DuckDBSuccess;
        }
        if (ok) ok = duckdb_appender_end_row(app) == DuckDBSuccess;
        if (!ok) break;
    }
    // The message must be read before the appender is destroyed, as it goes with it.
    std::string error = ok ? "" : (duckdb_appender_error(app) ? duckdb_appender_error(app) : "");
    // Destroying the appender flushes the rows still buffered, so a failure here means lost rows
    // and counts as a failed write. It also has to come before COPY, which sees only flushed rows.
    if (duckdb_appender_destroy(&app) != DuckDBSuccess) ok = false;
    if (!ok) throw common::IoError(failure + (error.empty() ? "" : ": " + error));

    con.exec("COPY t TO " + sql_literal(path.string()) + " (FORMAT PARQUET, COMPRESSION ZSTD)", failure);
}

QueryResult query(const std::string& sql) {
    Connection con;
    duckdb_result res;
    if (duckdb_query(con.get(), sql.c_str(), &res) != DuckDBSuccess) {
        std::string error = duckdb_result_error(&res) ? duckdb_result_error(&res) : "";
        duckdb_destroy_result(&res);
        throw common::IoError("no se pudo leer el archivo Parquet: " + error);
    }
    QueryResult out;
    const idx_t ncols = duckdb_column_count(&res);
    const idx_t nrows = duckdb_row_count(&res);
    for (idx_t c = 0; c < ncols; ++c) out.columns.emplace_back(duckdb_column_name(&res, c));
    out.rows.reserve(nrows);
    for (idx_t r = 0; r < nrows; ++r) {
        Row row;
        row.reserve(ncols);
        for (idx_t c = 0; c < ncols; ++c) {
            // Nulls are tested first because the typed getters return a default such as 0 for
            // them, which would pass for real data.
            if (duckdb_value_is_null(&res, c, r)) {
                row.emplace_back(std::monostate{});
                continue;
            }
            switch (duckdb_column_type(&res, c)) {
                case DUCKDB_TYPE_BIGINT:
                case DUCKDB_TYPE_INTEGER:
                case DUCKDB_TYPE_SMALLINT:
                case DUCKDB_TYPE_TINYINT:
                case DUCKDB_TYPE_UBIGINT:
                case DUCKDB_TYPE_UINTEGER:
                    row.emplace_back(static_cast<std::int64_t>(duckdb_value_int64(&res, c, r)));
                    break;
                case DUCKDB_TYPE_DOUBLE:
                case DUCKDB_TYPE_FLOAT:
                    row.emplace_back(duckdb_value_double(&res, c, r));
                    break;
                case DUCKDB_TYPE_BOOLEAN:
                    row.emplace_back(duckdb_value_boolean(&res, c, r));
                    break;
                // Other types, such as timestamps and decimals, arrive as their text form.
                default: {
                    char* text = duckdb_value_varchar(&res, c, r);
                    row.emplace_back(std::string(text ? text : ""));
                    // The library allocated this text, so it is released with the library's own
                    // function once copied.
                    duckdb_free(text);
                }
            }
        }
        out.rows.push_back(std::move(row));
    }
    duckdb_destroy_result(&res);
    return out;
}

}  // namespace corvane::engine::detail
