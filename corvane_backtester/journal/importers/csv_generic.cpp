/*
 * Reads broker-style CSV text into normalized trade rows, one record at a time. CsvRecords splits
 * the text into cells; CsvRowReader resolves the mapping against the header once, then converts
 * record after record through those column positions. Problems with the file or mapping throw
 * CsvImportError, while problems in a row's values become messages in RowErrors and reading goes
 * on. The reader keeps views into the text, so the text must outlive it. Collect the messages
 * after the last call to next, as parse_csv_rows does.
 */
#include "corvane_backtester/journal/importers/csv_generic.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include "corvane_backtester/common/csv_sniff.hpp"
#include "corvane_backtester/common/text.hpp"
#include "corvane_backtester/journal/importers/cells.hpp"

namespace corvane::journal::importers {

namespace {

// Counted in code points, so the cut does not split a multi-byte character.
constexpr std::size_t kSniffChars = 8192;
// Past this many, row messages are counted but no longer kept: a file of nothing but bad rows
// must not turn into gigabytes of text.
constexpr std::size_t kMaxKeptRowErrors = 1000;

constexpr const char* kEmptyCsvFile = "el archivo CSV está vacío";
constexpr const char* kNoHeader = "el archivo CSV no tiene fila de encabezados";
constexpr const char* kNulBytes = "el archivo CSV contiene bytes nulos: no es un archivo de texto";

// Records of CSV text as the csv module of the reference reads them: fields may be quoted, a
// doubled quote stands for one inside them, and a quoted field may hold the delimiter and line
// breaks. An empty line is a record without cells.
class CsvRecords {
public:
    CsvRecords(std::string_view text, char delimiter) : text_(text), delimiter_(delimiter) {
        // The whole text is searched up front, so a file with a NUL byte fails before a record is
        // handed out.
        if (text_.find('\0') != std::string_view::npos) throw CsvImportError(kNulBytes);
    }

    // The next record into `row`; false at the end of the text.
    bool next(CsvRow& row) {
        row.clear();
        if (pos_ >= text_.size()) return false;
        ++records_;
        // Start of this record, against which its length is measured; quoted line breaks do not
        // reset it.
        const std::size_t start = pos_;
        enum class State { start_field, in_field, in_quoted, quote_in_quoted } state = State::start_field;
        // Tells a blank line, which yields no cells, from a line with content. For "a,\n" it is
        // already true at the line break, so the empty cell after the delimiter is still closed
        // and the record has two cells.
        bool any = false;
        // Steps over the line break itself, because its callers return before the ++pos_ at the
        // loop's end. CR LF counts as one break; a lone CR or LF also ends a record.
        const auto end_of_line = [&](char c) {
            ++pos_;
            if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
        };
        while (pos_ < text_.size()) {
            // Tested before each character, so a quote that is never closed cannot collect the
            // rest of a large file into one cell.
            if (pos_ - start > kMaxCsvRecordBytes) {
                throw CsvImportError("la fila " + std::to_string(records_) +
                                     " del archivo CSV supera 1 MB: revisa que sea un CSV de operaciones");
            }
            const char c = text_[pos_];
            switch (state) {
                case State::start_field:
                    if (c == '\n' || c == '\r') {
                        end_of_line(c);
                        if (any) row.end_cell();
                        return true;
                    }
                    any = true;
                    if (c == '"') {
                        state = State::in_quoted;
                    } else if (c == delimiter_) {
                        row.end_cell();
                    } else {
                        // From here on quotes are ordinary characters: a"b keeps its quote, since
                        // only a quote at the start of a field opens quoting.
                        row.append(c);
                        state = State::in_field;
                    }
                    break;
                case State::in_field:
                    if (c == '\n' || c == '\r') {
                        end_of_line(c);
                        row.end_cell();
                        return true;
                    }
                    if (c == delimiter_) {
                        row.end_cell();
                        state = State::start_field;
                    } else {
                        row.append(c);
                    }
                    break;
                case State::in_quoted:
                    if (c == '"') {
                        state = State::quote_in_quoted;
                    } else {
                        // Delimiters and line breaks land here as plain text; only a quote can
                        // leave this state.
                        row.append(c);
                    }
                    break;
                // The previous quote was either the closing one or the first of a doubled pair,
                // and this character decides which.
                case State::quote_in_quoted:
                    if (c == '"') {
                        row.append('"');
                        state = State::in_quoted;
                    } else if (c == delimiter_) {
                        row.end_cell();
                        state = State::start_field;
                    } else if (c == '\n' || c == '\r') {
                        end_of_line(c);
                        row.end_cell();
                        return true;
                    } else {
                        // Text after a closing quote is joined to the cell, which continues
                        // unquoted: "ab"c reads as abc.
                        row.append(c);
                        state = State::in_field;
                    }
                    break;
            }
            ++pos_;
        }
        // Closes the last cell when the text ends without a line break, including one whose
        // closing quote was the final character.
        if (any) row.end_cell();
        return true;
    }

    // 1-based number of the record last read.
    long long record_number() const { return records_; }
    std::size_t position() const { return pos_; }

private:
    std::string_view text_;
    char delimiter_;
    std::size_t pos_ = 0;
    long long records_ = 0;
};

std::string quoted_list(std::vector<std::string> items) { return common::py_repr_list(items); }

std::optional<common::UtcMicros> read_datetime(std::string_view text) {
    // The patterns are compiled on the first call and shared by later ones. Slashed dates starting
    // with a one- or two-digit field are read day first, so 03/04/2024 is 3 April; the four-digit
    // year keeps them apart from the year-first patterns.
    static const WallClockFormats kFormats{
        "%Y.%m.%d %H:%M:%S", "%Y.%m.%d %H:%M", "%Y.%m.%d", "%Y/%m/%d %H:%M:%S", "%Y/%m/%d %H:%M", "%Y/%m/%d",
        "%d.%m.%Y %H:%M:%S", "%d.%m.%Y %H:%M", "%d.%m.%Y", "%d/%m/%Y %H:%M:%S", "%d/%m/%Y %H:%M", "%d/%m/%Y"};
    if (auto t = common::parse_iso8601(text)) return t;
    return kFormats.parse(text);
}

// The stored direction of a cell's text, nullptr when it names none.
const char* direction_of(std::string_view cell) {
    const auto is = [&](std::string_view word) { return common::iequals_ascii(cell, word); };
    if (is("buy") || is("long") || is("l") || is("b")) return "long";
    if (is("sell") || is("short") || is("s")) return "short";
    return nullptr;
}

// Collects messages with bounded memory. The count covers messages, not rows: one row with an
// empty symbol and an empty volume adds two.
class RowErrors {
public:
    void add(std::string message) {
        ++count_;
        if (kept_.size() < kMaxKeptRowErrors) kept_.push_back(std::move(message));
    }
    long long count() const { return static_cast<long long>(count_); }
    std::vector<std::string> finish() && {
        if (count_ > kept_.size()) {
            // With 1200 messages, the first 1000 are kept and this closing line reports the other
            // 200.
            kept_.push_back("… y " + std::to_string(count_ - kept_.size()) + " mensajes más de otras filas");
        }
        // Moves the list out but leaves the count, so call this once, after the last message has
        // been added; a second call would find no kept messages and report them all as omitted.
        return std::move(kept_);
    }

private:
    std::size_t count_ = 0;
    std::vector<std::string> kept_;
};

}  // namespace

// Makes owned strings that stay valid after the row is cleared and refilled.
std::vector<std::string> CsvRow::texts() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
    return out;
}

char detect_delimiter(std::string_view text) {
    const std::string sample = common::truncate_code_points(text, kSniffChars);
    return common::sniff_csv_delimiter(sample).value_or(',');  // none occurs at all: a single column
}

CsvPreview preview_csv(std::string_view text, std::size_t sample_rows) {
    CsvPreview preview;
    preview.delimiter = detect_delimiter(text);
    CsvRecords records(text, preview.delimiter);
    if (!records.next(preview.headers)) throw CsvImportError(kEmptyCsvFile);
    CsvRow row;
    while (records.next(row)) {
        if (preview.sample_rows.size() < sample_rows) preview.sample_rows.push_back(row);
        // Counted outside the sample limit, so the whole text is scanned and a badly formed record
        // far down can still throw.
        ++preview.total_rows;
    }
    return preview;
}

// The columns of the fields read per row, looked up once.
struct CsvRowReader::State {
    struct Field {
        std::string_view name;
        // Empty when an optional field is not mapped; its cell then reads as blank text.
        std::optional<std::size_t> column;
    };
    State(std::string_view text, char delimiter) : text(text), records(text, delimiter) {}

    std::string_view text;
    CsvRecords records;
    LoneComma lone_comma = LoneComma::decimal_unless_grouping;
    Field f_symbol, f_direction, f_entry_time, f_entry_price, f_volume, f_exit_price, f_stop_loss, f_take_profit,
        f_commission, f_swap, f_pnl, f_exit_time, f_notes;
    RowErrors errors;
    CsvRow cells;
    // The header counts as row 1, so the first data row is reported as row 2.
    long long number = 1;
};

// Checks the mapping before touching the text, then the header, then the mapped names against the
// header. Each stage gathers its missing names first, so one exception lists them together. A
// delimiter of 0 asks for detection.
CsvRowReader::CsvRowReader(std::string_view text, const CsvMapping& mapping, char delimiter) {
    const auto mapped = [&](std::string_view field) -> std::string {
        std::string column;
        for (const auto& [key, value] : mapping) {
            if (key == field) column = value;  // a repeated key: the last one counts
        }
        return column;
    };
    std::vector<std::string> unmapped;
    for (std::string_view field : REQUIRED_FIELDS) {
        // A field mapped to an empty name counts as unmapped, the same as one left out of the
        // mapping.
        if (mapped(field).empty()) unmapped.emplace_back(field);
    }
    if (!unmapped.empty()) throw CsvImportError("faltan columnas obligatorias sin mapear: " + quoted_list(unmapped));

    if (delimiter == 0) delimiter = detect_delimiter(text);
    state_ = std::make_unique<State>(text, delimiter);
    State& st = *state_;
    CsvRow headers;
    if (!st.records.next(headers) || headers.empty()) throw CsvImportError(kNoHeader);
    std::map<std::string_view, std::size_t> column_of;  // the later of two equal headers wins
    // Header names are compared exactly as written, without trimming or folding case. The keys are
    // views into headers, so the map must not outlive that row.
    for (std::size_t i = 0; i < headers.size(); ++i) column_of[headers[i]] = i;

    std::vector<std::string> absent;
    for (const auto& [key, value] : mapping) {
        // Checks the whole mapping, including entries for names the reader does not use, and
        // reports a column shared by several entries once.
        if (!value.empty() && column_of.count(value) == 0 &&
            std::find(absent.begin(), absent.end(), value) == absent.end()) {
            absent.push_back(value);
        }
    }
    if (!absent.empty()) {
        std::sort(absent.begin(), absent.end());
        throw CsvImportError("columnas mapeadas que no existen en el CSV: " + quoted_list(absent));
    }

    // Each field's column, resolved once. The header row's cells die with it: the names kept
    // are the fields' own.
    const auto field = [&](std::string_view name) {
        State::Field f{name, std::nullopt};
        const std::string column = mapped(name);
        // at() finds the name, because the check above has refused mapped columns that the header
        // lacks.
        if (!column.empty()) f.column = column_of.at(column);
        return f;
    };
    // These indices follow the order of REQUIRED_FIELDS and OPTIONAL_FIELDS; reordering either
    // list without changing them would read values from the wrong columns.
    st.f_symbol = field(REQUIRED_FIELDS[0]);
    st.f_direction = field(REQUIRED_FIELDS[1]);
    st.f_entry_time = field(REQUIRED_FIELDS[2]);
    st.f_entry_price = field(REQUIRED_FIELDS[3]);
    st.f_volume = field(REQUIRED_FIELDS[4]);
    st.f_exit_time = field(OPTIONAL_FIELDS[0]);
    st.f_exit_price = field(OPTIONAL_FIELDS[1]);
    st.f_stop_loss = field(OPTIONAL_FIELDS[2]);
    st.f_take_profit = field(OPTIONAL_FIELDS[3]);
    st.f_commission = field(OPTIONAL_FIELDS[4]);
    st.f_swap = field(OPTIONAL_FIELDS[5]);
    st.f_pnl = field(OPTIONAL_FIELDS[6]);
    st.f_notes = field(OPTIONAL_FIELDS[7]);
    // The same cell "1,234" becomes 1.234 in a file split by ';' and 1234 in other files.
    st.lone_comma = delimiter == ';' ? LoneComma::decimal : LoneComma::decimal_unless_grouping;
}

// Defined here, where State is complete, because the unique_ptr that owns it needs the full type
// to delete it.
CsvRowReader::~CsvRowReader() = default;

// Estimates the remaining rows from line breaks alone, without parsing. CR LF raises both
// counters, so taking the larger counts the pair once, and the extra 1 covers a last line without
// a break: "a\r\nb" gives 2. Blank lines and breaks inside quotes only push the figure up.
std::size_t CsvRowReader::row_bound() const {
    const std::string_view rest = state_->text.substr(std::min(state_->records.position(), state_->text.size()));
    std::size_t feeds = 0, returns = 0;
    for (const char c : rest) {
        feeds += c == '\n';
        returns += c == '\r';
    }
    return std::max(feeds, returns) + 1;
}

long long CsvRowReader::error_count() const { return state_->errors.count(); }

std::vector<std::string> CsvRowReader::take_errors() { return std::move(state_->errors).finish(); }

// Fills the caller's row with the next importable record, or returns false at the end of the text.
// Rejected records are passed over inside the loop, so a false result means no more rows, not a
// bad one. The row may hold parts of a rejected record after that, so use it only when the result
// is true. A record over the size limit throws from here.
bool CsvRowReader::next(NormalizedTradeImportRow& row) {
    using Field = State::Field;
    State& st = *state_;
    RowErrors& errors = st.errors;
    CsvRow& cells = st.cells;
    while (st.records.next(cells)) {
        if (cells.empty()) continue;  // a blank line is no record
        const long long number = ++st.number;
        // Messages are rare: the row's label is only built for one.
        const auto row_label = [&] { return "fila " + std::to_string(number) + ": '"; };
        const auto cell = [&](const Field& f) -> std::string_view {
            // A record shorter than the header has no cell at this position; it is treated as
            // blank, so a required field is then reported as empty.
            if (!f.column || *f.column >= cells.size()) return {};
            return common::strip_view(cells[*f.column]);
        };
        const auto raw = [](std::string_view value) { return common::py_repr_str(value); };
        const auto empty_message = [&](std::string_view name) {
            errors.add(row_label() + std::string(name) + "' vacío");
        };

        // Required fields are all examined before the row is dropped, so one pass reports each
        // problem they have.
        bool ok = true;
        row.row_number = number;
        row.symbol.assign(cell(st.f_symbol));
        if (row.symbol.empty()) {
            empty_message(st.f_symbol.name);
            ok = false;
        }
        const std::string_view direction = cell(st.f_direction);
        if (direction.empty()) {
            empty_message(st.f_direction.name);
            ok = false;
        } else if (const char* d = direction_of(direction)) {
            row.direction.assign(d);
        } else {
            errors.add(row_label() + "direction' no reconocida (" + raw(direction) + ") -- usa buy/sell/long/short");
            ok = false;
        }
        const std::string_view entry_time = cell(st.f_entry_time);
        if (entry_time.empty()) {
            empty_message(st.f_entry_time.name);
            ok = false;
        } else if (auto t = read_datetime(entry_time)) {
            row.entry_time = *t;
        } else {
            errors.add(row_label() + "entry_time' no es una fecha reconocida (" + raw(entry_time) +
                       ") -- usa 'YYYY-MM-DD HH:MM:SS', 'YYYY.MM.DD HH:MM:SS' o 'DD/MM/YYYY HH:MM'");
            ok = false;
        }
        const auto required_number = [&](const Field& f, double& out) {
            const std::string_view text = cell(f);
            // The parser removes no-break spaces too, so a cell holding nothing else also counts
            // as empty.
            const NumberCell value = read_number_cell(text, st.lone_comma);
            if (value.kind == CellValue::absent) {
                empty_message(f.name);
                ok = false;
            } else if (value.kind == CellValue::invalid) {
                errors.add(row_label() + std::string(f.name) + "' no es un número válido (" + raw(text) + ")");
                ok = false;
            } else {
                out = value.value;
            }
        };
        required_number(st.f_entry_price, row.entry_price);
        required_number(st.f_volume, row.volume);
        // Optional cells are read only for rows that will be imported; a rejected row adds no
        // messages about them.
        if (!ok) continue;

        const auto optional_number = [&](const Field& f) -> OptNumber {
            const std::string_view text = cell(f);
            const NumberCell value = read_number_cell(text, st.lone_comma);
            // A bad optional number adds a message but keeps the row, so a nonzero error count
            // does not mean that rows were lost. A blank one passes silently.
            if (value.kind == CellValue::invalid) {
                errors.add(row_label() + std::string(f.name) + "' no es un número válido (" + raw(text) +
                           ") -- se importa la fila igual, sin ese valor");
            }
            return value.kind == CellValue::number ? OptNumber(value.value) : std::nullopt;
        };
        row.exit_price = optional_number(st.f_exit_price);
        row.stop_loss = optional_number(st.f_stop_loss);
        row.take_profit = optional_number(st.f_take_profit);
        // Commission and swap fall back to 0 when blank or unreadable, whereas prices and pnl stay
        // empty, so a missing result is not mistaken for a break-even trade.
        row.commission = optional_number(st.f_commission).value_or(0.0);
        row.swap = optional_number(st.f_swap).value_or(0.0);
        row.pnl = optional_number(st.f_pnl);
        // The caller may pass the same row again, so optional values without a fresh reading must
        // be cleared, or the previous trade's would remain.
        row.pnl_gross.reset();
        row.exit_time.reset();
        const std::string_view exit_time = cell(st.f_exit_time);
        if (!exit_time.empty()) {
            if (auto t = read_datetime(exit_time)) {
                row.exit_time = *t;
            } else {
                errors.add(row_label() + "exit_time' no es una fecha reconocida (" + raw(exit_time) +
                           ") -- se importa la fila igual, sin fecha de salida");
            }
        }
        const std::string_view notes = cell(st.f_notes);
        if (notes.empty()) {
            row.notes.reset();
        } else if (row.notes) {
            // Assigning into the existing string lets its storage be reused from row to row.
            row.notes->assign(notes);
        } else {
            row.notes.emplace(notes);
        }
        row.tags.clear();
        return true;
    }
    return false;
}

// Collects the whole file in memory. A CsvImportError raised midway leaves through here, and the
// rows gathered so far are discarded with it.
CsvImportResult parse_csv_rows(std::string_view text, const CsvMapping& mapping, char delimiter) {
    CsvRowReader reader(text, mapping, delimiter);
    CsvImportResult result;
    // One row is refilled on each pass, so push_back has to copy it and not move it.
    NormalizedTradeImportRow row;
    while (reader.next(row)) result.rows.push_back(row);
    result.error_count = reader.error_count();
    result.errors = reader.take_errors();
    return result;
}

}  // namespace corvane::journal::importers
