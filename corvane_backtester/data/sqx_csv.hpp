#pragma once

// The reading pieces of the StrategyQuant X importer (internal to corvane_data, public only to
// its tests): a line reader with bounded memory, the CSV field splitter, the date-time pattern
// matcher and the row parser that turns one data line into schema values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_backtester/common/datetime_pattern.hpp"
#include "corvane_backtester/data/schema.hpp"
#include "corvane_backtester/data/sqx_import.hpp"

namespace corvane::data::sqx {

// Reads a text file line by line in blocks. Lines end with "\n" or "\r\n" (or with a lone '\r'
// when the file has no '\n' at all); a leading UTF-8 byte-order mark is dropped. A line longer
// than max_line_bytes fails with SqxFormatError instead of growing the buffer without bound.
class LineReader {
public:
    static constexpr std::size_t kBlockBytes = 1 << 20;
    static constexpr std::size_t kMaxLineBytes = 1 << 20;

    // IoError when the file cannot be opened.
    explicit LineReader(const std::filesystem::path& path, std::size_t max_line_bytes = kMaxLineBytes);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its end; false at the end of the file. The view stays valid until
    // the next call.
    bool next(std::string_view& line);
    // 1-based number of the line last returned.
    std::int64_t line_number() const { return line_number_; }
    std::uint64_t bytes_consumed() const { return consumed_; }
    std::uint64_t file_size() const { return file_size_; }

private:
    bool fill();

    std::FILE* file_ = nullptr;
    std::filesystem::path path_;
    std::size_t max_line_;
    std::string buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    bool first_block_ = true;
    char terminator_ = '\n';
    std::int64_t line_number_ = 0;
    std::uint64_t consumed_ = 0;
    std::uint64_t file_size_ = 0;
};

// True for a line holding nothing but blanks.
bool is_blank_line(std::string_view line);

// Blanks (space, tab) removed at both ends.
std::string_view trim_blanks(std::string_view text);

// Splits one line by the delimiter with CSV quoting ("a ""b""" is a field holding a "b"). A
// field never spans lines: an unclosed quote runs to the end of the line. Views point into the
// line or, for fields with doubled quotes, into scratch.
void split_csv_line(std::string_view line, char delimiter, std::vector<std::string_view>& fields, std::string& scratch);

// The date-time patterns of the exports (the pattern language lives in common, shared with the
// journal's importers).
using DateTimePattern = common::DateTimePattern;

// Turns data lines into rows of one granularity's schema: the timestamp in UTC and the values
// in schema order. Lines whose timestamp is missing or does not match are unparsable; a line
// with a timestamp whose prices or volumes are missing or not finite numbers is damaged and
// fails the whole read with SqxFormatError naming the line.
class RowParser {
public:
    static constexpr std::size_t kMaxValues = BarColumns::value_count;

    // header: the header's fields as written. side: the price side of a single series.
    RowParser(const SqxDialect& dialect, const std::vector<std::string>& header, std::int64_t tz_offset_micros,
              std::optional<std::string_view> side);

    enum class Outcome { row, unparsable, blank };
    Outcome parse(std::string_view line, std::int64_t line_number);

    UtcMicros timestamp() const { return timestamp_; }
    const std::array<double, kMaxValues>& values() const { return values_; }
    std::size_t value_count() const { return value_count_; }

private:
    struct Source {
        int field = -1;  // header index; -1: the fallback value
        double fallback = 0.0;
    };
    bool read_timestamp();

    SqxDialect dialect_;
    std::vector<std::string> header_;
    DateTimePattern pattern_;
    std::int64_t offset_micros_;
    int datetime_field_ = -1;
    int date_field_ = -1;
    int time_field_ = -1;
    std::size_t value_count_ = 0;
    std::array<Source, kMaxValues> sources_{};
    std::vector<std::string_view> fields_;
    std::string scratch_;
    std::string joined_;
    UtcMicros timestamp_ = 0;
    std::array<double, kMaxValues> values_{};
};

// The header index of each column name: the last column written exactly so.
int header_index(const std::vector<std::string>& header, std::string_view name);

// A value shown inside a message: at most 80 code points, then "…".
std::string shorten_for_message(std::string_view text);

// Price side of a single series, checked: "bid" or "mid"; "ask" and every other text are
// refused with SqxFormatError, whose messages offer only 'bid' and 'mid'.
std::string_view checked_single_side(const std::optional<std::string>& side);
// Side text of the files that carry both sides (ticks, bid/ask bars), where it changes nothing:
// any text other than "bid", "ask" or "mid" is refused with SqxFormatError.
void check_side_text(const std::optional<std::string>& side);

// Hours of UTC offset as microseconds; SqxFormatError for a value that is not finite or lies
// outside -24..24.
std::int64_t offset_micros(double tz_offset_hours);

}  // namespace corvane::data::sqx
