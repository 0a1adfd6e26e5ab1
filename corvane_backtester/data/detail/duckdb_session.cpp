#include "corvane_backtester/data/detail/duckdb_session.hpp"

#include <limits>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::data::detail {

using common::floor_div;

std::string sql_string_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

void throw_engine_error(std::string_view what, std::string_view detail) {
    throw common::IoError("error del motor de datos al " + std::string(what) + ": " +
                          std::string(detail));
}

// ---- Database -------------------------------------------------------------------------------------

Database::Database() {
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) == DuckDBError) {
        throw_engine_error("preparar la base en memoria", "configuración no disponible");
    }
    // Outside settings files never change how the engine behaves.
    duckdb_set_config(config, "autoinstall_known_extensions", "false");
    duckdb_set_config(config, "autoload_known_extensions", "false");
    char* error = nullptr;
    const duckdb_state state = duckdb_open_ext(nullptr, &db_, config, &error);
    duckdb_destroy_config(&config);
    if (state == DuckDBError) {
        const std::string detail = error != nullptr ? error : "desconocido";
        if (error != nullptr) duckdb_free(error);
        throw_engine_error("abrir la base en memoria", detail);
    }
    // Naive timestamps and their statistics are read as UTC, whatever the machine's zone.
    Connection setup(*this);
    setup.execute("SET GLOBAL TimeZone = 'UTC'");
}

Database::~Database() {
    if (db_ != nullptr) duckdb_close(&db_);
}

// ---- Connection -----------------------------------------------------------------------------------

Connection::Connection(const Database& db) {
    if (duckdb_connect(db.handle(), &con_) == DuckDBError) {
        throw_engine_error("abrir una conexión", "sin detalle");
    }
}

Connection::~Connection() {
    if (con_ != nullptr) duckdb_disconnect(&con_);
}

void Connection::execute(const std::string& sql) {
    Result result;
    const duckdb_state state = duckdb_query(con_, sql.c_str(), result.out());
    result.mark_filled();
    if (state == DuckDBError) {
        const char* err = duckdb_result_error(&result.get());
        throw_engine_error("ejecutar una consulta", err != nullptr ? err : "sin detalle");
    }
}

// ---- Result ---------------------------------------------------------------------------------------

Result::~Result() {
    if (filled_) duckdb_destroy_result(&result_);
}

duckdb_data_chunk Result::fetch() { return duckdb_fetch_chunk(result_); }

// ---- Prepared -------------------------------------------------------------------------------------

Prepared::Prepared(Connection& connection, const std::string& sql) : sql_(sql) {
    if (duckdb_prepare(connection.handle(), sql.c_str(), &stmt_) == DuckDBError) {
        const char* err = duckdb_prepare_error(stmt_);
        const std::string detail = err != nullptr ? err : "sin detalle";
        duckdb_destroy_prepare(&stmt_);
        stmt_ = nullptr;
        throw_engine_error("preparar una consulta", detail);
    }
}

Prepared::~Prepared() {
    if (stmt_ != nullptr) duckdb_destroy_prepare(&stmt_);
}

std::size_t Prepared::column_count() const {
    return static_cast<std::size_t>(duckdb_prepared_statement_column_count(stmt_));
}

std::string Prepared::column_name(std::size_t col) const {
    const char* name = duckdb_prepared_statement_column_name(stmt_, col);
    std::string out = name != nullptr ? name : "";
    if (name != nullptr) duckdb_free(const_cast<char*>(name));
    return out;
}

duckdb_type Prepared::column_type(std::size_t col) const {
    return duckdb_prepared_statement_column_type(stmt_, col);
}

void Prepared::check(duckdb_state state, std::string_view what) {
    if (state == DuckDBError) throw_engine_error(what, "parámetro no aceptado");
}

void Prepared::bind_text(std::size_t index, std::string_view value) {
    check(duckdb_bind_varchar_length(stmt_, index, value.data(), value.size()), "enlazar un texto");
}

namespace {

std::int64_t saturating_scale(std::int64_t v, std::int64_t factor, std::int64_t add) {
    std::int64_t out = 0;
    if (__builtin_mul_overflow(v, factor, &out) || __builtin_add_overflow(out, add, &out)) {
        return v < 0 ? std::numeric_limits<std::int64_t>::min()
                     : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

// ceil for lower bounds, floor for upper bounds, so the inclusive range stays the same set of
// instants in the coarser unit.
std::int64_t coarser(std::int64_t micros, std::int64_t per_unit, bool upper_bound) {
    const std::int64_t q = floor_div(micros, per_unit);
    if (upper_bound || q * per_unit == micros) return q;
    return q + 1;
}

}  // namespace

void Prepared::bind_instant(std::size_t index, duckdb_type type, std::int64_t micros,
                            bool upper_bound) {
    duckdb_value value = nullptr;
    switch (type) {
        case DUCKDB_TYPE_TIMESTAMP_TZ:
            value = duckdb_create_timestamp_tz(duckdb_timestamp{micros});
            break;
        case DUCKDB_TYPE_TIMESTAMP:
            value = duckdb_create_timestamp(duckdb_timestamp{micros});
            break;
        case DUCKDB_TYPE_TIMESTAMP_NS:
            value = duckdb_create_timestamp_ns(
                duckdb_timestamp_ns{saturating_scale(micros, 1000, upper_bound ? 999 : 0)});
            break;
        case DUCKDB_TYPE_TIMESTAMP_MS:
            value = duckdb_create_timestamp_ms(duckdb_timestamp_ms{coarser(micros, 1000, upper_bound)});
            break;
        case DUCKDB_TYPE_TIMESTAMP_S:
            value = duckdb_create_timestamp_s(
                duckdb_timestamp_s{coarser(micros, 1'000'000, upper_bound)});
            break;
        default:
            throw_engine_error("enlazar un instante", "tipo de columna no temporal");
    }
    const duckdb_state state = duckdb_bind_value(stmt_, index, value);
    duckdb_destroy_value(&value);
    check(state, "enlazar un instante");
}

void Prepared::execute(Result& result) {
    const duckdb_state state = duckdb_execute_prepared(stmt_, result.out());
    result.mark_filled();
    if (state == DuckDBError) {
        const char* err = duckdb_result_error(&result.get());
        throw_engine_error("ejecutar una consulta", err != nullptr ? err : "sin detalle");
    }
}

void Prepared::execute_streaming(Result& result) {
    const duckdb_state state = duckdb_execute_prepared_streaming(stmt_, result.out());
    result.mark_filled();
    if (state == DuckDBError) {
        const char* err = duckdb_result_error(&result.get());
        throw_engine_error("ejecutar una consulta", err != nullptr ? err : "sin detalle");
    }
}

// ---- Instants -------------------------------------------------------------------------------------

bool is_timestamp_type(duckdb_type type) {
    switch (type) {
        case DUCKDB_TYPE_TIMESTAMP:
        case DUCKDB_TYPE_TIMESTAMP_TZ:
        case DUCKDB_TYPE_TIMESTAMP_S:
        case DUCKDB_TYPE_TIMESTAMP_MS:
        case DUCKDB_TYPE_TIMESTAMP_NS:
            return true;
        default:
            return false;
    }
}

std::int64_t to_micros(duckdb_type type, std::int64_t raw) {
    switch (type) {
        case DUCKDB_TYPE_TIMESTAMP_NS: return floor_div(raw, 1000);
        case DUCKDB_TYPE_TIMESTAMP_MS: return saturating_scale(raw, 1000, 0);
        case DUCKDB_TYPE_TIMESTAMP_S: return saturating_scale(raw, 1'000'000, 0);
        default: return raw;
    }
}

}  // namespace corvane::data::detail
