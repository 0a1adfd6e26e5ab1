#pragma once

// The generic trade CSV: a preview that detects the delimiter and shows headers and raw rows, and
// the parse of the whole file with the column mapping the trader confirmed. A bad record never
// stops the parse: it is left out with a message naming its record number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_backtester/common/errors.hpp"
#include "corvane_backtester/journal/ingestion.hpp"

namespace corvane::journal::importers {

// A file that cannot be processed at all; nothing of it is imported (400).
class CsvImportError : public common::BadInputError {
public:
    using BadInputError::BadInputError;
};

inline constexpr std::array<std::string_view, 5> REQUIRED_FIELDS = {"symbol", "direction", "entry_time", "entry_price",
                                                                    "volume"};
inline constexpr std::array<std::string_view, 8> OPTIONAL_FIELDS = {
    "exit_time", "exit_price", "stop_loss", "take_profit", "commission", "swap", "pnl", "notes"};

// Longest record the reader accepts; a longer one (an unclosed quote swallowing the file, or no
// CSV at all) refuses the file.
inline constexpr std::size_t kMaxCsvRecordBytes = 1 << 20;

// One record: the texts of its cells end to end and where each one ends, so that a record of a
// million empty cells costs a million offsets, not a million strings.
class CsvRow {
public:
    std::size_t size() const { return ends_.size(); }
    bool empty() const { return ends_.empty(); }
    std::string_view operator[](std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(text_).substr(begin, ends_[i] - begin);
    }
    std::vector<std::string> texts() const;

    void clear() {
        text_.clear();
        ends_.clear();
    }
    void append(char c) { text_.push_back(c); }
    void end_cell() { ends_.push_back(static_cast<std::uint32_t>(text_.size())); }

private:
    std::string text_;
    std::vector<std::uint32_t> ends_;  // a record is at most kMaxCsvRecordBytes long
};

struct CsvPreview {
    char delimiter = ',';
    CsvRow headers;
    std::vector<CsvRow> sample_rows;
    long long total_rows = 0;  // records after the header, blank lines included
};

struct CsvImportResult {
    std::vector<NormalizedTradeImportRow> rows;
    // In file order. Past the first 1000 they are counted but not kept: one closing line says
    // how many more there were.
    std::vector<std::string> errors;
    long long error_count = 0;  // every row message, kept or not
};

// Journal field -> column header, in the order the client sent them; an empty value means the
// field is not mapped.
using CsvMapping = std::vector<std::pair<std::string, std::string>>;

// One of ',', ';', '\t' and '|': the one that splits the first 8192 characters most
// consistently, ',' when none does.
char detect_delimiter(std::string_view text);

// Reads the records one at a time: only the sample is kept.
CsvPreview preview_csv(std::string_view text, std::size_t sample_rows = 10);

// With no delimiter given it is detected as for the preview.
CsvImportResult parse_csv_rows(std::string_view text, const CsvMapping& mapping, char delimiter = 0);

// The same rows read one at a time, so that an import writes each one as it is read. The mapping
// and the headers are checked on construction (CsvImportError); a record that refuses the whole
// file raises it from next(). `text` must outlive the reader.
class CsvRowReader {
public:
    CsvRowReader(std::string_view text, const CsvMapping& mapping, char delimiter = 0);
    ~CsvRowReader();
    CsvRowReader(const CsvRowReader&) = delete;
    CsvRowReader& operator=(const CsvRowReader&) = delete;

    // The next row that can be imported into `row`, whose storage is reused; false at the end.
    bool next(NormalizedTradeImportRow& row);
    // At most the rows left: the lines left in the text.
    std::size_t row_bound() const;
    // The messages so far, as CsvImportResult holds them.
    long long error_count() const;
    std::vector<std::string> take_errors();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace corvane::journal::importers
