#pragma once

// Importer of price data exported by StrategyQuant X as CSV (ticks or M1 bars). The separator,
// the columns and the date-time pattern are detected from the header and a sample; the export's
// time zone and, for a single open/high/low/close series, its price side are never guessed: the
// caller states them.
//
// An import streams the file: rows are parsed block by block into per-year buffers that spill
// to a hidden folder of the data root once a row budget is reached, and nothing is written to
// the store until the whole file has been read and found sound. A damaged line anywhere thus
// ends the import with SqxFormatError and leaves the store as it was. The years are then
// cleaned (last row per timestamp, sorted), checked for gaps and written one at a time, so
// memory holds at most the budget while reading and one year while writing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/config/symbols.hpp"
#include "corvane_backtester/data/schema.hpp"
#include "corvane_backtester/data/store.hpp"

namespace corvane::data {

// A file whose format is not recognised, a damaged line, or an explicit parameter that is
// missing or refused. Invalid input (400); the message is finished Spanish text.
class SqxFormatError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

enum class SqxPriceLayout { single, dual };

// "single" or "dual".
std::string_view price_layout_name(SqxPriceLayout layout);

struct SqxDialect {
    char delimiter = ',';
    std::map<std::string, std::string> columns;  // role -> column name as written in the header
    std::string date_format;                     // one of sqx_datetime_patterns()
    Granularity granularity = Granularity::m1;
    std::optional<SqxPriceLayout> price_layout;  // absent for ticks

    bool operator==(const SqxDialect&) const = default;
};

// The twenty date-time patterns, in the order they are tried.
const std::vector<std::string>& sqx_datetime_patterns();

// Role -> aliases (normalised header names), in the order the aliases are looked up.
const std::vector<std::pair<std::string, std::vector<std::string>>>& sqx_column_roles();

// A header name as it is compared with the aliases: trimmed, lower case, without blanks, '_'
// and '-' ("Bid Open", "bid_open" and "BID-OPEN" all give "bidopen").
std::string normalize_header_name(std::string_view name);

// The separator of a sample (header line first, then data lines, one per line), among ',',
// ';', tab and '|': the candidate that splits the lines consistently (',' then tab then ';'
// when several do), else the most frequent one in the header line. SqxFormatError
// "No se pudo detectar el separador del CSV" when none occurs.
char sniff_delimiter(std::string_view sample_text);

// Role -> column name for the given header names. When two names normalise to one text the
// later column counts; when the header holds two aliases of one role, the alias listed first
// in sqx_column_roles() wins (Vol before Volume).
std::map<std::string, std::string> detect_columns(const std::vector<std::string>& header_names);

// Reads the header and up to sample_rows further lines, never more.
SqxDialect detect_dialect(const std::filesystem::path& path, std::size_t sample_rows = 200);

// A parsed file in the schema of its granularity: `ticks` for tick data, `bars` for M1.
struct SqxTable {
    Granularity granularity = Granularity::m1;
    TickColumns ticks;
    BarColumns bars;
    std::size_t size() const { return granularity == Granularity::tick ? ticks.size() : bars.size(); }
};

struct SqxParseResult {
    SqxTable table;  // rows in file order, rows without a timestamp dropped
    SqxDialect dialect;
    std::int64_t rows_unparsable = 0;
};

// Parses the whole file into memory (for moderate files; import_sqx_csv streams instead). The
// local times are turned into UTC by subtracting tz_offset_hours. Neither checks nor writes.
// price_side is "bid", "ask" or "mid"; any other text is refused. A single series needs an
// explicit side, and "ask" is refused for it (the store's readers only show and simulate bid
// prices, so an ask-only series would be stored but never usable).
SqxParseResult parse_sqx_csv(const std::filesystem::path& path, double tz_offset_hours,
                             const std::optional<std::string>& price_side = std::nullopt,
                             const std::optional<SqxDialect>& dialect = std::nullopt);

struct GapAnomaly {
    UtcMicros start = 0;  // the two rows around the gap
    UtcMicros end = 0;
    double duration_minutes = 0.0;
    bool expected = false;  // the market was closed for the whole gap
};

// An instrument's trading windows compiled for the expected-gap test. Unreadable session days
// fail when compiled, with BadInputError "Especificación de día de sesión no soportada: '{day}'",
// so a bad catalogue entry stops an import before anything is written.
class SessionCalendar {
public:
    explicit SessionCalendar(const std::vector<config::TradingSession>& sessions);

    // Whether one of the windows of t's UTC weekday covers t's time of day (bounds included;
    // a window whose open is after its close runs across midnight).
    bool is_open(UtcMicros t) const;
    // The gap from prev to next is expected when it wraps a whole day without trading, or when
    // the market is closed at every 15-minute step after prev that is earlier than next.
    bool is_expected_gap(UtcMicros prev, UtcMicros next) const;

private:
    struct Window {
        unsigned days = 0;      // bit per weekday, Monday = bit 0
        std::int64_t open = 0;  // microseconds after midnight
        std::int64_t close = 0;
    };
    std::vector<Window> windows_;
    unsigned trading_days_ = 0;
};

struct ImportCheckStats {
    std::int64_t rows_examined = 0;
    std::int64_t rows_duplicated = 0;
    std::int64_t rows_out_of_order = 0;
    std::optional<UtcMicros> min_timestamp;
    std::optional<UtcMicros> max_timestamp;
    double gap_threshold_minutes = 0.0;
    std::vector<GapAnomaly> gaps;
};

struct SqxValidation {
    SqxTable cleaned;  // one row per timestamp (the last in file order), ascending
    ImportCheckStats stats;
};

// Checks a parsed table against the symbol's sessions. The gap threshold is the given one when
// not zero, else 5 minutes for M1 and 2 for ticks. The catalogue is the process catalogue when
// none is given; a symbol it does not know fails with its UnknownSymbolError.
SqxValidation validate_import(const SqxTable& table, std::string_view symbol,
                              std::optional<double> gap_threshold_minutes = std::nullopt,
                              const config::SymbolCatalog* catalog = nullptr);

struct ImportReport {
    std::string source_path;
    std::string symbol;
    Granularity granularity = Granularity::m1;
    char delimiter = ',';
    std::string date_format;
    double tz_offset_hours = 0.0;
    std::optional<std::string> price_side;
    std::int64_t rows_read = 0;  // data rows, unparsable ones included
    std::int64_t rows_unparsable = 0;
    std::int64_t rows_duplicated = 0;
    std::int64_t rows_out_of_order = 0;
    std::optional<UtcMicros> min_timestamp;
    std::optional<UtcMicros> max_timestamp;
    double gap_threshold_minutes = 0.0;
    std::vector<GapAnomaly> gaps;
    std::vector<std::string> warnings;
    std::optional<WriteStats> write_stats;

    std::vector<GapAnomaly> unexpected_gaps() const;
};

// The cleaned rows are not kept: an import of hundreds of megabytes would hold them all. They
// are in the store.
struct ImportResult {
    ImportReport report;
};

struct SqxImportOptions {
    std::optional<std::string> price_side;
    std::optional<std::filesystem::path> data_root;  // resolve_data_root() when absent
    std::optional<double> gap_threshold_minutes;
    // Fraction done, 0 to 1, rising; called from the importing thread. Reading the file takes
    // the first 70 %, writing the rest. An exception it throws ends the import (before the
    // write phase nothing has been written).
    std::function<void(double)> progress;
    const config::SymbolCatalog* catalog = nullptr;  // the process catalogue when null
    // Rows held in memory while reading before the per-year buffers spill to disk (an M1 row
    // weighs 80 bytes, a tick 40).
    std::size_t memory_budget_rows = 250'000;
};

// Detects, parses and checks the whole file, then writes it to the store year by year. Every
// format problem (damaged lines included, and bars that are not one-minute bars, see
// M1SpacingCheck) ends it with SqxFormatError before anything is written; an unknown symbol ends
// it with UnknownSymbolError, also before the write. When the write of a year fails, the years
// written before it stay written (the store has no rollback across years) and the failed year
// keeps its previous file.
ImportResult import_sqx_csv(const std::filesystem::path& path, std::string_view symbol, double tz_offset_hours,
                            const SqxImportOptions& options = {});

// Removes the spill folders that killed imports left in data_root (a running import, of this
// process or another, keeps its own); answers how many were removed.
std::size_t sweep_interrupted_sqx_imports(const std::filesystem::path& data_root);

// The readable summary of a finished import, one text per line.
std::vector<std::string> summary_lines(const ImportReport& report);
// Those lines, each ended by '\n', for a command line.
void print_summary(const ImportReport& report, std::ostream& out);

}  // namespace corvane::data
