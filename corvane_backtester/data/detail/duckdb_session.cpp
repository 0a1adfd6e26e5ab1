/*
 * Wraps the DuckDB C interface in owning types, turns its error states into IoError, and writes
 * Parquet files with it. Whole tables are appended to a scratch table in one kept in-memory engine
 * and copied out from there. Streamed tables run a COPY on a thread of their own, which pulls
 * batches from a bounded queue the producer fills; the two sides share a Channel guarded by one
 * mutex. A stream takes its append calls first and then finish, and destroying it without a
 * successful finish discards the output. Both ways write a temporary sibling and rename it over
 * the target last, so a failed write leaves the target as it was.
 */
#include "corvane_backtester/data/detail/duckdb_session.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/files.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/time.hpp"

namespace corvane::data::detail {

using common::floor_div;

// Doubles each single quote, so O'Neil becomes 'O''Neil'. The COPY statements here build their
// file paths with it, since a path may contain a quote.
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

// Never returns. The detail is copied into the exception, so callers may pass text owned by a
// result or statement that is destroyed while the exception travels up.
void throw_engine_error(std::string_view what, std::string_view detail) {
    throw common::IoError("error del motor de datos al " + std::string(what) + ": " + std::string(detail));
}

// ---- Database -------------------------------------------------------------------------------------

void Database::open() const {
    duckdb_config config = nullptr;
    if (duckdb_create_config(&config) == DuckDBError) {
        throw_engine_error("preparar la base en memoria", "configuración no disponible");
    }
    // Outside settings files never change how the engine behaves.
    duckdb_set_config(config, "autoinstall_known_extensions", "false");
    duckdb_set_config(config, "autoload_known_extensions", "false");
    // A store lives as long as the process: a cache of file contents would grow with every file
    // read and would have to be trusted to notice a replaced year file.
    duckdb_set_config(config, "enable_external_file_cache", "false");
    // Zero or less leaves the number of threads to the engine.
    if (threads_ > 0) duckdb_set_config(config, "threads", std::to_string(threads_).c_str());
    char* error = nullptr;
    // A null path asks for a database in memory, with no file behind it.
    const duckdb_state state = duckdb_open_ext(nullptr, &db_, config, &error);
    // Needed whether or not the open succeeded, so it comes before the state is looked at.
    duckdb_destroy_config(&config);
    if (state == DuckDBError) {
        // Copied before the engine's own buffer is freed on the next line.
        const std::string detail = error != nullptr ? error : "desconocido";
        if (error != nullptr) duckdb_free(error);
        // Keeps the destructor from closing a handle that was never opened.
        db_ = nullptr;
        throw_engine_error("abrir la base en memoria", detail);
    }
    // Naive timestamps and their statistics are read as UTC, whatever the machine's zone. Set on a
    // connection of its own: a Connection would ask for this handle again.
    duckdb_connection setup = nullptr;
    // Failures are collected here and thrown only at the end, after the setup connection and the
    // database have been closed.
    std::string failure;
    if (duckdb_connect(db_, &setup) == DuckDBError) {
        failure = "sin detalle";
    } else {
        {
            // Lives in a block of its own so that it is released before the connection it came
            // from is closed.
            Result result;
            const duckdb_state set = duckdb_query(setup, "SET GLOBAL TimeZone = 'UTC'", result.out());
            result.mark_filled();
            if (set == DuckDBError) {
                const char* err = duckdb_result_error(&result.get());
                failure = err != nullptr ? err : "sin detalle";
            }
        }
        duckdb_disconnect(&setup);
    }
    if (!failure.empty()) {
        // An engine whose time zone could not be set is not kept: its readings of naive timestamps
        // would depend on the machine.
        duckdb_close(&db_);
        db_ = nullptr;
        throw_engine_error("ejecutar una consulta", failure);
    }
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
    // Marked before the state is checked, because a failed query also fills the result, with its
    // error text, and that has to be freed too. The other query calls in this code keep the same
    // order.
    result.mark_filled();
    if (state == DuckDBError) {
        const char* err = duckdb_result_error(&result.get());
        throw_engine_error("ejecutar una consulta", err != nullptr ? err : "sin detalle");
    }
}

// ---- Result ---------------------------------------------------------------------------------------

Result::~Result() {
    // A result that was never handed to a query holds nothing to free.
    if (filled_) duckdb_destroy_result(&result_);
}

// The caller owns the chunk and must destroy it; null means there are no more rows.
duckdb_data_chunk Result::fetch() { return duckdb_fetch_chunk(result_); }

// ---- Prepared -------------------------------------------------------------------------------------

Prepared::Prepared(Connection& connection, const std::string& sql) : sql_(sql) {
    if (duckdb_prepare(connection.handle(), sql.c_str(), &stmt_) == DuckDBError) {
        // A failed prepare still leaves a statement object that carries the error. Its text is
        // copied and the object destroyed here, because the destructor does not run for a
        // constructor that throws.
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
    // The engine allocates the name for the caller, hence the free below; a null name, as for an
    // index out of range, becomes an empty text.
    const char* name = duckdb_prepared_statement_column_name(stmt_, col);
    std::string out = name != nullptr ? name : "";
    if (name != nullptr) duckdb_free(const_cast<char*>(name));
    return out;
}

duckdb_type Prepared::column_type(std::size_t col) const { return duckdb_prepared_statement_column_type(stmt_, col); }

void Prepared::check(duckdb_state state, std::string_view what) {
    if (state == DuckDBError) throw_engine_error(what, "parámetro no aceptado");
}

// DuckDB counts parameters from 1. The length is passed along, so the text needs no terminating
// zero.
void Prepared::bind_text(std::size_t index, std::string_view value) {
    check(duckdb_bind_varchar_length(stmt_, index, value.data(), value.size()), "enlazar un texto");
}

namespace {

std::int64_t saturating_scale(std::int64_t v, std::int64_t factor, std::int64_t add) {
    std::int64_t out = 0;
    // Clamps to the limit on the side of v when the product or the sum does not fit, so a bound
    // beyond the finer unit's range stays beyond it instead of wrapping round. Taking the side
    // from v relies on a positive factor and an add that is not negative. With 5, 1000 and 999 the
    // answer is 5999.
    if (__builtin_mul_overflow(v, factor, &out) || __builtin_add_overflow(out, add, &out)) {
        return v < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return out;
}

// ceil for lower bounds, floor for upper bounds, so the inclusive range stays the same set of
// instants in the coarser unit.
std::int64_t coarser(std::int64_t micros, std::int64_t per_unit, bool upper_bound) {
    // For 1500 microseconds in milliseconds the floor is 1: as an upper bound it stays 1, as a
    // lower bound it becomes 2, since 1 ms lies before the range. For -1500 the floor is -2,
    // giving -2 as upper and -1 as lower bound.
    const std::int64_t q = floor_div(micros, per_unit);
    if (upper_bound || q * per_unit == micros) return q;
    return q + 1;
}

}  // namespace

// Binds a microsecond instant in the unit of the column it is compared with. The type must be one
// that is_timestamp_type accepts; for others this throws before a value has been created.
void Prepared::bind_instant(std::size_t index, duckdb_type type, std::int64_t micros, bool upper_bound) {
    duckdb_value value = nullptr;
    switch (type) {
        case DUCKDB_TYPE_TIMESTAMP_TZ:
            value = duckdb_create_timestamp_tz(duckdb_timestamp{micros});
            break;
        case DUCKDB_TYPE_TIMESTAMP:
            value = duckdb_create_timestamp(duckdb_timestamp{micros});
            break;
        case DUCKDB_TYPE_TIMESTAMP_NS:
            // An upper bound of 5 microseconds becomes 5999 nanoseconds, so rows within that last
            // microsecond still belong to the range, in line with to_micros, which floors them to
            // 5.
            value =
                duckdb_create_timestamp_ns(duckdb_timestamp_ns{saturating_scale(micros, 1000, upper_bound ? 999 : 0)});
            break;
        case DUCKDB_TYPE_TIMESTAMP_MS:
            value = duckdb_create_timestamp_ms(duckdb_timestamp_ms{coarser(micros, 1000, upper_bound)});
            break;
        case DUCKDB_TYPE_TIMESTAMP_S:
            value = duckdb_create_timestamp_s(duckdb_timestamp_s{coarser(micros, 1'000'000, upper_bound)});
            break;
        default:
            throw_engine_error("enlazar un instante", "tipo de columna no temporal");
    }
    const duckdb_state state = duckdb_bind_value(stmt_, index, value);
    // Freed before the check, which may throw.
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

// Rows may be produced while Result::fetch asks for them, instead of the whole answer being held
// first as execute does.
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
    // The same five types that bind_instant can bind; a type added to one of them has to be added
    // to the other.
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
        case DUCKDB_TYPE_TIMESTAMP_NS:
            // Floors towards the past, so -1 ns belongs to microsecond -1 and not to 0. Plain
            // division would round towards zero and put instants on both sides of the epoch into
            // one microsecond.
            return floor_div(raw, 1000);
        case DUCKDB_TYPE_TIMESTAMP_MS:
            // Converting to a finer unit can overflow; such values stop at the limits of the
            // 64-bit range.
            return saturating_scale(raw, 1000, 0);
        case DUCKDB_TYPE_TIMESTAMP_S:
            return saturating_scale(raw, 1'000'000, 0);
        default:
            // TIMESTAMP and TIMESTAMP_TZ count microseconds already.
            return raw;
    }
}

// ---- Tables of other layers ------------------------------------------------------------------

std::size_t ParquetColumn::size() const {
    // Counts the values of the array that belongs to the kind, and ignores the others. Text may
    // come as owned strings or as views; owned strings take precedence when there are some. The
    // null flags are not counted here, so the writers compare their length separately.
    switch (kind) {
        case ColumnKind::text:
            return texts.empty() ? text_views.size() : texts.size();
        case ColumnKind::float64:
            return floats.size();
        case ColumnKind::boolean:
            return booleans.size();
        case ColumnKind::int64:
        case ColumnKind::timestamp_ns:
            return integers.size();
    }
    return 0;
}

namespace {

// Has to agree with duckdb_type_of: the scratch table is created with these names, and the chunks
// appended to it are built with the other function's types.
const char* sql_type_of(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::text:
            return "VARCHAR";
        case ColumnKind::float64:
            return "DOUBLE";
        case ColumnKind::boolean:
            return "BOOLEAN";
        case ColumnKind::int64:
            return "BIGINT";
        case ColumnKind::timestamp_ns:
            return "TIMESTAMP_NS";
    }
    return "VARCHAR";
}

duckdb_type duckdb_type_of(ColumnKind kind) {
    switch (kind) {
        case ColumnKind::text:
            return DUCKDB_TYPE_VARCHAR;
        case ColumnKind::float64:
            return DUCKDB_TYPE_DOUBLE;
        case ColumnKind::boolean:
            return DUCKDB_TYPE_BOOLEAN;
        case ColumnKind::int64:
            return DUCKDB_TYPE_BIGINT;
        case ColumnKind::timestamp_ns:
            return DUCKDB_TYPE_TIMESTAMP_NS;
    }
    return DUCKDB_TYPE_VARCHAR;
}

// Doubles quotes inside the name, so a"b becomes "a""b" and column names with spaces or reserved
// words work as they are.
std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// Copies the column's rows from offset on into the vector from position 0; rows must not exceed
// the engine's vector size. Values are copied for null rows as well, so a column needs an entry in
// its value array even where it is null.
void fill_vector(duckdb_vector v, const ParquetColumn& column, std::size_t offset, std::size_t rows) {
    switch (column.kind) {
        case ColumnKind::text:
            for (std::size_t r = 0; r < rows; ++r) {
                const std::string_view text =
                    column.texts.empty() ? column.text_views[offset + r] : std::string_view(column.texts[offset + r]);
                duckdb_vector_assign_string_element_len(v, r, text.data(), text.size());
            }
            break;
        case ColumnKind::float64:
            std::memcpy(duckdb_vector_get_data(v), column.floats.data() + offset, rows * sizeof(double));
            break;
        case ColumnKind::boolean: {
            auto* out = static_cast<bool*>(duckdb_vector_get_data(v));
            // Flags are turned into bool one by one, since a nonzero flag other than 1 is no valid
            // bool in memory.
            for (std::size_t r = 0; r < rows; ++r) out[r] = column.booleans[offset + r] != 0;
            break;
        }
        case ColumnKind::int64:
        case ColumnKind::timestamp_ns:
            std::memcpy(duckdb_vector_get_data(v), column.integers.data() + offset, rows * sizeof(std::int64_t));
            break;
    }
    // No flags at all means that no row is null.
    if (column.nulls.empty()) return;
    std::uint64_t* validity = nullptr;
    for (std::size_t r = 0; r < rows; ++r) {
        if (column.nulls[offset + r] == 0) continue;
        // The validity mask is made on the first null only. It has to be made writable before it
        // is fetched, because a vector without nulls may have none to fetch.
        if (validity == nullptr) {
            duckdb_vector_ensure_validity_writable(v);
            validity = duckdb_vector_get_validity(v);
        }
        duckdb_validity_set_row_invalid(validity, r);
    }
}

// On the disk before a rename publishes it.
void sync_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The engine of every table written whole, opened on first use and kept: opening one costs tens
// of milliseconds, more than writing a run's trades. One thread: these tables are small. Never
// closed, so that no static destructor at exit closes an engine that still has users.
const Database& table_writer_engine() {
    // A function-local static is initialised once even when several threads arrive together, so
    // concurrent saves share this one Database, each through a connection of its own.
    static const Database* const engine = new Database(1);
    return *engine;
}

// A table of the kept engine under a name of its own (saves may run at once), dropped with it.
class ScratchTable {
public:
    // Only picks the name; write_table_file creates the table. A random name keeps saves that run
    // at once from meeting in the same table.
    explicit ScratchTable(Connection& con) : con_(con), name_("corvane_table_" + common::random_hex12()) {}
    ~ScratchTable() {
        // An exception leaving a destructor would end the process, so a failed drop is caught
        // here. IF EXISTS covers the case where creating the table had failed.
        try {
            con_.execute("DROP TABLE IF EXISTS " + quoted_name(name_));
        } catch (const common::IoError&) {
            // Left in memory until the process ends; the next table takes another name.
        }
    }
    ScratchTable(const ScratchTable&) = delete;
    ScratchTable& operator=(const ScratchTable&) = delete;
    const std::string& name() const { return name_; }

private:
    Connection& con_;
    std::string name_;
};

void write_table_file(const std::filesystem::path& file, const std::vector<ParquetColumn>& columns, std::size_t rows) {
    Connection con(table_writer_engine());
    // Declared after the connection, so that it is destroyed first and can still use it for the
    // drop.
    const ScratchTable table(con);
    std::string ddl = "CREATE TABLE " + quoted_name(table.name()) + " (";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) ddl += ", ";
        ddl += quoted_name(columns[c].name) + " " + sql_type_of(columns[c].kind);
    }
    con.execute(ddl + ")");
    {
        // The block ends the appender and the chunk before the COPY below reads the table.
        std::vector<duckdb_logical_type> types;
        types.reserve(columns.size());
        for (const ParquetColumn& c : columns) types.push_back(duckdb_create_logical_type(duckdb_type_of(c.kind)));
        duckdb_data_chunk chunk = duckdb_create_data_chunk(types.data(), types.size());
        // The chunk keeps its own copy of the types, so these can go at once.
        for (auto& t : types) duckdb_destroy_logical_type(&t);
        ChunkHolder holder(chunk);
        TableAppender appender(con, table.name());
        const auto capacity = static_cast<std::size_t>(duckdb_vector_size());
        // With the usual vector size of 2048, 5000 rows go out as 2048, 2048 and 904. With no rows
        // the loop is skipped and the COPY writes a file that has the columns but no rows.
        for (std::size_t offset = 0; offset < rows; offset += capacity) {
            const std::size_t n = std::min(capacity, rows - offset);
            // Clears the null marks of the previous round too. fill_vector only ever sets marks,
            // so without this a null in row 3 of one chunk would reappear in row 3 of the next.
            duckdb_data_chunk_reset(chunk);
            for (std::size_t c = 0; c < columns.size(); ++c) {
                fill_vector(duckdb_data_chunk_get_vector(chunk, c), columns[c], offset, n);
            }
            duckdb_data_chunk_set_size(chunk, n);
            appender.append(chunk);
        }
        // Called by hand because it flushes the last rows and throws when that fails; the
        // destructor would not report it.
        appender.close();
    }
    con.execute("COPY " + quoted_name(table.name()) + " TO " + sql_string_literal(file.string()) +
                " (FORMAT PARQUET, COMPRESSION ZSTD)");
}

}  // namespace

// Runs the one-time setup of the kept Database object ahead of the first table.
void prepare_parquet_table_writer() { table_writer_engine(); }

void write_parquet_table(const std::filesystem::path& target, const std::vector<ParquetColumn>& columns) {
    const std::string failure = "no se pudo escribir el archivo " + target.string();
    // The first column sets the row count; the others, and any null flags, must match it, since
    // fill_vector reads them all with the same offsets and does no bounds check.
    const std::size_t rows = columns.empty() ? 0 : columns.front().size();
    for (const ParquetColumn& c : columns) {
        if (c.size() != rows || (!c.nulls.empty() && c.nulls.size() != rows)) {
            throw common::IoError(failure + ": la columna '" + c.name + "' no tiene una fila por registro");
        }
    }
    // A sibling lies in the target's directory, so the rename stays within one file system and
    // replaces the target in a single step.
    const std::filesystem::path temp = common::unique_temp_sibling(target, ".parquet");
    std::error_code ec;
    try {
        write_table_file(temp, columns, rows);
        sync_file(temp);
        std::filesystem::rename(temp, target, ec);
        // Turned into an exception so that a failed rename takes the same clean-up path as a
        // failed write.
        if (ec) throw common::IoError(ec.message());
    } catch (const std::exception& e) {
        // The outcome of the removal is ignored, so the error reported is the one that stopped the
        // write.
        std::filesystem::remove(temp, ec);
        throw common::IoError(failure + ": " + e.what());
    }
}

// ---- Streamed tables ------------------------------------------------------------------------

// What the producer and the COPY's table function share. The function runs on the writer's
// thread inside the COPY and waits here for the next batch.
struct ParquetStreamWriter::Channel {
    // Set before the thread starts and unchanged afterwards, so both sides read it without the
    // mutex.
    std::vector<ParquetField> fields;
    // Bounds the batches waiting in the queue and, separately, those kept in spare.
    std::size_t max_queued = 4;
    std::mutex mutex;
    // Serves both directions: the producer waits on it for room, the reader for a batch. Hence
    // notify_all at each change.
    std::condition_variable changed;
    std::deque<std::unique_ptr<ParquetBatch>> queue;
    bool closed = false;     // no batch comes after those queued
    bool abandoned = false;  // the writer is destroyed unfinished: the COPY fails and stops
    bool done = false;       // the COPY has returned
    std::optional<std::string> failure;

    std::vector<std::unique_ptr<ParquetBatch>> spare;  // read and emptied, for the producer

    // The table function's own: the batch being read and the next row of it.
    std::unique_ptr<ParquetBatch> current;
    // Used without the mutex: the COPY has a single reader, and the writer's thread clears current
    // only after the COPY has returned.
    std::size_t next_row = 0;
};

namespace {

constexpr const char* kStreamFunction = "corvane_stream_rows";

void stream_bind(duckdb_bind_info info) {
    const auto* channel = static_cast<ParquetStreamWriter::Channel*>(duckdb_bind_get_extra_info(info));
    // The table function's columns follow the fields in order, and stream_rows fills them by
    // position; append refuses batches whose columns differ in number or kind.
    for (const ParquetField& f : channel->fields) {
        duckdb_logical_type type = duckdb_create_logical_type(duckdb_type_of(f.kind));
        duckdb_bind_add_result_column(info, f.name.c_str(), type);
        duckdb_destroy_logical_type(&type);
    }
}

// One reader, so the rows reach the file in the order they were appended.
void stream_init(duckdb_init_info info) { duckdb_init_set_max_threads(info, 1); }

// Values gone, buffers kept.
void empty_batch(ParquetBatch& batch) {
    for (ParquetColumn& c : batch.columns) {
        c.texts.clear();
        c.text_views.clear();
        c.floats.clear();
        c.booleans.clear();
        c.integers.clear();
        c.nulls.clear();
    }
    // The strings keep their places and capacity. The views that pointed into them were cleared
    // above, so none is left showing old text.
    for (std::string& t : batch.text_storage) t.clear();
}

// Text views handed to the engine without a copy: its strings are non-owning, and the batch they
// point into stays current until the next call, after the engine has taken in this chunk.
void lend_text_views(duckdb_vector v, const ParquetColumn& column, std::size_t offset, std::size_t rows) {
    auto* out = static_cast<duckdb_string_t*>(duckdb_vector_get_data(v));
    for (std::size_t r = 0; r < rows; ++r) {
        const std::string_view text = column.text_views[offset + r];
        // The length field has 32 bits; a longer text goes through the engine's own call instead.
        if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
            duckdb_vector_assign_string_element_len(v, r, text.data(), text.size());
            continue;
        }
        duckdb_string_t& s = out[r];
        // Short texts are compared with their padding, so the unused bytes must be zero: a text of
        // 5 bytes leaves 7 of the 12 inline bytes at 0.
        std::memset(&s, 0, sizeof s);
        s.value.inlined.length = static_cast<std::uint32_t>(text.size());
        if (text.size() <= sizeof s.value.inlined.inlined) {
            std::memcpy(s.value.inlined.inlined, text.data(), text.size());
        } else {
            // From 13 bytes on, the entry holds the first four bytes for quick comparison and a
            // pointer to the whole text in the batch.
            std::memcpy(s.value.pointer.prefix, text.data(), sizeof s.value.pointer.prefix);
            s.value.pointer.ptr = const_cast<char*>(text.data());
        }
    }
}

void stream_rows(duckdb_function_info info, duckdb_data_chunk output) {
    auto* channel = static_cast<ParquetStreamWriter::Channel*>(duckdb_function_get_extra_info(info));
    // Moves on to the next batch when there is none yet or the current one is used up. The lock
    // lasts for one pass of this loop only, so the rows below are copied while the producer can go
    // on queueing.
    while (!channel->current || channel->next_row >= channel->current->rows()) {
        std::unique_lock lock(channel->mutex);
        channel->changed.wait(lock, [&] { return channel->abandoned || channel->closed || !channel->queue.empty(); });
        // Looked at before the queue, so that a destroyed writer stops at once even when batches
        // are still waiting.
        if (channel->abandoned) {
            duckdb_function_set_error(info, "escritura abandonada");
            return;
        }
        // The wait ended with an empty queue, so closed must be set. Batches queued before the
        // close are all read first, and an empty chunk then tells the engine that the table has
        // ended.
        if (channel->queue.empty()) {  // closed: the end of the table
            channel->current.reset();
            duckdb_data_chunk_set_size(output, 0);
            return;
        }
        // The used batch is recycled only now, on a later call, because the previous chunk could
        // still point into its text. When spare is full, the assignment below frees it instead.
        if (channel->current && channel->spare.size() < channel->max_queued) {
            empty_batch(*channel->current);
            channel->spare.push_back(std::move(channel->current));
        }
        channel->current = std::move(channel->queue.front());
        channel->queue.pop_front();
        channel->next_row = 0;
        channel->changed.notify_all();  // room for the producer
    }
    const ParquetBatch& batch = *channel->current;
    // A chunk never spans two batches: one of 5000 rows is handed over in three calls of 2048,
    // 2048 and 904 rows at the usual vector size.
    const std::size_t n = std::min(static_cast<std::size_t>(duckdb_vector_size()), batch.rows() - channel->next_row);
    for (std::size_t c = 0; c < batch.columns.size(); ++c) {
        const ParquetColumn& column = batch.columns[c];
        duckdb_vector vector = duckdb_data_chunk_get_vector(output, c);
        // Views are lent without a copy; owned strings go through fill_vector, which copies them.
        if (column.kind == ColumnKind::text && column.texts.empty()) {
            lend_text_views(vector, column, channel->next_row, n);
        } else {
            fill_vector(vector, column, channel->next_row, n);
        }
    }
    duckdb_data_chunk_set_size(output, n);
    channel->next_row += n;
}

}  // namespace

ParquetStreamWriter::ParquetStreamWriter(std::filesystem::path target, std::vector<ParquetField> fields,
                                         std::size_t row_group_rows, std::size_t max_queued)
    : target_(std::move(target)),
      temp_(common::unique_temp_sibling(target_, ".parquet")),
      channel_(std::make_unique<Channel>()) {
    channel_->fields = std::move(fields);
    // At least one place, since with none append would wait for room that never comes.
    channel_->max_queued = std::max<std::size_t>(max_queued, 1);
    // The streamed tables are long texts that rarely repeat: a dictionary attempt hashes and copies
    // a fifth of each group's text before it gives up, and for text like this zstd's fastest level
    // writes a smaller file than its default in less time. The decoded rows are the same.
    const std::string sql = "COPY (SELECT * FROM " + std::string(kStreamFunction) + "()) TO " +
                            sql_string_literal(temp_.string()) +
                            " (FORMAT PARQUET, COMPRESSION ZSTD, COMPRESSION_LEVEL 1, DICTIONARY_SIZE_LIMIT 0, "
                            "ROW_GROUP_SIZE " +
                            std::to_string(std::max<std::size_t>(row_group_rows, 1)) + ")";
    // The thread holds a plain pointer to the channel, which stays valid because the destructor
    // joins the thread before the channel is freed. The statement text is copied in.
    thread_ = std::thread([channel = channel_.get(), sql] {
        // An exception leaving a thread's function would end the process, so failures are kept as
        // text and reach the producer through the channel.
        std::optional<std::string> failure;
        try {
            // One engine thread: the COPY runs here, on the writer's own thread, and nowhere else.
            Database db(1);
            Connection con(db);
            duckdb_table_function function = duckdb_create_table_function();
            duckdb_table_function_set_name(function, kStreamFunction);
            // No delete callback is given: the writer owns the channel, not the engine.
            duckdb_table_function_set_extra_info(function, channel, nullptr);
            duckdb_table_function_set_bind(function, stream_bind);
            duckdb_table_function_set_init(function, stream_init);
            duckdb_table_function_set_function(function, stream_rows);
            const duckdb_state registered = duckdb_register_table_function(con.handle(), function);
            // Registration keeps its own copy. Destroying it before the check avoids a leak when
            // the check throws.
            duckdb_destroy_table_function(&function);
            if (registered == DuckDBError) throw_engine_error("preparar la escritura por partes", "sin detalle");
            con.execute(sql);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // By now the connection and the engine are gone, so nothing points into the batches freed
        // below.
        std::lock_guard lock(channel->mutex);
        channel->done = true;
        channel->current.reset();
        channel->queue.clear();
        channel->spare.clear();
        // An abandoned COPY fails because stream_rows made it fail; that is no error to report.
        if (failure && !channel->abandoned) channel->failure = std::move(failure);
        // A COPY that ended before the producer closed the table lost rows.
        if (!channel->failure && !channel->closed && !channel->abandoned) {
            channel->failure = "la escritura terminó antes de recibir todas las filas";
        }
        // Wakes a producer waiting in append for room, which then finds failure or done set.
        channel->changed.notify_all();
    });
}

ParquetStreamWriter::~ParquetStreamWriter() {
    // After finish the thread has been joined already and there is nothing to stop.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(channel_->mutex);
            // Set under the mutex so that the reader cannot check the flag, miss it and then go to
            // sleep.
            channel_->abandoned = true;
        }
        channel_->changed.notify_all();
        thread_.join();
    }
    // Also true when finish threw, whether from the COPY or from the rename, so no temporary file
    // stays behind.
    if (!finished_) {
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
}

void ParquetStreamWriter::fail_with(const std::string& detail) {
    throw common::IoError("no se pudo escribir el archivo " + target_.string() + ": " + detail);
}

void ParquetStreamWriter::append(std::unique_ptr<ParquetBatch> batch) {
    if (finished_) fail_with("la escritura ya terminó");
    const std::size_t rows = batch->rows();
    if (batch->columns.size() != channel_->fields.size()) fail_with("el lote no tiene una columna por campo");
    // Checked on the producer's side, where the error can name the column. fill_vector picks the
    // array by kind and trusts the lengths, so a mismatch must not get past here.
    for (std::size_t c = 0; c < batch->columns.size(); ++c) {
        const ParquetColumn& column = batch->columns[c];
        if (column.kind != channel_->fields[c].kind || column.size() != rows ||
            (!column.nulls.empty() && column.nulls.size() != rows)) {
            fail_with("la columna '" + channel_->fields[c].name + "' del lote no tiene una fila por registro");
        }
    }
    // An empty batch has nothing to write and takes no place in the queue.
    if (rows == 0) return;
    std::unique_lock lock(channel_->mutex);
    // Slows the producer to the pace of the COPY: with four places, a fifth batch waits until one
    // has been taken. A finished or failed writer ends the wait too, as it would make no more
    // room.
    channel_->changed.wait(
        lock, [&] { return channel_->failure || channel_->done || channel_->queue.size() < channel_->max_queued; });
    if (channel_->failure) fail_with(*channel_->failure);
    if (channel_->done) fail_with("la escritura terminó antes de recibir todas las filas");
    // Ownership passes to the channel, and the producer must not touch the batch again until reuse
    // hands one back.
    channel_->queue.push_back(std::move(batch));
    channel_->changed.notify_all();
}

// Answers a batch that has been read and emptied, with its columns and buffers kept, or null when
// there is none and the caller has to make a new one.
std::unique_ptr<ParquetBatch> ParquetStreamWriter::reuse() {
    std::lock_guard lock(channel_->mutex);
    if (channel_->spare.empty()) return nullptr;
    std::unique_ptr<ParquetBatch> batch = std::move(channel_->spare.back());
    channel_->spare.pop_back();
    return batch;
}

void ParquetStreamWriter::finish() {
    if (finished_) return;
    {
        std::lock_guard lock(channel_->mutex);
        // Lets the reader end the table once the queue is empty; batches already queued are still
        // written.
        channel_->closed = true;
    }
    channel_->changed.notify_all();
    if (thread_.joinable()) thread_.join();
    // Read without the mutex, since the joined thread can no longer write it.
    if (channel_->failure) fail_with(*channel_->failure);
    // Before the rename, so that the target's name is not given to data still on its way to the
    // disk.
    sync_file(temp_);
    std::error_code ec;
    std::filesystem::rename(temp_, target_, ec);
    if (ec) fail_with(ec.message());
    // Set only once the target is in place; until then the destructor regards the temporary file
    // as leftover.
    finished_ = true;
}

QueryRows query_rows(Connection& connection, const std::string& sql) {
    Result result;
    const duckdb_state state = duckdb_query(connection.handle(), sql.c_str(), result.out());
    result.mark_filled();
    duckdb_result& res = result.get();
    if (state == DuckDBError) {
        const char* err = duckdb_result_error(&res);
        throw_engine_error("ejecutar una consulta", err != nullptr ? err : "sin detalle");
    }
    QueryRows out;
    const idx_t ncols = duckdb_column_count(&res);
    // The whole answer is held in memory before it is copied cell by cell, so this suits small
    // results.
    const idx_t nrows = duckdb_row_count(&res);
    for (idx_t c = 0; c < ncols; ++c) out.columns.emplace_back(duckdb_column_name(&res, c));
    out.rows.reserve(nrows);
    for (idx_t r = 0; r < nrows; ++r) {
        std::vector<Cell> row;
        row.reserve(ncols);
        for (idx_t c = 0; c < ncols; ++c) {
            // Asked first, because the typed getters answer a null with a default such as 0, which
            // could not be told from a real value.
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
                case DUCKDB_TYPE_USMALLINT:
                case DUCKDB_TYPE_UTINYINT:
                    // Integer columns of different widths share one cell type, so callers need not
                    // know the exact SQL type.
                    row.emplace_back(static_cast<std::int64_t>(duckdb_value_int64(&res, c, r)));
                    break;
                case DUCKDB_TYPE_DOUBLE:
                case DUCKDB_TYPE_FLOAT:
                    row.emplace_back(duckdb_value_double(&res, c, r));
                    break;
                case DUCKDB_TYPE_BOOLEAN:
                    row.emplace_back(duckdb_value_boolean(&res, c, r));
                    break;
                default: {
                    // Types without a case of their own, such as dates, come as the engine's text.
                    // The engine allocates it, so it is copied into the cell and then freed.
                    char* text = duckdb_value_varchar(&res, c, r);
                    row.emplace_back(std::string(text != nullptr ? text : ""));
                    duckdb_free(text);
                }
            }
        }
        out.rows.push_back(std::move(row));
    }
    return out;
}

TableAppender::TableAppender(Connection& con, const std::string& table) {
    if (duckdb_appender_create(con.handle(), nullptr, table.c_str(), &appender_) == DuckDBError) {
        fail("crear el escritor");
    }
}

TableAppender::~TableAppender() {
    if (appender_ != nullptr) duckdb_appender_destroy(&appender_);
}

void TableAppender::append(duckdb_data_chunk chunk) {
    // The rows are copied into the appender, which lets write_table_file reset and refill the same
    // chunk afterwards.
    if (duckdb_append_data_chunk(appender_, chunk) == DuckDBError) fail("añadir filas");
}

void TableAppender::close() {
    // Writes out the rows still buffered, so an error in earlier rows may surface only here.
    if (duckdb_appender_close(appender_) == DuckDBError) fail("cerrar el escritor");
}

void TableAppender::fail(std::string_view what) {
    // The message belongs to the appender and is read while that still exists.
    const char* err = appender_ != nullptr ? duckdb_appender_error(appender_) : nullptr;
    throw_engine_error(what, err != nullptr ? err : "sin detalle");
}

}  // namespace corvane::data::detail
