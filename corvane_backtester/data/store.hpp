#pragma once

// The market-data store: ticks and M1 bars as zstd Parquet files, one per symbol, granularity
// and UTC year: `{data_root}/{symbol}/{tick|m1}/{year}.parquet`. It is the only code that
// touches price files. Writes merge with the stored year (an incoming row replaces a stored
// row of the same timestamp), go to `{year}.tmp.parquet` and are renamed into place, so a
// reader sees the old or the new file, never a torn one. Every other timeframe is derived in
// memory (resample.hpp) and never written.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/data/schema.hpp"
#include "corvane_backtester/paths/paths.hpp"

namespace corvane::data {

using paths::resolve_data_root;

// A symbol that becomes part of a path must be a plain name (not empty, no '/' or '\\', not
// starting with '.'); BadInputError naming it otherwise.
void validate_symbol(std::string_view symbol);

// `{data_root}/{symbol}/{granularity}`; the symbol is validated first.
std::filesystem::path partition_dir(const std::filesystem::path& data_root, std::string_view symbol,
                                    Granularity granularity);
// That folder plus `{year}.parquet`.
std::filesystem::path partition_path(const std::filesystem::path& data_root, std::string_view symbol,
                                     Granularity granularity, int year);

// The year a file name stands for: "2024.parquet" gives 2024; anything else (notes.parquet,
// 2024.tmp.parquet) is no year file.
std::optional<int> year_of_file_name(std::string_view file_name);

// A text that changes whenever a year file of the symbol (tick or m1) is written, replaced or
// deleted: each year file's name, inode, size and change times. Taken before a read, an equal text
// later means that what was read is still what is stored (files are only ever replaced by rename).
std::string stored_year_files_stamp(const std::filesystem::path& data_root, std::string_view symbol);

struct YearWriteStats {
    int year = 0;
    std::int64_t rows_before = 0;
    std::int64_t rows_incoming = 0;
    std::int64_t rows_after = 0;
    std::int64_t rows_added() const { return rows_after - rows_before; }
};

struct WriteStats {
    std::string symbol;
    Granularity granularity = Granularity::tick;
    std::int64_t rows_input = 0;
    std::vector<YearWriteStats> years;  // in the order the years first appear in the input

    std::int64_t rows_added() const;
    std::int64_t rows_deduplicated() const;
};

struct YearPartitionInfo {
    int year = 0;
    std::int64_t rows = 0;
    std::optional<UtcMicros> min_ts;  // absent for an empty file
    std::optional<UtcMicros> max_ts;
    std::uintmax_t size_bytes = 0;
};

struct SymbolInventory {
    std::string symbol;
    Granularity granularity = Granularity::tick;
    std::vector<YearPartitionInfo> years;  // ascending

    std::int64_t total_rows() const;
    std::optional<UtcMicros> min_ts() const;
    std::optional<UtcMicros> max_ts() const;
};

struct DeletionSummary {
    std::string symbol;
    std::int64_t files_removed = 0;
    std::uintmax_t bytes_removed = 0;
    std::vector<std::string> removed;  // relative to the data root, e.g. "EURUSD/m1/2024.parquet"
};

// Moves on after every write and deletion of stored data by this process (any store object):
// what was learnt of the stored files at an earlier value may be out of date.
std::uint64_t stored_data_revision();

class MarketDataStore {
public:
    // The root is resolved by resolve_data_root when not given. Nothing is created until the
    // first write. engine_threads bounds the Parquet engine's worker threads (0: one per core);
    // fewer threads hold fewer row groups in flight, which bounds a large write's memory.
    explicit MarketDataStore(std::optional<std::filesystem::path> data_root = std::nullopt, int engine_threads = 0);
    ~MarketDataStore();
    MarketDataStore(const MarketDataStore&) = delete;
    MarketDataStore& operator=(const MarketDataStore&) = delete;

    const std::filesystem::path& data_root() const;

    // Splits the rows by UTC year and merges each year with its stored file under that
    // partition's lock: stored rows first, then the incoming ones, the last row of each
    // timestamp kept, sorted. A missing column or a bad symbol stops the write before any file
    // is touched; when one year fails, the years written before it stay written and the failed
    // year keeps its previous file. An empty table writes nothing.
    WriteStats write_partition(std::string_view symbol, const TickColumns& ticks);
    WriteStats write_partition(std::string_view symbol, const BarColumns& bars);

    // Ascending years that have a year file; empty when the folder does not exist.
    std::vector<int> available_years(std::string_view symbol, Granularity granularity) const;

    // Rows with start <= timestamp_utc <= end, ascending. Only the year files that can
    // intersect the range are opened, and the bounds are pushed down to the Parquet scan.
    template <class Table>
    Table read_range(std::string_view symbol, UtcMicros start, UtcMicros end) const;
    TickColumns read_ticks(std::string_view symbol, UtcMicros start, UtcMicros end) const {
        return read_range<TickColumns>(symbol, start, end);
    }
    BarColumns read_m1(std::string_view symbol, UtcMicros start, UtcMicros end) const {
        return read_range<BarColumns>(symbol, start, end);
    }

    // Whether any tick or M1 row (or, with `only`, any row of that granularity) has start <=
    // timestamp_utc <= end. Only the year files that can intersect the range are opened, and only
    // the row groups whose statistics meet the range are read, their time column alone, up to the
    // first row found. A file whose times are not stored as instants counts as holding rows: its
    // rows are judged when they are read.
    bool has_rows(std::string_view symbol, UtcMicros start, UtcMicros end,
                  std::optional<Granularity> only = std::nullopt) const;

    // The same rows delivered one year file at a time, so a long range never has to be held
    // in memory at once. Years come in ascending order.
    template <class Table>
    void scan_range(std::string_view symbol, UtcMicros start, UtcMicros end,
                    const std::function<void(Table&&)>& consume) const;

    // Bars of any timeframe for [start, end], from stored M1 when it has rows in the range,
    // else from ticks; M1 itself is answered from stored M1 alone. NotFoundError
    // "No hay datos almacenados para '{symbol}' (ni tick ni m1) en {data_root}" when the
    // symbol has neither; BadInputError for an invalid timeframe.
    BarColumns get_candles(std::string_view symbol, std::string_view timeframe, UtcMicros start, UtcMicros end,
                           int daily_close_hour_utc = 0) const;

    // Every stored symbol folder in name order, tick before m1, with each year file's row
    // count and time range taken from the Parquet footer (no scan of the rows).
    std::vector<SymbolInventory> list_inventory() const;
    // The entries of list_inventory for one symbol (none when it has no year file).
    std::vector<SymbolInventory> symbol_inventory(std::string_view symbol) const;

    // Deletes the `.parquet` files of the granularity (or of both) under each partition's lock,
    // then the emptied folders. Deleting nothing is no error.
    DeletionSummary delete_symbol_data(std::string_view symbol, std::optional<Granularity> granularity = std::nullopt);

    // A Parquet file from elsewhere (a dataset bundle) read into the schema: the schema's
    // columns converted to their types, other columns dropped; "Faltan columnas del esquema
    // m1: [...]" when some are missing. Timestamps may be in milli-, micro- or nanoseconds,
    // with or without the UTC flag (instants without it are read as UTC).
    TickColumns read_tick_file(const std::filesystem::path& file) const;
    BarColumns read_m1_file(const std::filesystem::path& file) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process's store of a data root, kept across calls so that runs share one Parquet engine
// (its threads and its warm allocator) instead of starting one each; the same object for every
// spelling of the root. Reads open the files afresh on every call, so what another store writes
// or deletes is seen at once. Safe to use from many threads. A few roots are kept, the least
// recently asked for dropped first.
std::shared_ptr<const MarketDataStore> shared_store(const std::filesystem::path& data_root);

// Drops the kept stores (at shutdown); one still in use closes when its last user lets it go.
void close_shared_stores();

// The Parquet engine's threads of the stores shared_store opens from now on (0: one per core). A
// worker process that runs one backtest at a time beside seven others sets 1: each engine of its
// own per core would only start threads that wait for cores and shoot down each other's TLBs.
void set_shared_store_engine_threads(int threads);

}  // namespace corvane::data
