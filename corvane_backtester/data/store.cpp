/*
 * Keeps market data as one Parquet file per symbol, granularity and UTC year below a data root,
 * and reads it back as columns sorted by time. A write splits its rows by year; for each year it
 * reads the stored file, merges the new rows over it, writes a temporary sibling and renames that
 * onto the target. Writers hold the symbol's folder lock shared and then the year's mutex, while a
 * deletion holds the folder lock exclusively; reads take neither and rely on the rename swapping
 * whole files. Range reads visit the overlapping years in ascending order, and candles are
 * resampled from M1 or ticks on request. Writes and deletions both move a process-wide revision
 * when they end, and a short list of opened stores is shared by root.
 */
#include "corvane_backtester/data/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <unordered_map>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/ids.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/data/detail/column_ops.hpp"
#include "corvane_backtester/data/detail/duckdb_session.hpp"
#include "corvane_backtester/data/resample.hpp"
#include "corvane_backtester/data/timeframe.hpp"
#include "corvane_backtester/logging/logging_setup.hpp"

namespace corvane::data {

namespace fs = std::filesystem;
using detail::Connection;
using detail::Prepared;
using detail::Result;

// ---- Names and paths ------------------------------------------------------------------------------

void validate_symbol(std::string_view symbol) {
    // The symbol becomes a folder name below the data root, so it must pass this check before a
    // path is joined from it. partition_dir makes the same call, which covers callers that only
    // ask for paths.
    if (!common::is_plain_name(symbol)) {
        throw common::BadInputError("Símbolo no válido: " + common::py_repr_str(symbol) +
                                    ". Debe ser un nombre simple, sin '/' ni '\\' y sin '.' "
                                    "inicial.");
    }
}

// Builds the path without touching the disk, so the folder may not exist. Throws BadInputError for
// a symbol that is not a plain name.
fs::path partition_dir(const fs::path& data_root, std::string_view symbol, Granularity granularity) {
    validate_symbol(symbol);
    return data_root / std::string(symbol) / std::string(granularity_name(granularity));
}

fs::path partition_path(const fs::path& data_root, std::string_view symbol, Granularity granularity, int year) {
    return partition_dir(data_root, symbol, granularity) / (std::to_string(year) + ".parquet");
}

// Accepts nothing but digits before the suffix. "2024.parquet" gives 2024, while
// "2024.tmp.parquet" leaves the stem "2024.tmp" and fails at the dot, which keeps the temporary
// files of a running write out of the year listings.
std::optional<int> year_of_file_name(std::string_view name) {
    constexpr std::string_view suffix = ".parquet";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) {
        return std::nullopt;
    }
    const std::string_view stem = name.substr(0, name.size() - suffix.size());
    // Nine digits reach at most 999999999, which fits a 32-bit int, so the accumulation below
    // cannot overflow.
    if (stem.empty() || stem.size() > 9) return std::nullopt;
    int year = 0;
    for (char c : stem) {
        if (c < '0' || c > '9') return std::nullopt;
        year = year * 10 + (c - '0');
    }
    return year;
}

// A text fingerprint of the symbol's year files, taken from their names and stat fields without
// opening them. Equal stamps mean the same set of files with the same identity, size and times;
// unlike the in-process revision, it also reflects changes made by other processes.
std::string stored_year_files_stamp(const fs::path& data_root, std::string_view symbol) {
    std::string stamp;
    for (const Granularity g : {Granularity::tick, Granularity::m1}) {
        const fs::path dir = partition_dir(data_root, symbol, g);
        std::vector<std::string> names;
        std::error_code ec;
        // The error_code forms end the loop instead of throwing, so a granularity with no folder
        // contributes just its name and a colon.
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
            std::string name = it->path().filename().string();
            if (year_of_file_name(name)) names.push_back(std::move(name));
        }
        // Directory iteration has no defined order; without the sort the same files could give
        // different stamps.
        std::sort(names.begin(), names.end());
        stamp.append(granularity_name(g)).append(1, ':');
        for (const std::string& name : names) {
            struct stat st {};
            // A file removed between the listing and this call is left out of the stamp.
            if (::stat((dir / name).c_str(), &st) != 0) continue;
            stamp.append(name).append(1, ' ');
            // A rewrite arrives by rename as a new file, so the inode and change time move even if
            // the size and modification time happen to match the old ones.
            for (const long long v :
                 {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
                  static_cast<long long>(st.st_ctim.tv_nsec)}) {
                stamp.append(std::to_string(v)).append(1, ' ');
            }
        }
        stamp.append(1, '\n');
    }
    return stamp;
}

// ---- Records --------------------------------------------------------------------------------------

std::int64_t WriteStats::rows_added() const {
    std::int64_t total = 0;
    for (const auto& y : years) total += y.rows_added();
    return total;
}

// Incoming rows that did not raise a year's count: they replaced a stored row or repeated a
// timestamp of the same input. With 10 incoming rows of which 6 were added, the result is 4.
std::int64_t WriteStats::rows_deduplicated() const {
    std::int64_t total = 0;
    for (const auto& y : years) total += y.rows_incoming - y.rows_added();
    return total;
}

std::int64_t SymbolInventory::total_rows() const {
    std::int64_t total = 0;
    for (const auto& y : years) total += y.rows;
    return total;
}

// Years whose time range is unknown are passed over, so the result is empty when there are no
// years or none of them has a range.
std::optional<UtcMicros> SymbolInventory::min_ts() const {
    std::optional<UtcMicros> out;
    for (const auto& y : years) {
        if (y.min_ts && (!out || *y.min_ts < *out)) out = y.min_ts;
    }
    return out;
}

std::optional<UtcMicros> SymbolInventory::max_ts() const {
    std::optional<UtcMicros> out;
    for (const auto& y : years) {
        if (y.max_ts && (!out || *y.max_ts > *out)) out = y.max_ts;
    }
    return out;
}

namespace {

// ---- Partition locks ------------------------------------------------------------------------------

// Process-wide, so two store objects on one root share them. A year's read-merge-write-rename
// holds its partition mutex; the symbol folder lock is shared by writers and taken exclusively
// by a deletion while it removes emptied folders, so a writer never loses its folder midway.
class PartitionLocks {
public:
    static PartitionLocks& instance() {
        static PartitionLocks locks;
        return locks;
    }
    // Entries are not erased and each mutex has its own allocation, so the returned reference
    // stays good after mutex_ is released, even when the map grows. mutex_ covers the lookup only;
    // the caller locks the returned mutex itself. The newline separators keep neighbouring key
    // parts from running together.
    std::mutex& year(const std::string& root, std::string_view symbol, Granularity g, int year) {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = years_[root + '\n' + std::string(symbol) + '\n' + std::string(granularity_name(g)) + '\n' +
                            std::to_string(year)];
        if (!slot) slot = std::make_unique<std::mutex>();
        return *slot;
    }
    // Must be locked before any year mutex of the symbol, as write and delete_symbol_data both do.
    // Taking them in the opposite order could deadlock a writer against a deletion.
    std::shared_mutex& folder(const std::string& root, std::string_view symbol) {
        const std::lock_guard<std::mutex> lock(mutex_);
        auto& slot = folders_[root + '\n' + std::string(symbol)];
        if (!slot) slot = std::make_unique<std::shared_mutex>();
        return *slot;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> years_;
    std::unordered_map<std::string, std::unique_ptr<std::shared_mutex>> folders_;
};

// ---- Reading Parquet into columns ------------------------------------------------------------------

inline bool row_valid(const std::uint64_t* validity, std::size_t row) {
    // A DuckDB vector without nulls may carry no mask, hence the null pointer counting as valid.
    // Otherwise a set bit means valid, 64 rows to a word: row 70 is bit 6 of word 1.
    return validity == nullptr || ((validity[row / 64] >> (row % 64)) & 1U) != 0;
}

// Sets kNull in every row of `dst` that the validity mask marks as null.
void mark_nulls(double* dst, const std::uint64_t* validity, std::size_t rows) {
    // Goes through the mask a word at a time so that 64 rows without nulls cost one comparison.
    // With 100 rows the second word stops at row 100, because the bits past the end say nothing
    // about real rows. The mask must not be null here; the caller checks.
    for (std::size_t w = 0; w * 64 < rows; ++w) {
        const std::uint64_t bits = validity[w];
        if (bits == ~std::uint64_t{0}) continue;
        const std::size_t end = std::min(rows, (w + 1) * 64);
        for (std::size_t r = w * 64; r < end; ++r) {
            if (((bits >> (r % 64)) & 1U) == 0) dst[r] = kNull;
        }
    }
}

// The rows of a Parquet file by its footer, without reading them.
std::size_t file_row_count(Connection& con, const std::string& file_literal) {
    // An empty answer or a null count becomes 0. The result only sizes a reserve, so a count that
    // is too low costs regrowth and not correctness.
    Prepared query(con, "SELECT num_rows::BIGINT FROM parquet_file_metadata(" + file_literal + ")");
    Result result;
    query.execute(result);
    detail::ChunkHolder chunk(result.fetch());
    if (!chunk || duckdb_data_chunk_get_size(chunk.get()) == 0) return 0;
    duckdb_vector vec = duckdb_data_chunk_get_vector(chunk.get(), 0);
    if (!row_valid(duckdb_vector_get_validity(vec), 0)) return 0;
    const auto rows = static_cast<const std::int64_t*>(duckdb_vector_get_data(vec))[0];
    return rows > 0 ? static_cast<std::size_t>(rows) : 0;
}

// Both ends are inclusive, in the SQL condition as well as in the row checks.
struct TimeFilter {
    UtcMicros start;
    UtcMicros end;
};

// Embedded quotes are not doubled, so this is for the schema's own column names and not for
// arbitrary text.
std::string quoted_identifier(std::string_view name) { return "\"" + std::string(name) + "\""; }

// Reads the schema's columns of one Parquet file, optionally only the rows inside a time
// range (pushed down to the scan when the file stores instants), sorted by time.
template <class Table>
Table read_parquet_columns(const detail::Database& db, const fs::path& file, const std::optional<TimeFilter>& filter) {
    Connection con(db);
    const std::string file_literal = detail::sql_string_literal(file.string());
    const std::string source = "read_parquet(" + file_literal + ")";
    const std::string where = " WHERE timestamp_utc >= $1 AND timestamp_utc <= $2";

    // Files written here hold exactly the schema's types: try that query first, so the common
    // read opens the footer once.
    std::unique_ptr<Prepared> query;
    // Turns false when the time column has to be cast. The range is then left out of the SQL and
    // applied to the fetched rows instead.
    bool native_instants = true;
    duckdb_type ts_type = DUCKDB_TYPE_TIMESTAMP_TZ;
    {
        std::string sql = "SELECT timestamp_utc";
        for (auto name : Table::value_names) sql += ", " + quoted_identifier(name);
        sql += " FROM " + source + (filter ? where : "");
        try {
            auto direct = std::make_unique<Prepared>(con, sql);
            // Column 0 is the time and columns 1 to value_count are the values in the order of
            // value_names. The fallback query keeps the same layout, and the copying loop below
            // depends on it.
            bool schema_types = detail::is_timestamp_type(direct->column_type(0));
            for (std::size_t c = 1; c <= Table::value_count; ++c) {
                schema_types = schema_types && direct->column_type(c) == DUCKDB_TYPE_DOUBLE;
            }
            if (schema_types) {
                ts_type = direct->column_type(0);
                query = std::move(direct);
            }
        } catch (const common::IoError&) {
            // Missing or differently typed columns: examined below.
        }
    }

    // The fallback for files written elsewhere. The probe is prepared but not executed, which is
    // enough to learn the column names and types; extra columns are tolerated because the final
    // query names only those it needs.
    if (!query) {
        std::map<std::string, duckdb_type> types;
        try {
            Prepared probe(con, "SELECT * FROM " + source);
            for (std::size_t c = 0; c < probe.column_count(); ++c) {
                types.emplace(probe.column_name(c), probe.column_type(c));
            }
        } catch (const common::IoError& e) {
            throw common::IoError("no se pudo leer " + file.string() + ": " + e.what());
        }
        // Missing columns are gathered first so that one error lists them together.
        std::vector<std::string> missing;
        if (!types.count("timestamp_utc")) missing.emplace_back("timestamp_utc");
        for (auto name : Table::value_names) {
            if (!types.count(std::string(name))) missing.emplace_back(name);
        }
        if (!missing.empty()) {
            throw common::BadInputError("Faltan columnas del esquema " +
                                        std::string(granularity_name(Table::granularity)) + ": " +
                                        common::py_repr_list(missing));
        }
        ts_type = types.at("timestamp_utc");
        native_instants = detail::is_timestamp_type(ts_type);
        std::string sql = "SELECT ";
        if (native_instants) {
            sql += "timestamp_utc";
        } else if (ts_type == DUCKDB_TYPE_DATE || ts_type == DUCKDB_TYPE_VARCHAR) {
            // Dates and text become instants through the cast. Their range check happens after the
            // fetch, since the condition is only added for columns that already store instants.
            sql += "CAST(timestamp_utc AS TIMESTAMPTZ) AS timestamp_utc";
        } else {
            throw common::BadInputError("La columna 'timestamp_utc' de " + file.string() + " no contiene instantes");
        }
        for (auto name : Table::value_names) {
            // Anything not stored as DOUBLE is cast, because the loop below reads each value
            // vector as an array of doubles without looking at its type again.
            const std::string id = quoted_identifier(name);
            sql +=
                types.at(std::string(name)) == DUCKDB_TYPE_DOUBLE ? ", " + id : ", CAST(" + id + " AS DOUBLE) AS " + id;
        }
        sql += " FROM " + source + (filter && native_instants ? where : "");
        query = std::make_unique<Prepared>(con, sql);
    }

    // This is the type the query returns, while ts_type is the type in the file. A text column has
    // VARCHAR as ts_type but TIMESTAMPTZ here, and the raw values must be read by the latter.
    const duckdb_type result_ts_type = query->column_type(0);
    if (filter && native_instants) {
        query->bind_instant(1, ts_type, filter->start, false);
        query->bind_instant(2, ts_type, filter->end, true);
    }
    // Streamed into columns sized once from the file's row count: a materialised result would
    // hold a second copy of the whole range, and growing the columns chunk by chunk would copy
    // them at every doubling.
    Table out;
    Result result;
    try {
        // The whole file's count is reserved even when a filter is set, being an upper limit on
        // the rows to come. The check after the loop gives the excess back.
        detail::reserve_all(out, file_row_count(con, file_literal));
        query->execute_streaming(result);
    } catch (const common::IoError& e) {
        throw common::IoError("no se pudo leer " + file.string() + ": " + e.what());
    }
    constexpr std::size_t k = Table::value_count;
    std::size_t mapped = 0;  // rows of the reserve whose pages are mapped already
    while (true) {
        detail::ChunkHolder chunk(result.fetch());
        if (!chunk) break;
        const auto rows = static_cast<std::size_t>(duckdb_data_chunk_get_size(chunk.get()));
        // An empty chunk does not end the stream; only a missing one does.
        if (rows == 0) continue;
        duckdb_vector ts_vec = duckdb_data_chunk_get_vector(chunk.get(), 0);
        const auto* ts = static_cast<const std::int64_t*>(duckdb_vector_get_data(ts_vec));
        const std::uint64_t* ts_valid = duckdb_vector_get_validity(ts_vec);
        std::array<const double*, k> values{};
        std::array<const std::uint64_t*, k> valid{};
        for (std::size_t c = 0; c < k; ++c) {
            duckdb_vector v = duckdb_data_chunk_get_vector(chunk.get(), c + 1);
            values[c] = static_cast<const double*>(duckdb_vector_get_data(v));
            valid[c] = duckdb_vector_get_validity(v);
        }

        const std::size_t base = out.size();
        const bool micros = result_ts_type == DUCKDB_TYPE_TIMESTAMP || result_ts_type == DUCKDB_TYPE_TIMESTAMP_TZ;
        // A chunk may be copied as raw memory only if no time is null and the integers already are
        // microseconds. Seconds, milliseconds or nanoseconds need converting and take the
        // row-by-row path.
        bool whole_chunk = ts_valid == nullptr && micros;
        if (whole_chunk && filter) {
            // Needed because a cast time column arrives unfiltered. One row outside the range
            // sends the whole chunk to the slower path, which drops rows individually.
            for (std::size_t r = 0; r < rows && whole_chunk; ++r) {
                whole_chunk = ts[r] >= filter->start && ts[r] <= filter->end;
            }
        }
        if (whole_chunk) {
            // The common case: whole vectors copied, then the nulls of a column marked (an import
            // of one price side leaves the other side's columns null).
            mapped = detail::populate_ahead(out, mapped, base + rows);
            detail::resize_all(out, base + rows);
            std::memcpy(out.timestamp_utc.data() + base, ts, rows * sizeof(std::int64_t));
            for (std::size_t c = 0; c < k; ++c) {
                double* dst = (out.*Table::values[c]).data() + base;
                std::memcpy(dst, values[c], rows * sizeof(double));
                if (valid[c] != nullptr) mark_nulls(dst, valid[c], rows);
            }
            continue;
        }
        for (std::size_t r = 0; r < rows; ++r) {
            if (!row_valid(ts_valid, r)) continue;  // a row without a time is no price
            // Converted before the comparison, because the filter bounds are in microseconds
            // whatever unit the file uses.
            const UtcMicros t = detail::to_micros(result_ts_type, ts[r]);
            if (filter && (t < filter->start || t > filter->end)) continue;
            out.timestamp_utc.push_back(t);
            for (std::size_t c = 0; c < k; ++c) {
                (out.*Table::values[c]).push_back(row_valid(valid[c], r) ? values[c][r] : kNull);
            }
        }
    }
    // Callers count on ascending time. The stable order keeps rows that share a timestamp in file
    // order, so sorted_last_per_timestamp can still tell which came last; duplicates are not
    // removed here.
    if (!is_sorted_by_time(out.timestamp_utc)) {
        out = detail::take_rows(out, detail::stable_time_order(out.timestamp_utc));
    } else if (out.size() < out.timestamp_utc.capacity() / 2) {
        // A short range of a long file: the year's worth of reserve is not kept.
        detail::shrink_all(out);
    }
    return out;
}

// ---- Writing columns to Parquet --------------------------------------------------------------------

using Appender = detail::TableAppender;

// Owns the DuckDB type handles for a chunk laid out like the temporary table: the time first, then
// one DOUBLE per value column. Copying is disabled because two owners would destroy the same
// handles twice.
class LogicalTypes {
public:
    explicit LogicalTypes(std::size_t value_count) {
        types_.push_back(duckdb_create_logical_type(DUCKDB_TYPE_TIMESTAMP_TZ));
        for (std::size_t i = 0; i < value_count; ++i) {
            types_.push_back(duckdb_create_logical_type(DUCKDB_TYPE_DOUBLE));
        }
    }
    ~LogicalTypes() {
        for (auto& t : types_) duckdb_destroy_logical_type(&t);
    }
    LogicalTypes(const LogicalTypes&) = delete;
    LogicalTypes& operator=(const LogicalTypes&) = delete;
    duckdb_logical_type* data() { return types_.data(); }
    std::size_t size() const { return types_.size(); }

private:
    std::vector<duckdb_logical_type> types_;
};

// Writes the table to `target` as zstd Parquet with TIMESTAMP(MICROS, UTC) instants; NaN values
// become nulls. The rows go to the engine by whole vectors.
template <class Table>
void write_parquet_columns(const detail::Database& db, const Table& table, const fs::path& target) {
    Connection con(db);
    // The random suffix keeps concurrent writes from meeting on one table name.
    const std::string name = "corvane_write_" + common::random_hex12();
    std::string ddl = "CREATE TEMP TABLE " + name + " (timestamp_utc TIMESTAMPTZ";
    for (auto col : Table::value_names) ddl += ", " + quoted_identifier(col) + " DOUBLE";
    ddl += ")";
    con.execute(ddl);

    // Drops the temporary table on every way out, including a failed append or COPY. The
    // destructor swallows errors because it may run while another exception is unwinding. It is
    // declared after con, so it runs while the connection is still open.
    struct DropTable {
        Connection& con;
        const std::string& name;
        ~DropTable() {
            try {
                con.execute("DROP TABLE IF EXISTS " + name);
            } catch (...) {
            }
        }
    } drop{con, name};

    {
        // The inner scope ends the appender and the chunk before the COPY starts.
        constexpr std::size_t k = Table::value_count;
        LogicalTypes types(k);
        Appender appender(con, name);
        duckdb_data_chunk chunk = duckdb_create_data_chunk(types.data(), types.size());
        detail::ChunkHolder holder(chunk);
        const auto capacity = static_cast<std::size_t>(duckdb_vector_size());
        const std::size_t n = table.size();
        // Fills one chunk again and again rather than allocating per batch. With a vector size of
        // 2048, 5000 rows go out as 2048, 2048 and 904. An empty table appends nothing and still
        // yields a file with the schema.
        for (std::size_t offset = 0; offset < n; offset += capacity) {
            const std::size_t rows = std::min(capacity, n - offset);
            // Clears the null marks of the previous batch, which would otherwise carry over to the
            // new rows. The data and validity pointers must be fetched again after a reset, as the
            // code below does in each pass.
            duckdb_data_chunk_reset(chunk);
            duckdb_vector ts_vec = duckdb_data_chunk_get_vector(chunk, 0);
            std::memcpy(duckdb_vector_get_data(ts_vec), table.timestamp_utc.data() + offset,
                        rows * sizeof(std::int64_t));
            for (std::size_t c = 0; c < k; ++c) {
                duckdb_vector v = duckdb_data_chunk_get_vector(chunk, c + 1);
                const double* src = (table.*Table::values[c]).data() + offset;
                std::memcpy(duckdb_vector_get_data(v), src, rows * sizeof(double));
                std::uint64_t* validity = nullptr;
                for (std::size_t r = 0; r < rows; ++r) {
                    if (!is_null(src[r])) continue;
                    // The mask is requested at the first null, so a column without nulls in this
                    // batch gets none. The NaN itself stays in the data but is hidden by the
                    // cleared bit.
                    if (validity == nullptr) {
                        duckdb_vector_ensure_validity_writable(v);
                        validity = duckdb_vector_get_validity(v);
                    }
                    duckdb_validity_set_row_invalid(validity, r);
                }
            }
            // The chunk does not know how many rows were copied into it, so the count must be set
            // before the append.
            duckdb_data_chunk_set_size(chunk, rows);
            appender.append(chunk);
        }
        // Closed before the COPY below, which reads the rows back from the table and must find
        // them all there.
        appender.close();
    }

    // Row-group sizes measured for the usual reads: a tick year favours few large groups (short
    // ranges still skip most of the year by the groups' statistics); M1 favours small ones, so a
    // chart's day decodes a few weeks of bars rather than a quarter, and a whole year spreads
    // over several threads.
    const std::string row_group_rows = Table::granularity == Granularity::tick ? "122880" : "32768";
    // The path is passed as a bound parameter, so quotes in it need no escaping.
    Prepared copy(con,
                  "COPY " + name + " TO $1 (FORMAT parquet, COMPRESSION zstd, ROW_GROUP_SIZE " + row_group_rows + ")");
    copy.bind_text(1, target.string());
    Result result;
    copy.execute(result);
}

// Flushes a finished file to the disk so the rename that follows never publishes a file whose
// content is still only in memory.
void sync_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// A rename changes the folder and not the file, so the folder needs its own flush for the new
// entry to reach the disk.
void sync_dir(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// True means sorted and free of duplicates at once, which lets callers skip both steps. Empty and
// single-row inputs qualify.
bool strictly_increasing(const std::vector<UtcMicros>& ts) {
    for (std::size_t i = 1; i < ts.size(); ++i) {
        if (!(ts[i - 1] < ts[i])) return false;
    }
    return true;
}

// Rows sorted by time with one row per timestamp, the last one of each in the given order.
template <class Table>
Table sorted_last_per_timestamp(Table t) {
    const auto& ts = t.timestamp_utc;
    // The common case of clean input costs one pass and no copy.
    if (strictly_increasing(ts)) return t;
    const std::vector<std::size_t> order = detail::stable_time_order(ts);
    std::vector<std::size_t> keep;
    keep.reserve(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Keeps the last of each run of equal times. For times 5, 3, 5 the stable order is rows 1,
        // 0, 2; row 0 is followed by an equal time and skipped, leaving rows 1 and 2.
        if (i + 1 < order.size() && ts[order[i]] == ts[order[i + 1]]) continue;
        keep.push_back(order[i]);
    }
    return detail::take_rows(t, keep);
}

// Two sorted tables with unique timestamps merged; on a shared timestamp the incoming row wins.
template <class Table>
Table merge_incoming_wins(Table stored, Table incoming) {
    // An empty side returns the other unchanged, which also guarantees that back() and front()
    // below have a row to look at.
    if (stored.empty()) return incoming;
    if (incoming.empty()) return stored;
    // New data that starts after the stored end is simply appended. The comparison is strict, so a
    // shared boundary timestamp goes through the full merge, where the incoming row replaces the
    // stored one.
    if (stored.timestamp_utc.back() < incoming.timestamp_utc.front()) {
        detail::append_rows(stored, incoming, 0, incoming.size());
        return stored;
    }
    Table out;
    detail::reserve_all(out, stored.size() + incoming.size());
    const auto& a = stored.timestamp_utc;
    const auto& b = incoming.timestamp_utc;
    std::size_t i = 0;
    std::size_t j = 0;
    // Copies runs rather than single rows: lower_bound finds how far one side goes before reaching
    // the other's next time. Stored 1, 2, 3, 7 with incoming 4, 7 copies stored 1 to 3, then
    // incoming 4, then takes the incoming 7, giving 1, 2, 3, 4, 7.
    while (i < a.size() && j < b.size()) {
        if (a[i] < b[j]) {
            const auto k = static_cast<std::size_t>(
                std::lower_bound(a.begin() + static_cast<std::ptrdiff_t>(i), a.end(), b[j]) - a.begin());
            detail::append_rows(out, stored, i, k);
            i = k;
        } else if (b[j] < a[i]) {
            const auto k = static_cast<std::size_t>(
                std::lower_bound(b.begin() + static_cast<std::ptrdiff_t>(j), b.end(), a[i]) - b.begin());
            detail::append_rows(out, incoming, j, k);
            j = k;
        } else {
            // Both sides advance past the shared time and only the incoming row is kept. This
            // needs unique times on each side; a repeated one would survive as a duplicate.
            detail::append_row(out, incoming, j);
            ++i;
            ++j;
        }
    }
    // At most one side still has rows here, so the order of these two appends does not matter.
    detail::append_rows(out, stored, i, a.size());
    detail::append_rows(out, incoming, j, b.size());
    return out;
}

struct YearRows {
    int year = 0;
    std::vector<std::size_t> rows;  // indices into the input, in input order
};

// Rows grouped by UTC year, years in the order of their first row.
std::vector<YearRows> split_by_year(const std::vector<UtcMicros>& ts) {
    std::vector<YearRows> groups;
    std::unordered_map<int, std::size_t> slot;
    int current_year = 0;
    UtcMicros year_start = 1;
    UtcMicros year_end = 0;  // empty interval: the first row computes its year
    std::size_t current_slot = 0;
    for (std::size_t i = 0; i < ts.size(); ++i) {
        const UtcMicros t = ts[i];
        // The cached interval is half-open, so midnight on 1 January belongs to the new year.
        // Sorted input computes the calendar once per year instead of once per row.
        if (t < year_start || t >= year_end) {
            current_year = common::to_civil(t).year;
            year_start = common::from_civil({current_year, 1, 1, 0, 0, 0, 0});
            year_end = common::from_civil({current_year + 1, 1, 1, 0, 0, 0, 0});
            // A year met again keeps its first slot. Rows from 2023, 2024 and 2023 give the groups
            // 2023 with rows 0 and 2, and 2024 with row 1. The index passed in is the size before
            // the push, which is where the new group lands.
            const auto [it, inserted] = slot.emplace(current_year, groups.size());
            if (inserted) groups.push_back({current_year, {}});
            current_slot = it->second;
        }
        groups[current_slot].rows.push_back(i);
    }
    return groups;
}

// The UTC calendar year holding t.
int year_of(UtcMicros t) { return common::to_civil(t).year; }

bool file_exists(const fs::path& p) {
    // Errors land in ec, so a path that cannot be examined counts as absent instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool dir_exists(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

}  // namespace

// ---- MarketDataStore ------------------------------------------------------------------------------

namespace {

// The root as one spelling, so that two stores on one folder share locks and one kept store.
std::string root_key(const fs::path& root) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(root, ec);
    // weakly_canonical resolves symbolic links in the part that exists and accepts a tail that
    // does not, so a root that has yet to be created still gets a key.
    fs::path key = (ec ? root : fs::weakly_canonical(absolute, ec)).lexically_normal();
    // "data/EURUSD/.." normalises to "data/": the same folder as "data".
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    return key.string();
}

}  // namespace

// Each store owns one engine, and each read, write or footer query opens its own connection on it,
// so concurrent calls share no query state.
struct MarketDataStore::Impl {
    explicit Impl(int engine_threads) : db(engine_threads) {}

    fs::path root;
    std::string lock_key;  // the root as one spelling, so two stores on one folder share locks
    detail::Database db;

    template <class Table>
    WriteStats write(std::string_view symbol, const Table& table);

    template <class Table>
    std::vector<int> years_in_range(std::string_view symbol, UtcMicros start, UtcMicros end) const;

    // Empty when the file's size cannot be read, as when it vanished after being listed; a footer
    // that cannot be read throws instead.
    std::optional<YearPartitionInfo> year_info(const fs::path& file, int year) const;
    bool file_has_rows(const fs::path& file, UtcMicros start, UtcMicros end) const;
};

MarketDataStore::MarketDataStore(std::optional<fs::path> data_root, int engine_threads)
    : impl_(std::make_unique<Impl>(engine_threads)) {
    // Files are reached through root, while locks go by lock_key. Two spellings of one folder
    // therefore open their own paths but wait on the same mutexes.
    impl_->root = resolve_data_root(data_root);
    impl_->lock_key = root_key(impl_->root);
}

// Defined here because unique_ptr needs the complete Impl to delete it.
MarketDataStore::~MarketDataStore() = default;

const fs::path& MarketDataStore::data_root() const { return impl_->root; }

namespace {

// One counter for the whole process, whatever the root or symbol, so a change in one store also
// moves the number seen by users of another.
std::atomic<std::uint64_t> store_revision_counter{0};

// Moves the revision when the change ends, whether it ended whole or not.
struct StoreRevisionMove {
    StoreRevisionMove() = default;
    StoreRevisionMove(const StoreRevisionMove&) = delete;
    StoreRevisionMove& operator=(const StoreRevisionMove&) = delete;
    ~StoreRevisionMove() { store_revision_counter.fetch_add(1, std::memory_order_acq_rel); }
};

}  // namespace

// Two equal readings mean that no write or deletion of this process ended between them. Changes
// made by other processes do not show here.
std::uint64_t stored_data_revision() { return store_revision_counter.load(std::memory_order_acquire); }

template <class Table>
WriteStats MarketDataStore::Impl::write(std::string_view symbol, const Table& input) {
    // Declared first and so destroyed last: the revision moves after the locks are released and
    // the renamed files are in place. It also moves when the call throws, because years written
    // before the failure stay written.
    const StoreRevisionMove revision_move;
    validate_symbol(symbol);
    check_schema(input);
    WriteStats stats;
    stats.symbol = std::string(symbol);
    stats.granularity = Table::granularity;
    stats.rows_input = static_cast<std::int64_t>(input.size());
    // Returned before the folder is created, so an empty table leaves no trace on the disk.
    if (input.empty()) return stats;

    const fs::path dir = partition_dir(root, symbol, Table::granularity);
    // Taken before the folder is created and held until the last year is renamed. Otherwise a
    // deletion could remove the still empty folder between its creation and the first file.
    std::shared_lock<std::shared_mutex> folder_lock(PartitionLocks::instance().folder(lock_key, symbol));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        throw common::IoError("no se pudo crear la carpeta " + dir.string() + ": " + ec.message());
    }

    // Each year is committed on its own. If the second of three fails, the first stays updated,
    // the third is not attempted, and the exception reaches the caller without any stats.
    for (const YearRows& group : split_by_year(input.timestamp_utc)) {
        // Held from reading the stored rows to renaming the result. If two writers merged onto the
        // same old content, the later rename would discard the rows of the earlier one.
        const std::lock_guard<std::mutex> lock(
            PartitionLocks::instance().year(lock_key, symbol, Table::granularity, group.year));
        const fs::path target = dir / (std::to_string(group.year) + ".parquet");
        // Lies in the target's folder so that the rename stays within one filesystem, where it
        // replaces the target in a single step.
        const fs::path temp = dir / (std::to_string(group.year) + ".tmp.parquet");

        Table stored;
        if (file_exists(target)) {
            stored = read_parquet_columns<Table>(db, target, std::nullopt);
        }
        const auto rows_before = static_cast<std::int64_t>(stored.size());
        // When the input holds a single year, the group's indices are simply the whole input in
        // order, so selecting rows by index can be skipped.
        const bool whole_input = group.rows.size() == input.size();
        // A first write of one ordered year goes out as it is, without a copy of the input.
        Table merged;
        const Table* result = &merged;
        // Strict order means nothing to sort or deduplicate, and with nothing stored there is
        // nothing to merge. This also applies when the target exists but has no rows.
        if (whole_input && stored.empty() && strictly_increasing(input.timestamp_utc)) {
            result = &input;
        } else {
            Table incoming = whole_input ? input : detail::take_rows(input, group.rows);
            // The merge requires both sides sorted with unique times. The stored side is treated
            // too, because a file not written by this class may hold repeated timestamps.
            merged = merge_incoming_wins(sorted_last_per_timestamp(std::move(stored)),
                                         sorted_last_per_timestamp(std::move(incoming)));
        }

        fs::remove(temp, ec);  // a leftover of an interrupted write
        try {
            write_parquet_columns(db, *result, temp);
            sync_file(temp);
            // Readers take no lock: opening the path gives either the old file or the new one,
            // complete in both cases.
            fs::rename(temp, target);
        } catch (const fs::filesystem_error& e) {
            // The rename is the last step in the block, so after a failure the target still has
            // its previous content and only the temporary file needs removing.
            fs::remove(temp, ec);
            throw common::IoError("no se pudo reemplazar " + target.string() + ": " + e.code().message());
        } catch (...) {
            fs::remove(temp, ec);
            throw;
        }
        sync_dir(dir);
        // The incoming count is taken before duplicates are dropped, so rows_deduplicated includes
        // repeats inside the input as well as rows that replaced stored ones.
        stats.years.push_back({group.year, rows_before, static_cast<std::int64_t>(group.rows.size()),
                               static_cast<std::int64_t>(result->size())});
    }
    return stats;
}

WriteStats MarketDataStore::write_partition(std::string_view symbol, const TickColumns& ticks) {
    return impl_->write(symbol, ticks);
}

WriteStats MarketDataStore::write_partition(std::string_view symbol, const BarColumns& bars) {
    return impl_->write(symbol, bars);
}

// Throws for an invalid symbol through partition_dir, but a symbol with no folder gives an empty
// list.
std::vector<int> MarketDataStore::available_years(std::string_view symbol, Granularity granularity) const {
    const fs::path dir = partition_dir(impl_->root, symbol, granularity);
    std::vector<int> years;
    std::error_code ec;
    if (!dir_exists(dir)) return years;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const auto year = year_of_file_name(entry.path().filename().string());
        if (year && file_exists(entry.path())) years.push_back(*year);
    }
    // Numeric order, on which scan_range relies to deliver its parts in ascending time.
    std::sort(years.begin(), years.end());
    return years;
}

template <class Table>
Table MarketDataStore::read_range(std::string_view symbol, UtcMicros start, UtcMicros end) const {
    Table out;
    // Each part is sorted and the years come in ascending order, so the joined result is normally
    // sorted already and the check below is a single pass.
    scan_range<Table>(symbol, start, end, [&out](Table&& part) { detail::append_all(out, std::move(part)); });
    // Year files written here hold only their own year; a file put there by hand may not.
    if (!is_sorted_by_time(out.timestamp_utc)) {
        out = detail::take_rows(out, detail::stable_time_order(out.timestamp_utc));
    }
    return out;
}

template <class Table>
void MarketDataStore::scan_range(std::string_view symbol, UtcMicros start, UtcMicros end,
                                 const std::function<void(Table&&)>& consume) const {
    // Passes consume one non-empty table per year, in ascending order. A year is read only after
    // the previous call has returned, so unless consume keeps the tables, about one year's rows
    // are in memory at a time.
    validate_symbol(symbol);
    // Open-ended ranges arrive as the extremes of the type; no stored year lies beyond these.
    const UtcMicros lowest = common::from_civil({-9999, 1, 1, 0, 0, 0, 0});
    const UtcMicros highest = common::from_civil({9999, 12, 31, 23, 59, 59, 999999});
    // Clamped before year_of, so the calendar conversion only sees years from -9999 to 9999.
    start = std::max(start, lowest);
    end = std::min(end, highest);
    if (start > end) return;
    const int first = year_of(start);
    const int last = year_of(end);
    for (int year : available_years(symbol, Table::granularity)) {
        // The file name alone decides whether a file is opened. A range from 30 December 2023 to 2
        // January 2024 reads the files of 2023 and 2024, each with the full filter.
        if (year < first || year > last) continue;
        Table part = read_parquet_columns<Table>(
            impl_->db, partition_path(impl_->root, symbol, Table::granularity, year), TimeFilter{start, end});
        if (!part.empty()) consume(std::move(part));
    }
}

bool MarketDataStore::Impl::file_has_rows(const fs::path& file, UtcMicros start, UtcMicros end) const {
    Connection con(db);
    const std::string source = "read_parquet(" + detail::sql_string_literal(file.string()) + ")";
    Result result;
    try {
        // Prepared only to learn the type of the time column; nothing is executed.
        const duckdb_type type = Prepared(con, "SELECT timestamp_utc FROM " + source).column_type(0);
        // The bounds are only bound to timestamp columns. For other types the answer is yes
        // without looking, so a true result does not prove that such a file has a row in the
        // range.
        if (!detail::is_timestamp_type(type)) return true;
        // The bounds are pushed down to the scan, which skips the row groups their statistics
        // rule out.
        Prepared query(con, "SELECT 1 FROM " + source + " WHERE timestamp_utc >= $1 AND timestamp_utc <= $2 LIMIT 1");
        query.bind_instant(1, type, start, false);
        query.bind_instant(2, type, end, true);
        query.execute(result);
    } catch (const common::IoError& e) {
        throw common::IoError("no se pudo leer " + file.string() + ": " + e.what());
    }
    detail::ChunkHolder chunk(result.fetch());
    // LIMIT 1 makes the question whether a first row exists, not how many there are.
    return chunk && duckdb_data_chunk_get_size(chunk.get()) > 0;
}

bool MarketDataStore::has_rows(std::string_view symbol, UtcMicros start, UtcMicros end,
                               std::optional<Granularity> only) const {
    validate_symbol(symbol);
    const UtcMicros lowest = common::from_civil({-9999, 1, 1, 0, 0, 0, 0});
    const UtcMicros highest = common::from_civil({9999, 12, 31, 23, 59, 59, 999999});
    start = std::max(start, lowest);
    end = std::min(end, highest);
    if (start > end) return false;
    const int first = year_of(start);
    const int last = year_of(end);
    // The first file with a matching row ends the search, while a negative answer has to check
    // each overlapping file of the granularities asked for.
    for (const Granularity g : {Granularity::m1, Granularity::tick}) {
        if (only && g != *only) continue;
        for (int year : available_years(symbol, g)) {
            if (year < first || year > last) continue;
            if (impl_->file_has_rows(partition_path(impl_->root, symbol, g, year), start, end)) return true;
        }
    }
    return false;
}

// The template bodies live in this source file, so the two table types are instantiated here for
// other translation units to link against.
template TickColumns MarketDataStore::read_range<TickColumns>(std::string_view, UtcMicros, UtcMicros) const;
template BarColumns MarketDataStore::read_range<BarColumns>(std::string_view, UtcMicros, UtcMicros) const;
template void MarketDataStore::scan_range<TickColumns>(std::string_view, UtcMicros, UtcMicros,
                                                       const std::function<void(TickColumns&&)>&) const;
template void MarketDataStore::scan_range<BarColumns>(std::string_view, UtcMicros, UtcMicros,
                                                      const std::function<void(BarColumns&&)>&) const;

BarColumns MarketDataStore::get_candles(std::string_view symbol, std::string_view timeframe, UtcMicros start,
                                        UtcMicros end, int daily_close_hour_utc) const {
    // The arguments are checked before the folders, so a bad timeframe or closing hour is reported
    // even for a symbol without data.
    const Timeframe tf = parse_timeframe(timeframe);
    check_daily_close_hour(daily_close_hour_utc);
    const bool has_m1 = !available_years(symbol, Granularity::m1).empty();
    const bool has_ticks = !available_years(symbol, Granularity::tick).empty();
    // No files at all is an error, whereas files without rows in the range lead to an empty result
    // further down.
    if (!has_m1 && !has_ticks) {
        throw common::NotFoundError("No hay datos almacenados para '" + std::string(symbol) + "' (ni tick ni m1) en " +
                                    impl_->root.string());
    }
    if (has_m1) {
        BarColumns bars = read_m1(symbol, start, end);
        // One-minute bars are the stored form and need no resampling. This request is answered
        // from M1 alone even when the range is empty; longer timeframes with no M1 bars there go
        // on to the ticks.
        if (tf == Timeframe{TimeframeUnit::minute, 1}) return bars;
        if (!bars.empty()) return resample_m1(bars, tf, daily_close_hour_utc);
    }
    if (has_ticks) return resample_ticks(read_ticks(symbol, start, end), tf, daily_close_hour_utc);
    // Reached when M1 files exist without bars in the range and no ticks are stored.
    return BarColumns{};
}

std::optional<YearPartitionInfo> MarketDataStore::Impl::year_info(const fs::path& file, int year) const {
    YearPartitionInfo info;
    info.year = year;
    std::error_code ec;
    info.size_bytes = fs::file_size(file, ec);
    if (ec) return std::nullopt;  // removed meanwhile

    Connection con(db);
    // Row count from the footer; time range from the row groups' statistics.
    Prepared query(con,
                   "SELECT (SELECT num_rows FROM parquet_file_metadata($1))::BIGINT, "
                   "min(epoch_us(TRY_CAST(stats_min_value AS TIMESTAMPTZ)))::BIGINT, "
                   "max(epoch_us(TRY_CAST(stats_max_value AS TIMESTAMPTZ)))::BIGINT, "
                   "count(*) FILTER (WHERE TRY_CAST(stats_min_value AS TIMESTAMPTZ) IS NULL "
                   "OR TRY_CAST(stats_max_value AS TIMESTAMPTZ) IS NULL)::BIGINT "
                   "FROM parquet_metadata($1) "
                   "WHERE path_in_schema = 'timestamp_utc' AND row_group_num_rows > 0");
    query.bind_text(1, file.string());
    Result result;
    try {
        query.execute(result);
    } catch (const common::IoError& e) {
        throw common::IoError("no se pudo leer el pie de " + file.string() + ": " + e.what());
    }
    detail::ChunkHolder chunk(result.fetch());
    bool stats_complete = false;
    if (chunk && duckdb_data_chunk_get_size(chunk.get()) > 0) {
        // In query order: the row count, the smallest and largest time in microseconds, and the
        // number of row groups whose minimum or maximum is missing or unreadable.
        std::array<std::optional<std::int64_t>, 4> v;
        for (std::size_t c = 0; c < 4; ++c) {
            duckdb_vector vec = duckdb_data_chunk_get_vector(chunk.get(), c);
            if (row_valid(duckdb_vector_get_validity(vec), 0)) {
                v[c] = static_cast<const std::int64_t*>(duckdb_vector_get_data(vec))[0];
            }
        }
        info.rows = v[0].value_or(0);
        if (info.rows == 0) return info;
        // min and max skip nulls, so with three row groups of which one lacks statistics they
        // would silently describe only the other two. The fourth value catches this and forces the
        // scan below.
        stats_complete = v[1] && v[2] && v[3] && *v[3] == 0;
        if (stats_complete) {
            info.min_ts = v[1];
            info.max_ts = v[2];
        }
    }
    if (!stats_complete && info.rows > 0) {
        // A writer that kept no statistics: read the time column alone.
        const std::string source = "read_parquet(" + detail::sql_string_literal(file.string()) + ")";
        Prepared scan(con, "SELECT min(timestamp_utc), max(timestamp_utc) FROM " + source);
        const duckdb_type type = scan.column_type(0);
        if (!detail::is_timestamp_type(type)) {
            throw common::BadInputError("La columna 'timestamp_utc' de " + file.string() + " no contiene instantes");
        }
        Result scanned;
        scan.execute(scanned);
        detail::ChunkHolder row(scanned.fetch());
        if (row && duckdb_data_chunk_get_size(row.get()) > 0) {
            for (std::size_t c = 0; c < 2; ++c) {
                duckdb_vector vec = duckdb_data_chunk_get_vector(row.get(), c);
                // The result is null when no row has a time; the range then stays empty while the
                // row count is kept.
                if (!row_valid(duckdb_vector_get_validity(vec), 0)) continue;
                const auto raw = static_cast<const std::int64_t*>(duckdb_vector_get_data(vec))[0];
                (c == 0 ? info.min_ts : info.max_ts) = detail::to_micros(type, raw);
            }
        }
    }
    return info;
}

namespace {

// A folder of the data root that names a symbol: a plain name, in UTF-8 (every answer that lists
// symbols is JSON). Anything else is skipped; a visible one is logged the first time this
// process meets it, so a stray folder neither breaks the listings nor floods the log. Hidden
// entries are the store's own (`.cache`, import scratch) and skipped silently.
bool is_symbol_folder(const fs::path& folder) {
    const std::string name = folder.filename().string();
    if (common::is_plain_name(name) && common::is_valid_utf8(name)) return true;
    if (!name.empty() && name.front() == '.') return false;
    static std::mutex mutex;
    static std::set<std::string> reported;
    bool first = false;
    {
        // Guards only the set; logging happens after the lock is released. insert reports true for
        // the first sighting of a path and false afterwards.
        const std::lock_guard lock(mutex);
        first = reported.insert(folder.string()).second;
    }
    if (first) {
        logging::get_logger("corvane_backtester.data.store")
            ->warn("se ignora la carpeta {} de la raíz de datos: su nombre no es un símbolo válido",
                   common::py_repr_str(folder.string()));
    }
    return false;
}

}  // namespace

std::vector<SymbolInventory> MarketDataStore::list_inventory() const {
    std::vector<SymbolInventory> out;
    if (!dir_exists(impl_->root)) return out;
    std::vector<fs::path> symbol_dirs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(impl_->root, ec)) {
        if (dir_exists(entry.path()) && is_symbol_folder(entry.path())) symbol_dirs.push_back(entry.path());
    }
    // Sorted because directory iteration has no defined order and the listing should be
    // repeatable.
    std::sort(symbol_dirs.begin(), symbol_dirs.end());
    for (const fs::path& symbol_dir : symbol_dirs) {
        for (SymbolInventory& inv : symbol_inventory(symbol_dir.filename().string())) out.push_back(std::move(inv));
    }
    return out;
}

std::vector<SymbolInventory> MarketDataStore::symbol_inventory(std::string_view symbol) const {
    std::vector<SymbolInventory> out;
    for (Granularity g : {Granularity::tick, Granularity::m1}) {
        SymbolInventory inv{std::string(symbol), g, {}};
        for (int year : available_years(symbol, g)) {
            // A file that disappears after the listing gives no info, and its year is skipped
            // rather than failing the whole inventory.
            if (auto info = impl_->year_info(partition_path(impl_->root, symbol, g, year), year)) {
                inv.years.push_back(*info);
            }
        }
        // A granularity without files is left out, so a symbol yields zero, one or two entries.
        if (!inv.years.empty()) out.push_back(std::move(inv));
    }
    return out;
}

DeletionSummary MarketDataStore::delete_symbol_data(std::string_view symbol, std::optional<Granularity> granularity) {
    const StoreRevisionMove revision_move;
    validate_symbol(symbol);
    DeletionSummary summary;
    summary.symbol = std::string(symbol);
    const fs::path symbol_dir = impl_->root / std::string(symbol);
    if (!dir_exists(symbol_dir)) return summary;

    std::vector<Granularity> granularities;
    if (granularity) {
        granularities.push_back(*granularity);
    } else {
        granularities = {Granularity::tick, Granularity::m1};
    }
    // Waits for running writers of the symbol and holds off new ones until the emptied folders are
    // gone. Other symbols are not affected.
    const std::unique_lock<std::shared_mutex> folder_lock(PartitionLocks::instance().folder(impl_->lock_key, symbol));
    std::error_code ec;
    for (Granularity g : granularities) {
        const fs::path dir = symbol_dir / std::string(granularity_name(g));
        if (!dir_exists(dir)) continue;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename().string();
            // Wider than the year listing: any stem before the suffix is accepted, so leftovers
            // such as "2024.tmp.parquet" go too. The length check excludes a file named just
            // ".parquet".
            if (name.size() > 8 && name.ends_with(".parquet") && file_exists(entry.path())) {
                files.push_back(entry.path());
            }
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            // Year files and their temporary siblings are removed under that year's lock.
            const std::string name = file.filename().string();
            // The text before the first dot picks the lock: "2024.tmp.parquet" gives "2024" and
            // shares the mutex of "2024.parquet". A name such as "notes.parquet" gives no year and
            // is removed under the folder lock alone.
            const std::string year_part = name.substr(0, name.find('.'));
            std::unique_lock<std::mutex> year_lock;
            if (const auto year = year_of_file_name(year_part + ".parquet")) {
                year_lock =
                    std::unique_lock<std::mutex>(PartitionLocks::instance().year(impl_->lock_key, symbol, g, *year));
            }
            // Read before the removal, since afterwards there is no file left to measure.
            const std::uintmax_t size = fs::file_size(file, ec);
            // remove returns false without an error when the file is already gone; such a file is
            // not counted. A real error stops the deletion, and the files removed so far stay
            // removed.
            if (!fs::remove(file, ec) || ec) {
                if (ec) {
                    throw common::IoError("no se pudo borrar " + file.string() + ": " + ec.message());
                }
                continue;
            }
            summary.files_removed += 1;
            summary.bytes_removed += size;
            summary.removed.push_back(
                (fs::path(std::string(symbol)) / std::string(granularity_name(g)) / name).make_preferred().string());
        }
        // Only an empty folder is removed, so files without the .parquet suffix survive along with
        // the folder that holds them.
        if (fs::is_empty(dir, ec) && !ec) fs::remove(dir, ec);
    }
    // Deleting a single granularity leaves the symbol's folder in place while the other one still
    // has its own.
    if (fs::is_empty(symbol_dir, ec) && !ec) fs::remove(symbol_dir, ec);
    return summary;
}

// Reads the given path as it is, with no symbol check or lock. The rows come back sorted by time,
// with repeated timestamps kept.
TickColumns MarketDataStore::read_tick_file(const fs::path& file) const {
    return read_parquet_columns<TickColumns>(impl_->db, file, std::nullopt);
}

BarColumns MarketDataStore::read_m1_file(const fs::path& file) const {
    return read_parquet_columns<BarColumns>(impl_->db, file, std::nullopt);
}

// ---- Kept stores ----------------------------------------------------------------------------------

namespace {

// Keeps recently used stores open by root, so callers asking for the same folder share one engine
// instead of starting one each. The list is ordered from most to least recently used.
class KeptStores {
public:
    // Never destroyed: an application torn down by another static's destructor still finds it,
    // and no engine closes in the middle of the process's exit. Shutdown closes the stores.
    static KeptStores& instance() {
        static KeptStores* const kept = new KeptStores;
        return *kept;
    }

    std::shared_ptr<const MarketDataStore> get(const fs::path& data_root) {
        const fs::path root = resolve_data_root(data_root);
        const std::string key = root_key(root);
        std::shared_ptr<const MarketDataStore> evicted;  // closed after the lock is let go
        // Declared after evicted on purpose: locals are destroyed in reverse order, so the lock is
        // released before a dropped store closes its engine.
        const std::lock_guard<std::mutex> lock(mutex_);
        // On a hit the rotation brings the entry to the front and moves the ones before it back by
        // one: with A, B, C in the list, a request for C leaves C, A, B.
        for (auto it = stores_.begin(); it != stores_.end(); ++it) {
            if (it->first != key) continue;
            // Most recent first, so the one to drop is always at the back.
            std::rotate(stores_.begin(), it, it + 1);
            return stores_.front().second;
        }
        // Built under the lock, so two callers asking for a new root at once do not start two
        // engines. If the constructor throws, the list is unchanged.
        auto store = std::make_shared<const MarketDataStore>(root, engine_threads_.load());
        stores_.insert(stores_.begin(), {key, store});
        // A fifth root pushes out the one unused for longest. Callers still holding that store
        // keep it open, and its engine closes with the last reference.
        if (stores_.size() > kKept) {
            evicted = std::move(stores_.back().second);
            stores_.pop_back();
        }
        return store;
    }

    // Applies to stores opened from now on; those already kept retain their engines. Negative
    // values become 0.
    void set_engine_threads(int threads) { engine_threads_ = std::max(threads, 0); }

    void clear() {
        std::vector<std::pair<std::string, std::shared_ptr<const MarketDataStore>>> dropped;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            // The list is empty as soon as the swap is done, so a later request opens a new store.
            // Stores still held by callers stay open until released.
            dropped.swap(stores_);
        }
        // Closed outside the lock: closing an engine joins its threads.
    }

private:
    // The application reads one root; tests and tools that walk through many temporary roots
    // must not keep an engine's threads alive for each.
    static constexpr std::size_t kKept = 4;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::shared_ptr<const MarketDataStore>>> stores_;
    // Atomic because the setter changes it without taking mutex_.
    std::atomic<int> engine_threads_{0};
};

}  // namespace

// The shared store is const, which leaves reading available but not write_partition or
// delete_symbol_data; those need a store of the caller's own.
std::shared_ptr<const MarketDataStore> shared_store(const fs::path& data_root) {
    return KeptStores::instance().get(data_root);
}

void close_shared_stores() { KeptStores::instance().clear(); }

void set_shared_store_engine_threads(int threads) { KeptStores::instance().set_engine_threads(threads); }

}  // namespace corvane::data
