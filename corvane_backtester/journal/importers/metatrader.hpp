#pragma once

// MetaTrader 4 and 5 history reports (HTML, and the MetaTrader 5 workbook) read without a column
// mapping: the closed-positions table is found by its header texts in English or Spanish, and its
// columns by kind and position (the first time and price are the opening, the second the
// closing). The broker's time zone and the journal symbol are never guessed: the trader picks the
// time rule and confirms the symbol map before importing.

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/common/time.hpp"
#include "corvane_backtester/journal/importers/cells.hpp"
#include "corvane_backtester/journal/ingestion.hpp"

namespace corvane::journal::importers {

// A file that is no readable report; the message is finished text for the trader (400).
class MtImportError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

// A lower-level failure while reading (damaged workbook XML, text that is not UTF-16 despite its
// byte-order mark); `kind` names it. The journal manager wraps it in its own MtImportError.
class MtReadFailure : public std::runtime_error {
public:
    MtReadFailure(std::string kind, const std::string& what) : std::runtime_error(what), kind_(std::move(kind)) {}
    const std::string& kind() const { return kind_; }

private:
    std::string kind_;
};

// The uncompressed size a workbook entry may have; a larger one is refused as no report (a
// workbook of 10,000 deals holds a few MB).
inline constexpr std::size_t kMaxWorkbookEntryBytes = 64u << 20;
// Text bytes the cells of a workbook may give in all, each cell counted however it got its text (a
// shared text named by many cells counts once per cell). A report of 10,000 deals gives about 2 MB.
inline constexpr std::size_t kMaxWorkbookTextBytes = 32u << 20;
// Columns of a workbook row (the format's own limit, XFD).
inline constexpr std::size_t kMaxWorkbookColumns = 16384;

// One closed position as the report gives it; times are broker server time without a zone.
struct MtPosition {
    std::string ticket;
    std::string symbol_raw;
    std::string direction;  // "long" or "short"
    double volume = 0.0;
    common::UtcMicros open_time = 0;
    double open_price = 0.0;
    common::UtcMicros close_time = 0;
    double close_price = 0.0;
    OptNumber stop_loss;  // only values above 0
    OptNumber take_profit;
    double commission = 0.0;  // commission and taxes
    double swap = 0.0;
    double profit = 0.0;  // gross: price only
};

struct MtReport {
    std::string platform;  // "mt4" or "mt5"
    OptText account;       // digits
    OptText currency;      // three capital letters
    std::vector<MtPosition> positions;
    std::vector<std::string> errors;
    long long skipped_rows = 0;
    std::vector<std::string> raw_symbols;  // distinct, ascending by code point
};

struct MtNormalizedRow {
    NormalizedTradeImportRow row;
    std::string ticket;
};

// MtImportError for an empty file, no table rows, no closed-positions table or a workbook that
// cannot be opened; MtReadFailure (or another exception) for damaged content.
MtReport parse_mt_report(std::string_view data);

// The broker's offset from UTC in hours at that server time: `ny_close` gives +3 from the second
// Sunday of March to the day before the first Sunday of November (by server date), else +2;
// every other mode the fixed hours.
double broker_offset_hours(common::UtcMicros server_time, std::string_view tz_mode, double fixed_offset_hours);
// Server time minus the offset.
common::UtcMicros server_time_to_utc(common::UtcMicros server_time, std::string_view tz_mode,
                                     double fixed_offset_hours = 0.0);

struct SymbolSuggestion {
    std::string symbol;
    bool known = false;
};
SymbolSuggestion suggest_symbol(std::string_view raw, const std::set<std::string>& known);

// One row per position in report order; symbol_map: broker symbol -> journal symbol.
std::vector<MtNormalizedRow> to_normalized_rows(const MtReport& report,
                                                const std::map<std::string, std::string>& symbol_map,
                                                std::string_view tz_mode, double fixed_offset_hours = 0.0);

// ---- Reading pieces, public for their tests ----------------------------------------------------

// HTML bytes as UTF-8: UTF-16 by byte-order mark or by the share of zero bytes, then strict UTF-8,
// then Windows-1252, then ISO-8859-1.
std::string decode_report_text(std::string_view bytes);
// The kept rows of an HTML document, each the texts of its visible cells.
std::vector<std::vector<std::string>> html_rows(std::string_view utf8);
// The kept rows of the first worksheet of a workbook.
std::vector<std::vector<std::string>> xlsx_rows(std::string_view bytes);
// Header text as it is compared with the column aliases.
std::string normalize_header(std::string_view text);
// A report cell read as a number and as a broker time.
NumberCell read_report_number(std::string_view text);
std::optional<common::UtcMicros> read_report_time(std::string_view text);

}  // namespace corvane::journal::importers
